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
// time, the derived streams' first trading day, the bar guard and the session watch's split of a
// day ask afterTradingDaySwitch() or eveningKey() here. (The engine's daily timers, the order-id
// reset and the derived streams' switch among them, fire at 19:00:00 itself.)
//
// What the readers drop, and why. Each data file is replayed in its own order; one record whose
// time cannot be right would otherwise hold every record behind it back until its own time (a
// record stamped a day later keeps its file, and the files after it, waiting a day). So:
//   - Sound records may come out of their order by up to kOutOfPlaceSeconds (recorded data is
//     seen up to some 20 s out of order): a record no further than that from the record before
//     it is always kept, and the records behind it wait for it.
//   - A record more than kOutOfPlaceSeconds later than the last kept one is a jump: a sound gap
//     (night to day, a weekend or holiday, a halt, a sparse product's next record, an auction) or
//     damage. It is decided with the records on both sides: the one before (the last kept) and
//     the records after it in its file, as many as the reader's look-ahead holds (64) or up to
//     the file's end (laterRunIsDamage()). Sound records after a sound gap never come back more
//     than kOutOfPlaceSeconds before the record after the gap, so a jump with no record back
//     behind it is always kept: sound data never loses or waits for a record.
//   - When records do come back (a record more than kOutOfPlaceSeconds before both the jumped-to
//     record and the record before it: records drifting back in small steps are sound), the
//     jumped-to record and the records that stay with it are a run, the records back a dip.
//     The run is dropped when the dip stays back to the end of a window the look-ahead cut (the
//     file goes on behind it without the run; when the run holds more records than the dip, the
//     reader first looks further, up to kMaxChainWindow records, and decides with those), or when
//     the dip rises in sequence past the run's time. Otherwise the window is read as the file's
//     records in order with some out of place:
//     the longest chain of records in order (each no more than kOutOfPlaceSeconds before the one
//     it follows, the first not before the last kept record, the last among the window's last
//     four when the file goes on behind it) is the file. The run is dropped when the longest
//     chain without the record is longer by more than one than the longest with it: a run later
//     than what surrounds it goes, while a dip of one or two records after a sound gap is the
//     damage and the record before it is kept. At a file's end, where the dip reaches it and the
//     chains are as long (or the one without the run longer by one), the run goes when the dip
//     is later than the last kept record: it carries the file on, where damage copies earlier
//     times. Where the chains are within one record of each other (there and after a dip that
//     rises again by a jump), the records' stamps decide when they say something (stampsSay()):
//     a changed byte mostly spoils one of a record's two times, its receipt or its exchange time.
//     And a run of two or more records whose stamps all agree, before records back whose stamps
//     are all off, is kept whatever the chains say: damage decodes copies of earlier records,
//     which read as a long chain of records in order. Against such a run, records whose stamps
//     are off count for nothing in the chains' lengths (one changed byte moves a stretch of
//     records in order, spoiling many of them).
//   - The records back are the damage, and the run is kept, when all of them lie more than
//     kOutOfPlaceSeconds before the last record kept from the product's previous file (no sound
//     record of the file lies there), or when they reach the point where the file stopped
//     decoding (an error, bytes that make no whole record) and the run holds more than twice as
//     many records, or when every record after the run only repeats a second decoded before
//     (the last kept record's or the run's) or a time three or more of them carry exactly, or
//     shows damage by itself (its stamp, below), in a file that stopped decoding: a changed byte
//     of compressed data spoils what is decoded after it, copying earlier records.
//   - A product's first record of the window is judged as if it followed a record at the window's
//     start, also when records before the start came first: those are never delivered, and no
//     sound record after the first one in the window lies more than kOutOfPlaceSeconds before it
//     (damage that puts records at times of the night or the weeks before would otherwise cost
//     the file's sound records around them).
//   - A kept record that came back more than kOutOfPlaceSeconds before the last kept one (damage,
//     delivered at the clock's time) is not the record the next ones are measured against.
//   - A window that meets the end of the file goes on into the next day's file. When no record
//     of the open file comes back, the last records of the file are judged with the first
//     records of the next: they are dropped when those come back, unless they follow no kept
//     record of their file or the next file comes back earlier than that record (a next file
//     that starts earlier still is itself out of place). They never take records of the next
//     file with them.
//   - A record earlier than the clock is never held back: it is delivered at once, at the clock's
//     time. The simulated clock never goes back.
//   - A record stamped after the replay window's end in the file of a day before the window's last
//     day is dropped. In the last day's file it is dropped when one of the records read ahead
//     after it lies inside the window, and otherwise ends the product's stream; in a later day's
//     file (visited for records before the end only) it ends the stream.
//   - A trading day's file holds its records up to that day's switch: a record that jumps to
//     more than kOutOfPlaceSeconds past it, kept by the rules above, is dropped (read with the
//     next trading day, it would open that day's bars with this day's totals).
//   - Every dropped record is counted for the end-of-run line and named in a line with its file.
//
// The bar guard. The bar builders of one raw type share a clock moved by exchange times; a record
// whose exchange time lies more than kBarAheadLimitSeconds after its receipt, or before the last
// trading-day switch before its receipt, is kept out of the bars (see KlineTimeGuard).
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

