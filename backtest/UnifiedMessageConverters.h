// Conversion of raw exchange records (futures quotes, SSE and SZSE snapshots, order queues and
// tick-by-tick records) into the exchange-neutral messages 308 to 311 that strategies subscribe
// to. The converters keep no state: they fill a caller-owned message and borrow the exchange-code
// parser; the static tables are built when the library is loaded and only read afterwards.
#pragma once

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "QNBasic/QNCStrArray.h"
#include "QNBasic/QNChinaInstrId.h"
#include "QNBasic/QNEnums.h"
#include "QNBasic/QNInstrument.h"
#include "QNBasic/QNMType.h"
#include "QNBasic/QNMessage.h"
#include "backtest/StockCodeIndex.h"
#include "backtest/SymbolIndex.h"
#include "backtest/backtest_autogen.h"

namespace qn {
namespace backtest {

struct FieldMapperBase {
  // Market suffix written after an exchange contract code ("cu2402" + ".SHFE").
  static const std::unordered_map<mktdest_t, std::string> kExchSuffixMapper;

  // The exchange code of instr followed by its market suffix, at most 32 characters,
  // NUL-terminated when shorter. A market without a suffix gives the bare code.
  static void instrToExchStr(cstr_array<32>& out, const instrument_t& instr, ChinaInstrParser& parser);
};

// The exchange codes (with market suffix) of the instruments a converting stream has met, so that
// a message costs a table lookup and a 32-byte copy instead of the parser's search. The parser's
// answers never change once given; they are kept by the whole instrument key (and, for CZCE, the
// year digits in use). A stock record's code goes through the stock code index, the engine's
// when given. Borrows the parser; one per stream.
class ExchCodeCache {
 public:
  // remember false: every code comes straight from the parser (one-off conversions). Stocks go
  // through an index of the cache's own.
  explicit ExchCodeCache(ChinaInstrParser& parser, bool remember = true);
  // Stocks go through `stocks`, shared with the engine's other readers of codes.
  explicit ExchCodeCache(std::shared_ptr<StockCodeIndex> stocks);
  ChinaInstrParser& parser() const { return parser_; }
  // The code of instr followed by its market suffix, as FieldMapperBase::instrToExchStr writes it.
  void write(cstr_array<32>& out, const instrument_t& instr);
  // Fetches ahead the slot that write() looks at first for an instrument of that symbol id: with
  // many instruments it has left the cache since the instrument's last message.
  void prefetch(uint32_t sym) const { index_.prefetch(sym); }

  // A stock's instrument found by the code as the record carries it: SSE's number (the low 32
  // bits of shse_code), SZSE's eight bytes (see StockCodeIndex).
  struct Stock {
    instrument_t instr;
  };
  Stock shse(uint64_t shseCode) {
    if (__builtin_expect(remember_, 1)) return Stock{stocks_->shse(shseCode)};
    return Stock{StockCodeIndex::parse(StockCodeIndex::kShse, StockCodeIndex::shseCode(shseCode), parser_)};
  }
  Stock szse(const cstr_array<8>& securityId) {
    if (__builtin_expect(remember_, 1)) return Stock{stocks_->szse(securityId)};
    return Stock{StockCodeIndex::parse(StockCodeIndex::kSzse, StockCodeIndex::szseCode(securityId), parser_)};
  }
  // The same, written into a message's instrument and its code with market suffix.
  // Inline in the converters: a call and its register saves would cost a good part of the answer.
  __attribute__((always_inline)) void shse(uint64_t shseCode, instrument_t& instr, cstr_array<32>& text) {
    if (__builtin_expect(remember_, 1)) return stocks_->shse(shseCode, memo(), instr, text);
    oneOff(StockCodeIndex::kShse, StockCodeIndex::shseCode(shseCode), instr, text);
  }
  __attribute__((always_inline)) void szse(const cstr_array<8>& securityId, instrument_t& instr,
                                          cstr_array<32>& text) {
    if (__builtin_expect(remember_, 1)) return stocks_->szse(securityId, memo(), instr, text);
    oneOff(StockCodeIndex::kSzse, StockCodeIndex::szseCode(securityId), instr, text);
  }
  // The memo of the stream whose record is converted next (see StreamMemo), through which the
  // stock calls above go while it is set; the caller keeps it valid while set. Null (as at the
  // start) goes back to the cache's own memo, of the last stock it met.
  void useMemo(StreamMemo* memo) { memo_ = memo; }

 private:
  // An instrument's key and its code side by side: two cache lines, read once the index says which.
  struct alignas(64) Entry {
    instrument_t instr;
    uint32_t czce = 0;
    int32_t next = -1;  // the next entry of the same symbol id in others_, -1 for none
    cstr_array<32> text;
  };
  static bool same(const instrument_t& a, const instrument_t& b);
  void oneOff(StockCodeIndex::Exchange exchange, uint64_t code, instrument_t& instr, cstr_array<32>& text);
  StreamMemo& memo() { return memo_ != nullptr ? *memo_ : ownMemo_; }

