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
//     damage. It is decided with the records on both sides (a JumpWindow): the one before (the
//     last kept) and the records after it in its file, as many as the reader's look-ahead holds
//     (64 at first, more where those cannot decide, see below) or up to the file's end.
//     decideJump() asks the steps below in their order; the first that decides gives the
//     verdict: the run is kept (a gap), the run is dropped, or the records
//     back are the damage (kept too, delivered at the clock's time, see below).
//     1. nothingComesBack: sound records after a sound gap never come back more than
//        kOutOfPlaceSeconds before the record after the gap, so a jump with no record back behind
//        it is kept: sound data never loses or waits for a record. When records do come back (a
//        record more than kOutOfPlaceSeconds before both the jumped-to record and the record
//        before it: records drifting back in small steps are sound), the jumped-to record and the
//        records that stay with it are a run, the records back a dip.
//     2. onlyCopiesAfterADecodingError: in a file that stopped decoding (an error, bytes that make
//        no whole record), when every record after the run only repeats a second decoded before
//        (the last kept record's or the run's) or a time three or more of them carry exactly, or
//        shows damage by itself (its stamp, below), the records back are the damage: a changed
//        byte of compressed data spoils what is decoded after it, copying earlier records.
//     3. agreeingRunBeforeOffRecords: a run of two or more records whose stamps all agree, before
//        records back whose stamps are all off, is kept whatever the chains say: damage decodes
//        copies of earlier records, which read as a long chain of records in order. The records
//        behind the dip are weighed too, as far as the window reaches (the look-ahead's end or the
//        point where the file stopped decoding): when more of them than the run holds come back
//        with their stamps agreeing, the file goes on there and the later steps decide (damage
//        that moves a record or two ahead with both their times, then one back in its receipt
//        only, would otherwise hold every sound record behind them back). Against a run whose
//        stamps all agree, and behind a run whose stamps are all off in a window where more
//        stamps agree than are off (a product's sound records agree; a zstd member's damage
//        decodes records that jump back and forth, the receipt of some spoiled), records whose
//        stamps are off count for nothing in the chains' lengths below (one changed byte moves a
//        stretch of records in order, spoiling many of them). A record alone that agrees earns
//        no such weight: where damage decodes times from all over the day, one of them agrees
//        as often as not. A record broken by its header (a type no message has, a body shorter
//        than its type) counts for nothing in any chain, whatever the stamps of the window: the
//        bytes say it is no record of the file, and the time it carries says nothing (damage
//        that breaks headers repeats one time or a few seconds in order over a stretch, which
//        would read as the longer chain and cost the sound record jumped to).
//     4. dipShowsDamageItself: after a sound gap (a halt, a break, a file's first records) the
//        first sound records must not go for records back that show damage themselves, however
//        many: the records back are the damage when they all lie more than kOutOfPlaceSeconds
//        before the file's trading day (the switch of the trading day before it: no sound record
//        of the file lies there); and, after a run of two or more records whose stamps all agree
//        (a stretch of damage that jumps about holds records that agree too), when they go back
//        by more than kOutOfPlaceSeconds kJumpsBackOfAStretch times or more and at least once in
//        every three records (they alternate between times tens of minutes apart: sound records
//        never go back so, and one changed byte among sound records makes a jump or two), or when
//        the stretch from them to the last record that stays back before the record jumped to
//        shows damage so often, counting its jumps back and, in a window whose stamps mostly
//        agree, its stamps that are off (records back in order at first, then a record ahead,
//        jumps back and records off behind them: read as the file, the run ahead of it would be
//        damage and the stretch behind damaged again; read as the damage, it is one stretch), or
//        when kCopiesOfOneTime or more of them, more than the run holds, all carry one time to
//        the nanosecond to the end of a window the look-ahead cut (copies of one record, up to a
//        decoding error the window does not reach; where the file ends or rises again behind
//        them, the later steps decide).
//     5. backBeforeThePreviousFile: when the dip stays back to the window's end and all of it lies
//        more than kOutOfPlaceSeconds before the last record kept from the product's previous
//        file (no sound record of the file lies there), the records back are the damage.
//     6. runOutnumbersTheBackAtADecodingError: when the dip stays back to the point where the
//        file stopped decoding, the damage lies behind (a changed byte spoils what is decoded
//        from it on): the records back are the damage when the run holds more than twice as many
//        records, or when none of them passes the last kept record (damage copies the times of
//        records decoded before it).
//     7. fileGoesOnWithoutTheRun: when the dip stays back to the end of a window the look-ahead
//        cut, the file goes on behind it without the run: dropped (when the run holds more
//        records than the dip, the reader first looks further, as below, and decides with those).
//     8. chainsAtTheFileEnd: when the dip reaches the file's end, the window is read as the
//        file's records in order with some out of place: the longest chain of records in order
//        (each no more than kOutOfPlaceSeconds before the one it follows, the first not before
//        the last kept record) is the file. The run is dropped when the longest chain without the
//        record is longer by more than one than the longest with it. Where they are within one
//        of each other, the stamps decide when they say something (stampsSay(): a changed byte
//        mostly spoils one of a record's two times, its receipt or its exchange time, so a run
//        all off before a record back that agrees is the damage, and so is a run holding one
//        that is off no earlier than the record jumped to (a receipt moved ahead) before records
//        back that all agree, carry the file on past its last kept record by the last of them (a
//        first one back that lies before that record is damage of its own) and start a chain
//        within one as long as the run's; a record off a few seconds behind an agreeing record
//        jumped to carries no jump (a sound record after a gap, damage behind it); before a
//        file's first kept record there is nothing of the file to carry on from; a run that
//        agrees before a first record back that is off is sound, unless more of the records back
//        agree than the run holds); otherwise where the chains are as long (or the one without
//        the run longer by one), the run goes when the dip is later than the last kept record: it
//        carries the file on, where damage copies earlier times.
//     9. dipRisesInSequence: a dip that rises again in sequence past the run's time is the file
//        going on: the run is dropped, unless the chain through the run is longer by more than
//        one than the longest from the records back (the record it rises to lies within the
//        limit of the run too and goes on from either): then the chains decide.
//     10. chainsAfterARise: a dip that rises again by another jump: the run or the records back
//         are the damage, whichever leaves the longer chain of records in order (the last among
//         the window's last four when the file goes on behind it: a sparse file rising past the
//         run by steps of more than the limit, a damaged stretch that jumps about); the run is
//         dropped when the chain without it is longer by more than one, or within one when the
//         stamps say the run is the damage.
//     When a window the look-ahead cut cannot decide, the reader looks further, each window
//     twice as long as the last, up to kMaxJumpWindow records, and the longest it reached decides
//     (longerWindowMayTell()): a run the steps keep while the records back stay back to the
//     window's end (they may be a damaged stretch with the file behind it, or the file going on
//     without the run), or a run that reaches the window's end with every stamp in it off (a long
//     damaged run, the file coming back behind it; once such a look finds nothing back to the
//     longest or to the file's end, the file's records are off alike and its later runs are not
//     looked past for it). Sound data decides in the first window: after a gap nothing comes
//     back, and its stamps agree (or say nothing). The readings of a window (the chains, the
//     copies) take n log n steps in its records.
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
//     day is dropped. In the last day's file, one no more than kOutOfPlaceSeconds past the end is
//     not replayed and, when a record inside the window follows it, counted as sound data out of
//     order (once, in an information line); one further past is dropped when one of the records
//     read ahead after it lies inside the window, and otherwise ends the product's stream. In a
//     later day's file (visited for records before the end only) it ends the stream.
//   - A trading day's file holds its records up to that day's switch: a record that jumps to
//     more than kOutOfPlaceSeconds past it, kept by the rules above, is dropped (read with the
//     next trading day, it would open that day's bars with this day's totals).
//   - Every dropped record is counted for the end-of-run line and named in a line with its file.
//
// The bar guard. The bar builders of one raw type share a clock moved by exchange times; a record
// whose exchange time lies more than kBarAheadLimitSeconds after its receipt, or before the last
// trading-day switch before its receipt, is kept out of the bars (see KlineTimeGuard), unless it
// lies whole days from its receipt (wholeDaysFromReceipt()): a record of its receipt's calendar
// day, read there, as the reader's stamps read it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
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
  // kNoRecord lies so far below every key that it never is more than the limit after one.
  return ref - key > kOutOfPlaceKey ? ref : key;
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

