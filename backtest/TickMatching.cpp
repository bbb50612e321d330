#include "backtest/TickMatching.h"

#include <string>
#include <utility>

#include "QNBasic/QNLog.h"
#include "QNBasic/QNMessage.h"
#include "backtest/DFStream.h"
#include "backtest/EventPriority.h"
#include "backtest/HistMStreamManager.h"
#include "backtest/SymbolDispatch.h"
#include "backtest/TapeKeys.h"
#include "dfview/MaskNonPrint.h"

namespace qn {
namespace backtest {

namespace {

// A replayed order's id: the channel (as unsigned 32 bits) in the upper half, or-ed with the
// sequence number.
uint64_t orderId(int64_t channel, int64_t seq) {
  return (uint64_t(uint32_t(channel)) << 32) | uint64_t(seq);
}

// The order a Shenzhen cancel names: its sequence number on its side and 0 on the other.
uint64_t szseCancelId(const msg_szse_tick_tbt& m) {
  return (uint64_t(m.channel_no) << 32) + uint64_t(m.bid_appl_seq_num) + uint64_t(m.offer_appl_seq_num);
}

// The sides as the exchanges write them ('G'/'F' are Shenzhen's borrowing buys and sells).
dir_t shseSide(char flag) { return flag == 'B' ? BUY : flag == 'S' ? SELL : DIR_INVALID; }
dir_t szseSide(char side) {
  return (side == '1' || side == 'G') ? BUY : (side == '2' || side == 'F') ? SELL : DIR_INVALID;
}

// A kind character as a line shows it: a damaged byte (a NUL, a line break) must not cut the line.
std::string shown(char kind) { return io_tools::mask_non_print(std::string(1, kind)); }

// "order number 5 (channel 1)": how the exchange numbers a record, for the line of its file.
std::string numberText(const char* what, int64_t number, int64_t channel) {
  return std::string(what) + " " + std::to_string(number) + " (channel " + std::to_string(channel) + ")";
}

// The exchange time the book reads of a record.
const timeval_t& exchangeTime(const msg_shse_market_tbt& m) { return m.order_time; }
const timeval_t& exchangeTime(const msg_shse_transaction_tbt& m) { return m.details.trade_time; }
const timeval_t& exchangeTime(const msg_szse_market_tbt& m) { return m.transact_time; }
const timeval_t& exchangeTime(const msg_szse_tick_tbt& m) { return m.transact_time; }

dir_t oppositeOf(dir_t d) {
  if (d == BUY) return SELL;
  if (d == SELL) return BUY;
  return DIR_INVALID;
}

// What became of a record kept out of the book.
constexpr const char* kNotAdded = "not added to the book";
constexpr const char* kNotApplied = "not applied to the book";

// The kinds of records kept out of the book, as their file's line names them.
std::string noPrice(const char* type, const char* field) {
  return std::string(type) + " with no price in " + field +
         " (0, below 0, not a number, or less than half the book's price unit of 0.001)";
}
std::string noQuantity(const char* type, const char* field) {
  return std::string(type) + " with no quantity in " + field + " (0 or below)";
}
std::string unreadableTime(const char* type, const char* field) {
  return std::string(type) + " with an exchange time in " + field +
         " the book cannot read (not on the local day the record was received)";
}

}  // namespace

TickMatching::TickMatching(const OrderExecComponents& components, const qn::instrument_t& instrument,
                           ChinaInstrParser& parser_)
    : OrderExecBase(components, instrument),
      losses_(components.streamManager ? components.streamManager->facts().quoteLoss() : nullptr),
      parser(parser_),
      merge_(components.streamManager ? components.streamManager->mplex.get() : nullptr),
      hintOwner_(StreamMemo::takeOwner()),
      matcher(
          parser_, instrument,
          [this](const instrument_t& i, const unsigned long& id, const unsigned long& executed) {
            onOrderDone(i, id, executed);
          },
          [this](const instrument_t& i, const unsigned long& id, const double& price, const unsigned long& qty) {
            onOrderFill(i, id, price, qty);
          }) {}

template <typename Msg, uint32_t (*Key)(void*, const char*)>
std::shared_ptr<SymbolDispatch> TickMatching::makeTapeDispatch(const std::shared_ptr<EventDistributor>& distributor,
                                                               mtype_t type, const std::shared_ptr<TapeKeys>& keys) {
  return std::make_shared<SymbolDispatch>(distributor, type, priority::kExecutionModels, Key, keys,
                                          SymbolDispatch::kDense,
                                          &SymbolDispatch::deliverDenseAs<Key, &TickMatching::onTape<Msg>>);
}

TickMatching::TapeDispatches TickMatching::makeTapeDispatches(const std::shared_ptr<EventDistributor>& distributor,
                                                              const std::shared_ptr<StockCodeIndex>& stocks) {
  TapeDispatches tape;
  tape.keys = std::make_shared<TapeKeys>(stocks, distributor->manager() ? distributor->manager()->mplex : nullptr);
  tape.types[0] = makeTapeDispatch<msg_shse_market_tbt, &TapeKeys::shseRecord<msg_shse_market_tbt>>(
      distributor, MSG_SHSE_MARKET_TBT, tape.keys);
  tape.types[1] = makeTapeDispatch<msg_shse_transaction_tbt, &TapeKeys::shseRecord<msg_shse_transaction_tbt>>(
      distributor, MSG_SHSE_TRANSACTION_TBT, tape.keys);
  tape.types[2] = makeTapeDispatch<msg_szse_market_tbt, &TapeKeys::szseRecord<msg_szse_market_tbt>>(
      distributor, MSG_SZSE_MARKET_TBT, tape.keys);
  tape.types[3] = makeTapeDispatch<msg_szse_tick_tbt, &TapeKeys::szseRecord<msg_szse_tick_tbt>>(
      distributor, MSG_SZSE_TICK_TBT, tape.keys);
  return tape;
}

template <typename Msg>
void TickMatching::onTape(void* model, const char* msg) {
  static_cast<TickMatching*>(model)->take(*reinterpret_cast<const message_hdr_t*>(msg),
                                          *reinterpret_cast<const Msg*>(msg + sizeof(message_hdr_t)));
}

void TickMatching::subscribeTape(const TapeDispatches& tape) {
  const uint32_t key = tape.keys->keyOf(instr);
  subscribeDispatch(tape.types[0], key, this, &TickMatching::onTape<msg_shse_market_tbt>);
  subscribeDispatch(tape.types[1], key, this, &TickMatching::onTape<msg_shse_transaction_tbt>);
  subscribeDispatch(tape.types[2], key, this, &TickMatching::onTape<msg_szse_market_tbt>);
  subscribeDispatch(tape.types[3], key, this, &TickMatching::onTape<msg_szse_tick_tbt>);
}

MatchErrorCode TickMatching::addOrder(const qn::timeval_t& time, const unsigned long& id, const double& price,
                                      const unsigned long& qty, qn::dir_t dir) {
  backlog_.apply(matcher);
  backlog_.noteOwnOrder(id, price, dir);
  // A book left behind by a known loss fills nothing: the order rests for the next record.
  if (lostBook(time) != nullptr) matcher.closeBook(matcher.home());
  return matcher.addOrder(matcher.home(), time, id, price, qty, dir, true);
}

const QuoteLoss::Loss* TickMatching::lostBook(const qn::timeval_t& now) const {
  return losses_ != nullptr ? losses_->before(instr.sym, lastReceived_, now) : nullptr;
}

void TickMatching::resetDailyState() {
  backlog_.apply(matcher);
  matcher.reset();
  backlog_.reset();
  backlogLive_ = true;
  // The book is empty: no loss before now can have left it behind.
  lastReceived_ = qn::timeval_t::latest;
}

MatchErrorCode TickMatching::cancelOrder(const qn::timeval_t& time, const unsigned long& id) {
  backlog_.apply(matcher);
  return matcher.cancelOrder(matcher.home(), time, id, true);
}

std::pair<bool, double> TickMatching::getMarketPrice(qn::dir_t dir) {
  backlog_.apply(matcher);
  return marketPrice(dir);
}

std::pair<bool, double> TickMatching::marketPrice(qn::dir_t dir) {
  std::pair<bool, double> best = matcher.getMarketPrice(matcher.home(), dir);
  // The book admits no order below one price unit; a level at 0 would be a price no one quoted.
  if (best.first && !(best.second > 0.0)) best.first = false;
  return best;
}

bool TickMatching::ownOrdersOnly(qn::dir_t dir) {
  backlog_.apply(matcher);
  return matcher.ownOrdersOnly(matcher.home(), dir);
}

void TickMatching::onMarketData(const char* msg) {
  const message_hdr_t& hdr = *reinterpret_cast<const message_hdr_t*>(msg);
  const char* body = msg + sizeof(message_hdr_t);
  // One look at the type a record: it says where the code lies and which handler takes the
  // record. Records of other securities are ignored.
  switch (hdr.mtype) {
    case MSG_SHSE_MARKET_TBT: {
      const auto& m = *reinterpret_cast<const msg_shse_market_tbt*>(body);
      if (isOwnShse(m.shse_code)) take(hdr, m);
      break;
    }
    case MSG_SHSE_TRANSACTION_TBT: {
      const auto& m = *reinterpret_cast<const msg_shse_transaction_tbt*>(body);
      if (isOwnShse(m.shse_code)) take(hdr, m);
      break;
    }
    case MSG_SZSE_MARKET_TBT: {
      const auto& m = *reinterpret_cast<const msg_szse_market_tbt*>(body);
      if (isOwnSzse(m.security_id)) take(hdr, m);
      break;
    }
    case MSG_SZSE_TICK_TBT: {
      const auto& m = *reinterpret_cast<const msg_szse_tick_tbt*>(body);
      if (isOwnSzse(m.security_id)) take(hdr, m);
      break;
    }
    default:
      break;
  }
}

__attribute__((always_inline)) inline bool TickMatching::batching(const StreamHints* hints) const {
  // Decided at a batch's first record: the batch goes on while the replay merges fewer streams.
  if (batching_ == Batching::kAuto) {
    return hints != nullptr && (!backlog_.empty() || merge_->liveStreams() >= kBatchFrom);
  }
  return batching_ == Batching::kOn;
}

template <typename Msg>
void TickMatching::take(const message_hdr_t& hdr, const Msg& m) {
  if (!admit(hdr, exchangeTime(m), m)) return;
  StreamHints* hints = merge_ != nullptr ? merge_->handedOutHints(hintOwner_) : nullptr;
  // Without hints a replay merges too few streams to batch, unless told to.
  if ((hints != nullptr || batching_ == Batching::kOn) && batching(hints)) {
    if (wait(m, hints)) return;
  } else if (__builtin_expect(backlogLive_, 0)) {
    leaveBacklog();
  }
  onMarketMsg(m);
  leaveHints(hints);
}

template <typename Msg>
bool TickMatching::wait(const Msg& m, StreamHints* hints) {
  backlogLive_ = true;
  TapeBacklog::Entry& e = backlog_.next();
  const bool waits = entryOf(m, e) && backlog_.mayWait(matcher, e);
  backlog_.noteAdded(addedId(m));
  if (!waits) {
    // In order: the records before this one reach the book first.
    backlog_.apply(matcher);
    return false;
  }
  backlog_.keep(matcher);
  leaveBatchHints(hints);
  return true;
}

void TickMatching::leaveBacklog() {
  backlog_.apply(matcher);
  backlog_.forgetAdded();
  backlogLive_ = false;
}

// Each as the record's handler passes it to the book (see onMarketMsg).
bool TickMatching::entryOf(const msg_shse_market_tbt& m, TapeBacklog::Entry& e) {
  e.time = m.order_time;
  e.id = orderId(m.order_channel, m.order_no);
  if (m.order_type == 'D') {
    e.kind = TapeBacklog::Entry::kCancel;
    return true;
  }
  if (m.order_type != 'A' || !tape::isQuotedPrice(m.order_price) || !tape::isQuantity(m.balance)) return false;
  e.kind = TapeBacklog::Entry::kAmend;
  e.price = m.order_price;
  e.qty = uint64_t(m.balance);
  e.dir = shseSide(m.order_bsflag[0]);
  return true;
}

bool TickMatching::entryOf(const msg_shse_transaction_tbt& m, TapeBacklog::Entry& e) {
  const shse_transaction_details_extension& d = m.details;
  const char flag = d.trade_bsflag;
  if (flag != 'B' && flag != 'S' && flag != 'N') return false;
  if (!tape::isQuotedPrice(d.trade_price) || !tape::isQuantity(d.trade_qty)) return false;
  e.kind = flag == 'B' ? TapeBacklog::Entry::kBuyTrade
           : flag == 'S' ? TapeBacklog::Entry::kSellTrade
                         : TapeBacklog::Entry::kTrade;
  e.time = d.trade_time;
  e.id = orderId(d.trade_channel, d.trade_buy_no);
  e.other = orderId(d.trade_channel, d.trade_sell_no);
  e.price = d.trade_price;
  e.qty = uint64_t(d.trade_qty);
  return true;
}

bool TickMatching::entryOf(const msg_szse_market_tbt& m, TapeBacklog::Entry& e) {
  if (m.order_type[0] != '2' || !tape::isQuotedPrice(m.price) || !tape::isQuantity(m.order_qty)) return false;
  e.kind = TapeBacklog::Entry::kAdd;
  e.time = m.transact_time;
  e.id = orderId(m.channel_no, m.appl_seq_num);
  e.price = m.price;
  e.qty = uint64_t(m.order_qty);
  e.dir = szseSide(m.side[0]);
  return true;
}

bool TickMatching::entryOf(const msg_szse_tick_tbt& m, TapeBacklog::Entry& e) {
  e.time = m.transact_time;
  if (m.exec_type[0] == '4') {
    e.kind = TapeBacklog::Entry::kCancel;
    e.id = szseCancelId(m);
    return true;
  }
  if (m.exec_type[0] != 'F' || !tape::isQuotedPrice(m.last_price) || !tape::isQuantity(m.last_qty)) return false;
  e.kind = TapeBacklog::Entry::kTrade;
  e.id = orderId(m.channel_no, m.bid_appl_seq_num);
  e.other = orderId(m.channel_no, m.offer_appl_seq_num);
  e.price = m.last_price;
  e.qty = uint64_t(m.last_qty);
  return true;
}

uint64_t TickMatching::addedId(const msg_shse_market_tbt& m) {
  return m.order_type == 'A' ? orderId(m.order_channel, m.order_no) : 0;
}

uint64_t TickMatching::addedId(const msg_shse_transaction_tbt& m) {
  const shse_transaction_details_extension& d = m.details;
  if (d.trade_bsflag == 'B') return orderId(d.trade_channel, d.trade_buy_no);
  if (d.trade_bsflag == 'S') return orderId(d.trade_channel, d.trade_sell_no);
  return 0;
}

uint64_t TickMatching::addedId(const msg_szse_market_tbt& m) { return orderId(m.channel_no, m.appl_seq_num); }

uint64_t TickMatching::addedId(const msg_szse_tick_tbt&) { return 0; }

// What the next record of the security reads first, each line a miss once a thousand books have
// pushed it out: the model's two lines, then the book's (see MarketManager::BookLines). Without
// an engine the book's lines are left as they were: a stale line is only a wasted fetch.
// Inline in its one caller: a record of a replay with few streams pays a test or two.
__attribute__((always_inline)) inline void TickMatching::leaveHints(StreamHints* hints) {
  if (hints == nullptr) return;
  static_assert(2 + matching::MarketManager::kBookLines <= StreamHints::kLines, "room for every line");
  hints->lines[0] = &receiptDay_;
  hints->lines[1] = &matcher;
  if (const matching::MarketManager* engine = matcher.home().engine()) engine->BookLines(hints->lines + 2);
}

// After a record that waits: the model's lines and the backlog's next slot; with the backlog
// empty the engine's first line, which the batch's first record reads; and with one record of room
// left, the book's lines besides, for the record that fills the backlog applies it.
void TickMatching::leaveBatchHints(StreamHints* hints) {
  if (hints == nullptr) return;
  const char* slot = static_cast<const char*>(backlog_.nextSlot());
  hints->lines[0] = &receiptDay_;
  hints->lines[1] = &matcher;
  hints->lines[2] = slot;
  hints->lines[3] = slot + sizeof(TapeBacklog::Entry) - 1;
  hints->lines[4] = nullptr;
  hints->lines[5] = nullptr;
  hints->lines[6] = nullptr;
  const matching::MarketManager* engine = matcher.home().engine();
  if (backlog_.empty()) {
    hints->lines[4] = engine;
  } else if (backlog_.fillsNext()) {
    const void* book[matching::MarketManager::kBookLines] = {};
    engine->BookLines(book);
    hints->lines[4] = book[0];
    hints->lines[5] = book[1];
    hints->lines[6] = book[4];
  }
}

template <typename Msg>
bool TickMatching::admit(const message_hdr_t& hdr, const qn::timeval_t& exchangeTime, const Msg& msg) {
  if (__builtin_expect(!receiptDay_.holds(hdr.time_sent, exchangeTime), 0)) {
    refuseTime(hdr, msg);
    return false;
  }
  lastReceived_ = hdr.time_sent;
  // The security's records come again: a book closed for a loss is the market's once more. Only
  // a loss closes the model's book.
  OrderBookMatching::Book& book = matcher.home();
  if (book.closed()) matcher.openBook(book);
  return true;
}

void TickMatching::noteRefused(const std::string& kind, const char* stamp, const qn::timeval_t& time,
                               const std::string& number, const char* done) {
  if (streamManager) streamManager->facts().fileTally()->refused(instr.sym, kind, stamp, time, number, done);
}

void TickMatching::refuseTime(const message_hdr_t& hdr, const char* type, const char* field,
                              const std::string& number) {
  noteRefused(unreadableTime(type, field), "received", hdr.time_sent, number, kNotApplied);
}

void TickMatching::refuseTime(const message_hdr_t& hdr, const msg_shse_market_tbt& m) {
  refuseTime(hdr, "shse_market_tbt", "order_time", numberText("order number", m.order_no, m.order_channel));
}

void TickMatching::refuseTime(const message_hdr_t& hdr, const msg_shse_transaction_tbt& m) {
  refuseTime(hdr, "shse_transaction_tbt", "trade_time",
             numberText("trade number", m.details.trade_index, m.details.trade_channel));
}

void TickMatching::refuseTime(const message_hdr_t& hdr, const msg_szse_market_tbt& m) {
  refuseTime(hdr, "szse_market_tbt", "transact_time", numberText("order number", m.appl_seq_num, m.channel_no));
}

void TickMatching::refuseTime(const message_hdr_t& hdr, const msg_szse_tick_tbt& m) {
  refuseTime(hdr, "szse_tick_tbt", "transact_time", numberText("record number", m.appl_seq_num, m.channel_no));
}

void TickMatching::noteUnknown(const std::string& kind, const qn::timeval_t& time, const std::string& number,
                               const char* done) {
  streamManager->facts().fileTally()->unknownKind(instr.sym, kind, time, number, done);
}

bool TickMatching::isOwnShse(uint64_t shseCode) {
  return lastShse_.get(StockCodeIndex::shseCode(shseCode), [this](uint64_t code) {
    return StockCodeIndex::parse(StockCodeIndex::kShse, code, parser) == instr;
  });
}

bool TickMatching::isOwnSzse(const cstr_array<8>& securityId) {
  return lastSzse_.get(StockCodeIndex::szseCode(securityId), [this](uint64_t code) {
    return StockCodeIndex::parse(StockCodeIndex::kSzse, code, parser) == instr;
  });
}

void TickMatching::refuseRecord(Refusal why, const char* type, const char* field, const qn::timeval_t& time,
                                const char* what, int64_t number, int64_t channel, const char* done) {
  noteRefused(why == kNoPrice ? noPrice(type, field) : noQuantity(type, field), "stamped", time,
              numberText(what, number, channel), done);
}

void TickMatching::refuseUnpriced(const msg_szse_market_tbt& m, dir_t dir, dir_t from) {
  const bool ownBest = m.order_type[0] == 'U';
  const std::string kind = std::string("szse_market_tbt ") + (ownBest ? "own-best " : "market ") +
                           (dir == BUY ? "buys" : "sells") + " ('" + m.order_type[0] + "') meeting no " +
                           (from == BUY ? "bid" : "ask") + " to take their price from";
  noteRefused(kind, "stamped", m.transact_time, numberText("order number", m.appl_seq_num, m.channel_no),
              kNotAdded);
}

void TickMatching::unknownRecord(const char* name, const char* label, char kind, const char* type,
                                 const qn::timeval_t& time, const char* what, int64_t number, int64_t channel,
                                 const char* done) {
  const std::string c = shown(kind);
  QN_LOG_ERROR("unknown " << name << " in " << type << ". " << label << ":" << c);
  noteUnknown(std::string(name) + " " + c + " in " + type, time, numberText(what, number, channel), done);
}

void TickMatching::onMarketMsg(const msg_shse_market_tbt& m) {
  const uint64_t id = orderId(m.order_channel, m.order_no);
  switch (m.order_type) {
    case 'A': {
      if (!tape::isQuotedPrice(m.order_price)) {
        refuseRecord(kNoPrice, "shse_market_tbt", "order_price",
                     m.order_time, "order number", m.order_no, m.order_channel, kNotAdded);
        break;
      }
      if (!tape::isQuantity(m.balance)) {
        refuseRecord(kNoQuantity, "shse_market_tbt", "balance",
                     m.order_time, "order number", m.order_no, m.order_channel, kNotAdded);
        break;
      }
      dir_t dir = shseSide(m.order_bsflag[0]);
      matcher.amendOrder(matcher.home(), m.order_time, id, m.order_price, uint64_t(m.balance), dir);
      break;
    }
    case 'D':
      matcher.cancelOrder(matcher.home(), m.order_time, id, false);
      break;
    default: {
      unknownRecord("order_type", "order_type", m.order_type, "shse_market_tbt",
                    m.order_time, "order number", m.order_no, m.order_channel,
                    "ignored, the book goes on without them");
      break;
    }
  }
}

// Inline in both callers: the entry is the last call of the fast one.
__attribute__((always_inline)) inline void TickMatching::enterAggressor(const shse_transaction_details_extension& d) {
  // The aggressor a 'B' or 'S' names enters the book for what it traded; an 'N' names none.
  const uint64_t qty = uint64_t(d.trade_qty);
  if (d.trade_bsflag == 'B') {
    matcher.amendOrder(matcher.home(), d.trade_time, orderId(d.trade_channel, d.trade_buy_no), d.trade_price, qty, BUY);
  } else if (d.trade_bsflag == 'S') {
    matcher.amendOrder(matcher.home(), d.trade_time, orderId(d.trade_channel, d.trade_sell_no), d.trade_price, qty,
                       SELL);
  }
}

void TickMatching::onMarketMsg(const msg_shse_transaction_tbt& m) {
  const shse_transaction_details_extension& d = m.details;
  const char flag = d.trade_bsflag;
  if (flag != 'B' && flag != 'S' && flag != 'N') {
    unknownRecord("trade bsflag", "bsflag", flag, "shse_transaction_tbt", d.trade_time, "trade number",
                  d.trade_index, d.trade_channel, kNotApplied);
    return;
  }
  // A trade takes its quantity from the orders it names, at its price, and an aggressor enters
  // the book with both: a trade without them is left out whole.
  if (!tape::isQuotedPrice(d.trade_price)) {
    refuseRecord(kNoPrice, "shse_transaction_tbt", "trade_price",
                 d.trade_time, "trade number", d.trade_index, d.trade_channel, kNotApplied);
    return;
  }
  if (!tape::isQuantity(d.trade_qty)) {
    refuseRecord(kNoQuantity, "shse_transaction_tbt", "trade_qty",
                 d.trade_time, "trade number", d.trade_index, d.trade_channel, kNotApplied);
    return;
  }
  if (matcher.producesTrades(matcher.home(), d.trade_time)) {
    // The trade is one the book's own matching has produced, before the aggressor's entry as
    // after it: the entry is all there is to do, and the handler's last act.
    enterAggressor(d);
    return;
  }
  applyTrade(d);
}

void TickMatching::applyTrade(const shse_transaction_details_extension& d) {
  enterAggressor(d);
  matcher.fillOrder(matcher.home(), d.trade_time, orderId(d.trade_channel, d.trade_buy_no),
                    orderId(d.trade_channel, d.trade_sell_no), d.trade_price, uint64_t(d.trade_qty));
}

void TickMatching::onMarketMsg(const msg_szse_market_tbt& m) {
  const dir_t dir = szseSide(m.side[0]);
  switch (m.order_type[0]) {
    case '2':
      if (!tape::isQuotedPrice(m.price)) {
        refuseRecord(kNoPrice, "szse_market_tbt", "price",
                     m.transact_time, "order number", m.appl_seq_num, m.channel_no, kNotAdded);
        return;
      }
      addSzse(m, m.price, dir);
      return;
    case 'U':  // own best: the best price of its own side
    case '1':  // market: the best price of the other side
      addSzseAtBest(m, dir);
      return;
    default: {
      unknownRecord("order_type", "order_type", m.order_type[0], "szse_market_tbt",
                    m.transact_time, "order number", m.appl_seq_num, m.channel_no,
                    "not added to the book");
      return;
    }
  }
}

void TickMatching::addSzseAtBest(const msg_szse_market_tbt& m, dir_t dir) {
  const bool ownBest = m.order_type[0] == 'U';
  const dir_t from = ownBest ? dir : oppositeOf(dir);
  const std::pair<bool, double> best = marketPrice(from);
  if (best.first) {
    addSzse(m, best.second, dir);
  } else if (dir == DIR_INVALID) {
    addSzse(m, 0.0, dir);  // the book refuses the side with its own line
  } else {
    // The exchange would not rest such an order at a price of its own: it takes none here.
    refuseUnpriced(m, dir, from);
  }
}

// Inline in both callers; its call of the book is the last thing either does.
__attribute__((always_inline)) inline void TickMatching::addSzse(const msg_szse_market_tbt& m, double price,
                                                                 dir_t dir) {
  if (!tape::isQuantity(m.order_qty)) {
    refuseRecord(kNoQuantity, "szse_market_tbt", "order_qty",
                 m.transact_time, "order number", m.appl_seq_num, m.channel_no, kNotAdded);
    return;
  }
  matcher.addReplayedOrder(matcher.home(), m.transact_time, orderId(m.channel_no, m.appl_seq_num), price,
                           uint64_t(m.order_qty), dir);
}

void TickMatching::onMarketMsg(const msg_szse_tick_tbt& m) {
  switch (m.exec_type[0]) {
    case 'F':
      if (!tape::isQuotedPrice(m.last_price)) {
        refuseRecord(kNoPrice, "szse_tick_tbt", "last_price",
                     m.transact_time, "record number", m.appl_seq_num, m.channel_no, kNotApplied);
        break;
      }
      if (!tape::isQuantity(m.last_qty)) {
        refuseRecord(kNoQuantity, "szse_tick_tbt", "last_qty",
                     m.transact_time, "record number", m.appl_seq_num, m.channel_no, kNotApplied);
        break;
      }
      matcher.fillOrder(matcher.home(), m.transact_time, orderId(m.channel_no, m.bid_appl_seq_num),
                        orderId(m.channel_no, m.offer_appl_seq_num), m.last_price, uint64_t(m.last_qty));
      break;
    case '4': {
      matcher.cancelOrder(matcher.home(), m.transact_time, szseCancelId(m), false);
      break;
    }
    default: {
      unknownRecord("exec_type", "exec_type", m.exec_type[0], "szse_tick_tbt",
                    m.transact_time, "record number", m.appl_seq_num, m.channel_no,
                    "ignored, the book goes on without them");
      break;
    }
  }
}

}  // namespace backtest
}  // namespace qn