// The key the next record of a file is measured against once the record of key `key` is kept
// after the one of key `ref` (kNoRecord when none): `key`, unless it came back more than
// kOutOfPlaceKey before `ref`. Sound records never do; such a record is damage (delivered at the
// clock's time), and the records after it are measured against `ref`.
constexpr int64_t referenceAfter(int64_t ref, int64_t key) {
  return ref != kNoRecord && ref - key > kOutOfPlaceKey ? ref : key;
}

// The index of the first of the records after[0..n) (in file order after the record of key `key`)
// that comes back: more than kOutOfPlaceKey before both the record and the one before it
// (records drifting back in small steps, a block received in reverse, are sound); n when none.
inline size_t firstBack(int64_t key, const int64_t* after, size_t n) {
  const int64_t low = key - kOutOfPlaceKey;
  size_t j = 0;
  int64_t last = key;
  while (j < n && !(after[j] < low && last - after[j] > kOutOfPlaceKey)) last = after[j++];
  return j;
}

// The most records the longest-chain reading looks at after the record.
constexpr size_t kMaxChainWindow = 127;

// What a record's own fields say of its receipt time (the record's stamp): nothing (kUnknown: its
// type carries no exchange time), that its exchange time agrees (no more than kOutOfPlaceSeconds
// apart, give or take whole days: some exchanges date night sessions with the trading day), or
// that the record shows damage by itself (kOff: one of the two times is off, or the record is
// broken: of a type no message has, or shorter than its type). Sound records of a product either
// agree or are all off alike; a changed byte mostly spoils one time only.
enum class Stamp : int8_t { kUnknown, kAgrees, kOff };
inline Stamp stampOf(int64_t key, int64_t exchangeKey) {
  constexpr int64_t kDaySeconds = 86400;
  int64_t seconds = (keySeconds(key) - keySeconds(exchangeKey)) % kDaySeconds;
  if (seconds < 0) seconds += kDaySeconds;
  const int64_t apart = seconds * kKeySecond + (keySubsecond(key) - keySubsecond(exchangeKey));
  const int64_t day = kDaySeconds * kKeySecond;
  return apart <= kOutOfPlaceKey || day - apart <= kOutOfPlaceKey ? Stamp::kAgrees : Stamp::kOff;
}