// How many records back carrying one time to the nanosecond are copies of one record, whatever
// follows them: sound records share a receipt time a few at a time.
constexpr size_t kCopiesOfOneTime = 12;

// How many jumps back make records back a damaged stretch when they come at least once in every
// three records: one changed byte mostly moves one record or two, a jump back to each and one on.
constexpr size_t kJumpsBackOfAStretch = 4;

// The most records a jump is decided with after the record. A window that cannot decide (see
// longerWindowMayTell()) is looked past in steps, each twice as long (longerWindow()), up to this:
// one changed byte of compressed data spoils what is decoded after it up to the end of its block
// (a zstd block decodes to at most 128 KiB, some thousands of records of the shortest kinds), and
// the look-ahead's copies, bounded by it, stay within some megabytes per reader.
constexpr size_t kMaxJumpWindow = 4096;
// The window to look at next when one of `n` records after the record cannot decide.
constexpr size_t longerWindow(size_t n) { return 2 * n < kMaxJumpWindow ? 2 * n : kMaxJumpWindow; }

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

// What a record's own fields say of its receipt time (the record's stamp): nothing (kUnknown: its
// type carries no exchange time), that its exchange time agrees (no more than kOutOfPlaceSeconds
// apart, or whole days apart give or take that: wholeDaysFromReceipt()), or that the record shows
// damage by itself (kOff: one of the two times is off; kBroken: the record is broken, of a type no
// message has or shorter than its type). Sound records of a product either agree or are all off
// alike; a changed byte mostly spoils one time only. A broken record reads as off everywhere
// (stampIs()) but in the chains' lengths, where it counts for nothing (longestChains()).
enum class Stamp : int8_t { kUnknown, kAgrees, kOff, kBroken };
// Whether stamp `s` is `want`, a broken record's being off too.
constexpr bool stampIs(Stamp s, Stamp want) { return s == want || (want == Stamp::kOff && s == Stamp::kBroken); }
inline Stamp stampOf(int64_t key, int64_t exchangeKey) {
  const int64_t apart = exchangeKey - key;
  if (apart <= kOutOfPlaceKey && -apart <= kOutOfPlaceKey) return Stamp::kAgrees;
  return wholeDaysFromReceipt(key, exchangeKey, kOutOfPlaceKey) != 0 ? Stamp::kAgrees : Stamp::kOff;
}

