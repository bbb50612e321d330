/*
 * Checks that matchErrorCodeName returns each listed MatchErrorCode's own name, returns UNKNOWN
 * for values past the last named one (21, 23, 255), and that the enum is one byte.
 */
#include "backtest/OrderExecBase.h"

#include <gtest/gtest.h>

namespace qn {
namespace backtest {
namespace {

TEST(MatchErrorCode, NamesAreTheValueNamesAndUnknownBeyond) {
  struct Case {
    unsigned value;
    const char* name;
  };
  const Case cases[] = {
      {0, "OK"},
      {1, "INVALID_TIME"},
      {8, "INVALID_SIDE"},
      {10, "SYMBOL_DUPLICATE"},
      {16, "ORDER_NOT_FOUND"},
      {20, "ORDER_QUANTITY_INVALID"},
      {21, "UNKNOWN"},
      {23, "UNKNOWN"},
      {255, "UNKNOWN"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(c.name, matchErrorCodeName(static_cast<MatchErrorCode>(c.value))) << c.value;
  }
  // One byte is what makes 255 the largest value worth checking.
  EXPECT_EQ(1u, sizeof(MatchErrorCode));
}

}  // namespace
}  // namespace backtest
}  // namespace qn
