// Replay streams and their time-ordered merge. Every input of a replay (data-file readers,
// configured orders, timers, injected messages, derived market data) is an IHistMStream; the
// DFStreamMplex holds shared ownership of the streams it is merging and hands out their
// messages by (time_sent, signed stream number).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "QNBasic/QNMessage.h"
#include "QNBasic/QNTime.h"
#include "backtest/DFStreamHints.h"
#include "backtest/DFStreamMemo.h"
#include "backtest/TimePolicy.h"

namespace qn {
namespace backtest {

// A replay source. The bytes returned by next() must stay valid and unchanged until the next
// call of next() on the same stream, and a stream yields non-decreasing time_sent.
// There is no virtual destructor: streams are owned through shared pointers made for their
// concrete type, so the destructor is protected to keep anyone from deleting through the base.
// The first bytes of a stream object, which the merge fetches before the stream's turn: what a
// reader reads for every record lies there.
constexpr size_t kStreamPrefetchBytes = 512;

class IHistMStream {
 public:
  // The stream's next whole message (header and body), or null when it has none now.
  virtual const char* next() = 0;
  // Whether a call of next() will yield a message; a reader may open its next file here.
  virtual bool advance() = 0;
  // Told once when the merge drops the stream because next() yielded null on a refill.
  virtual void outOfManagerControl() {}
  // What the stream serves and why it holds no data, for the line of a merge that refuses it;
  // empty when there is nothing to add.
  virtual std::string whyNoData() const { return std::string(); }

 protected:
  IHistMStream() = default;
  IHistMStream(const IHistMStream&) = default;
  IHistMStream& operator=(const IHistMStream&) = default;
  ~IHistMStream() = default;
};

// The merge key of a message: its time_sent as one signed 64-bit number that orders exactly
// as qn::timeval_t does (seconds first, then microseconds * 1000 + nanoseconds). Read straight
// from the header bytes because it is computed once per replayed message. timeKeyAt() reads the
// same number from the bytes of any stored time.
inline int64_t timeKeyAt(const char* t) {
  int32_t sec;
  uint32_t frac;
  std::memcpy(&sec, t, 4);
  std::memcpy(&frac, t + 4, 4);
  return timepolicy::timeKey(sec, int64_t(frac & 0xfffff), int64_t((frac >> 20) & 0x3ff));
}
inline int64_t mergeKeyOf(const char* msg) { return timeKeyAt(msg + offsetof(qn::message_hdr_t, time_sent)); }

// Derived messages are delivered right after the raw message that produced them: at equal
// time_sent a derived stream's message comes before every other stream's, and derived streams
// are numbered upwards from this value in the order they are made (while every other stream
// counts from 0), which orders them among themselves. A universe with bars of more than 256
// instruments numbers derived streams past 0: they are still told apart by how they joined.
constexpr int kFirstDerivedStreamSeq = -256;

// The time-ordered merge of all replay streams: earliest time_sent first; among equal times a
// derived stream's message first, then the smaller signed stream number. At most one heap step
// per message (none while the streams come in rounds); the merge points at the streams' bytes and
// copies nothing. Derived streams (added with addDerived, or with a negative number) join with a
// message made during the delivery before and usually run dry right after it: they wait in a list
// in merge order ahead of the heap instead of passing through it, and between their messages they
// rest in the merge, keeping their place, until wake() brings them back. The usual case, one stream
// brought back with the one message it made of the message just delivered, hands that message out
// straight away, as the list would, without the list.
//
// A stream whose next() throws leaves the merge there and then, untold (it is in no state to be
// asked again), and the exception goes on to the caller; every other stream keeps its place,
// whatever the path: those holding a message keep it, and those not yet asked for their first
// one (added, or woken, in the same batch) are asked at the next advance().
class DFStreamMplex final : public IHistMStream {
 public:
  DFStreamMplex();
  ~DFStreamMplex();
  DFStreamMplex(const DFStreamMplex&) = delete;
  DFStreamMplex& operator=(const DFStreamMplex&) = delete;