// The window a jump is decided with: the record jumped to, the records on both sides of it and
// what is known of the file there. decideJump() fills the fields below `stamps` (what the window
// reads as) before asking its steps.
struct JumpWindow {
  int64_t before = kNoRecord;      // the last kept record (kNoRecord: none)
  int64_t key = 0;                 // the record jumped to, more than kOutOfPlaceKey after `before`
  const int64_t* after = nullptr;  // the records after it in its file, in file order
  size_t n = 0;
  bool open = false;               // the file goes on behind after[n-1] (the look-ahead cut it)
  int64_t floor = kNoRecord;       // the last kept record of the product's previous file
  bool endsInError = false;        // the file stopped decoding after after[n-1]
  int64_t dayStart = kNoRecord;    // the switch of the trading day before the file's (kNoRecord: unknown)
  bool firstOfFile = false;        // no record of the file was kept before the record (`before` is none)
  const Stamp* stamps = nullptr;   // the record's stamp, then those of after[0..n); null: none
  // The run: the record and after[0..run); the dip (the records back): after[run..dipEnd).
  size_t run = 0;
  size_t dipEnd = 0;
  // The stamps the chains weigh records by (those of an agreeing run's window, or of a window whose
  // stamps mostly agree behind a run whose stamps are all off; else none).
  const Stamp* weighed = nullptr;
};

// What a step of the decision says: nothing (the next step decides), the run is sound (a gap),
// the records back are the damage (the run is kept), the run is the damage, or the run is the
// damage unless a longer window shows the file's end (the caller may look further). And, from the
// window as a whole rather than a step, the run is kept unless a longer window shows otherwise.
enum class Verdict { kNotDecided, kKeepRun, kBackIsDamage, kDropRun, kDropRunUnlessLonger, kKeepRunUnlessLonger };

