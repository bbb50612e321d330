/*
 * Exercises qn::date_t, which holds a timeval_t plus broken-down fields computed in either the
 * local zone or UTC. The tests cover midnight and time-of-day helpers, whole-day steps with their
 * range checks, today() driven by a replaceable time provider, and parsing and formatting of text.
 * Expected values are built from local epoch seconds so that they agree with the zone assumed
 * below.
 */
#include "QNBasic/QNDate.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <stdexcept>
#include <string>

#include "test_util.h"

namespace {

using qn::date_t;
using qn::timeval_t;

using qnbt::test::failureOf;
using qnbt::test::messageOf;
using qnbt::test::ProviderReset;

// Narrows the shared helper's local epoch seconds to int, the type compared against tv.sec here.
int localSeconds(int y, int m, int d, int H, int M, int S) {
  return static_cast<int>(qnbt::test::localSeconds(y, m, d, H, M, S));
}

// wday counts from Sunday as 0, so 1970-01-01, a Thursday, has wday 4.
struct Fields {
  unsigned year, month, day, hour, minute, second, wday;
};

void expectFields(const date_t& d, Fields f, const std::string& what) {
  EXPECT_EQ(d.year, f.year) << what;
  EXPECT_EQ(d.month, f.month) << what;
  EXPECT_EQ(d.day, f.day) << what;
  EXPECT_EQ(d.hour, f.hour) << what;
  EXPECT_EQ(d.minute, f.minute) << what;
  EXPECT_EQ(d.second, f.second) << what;
  EXPECT_EQ(d.wday, f.wday) << what;
}

// These expectations are written for a zone eight hours east of UTC (the exchanges' zone).
TEST(Date, FieldsInLocalTimeAndUtc) {
  const int jan2 = localSeconds(2020, 1, 2, 0, 0, 0);
  struct Case {
    const char* what;
    date_t d;
    Fields f;
    int tvSec;
  };
  // The year-month-day constructor reads its date as local midnight (tv equals jan2), but shows
  // its fields in its locale. With UTC that gives 2020-01-01 16:00, a Wednesday. Locale 7 is
  // neither named locale and is shown as UTC.
  const Case cases[] = {
      {"epoch utc", date_t(timeval_t(0), date_t::UTC), {1970, 1, 1, 0, 0, 0, 4}, 0},
      {"epoch local", date_t(timeval_t(0), date_t::LOCAL), {1970, 1, 1, 8, 0, 0, 4}, 0},
      {"packed local", date_t(20200102, date_t::LOCAL), {2020, 1, 2, 0, 0, 0, 4}, jan2},
      {"ymd utc", date_t(2020u, 1u, 2u, date_t::UTC), {2020, 1, 1, 16, 0, 0, 3}, jan2},
      {"other locale reads as utc", date_t(timeval_t(0), static_cast<date_t::Locale>(7)), {1970, 1, 1, 0, 0, 0, 4}, 0},
  };
  for (const auto& c : cases) {
    expectFields(c.d, c.f, c.what);
    EXPECT_EQ(c.d.tv.sec, c.tvSec) << c.what;
  }
  // A default date has all fields zero, the earliest time and the LOCAL locale.
  const date_t empty;
  expectFields(empty, {0, 0, 0, 0, 0, 0, 0}, "default");
  EXPECT_EQ(empty.tv, timeval_t::earliest);
  EXPECT_EQ(empty.locale, date_t::LOCAL);
}

TEST(Date, ConstantsAreLocalViewsOfTheTimeBounds) {
  EXPECT_EQ(date_t::earliest.tv, timeval_t::earliest);
  // Hour 8 shows that earliest's fields are computed in the eight-hours-east local zone.
  EXPECT_EQ(date_t::earliest.hour, 8);
  EXPECT_EQ(date_t::latest.tv, timeval_t::latest);
  EXPECT_EQ(date_t::latest.year, 2038);
}

TEST(Date, AssignmentKeepsTheLocale) {
  date_t d(timeval_t(0), date_t::UTC);
  // Assigning a timeval_t recomputes the fields in the kept locale. Here 86400 + 3600 seconds is
  // 1970-01-02 01:00 UTC, a Friday.
  d = timeval_t(86400 + 3600);
  expectFields(d, {1970, 1, 2, 1, 0, 0, 5}, "assigned");
  EXPECT_EQ(d.locale, date_t::UTC);
}

TEST(Date, MidnightAndTimeOfDay) {
  const int jan2 = localSeconds(2020, 1, 2, 0, 0, 0);
  // 34200 s is 09:30. getMidnight drops the time of day. sinceMidnight keeps the 7 nanoseconds but
  // drops the 250000 microseconds.
  date_t local(timeval_t(jan2 + 34200, 250000, 7), date_t::LOCAL);
  EXPECT_EQ(local.getMidnight(), timeval_t(jan2));
  EXPECT_EQ(local.sinceMidnight(), timeval_t(34200, 0, 7));

  date_t utc(timeval_t(jan2 + 34200), date_t::UTC);  // 01:30 UTC
  // UTC midnight of 2020-01-02 lies eight hours after local midnight.
  EXPECT_EQ(utc.getMidnight(), timeval_t(jan2 + 8 * 3600));

  local.setMidnight();
  EXPECT_EQ(local.tv, timeval_t(jan2));
  expectFields(local, {2020, 1, 2, 0, 0, 0, 4}, "set midnight");
}

TEST(Date, DayStepsMoveWholeDaysAndChooseTheLocale) {
  const int jan2 = localSeconds(2020, 1, 2, 0, 0, 0);
  const date_t utc(timeval_t(jan2, 500000, 9), date_t::UTC);
  const date_t next = utc.nextDay();
  EXPECT_EQ(next.locale, date_t::UTC);
  EXPECT_EQ(next.tv, timeval_t(jan2 + 86400, 0, 9));  // keeps nanoseconds, not microseconds
  EXPECT_EQ(utc.prevDay().tv, timeval_t(jan2 - 86400, 0, 9));
  EXPECT_EQ(utc.prevDay().locale, date_t::UTC);

  // The number given is a day count, and 0 leaves the time in place. This counted form returned
  // LOCAL, while the plain form above kept UTC.
  const date_t nextLocal = utc.nextDay(1);
  EXPECT_EQ(nextLocal.locale, date_t::LOCAL);
  EXPECT_EQ(nextLocal.tv, timeval_t(jan2 + 86400, 0, 9));
  EXPECT_EQ(utc.prevDay(2).tv, timeval_t(jan2 - 2 * 86400, 0, 9));
  EXPECT_EQ(utc.nextDay(0).tv, timeval_t(jan2, 0, 9));
}

TEST(Date, StepsOutOfRangeAreRefused) {
  const date_t early(timeval_t(100), date_t::LOCAL);
  // Stepping back from 100 s gives 100 − 86400 = −86300, which is refused. Steps past latest, or
  // by ~0UL days, are refused too.
  EXPECT_EQ(messageOf(failureOf([&] { early.prevDay(1); })), "Negative seconds not allowed: -86300");
  EXPECT_EQ(messageOf(failureOf([&] { early.prevDay(); })), "Negative seconds not allowed: -86300");
  EXPECT_EQ(messageOf(failureOf([&] { date_t::latest.nextDay(); })).rfind("seconds outside of int32_t range: ", 0), 0u);
  EXPECT_EQ(messageOf(failureOf([&] { early.nextDay(~0UL); })).rfind("seconds outside of int32_t range: ", 0), 0u);
  EXPECT_EQ(messageOf(failureOf([&] { early.prevDay(~0UL); })).rfind("Negative seconds not allowed: ", 0), 0u);
}

TEST(Date, TodayFollowsTheTimeProvider) {
  ProviderReset reset;
  const int mar4 = localSeconds(2021, 3, 4, 0, 0, 0);
  // The provider reports 15:00 local on 2021-03-04. today(0) truncates that to local midnight, and
  // tomorrow() is one day later.
  timeval_t::set_provider([mar4] { return timeval_t(mar4 + 15 * 3600, 123); });
  const date_t today = date_t::today(0);
  EXPECT_EQ(today.tv, timeval_t(mar4));
  expectFields(today, {2021, 3, 4, 0, 0, 0, 4}, "today");
  EXPECT_EQ(date_t::tomorrow().tv, timeval_t(mar4 + 86400));
  // An argument of −1 is refused with −86400 in the message.
  EXPECT_EQ(messageOf(failureOf([] { date_t::today(-1); })), "Negative seconds not allowed: -86400");
}

TEST(Date, MakeDateKeepsTheTimeOfTheText) {
  // make_date reads text in local time. It accepts both "YYYY-MM-DD HH:MM:SS" and a packed
  // "YYYYMMDD", which gives midnight.
  const date_t d = date_t::make_date("2020-01-02 09:30:00");
  expectFields(d, {2020, 1, 2, 9, 30, 0, 4}, "make_date");
  EXPECT_EQ(d.tv, timeval_t(localSeconds(2020, 1, 2, 9, 30, 0)));
  EXPECT_EQ(date_t::make_date(std::string("20200102")).tv, timeval_t(localSeconds(2020, 1, 2, 0, 0, 0)));
  EXPECT_EQ(d.strftime("%Y%m%d %H%M"), "20200102 0930");
  EXPECT_EQ(date_t(d.tv, date_t::UTC).strftime("%H"), "09");  // formatting is always local
}

}  // namespace
