// qn::backtest::jumpdecision: the decision on a jump, a record more than kOutOfPlaceSeconds later
// than the last record kept from its file (a sound gap, or damage). It is decided with the records
// on both sides of it (a JumpWindow): the one before (the last kept) and the records after it in
// its file, as many as the reader's look-ahead holds (64 at first, more where those cannot
// decide) or up to the file's end. The window is read once (readJumpWindow(): the first record
// back, the chains of records in order, the copies, the stamps) and decideJump() asks the steps
// below in their order, each a function over the window and its reading with its rule in short
// (docs/out-of-place.md has the rules in full, with examples); the first that decides gives the
// verdict: the run is kept (a gap), the run is dropped, or the records back are the damage (kept
// too, delivered at the clock's time).
//    1. step::nothingComesBack: a jump with no record back behind it is a sound gap.
//    2. step::onlyCopiesAfterADecodingError: only copies after the run in a file that stopped
//       decoding.
//    3. step::agreeingRunBeforeOffRecords: an agreeing run before records back that are off.
//    4. step::dipShowsDamageItself: records back before the day, jumping about, or one time.
//    5. step::backBeforeThePreviousFile: records back before the previous file's last record.
//    6. step::runOutnumbersTheBackAtADecodingError: records back to a decoding error.
//    7. step::fileGoesOnWithoutTheRun: records back to the end of a cut window.
//    8. step::chainsAtTheFileEnd: records back to the file's end: chains, then stamps.
//    9. step::dipRisesInSequence: records back that rise in sequence to just before the run.
//   10. step::chainsAfterARise: records back that rise by another jump: chains, then stamps.
// A window the look-ahead cut that cannot decide asks for a longer one (longerWindowMayTell()).
// Pure functions of the window only; owns nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "backtest/TimePolicy.h"

