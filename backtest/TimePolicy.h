// qn::backtest::timepolicy: the one home of the engine's rules for records out of their place in
// time, of the trading-day boundary and of the merge key. Constants and small pure functions only,
// with no dependency beyond the standard library, so that the readers, the merge, the session
// watch, the trading calendar and the bar builders can all share them.
//
// The merge key. Every record is ordered by its time_sent as one signed 64-bit number: the seconds
// times 2^31 plus microseconds * 1000 + nanoseconds (under 2^31). It orders exactly as the time
// does, and a number of seconds is a shift, so thresholds are exact in key units.
//
// The trading-day boundary. A time belongs to its own calendar day up to 19:00:00 and the whole
// second that follows it (19:00:00.999999 still does), and to the next trading day after it: night
// sessions open after 19:00 and count with the next trading day. The calendar's trading day of a
// time and the session watch's split of a day ask afterTradingDaySwitch() or eveningKey() here.
//
// What the readers drop, and why. Each data file is replayed in its own order; one record whose
// time cannot be right would otherwise hold every record behind it back until its own time (a
// record stamped a day later keeps its file, and the files after it, waiting a day). So:
//   - Sound records may come out of their order by up to kOutOfPlaceSeconds (recorded data is
//     seen up to some 20 s out of order): a record no further than that from the record before
//     it is always kept, and the records behind it wait for it.
//   - A record more than kOutOfPlaceSeconds later than the last kept one is a jump: a sound gap
//     (night to day, a weekend or holiday, a halt, a sparse product's next record, an auction) or
//     damage. The last kept one is the last that did not itself come back more than
//     kOutOfPlaceSeconds before the one kept before it (referenceAfter()): such a record is damage,
//     and a sound record after it, in sequence with the records before it, is no jump. A file's
//     first record is always a jump. A jump is decided with the records on both sides: the one before (the last kept) and the records after it in its file, as many as the
//     reader's look-ahead holds (64) or up to the file's end (laterRunIsDamage()). Sound records after a sound gap never come back more
//     than kOutOfPlaceSeconds before the record after the gap, so a jump with no record back
//     behind it is always kept: sound data never loses or waits for a record.
//   - When records do come back (a record more than kOutOfPlaceSeconds before both the jumped-to
//     record and the record before it: records drifting back in small steps are sound), the
//     jumped-to record and the records that stay with it are a run: the run is dropped when the
//     records back stay back (they are the file going on) -- unless every one of them lies more
//     than kOutOfPlaceSeconds before the last kept record of the product's previous file, where
//     no sound record of the file lies, or they reach the point where the file stopped decoding
//     and are fewer than half the run (damage spoils what is decoded after it): then they are
//     the damage -- or
//     rise in sequence past the run's time. When they come back up to the run by another jump,
//     the reading with fewer breaks wins: a run of records later than what surrounds it is
//     damage, while a dip of records earlier than the last kept one is the damaged part and the
//     sound record before it is kept. A tie keeps the record.
//   - The last record of a file (a run that reaches the file's end) has nothing after it to be
//     judged with and is kept.
//   - A record earlier than the clock is never held back: it is delivered at once, at the clock's
//     time. The simulated clock never goes back.
//   - A record stamped after the replay window's end in the file of a day before the window's last
//     day is dropped. In the last day's file it is dropped when one of the records read ahead
//     after it lies inside the window, and otherwise ends the product's stream; in a later day's
//     file (visited for records before the end only) it ends the stream.
//   - Every dropped record is counted for the end-of-run line and named in a line with its file.
//
// The bar guard. The bar builders of one raw type share a clock moved by exchange times; a record
// whose exchange time lies more than kBarAheadLimitSeconds after its receipt is kept out of the
// bars (see KlineTimeGuard).
#pragma once

#include <cstddef>
#include <cstdint>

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