// Whether a verdict drops the run.
constexpr bool dropsRun(Verdict v) { return v == Verdict::kDropRun || v == Verdict::kDropRunUnlessLonger; }

// Room for a window's reading of n values: on the stack for the windows most jumps are decided
// with, on the heap for longer ones (a window looked past already: damage).
template <typename T>
class WindowScratch {
 public:
  explicit WindowScratch(size_t n) {
    if (n > kOnStack) {
      onHeap_.reset(new T[n]);
      data_ = onHeap_.get();
    }
  }
  WindowScratch(const WindowScratch&) = delete;
  WindowScratch& operator=(const WindowScratch&) = delete;
  T* get() { return data_; }

 private:
  // Enough for a window of twice the first one's 64 records, with the record and one more.
  static constexpr size_t kOnStack = 130;
  T onStack_[kOnStack];
  std::unique_ptr<T[]> onHeap_;
  T* data_ = onStack_;
};

// The longest-chain reading of a window: how many records the longest chain of records in order
// holds with the record (`with`, 0 when none reaches the window's end) and without it. When the
// file goes on behind the window but no chain reaches its last records (they are damaged too),
// the chains may end anywhere. With w.weighed, a record whose stamp is off counts for nothing in
// a chain's length: it shows damage by itself. A broken record (Stamp::kBroken) counts for
// nothing in any window: it is no record of the file.
struct ChainReading {
  int with = 0;
  int without = 0;
  int fromDip = 0;  // the longest without it that starts at a record back or behind them
};
inline ChainReading longestChains(const JumpWindow& w) {
  // chain[i]: the length of the longest chain of records in order from element i (0: the record,
  // i: after[i-1]) to one of the window's ends (its last kTail records when the file goes on
  // behind it, any record when it does not); -1 when none reaches one. Asked from the window's
  // end back, each element's chain is its weight and the longest chain of the elements after it
  // no more than kOutOfPlaceKey before it: a most-of-a-suffix query over the keys ranked in order
  // (a Fenwick tree), so the reading takes n log n steps.
  constexpr size_t kTail = 4;
  const size_t count = w.n + 1;
  auto element = [&](size_t i) { return i == 0 ? w.key : w.after[i - 1]; };
  auto weight = [&](size_t i) {
    if (w.stamps != nullptr && w.stamps[i] == Stamp::kBroken) return 0;
    return w.weighed != nullptr && stampIs(w.weighed[i], Stamp::kOff) ? 0 : 1;
  };
  WindowScratch<int64_t> keyRoom(count);
  WindowScratch<int> chainRoom(count);
  WindowScratch<int> treeRoom(count + 1);
  int64_t* keys = keyRoom.get();
  int* chain = chainRoom.get();
  int* tree = treeRoom.get();
  for (size_t i = 0; i < count; ++i) keys[i] = element(i);
  std::sort(keys, keys + count);
  const size_t ranks = static_cast<size_t>(std::unique(keys, keys + count) - keys);
  // tree[1..ranks]: a Fenwick tree of the longest chain from an element of a key ranked r or
  // above, at position ranks - r (so a prefix is a suffix of the keys); -1 for none.
  std::fill(tree, tree + ranks + 1, -1);
  auto longestFrom = [&](size_t rank) {  // over the elements asked so far, keys ranked >= rank
    int best = -1;
    for (size_t p = ranks - rank; p > 0; p -= p & (~p + 1)) best = std::max(best, tree[p]);
    return best;
  };
  auto note = [&](size_t rank, int length) {
    for (size_t p = ranks - rank; p <= ranks; p += p & (~p + 1)) tree[p] = std::max(tree[p], length);
  };
  auto rankOf = [&](int64_t key) { return static_cast<size_t>(std::lower_bound(keys, keys + ranks, key) - keys); };
  for (size_t i = count; i-- > 0;) {
    const int64_t e = element(i);
    int best = (!w.open || i + kTail >= count) ? weight(i) : -1;
    const int after = longestFrom(rankOf(e - kOutOfPlaceKey));
    if (after >= 0 && after + weight(i) > best) best = after + weight(i);
    chain[i] = best;
    if (best >= 0) note(rankOf(e), best);
  }
  const int64_t floor = w.before == kNoRecord ? kNoRecord : w.before - kOutOfPlaceKey;
  ChainReading r;
  bool reached = chain[0] >= 0;
  r.with = chain[0] < 0 ? 0 : chain[0];
  for (size_t i = 1; i < count; ++i) {
    if (w.after[i - 1] < floor || chain[i] < 0) continue;
    reached = true;
    if (chain[i] > r.without) r.without = chain[i];
    if (i > w.run && chain[i] > r.fromDip) r.fromDip = chain[i];
  }
  if (w.open && !reached) {
    JumpWindow ended = w;
    ended.open = false;
    return longestChains(ended);
  }
  return r;
}