// The longest-chain reading of a window (see the rules above): how many records the longest chain
// of records in order holds with the record (`with`, 0 when none reaches the window's end) and
// without it. When the file goes on behind the window but no chain reaches its last records
// (they are damaged too), the chains may end anywhere. With `stamps` (the record's and then
// those of after[0..n)), a record whose stamp is off counts for nothing in a chain's length: it
// shows damage by itself.
struct ChainReading {
  int with = 0;
  int without = 0;
};
inline ChainReading longestChains(int64_t before, int64_t key, const int64_t* after, size_t n, bool open,
                                  const Stamp* stamps = nullptr) {
  if (n > kMaxChainWindow) n = kMaxChainWindow;
  // chain[i]: the length of the longest chain of records in order from element i (0: the record,
  // i: after[i-1]) to one of the window's ends (its last kTail records when the file goes on
  // behind it, any record when it does not); -1 when none reaches one.
  constexpr size_t kTail = 4;
  const size_t count = n + 1;
  auto element = [&](size_t i) { return i == 0 ? key : after[i - 1]; };
  auto weight = [&](size_t i) { return stamps != nullptr && stamps[i] == Stamp::kOff ? 0 : 1; };
  int chain[kMaxChainWindow + 1];
  for (size_t i = count; i-- > 0;) {
    const int64_t e = element(i);
    int best = (!open || i + kTail >= count) ? weight(i) : -1;
    for (size_t k = i + 1; k < count; ++k) {
      if (chain[k] >= 0 && element(k) >= e - kOutOfPlaceKey && chain[k] + weight(i) > best) {
        best = chain[k] + weight(i);
      }
    }
    chain[i] = best;
  }
  const int64_t floor = before == kNoRecord ? kNoRecord : before - kOutOfPlaceKey;
  ChainReading r;
  bool reached = chain[0] >= 0;
  r.with = chain[0] < 0 ? 0 : chain[0];
  for (size_t i = 1; i < count; ++i) {
    if (after[i - 1] < floor || chain[i] < 0) continue;
    reached = true;
    if (chain[i] > r.without) r.without = chain[i];
  }
  if (open && !reached) return longestChains(before, key, after, n, false, stamps);
  return r;
}

// Whether every one of the records after[j..n) is a copy: it carries the whole second of
// `before`, of the record of key `key` or of one of after[0..j) (damage copies earlier records,
// often with their fraction of a second spoiled), or a time that at least three of them carry
// exactly (copies of one record); or shows damage by itself, its stamp off (`stamps`, when not
// null, holds the record's stamp and then those of after[0..n)).
inline bool onlyCopies(int64_t before, int64_t key, const int64_t* after, size_t j, size_t n,
                       const Stamp* stamps = nullptr) {
  for (size_t k = j; k < n; ++k) {
    if (stamps != nullptr && stamps[k + 1] == Stamp::kOff) continue;
    const int64_t second = keySeconds(after[k]);
    if (second == keySeconds(before) || second == keySeconds(key)) continue;
    size_t i = 0;
    while (i < j && keySeconds(after[i]) != second) ++i;
    if (i < j) continue;
    size_t same = 0;
    for (size_t m = j; m < n && same < 3; ++m) same += after[m] == after[k];
    if (same < 3) return false;
  }
  return true;
}

// Whether every one of stamps[from..to] is `stamp`.
inline bool allStamps(const Stamp* stamps, size_t from, size_t to, Stamp stamp) {
  for (size_t i = from; i <= to; ++i) {
    if (stamps[i] != stamp) return false;
  }
  return true;
}

// What the stamps say of a run and the first record back behind it, where the times alone leave
// it open: stamps[0..j] are the run's (the record and after[0..j)), stamps[j+1] that of the first
// record back (after[j]). The run is the damage when every stamp of it is off and the one back
// agrees, and sound when the reverse holds; otherwise (or with no stamps) they say nothing.
enum class StampVerdict { kNothing, kRunIsDamage, kRunIsSound };
inline StampVerdict stampsSay(const Stamp* stamps, size_t j) {
  if (stamps == nullptr || stamps[j + 1] == Stamp::kUnknown) return StampVerdict::kNothing;
  if (stamps[j + 1] == Stamp::kAgrees) {
    return allStamps(stamps, 0, j, Stamp::kOff) ? StampVerdict::kRunIsDamage : StampVerdict::kNothing;
  }
  return allStamps(stamps, 0, j, Stamp::kAgrees) ? StampVerdict::kRunIsSound : StampVerdict::kNothing;
}

