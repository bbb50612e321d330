// qn::backtest::StockCodeIndex: the stocks that SSE and SZSE records name by their exchange code.
// A stock record's header says nothing of its stock: the converters to the exchange-neutral
// messages, the bar router, the tick models and the day-file reader's filter all go by the code,
// and all make it a number and map it to an instrument here, so that a code names the same
// instrument to each. codeOf() reads the code of any stock record (callers that already switch
// on the type turn the field into the number with shseCode() or szseCode()); parse() is the one
// way from a code to the instrument the engine's parser gives it; the index remembers each
// code's instrument (and its text, once wanted) so that a record costs a lookup of a number.
// One index per engine, shared by its converters, bar router and tick-model routing; it borrows
// the parser, which outlives it. Where one stock's records come one after another (a file, a
// tick model's share of the replay), a LastStockCode held by value answers in front of it.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "QNBasic/QNCStrArray.h"
#include "QNBasic/QNChinaInstrId.h"
#include "QNBasic/QNInstrument.h"
#include "QNBasic/QNMType.h"
#include "QNBasic/QNMessage.h"
#include "backtest/DFStreamMemo.h"
#include "backtest/SymbolIndex.h"
#include "backtest/backtest_autogen.h"

namespace qn {
namespace backtest {

class StockCodeIndex {
 public:
  enum Exchange : uint8_t { kNoExchange = 0, kShse = 1, kSzse = 2 };

  // A code as a number: SSE's stock number is the low 32 bits of shse_code; SZSE's code is the
  // eight bytes of security_id, its end included (bytes after a terminator are part of the key,
  // not of the code the parser is asked for).
  static uint64_t shseCode(uint64_t shseCode) { return static_cast<uint32_t>(shseCode); }
  static uint64_t szseCode(const cstr_array<8>& securityId) {
    uint64_t code;
    static_assert(sizeof code == sizeof securityId.buf, "an SZSE code is eight bytes");
    std::memcpy(&code, securityId.buf, sizeof code);
    return code;
  }

  // The exchange and the code of a record of type `mtype` whose body of `size` bytes is `body`.
  // kNoExchange, with `code` left alone, for a type that is no stock record, or a body shorter
  // than its type's (its code is not read).
  static Exchange codeOf(uint32_t mtype, const char* body, uint32_t size, uint64_t* code) {
    switch (mtype) {
      case MSG_SHSE_MARKET_TBT: return shse<msg_shse_market_tbt>(body, size, code);
      case MSG_SHSE_TRANSACTION_TBT: return shse<msg_shse_transaction_tbt>(body, size, code);
      case MSG_SHSE_DIRECT_SNAPSHOT: return shse<msg_shse_direct_snapshot>(body, size, code);
      case MSG_SHSE_DIRECT_SNAPSHOT_OLIST: return shse<msg_shse_direct_snapshot_olist>(body, size, code);
      case MSG_SZSE_MARKET_TBT: return szse<msg_szse_market_tbt>(body, size, code);
      case MSG_SZSE_TICK_TBT: return szse<msg_szse_tick_tbt>(body, size, code);
      case MSG_SZSE_SNAPSHOT: return szse<msg_szse_snapshot>(body, size, code);
      case MSG_SZSE_SNAPSHOT_OLIST: return szse<msg_szse_snapshot_olist>(body, size, code);
      default: return kNoExchange;
    }
  }

  // The parser's instrument of `code` of `exchange` (as codeOf() gives it), asked every time. A
  // code the parser does not know gets whatever it answers (a blank code among them).
  static instrument_t parse(Exchange exchange, uint64_t code, ChinaInstrParser& parser);

  explicit StockCodeIndex(ChinaInstrParser& parser) : parser_(parser) {}
  StockCodeIndex(const StockCodeIndex&) = delete;
  StockCodeIndex& operator=(const StockCodeIndex&) = delete;

  ChinaInstrParser& parser() const { return parser_; }