  // Queues the stream under the next ordinary number when its advance() says it has data; it
  // joins the merge at the next advance(). Logs "create stream fail. " and keeps nothing
  // otherwise; the number is taken either way. Streams at equal times come out in the order they
  // were added.
  bool add(const std::shared_ptr<IHistMStream>& stream);
  // The same under a number of the caller's (a negative one makes it a derived stream).
  bool add(const std::shared_ptr<IHistMStream>& stream, int number);
  // The same for a stream derived from other messages, whatever its number. When it runs dry it
  // rests in the merge instead of leaving, and must come back through wake(), not add. Its
  // messages are made during the delivery of others and carry no later time than the latest
  // message delivered when they are made.
  bool addDerived(const std::shared_ptr<IHistMStream>& stream, int number);
  // The number of a new stream derived from other messages, taken once when the stream is made:
  // derived streams are ordered among themselves by when they were made, whenever they first
  // join. Each merge numbers its own streams, so the order of equal times never depends on what
  // an earlier engine of the process created.
  int takeDerivedNumber() { return derivedNumber_++; }
  // Brings back the derived stream of that number resting in the merge since its last message
  // (its outOfManagerControl() was called then), as addDerived would add it: it joins at the next
  // advance(). False when no derived stream of that number rests here; the caller then adds it.
  bool wake(int number) {
    const int64_t at = int64_t(number) - kFirstDerivedStreamSeq;
    if (at < 0 || size_t(at) >= restSlot_.size() || restSlot_[size_t(at)] == 0) return false;
    woken_.push_back(restSlot_[size_t(at)] - 1);
    restSlot_[size_t(at)] = 0;
    --resting_;
    return true;
  }
  // Fetches the first message of every stream added since the last call; true when the merge
  // holds a message.
  bool advance() override;
  // Retires the message handed out by the previous call, refills from its stream, admits new
  // streams, and returns the earliest message of all streams, or null when none is left.
  const char* next() override;

  // Whether the message handed out last comes from a stream joined through addDerived (one must
  // be out).
  bool handedOutDerived() const {
    if (__builtin_expect(from_ == From::kPlain, 1)) return false;
    return from_ == From::kDirect || slots_[derived_[derivedHead_].slot].rests;
  }

  // How many ordinary numbers add() has handed out.
  int streamsNumbered() const { return nextNumber_; }
  // Streams holding a current message, and derived streams resting (for tests and diagnostics).
  size_t liveStreams() const {
    return heap_.size() + runSize_ + derived_.size() - derivedHead_ + (from_ == From::kDirect ? 1 : 0);
  }
  size_t restingStreams() const { return resting_; }

  // The memo kept beside the stream of the message handed out last, for that message's
  // consumers while it is delivered (it moves at the next call of next() or advance()); null
  // when no message is out.
  StreamMemo* handedOutMemo() {
    if (!handedOut_) return nullptr;
    return &memos_[handedOutSlot()];
  }
  // The hints (see StreamHints) of the stream of the message handed out last, for the writer
  // `owner` while the message is delivered: the first writer since the stream took its place
  // holds them. Null when no message is out, another writer holds them, or fewer ordinary streams
  // than hintsFrom() hold a message. The merge fetches hints from the first answer on; a replay
  // whose consumers never ask pays nothing for them.
  StreamHints* handedOutHints(uint32_t owner) {
    if (!handedOut_ || heap_.size() + runSize_ < hintsFrom_) return nullptr;
    const uint32_t slot = handedOutSlot();
    if (__builtin_expect(slot >= hints_.size(), 0)) startHints();
    StreamHints& h = hints_[slot];
    if (h.owner != owner) {
      if (h.owner != 0) return nullptr;
      h.owner = owner;
    }
    return &h;
  }
  // Hints are taken while this many ordinary streams hold a message (kHintsFrom unless set): the
  // lines of fewer streams' consumers stay in the nearer caches between their turns, and writing
  // the hints would cost more than their fetch saves. A stock's order flow comes in two streams,
  // so the default takes them from about 128 stocks on.
  void hintsFrom(size_t streams) { hintsFrom_ = streams; }
  static constexpr size_t kHintsFrom = 256;
  // The hints fetched while the message handed out last was being delivered: those of the stream
  // whose message was then most likely next. Null when none were (for tests and diagnostics).
  const StreamHints* hintsFetchedAhead() const;

