// Result codes of the matching engine's operations. The simulated books map them onto the
// engine-wide order rejection codes; their names appear in the books' log lines.
#pragma once

#include <cstdint>

namespace qn {
namespace backtest {
namespace matching {

enum class ErrorCode : uint8_t {
  OK = 0,
  SYMBOL_DUPLICATE = 1,
  SYMBOL_NOT_FOUND = 2,
  ORDER_BOOK_DUPLICATE = 3,
  ORDER_BOOK_NOT_FOUND = 4,
  ORDER_DUPLICATE = 5,
  ORDER_NOT_FOUND = 6,
  ORDER_ID_INVALID = 7,
  ORDER_TYPE_INVALID = 8,
  ORDER_PARAMETER_INVALID = 9,
  ORDER_QUANTITY_INVALID = 10,
};

// "OK", "SYMBOL_DUPLICATE", ...; "<unknown>" for a value outside the list.
const char* errorCodeName(ErrorCode code);

}  // namespace matching
}  // namespace backtest
}  // namespace qn