namespace qn {
namespace backtest {
namespace jumpdecision {

using timepolicy::kNoRecord;
using timepolicy::kOutOfPlaceKey;

// What a record's own fields say of its receipt time (the record's stamp): nothing (kUnknown: its
// type carries no exchange time), that its exchange time agrees (no more than kOutOfPlaceSeconds
// apart, or whole days apart give or take that: timepolicy::wholeDaysFromReceipt()), or that the
// record shows damage by itself (kOff: one of the two times is off; kBroken: the record is broken,
// of a type no message has or shorter than its type). Sound records of a product either agree or
// are all off alike; a changed byte mostly spoils one time only. A broken record reads as off
// everywhere (stampIs()) but in the chains' lengths, where it counts for nothing.
enum class Stamp : int8_t { kUnknown, kAgrees, kOff, kBroken };
// Whether stamp `s` is `want`, a broken record's being off too.
constexpr bool stampIs(Stamp s, Stamp want) { return s == want || (want == Stamp::kOff && s == Stamp::kBroken); }
// The stamp of a record received at `key` whose exchange time is `exchangeKey`.
Stamp stampOf(int64_t key, int64_t exchangeKey);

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

// The window a jump is decided with: the record jumped to, the records on both sides of it and
// what is known of the file there. Points at the caller's records and stamps.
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
};

// The longest-chain reading of a window: how many records the longest chain of records in order
// (each no more than kOutOfPlaceKey before the one it follows, the first not before the last
// kept record) holds with the record (`with`, 0 when none reaches the window's end) and without
// it. When the file goes on behind the window but no chain reaches its last records (they are
// damaged too), the chains may end anywhere. With JumpReading::weighed, a record whose stamp is
// off counts for nothing in a chain's length: it shows damage by itself. A broken record
// (Stamp::kBroken) counts for nothing in any window: it is no record of the file.
struct ChainReading {
  int with = 0;
  int without = 0;
  int fromDip = 0;  // the longest without it that starts at a record back or behind them
};

// What a window reads as, read once (readJumpWindow()) for every step.
struct JumpReading {
  // The run: the record and after[0..run), up to the first record back (firstBack(); n when
  // none); the dip (the records back): after[run..dipEnd), up to the first that lies no more
  // than kOutOfPlaceKey before the record.
  size_t run = 0;
  size_t dipEnd = 0;
  // The stretch: the dip and the records behind it up to the last that comes back more than
  // kOutOfPlaceKey before the record (a stretch that rises past the run and comes back again
  // among them): after[run..stretchEnd).
  size_t stretchEnd = 0;
  // The run's stamps, the record's among them, all agree (a run of one or more after the record).
  bool runAgrees = false;
  // More of the window's stamps agree than are off: the product's sound records agree, and those
  // that are off show damage (of a product whose records are all off alike, a damaged one may
  // agree by chance: it is one among many).
  bool mostAgree = false;
  // The stamps the chains weigh records by: those of an agreeing run's window, of a run holding
  // one record off, the others agreeing, before a dip most of whose stamps are off (one changed
  // byte spoils one record's exchange time: the run still says it is sound), or of a window whose
  // stamps mostly agree behind a run whose stamps are all off (the records that are off there
  // show damage, the run's own first); else none.
  const Stamp* weighed = nullptr;
  // The chains (read when something comes back).
  ChainReading chains;
  // Every record after the run is a copy or shows damage by itself (read when the file stopped
  // decoding): it carries the whole second of the last kept record, of the record jumped to or of
  // one of the run's (damage copies earlier records, often with their fraction of a second
  // spoiled), or a time that at least three of them carry exactly (copies of one record); or its
  // stamp is off.
  bool onlyCopies = false;
};

// Reads the window for the steps: n log n steps in its records.
JumpReading readJumpWindow(const JumpWindow& w);

// What a step of the decision says: nothing (the next step decides), the run is sound (a gap),
// the records back are the damage (the run is kept), the run is the damage, or the run is the
// damage unless a longer window shows the file's end (the caller may look further). And, from the
// window as a whole rather than a step, the run is kept unless a longer window shows otherwise.
enum class Verdict { kNotDecided, kKeepRun, kBackIsDamage, kDropRun, kDropRunUnlessLonger, kKeepRunUnlessLonger };

// Whether a verdict drops the run.
constexpr bool dropsRun(Verdict v) { return v == Verdict::kDropRun || v == Verdict::kDropRunUnlessLonger; }

// The steps of the decision, in their order (decideJump() asks them so). Each comment is the
// step's rule in short; docs/out-of-place.md gives each in full, with an example of each shape.
namespace step {

// 1. A jump with no record back behind it is a sound gap: kept. Records back (more than
//    kOutOfPlaceSeconds before both the record and the one before it) make a run and a dip.
Verdict nothingComesBack(const JumpWindow& w, const JumpReading& r);

// 2. In a file that stopped decoding, records after the run that only copy a time decoded before
//    (JumpReading::onlyCopies) or whose stamps are off: the records back are the damage.
Verdict onlyCopiesAfterADecodingError(const JumpWindow& w, const JumpReading& r);

// 3. A run of two or more agreeing stamps before records back all off (but one, among more off
//    than the run) is kept, unless more agreeing than the run come back behind the dip.
Verdict agreeingRunBeforeOffRecords(const JumpWindow& w, const JumpReading& r);

// 4. Records back that show damage themselves (before the file's trading day; back by jumps
//    kJumpsBackOfAStretch times, once in three; copies of one time) are the damage, however many.
Verdict dipShowsDamageItself(const JumpWindow& w, const JumpReading& r);

// 5. A dip back to the window's end, all more than kOutOfPlaceSeconds before the previous file's
//    last kept record: the records back are the damage.
Verdict backBeforeThePreviousFile(const JumpWindow& w, const JumpReading& r);

// 6. A dip back to where the file stopped decoding: the records back are the damage when the run
//    holds more than twice as many, or when none passes the last kept record.
Verdict runOutnumbersTheBackAtADecodingError(const JumpWindow& w, const JumpReading& r);

// 7. A dip back to the end of a window the look-ahead cut: the file goes on without the run,
//    which is dropped (after a longer look when the run holds more records than the dip).
Verdict fileGoesOnWithoutTheRun(const JumpWindow& w, const JumpReading& r);

// 8. A dip to the file's end: the longest chain of records in order is the file; within one of
//    each other the stamps decide, else the run goes when the dip is later than the last kept.
Verdict chainsAtTheFileEnd(const JumpWindow& w, const JumpReading& r);

// 9. A dip that rises in sequence to within kOutOfPlaceSeconds before the record is the file
//    going on: the run is dropped, unless its chain is longer by more than one.
Verdict dipRisesInSequence(const JumpWindow& w, const JumpReading& r);

// 10. A dip that rises again by another jump: whichever of the run and the records back leaves
//     the longer chain is the file; within one, the stamps decide as in step 8.
Verdict chainsAfterARise(const JumpWindow& w, const JumpReading& r);

}  // namespace step

// When a window the look-ahead cut cannot decide, the reader looks further, each window twice as
// long as the last, up to kMaxJumpWindow records, and the longest it reached decides: a run the
// steps keep (verdict `v`) while the records back stay back to the window's end (they may be a
// damaged stretch with the file behind it, or the file going on without the run), or a run that
// reaches the window's end with every stamp in it off (a long damaged run, the file coming back
// behind it; once such a look finds nothing back to the longest or to the file's end, the file's
// records are off alike and its later runs are not looked past for it). Sound data decides in the
// first window: after a gap nothing comes back, and its stamps agree (or say nothing).
bool longerWindowMayTell(const JumpWindow& w, const JumpReading& r, Verdict v);

// The verdict on the jump to w.key: the first step that decides, or kKeepRunUnlessLonger where a
// longer window may tell. `*run`, when asked, is how many records after the record go with it.
Verdict decideJump(const JumpWindow& w, size_t* run = nullptr);

}  // namespace jumpdecision
}  // namespace backtest
}  // namespace qn
