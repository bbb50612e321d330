#include "backtest/LookAhead.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "QNBasic/QNMessage.h"
#include "dfview/RecordScan.h"

namespace qn {
namespace backtest {

// The copies and where each starts; allocated together on the first copy, both grown with the
// windows asked (the bytes double, the starts to the window's records), never shrunk.
struct LookAhead::Queue {
  std::unique_ptr<uint64_t[]> bytes;
  size_t capacity = 0;  // in bytes
  size_t used = 0;
  std::unique_ptr<size_t[]> offset;
  size_t offsets = 0;  // room in offset
  std::string error;   // the text of the read error met reading ahead
  NextFile next;
  char* base() { return reinterpret_cast<char*>(bytes.get()); }
  // Room for `n` starts, keeping the first `kept`.
  void holdStarts(size_t n, size_t kept) {
    if (n <= offsets) return;
    std::unique_ptr<size_t[]> grown(new size_t[n]);
    if (kept > 0) std::memcpy(grown.get(), offset.get(), kept * sizeof(size_t));
    offset = std::move(grown);
    offsets = n;
  }
};

LookAhead::LookAhead() = default;

LookAhead::~LookAhead() { delete queue_; }

LookAhead::Queued LookAhead::take() {
  Queued item{Queued::Kind::kSource, nullptr, nullptr, nullptr};
  if (nextPending_ && head_ >= nextAt_) {
    nextPending_ = false;
    fileEndDamaged_ = nextEndDamaged_;
    item.kind = Queued::Kind::kNextFile;
    item.next = &queue_->next;
    return item;
  }
  if (head_ < count_) {
    fromQueue_ = true;
    item.kind = Queued::Kind::kRecord;
    item.record = queue_->base() + queue_->offset[head_++];
    return item;
  }
  emptied();
  const End end = end_;
  end_ = End::kNone;
  if (end == End::kEnd) item.kind = Queued::Kind::kEnd;
  if (end == End::kError) {
    item.kind = Queued::Kind::kError;
    item.error = &queue_->error;
  }
  return item;
}

void LookAhead::emptied() {
  count_ = 0;
  head_ = 0;
  if (queue_ != nullptr) queue_->used = 0;
  fromQueue_ = false;
}

void LookAhead::enqueue(const char* record) {
  if (queue_ == nullptr) queue_ = new Queue;
  Queue& q = *queue_;
  // Room for the window's starts grows with the windows asked (kWindow + 1 at first).
  if (count_ == q.offsets) q.holdStarts(std::max<size_t>(2 * q.offsets, kWindow + 1), count_);
  const size_t len = sizeof(qn::message_hdr_t) + qn::detail::loadU32(record + offsetof(qn::message_hdr_t, size));
  const size_t step = (len + sizeof(uint64_t) - 1) & ~(sizeof(uint64_t) - 1);
  if (q.used + step > q.capacity) {
    const size_t bytes = std::max<size_t>(2 * (q.used + step), 16384);
    std::unique_ptr<uint64_t[]> grown(new uint64_t[bytes / sizeof(uint64_t)]);
    if (q.used > 0) std::memcpy(grown.get(), q.bytes.get(), q.used);
    q.bytes = std::move(grown);
    q.capacity = bytes;
  }
  std::memcpy(q.base() + q.used, record, len);
  q.offset[count_++] = q.used;
  q.used += step;
}

void LookAhead::fill(Source& source, const char* record, size_t want) {
  if (fromQueue_) {
    // The record is the queue's last handed out: what lies before it goes.
    Queue& q = *queue_;
    const uint32_t first = head_ - 1;
    const size_t from = q.offset[first];
    std::memmove(q.base(), q.base() + from, q.used - from);
    for (uint32_t k = first; k < count_; ++k) q.offset[k - first] = q.offset[k] - from;
    count_ -= first;
    q.used -= from;
    if (nextPending_) nextAt_ -= first;
  } else {
    // The source's record: it may move or overwrite it when it decodes on.
    count_ = 0;
    if (queue_ != nullptr) queue_->used = 0;
    enqueue(record);
  }
  head_ = 1;
  fromQueue_ = true;
  while (count_ - head_ < want && end_ == End::kNone &&
         (count_ - head_ < kWindow || queue_->used < kLongWindowBytes)) {
    bool damaged = false;
    try {
      const char* after = source.next();
      if (after == nullptr) {
        end_ = End::kEnd;
        damaged = source.endDamaged();
      } else {
        enqueue(after);
      }
    } catch (const std::exception& e) {
      queue_->error = e.what();
      end_ = End::kError;
      damaged = true;
    }
    if (end_ == End::kNone) continue;
    // The end of the open file, or of the next one read ahead into.
    (nextPending_ ? nextEndDamaged_ : fileEndDamaged_) = damaged;
    if (openNext(source)) end_ = End::kNone;
  }
}

bool LookAhead::openNext(Source& source) {
  // One file ahead at most: the records of the file after the next wait for their own turn.
  if (nextPending_ || filesDone_) return false;
  Queue& q = *queue_;
  if (!source.openNextFile(end_ == End::kError ? q.error : std::string(), &q.next)) {
    filesDone_ = true;
    end_ = End::kEnd;  // the error, if any, is said
    return false;
  }
  nextPending_ = true;
  nextAt_ = count_;
  nextEndDamaged_ = false;
  return true;
}

LookAhead::Window LookAhead::window(Source& source, const char* record, size_t want, const char** records) {
  want = std::min(want, kLongWindow);
  if (want > kWindow) {
    if (queue_ == nullptr) queue_ = new Queue;
    queue_->holdStarts(want + 1, count_);
  }
  Window w;
  if (!fromQueue_ && source.peekAhead(records, want) == want) {
    // Whole in the source's buffer already: looked at where the records are.
    w.record = record;
    w.n = want;
    w.inFile = want;
    w.open = true;
    return w;
  }
  fill(source, record, want);
  Queue& q = *queue_;
  w.record = q.base() + q.offset[0];
  // The queue may hold more than asked (read for a longer window before): the window is cut.
  const size_t queued = count_ - head_;
  w.n = std::min(queued, want);
  for (size_t k = 0; k < w.n; ++k) records[k] = q.base() + q.offset[head_ + k];
  // The records of the next file never go with a run of the last one.
  w.inFile = nextPending_ ? std::min<size_t>(w.n, nextAt_ - head_) : w.n;
  if (queued > w.n) {
    w.open = !nextPending_ || nextAt_ - head_ > w.n;
  } else {
    w.open = end_ == End::kNone && !nextPending_;
  }
  w.endDamaged = fileEndDamaged_;
  w.copied = true;
  return w;
}

void LookAhead::drop(Source& source, const Window& window, size_t taken) {
  if (window.copied) {
    head_ += static_cast<uint32_t>(taken);
    return;
  }
  // Decoded whole already: taking them decodes nothing more. (Should the source fail all the
  // same, it fails again at the reader's next read, which says so.)
  try {
    for (size_t k = 0; k < taken; ++k) {
      if (source.next() == nullptr) break;
    }
  } catch (const std::exception&) {
  }
}

}  // namespace backtest
}  // namespace qn