// The trading-day switch, in seconds after local midnight (19:00).
constexpr int kTradingDaySwitchSeconds = 19 * 3600;
// Whether a local time of day (whole seconds after midnight) belongs to the next trading day:
// after 19:00:00 and its fraction of a second.
constexpr bool afterTradingDaySwitch(int secondsOfDay) { return secondsOfDay > kTradingDaySwitchSeconds; }
// The last key of a calendar day that still belongs to that day's trading day, given the day's
// local midnight in seconds.
constexpr int64_t eveningKey(int64_t midnightSeconds) {
  return timeKey(midnightSeconds + kTradingDaySwitchSeconds + 1, 0, 0) - 1;
}

// Whether two keys lie within how far sound records come out of their order.
constexpr bool inSequence(int64_t before, int64_t after) {
  return after - before <= kOutOfPlaceKey && before - after <= kOutOfPlaceKey;
}

// The key the next record of a file is measured against once the record of key `key` is kept
// after the one of key `ref` (kNoRecord when none): `key`, unless it came back more than
// kOutOfPlaceKey before `ref`. Sound records never do; such a record is damage (delivered at the
// clock's time), and the records after it are measured against `ref`, so that a sound record
// between damaged ones is not taken for a jump away from them.
constexpr int64_t referenceAfter(int64_t ref, int64_t key) {
  return ref != kNoRecord && ref - key > kOutOfPlaceKey ? ref : key;
}

// Whether the record of key `key`, more than kOutOfPlaceKey later than the last kept record
// (`before`, kNoRecord when none), is damage, given the records after it in file order,
// after[0..n). See the rules above. `back` (when not null) gets the index of the first record
// that came back. `floor`: the last kept record of the product's previous file (kNoRecord when
// none), which no sound record of this file comes back before. `endsInError`: after[n - 1] is
// the last record decoded before the file's data turned out damaged (a decompression error).
inline bool laterRunIsDamage(int64_t before, int64_t key, const int64_t* after, size_t n, size_t* back = nullptr,
                             int64_t floor = kNoRecord, bool endsInError = false) {
  const int64_t low = key - kOutOfPlaceKey;
  // The run that stays with the record: it ends where a record comes back by a jump, more than
  // kOutOfPlaceKey before both the record and the one before it (records drifting back in
  // small steps, a block received in reverse, are sound).
  size_t j = 0;
  int64_t last = key;
  while (j < n && !(after[j] < low && last - after[j] > kOutOfPlaceKey)) last = after[j++];
  if (j == n) return false;              // nothing comes back: a gap
  if (back != nullptr) *back = j;
  size_t m = j + 1;
  while (m < n && after[m] < low) ++m;  // the records back
  if (m == n) {
    // They stay back up to the last record read. When that is where the file stopped decoding,
    // the damage lies behind: a changed byte of compressed data spoils what is decoded from it
    // on, mostly up to that point. Then the run is kept when it holds more than twice as many
    // records as came back (a change that spoils a few records only, copied, may leave sound
    // records behind them: two damaged records and one sound one are no reason to keep them).
    if (endsInError && 2 * (n - j) < j + 1) return false;
    // Otherwise the file goes on without the run, unless every one of them lies more than
    // kOutOfPlaceKey before the floor. No sound record of the file lies there, so they are the
    // damage, and the run is the file going on.
    if (floor == kNoRecord) return true;
    for (size_t k = j; k < n; ++k) {
      if (floor - after[k] <= kOutOfPlaceKey) return true;
    }
    return false;
  }
  // They come up to the run again: sound records rising past its time, in sequence ...
  if (after[m] - after[m - 1] <= kOutOfPlaceKey) return true;
  // ... or by another jump: the run or the dip is damaged, whichever leaves fewer breaks.
  const int64_t lastOfRun = j > 0 ? after[j - 1] : key;
  const int breaksWithoutRun = (inSequence(before, after[j]) ? 0 : 1) + 1;
  const int breaksWithoutDip = 1 + (inSequence(lastOfRun, after[m]) ? 0 : 1);
  return breaksWithoutRun < breaksWithoutDip;
}

}  // namespace timepolicy
}  // namespace backtest
}  // namespace qn
