// qn::backtest::StockCodeCheck: whether a stock record of a symbol's data file (an SSE or SZSE
// snapshot, order list, order or trade) names that symbol's stock by its exchange code. The
// header's symbol id of such a record says nothing of the stock: the book of the tick model and
// the converters to the exchange-neutral messages go by the code, so a record under another code
// would reach another stock's strategy messages and no book. Owned by value by the reader's
// quote filter; borrows the engine's code parser, asked once a code.
#pragma once

#include <cstdint>
#include <cstring>

#include "QNBasic/QNChinaInstrId.h"

namespace qn {
namespace backtest {

class StockCodeCheck {
 public:
  // Off (every record names its own stock) until given the parser and the file's symbol id (not 0).
  void use(ChinaInstrParser* parser, uint32_t symbolId) {
    parser_ = symbolId != 0 ? parser : nullptr;
    symbolId_ = symbolId;
  }
  bool on() const { return parser_ != nullptr; }

  // Whether the record of type `mtype` whose whole body is `body` is a stock record whose code
  // names a stock other than the file's; sets `named` to that stock's symbol id. A code that
  // names no stock the parser knows names none, as a blank instrument does.
  bool namesOther(uint32_t mtype, const char* body, uint32_t* named) const;

 private:
  uint32_t symbolOfShse(uint64_t shseCode) const;
  uint32_t symbolOfSzse(const char* securityId) const;

  ChinaInstrParser* parser_ = nullptr;
  uint32_t symbolId_ = 0;
  // The last code met of each exchange and its symbol: a file holds one stock's records, almost
  // all of them under the same code.
  mutable bool shseKnown_ = false;
  mutable uint32_t lastShse_ = 0;
  mutable uint32_t lastShseSymbol_ = 0;
  mutable bool szseKnown_ = false;
  mutable uint64_t lastSzse_ = 0;
  mutable uint32_t lastSzseSymbol_ = 0;
};

}  // namespace backtest
}  // namespace qn
