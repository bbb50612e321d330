#include "backtest/DFStream.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>

#include "QNBasic/QNLog.h"

namespace qn {
namespace backtest {

DFStreamMplex::DFStreamMplex() = default;
DFStreamMplex::~DFStreamMplex() = default;

bool DFStreamMplex::add(const std::shared_ptr<IHistMStream>& stream) { return queue(stream, nextNumber_++, false); }

bool DFStreamMplex::add(const std::shared_ptr<IHistMStream>& stream, int number) {
  return queue(stream, number, false);
}

bool DFStreamMplex::addDerived(const std::shared_ptr<IHistMStream>& stream, int number) {
  return queue(stream, number, true);
}

bool DFStreamMplex::queue(const std::shared_ptr<IHistMStream>& stream, int number, bool rests) {
  if (!stream || !stream->advance()) {
    QN_LOG_ERROR("create stream fail. " << (stream ? stream->whyNoData() : std::string()));
    return false;
  }
  pendingStreams_.push_back(MsgStreamHolder{nullptr, stream, number, rests});
  return true;
}

// Inline where a derived stream's message is retired: a call and its register saves cost as much
// as the rest itself.
inline void DFStreamMplex::leaveOrRest(uint32_t slot) {
  MsgStreamHolder& h = slots_[slot];
  h.msg = nullptr;
  const size_t at = size_t(int64_t(h.number) - kFirstDerivedStreamSeq);  // past the end when below
  // The usual case, a converting stream that rested here before: its place is still there.
  if (h.rests && at < restSlot_.size() && restSlot_[at] == 0) {
    restSlot_[at] = slot + 1;
    ++resting_;
    // The slot keeps owning the stream; told it is out, it comes back through wake().
    h.stream->outOfManagerControl();
    return;
  }
  leaveOrFirstRest(slot);
}

void DFStreamMplex::leaveOrFirstRest(uint32_t slot) {
  MsgStreamHolder& h = slots_[slot];
  const int64_t at = int64_t(h.number) - kFirstDerivedStreamSeq;
  // Only one stream can rest under a number; one numbered outside the derived range leaves too.
  if (!h.rests || at < 0 || (size_t(at) < restSlot_.size() && restSlot_[size_t(at)] != 0)) {
    std::shared_ptr<IHistMStream> done = std::move(h.stream);
    freeSlots_.push_back(slot);
    done->outOfManagerControl();
    return;
  }
  if (size_t(at) >= restSlot_.size()) restSlot_.resize(size_t(at) + 1, 0);
  restSlot_[size_t(at)] = slot + 1;
  ++resting_;
  h.stream->outOfManagerControl();
}

void DFStreamMplex::releaseResting() {
  for (uint32_t& s : restSlot_) {
    if (s == 0) continue;
    const uint32_t slot = s - 1;
    s = 0;
    std::shared_ptr<IHistMStream> done = std::move(slots_[slot].stream);
    freeSlots_.push_back(slot);
  }
  resting_ = 0;
}

uint32_t DFStreamMplex::takeSlot() {
  if (!freeSlots_.empty()) {
    uint32_t s = freeSlots_.back();
    freeSlots_.pop_back();
    if (!hints_.empty()) hints_[s].clear();
    return s;
  }
  slots_.emplace_back();
  memos_.emplace_back();
  if (!hints_.empty()) hints_.emplace_back();
  return static_cast<uint32_t>(slots_.size() - 1);
}

void DFStreamMplex::dropTop() {
  freeSlots_.push_back(top().slot);
  if (topInRun_) {
    runPop();
  } else {
    popHeap();
  }
}

// The second earliest entry is handed out next unless the top's own next message comes first
// (with many streams it rarely does): the heap top's earlier child, or with a run the run's next
// one or the heap's top when the top is the run's first, else the run's first or that child.
template <bool kRun>
const DFStreamMplex::HeapEntry* DFStreamMplex::secondEntry() const {
  const size_t n = heap_.size();
  // The heap top's earlier child, the heap's second earliest entry.
  const HeapEntry* const child = n > 1 ? &heap_[n > 2 ? 1 + size_t(earlier(heap_[2], heap_[1])) : 1] : nullptr;
  const HeapEntry* second = nullptr;
  if (!kRun || runSize_ == 0) {
    second = child;
  } else {
    const HeapEntry* fromRun = nullptr;
    const HeapEntry* fromHeap = nullptr;
    if (topInRun_) {
      if (runSize_ > 1) fromRun = &runAt(1);
      if (n > 0) fromHeap = &heap_[0];
    } else {
      fromRun = &runAt(0);
      fromHeap = child;
    }
    second = fromRun == nullptr ? fromHeap : fromHeap == nullptr ? fromRun : earlier(*fromHeap, *fromRun) ? fromHeap : fromRun;
  }
  return second;
}

// While the top message is being delivered, bring into the cache what the next step reads: the
// top's stream object (its reader state), which is asked for its next message first; the bytes
// after the top message, where a reader's next record usually starts; the message most likely
// handed out next, with the record behind it; and with streams in rounds the message after that.
// With many streams each of these has long left the cache since the stream's last turn.
namespace {
// The lines of `kBytes` bytes from p on, one prefetch each, written out: a loop of eight would
// cost three times the prefetches' own instructions at every message.
template <size_t kBytes>
inline void prefetchBytes(const char* p) {
#pragma GCC unroll 16
  for (size_t line = 0; line < kBytes; line += 64) __builtin_prefetch(p + line);
}
}  // namespace

template <bool kRun>
void DFStreamMplex::prefetchNext() const {
  const MsgStreamHolder& first = slots_[kRun ? top().slot : heap_.front().slot];
  prefetchBytes<kStreamPrefetchBytes>(reinterpret_cast<const char*>(first.stream.get()));
  const char* after = first.after;
  __builtin_prefetch(after);
  __builtin_prefetch(after + 64);
  const HeapEntry* const second = secondEntry<kRun>();
  if (second != nullptr) {
    // Its consumers (converters, bar builders, execution models) read the whole body, whose
    // lines have left the cache since its stream's last turn.
    const MsgStreamHolder& next = slots_[second->slot];
    prefetchBytes<kMessagePrefetchBytes>(next.msg);
    // And the record behind it, which its stream scans when its turn comes after that: the
    // prefetch made one delivery ahead is too late for a record that has left the cache.
    __builtin_prefetch(next.after);
    __builtin_prefetch(next.after + 64);
    // And what its consumers said they will read of their own.
    if (!hints_.empty()) hints_[second->slot].prefetch();
  }
  // Streams in rounds: the one after that is known too, and its message is further ahead of need.
  if (kRun && topInRun_ && runSize_ > 2) {
    prefetchBytes<kMessagePrefetchBytes>(slots_[runAt(2).slot].msg);
  }
}

// A stream that fails to produce its next message leaves the merge: its share is let go and
// `leave` frees its place (the slot, and the entry when it has one), then the failure goes on.
template <typename Leave>
const char* DFStreamMplex::nextOrLeave(uint32_t slot, Leave&& leave) {
  MsgStreamHolder& h = slots_[slot];
  try {
    return h.stream->next();
  } catch (...) {
    std::shared_ptr<IHistMStream> failed = std::move(h.stream);
    leave();
    throw;
  }
}

// The next message of a stream brought back from rest. Without one it goes back to rest; a
// stream that fails to produce it leaves the merge.
const char* DFStreamMplex::fetchWoken(uint32_t slot) {
  MsgStreamHolder& h = slots_[slot];
  const char* msg = nextOrLeave(slot, [this, slot] { freeSlots_.push_back(slot); });
  if (msg == nullptr) {
    leaveOrRest(slot);
  } else {
    h.msg = msg;
  }
  return msg;
}

void DFStreamMplex::admitPending() {
  // Derived streams brought back from rest: their slots are still theirs. Whatever a first fetch
  // brings back or adds waits for the following advance, like any other late addition. At a bar
  // end every bar stream of a universe comes back at once, in no particular order: they join the
  // derived list together (joinDerived) instead of one insertion each.
  // The usual case: one converting stream brought back by the raw message just handed out, placed
  // without the batch's bookkeeping. What its first fetch brings back waits, as below.
  const bool one = woken_.size() == 1 && pendingStreams_.empty() && joining_.empty();
  if (one) {
    const uint32_t slot = woken_.front();
    woken_.clear();
    if (const char* msg = fetchWoken(slot)) {
      insertDerived(HeapEntry{mergeKeyOf(msg), slots_[slot].number, slot});
    }
    if (pendingStreams_.empty()) return;
  }
  if (!one && !woken_.empty()) {
    const size_t woken = woken_.size();
    size_t i = 0;
    try {
      for (; i < woken; ++i) {
        const uint32_t slot = woken_[i];
        if (const char* msg = fetchWoken(slot)) {
          joining_.push_back(HeapEntry{mergeKeyOf(msg), slots_[slot].number, slot});
        }
      }
    } catch (...) {
      // Those fetched before the failed stream join, and those after it are fetched at the next
      // advance.
      woken_.erase(woken_.begin(), woken_.begin() + static_cast<std::ptrdiff_t>(i + 1));
      joinDerived();
      throw;
    }
    if (woken == woken_.size()) {
      woken_.clear();
    } else {
      woken_.erase(woken_.begin(), woken_.begin() + static_cast<std::ptrdiff_t>(woken));
    }
  }
  admitAdded();
}

void DFStreamMplex::admitAdded() {
  if (!pendingStreams_.empty()) {
    // A stream added from inside a first fetch lands in pendingStreams_ again; take the batch
    // out first so that it waits for the following advance like any other late addition.
    std::vector<MsgStreamHolder> batch;
    batch.swap(pendingStreams_);
    size_t i = 0;
    try {
      for (; i < batch.size(); ++i) {
        MsgStreamHolder& h = batch[i];
        const char* msg = h.stream->next();
        if (msg == nullptr) continue;  // nothing after all: dropped without notice
        uint32_t slot = takeSlot();
        slots_[slot] = MsgStreamHolder{msg, std::move(h.stream), h.number, h.rests, recordAfter(msg)};
        memos_[slot] = StreamMemo();
        const HeapEntry e{mergeKeyOf(msg), h.number, slot};
        if (h.rests || h.number < 0) {
          joining_.push_back(e);
        } else {
          insert(e);
        }
      }
    } catch (...) {
      // As on every other path: the stream that failed leaves (the merge's share goes with the
      // batch), those fetched before it keep their messages, and those not asked yet wait for the
      // next advance, ahead of the streams added since, as they were added before them.
      pendingStreams_.insert(pendingStreams_.begin(),
                             std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(i + 1)),
                             std::make_move_iterator(batch.end()));
      joinDerived();
      throw;
    }
    // Hand the (now empty) storage back so that admissions in steady state reuse its capacity.
    batch.clear();
    if (pendingStreams_.empty()) pendingStreams_.swap(batch);
  }
  joinDerived();
}

// The entries of joining_ join the derived list. One alone is placed by insertDerived; more are
// sorted and merged from the back, so that the thousand bars of one instant cost a sort
// instead of a thousand insertions into the middle. Every entry has its own stream number, so
// the result is the same in either way.
void DFStreamMplex::joinDerived() {
  if (joining_.empty()) return;
  if (joining_.size() == 1) {
    insertDerived(joining_.front());
    joining_.clear();
    return;
  }
  // They usually come back in the order of their numbers already.
  if (!std::is_sorted(joining_.begin(), joining_.end(), earlier)) std::sort(joining_.begin(), joining_.end(), earlier);
  size_t i = derived_.size();
  if (i == derivedHead_ || earlier(derived_.back(), joining_.front())) {
    derived_.insert(derived_.end(), joining_.begin(), joining_.end());
    joining_.clear();
    return;
  }
  size_t j = joining_.size();
  derived_.resize(i + j);
  size_t out = derived_.size();
  while (j > 0) {
    if (i > derivedHead_ && earlier(joining_[j - 1], derived_[i - 1])) {
      derived_[--out] = derived_[--i];
    } else {
      derived_[--out] = joining_[--j];
    }
  }
  joining_.clear();
}

bool DFStreamMplex::advance() {
  if (!pendingStreams_.empty() || !woken_.empty()) admitPending();
  // A message handed out straight away counts until it is retired, as it would at the list's head.
  return !plainEmpty() || derivedHead_ < derived_.size() || from_ == From::kDirect;
}

// Merge order from derivedHead_ on. Usually the list is empty, or the new entry is the latest
// of all: the bars of a whole universe closing at the same instant join in the order of their
// numbers. Both cost nothing to place; anything else is found by halving.
void DFStreamMplex::insertDerived(const HeapEntry& e) {
  if (derived_.empty() || earlier(derived_.back(), e)) {
    derived_.push_back(e);
    return;
  }
  const auto first = derived_.begin() + static_cast<std::ptrdiff_t>(derivedHead_);
  if (derivedHead_ > 0 && earlier(e, *first)) {
    derived_[--derivedHead_] = e;
    return;
  }
  derived_.insert(std::upper_bound(first, derived_.end(), e, earlier), e);
}

void DFStreamMplex::popDerived() {
  if (++derivedHead_ == derived_.size()) {
    derived_.clear();
    derivedHead_ = 0;
  }
}

// A merge without a run takes the heap's own way, with nothing of the run's bookkeeping.
const char* DFStreamMplex::earliest() { return heapOnly_ ? earliestOf<false>() : earliestOf<true>(); }

template <bool kRun>
const char* DFStreamMplex::earliestOf() {
  // At equal times a derived message goes first, whatever the numbers.
  if (kRun) topInRun_ = runSize_ != 0 && (heap_.empty() || earlier(run_[runHead_], heap_.front()));
  const bool none = kRun ? plainEmpty() : heap_.empty();
  const bool derived = derivedHead_ < derived_.size() &&
                       (none || derived_[derivedHead_].key <= (kRun ? top().key : heap_.front().key));
  from_ = derived ? From::kDerived : From::kPlain;
  if (derived) return slots_[derived_[derivedHead_].slot].msg;
  if (none) {
    // Nothing is left to hand out: the resting streams are let go, as a drained stream is.
    if (resting_ != 0) releaseResting();
    return nullptr;
  }
  prefetchNext<kRun>();
  return slots_[kRun ? top().slot : heap_.front().slot].msg;
}

void DFStreamMplex::retireDerived() {
  HeapEntry e = derived_[derivedHead_];
  popDerived();
  MsgStreamHolder& h = slots_[e.slot];
  const char* msg = nextOrLeave(e.slot, [this, &e] { freeSlots_.push_back(e.slot); });
  if (msg != nullptr) {
    h.msg = msg;
    e.key = mergeKeyOf(msg);
    insertDerived(e);
  } else {
    leaveOrRest(e.slot);
  }
}

// As retireDerived, for the entry that no list held. Out of line, so that retire() stays small
// enough to lie inside next() for the plain streams.
__attribute__((noinline)) void DFStreamMplex::retireDirect() {
  const uint32_t slot = direct_.slot;
  from_ = From::kPlain;
  MsgStreamHolder& h = slots_[slot];
  const char* msg = nextOrLeave(slot, [this, slot] { freeSlots_.push_back(slot); });
  if (msg != nullptr) {
    h.msg = msg;
    insertDerived(HeapEntry{mergeKeyOf(msg), h.number, slot});
  } else {
    leaveOrRest(slot);
  }
}

// Refills the stream of the message handed out last, or lets it go when it has no more.
void DFStreamMplex::retire() {
  if (from_ == From::kDirect) {
    retireDirect();
  } else if (from_ == From::kDerived) {
    retireDerived();
  } else if (heapOnly_) {
    refillTop<false>();
  } else {
    refillTop<true>();
  }
}

template <bool kRun>
void DFStreamMplex::refillTop() {
  if (kRun ? plainEmpty() : heap_.empty()) return;
  // The top's fields are read one by one and the refilled entry is made whole from them: a copy
  // whose key is then stored over would be read back across two stores.
  const HeapEntry& t = kRun ? top() : heap_.front();
  const uint32_t slot = t.slot;
  const int32_t number = t.number();
  MsgStreamHolder& h = slots_[slot];
  const char* msg = nextOrLeave(slot, [this] { dropTop(); });
  if (msg != nullptr) {
    h.msg = msg;
    h.after = recordAfter(msg);
    const int64_t key = mergeKeyOf(msg);
    if (!kRun) {
      // Order-by-order data come in bursts of one stock: its next record often goes first again,
      // and the top stays where it is. Otherwise the earlier child moves up and the descent goes
      // on below it.
      HeapEntry* const heap = heap_.data();
      const size_t n = heap_.size();
      const HeapEntry e{key, number, slot};
      const size_t child = n > 2 ? 1 + size_t(earlier(heap[2], heap[1])) : 1;
      if (n > 1 && earlier(heap[child], e)) {
        heap[0] = heap[child];
        placeBelow(child, e);
      } else {
        heap[0] = e;
      }
      heapOnly_ = --heapOnlyLeft_ != 0;
    } else if (topInRun_) {
      refillRunTop(HeapEntry{key, number, slot});
    } else {
      popHeap();
      insert(HeapEntry{key, number, slot});
    }
  } else {
    std::shared_ptr<IHistMStream> done = std::move(h.stream);
    h.msg = nullptr;
    dropTop();
    done->outOfManagerControl();
  }
}

const char* DFStreamMplex::next() {
  if (firstNext_) {
    firstNext_ = false;
    const char* first = earliest();
    handedOut_ = first != nullptr;
    return first;
  }
  // The message handed out last is retired once: when a refill or an admission below throws,
  // the call after it goes on from there instead of retiring another stream's message unseen.
  if (handedOut_) {
    handedOut_ = false;
    retire();
  }
  if (!pendingStreams_.empty() || !woken_.empty()) {
    if (const char* msg = handOverWoken()) {
      handedOut_ = true;
      return msg;
    }
  }
  const char* msg = earliest();
  handedOut_ = msg != nullptr;
  return msg;
}

// After a raw message that one converting stream turned into one message of its time, that
// stream alone comes back. admitPending would fetch its message into the empty derived list and
// earliest() hand it out, being no later than any other stream's: here it is handed out at once.
// Any other case (more joiners, derived messages waiting, a joiner added by the fetch, a message
// later than another stream's) goes the general way, with the same outcome.
const char* DFStreamMplex::handOverWoken() {
  if (woken_.size() != 1 || !pendingStreams_.empty() || !joining_.empty() || derivedHead_ != derived_.size()) {
    admitPending();
    return nullptr;
  }
  const uint32_t slot = woken_.front();
  woken_.clear();
  // fetchWoken() written out: the usual step, without a call.
  MsgStreamHolder& h = slots_[slot];
  const char* msg = nextOrLeave(slot, [this, slot] { freeSlots_.push_back(slot); });
  if (msg != nullptr) {
    h.msg = msg;
    const HeapEntry e{mergeKeyOf(msg), h.number, slot};
    if (pendingStreams_.empty() && woken_.empty()) {
      const bool first =
          (runSize_ == 0 || e.key <= run_[runHead_].key) && (heap_.empty() || e.key <= heap_.front().key);
      if (first) {
        direct_ = e;
        from_ = From::kDirect;
        return msg;
      }
    }
    insertDerived(e);
  } else {
    leaveOrRest(slot);
  }
  // As admitPending's path for one woken stream goes on: the woken ones wait for the next step.
  if (!pendingStreams_.empty()) admitAdded();
  return nullptr;
}

void DFStreamMplex::startHints() { hints_.resize(slots_.size()); }

const StreamHints* DFStreamMplex::hintsFetchedAhead() const {
  if (!handedOut_ || from_ != From::kPlain || hints_.empty()) return nullptr;
  const HeapEntry* second = heapOnly_ ? secondEntry<false>() : secondEntry<true>();
  return second != nullptr ? &hints_[second->slot] : nullptr;
}

}  // namespace backtest
}  // namespace qn
