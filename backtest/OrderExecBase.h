// The seam between the order manager and the per-instrument execution models: the abstract
// model IOrderExec and the result code of its operations. The order manager owns the models
// through shared pointers; models report fills and order ends back through the order manager.
#pragma once

#include <cstdint>
#include <utility>

#include "QNBasic/QNEnums.h"
#include "QNBasic/QNTime.h"

namespace qn {
namespace backtest {

// Result of a model operation; OK accepts, every other value refuses. Values outside the
// named ones occur (a matching-engine result without counterpart) and read "UNKNOWN".
enum class MatchErrorCode : uint8_t {
  OK = 0,
  INVALID_TIME = 1,
  INVALID_MSG = 2,
  INVALID_ACCOUNT = 3,
  INSUFFICIENT_FUND = 4,
  INSUFFICIENT_POSITION = 5,
  INVALID_PRICE = 6,
  INVALID_ORDERTYPE = 7,
  INVALID_SIDE = 8,
  INVALID_PRICETYPE = 9,
  SYMBOL_DUPLICATE = 10,
  SYMBOL_NOT_FOUND = 11,
  SYMBOL_INVALID = 12,
  ORDER_BOOK_DUPLICATE = 13,
  ORDER_BOOK_NOT_FOUND = 14,
  ORDER_DUPLICATE = 15,
  ORDER_NOT_FOUND = 16,
  ORDER_ID_INVALID = 17,
  ORDER_TYPE_INVALID = 18,
  ORDER_PARAMETER_INVALID = 19,
  ORDER_QUANTITY_INVALID = 20,
};

// The value's name ("OK", "INVALID_TIME", ...), "UNKNOWN" for any unnamed value. The text
// goes into the reject text of the order's status change.
const char* matchErrorCodeName(MatchErrorCode code);

// One instrument's execution model. Fills and the end of an order may be reported through
// the order manager's callbacks before addOrder or cancelOrder returns.
class IOrderExec {
 public:
  virtual ~IOrderExec() = default;
  // A new order: id is the system order id, price the limit (or market) price in currency
  // units, qty the order size.
  virtual MatchErrorCode addOrder(const qn::timeval_t& time, const unsigned long& id,
                                  const double& price, const unsigned long& qty,
                                  qn::dir_t dir) = 0;
  // Cancels the order with that system order id; on OK the model reports the order's end.
  virtual MatchErrorCode cancelOrder(const qn::timeval_t& time, const unsigned long& id) = 0;
  // The book price an order would meet: highest bid for BUY, lowest ask for SELL; false when
  // the side is empty.
  virtual std::pair<bool, double> getMarketPrice(qn::dir_t dir) = 0;
};

}  // namespace backtest
}  // namespace qn
