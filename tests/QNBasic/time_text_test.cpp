/*
 * Tests the text and calendar-field entry points of qn::timeval_t, its strftime formatting,
 * qn::make_time and qn::fixedstr2num. Expected seconds come from localSeconds through mktime, so
 * they track the local zone the tests run in. Texts with no date take "today" from the installed
 * provider, so those tests install a fixed clock guarded by ProviderReset. Error checks strip the
 * location prefix with messageOf and compare the whole message, which ends with the offending
 * input.
 */
#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <string>

#include "QNBasic/QNDate.h"
#include "QNBasic/QNTime.h"
#include "QNBasic/common/utils/utils.h"
#include "test_util.h"

namespace {

using qnbt::test::failureOf;
using qnbt::test::localSeconds;
using qnbt::test::messageOf;
using qnbt::test::ProviderReset;

// Seconds are time_t so they compare directly with localSeconds results.
struct Expect {
  time_t sec;
  unsigned usec;
  unsigned nsec;
};

// Accepted shapes: dates with or without dashes, joined to a time by a space or T, with an
// optional fraction down to nanoseconds. A time alone lands on the provider's local date; 34200 is
// 9*3600 + 30*60. A bare number such as the nine-digit one is epoch seconds. Out-of-range fields
// roll over as mktime does: February 30 becomes March 1 and hour 25 becomes 01:00 the next day.
TEST(MakeTimeText, AcceptsEveryShape) {
  ProviderReset reset;
  // A simulated clock on 2021-03-04 15:00 local makes "today" that date.
  qn::timeval_t::set_provider([] { return qn::timeval_t(static_cast<int>(localSeconds(2021, 3, 4, 15, 0, 0))); });
  const time_t jan2 = localSeconds(2020, 1, 2, 0, 0, 0);
  const time_t mar4 = localSeconds(2021, 3, 4, 0, 0, 0);
  struct Case {
    const char* text;
    Expect expected;
  };
  const Case cases[] = {
      {"2020-01-02", {jan2, 0, 0}},
      {"20200102", {jan2, 0, 0}},
      {"2020-01-02 09:30:00.5", {jan2 + 34200, 500000, 0}},
      {"2020-01-02T09:30:00.5", {jan2 + 34200, 500000, 0}},
      {"20200102 093000.5", {jan2 + 34200, 500000, 0}},
      {"20200102T093000", {jan2 + 34200, 0, 0}},
      {"2020-01-02 09:30:00.", {jan2 + 34200, 0, 0}},
      {"2020-01-02 09:30:00.123456789", {jan2 + 34200, 123456, 789}},
      {"9:30:00", {mar4 + 34200, 0, 0}},
      {"09:30:00.25", {mar4 + 34200, 250000, 0}},
      {"12:00:00", {mar4 + 43200, 0, 0}},
      {"093000", {mar4 + 34200, 0, 0}},
      {"093000.000000001", {mar4 + 34200, 0, 1}},
      {"1577836800.25", {1577836800, 250000, 0}},
      {"123456789", {123456789, 0, 0}},
      {"2020-02-30", {localSeconds(2020, 3, 1, 0, 0, 0), 0, 0}},
      {"2020-01-02 25:00:00", {localSeconds(2020, 1, 3, 1, 0, 0), 0, 0}},
  };
  for (const auto& c : cases) {
    const qn::timeval_t t = qn::timeval_t::make_time(c.text);
    EXPECT_EQ(t.sec, c.expected.sec) << c.text;
    EXPECT_EQ(t.getUSec(), c.expected.usec) << c.text;
    EXPECT_EQ(t.getNSec(), c.expected.nsec) << c.text;
    // The std::string overload must give the same result as the const char* overload.
    EXPECT_EQ(qn::timeval_t::make_time(std::string(c.text)), t) << c.text;
  }
}

// Each message is the first fault found followed by the full input, and a null pointer reports an
// empty input. A plain-number text with a bad fraction goes to the epoch parser and gets its
// "invalid timeval string" message.
TEST(MakeTimeText, RefusesMalformedTextsNamingTheFirstFault) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"2020-01-02 09:30", "make_time input invalid: "},
      {"2020-1-02", "make_time input invalid: "},
      {"930", "make_time input invalid: "},
      {"", "make_time input invalid: "},
      {"12345678901", "make_time input invalid: "},
      {"T09:30:00", "make_time input invalid: "},
      {"2020/01/02", "make_time expected dash in date: "},
      {"2020-01-02X09:30:00", "make_time expected date-time separator: "},
      {"2020-01-02 09-30-00", "make_time expected colon in time: "},
      {"2020-01-02 09:30:00,5", "make_time expected decimal in time: "},
      {"2020-01-02 09:30:00.5x", "make_time expected more digits: "},
      {"2020-01-0a", "make_time expected more digits: "},
      {"9:3a:00", "make_time expected more digits: "},
      {"20200102X093000", "make_time expected date-time separator: "},
      {"093000x5", "make_time expected decimal in time: "},
      {"1577836800.1234567890", "make_time input too long: "},
      {"1577836800.12x", "invalid timeval string: "},
  };
  for (const auto& c : cases) {
    const std::string msg = messageOf(failureOf([&] { qn::timeval_t::make_time(c.text); }));
    EXPECT_EQ(msg, std::string(c.message) + c.text) << c.text;
  }
  EXPECT_EQ(messageOf(failureOf([] { qn::timeval_t::make_time(static_cast<const char*>(nullptr)); })),
            "make_time input invalid: ");
}

