/*
 * Turns raw exchange records into the exchange-neutral snapshot, order-queue, order-event and
 * trade messages. Each convert() switches on the header's mtype, reads the body as that raw
 * struct, copies or narrows its fields into the caller's message, and resolves the instrument and
 * its suffixed code through an ExchCodeCache. ExchCodeCache::write keeps futures codes in chains
 * keyed by symbol id, built on first sight and reused afterwards. Stock records go through the
 * cache's shse/szse calls instead. The overloads that take only a parser build a non-remembering
 * cache for each call.
 */
#include "backtest/UnifiedMessageConverters.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "QNBasic/QNLog.h"

namespace qn {
namespace backtest {

// Every market listed here gets a suffix, MKT_UNKNOWN and MKT_MAX included. A market missing from
// the map gets its bare exchange code from instrToExchStr.
const std::unordered_map<mktdest_t, std::string> FieldMapperBase::kExchSuffixMapper = {
    {MKT_UNKNOWN, ".UNKNOWN"}, {MKT_CME, ".CME"},   {MKT_NYMEX, ".NYMEX"}, {MKT_SHFE, ".SHFE"},
    {MKT_CZCE, ".CZCE"},       {MKT_DCE, ".DCE"},   {MKT_CTS, ".CTS"},     {MKT_CFFEX, ".CFFEX"},
    {MKT_KRX, ".KRX"},         {MKT_SHSE, ".SHSE"}, {MKT_SZSE, ".SZSE"},   {MKT_INE, ".INE"},
    {MKT_GFEX, ".GFEX"},       {MKT_HKEX, ".HKEX"}, {MKT_GB, ".GB"},       {MKT_MAX, ".MAX"},
};

// Out-of-line definitions of the constexpr arrays, needed before C++17 because begin() and end()
// bind them by reference.
constexpr std::array<mtype_t, 3> SnapshotDataConverter::kSourceTypes;
constexpr std::array<mtype_t, 2> SnapshotDataOlistConverter::kSourceTypes;
constexpr std::array<mtype_t, 3> MarketTbtConverter::kSourceTypes;
constexpr std::array<mtype_t, 2> TickTbtConverter::kSourceTypes;

// Hash sets holding the same raw types as each converter's kSourceTypes array, filled during
// static initialisation.
const std::unordered_set<mtype_t> SnapshotDataConverter::sourceTypes(kSourceTypes.begin(), kSourceTypes.end());
const std::unordered_set<mtype_t> SnapshotDataOlistConverter::sourceTypes(kSourceTypes.begin(),
                                                                          kSourceTypes.end());
const std::unordered_set<mtype_t> MarketTbtConverter::sourceTypes(kSourceTypes.begin(), kSourceTypes.end());
const std::unordered_set<mtype_t> TickTbtConverter::sourceTypes(kSourceTypes.begin(), kSourceTypes.end());

// Example: "cu2402" plus ".SHFE" fills bytes 0 to 10 and zeroes bytes 11 to 31. When code and
// suffix reach 32 characters together, the text is cut at 32 and carries no NUL.
void FieldMapperBase::instrToExchStr(cstr_array<32>& out, const instrument_t& instr, ChinaInstrParser& parser) {
  // The parser caches both directions, so after the first message of an instrument this is two
  // lookups and a few byte copies.
  const ChinaInstrParser::ExchId id = parser.instr2ExchId(instr);
  size_t n = 0;
  // Both copy loops stop once 32 bytes are written, so a long code leaves no room for the suffix.
  for (const char* p = id.exchIdStr; *p != '\0' && n < out.size(); ++p) out.buf[n++] = *p;
  const auto suffix = kExchSuffixMapper.find(instr.mkt);
  if (suffix != kExchSuffixMapper.end()) {
    for (const char* p = suffix->second.c_str(); *p != '\0' && n < out.size(); ++p) out.buf[n++] = *p;
  }
  // Zeroing the tail makes the whole 32-byte buffer depend only on the instrument, so write() can
  // store and copy it as one block.
  for (size_t i = n; i < out.size(); ++i) out.buf[i] = '\0';
}

// With remember false, stocks_ stays null and the inline shse/szse calls take the oneOff path,
// which asks the parser every time.
ExchCodeCache::ExchCodeCache(ChinaInstrParser& parser, bool remember)
    : parser_(parser), remember_(remember), stocks_(remember ? std::make_shared<StockCodeIndex>(parser) : nullptr) {}

// The parser is taken from the shared index, and remembering is always on, so stock lookups share
// the engine's index.
ExchCodeCache::ExchCodeCache(std::shared_ptr<StockCodeIndex> stocks)
    : parser_(stocks->parser()), remember_(true), stocks_(std::move(stocks)) {}

// Every field counts, the strike and the spread detail by their bytes: the whole key is compared
// as one block of bytes, without a branch per field or a call for the detail's bytes.
static_assert(sizeof(instrument_t::sym) + sizeof(instrument_t::mkt) + sizeof(instrument_t::prod) +
                      sizeof(instrument_t::exp) + sizeof(instrument_t::strike) + sizeof(instrument_t::right) +
                      sizeof(instrument_t::currency) + sizeof(instrument_t::spread) ==
                  sizeof(instrument_t),
              "an instrument key is its fields with no padding between them");
// A size of whole words lets the fixed-size memcmp in same() compile to word compares.
static_assert(sizeof(instrument_t) % sizeof(uint64_t) == 0, "an instrument key is whole words");

// Two keys match only if every byte matches. The padding-free layout asserted above keeps stray
// bytes out of the comparison.
bool ExchCodeCache::same(const instrument_t& a, const instrument_t& b) {
  // Of a constant size and against zero only: the compiler makes it a few wide compares.
  return std::memcmp(&a, &b, sizeof(instrument_t)) == 0;
}

// Looks up a remembered entry by symbol id and then by full key plus CZCE year length. On a miss
// it asks the parser once and stores the result for later messages.
void ExchCodeCache::write(cstr_array<32>& out, const instrument_t& instr) {
  if (!remember_) {
    FieldMapperBase::instrToExchStr(out, instr, parser_);
    return;
  }
  // For CZCE the parser's current expiry length joins the key, so a change of year digits makes a
  // new entry instead of reusing stale text. Other markets use 0.
  const uint32_t czce = instr.mkt == MKT_CZCE ? parser_.czceExpiryLen() : 0u;
  const int n = index_.find(instr.sym);
  if (n != SymbolIndex::kNone) {
    // The chain starts at the symbol's slot in firsts_ and follows next through others_ until -1.
    for (const Entry* e = &firsts_[size_t(n)];; e = &others_[size_t(e->next)]) {
      if (e->czce == czce && same(e->instr, instr)) {
        std::memcpy(out.buf, e->text.buf, sizeof out.buf);
        return;
      }
      if (e->next < 0) break;
    }
  }
  std::memset(out.buf, 0, sizeof out.buf);  // the text is remembered whole, its end included
  FieldMapperBase::instrToExchStr(out, instr, parser_);
  Entry entry;
  entry.instr = instr;
  entry.czce = czce;
  std::memcpy(entry.text.buf, out.buf, sizeof out.buf);
  // insert() numbers the new symbol firsts_.size(), so the push_back must follow at once for the
  // number to name this entry.
  if (n == SymbolIndex::kNone) {
    index_.insert(instr.sym);  // numbered firsts_.size()
    firsts_.push_back(entry);
  } else {
    // The new entry is linked right after the first one. Example: chain F→-1; adding A gives
    // F→A(0); adding B gives F→B(1)→A(0).
    entry.next = firsts_[size_t(n)].next;
    firsts_[size_t(n)].next = static_cast<int32_t>(others_.size());
    others_.push_back(entry);
  }
}

// Nothing is stored: each call parses the stock code and renders its text again.
void ExchCodeCache::oneOff(StockCodeIndex::Exchange exchange, uint64_t code, instrument_t& instr,
                           cstr_array<32>& text) {
  instr = StockCodeIndex::parse(exchange, code, parser_);
  FieldMapperBase::instrToExchStr(text, instr, parser_);
}

namespace {

// Reads the body in place as the raw struct. Callers pick T from the header's mtype, so body must
// hold a record of that type.
template <typename T>
const T& as(const char* body) {
  return *reinterpret_cast<const T*>(body);
}

void logUnexpected(mtype_t mtype, const char* converter) {
  QN_LOG_ERROR("Unexpected message type " << mtype2str(mtype) << " in " << converter);
}

// Book side of an SZSE order: '1' or 'G' buy side, '2' or 'F' sell side.
dir_t szseSide(char side) {
  // Any other side byte gives DIR_INVALID.
  switch (side) {
    case '1':
      return BUY;
    case '2':
      return SELL;
    case 'G':
      return BORROW;
    case 'F':
      return LEND;
    default:
      return DIR_INVALID;
  }
}

// SSE flags other than 'B' or 'S' give DIR_INVALID.
dir_t shseSide(char flag) {
  if (flag == 'B') return BUY;
  if (flag == 'S') return SELL;
  return DIR_INVALID;
}

void fromFuturesQuote(const msg_shfe_qd& in, msg_qn_snapshot_data& out, ExchCodeCache& codes, UnheldValue* unheld) {
  // Issued first so the index slot loads while the price fields are copied, before write() reads
  // it.
  codes.prefetch(in.instr.sym);
  out.prev_close_price = in.prev_close_price;
  out.prev_settlement_price = in.prev_settlement_price;
  // The raw open interest is a double. A value such as 7.8e180 fails int64Holds, so the field
  // becomes 0 and is reported through unheld.
  if (int64Holds(in.prev_open_interest)) {
    out.prev_open_interest = static_cast<int64_t>(in.prev_open_interest);  // truncated toward zero
  } else {
    out.prev_open_interest = 0;
    // Only the first value that does not fit is kept; later fields in the same message leave the
    // report as it is.
    if (unheld != nullptr && unheld->field == nullptr) {
      *unheld = UnheldValue{"prev_open_interest", in.prev_open_interest};
    }
  }
  out.open_price = in.open_price;
  out.high_price = in.high_price;
  out.low_price = in.low_price;
  out.latest_price = in.last_trade_price;
  // A futures quote has one level a side and no order counts.
  out.bid[0].price = in.bid;
  out.bid[0].size = in.bid_size;
  out.ask[0].price = in.ask;
  out.ask[0].size = in.ask_size;
  out.volume = in.total_volume;
  out.turnover = in.turnover;
  out.open_interest = in.open_interest;
  out.close_price = in.close_price;
  out.settlement_price = in.settlement_price;
  out.limit_up = in.limit_up;
  out.limit_down = in.limit_down;
  // The instrument is copied before write(), which reads it from out.
  out.instr = in.instr;
  codes.write(out.instr_str, out.instr);
  out.exch_time = in.exchange_time;
}

void fromShseSnapshot(const msg_shse_direct_snapshot& in, msg_qn_snapshot_data& out, ExchCodeCache& codes) {
  out.prev_close_price = in.pre_close_price;
  out.open_price = in.open_price;
  out.high_price = in.high_price;
  out.low_price = in.low_price;
  out.latest_price = in.last_price;
  // SSE book levels have the neutral layout and are assigned whole. SZSE levels differ and are
  // narrowed one by one below.
  out.bid = in.bid;
  out.ask = in.ask;
  out.volume = in.total_volume_traded;
  out.turnover = in.total_value_traded;
  out.close_price = in.close_price;
  out.limit_up = in.limit_up;
  out.limit_down = in.limit_down;
  out.total_bid_vol = in.total_bid_qty;
  out.total_ask_vol = in.total_ask_qty;
  // Sets both the instrument key and its suffixed code from the record's numeric code.
  codes.shse(in.shse_code, out.instr, out.instr_str);
  out.exch_time = in.data_timestamp;
  out.index_seq = in.index_seq;
}

void fromSzseSnapshot(const msg_szse_snapshot& in, msg_qn_snapshot_data& out, ExchCodeCache& codes) {
  out.prev_close_price = in.prev_close_px;
  out.open_price = in.open_price;
  out.high_price = in.high_price;
  out.low_price = in.low_price;
  out.latest_price = in.latest_price;
  for (size_t i = 0; i < out.bid.size(); ++i) {
    // The neutral book level counts in 32 bits; larger SZSE counts wrap.
    out.bid[i].price = in.bid[i].price;
    out.bid[i].size = static_cast<int32_t>(in.bid[i].size);
    out.bid[i].num_orders = static_cast<int32_t>(in.bid[i].num_orders);
    out.ask[i].price = in.ask[i].price;
    out.ask[i].size = static_cast<int32_t>(in.ask[i].size);
    out.ask[i].num_orders = static_cast<int32_t>(in.ask[i].num_orders);
  }
  out.volume = in.total_volume_trade;
  out.turnover = in.total_value_trade;
  // Only a market closed for the day ('E') has a close price: the last trade, or the previous
  // close when nothing traded.
  out.close_price =
      in.trading_phase_code[0] != 'E' ? 0.0 : std::fabs(in.latest_price) < 1e-6 ? in.prev_close_px : in.latest_price;
  out.limit_up = in.limit_up_price;
  out.limit_down = in.limit_down_price;
  out.total_bid_vol = in.bid_stat_total_vol;
  out.total_ask_vol = in.ask_stat_total_vol;
  codes.szse(in.security_id, out.instr, out.instr_str);
  out.exch_time = in.data_timestamp;
  out.index_seq = in.index_seq;
}

}  // namespace

bool SnapshotDataConverter::convert(const message_hdr_t* hdr, const char* body, common::CompactMsg<Output>& out,
                                    ExchCodeCache& codes, UnheldValue* unheld) {
  // unheld reaches only the futures mapping, the one field here that can overflow.
  switch (hdr->mtype) {
    case MSG_SHFE_QD:
      fromFuturesQuote(as<msg_shfe_qd>(body), out.body, codes, unheld);
      return true;
    case MSG_SHSE_DIRECT_SNAPSHOT:
      fromShseSnapshot(as<msg_shse_direct_snapshot>(body), out.body, codes);
      return true;
    case MSG_SZSE_SNAPSHOT:
      fromSzseSnapshot(as<msg_szse_snapshot>(body), out.body, codes);
      return true;
    default:
      logUnexpected(hdr->mtype, "SnapshotDataConverter");
      return false;
  }
}

// Every value of the order-queue and tick-by-tick records fits its field: nothing is unheld.
bool SnapshotDataOlistConverter::convert(const message_hdr_t* hdr, const char* body,
                                         common::CompactMsg<Output>& out, ExchCodeCache& codes,
                                         UnheldValue* /*unheld*/) {
  Output& o = out.body;
  switch (hdr->mtype) {
    case MSG_SHSE_DIRECT_SNAPSHOT_OLIST: {
      const auto& in = as<msg_shse_direct_snapshot_olist>(body);
      o.bid_olist = in.bid_olist;
      o.ask_olist = in.ask_olist;
      o.prices = in.prices;
      o.num_order_queues = in.num_order_queues;
      codes.shse(in.shse_code, o.instr, o.instr_str);
      o.exch_time = in.data_timestamp;
      o.index_seq = in.index_seq;
      break;
    }
    case MSG_SZSE_SNAPSHOT_OLIST: {
      const auto& in = as<msg_szse_snapshot_olist>(body);
      // SZSE order-queue entries are narrowed to 32 bits one by one; the SSE queues above are
      // assigned whole.
      for (size_t i = 0; i < o.bid_olist.size(); ++i) {
        o.bid_olist[i] = static_cast<int32_t>(in.bid_olist[i]);
        o.ask_olist[i] = static_cast<int32_t>(in.ask_olist[i]);
      }
      o.prices = in.prices;
      o.num_order_queues = in.num_order_queues;
      codes.szse(in.security_id, o.instr, o.instr_str);
      o.exch_time = in.data_timestamp;
      o.index_seq = in.index_seq;
      break;
    }
    default:
      logUnexpected(hdr->mtype, "SnapshotDataOlistConverter");
      return false;
  }
  return true;
}

bool MarketTbtConverter::convert(const message_hdr_t* hdr, const char* body, common::CompactMsg<Output>& out,
                                 ExchCodeCache& codes, UnheldValue* /*unheld*/) {
  Output& o = out.body;
  switch (hdr->mtype) {
    case MSG_SHSE_MARKET_TBT: {
      const auto& in = as<msg_shse_market_tbt>(body);
      o.order_price = in.order_price;
      o.order_qty = in.balance;
      o.order_no = in.order_no;
      o.side = shseSide(in.order_bsflag[0]);
      // SSE order types other than 'A' and 'D' become 'N'. The price type is fixed at '2' for
      // every SSE order record.
      o.order_type = (in.order_type == 'A' || in.order_type == 'D') ? in.order_type : 'N';
      o.price_type = '2';
      codes.shse(in.shse_code, o.instr, o.instr_str);
      o.transact_time = in.order_time;
      break;
    }
    case MSG_SZSE_MARKET_TBT: {
      const auto& in = as<msg_szse_market_tbt>(body);
      o.order_price = in.price;
      o.order_qty = in.order_qty;
      o.order_no = in.appl_seq_num;
      o.side = szseSide(in.side[0]);
      // Every SZSE order record is typed 'A'. Its price type keeps '1', '2' or 'U' and maps
      // anything else to 'N'.
      o.order_type = 'A';
      const char t = in.order_type[0];
      o.price_type = (t == '1' || t == '2' || t == 'U') ? t : 'N';
      codes.szse(in.security_id, o.instr, o.instr_str);
      o.transact_time = in.transact_time;
      break;
    }
    case MSG_SZSE_TICK_TBT: {
      const auto& in = as<msg_szse_tick_tbt>(body);
      // The check comes before any write, so a trade record leaves out exactly as it was, as the
      // streams' reused slot needs.
      if (!szseCancel(body)) return false;  // a trade: the trade stream's record
      o.order_price = in.last_price;
      o.order_qty = in.last_qty;
      o.order_no = in.appl_seq_num;  // the cancel record's own number
      // A cancel record carries no side; its price and quantity come from the trade fields of the
      // 949 record.
      o.side = DIR_INVALID;
      o.order_type = 'D';
      o.price_type = 'N';
      codes.szse(in.security_id, o.instr, o.instr_str);
      o.transact_time = in.transact_time;
      break;
    }
    default:
      logUnexpected(hdr->mtype, "MarketTbtConverter");
      return false;
  }
  return true;
}

bool TickTbtConverter::convert(const message_hdr_t* hdr, const char* body, common::CompactMsg<Output>& out,
                               ExchCodeCache& codes, UnheldValue* /*unheld*/) {
  Output& o = out.body;
  switch (hdr->mtype) {
    case MSG_SHSE_TRANSACTION_TBT: {
      const auto& in = as<msg_shse_transaction_tbt>(body);
      o.fill_price = in.details.trade_price;
      o.fill_qty = in.details.trade_qty;
      o.buy_order_no = in.details.trade_buy_no;
      o.sell_order_no = in.details.trade_sell_no;
      o.bs_flag = in.details.trade_bsflag;
      codes.shse(in.shse_code, o.instr, o.instr_str);
      o.transact_time = in.details.trade_time;
      break;
    }
    case MSG_SZSE_TICK_TBT: {
      const auto& in = as<msg_szse_tick_tbt>(body);
      // The mirror of the order-event check: cancels return false before any field is touched.
      if (szseCancel(body)) return false;  // a cancel: the order-event stream's record
      o.fill_price = in.last_price;
      o.fill_qty = in.last_qty;
      o.buy_order_no = in.bid_appl_seq_num;
      o.sell_order_no = in.offer_appl_seq_num;
      // SZSE trade records set no buy/sell flag here, so 'N' keeps the bytes identical for every
      // record.
      o.bs_flag = 'N';
      codes.szse(in.security_id, o.instr, o.instr_str);
      o.transact_time = in.transact_time;
      break;
    }
    default:
      logUnexpected(hdr->mtype, "TickTbtConverter");
      return false;
  }
  return true;
}

// A non-remembering cache is built on each call, so each conversion asks the parser, and values
// that do not fit are not reported.
bool SnapshotDataConverter::convert(const message_hdr_t* hdr, const char* body, common::CompactMsg<Output>& out,
                                    ChinaInstrParser& parser) {
  ExchCodeCache codes(parser, false);
  return convert(hdr, body, out, codes);
}

bool SnapshotDataOlistConverter::convert(const message_hdr_t* hdr, const char* body,
                                         common::CompactMsg<Output>& out, ChinaInstrParser& parser) {
  ExchCodeCache codes(parser, false);
  return convert(hdr, body, out, codes);
}

bool MarketTbtConverter::convert(const message_hdr_t* hdr, const char* body, common::CompactMsg<Output>& out,
                                 ChinaInstrParser& parser) {
  ExchCodeCache codes(parser, false);
  return convert(hdr, body, out, codes);
}

bool TickTbtConverter::convert(const message_hdr_t* hdr, const char* body, common::CompactMsg<Output>& out,
                               ChinaInstrParser& parser) {
  ExchCodeCache codes(parser, false);
  return convert(hdr, body, out, codes);
}

}  // namespace backtest
}  // namespace qn
