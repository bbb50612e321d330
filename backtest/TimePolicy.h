// qn::backtest::timepolicy: the engine's basics of time, shared by the readers, the merge, the
// session watch, the trading calendar and the bar builders. Constants and small pure functions
// only, with no dependency beyond the standard library.
//
// The merge key. Every record is ordered by its time_sent as one signed 64-bit number: the seconds
// times 2^31 plus microseconds * 1000 + nanoseconds (under 2^31). It orders exactly as the time
// does, and a number of seconds is a shift, so thresholds are exact in key units.
//
// The trading-day boundary. A time belongs to its own calendar day up to 19:00:00 and the whole
// second that follows it (19:00:00.999999 still does), and to the next trading day after it: night
// sessions open after 19:00 and count with the next trading day. The calendar's trading day of a
// time, the derived streams' first trading day, the bar guard and the session watch's split of a
// day ask afterTradingDaySwitch() or eveningKey() here. (The engine's daily timers, the order-id
// reset and the derived streams' switch among them, fire at 19:00:00 itself.)
//
// Records out of their place. Sound records may come out of their order by up to
// kOutOfPlaceSeconds (recorded data is seen up to some 20 s out of order): a record no further
// than that from the record before it is always kept. One further ahead is a jump, decided with
// the records around it (backtest/JumpDecision.h); the rules of the reader around the decision
// are at the head of backtest/RecordCleaning.h.
//
// The session's grace. A record received up to kSessionEndGraceSeconds after a session's end still
// counts as the session's own for matching.
//
// The bar guard. The bar builders of one raw type share a clock moved by exchange times; a record
// whose exchange time lies more than kBarAheadLimitSeconds after its receipt, or before the last
// trading-day switch before its receipt, is kept out of the bars (see KlineTimeGuard), unless it
// lies whole days from its receipt (wholeDaysFromReceipt()): a record of its receipt's calendar
// day, read there, as the reader's stamps read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace qn {
namespace backtest {
namespace timepolicy {

// One second in merge-key units.
constexpr int64_t kKeySecond = int64_t(1) << 31;

// The merge key of a time given as its parts.
constexpr int64_t timeKey(int64_t sec, int64_t usec, int64_t nsec) { return sec * kKeySecond + usec * 1000 + nsec; }
// The same for any time with sec, usec and nsec fields (qn::timeval_t).
template <typename Time>
constexpr int64_t timeKeyOf(const Time& t) {
  return timeKey(int64_t(t.sec), int64_t(t.usec), int64_t(t.nsec));
}
// The whole seconds of a key, and its nanoseconds within the second.
constexpr int64_t keySeconds(int64_t key) { return key >> 31; }
constexpr int64_t keySubsecond(int64_t key) { return key & (kKeySecond - 1); }
// A key as the engine's lines show a time: its local date and time to the microsecond,
// "2024-01-02 18:56:00.000000".
inline std::string keyText(int64_t key) {
  const time_t seconds = static_cast<time_t>(keySeconds(key));
  struct tm local;
  char text[64] = "";
  size_t n = 0;
  if (localtime_r(&seconds, &local) != nullptr) n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(text + n, sizeof text - n, ".%06d", static_cast<int>(keySubsecond(key) / 1000));
  return text;
}

// Below every key of a record (which is under 2^62) and far enough above INT64_MIN that a key
// minus it cannot overflow: "no record yet".
constexpr int64_t kNoRecord = -(int64_t(1) << 61);

// How far sound records may come out of their order.
constexpr int kOutOfPlaceSeconds = 60;
constexpr int64_t kOutOfPlaceKey = int64_t(kOutOfPlaceSeconds) * kKeySecond;
// The bar builders' limit for an exchange time ahead of its receipt.
constexpr int kBarAheadLimitSeconds = 600;
// How far after its receipt a record may close the bars of instruments other than its own.
constexpr int kBarCloseAheadSeconds = 1;

// How long after a session's end a record still counts as the session's own for matching: the
// exchange's snapshot of the close (CFFEX's 15:00:00.x) is received a fraction of a second after
// it. A record received later (settlement ticks, after-close snapshots) fills nothing.
constexpr int kSessionEndGraceSeconds = 1;

// The trading-day switch, in seconds after local midnight (19:00).
constexpr int kTradingDaySwitchSeconds = 19 * 3600;
// The whole seconds after local midnight of a calendar view of a time (qn::date_t's hour, minute
// and second fields): its fraction of a second left out, as the switch below asks.
template <typename LocalDate>
constexpr int secondsOfDay(const LocalDate& d) {
  return d.hour * 3600 + d.minute * 60 + d.second;
}
// Whether a local time of day (whole seconds after midnight) belongs to the next trading day:
// after 19:00:00 and its fraction of a second.
constexpr bool afterTradingDaySwitch(int seconds) { return seconds > kTradingDaySwitchSeconds; }
// The last key of a calendar day that still belongs to that day's trading day, given the day's
// local midnight in seconds.
constexpr int64_t eveningKey(int64_t midnightSeconds) {
  return timeKey(midnightSeconds + kTradingDaySwitchSeconds + 1, 0, 0) - 1;
}

// The one rule for a record whose exchange time lies a whole number of days from its receipt,
// give or take `limitKey`: it is a record of its receipt's calendar day, dated with another day
// (some exchanges date night sessions with the trading day). The reader's stamps and the bar
// guard both read it so. Returns how many days the exchange time lies after the receipt (negative:
// before it); 0 when it lies no whole number of days away.
constexpr int64_t kDayKey = int64_t(86400) * kKeySecond;
inline int64_t wholeDaysFromReceipt(int64_t key, int64_t exchangeKey, int64_t limitKey) {
  const int64_t ahead = exchangeKey - key;
  const int64_t days = ahead >= 0 ? (ahead + kDayKey / 2) / kDayKey : -((kDayKey / 2 - ahead) / kDayKey);
  const int64_t rest = ahead - days * kDayKey;
  return rest <= limitKey && -rest <= limitKey ? days : 0;
}

}  // namespace timepolicy
}  // namespace backtest
}  // namespace qn