// 1960 gives negative seconds, and 2040 lies past the largest int32_t second count.
TEST(MakeTimeText, DatesBeforeTheEpochAreRefused) {
  EXPECT_EQ(messageOf(failureOf([] { qn::timeval_t::make_time("1960-01-01"); })).rfind(
                "Negative seconds not allowed: ", 0),
            0u);
  EXPECT_EQ(messageOf(failureOf([] { qn::timeval_t::make_time("2040-01-01"); })).rfind(
                "seconds outside of int32_t range: ", 0),
            0u);
}

// Fraction digits fill microseconds first and nanoseconds after, so ".5" gives 500000 us and
// "1.123456789" gives 123456 us and 789 ns.
TEST(EpochSecondsText, ParsesSecondsAndFraction) {
  struct Case {
    const char* text;
    Expect expected;
  };
  const Case cases[] = {
      {"5", {5, 0, 0}},
      {"5.", {5, 0, 0}},
      {".5", {0, 500000, 0}},
      {"1.000000001", {1, 0, 1}},
      {"1.123456789", {1, 123456, 789}},
      {"2147483647.999999999", {INT_MAX, 999999, 999}},
      {"0", {0, 0, 0}},
  };
  for (const auto& c : cases) {
    const qn::timeval_t t(c.text);
    EXPECT_EQ(t.sec, c.expected.sec) << c.text;
    EXPECT_EQ(t.getUSec(), c.expected.usec) << c.text;
    EXPECT_EQ(t.getNSec(), c.expected.nsec) << c.text;
  }
}