// Whether every one of the records after the run is a copy: it carries the whole second of the
// last kept record, of the record jumped to or of one of the run's (damage copies earlier
// records, often with their fraction of a second spoiled), or a time that at least three of them
// carry exactly (copies of one record); or shows damage by itself, its stamp off.
inline bool onlyCopies(const JumpWindow& w) {
  // The run's seconds and the times after it, sorted: each record asks them in log n steps.
  WindowScratch<int64_t> secondRoom(w.run);
  WindowScratch<int64_t> timeRoom(w.n - w.run);
  int64_t* runSeconds = secondRoom.get();
  int64_t* times = timeRoom.get();
  const size_t rest = w.n - w.run;
  for (size_t i = 0; i < w.run; ++i) runSeconds[i] = keySeconds(w.after[i]);
  std::sort(runSeconds, runSeconds + w.run);
  std::copy(w.after + w.run, w.after + w.n, times);
  std::sort(times, times + rest);
  for (size_t k = w.run; k < w.n; ++k) {
    if (w.stamps != nullptr && stampIs(w.stamps[k + 1], Stamp::kOff)) continue;
    const int64_t second = keySeconds(w.after[k]);
    if (second == keySeconds(w.before) || second == keySeconds(w.key)) continue;
    if (std::binary_search(runSeconds, runSeconds + w.run, second)) continue;
    const auto same = std::equal_range(times, times + rest, w.after[k]);
    if (same.second - same.first < 3) return false;
  }
  return true;
}

// Whether every one of stamps[from..to] is `stamp` (stampIs()).
inline bool allStamps(const Stamp* stamps, size_t from, size_t to, Stamp stamp) {
  for (size_t i = from; i <= to; ++i) {
    if (!stampIs(stamps[i], stamp)) return false;
  }
  return true;
}

// Whether one of stamps[from..to] is `stamp` (stampIs()).
inline bool anyStamp(const Stamp* stamps, size_t from, size_t to, Stamp stamp) {
  for (size_t i = from; i <= to; ++i) {
    if (stampIs(stamps[i], stamp)) return true;
  }
  return false;
}

// Whether more of stamps[0..n] agree than are off: the product's sound records agree, and those
// that are off show damage (of a product whose records are all off alike, a damaged one may agree
// by chance: it is one among many).
inline bool mostAgree(const Stamp* stamps, size_t n) {
  size_t agree = 0, off = 0;
  for (size_t i = 0; i <= n; ++i) {
    agree += stamps[i] == Stamp::kAgrees;
    off += stampIs(stamps[i], Stamp::kOff);
  }
  return agree > off;
}

// Whether a record of the run whose stamp is off lies no earlier than the record jumped to: damage
// that moves records ahead spoils the receipt of some, which then lie ahead with the run. A record
// off a few seconds back behind an agreeing record jumped to carries no jump (a sound record after
// a gap, then damaged records back: the record back off, the ones behind it agreeing).
inline bool offAhead(const JumpWindow& w) {
  if (stampIs(w.stamps[0], Stamp::kOff)) return true;
  for (size_t k = 0; k < w.run; ++k) {
    if (stampIs(w.stamps[k + 1], Stamp::kOff) && w.after[k] >= w.key) return true;
  }
  return false;
}

