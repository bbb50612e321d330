// The check of the replay bounds and order send times: a text the time parser reads, but whose
// date or time of day does not exist, is named with the field that does not.
#include <gtest/gtest.h>

#include <string>

#include "backtest/ConfigValues.h"

namespace {

using qn::backtest::impossibleTime;

TEST(ConfigTimeText, NamesTheDateOrTimeOfDayThatDoesNotExist) {
  struct Case {
    const char* text;
    const char* why;  // "" for a real moment
  } cases[] = {
      {"2024-02-29", ""},
      {"2023-02-29", "there is no date 2023-02-29"},
      {"2000-02-29", ""},
      {"2100-02-29", "there is no date 2100-02-29"},
      {"2021-04-31", "there is no date 2021-04-31"},
      {"2021-12-31 23:59:59.999", ""},
      {"2021-00-10", "there is no date 2021-00-10"},
      {"20211300", "there is no date 2021-13-00"},
      {"20210104 093000", ""},
      {"20210104T240000", "there is no time of day 24:00:00"},
      {"2021-01-04T09:30:60", "there is no time of day 09:30:60"},
      {"2021-01-32 09:30:00", "there is no date 2021-01-32"},
      {"9:30:00", ""},
      {"9:60:00", "there is no time of day 09:60:00"},
      {"23:59:59", ""},
      {"25:00:00.5", "there is no time of day 25:00:00"},
      {"093000", ""},
      {"096000", "there is no time of day 09:60:00"},
      {"1609723800", ""},  // seconds since 1970: every number is a moment
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.why, impossibleTime(c.text)) << c.text;
  }
}

}  // namespace