// Whether the record of key `key`, more than kOutOfPlaceKey later than the last kept record
// (`before`, kNoRecord when none), is damage, given the records after it in its file, in file
// order, after[0..n); `open`: whether the file goes on behind after[n-1] (the window was cut by
// the look-ahead). See the rules above. When it is damage, `back` (when not null) gets how many
// of the records after it go with it. `stamps` (when not null) holds the record's stamp and then
// those of after[0..n) (see stampsSay()).
// `undecided` (when not null) is set when the run is dropped only because the window ends before
// the file does while the run holds more records than came back: the caller may look further.
inline bool laterRunIsDamage(int64_t before, int64_t key, const int64_t* after, size_t n, bool open,
                             size_t* back = nullptr, int64_t floor = kNoRecord, bool endsInError = false,
                             bool* undecided = nullptr, const Stamp* stamps = nullptr) {
  const int64_t low = key - kOutOfPlaceKey;
  // The run that stays with the record ends where a record comes back.
  const size_t j = firstBack(key, after, n);
  if (j == n) return false;  // nothing comes back: a gap
  if (back != nullptr) *back = j;
  // In a file that stopped decoding, records after the run that only repeat the seconds decoded
  // before them (the last kept record's, the run's) are what the changed byte decoded, copying
  // earlier records: the run is the file.
  if (endsInError && onlyCopies(before, key, after, j, n, stamps)) return false;
  size_t m = j + 1;
  while (m < n && after[m] < low) ++m;  // the records back
  // A run of records whose stamps all agree, before records back whose stamps are all off, is
  // sound however many they are: a changed byte of compressed data decodes copies of earlier
  // records, which would read as a long chain of records in order. (One record alone may be
  // damage that spoiled both its times alike.)
  const bool runAgrees = stamps != nullptr && j > 0 && allStamps(stamps, 0, j, Stamp::kAgrees);
  if (runAgrees && allStamps(stamps, j + 1, m, Stamp::kOff)) return false;
  // Against such a run, the records that show damage by themselves count for nothing in the
  // chains: a changed byte decodes a stretch of records in order, many of them spoiled.
  const Stamp* weighed = runAgrees ? stamps : nullptr;
  if (m == n) {
    // They stay back. When every one of them lies more than kOutOfPlaceKey before the floor (the
    // last kept record of the product's previous file), where no sound record of the file lies,
    // they are the damage.
    if (floor != kNoRecord) {
      size_t k = j;
      while (k < n && floor - after[k] > kOutOfPlaceKey) ++k;
      if (k == n) return false;
    }
    // When they reach the point where the file stopped decoding, the damage lies behind: a changed
    // byte of compressed data spoils what is decoded from it on, mostly up to that point. The run
    // is kept when it holds more than twice as many records as came back.
    if (endsInError) {
      if (2 * (n - j) < j + 1) return false;
      // Nor are they the file going on when none of them passes the last kept record: damage
      // copies the times of records decoded before it.
      size_t k = j;
      while (k < n && after[k] <= before) ++k;
      if (k == n) return false;
    }
    // When the file goes on behind the window, it goes on without the run; unless the run holds
    // more records than came back, when a longer window may show the file's end instead.
    if (open) {
      if (undecided != nullptr && j + 1 > n - j) *undecided = true;
      return true;
    }
    // When the file ends with them, the longest chains decide. Where they are as long (or the
    // one without the run longer by one), the run goes when the records back are later than the
    // last kept record: they carry the file on, where damage copies earlier times.
    const ChainReading r = longestChains(before, key, after, n, false, weighed);
    if (r.without > r.with + 1) return true;
    // Where the chains are within one of each other, the stamps decide when they say something.
    const StampVerdict said = r.without + 1 >= r.with ? stampsSay(stamps, j) : StampVerdict::kNothing;
    if (said != StampVerdict::kNothing) return said == StampVerdict::kRunIsDamage;
    return r.without >= r.with && before != kNoRecord && after[j] > before;
  }
  // They come up to the run again: sound records rising past its time, in sequence ...
  if (after[m] - after[m - 1] <= kOutOfPlaceKey) return true;
  // ... or by another jump: the run or the records back are the damage, whichever leaves the
  // longer chain of records in order (a sparse file rising past the run by steps of more than
  // the limit, a damaged stretch that jumps about); a tie keeps the record, unless the stamps
  // say the run is the damage.
  const ChainReading r = longestChains(before, key, after, n, open, weighed);
  if (r.without > r.with + 1) return true;
  return r.without + 1 >= r.with && stampsSay(stamps, j) == StampVerdict::kRunIsDamage;
}

}  // namespace timepolicy
}  // namespace backtest
}  // namespace qn