// What the stamps say of the run and the records back behind it, where the times alone leave it
// open (`r` the window's chains): the run is the damage when every stamp of it is off and the
// first record back agrees, or when one of its stamps no earlier than the record jumped to is off
// (offAhead()) and the records back all agree, carry the file on past its last kept record (the
// last of them lies past it) and start a chain within one as long as the run's (damage that moves
// records ahead spoils the receipt of some and both times of others alike);
// it is sound when every stamp of it agrees and the first record back is off, unless more of the
// records back agree than the run holds; otherwise (or with no stamps) they say nothing.
enum class StampVerdict { kNothing, kRunIsDamage, kRunIsSound };
inline StampVerdict stampsSay(const JumpWindow& w, const ChainReading& r) {
  const Stamp* stamps = w.stamps;
  if (stamps == nullptr || stamps[w.run + 1] == Stamp::kUnknown) return StampVerdict::kNothing;
  if (stamps[w.run + 1] == Stamp::kAgrees) {
    // Records back that all agree, carry the file on past its last kept record (by the dip's last
    // record: a first one back that lies before it is damage of its own) and start a chain within
    // one as long as the run's.
    const bool carryOn = !w.firstOfFile && w.before != kNoRecord && w.after[w.dipEnd - 1] > w.before &&
                         r.fromDip + 1 >= r.with && allStamps(stamps, w.run + 1, w.dipEnd, Stamp::kAgrees);
    return allStamps(stamps, 0, w.run, Stamp::kOff) || (carryOn && offAhead(w)) ? StampVerdict::kRunIsDamage
                                                                                : StampVerdict::kNothing;
  }
  // The first record back is off: the run is sound unless more of the records back agree than the
  // run holds (the first ones back may be the damage's, the sound ones behind them).
  size_t backAgreeing = 0;
  for (size_t k = w.run; k < w.dipEnd; ++k) backAgreeing += stamps[k + 1] == Stamp::kAgrees;
  return allStamps(stamps, 0, w.run, Stamp::kAgrees) && backAgreeing <= w.run + 1 ? StampVerdict::kRunIsSound
                                                                                    : StampVerdict::kNothing;
}

