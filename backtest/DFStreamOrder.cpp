#include "backtest/DFStream.h"

#include <algorithm>
#include <cstddef>

namespace qn {
namespace backtest {

// The ordinary streams' order: the heap, and the run of streams that come in rounds.

void DFStreamMplex::push(HeapEntry e) {
  size_t i = heap_.size();
  heap_.push_back(e);
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (!earlier(e, heap_[parent])) break;
    heap_[i] = heap_[parent];
    i = parent;
  }
  heap_[i] = e;
}

// Floyd's descent: walk the hole down to a leaf along the earlier child (one comparison per
// level, chosen without a branch), then let the entry rise from there. A refilled stream's next
// message usually belongs near the bottom, so this beats stopping early with two comparisons
// per level. The entries are reached through a local pointer: a store of an entry could otherwise
// alias the vector's own pointer, which would be read again at every level.
void DFStreamMplex::siftDown(size_t i) { placeBelow(i, heap_[i]); }

void DFStreamMplex::placeBelow(size_t i, const HeapEntry e) {
  HeapEntry* const heap = heap_.data();
  const size_t n = heap_.size();
  const size_t top = i;
  // Down where both children are there, then the one place that may have a left child alone:
  // no level asks whether its right child exists.
  size_t child;
  while ((child = 2 * i + 1) + 1 < n) {
    const HeapEntry* const pair = heap + child;
    const size_t right = size_t(earlier(pair[1], pair[0]));
    heap[i] = pair[right];
    i = child + right;
  }
  if (child < n) {
    heap[i] = heap[child];
    i = child;
  }
  while (i > top) {
    size_t parent = (i - 1) / 2;
    if (!earlier(e, heap[parent])) break;
    heap[i] = heap[parent];
    i = parent;
  }
  heap[i] = e;
}

void DFStreamMplex::runPush(HeapEntry e) {
  if (runSize_ == run_.size()) {
    // Grows only when more streams hold a message than ever before.
    std::vector<HeapEntry> grown(run_.empty() ? 16 : run_.size() * 2);
    for (size_t i = 0; i < runSize_; ++i) grown[i] = runAt(i);
    run_.swap(grown);
    runHead_ = 0;
  }
  run_[(runHead_ + runSize_) & (run_.size() - 1)] = e;
  ++runSize_;
}

// An entry far ahead of the others (a daily timer, a file whose first record comes later) would
// keep every refill after it out of the run: the run's last entries move to the heap when the new
// one belongs before them, up to kRunEvictions of them; beyond that the new one goes to the heap.
// Streams that do not come in rounds (order-by-order data, irregular ticks) would pay for both:
// when more than a quarter of a window's entries miss the run, the run empties into the heap and
// the merge is a heap alone until it tries again. So it is for a few streams, whose heap is shallow.
void DFStreamMplex::insert(HeapEntry e) {
  if (heapOnly_) {
    push(e);
    return;
  }
  size_t evicted = 0;
  for (; runSize_ != 0 && !earlier(runAt(runSize_ - 1), e); ++evicted) {
    if (evicted == kRunEvictions) break;
    push(runAt(runSize_ - 1));
    --runSize_;
  }
  if (evicted == kRunEvictions) {
    push(e);
    ++evicted;
  } else {
    runPush(e);
  }
  runMisses_ += evicted;
  if (++runTries_ == kRunWindow) judgeRun();
}

// The run's first stream refilled. In a round its next message is the latest of all: its entry
// moves from the run's front to its end in one step (a full ring's end is the front's own slot).
void DFStreamMplex::refillRunTop(HeapEntry e) {
  const size_t mask = run_.size() - 1;
  if (runSize_ == 1) {
    run_[runHead_] = e;
  } else if (earlier(run_[(runHead_ + runSize_ - 1) & mask], e)) {
    run_[(runHead_ + runSize_) & mask] = e;
    runHead_ = (runHead_ + 1) & mask;
  } else {
    runPop();
    insert(e);
    return;
  }
  if (++runTries_ == kRunWindow) judgeRun();
}

void DFStreamMplex::judgeRun() {
  const bool few = runSize_ + heap_.size() < kRunMinStreams;
  if (few || runMisses_ * 4 > kRunWindow) {
    while (runSize_ != 0) {
      push(run_[runHead_]);
      runPop();
    }
    heapOnly_ = true;
    if (few) {
      heapOnlyLeft_ = kHeapOnlyMessages;
    } else {
      heapOnlyLeft_ = heapOnlyNext_;
      heapOnlyNext_ = std::min(2 * heapOnlyNext_, kHeapOnlyMessages);
    }
    topInRun_ = false;
  } else {
    heapOnlyNext_ = kHeapOnlyFirst;
  }
  runTries_ = 0;
  runMisses_ = 0;
}

}  // namespace backtest
}  // namespace qn