// Sign prefixes are refused. Overflow is caught even for numbers beyond any integer type, and a
// tenth fraction digit is refused.
TEST(EpochSecondsText, RefusesBadTexts) {
  struct Case {
    const char* text;
    std::string message;
  };
  const Case cases[] = {
      {nullptr, "timeval string was NULL"},
      {"", "timeval string was empty"},
      {"-5", "Negative timeval not allowed: -5"},
      {"5x", "invalid timeval string: 5x"},
      {".", "invalid timeval string: ."},
      {"1.2.3", "invalid timeval string: 1.2.3"},
      {"+5", "invalid timeval string: +5"},
      {"2147483648", "seconds outside of int32_t range: 2147483648"},
      {"99999999999999999999999", "seconds outside of int32_t range: 99999999999999999999999"},
      {"1.1234567890", "excess nanosecond precision in timeval string: 1.1234567890"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(messageOf(failureOf([&] { qn::timeval_t t(c.text); })), c.message)
        << (c.text ? c.text : "(null)");
  }
}

// 1500000 us carries one second, so 15 s becomes 16 s and the offset is 34216. 1500 ns splits into
// 1 us and 500 ns. A first argument of 20200102 is read as a packed yyyymmdd date.
TEST(MakeTimeFields, CalendarFieldsAndPackedNumbers) {
  const time_t jan2 = localSeconds(2020, 1, 2, 0, 0, 0);
  EXPECT_EQ(qn::timeval_t::make_time(2020, 1, 2, 9, 30, 15).sec, jan2 + 34215);
  EXPECT_EQ(qn::timeval_t::make_time(2020, 1, 2, 9, 30, 15, 1500000), qn::timeval_t(static_cast<int>(jan2) + 34216, 500000));
  EXPECT_EQ(qn::timeval_t::make_time_nsec(2020, 1, 2, 0, 0, 0, 1500), qn::timeval_t(static_cast<int>(jan2), 1, 500));
  EXPECT_EQ(qn::timeval_t::make_time(20200102, 9, 30, 0).sec, jan2 + 34200);
  // Month 13 and day 0 are normalised by the C library.
  EXPECT_EQ(qn::timeval_t::make_time(2019, 13, 2, 0, 0, 0).sec, jan2);
  EXPECT_EQ(qn::timeval_t::make_time(2020, 1, 0, 0, 0, 0).sec, localSeconds(2019, 12, 31, 0, 0, 0));

  struct Case {
    unsigned long packed;
    Expect expected;
  };
  // Digits after yyyymmdd are hhmmss and then fraction digits, so a trailing 12 gives 120000 us
  // and 123 gives 123000 us. Six digits read as yyyymm with day 0, which rolls back to December
  // 31.
  const Case cases[] = {
      {20200102UL, {jan2, 0, 0}},
      {20200102093015UL, {jan2 + 34215, 0, 0}},
      {2020010209301512UL, {jan2 + 34215, 120000, 0}},
      {20200102093015123UL, {jan2 + 34215, 123000, 0}},
      {202001UL, {localSeconds(2019, 12, 31, 0, 0, 0), 0, 0}},  // day 0
  };
  for (const auto& c : cases) {
    const qn::timeval_t t = qn::timeval_t::make_time(c.packed);
    EXPECT_EQ(t.sec, c.expected.sec) << c.packed;
    EXPECT_EQ(t.getUSec(), c.expected.usec) << c.packed;
  }
}

// INT_MAX hours and year INT_MIN are refused with range messages; neither wraps into an
// ordinary-looking time.
TEST(MakeTimeFields, HugeTimesOfDayAreRefusedNotWrapped) {
  EXPECT_EQ(messageOf(failureOf([] { qn::timeval_t::make_time(2020, 1, 2, INT_MAX, 0, 0); })).rfind(
                "seconds outside of int32_t range: ", 0),
            0u);
  EXPECT_EQ(messageOf(failureOf([] { qn::timeval_t::make_time(INT_MIN, 1, 1, 0, 0, 0); })).rfind(
                "Negative seconds not allowed: ", 0),
            0u);
}

// The buffer overload returns 0 when the output plus its terminator does not fit: eight characters
// cannot go into 4 bytes. Otherwise it returns the character count, 2 for "%d". qn::make_time(int)
// formats as "yyyymmdd hh:mm:ss".
TEST(TimeFormat, StrftimeInLocalTime) {
  const qn::timeval_t t = qn::timeval_t::make_time(2020, 1, 2, 9, 30, 5);
  EXPECT_EQ(t.strftime("%Y-%m-%d %H:%M:%S"), "2020-01-02 09:30:05");
  EXPECT_EQ(t.strftime("%Y%m%d"), "20200102");
  char buf[4];
  EXPECT_EQ(t.strftime(buf, sizeof buf, "%Y%m%d"), 0);
  EXPECT_EQ(t.strftime(buf, sizeof buf, "%d"), 2);
  EXPECT_EQ(qn::make_time(static_cast<int>(t.sec)), "20200102 09:30:05");
  EXPECT_EQ(qn::make_time(0), "19700101 08:00:00");
}

// An empty strftime result counts as failure, so an empty format throws.
TEST(TimeFormat, EmptyResultsAreRefused) {
  const qn::timeval_t t(0);
  EXPECT_EQ(messageOf(failureOf([&] { t.strftime(""); })), "error in strftime()");
}

// Exactly two characters are read, and a leading sign counts. A trailing non-digit ends the
// number, and two non-digits give 0, but ":7" is refused. That error carries a utils.h location.
TEST(FixedStr2Num, ReadsTwoCharacterFields) {
  struct Case {
    const char* text;
    int value;
  };
  const Case cases[] = {{"07", 7}, {"7:", 7}, {"-5", -5}, {"+3", 3}, {"ab", 0}, {"::", 0}, {"59", 59}};
  for (const auto& c : cases) EXPECT_EQ((qn::fixedstr2num<int, 2, char>(c.text)), c.value) << c.text;

  const std::string msg = failureOf([] { qn::fixedstr2num<int, 2, char>(":7"); });
  EXPECT_EQ(messageOf(msg), "invalid numeric string: :7");
  EXPECT_NE(msg.find("common/utils/utils.h:"), std::string::npos) << msg;
}

}  // namespace
