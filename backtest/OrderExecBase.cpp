#include "backtest/OrderExecBase.h"

namespace qn {
namespace backtest {

const char* matchErrorCodeName(MatchErrorCode code) {
  static const char* const kNames[] = {
      "OK",
      "INVALID_TIME",
      "INVALID_MSG",
      "INVALID_ACCOUNT",
      "INSUFFICIENT_FUND",
      "INSUFFICIENT_POSITION",
      "INVALID_PRICE",
      "INVALID_ORDERTYPE",
      "INVALID_SIDE",
      "INVALID_PRICETYPE",
      "SYMBOL_DUPLICATE",
      "SYMBOL_NOT_FOUND",
      "SYMBOL_INVALID",
      "ORDER_BOOK_DUPLICATE",
      "ORDER_BOOK_NOT_FOUND",
      "ORDER_DUPLICATE",
      "ORDER_NOT_FOUND",
      "ORDER_ID_INVALID",
      "ORDER_TYPE_INVALID",
      "ORDER_PARAMETER_INVALID",
      "ORDER_QUANTITY_INVALID",
  };
  const auto v = static_cast<unsigned>(code);
  return v < sizeof(kNames) / sizeof(kNames[0]) ? kNames[v] : "UNKNOWN";
}

}  // namespace backtest
}  // namespace qn