// The steps of the decision on a jump, in the order of the rules above (1 to 10).
namespace jumpstep {

// 1. A jump with no record back behind it is a sound gap.
inline Verdict nothingComesBack(const JumpWindow& w) {
  return w.run == w.n ? Verdict::kKeepRun : Verdict::kNotDecided;
}

// 2. In a file that stopped decoding, records after the run that are only copies are the damage.
inline Verdict onlyCopiesAfterADecodingError(const JumpWindow& w) {
  return w.endsInError && onlyCopies(w) ? Verdict::kBackIsDamage : Verdict::kNotDecided;
}

// How many of the records after the dip, to the window's end, come back more than
// kOutOfPlaceKey before the record jumped to with their stamps agreeing.
inline size_t agreeingBackBehindTheDip(const JumpWindow& w) {
  const int64_t low = w.key - kOutOfPlaceKey;
  size_t count = 0;
  for (size_t k = w.dipEnd; k < w.n; ++k) count += w.after[k] < low && w.stamps[k + 1] == Stamp::kAgrees;
  return count;
}

// 3. A run of two or more agreeing stamps before records back whose stamps are all off is sound,
//    unless more agreeing records than the run holds come back behind them.
inline Verdict agreeingRunBeforeOffRecords(const JumpWindow& w) {
  const bool runAgrees = w.stamps != nullptr && w.run > 0 && allStamps(w.stamps, 0, w.run, Stamp::kAgrees);
  if (!runAgrees || !allStamps(w.stamps, w.run + 1, w.dipEnd, Stamp::kOff)) return Verdict::kNotDecided;
  return agreeingBackBehindTheDip(w) > w.run + 1 ? Verdict::kNotDecided : Verdict::kBackIsDamage;
}

// Whether the records back and those behind them up to the last that stays back before the record
// jumped to (a stretch that rises past the run and comes back again among them) show damage by
// themselves often enough: a jump back of more than kOutOfPlaceKey, or a stamp off in a window
// whose stamps mostly agree, kJumpsBackOfAStretch times or more and at least once in every three
// records. Sound records there go on in order and agree; damage that sets a run of them ahead
// leaves them so.
inline bool stretchShowsDamage(const JumpWindow& w) {
  const int64_t low = w.key - kOutOfPlaceKey;
  size_t end = w.dipEnd;
  for (size_t k = w.dipEnd; k < w.n; ++k) {
    if (w.after[k] < low) end = k + 1;
  }
  const bool offShows = mostAgree(w.stamps, w.n);
  size_t shows = 0;
  for (size_t k = w.run; k < end; ++k) {
    shows += k > w.run && w.after[k - 1] - w.after[k] > kOutOfPlaceKey;
    shows += offShows && stampIs(w.stamps[k + 1], Stamp::kOff);
  }
  return shows >= kJumpsBackOfAStretch && 3 * shows >= end - w.run;
}

// 4. A dip that lies before the file's trading day, alternates by jumps or repeats one time is the
//    damage.
inline Verdict dipShowsDamageItself(const JumpWindow& w) {
  const size_t length = w.dipEnd - w.run;
  if (length == 0) return Verdict::kNotDecided;
  bool beforeTheDay = w.dayStart != kNoRecord;
  size_t backSteps = 0;
  size_t copies = 0;
  for (size_t k = w.run; k < w.dipEnd; ++k) {
    if (beforeTheDay && w.dayStart - w.after[k] <= kOutOfPlaceKey) beforeTheDay = false;
    if (k > w.run && w.after[k - 1] - w.after[k] > kOutOfPlaceKey) ++backSteps;
    copies += w.after[k] == w.after[w.run];
  }
  if (beforeTheDay) return Verdict::kBackIsDamage;
  // A run of records that say they are sound: a record of a stretch that jumps about may agree.
  if (w.stamps == nullptr || w.run == 0 || !allStamps(w.stamps, 0, w.run, Stamp::kAgrees)) {
    return Verdict::kNotDecided;
  }
  if (backSteps >= kJumpsBackOfAStretch && 3 * backSteps >= length) return Verdict::kBackIsDamage;
  if (stretchShowsDamage(w)) return Verdict::kBackIsDamage;
  const bool oneTime =
      copies == length && length >= kCopiesOfOneTime && length > w.run + 1 && w.dipEnd == w.n && w.open;
  return oneTime ? Verdict::kBackIsDamage : Verdict::kNotDecided;
}

// 5. A dip that stays back, all of it before the previous file's last kept record, is the damage.
inline Verdict backBeforeThePreviousFile(const JumpWindow& w) {
  if (w.dipEnd != w.n || w.floor == kNoRecord) return Verdict::kNotDecided;
  for (size_t k = w.run; k < w.n; ++k) {
    if (w.floor - w.after[k] <= kOutOfPlaceKey) return Verdict::kNotDecided;
  }
  return Verdict::kBackIsDamage;
}

// 6. A dip that stays back to a decoding error is the damage when the run holds more than twice
//    as many records, or when none of it passes the last kept record.
inline Verdict runOutnumbersTheBackAtADecodingError(const JumpWindow& w) {
  if (w.dipEnd != w.n || !w.endsInError) return Verdict::kNotDecided;
  if (2 * (w.n - w.run) < w.run + 1) return Verdict::kBackIsDamage;
  for (size_t k = w.run; k < w.n; ++k) {
    if (w.after[k] > w.before) return Verdict::kNotDecided;
  }
  return Verdict::kBackIsDamage;
}

// 7. A dip that stays back to the end of a cut window: the file goes on without the run.
inline Verdict fileGoesOnWithoutTheRun(const JumpWindow& w) {
  if (w.dipEnd != w.n || !w.open) return Verdict::kNotDecided;
  return w.run + 1 > w.n - w.run ? Verdict::kDropRunUnlessLonger : Verdict::kDropRun;
}

// 8. A dip that reaches the file's end: the longest chains decide, then the stamps, then whether
//    the dip carries the file on past the last kept record.
inline Verdict chainsAtTheFileEnd(const JumpWindow& w) {
  if (w.dipEnd != w.n) return Verdict::kNotDecided;
  const ChainReading r = longestChains(w);
  if (r.without > r.with + 1) return Verdict::kDropRun;
  const StampVerdict said = r.without + 1 >= r.with ? stampsSay(w, r) : StampVerdict::kNothing;
  if (said != StampVerdict::kNothing) {
    return said == StampVerdict::kRunIsDamage ? Verdict::kDropRun : Verdict::kBackIsDamage;
  }
  return r.without >= r.with && w.before != kNoRecord && w.after[w.run] > w.before ? Verdict::kDropRun
                                                                                   : Verdict::kBackIsDamage;
}

// 9. A dip that rises again in sequence past the run's time is the file going on.
inline Verdict dipRisesInSequence(const JumpWindow& w) {
  if (w.dipEnd >= w.n) return Verdict::kNotDecided;
  if (w.after[w.dipEnd] - w.after[w.dipEnd - 1] > kOutOfPlaceKey) return Verdict::kNotDecided;
  // The record it rises to lies within the limit of the run too and may go on from either: a
  // chain through the run longer by more than one than the longest from the records back is left
  // to the chains.
  const ChainReading r = longestChains(w);
  return r.with > r.fromDip + 1 ? Verdict::kNotDecided : Verdict::kDropRun;
}

// 10. A dip that rises again by another jump: the longer chain decides, a tie by the stamps.
inline Verdict chainsAfterARise(const JumpWindow& w) {
  if (w.dipEnd >= w.n) return Verdict::kNotDecided;
  const ChainReading r = longestChains(w);
  if (r.without > r.with + 1) return Verdict::kDropRun;
  return r.without + 1 >= r.with && stampsSay(w, r) == StampVerdict::kRunIsDamage ? Verdict::kDropRun
                                                                                   : Verdict::kBackIsDamage;
}

}  // namespace jumpstep