  // The instrument of a code, the parser asked once a code. The reference holds until the next
  // code new to the index.
  const instrument_t& shse(uint64_t shseCode) { return stock(shse_, StockCodeIndex::shseCode(shseCode), kShse).instr; }
  const instrument_t& szse(const cstr_array<8>& securityId) { return stock(szse_, szseCode(securityId), kSzse).instr; }
  const instrument_t& of(Exchange exchange, uint64_t code) {
    return stock(exchange == kShse ? shse_ : szse_, code, exchange).instr;
  }
  // The same, written into a message's instrument and its code with market suffix (as
  // FieldMapperBase::instrToExchStr writes it; written once a code, when first wanted).
  void shse(uint64_t shseCode, instrument_t& instr, cstr_array<32>& text) {
    fill(stock(shse_, StockCodeIndex::shseCode(shseCode), kShse), instr, text);
  }
  void szse(const cstr_array<8>& securityId, instrument_t& instr, cstr_array<32>& text) {
    fill(stock(szse_, szseCode(securityId), kSzse), instr, text);
  }
  // The same, answered by `memo` when it holds this index's answer for the very code, and left
  // holding it otherwise: the memo of a stream of one stock's records answers nearly every record
  // without the lookup.
  void shse(uint64_t shseCode, StreamMemo& memo, instrument_t& instr, cstr_array<32>& text) {
    fill(remembered(shse_, StockCodeIndex::shseCode(shseCode), kShse, memo), instr, text);
  }
  void szse(const cstr_array<8>& securityId, StreamMemo& memo, instrument_t& instr, cstr_array<32>& text) {
    fill(remembered(szse_, szseCode(securityId), kSzse, memo), instr, text);
  }

 private:
  struct Stock {
    instrument_t instr;
    bool written = false;  // whether text holds the code
    cstr_array<32> text;
  };
  struct Table {
    CodeIndex index;
    std::vector<Stock> stocks;  // by their number in index
    uint32_t owner = StreamMemo::takeOwner();  // the table's name in a memo
  };

  template <typename T>
  static Exchange shse(const char* body, uint32_t size, uint64_t* code) {
    if (size < sizeof(T)) return kNoExchange;
    *code = shseCode(reinterpret_cast<const T*>(body)->shse_code);
    return kShse;
  }
  template <typename T>
  static Exchange szse(const char* body, uint32_t size, uint64_t* code) {
    if (size < sizeof(T)) return kNoExchange;
    *code = szseCode(reinterpret_cast<const T*>(body)->security_id);
    return kSzse;
  }

  Stock& stock(Table& table, uint64_t code, Exchange exchange) {
    const int n = table.index.find(code);
    if (__builtin_expect(n != CodeIndex::kNone, 1)) return table.stocks[size_t(n)];
    return add(table, code, exchange);
  }
  Stock& remembered(Table& table, uint64_t code, Exchange exchange, StreamMemo& memo) {
    if (__builtin_expect(memo.owner == table.owner && memo.key == code, 1)) return table.stocks[memo.value];
    Stock& s = stock(table, code, exchange);
    memo.key = code;
    memo.owner = table.owner;
    memo.value = static_cast<uint32_t>(&s - table.stocks.data());
    return s;
  }
  Stock& add(Table& table, uint64_t code, Exchange exchange);
  void fill(Stock& s, instrument_t& instr, cstr_array<32>& text) {
    if (__builtin_expect(!s.written, 0)) writeText(s);
    instr = s.instr;
    std::memcpy(text.buf, s.text.buf, sizeof text.buf);
  }
  void writeText(Stock& s);

  ChinaInstrParser& parser_;
  Table shse_, szse_;
};

// The answer a reader made of the last code it met of one exchange: a file, and a tick model's
// share of the replay, holds one stock's records, so nearly every record asks the code before.
// Held by value by its reader, in front of the index.
template <typename Answer>
struct LastStockCode {
  uint64_t code = 0;
  bool known = false;
  Answer answer{};

  // The answer for `c`, asking `ask(c)` when it is not the last code.
  template <typename Ask>
  Answer get(uint64_t c, Ask&& ask) {
    if (__builtin_expect(!known || code != c, 0)) {
      answer = ask(c);
      code = c;
      known = true;
    }
    return answer;
  }
};

}  // namespace backtest
}  // namespace qn
