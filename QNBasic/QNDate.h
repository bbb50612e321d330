// qn::date_t, the calendar view of a time point: year, month, day, time of day and weekday of
// tv in local time or UTC, kept beside tv itself. today() follows qn::timeval_t::now(), so
// during a run it is the simulated date.
#pragma once

#include <cstdint>
#include <string>

#include "QNBasic/QNTime.h"

namespace qn {

struct date_t {
  enum Locale : int32_t { UTC = 0, LOCAL = 1 };  // any value but LOCAL reads as UTC

  static const date_t earliest;  // local view of timeval_t::earliest
  static const date_t latest;    // local view of timeval_t::latest

  date_t();
  date_t(const timeval_t& t, Locale l);
  // Local midnight of the packed day 20200102, viewed in l.
  date_t(int yyyymmdd, Locale l);
  // Local midnight of y-m-d (normalised like mktime), viewed in l.
  date_t(unsigned y, unsigned m, unsigned d, Locale l);
  // Moves to t, keeping the locale.
  date_t& operator=(const timeval_t& t);

  // Always local time, whatever the locale.
  std::string strftime(const std::string& format) const;

  // Start of the day in the date's own clock, without sub-second part.
  timeval_t getMidnight() const;
  void setMidnight();
  timeval_t sinceMidnight() const;

  // Steps of exactly 86400 s keeping the nanosecond field; the one-day forms keep the locale,
  // the n-day forms give a local date.
  date_t nextDay() const;
  date_t prevDay() const;
  date_t nextDay(unsigned long n) const;
  date_t prevDay(unsigned long n) const;

  // Local midnight of the current date plus offset days (negative offsets are refused).
  static date_t today(int offset);
  static date_t tomorrow();
  // The full time of a make_time text, viewed locally.
  static date_t make_date(const char* text);
  static date_t make_date(const std::string& text);

  uint16_t year;
  uint8_t month;
  uint8_t day;
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
  uint8_t wday;  // 0 = Sunday
  timeval_t tv;
  Locale locale;

 private:
  // Fills the calendar fields from tv; `where` names the caller in the failure text.
  void fill(const char* where);
};

static_assert(sizeof(date_t) == 20, "date_t is a 20-byte value");

}  // namespace qn
