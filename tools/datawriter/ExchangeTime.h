// The exchanges' clock for the data writer: China Standard Time (UTC+8) whatever the machine's
// TZ, calendar dates checked day by day, and the trading day of a time by the engine's own
// switch rule (backtest/TimePolicy.h). The writer reads no trading calendar: the trading day
// before or after a date is the weekday before or after it. Pure functions.
#pragma once

#include <cstdint>
#include <string>

namespace qn {
namespace datawriter {

// Seconds east of UTC of the exchanges' clock.
constexpr int kExchangeUtcOffset = 8 * 3600;

// Why y-m-d is no date of the calendar ("2023-02 has no day 29"); empty for a date.
std::string whyNoDate(int y, int m, int d);
// The same for YYYYMMDD.
std::string whyNoDate(long long yyyymmdd);

// Epoch seconds of a date and a time of day (seconds after midnight) on the exchanges' clock.
std::int64_t exchangeEpoch(int y, int m, int d, int secondsOfDay);
// Epoch seconds of a time of day of the trading day YYYYMMDD: up to the switch on that date,
// after it on the evening of the weekday before.
std::int64_t tradingDayEpoch(int yyyymmdd, int secondsOfDay);
// The trading day (YYYYMMDD) of an epoch second.
int tradingDayOf(std::int64_t epochSeconds);
// True for a Saturday or a Sunday.
bool weekend(int yyyymmdd);
// "2023-02-01 09:30:00" on the exchanges' clock.
std::string exchangeText(std::int64_t epochSeconds);

}  // namespace datawriter
}  // namespace qn