 private:
  // One stream in the merge: its current message and the shared ownership of the stream.
  struct MsgStreamHolder {
    const char* msg;
    std::shared_ptr<IHistMStream> stream;
    int number;
    // Joined through addDerived: derived whatever its number, and rests in the merge when dry,
    // until wake(). A stream added with a negative number is derived too, but leaves when dry.
    bool rests;
    // The bytes behind msg, where a reader's next record usually starts: noted while msg's
    // header is at hand, for the prefetch two messages ahead (null until then).
    const char* after = nullptr;
  };
  // A heap element: the ordering key kept beside the slot index so that sifting moves 16 bytes
  // and touches no stream. The fields lie so that the entry, read as one signed 128-bit number,
  // orders as (key, number, slot) does: the number is kept with its sign bit flipped.
  struct HeapEntry {
    HeapEntry() = default;
    HeapEntry(int64_t key_, int32_t number, uint32_t slot_)
        : slot(slot_), biasedNumber(static_cast<uint32_t>(number) ^ kSignBit), key(key_) {}
    int32_t number() const { return static_cast<int32_t>(biasedNumber ^ kSignBit); }
    static constexpr uint32_t kSignBit = uint32_t(1) << 31;
    uint32_t slot;
    uint32_t biasedNumber;
    int64_t key;
  };
  // Branch-free: the comparison outcome is data-dependent and mispredicts half the time. One
  // compare with borrow of the entries as 128-bit numbers: the key decides, then the number;
  // every live entry has a number of its own, so the slot below it never decides.
  static bool earlier(const HeapEntry& a, const HeapEntry& b) {
    static_assert(offsetof(HeapEntry, slot) == 0 && offsetof(HeapEntry, biasedNumber) == 4 &&
                      offsetof(HeapEntry, key) == 8 && sizeof(HeapEntry) == 16,
                  "an entry reads as one 128-bit number: key above number above slot");
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the first field is the lowest");
    __int128 x;
    __int128 y;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x < y;
  }

  // The slot of the stream of the message handed out last (one must be out). Found when asked
  // rather than noted at every step: a replay without consumers of memos or hints pays nothing.
  uint32_t handedOutSlot() const {
    return from_ == From::kDirect    ? direct_.slot
           : from_ == From::kDerived ? derived_[derivedHead_].slot
                                     : top().slot;
  }
  // The first request for hints: every slot gets its place, as every slot taken later will.
  void startHints();
  // The entry most likely handed out after the top (see prefetchNext), or null.
  template <bool kRun>
  const HeapEntry* secondEntry() const;
  bool queue(const std::shared_ptr<IHistMStream>& stream, int number, bool rests);
  void admitPending();
  template <typename Leave>
  const char* nextOrLeave(uint32_t slot, Leave&& leave);
  const char* fetchWoken(uint32_t slot);
  // The message of the one stream brought back since the last step, when it goes first; otherwise
  // it (if it has one) and every other joiner take their places and null is returned.
  const char* handOverWoken();
  // What admitPending does after the woken streams: the added streams, then the derived joiners.
  void admitAdded();
  // A stream that ran dry leaves the merge, told through outOfManagerControl(); one added
  // with addDerived keeps its slot instead, where restSlot_ finds it by number.
  void leaveOrRest(uint32_t slot);
  // The rest of leaveOrRest, out of the usual path: a stream that leaves, or rests the first time.
  __attribute__((noinline, cold)) void leaveOrFirstRest(uint32_t slot);
  // Lets go of the resting streams (once the merge has nothing left to hand out).
  void releaseResting();
  // The earliest message of the run, the heap and the derived list; remembers where it came from.
  const char* earliest();
  template <bool kRun>
  const char* earliestOf();
  void retire();
  template <bool kRun>
  void refillTop();
  void retireDerived();
  // Refills the stream whose message handOverWoken() handed out.
  void retireDirect();
  void insertDerived(const HeapEntry& e);
  void joinDerived();
  void popDerived();
  // Ordinary streams: an entry joins the end of the run when it is later than the run's last
  // entries (up to kRunEvictions of which move to the heap for it), else the heap.
  void insert(HeapEntry e);
  void push(HeapEntry e);
  void siftDown(size_t i);
  // Puts e at i, where a hole is, or below it on the way to a leaf.
  void placeBelow(size_t i, HeapEntry e);
  void popHeap() {
    heap_.front() = heap_.back();
    heap_.pop_back();
    if (!heap_.empty()) siftDown(0);
  }
  bool plainEmpty() const { return runSize_ == 0 && heap_.empty(); }
  const HeapEntry& top() const { return topInRun_ ? run_[runHead_] : heap_.front(); }
  const HeapEntry& runAt(size_t i) const { return run_[(runHead_ + i) & (run_.size() - 1)]; }
  void runPush(HeapEntry e);
  void runPop() {
    runHead_ = (runHead_ + 1) & (run_.size() - 1);
    --runSize_;
  }
  void refillRunTop(HeapEntry e);
  // At the end of a window: the run is given up for a while when too many entries missed it.
  void judgeRun();
  // Takes the top entry out and lets go of its slot; the merge's share of its stream is released
  // by the caller.
  void dropTop();
  // Only prefetches, which GCC's interprocedural analysis counts as free of side effects: left to
  // it, the function is found to have none and every call of it is deleted. Clang keeps the
  // calls and has no such attribute.
#if defined(__clang__)
  template <bool kRun>
  void prefetchNext() const;
#else
  template <bool kRun>
  __attribute__((noipa)) void prefetchNext() const;
#endif