  ChinaInstrParser& parser_;
  bool remember_;
  std::shared_ptr<StockCodeIndex> stocks_;  // null while nothing is remembered
  StreamMemo* memo_ = nullptr;              // see useMemo()
  StreamMemo ownMemo_;
  // The first instrument met of each symbol id lies at the symbol's number; the few others of the
  // same id (other expiries, CZCE year digits) are chained from it.
  SymbolIndex index_;
  std::vector<Entry> firsts_;
  std::vector<Entry> others_;
};

// A raw value that its field of the exchange-neutral message cannot hold, as a damaged record's
// prev_open_interest of 7.8e180, which no 64-bit integer holds: the converter sets the field to 0
// and names here the first such field of the message and its value. A converter that meets none
// leaves it as it is.
struct UnheldValue {
  const char* field = nullptr;  // null while every value was held
  double value = 0.0;
};

// Whether a 64-bit integer holds v truncated toward zero (NaN and magnitudes of 2^63 and above do
// not: converting them is undefined).
inline bool int64Holds(double v) { return v >= -9223372036854775808.0 && v < 9223372036854775808.0; }

// Whether an SZSE 949 record is a cancel ('4'), which the order events carry, rather than a
// trade, which the trades carry.
inline bool szseCancel(const char* body) {
  return reinterpret_cast<const msg_szse_tick_tbt*>(body)->exec_type[0] == '4';
}

// Each convert() fills the body of `out` (zero-filled by the caller, or holding the conversion of
// an earlier message of the same raw type) from the raw message whose header is `hdr` and whose
// body is `body`, choosing the mapping by the raw type. It returns false when nothing is
// produced: a type it does not handle (logged) or, for the tick-by-tick converters, an SZSE 949
// record that belongs to the other stream (silent); `out` is then left as it was, not a byte
// written, so that the streams' slot keeps what it held. For one raw type a conversion sets the
// very same bytes whatever the values it meets (a field without a value is set to zero, not skipped):
// the streams build each message over the last one of its raw type without clearing it first.
// A value its field cannot hold is reported through `unheld` when given. takes() says, from the
// record alone, whether convert() would produce a message of it, for a type it handles: false for
// the SZSE 949 records of the other stream only.

class SnapshotDataConverter {
 public:
  typedef msg_qn_snapshot_data Output;
  static constexpr std::array<mtype_t, 3> kSourceTypes = {MSG_SHFE_QD, MSG_SZSE_SNAPSHOT, MSG_SHSE_DIRECT_SNAPSHOT};
  static const std::unordered_set<mtype_t> sourceTypes;
  static bool takes(const message_hdr_t*, const char*) { return true; }
  static bool convert(const message_hdr_t* hdr, const char* body, common::CompactMsg<Output>& out,
                      ChinaInstrParser& parser);
  static bool convert(const message_hdr_t* hdr, const char* body, common::CompactMsg<Output>& out,
                      ExchCodeCache& codes, UnheldValue* unheld = nullptr);
};

class SnapshotDataOlistConverter {
 public:
  typedef msg_qn_snapshot_data_olist Output;
  static constexpr std::array<mtype_t, 2> kSourceTypes = {MSG_SHSE_DIRECT_SNAPSHOT_OLIST, MSG_SZSE_SNAPSHOT_OLIST};
  static const std::unordered_set<mtype_t> sourceTypes;
  static bool takes(const message_hdr_t*, const char*) { return true; }
  static bool convert(const message_hdr_t* hdr, const char* body, common::CompactMsg<Output>& out,
                      ChinaInstrParser& parser);
  static bool convert(const message_hdr_t* hdr, const char* body, common::CompactMsg<Output>& out,
                      ExchCodeCache& codes, UnheldValue* unheld = nullptr);
};

class MarketTbtConverter {
 public:
  typedef msg_qn_market_tbt Output;
  static constexpr std::array<mtype_t, 3> kSourceTypes = {MSG_SHSE_MARKET_TBT, MSG_SZSE_MARKET_TBT, MSG_SZSE_TICK_TBT};
  static const std::unordered_set<mtype_t> sourceTypes;
  static bool takes(const message_hdr_t* hdr, const char* body) {
    return hdr->mtype != MSG_SZSE_TICK_TBT || szseCancel(body);
  }
  static bool convert(const message_hdr_t* hdr, const char* body, common::CompactMsg<Output>& out,
                      ChinaInstrParser& parser);
  static bool convert(const message_hdr_t* hdr, const char* body, common::CompactMsg<Output>& out,
                      ExchCodeCache& codes, UnheldValue* unheld = nullptr);
};

class TickTbtConverter {
 public:
  typedef msg_qn_tick_tbt Output;
  static constexpr std::array<mtype_t, 2> kSourceTypes = {MSG_SHSE_TRANSACTION_TBT, MSG_SZSE_TICK_TBT};
  static const std::unordered_set<mtype_t> sourceTypes;
  static bool takes(const message_hdr_t* hdr, const char* body) {
    return hdr->mtype != MSG_SZSE_TICK_TBT || !szseCancel(body);
  }
  static bool convert(const message_hdr_t* hdr, const char* body, common::CompactMsg<Output>& out,
                      ChinaInstrParser& parser);
  static bool convert(const message_hdr_t* hdr, const char* body, common::CompactMsg<Output>& out,
                      ExchCodeCache& codes, UnheldValue* unheld = nullptr);
};

// The instrument of a stock code as the exchanges send it: the low 32 bits of an SSE code, or the
// code text of an SZSE record (not necessarily NUL-terminated). The parser is asked every time.
instrument_t shseInstrument(uint64_t shseCode, ChinaInstrParser& parser);
instrument_t szseInstrument(const cstr_array<8>& securityId, ChinaInstrParser& parser);

}  // namespace backtest
}  // namespace qn
