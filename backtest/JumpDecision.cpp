#include "backtest/JumpDecision.h"

#include <algorithm>
#include <memory>

namespace qn {
namespace backtest {
namespace jumpdecision {

Stamp stampOf(int64_t key, int64_t exchangeKey) {
  const int64_t apart = exchangeKey - key;
  if (apart <= kOutOfPlaceKey && -apart <= kOutOfPlaceKey) return Stamp::kAgrees;
  return timepolicy::wholeDaysFromReceipt(key, exchangeKey, kOutOfPlaceKey) != 0 ? Stamp::kAgrees : Stamp::kOff;
}

namespace {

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

// Whether every one of stamps[from..to] is `stamp` (stampIs()).
bool allStamps(const Stamp* stamps, size_t from, size_t to, Stamp stamp) {
  for (size_t i = from; i <= to; ++i) {
    if (!stampIs(stamps[i], stamp)) return false;
  }
  return true;
}

// Whether more of stamps[0..n] agree than are off (JumpReading::mostAgree).
bool mostAgree(const Stamp* stamps, size_t n) {
  size_t agree = 0, off = 0;
  for (size_t i = 0; i <= n; ++i) {
    agree += stamps[i] == Stamp::kAgrees;
    off += stampIs(stamps[i], Stamp::kOff);
  }
  return agree > off;
}

// The chains of the window (ChainReading) whose run is the record and after[0..run), the records
// weighed by `weighed`.
ChainReading longestChains(const JumpWindow& w, size_t run, const Stamp* weighed) {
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
    return weighed != nullptr && stampIs(weighed[i], Stamp::kOff) ? 0 : 1;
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
    if (i > run && chain[i] > r.fromDip) r.fromDip = chain[i];
  }
  if (w.open && !reached) {
    JumpWindow ended = w;
    ended.open = false;
    return longestChains(ended, run, weighed);
  }
  return r;
}

// Whether every one of the records after the run is a copy (JumpReading::onlyCopies).
bool onlyCopies(const JumpWindow& w, size_t run) {
  // The run's seconds and the times after it, sorted: each record asks them in log n steps.
  WindowScratch<int64_t> secondRoom(run);
  WindowScratch<int64_t> timeRoom(w.n - run);
  int64_t* runSeconds = secondRoom.get();
  int64_t* times = timeRoom.get();
  const size_t rest = w.n - run;
  for (size_t i = 0; i < run; ++i) runSeconds[i] = timepolicy::keySeconds(w.after[i]);
  std::sort(runSeconds, runSeconds + run);
  std::copy(w.after + run, w.after + w.n, times);
  std::sort(times, times + rest);
  for (size_t k = run; k < w.n; ++k) {
    if (w.stamps != nullptr && stampIs(w.stamps[k + 1], Stamp::kOff)) continue;
    const int64_t second = timepolicy::keySeconds(w.after[k]);
    if (second == timepolicy::keySeconds(w.before) || second == timepolicy::keySeconds(w.key)) continue;
    if (std::binary_search(runSeconds, runSeconds + run, second)) continue;
    const auto same = std::equal_range(times, times + rest, w.after[k]);
    if (same.second - same.first < 3) return false;
  }
  return true;
}

// Whether a record of the run whose stamp is off lies no earlier than the record jumped to: damage
// that moves records ahead spoils the receipt of some, which then lie ahead with the run. A record
// off a few seconds back behind an agreeing record jumped to carries no jump (a sound record after
// a gap, then damaged records back: the record back off, the ones behind it agreeing).
bool offAhead(const JumpWindow& w, const JumpReading& r) {
  if (stampIs(w.stamps[0], Stamp::kOff)) return true;
  for (size_t k = 0; k < r.run; ++k) {
    if (stampIs(w.stamps[k + 1], Stamp::kOff) && w.after[k] >= w.key) return true;
  }
  return false;
}

// What the stamps say of the run and the records back behind it, where the times alone leave it
// open: the run is the damage when every stamp of it is off and the first record back agrees, or
// when one of its stamps no earlier than the record jumped to is off (offAhead()) and the records
// back all agree, carry the file on past its last kept record (the last of them lies past it) and
// start a chain within one as long as the run's (damage that moves records ahead spoils the
// receipt of some and both times of others alike); it is sound when every stamp of it agrees and
// the first record back is off, unless more of the records back agree than the run holds;
// otherwise (or with no stamps) they say nothing.
enum class StampVerdict { kNothing, kRunIsDamage, kRunIsSound };
StampVerdict stampsSay(const JumpWindow& w, const JumpReading& r) {
  const Stamp* stamps = w.stamps;
  if (stamps == nullptr || stamps[r.run + 1] == Stamp::kUnknown) return StampVerdict::kNothing;
  if (stamps[r.run + 1] == Stamp::kAgrees) {
    // Records back that all agree, carry the file on past its last kept record (by the dip's last
    // record: a first one back that lies before it is damage of its own) and start a chain within
    // one as long as the run's.
    const bool carryOn = !w.firstOfFile && w.before != kNoRecord && w.after[r.dipEnd - 1] > w.before &&
                         r.chains.fromDip + 1 >= r.chains.with &&
                         allStamps(stamps, r.run + 1, r.dipEnd, Stamp::kAgrees);
    return allStamps(stamps, 0, r.run, Stamp::kOff) || (carryOn && offAhead(w, r)) ? StampVerdict::kRunIsDamage
                                                                                    : StampVerdict::kNothing;
  }
  // The first record back is off: the run is sound unless more of the records back agree than the
  // run holds (the first ones back may be the damage's, the sound ones behind them).
  size_t backAgreeing = 0;
  for (size_t k = r.run; k < r.dipEnd; ++k) backAgreeing += stamps[k + 1] == Stamp::kAgrees;
  return allStamps(stamps, 0, r.run, Stamp::kAgrees) && backAgreeing <= r.run + 1 ? StampVerdict::kRunIsSound
                                                                                    : StampVerdict::kNothing;
}

// How many of the records after the dip, to the window's end, come back more than
// kOutOfPlaceKey before the record jumped to with their stamps agreeing.
size_t agreeingBackBehindTheDip(const JumpWindow& w, const JumpReading& r) {
  const int64_t low = w.key - kOutOfPlaceKey;
  size_t count = 0;
  for (size_t k = r.dipEnd; k < w.n; ++k) count += w.after[k] < low && w.stamps[k + 1] == Stamp::kAgrees;
  return count;
}

// Whether a record shows damage by itself among the records back: a stamp off in a window whose
// stamps mostly agree.
bool offAmongAgreeing(const JumpWindow& w, const JumpReading& r, size_t k) {
  return r.mostAgree && stampIs(w.stamps[k + 1], Stamp::kOff);
}

// Whether the stretch of the records back (after[run..stretchEnd)) shows damage by itself often
// enough: the records that jump back by more than kOutOfPlaceKey from the record before them, or
// whose stamp is off in a window whose stamps mostly agree, each counted once, kJumpsBackOfAStretch
// or more and at least one in every three records; unless the records that show nothing, more of
// them than show damage, go on in sequence (each within kOutOfPlaceKey of the last before it):
// those are the file, and a sound record in order that agrees is no damage because damaged
// records lie around it (one changed byte moves one record). Damage that sets a run of sound
// records ahead leaves them so.
bool stretchShowsDamage(const JumpWindow& w, const JumpReading& r) {
  const size_t end = r.stretchEnd;
  size_t shows = 0;
  size_t nothing = 0;
  bool inSequence = true;
  int64_t last = kNoRecord;  // the last record that showed nothing
  for (size_t k = r.run; k < end; ++k) {
    if ((k > r.run && w.after[k - 1] - w.after[k] > kOutOfPlaceKey) || offAmongAgreeing(w, r, k)) {
      ++shows;
      continue;
    }
    if (last != kNoRecord && (w.after[k] - last > kOutOfPlaceKey || last - w.after[k] > kOutOfPlaceKey)) {
      inSequence = false;
    }
    last = w.after[k];
    ++nothing;
  }
  const bool theFile = inSequence && nothing > shows;
  return shows >= kJumpsBackOfAStretch && 3 * shows >= end - r.run && !theFile;
}

// Whether the run holds one record whose stamp is off, the others agreeing, before a dip most of
// whose stamps are off (JumpReading::weighed).
bool oneOffBeforeAnOffDip(const JumpWindow& w, const JumpReading& r) {
  if (w.stamps == nullptr || r.run == 0 || r.run == w.n) return false;
  size_t runOff = 0, runAgree = 0, dipOff = 0, dipAgree = 0;
  for (size_t i = 0; i <= r.run; ++i) {
    runOff += stampIs(w.stamps[i], Stamp::kOff);
    runAgree += w.stamps[i] == Stamp::kAgrees;
  }
  for (size_t k = r.run; k < r.dipEnd; ++k) {
    dipOff += stampIs(w.stamps[k + 1], Stamp::kOff);
    dipAgree += w.stamps[k + 1] == Stamp::kAgrees;
  }
  return runOff == 1 && runAgree == r.run && dipOff > dipAgree;
}

// Whether the stamps of the records back are all off, or all but one that agrees by chance among
// more records off than the run holds (damage that moves a stretch's two times apart moves one
// record's alike now and then).
bool dipOff(const JumpWindow& w, const JumpReading& r) {
  size_t off = 0, agree = 0;
  for (size_t k = r.run; k < r.dipEnd; ++k) {
    off += stampIs(w.stamps[k + 1], Stamp::kOff);
    agree += w.stamps[k + 1] == Stamp::kAgrees;
  }
  const size_t length = r.dipEnd - r.run;
  return off == length || (agree == 1 && off + 1 == length && off > r.run + 1);
}

}  // namespace

JumpReading readJumpWindow(const JumpWindow& w) {
  JumpReading r;
  r.run = firstBack(w.key, w.after, w.n);
  const int64_t low = w.key - kOutOfPlaceKey;
  size_t m = r.run + 1;
  while (m < w.n && w.after[m] < low) ++m;
  r.dipEnd = r.run == w.n ? w.n : m;
  r.stretchEnd = r.dipEnd;
  for (size_t k = r.dipEnd; k < w.n; ++k) {
    if (w.after[k] < low) r.stretchEnd = k + 1;
  }
  r.runAgrees = w.stamps != nullptr && r.run > 0 && allStamps(w.stamps, 0, r.run, Stamp::kAgrees);
  r.mostAgree = w.stamps != nullptr && mostAgree(w.stamps, w.n);
  const bool runOff = w.stamps != nullptr && allStamps(w.stamps, 0, r.run, Stamp::kOff);
  const bool comesBack = r.run < w.n;
  r.weighed = comesBack && (r.runAgrees || (runOff && r.mostAgree) || oneOffBeforeAnOffDip(w, r)) ? w.stamps
                                                                                                   : nullptr;
  if (comesBack) r.chains = longestChains(w, r.run, r.weighed);
  r.onlyCopies = w.endsInError && onlyCopies(w, r.run);
  return r;
}

namespace step {

Verdict nothingComesBack(const JumpWindow& w, const JumpReading& r) {
  return r.run == w.n ? Verdict::kKeepRun : Verdict::kNotDecided;
}

Verdict onlyCopiesAfterADecodingError(const JumpWindow& w, const JumpReading& r) {
  return w.endsInError && r.onlyCopies ? Verdict::kBackIsDamage : Verdict::kNotDecided;
}

Verdict agreeingRunBeforeOffRecords(const JumpWindow& w, const JumpReading& r) {
  if (!r.runAgrees || !dipOff(w, r)) return Verdict::kNotDecided;
  return agreeingBackBehindTheDip(w, r) > r.run + 1 ? Verdict::kNotDecided : Verdict::kBackIsDamage;
}

Verdict dipShowsDamageItself(const JumpWindow& w, const JumpReading& r) {
  const size_t length = r.dipEnd - r.run;
  if (length == 0) return Verdict::kNotDecided;
  size_t backSteps = 0;
  size_t copies = 0;
  for (size_t k = r.run; k < r.dipEnd; ++k) {
    if (k > r.run && w.after[k - 1] - w.after[k] > kOutOfPlaceKey) ++backSteps;
    copies += w.after[k] == w.after[r.run];
  }
  // Every record back, the dip's and those behind it up to the stretch's end, before the day.
  const int64_t low = w.key - kOutOfPlaceKey;
  bool beforeTheDay = w.dayStart != kNoRecord;
  for (size_t k = r.run; beforeTheDay && k < r.stretchEnd; ++k) {
    if (w.after[k] < low && w.dayStart - w.after[k] <= kOutOfPlaceKey) beforeTheDay = false;
  }
  if (beforeTheDay) return Verdict::kBackIsDamage;
  // A run of records that say they are sound: a record of a stretch that jumps about may agree.
  if (!r.runAgrees) return Verdict::kNotDecided;
  if (backSteps >= kJumpsBackOfAStretch && 3 * backSteps >= length) return Verdict::kBackIsDamage;
  if (stretchShowsDamage(w, r)) return Verdict::kBackIsDamage;
  const bool oneTime =
      copies == length && length >= kCopiesOfOneTime && length > r.run + 1 && r.dipEnd == w.n && w.open;
  return oneTime ? Verdict::kBackIsDamage : Verdict::kNotDecided;
}

Verdict backBeforeThePreviousFile(const JumpWindow& w, const JumpReading& r) {
  if (r.dipEnd != w.n || w.floor == kNoRecord) return Verdict::kNotDecided;
  for (size_t k = r.run; k < w.n; ++k) {
    if (w.floor - w.after[k] <= kOutOfPlaceKey) return Verdict::kNotDecided;
  }
  return Verdict::kBackIsDamage;
}

Verdict runOutnumbersTheBackAtADecodingError(const JumpWindow& w, const JumpReading& r) {
  if (r.dipEnd != w.n || !w.endsInError) return Verdict::kNotDecided;
  if (2 * (w.n - r.run) < r.run + 1) return Verdict::kBackIsDamage;
  for (size_t k = r.run; k < w.n; ++k) {
    if (w.after[k] > w.before) return Verdict::kNotDecided;
  }
  return Verdict::kBackIsDamage;
}

Verdict fileGoesOnWithoutTheRun(const JumpWindow& w, const JumpReading& r) {
  if (r.dipEnd != w.n || !w.open) return Verdict::kNotDecided;
  return r.run + 1 > w.n - r.run ? Verdict::kDropRunUnlessLonger : Verdict::kDropRun;
}

Verdict chainsAtTheFileEnd(const JumpWindow& w, const JumpReading& r) {
  if (r.dipEnd != w.n) return Verdict::kNotDecided;
  const ChainReading& c = r.chains;
  if (c.without > c.with + 1) return Verdict::kDropRun;
  const StampVerdict said = c.without + 1 >= c.with ? stampsSay(w, r) : StampVerdict::kNothing;
  if (said != StampVerdict::kNothing) {
    return said == StampVerdict::kRunIsDamage ? Verdict::kDropRun : Verdict::kBackIsDamage;
  }
  return c.without >= c.with && w.before != kNoRecord && w.after[r.run] > w.before ? Verdict::kDropRun
                                                                                   : Verdict::kBackIsDamage;
}

Verdict dipRisesInSequence(const JumpWindow& w, const JumpReading& r) {
  if (r.dipEnd >= w.n) return Verdict::kNotDecided;
  if (w.after[r.dipEnd] - w.after[r.dipEnd - 1] > kOutOfPlaceKey) return Verdict::kNotDecided;
  return r.chains.with > r.chains.fromDip + 1 ? Verdict::kNotDecided : Verdict::kDropRun;
}

Verdict chainsAfterARise(const JumpWindow& w, const JumpReading& r) {
  if (r.dipEnd >= w.n) return Verdict::kNotDecided;
  const ChainReading& c = r.chains;
  if (c.without > c.with + 1) return Verdict::kDropRun;
  return c.without + 1 >= c.with && stampsSay(w, r) == StampVerdict::kRunIsDamage ? Verdict::kDropRun
                                                                                   : Verdict::kBackIsDamage;
}

}  // namespace step

bool longerWindowMayTell(const JumpWindow& w, const JumpReading& r, Verdict v) {
  if (!w.open || dropsRun(v)) return false;
  if (r.run < w.n) return r.dipEnd == w.n;
  return w.stamps != nullptr && allStamps(w.stamps, 0, w.n, Stamp::kOff);
}

Verdict decideJump(const JumpWindow& w, size_t* run) {
  const JumpReading r = readJumpWindow(w);
  if (run != nullptr) *run = r.run;
  using Step = Verdict (*)(const JumpWindow&, const JumpReading&);
  static constexpr Step kSteps[] = {
      step::nothingComesBack,
      step::onlyCopiesAfterADecodingError,
      step::agreeingRunBeforeOffRecords,
      step::dipShowsDamageItself,
      step::backBeforeThePreviousFile,
      step::runOutnumbersTheBackAtADecodingError,
      step::fileGoesOnWithoutTheRun,
      step::chainsAtTheFileEnd,
      step::dipRisesInSequence,
      step::chainsAfterARise,
  };
  Verdict v = Verdict::kKeepRun;  // the last step always decides
  for (Step s : kSteps) {
    v = s(w, r);
    if (v != Verdict::kNotDecided) break;
  }
  return longerWindowMayTell(w, r, v) ? Verdict::kKeepRunUnlessLonger : v;
}

}  // namespace jumpdecision
}  // namespace backtest
}  // namespace qn