  static constexpr size_t kRunEvictions = 2;
  static constexpr size_t kRunWindow = 256;           // entries inserted between two verdicts on the run
  static constexpr size_t kRunMinStreams = 16;        // fewer streams are merged by the heap alone
  // Refills before the run is tried again: for a few streams, and at most after misses; after
  // misses, first kHeapOnlyFirst, doubled each time the next window misses too. A burst of
  // entries at one time (every instrument's bars at the day's after-close time) misses one
  // window of a merge that goes on in rounds right after it.
  static constexpr size_t kHeapOnlyMessages = 65536;
  static constexpr size_t kHeapOnlyFirst = 4096;
  // How much of the message handed out next is fetched ahead: a futures quote with its header.
  static constexpr size_t kMessagePrefetchBytes = 320;
  uint32_t takeSlot();
  static const char* recordAfter(const char* msg) {
    uint32_t size;
    std::memcpy(&size, msg + offsetof(message_hdr_t, size), sizeof size);
    return msg + sizeof(message_hdr_t) + size;
  }

  int nextNumber_ = 0;                          // of the next ordinary stream add() numbers
  int derivedNumber_ = kFirstDerivedStreamSeq;  // of the next derived stream
  std::vector<MsgStreamHolder> pendingStreams_;
  std::vector<uint32_t> woken_;     // slots of resting derived streams brought back by wake()
  std::vector<uint32_t> restSlot_;  // by number - kFirstDerivedStreamSeq: the slot + 1, 0 for none
  size_t resting_ = 0;
  std::vector<MsgStreamHolder> slots_;
  std::vector<uint32_t> freeSlots_;
  // The ordinary streams holding a message. Exchange data come in rounds: each instrument's next
  // snapshot or quote is later than every other instrument's current one, so a refilled stream
  // usually belongs behind all others. Such an entry joins the run, a ring of entries in merge
  // order, at no cost; any other goes into the heap. The earliest of both is handed out.
  std::vector<HeapEntry> heap_;
  std::vector<HeapEntry> run_;  // a ring; its size a power of two
  size_t runHead_ = 0;
  size_t runSize_ = 0;
  bool topInRun_ = false;  // the earliest ordinary entry is the run's first (set by earliest())
  bool heapOnly_ = false;  // the run is empty and left alone for heapOnlyLeft_ more refills
  size_t heapOnlyLeft_ = 0;
  size_t heapOnlyNext_ = kHeapOnlyFirst;  // the heap-only refills the run's next miss brings
  size_t runTries_ = 0;    // entries inserted in the current window
  size_t runMisses_ = 0;   // of which (or of the entries they moved) went to the heap
  // Derived streams holding a message, in merge order from derivedHead_ on; emptied as soon as
  // the head reaches its end.
  std::vector<HeapEntry> derived_;
  size_t derivedHead_ = 0;
  // Derived streams fetched by admitPending, waiting to join derived_ together.
  std::vector<HeapEntry> joining_;
  // Where the message handed out last came from: an ordinary stream, derived_, or handOverWoken()
  // (direct_ is then its entry, in no list while it is out).
  enum class From : uint8_t { kPlain, kDerived, kDirect };
  From from_ = From::kPlain;
  HeapEntry direct_{0, 0, 0};
  bool firstNext_ = true;
  bool handedOut_ = false;          // the message handed out last is still to be retired
  // By slot, apart from slots_: only the streams' consumers read them, and a merge of many
  // streams without such consumers keeps its slots in fewer cache lines.
  std::vector<StreamMemo> memos_;
  // By slot too, from the first request for hints on (empty until then).
  std::vector<StreamHints> hints_;
  size_t hintsFrom_ = kHintsFrom;
};

}  // namespace backtest
}  // namespace qn
