// qn::backtest::StockCodeCheck: which stock a stock record of a symbol's data file (an SSE or
// SZSE snapshot, order list, order or trade) names by its exchange code. The header's symbol id of
// such a record says nothing of the stock: the book of the tick model and the converters to the
// exchange-neutral messages go by the code, so a record under another code would reach another
// stock's strategy messages and no book. Owned by value by the reader's quote filter, which keeps
// the code of its own stock beside its first bytes; borrows the engine's code parser, asked once a
// code in a row.
#pragma once

#include <cstdint>

#include "QNBasic/QNChinaInstrId.h"

namespace qn {
namespace backtest {

class StockCodeCheck {
 public:
  enum Exchange : uint8_t { kNoExchange = 0, kShse = 1, kSzse = 2 };

  // The exchange and the code of a record of type `mtype` whose body of `size` bytes is `body`:
  // SSE's number (the low 32 bits of shse_code) or SZSE's eight bytes of security_id, as the
  // converters and the tick model read them. kNoExchange, with `code` left alone, for a type that
  // is no stock record, or a body shorter than its type's (its code is not read).
  static Exchange codeOf(uint32_t mtype, const char* body, uint32_t size, uint64_t* code);

  // Off until given the parser, which outlives the check.
  void use(ChinaInstrParser* parser) { parser_ = parser; }
  bool on() const { return parser_ != nullptr; }

  // The symbol id of the stock that `code` of `exchange` names; 0 for a code that names no stock
  // the parser knows (a blank one among them).
  uint32_t symbolOf(Exchange exchange, uint64_t code) const;

 private:
  ChinaInstrParser* parser_ = nullptr;
  // The last code asked of each exchange and its symbol: a file holds one stock's records.
  struct Last {
    bool known = false;
    uint64_t code = 0;
    uint32_t symbol = 0;
  };
  mutable Last last_[3];
};

}  // namespace backtest
}  // namespace qn