// Whether a window the look-ahead cut cannot decide a jump its steps keep (verdict `v`), so that
// a longer one is asked (see the rules above): the records back stay back to its end, or nothing
// comes back and every record of the window shows damage by its stamp.
inline bool longerWindowMayTell(const JumpWindow& w, Verdict v) {
  if (!w.open || dropsRun(v)) return false;
  if (w.run < w.n) return w.dipEnd == w.n;
  return w.stamps != nullptr && allStamps(w.stamps, 0, w.n, Stamp::kOff);
}

// Reads the window (its run, its dip and the stamps the chains weigh by) for the steps.
inline void readJumpWindow(JumpWindow* w) {
  w->run = firstBack(w->key, w->after, w->n);
  const int64_t low = w->key - kOutOfPlaceKey;
  size_t m = w->run + 1;
  while (m < w->n && w->after[m] < low) ++m;
  w->dipEnd = w->run == w->n ? w->n : m;
  const bool runAgrees = w->stamps != nullptr && w->run > 0 && w->run < w->n &&
                         allStamps(w->stamps, 0, w->run, Stamp::kAgrees);
  // A run whose stamps are all off (one record's among them) in a window whose stamps mostly
  // agree: the records that are off there show damage, the run's own first.
  const bool windowAgrees = w->stamps != nullptr && w->run < w->n && allStamps(w->stamps, 0, w->run, Stamp::kOff) &&
                            mostAgree(w->stamps, w->n);
  w->weighed = runAgrees || windowAgrees ? w->stamps : nullptr;
}

// The verdict on the jump to w.key (see the rules above): the first step that decides. The run
// holds the record and after[0..w.run) once read.
inline Verdict decideJump(JumpWindow w, size_t* run = nullptr) {
  readJumpWindow(&w);
  if (run != nullptr) *run = w.run;
  using Step = Verdict (*)(const JumpWindow&);
  static constexpr Step kSteps[] = {
      jumpstep::nothingComesBack,          jumpstep::onlyCopiesAfterADecodingError,
      jumpstep::agreeingRunBeforeOffRecords, jumpstep::dipShowsDamageItself,
      jumpstep::backBeforeThePreviousFile,
      jumpstep::runOutnumbersTheBackAtADecodingError, jumpstep::fileGoesOnWithoutTheRun,
      jumpstep::chainsAtTheFileEnd,        jumpstep::dipRisesInSequence,
      jumpstep::chainsAfterARise,
  };
  Verdict v = Verdict::kKeepRun;  // the last step always decides
  for (Step step : kSteps) {
    v = step(w);
    if (v != Verdict::kNotDecided) break;
  }
  return longerWindowMayTell(w, v) ? Verdict::kKeepRunUnlessLonger : v;
}

}  // namespace timepolicy
}  // namespace backtest
}  // namespace qn
