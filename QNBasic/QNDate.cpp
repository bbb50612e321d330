/*
 * Builds each date_t from a time point by filling its calendar fields once with localtime_r or
 * gmtime_r, so fields and tv move together in every member that changes tv. Day steps go through
 * stepped, which adds in 64 bits and throws rather than leave the 32-bit seconds range. The
 * midnight helpers work from the stored hour, minute and second instead of recomputing them.
 */
#include "QNBasic/QNDate.h"

#include <climits>
#include <ctime>

#include "QNBasic/QNError.h"

namespace qn {

const date_t date_t::earliest(timeval_t::earliest, date_t::LOCAL);
const date_t date_t::latest(timeval_t::latest, date_t::LOCAL);

namespace {

// A day step computed in 64 bits, refused rather than wrapped when it leaves the 32-bit range.
timeval_t stepped(const timeval_t& tv, int64_t deltaSeconds) {
  const int64_t s = int64_t(tv.sec) + deltaSeconds;
  // e.g. sec 2147400000 plus one day is 2147486400, above INT32_MAX, so the step throws instead of
  // wrapping.
  if (s > INT32_MAX) QN_RUNTIME_ERROR("seconds outside of int32_t range: " << s);
  if (s < INT32_MIN) QN_RUNTIME_ERROR("Negative seconds not allowed: " << s);
  return timeval_t::from_sec_nsec(static_cast<int>(s), tv.getNSec());
}

// Days beyond this many seconds are out of range anyway; bounding them keeps the product exact.
constexpr unsigned long kMaxStepDays = 1UL << 32;

int64_t daySeconds(unsigned long n) {
  // Capping n at 2^32 days keeps n * 86400 (at most about 3.7e14) exact in int64, and any capped
  // step still throws in stepped.
  return int64_t(n > kMaxStepDays ? kMaxStepDays : n) * 86400;
}

}  // namespace

date_t::date_t()
    : year(0), month(0), day(0), hour(0), minute(0), second(0), wday(0), tv(0), locale(LOCAL) {}

date_t::date_t(const timeval_t& t, Locale l) : date_t() {
  tv = t;
  locale = l;
  fill("date_t::date_t");
}

date_t::date_t(int yyyymmdd, Locale l)
    : date_t(timeval_t::make_time(static_cast<unsigned long>(yyyymmdd)), l) {}

date_t::date_t(unsigned y, unsigned m, unsigned d, Locale l)
    : date_t(timeval_t::make_time(static_cast<int>(y), static_cast<int>(m), static_cast<int>(d), 0, 0, 0), l) {}

date_t& date_t::operator=(const timeval_t& t) {
  tv = t;
  fill("date_t::operator=");
  return *this;
}

void date_t::fill(const char* where) {
  const time_t t = tv.sec;
  struct tm tm;
  if (locale == LOCAL) {
    if (localtime_r(&t, &tm) == nullptr) QN_RUNTIME_ERROR(where << " localtime_r failed");
  } else {
    if (gmtime_r(&t, &tm) == nullptr) QN_RUNTIME_ERROR(where << " gmtime_r failed");
  }
  // tm counts years from 1900 and months from 0; a failed conversion throws with the caller's name
  // in the text.
  year = static_cast<uint16_t>(tm.tm_year + 1900);
  month = static_cast<uint8_t>(tm.tm_mon + 1);
  day = static_cast<uint8_t>(tm.tm_mday);
  hour = static_cast<uint8_t>(tm.tm_hour);
  minute = static_cast<uint8_t>(tm.tm_min);
  second = static_cast<uint8_t>(tm.tm_sec);
  wday = static_cast<uint8_t>(tm.tm_wday);
}

std::string date_t::strftime(const std::string& format) const { return tv.strftime(format); }

timeval_t date_t::getMidnight() const {
  // Subtracts the stored time of day and drops the sub-second part, e.g. 09:30:15 gives tv.sec -
  // 34215.
  return timeval_t(tv.sec - hour * 3600 - minute * 60 - second);
}

void date_t::setMidnight() {
  // Year, month, day and wday stay; only the time-of-day fields change along with tv.
  tv = getMidnight();
  hour = 0;
  minute = 0;
  second = 0;
}

timeval_t date_t::sinceMidnight() const {
  return timeval_t::from_sec_nsec(hour * 3600 + minute * 60 + second, tv.getNSec());
}

date_t date_t::nextDay() const { return date_t(stepped(tv, 86400), locale); }
date_t date_t::prevDay() const { return date_t(stepped(tv, -86400), locale); }
// The n-day forms pass LOCAL, so a UTC date comes back in the local view.
date_t date_t::nextDay(unsigned long n) const { return date_t(stepped(tv, daySeconds(n)), LOCAL); }
date_t date_t::prevDay(unsigned long n) const { return date_t(stepped(tv, -daySeconds(n)), LOCAL); }

date_t date_t::today(int offset) {
  const int64_t shift = int64_t(offset) * 86400;
  // offset * 86400 is computed in 64 bits: 24855 days (2147472000 s) is the largest accepted,
  // 24856 throws.
  if (shift < 0) QN_RUNTIME_ERROR("Negative seconds not allowed: " << shift);
  if (shift > INT32_MAX) QN_RUNTIME_ERROR("seconds outside of int32_t range: " << shift);
  date_t d(timeval_t::now() + timeval_t(static_cast<int>(shift)), LOCAL);
  d.setMidnight();
  return d;
}

date_t date_t::tomorrow() { return today(1); }

date_t date_t::make_date(const char* text) { return date_t(timeval_t::make_time(text), LOCAL); }
date_t date_t::make_date(const std::string& text) { return make_date(text.c_str()); }

}  // namespace qn
