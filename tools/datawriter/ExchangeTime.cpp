/*
 * Converts between calendar dates, times on the exchanges' clock and epoch seconds with integer
 * day counts, never consulting the machine's time zone. daysFromCivil and civilFromDays map dates
 * to days since 1970-01-01 and back. The public functions add the fixed offset and, for trading
 * days, move across the engine's switch and over weekends.
 */
#include "tools/datawriter/ExchangeTime.h"

#include <cstdio>

#include "backtest/TimePolicy.h"

namespace qn {
namespace datawriter {

namespace {

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int monthDays(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12; whyNoDate checks the month before asking for its days.
  return m == 2 && leap(y) ? 29 : days[m - 1];
}

// Days since 1970-01-01 of a civil date, and back (the proleptic Gregorian calendar).
std::int64_t daysFromCivil(int y, int m, int d) {
  // Years are counted from March, so a leap day falls at the end of the counted year, and January
  // and February belong to the year before.
  y -= m <= 2;
  // Eras of 400 years (146097 days); subtracting 399 makes the division round down for negative
  // years.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * unsigned(m + (m > 2 ? -3 : 9)) + 2) / 5 + unsigned(d) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The shift makes 1970-01-01 give 0 and 1970-01-02 give 1.
  return era * 146097 + std::int64_t(doe) - 719468;
}

// Inverse of daysFromCivil, packed as YYYYMMDD: day 0 gives 19700101.
int civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const int d = int(doy - (153 * mp + 2) / 5 + 1);
  const int m = int(mp < 10 ? mp + 3 : mp - 9);
  const int y = int(std::int64_t(yoe) + era * 400 + (m <= 2));
  return y * 10000 + m * 100 + d;
}

std::int64_t daysOf(int yyyymmdd) { return daysFromCivil(yyyymmdd / 10000, yyyymmdd / 100 % 100, yyyymmdd % 100); }

// 1970-01-01 was a Thursday.
bool weekendDay(std::int64_t days) {
  // days % 7 is negative before 1970, hence the +7; the +4 makes day 0, a Thursday, give 4, and
  // day 2 gives 6, a Saturday.
  const std::int64_t w = ((days % 7) + 7 + 4) % 7;  // 0 Sunday
  return w == 0 || w == 6;
}

// Rounds toward minus infinity: -1 over 86400 gives -1 where / gives 0, so times before 1970 land
// on the right day.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

}  // namespace

std::string whyNoDate(int y, int m, int d) {
  char text[64];
  if (y < 1 || y > 9999) {
    std::snprintf(text, sizeof text, "there is no year %d", y);
  } else if (m < 1 || m > 12) {
    std::snprintf(text, sizeof text, "there is no month %02d", m);
  } else if (d < 1 || d > monthDays(y, m)) {
    std::snprintf(text, sizeof text, "%04d-%02d has no day %02d", y, m, d);
  } else {
    return std::string();
  }
  return text;
}

std::string whyNoDate(long long yyyymmdd) {
  // The range check also keeps the parts within int; 20240230 gives "2024-02 has no day 30".
  if (yyyymmdd < 10000101 || yyyymmdd > 99991231) return "not a date YYYYMMDD";
  return whyNoDate(int(yyyymmdd / 10000), int(yyyymmdd / 100 % 100), int(yyyymmdd % 100));
}

std::int64_t exchangeEpoch(int y, int m, int d, int secondsOfDay) {
  // Local seconds minus the offset: 1970-01-01 08:00:00 on the exchanges' clock is epoch 0.
  return daysFromCivil(y, m, d) * 86400 + secondsOfDay - kExchangeUtcOffset;
}

std::int64_t tradingDayEpoch(int yyyymmdd, int secondsOfDay) {
  std::int64_t days = daysOf(yyyymmdd);
  // A time after the switch belongs to the evening before: for trading day Monday it steps back
  // over Sunday and Saturday to Friday.
  if (backtest::timepolicy::afterTradingDaySwitch(secondsOfDay)) {
    do --days;
    while (weekendDay(days));
  }
  return days * 86400 + secondsOfDay - kExchangeUtcOffset;
}

int tradingDayOf(std::int64_t epochSeconds) {
  const std::int64_t local = epochSeconds + kExchangeUtcOffset;
  std::int64_t days = floorDiv(local, 86400);
  // The reverse of tradingDayEpoch: after the switch a time counts for the next day, and weekends
  // push it on, so Friday evening gives Monday.
  if (backtest::timepolicy::afterTradingDaySwitch(int(local - days * 86400))) ++days;
  while (weekendDay(days)) ++days;
  return civilFromDays(days);
}

bool weekend(int yyyymmdd) { return weekendDay(daysOf(yyyymmdd)); }

std::string exchangeText(std::int64_t epochSeconds) {
  const std::int64_t local = epochSeconds + kExchangeUtcOffset;
  const std::int64_t days = floorDiv(local, 86400);
  // floorDiv keeps s between 0 and 86399, even before 1970.
  const int s = int(local - days * 86400);
  const int date = civilFromDays(days);
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", date / 10000, date / 100 % 100, date % 100,
                s / 3600, s / 60 % 60, s % 60);
  return text;
}

}  // namespace datawriter
}  // namespace qn
