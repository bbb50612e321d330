// The base of every derived replay stream (exchange-neutral market data, bars): a stream that
// fills itself during the replay from raw messages it subscribes to, queues what it produces by
// value and registers itself in the merge whenever it has something queued. The stream owns its
// messages; the merge only ever points at `current`, the message handed out last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "QNBasic/QNDate.h"
#include "QNBasic/QNMType.h"
#include "QNBasic/QNTime.h"
#include "backtest/DFStream.h"
#include "backtest/EventDist.h"
#include "backtest/HistClientTimer.h"
#include "backtest/HistMStreamManager.h"
#include "backtest/TradingTimeManager.h"

namespace qn {
namespace backtest {

// The moment from which a derived stream works: the start of the replay window for a stream
// created before the replay, the simulated time for one created during it (a subscription made
// by the strategy mid-run).
inline timeval_t derivedStreamStart(const timeval_t& windowStart, const timeval_t& now) {
  return now > windowStart ? now : windowStart;
}

// The trading day derived messages carry from `start` on, at local midnight: the first trading
// day on or after the start date, or, for a start after 19:00:00 and its fraction of a second, the
// next trading day after it (a night session belongs to the following trading day, and the switch
// of that evening lies before `start`). date_t::latest when the loaded calendar holds no such day.
date_t firstDerivedTradingDay(const TradingTimeManager& tradingTime, const timeval_t& start);
// The trading day that begins at the 19:00 switch of the local date of `now`: the next trading
// day after it, or date_t::latest when there is none.
date_t nextDerivedTradingDay(const TradingTimeManager& tradingTime, const timeval_t& now);
// The times within [start, end] at which a derived stream moves on to the next trading day,
// ascending: 19:00:00 of every trading day, as the daily reset; and the last instant of the
// start's day (19:00:00.999999999) when the stream starts after its 19:00:00 (its first day is
// then still the start's own).
std::vector<timeval_t> derivedSwitchTimes(const TradingTimeManager& tradingTime, const timeval_t& start,
                                          const timeval_t& end);

// MsgT is the whole output message (header directly followed by the body, a
// qn::common::CompactMsg); Derived provides the handlers the base calls without virtual dispatch:
// `onRawMessage(const char*)` for subscribed raw messages and `onDailyTimer()` for the timer.
template <typename MsgT, typename Derived>
class MarketDataProceedStream : public IHistMStream,
                                public std::enable_shared_from_this<MarketDataProceedStream<MsgT, Derived>> {
 public:
  MarketDataProceedStream(const MarketDataProceedStream&) = delete;
  MarketDataProceedStream& operator=(const MarketDataProceedStream&) = delete;

  // The front of the queue, handed out in place; null when nothing is queued. The message stays
  // where it is until the following call, however the queue changes in between.
  const char* next() override {
    releaseHandedOut();
    if (count_ == 0) return nullptr;
    const MsgT* front = &ring_[head_];
    head_ = (head_ + 1) & mask_;
    --count_;
    handedOut_ = true;
    return reinterpret_cast<const char*>(front);
  }
  bool advance() override { return count_ != 0; }
  void outOfManagerControl() override { inManager = false; }

  int streamSeq() const { return streamSeq_; }
  bool inManager = false;

 protected:
  MarketDataProceedStream(std::shared_ptr<HistMStreamManager> manager,
                          std::shared_ptr<EventDistributor> distributor,
                          std::shared_ptr<HistClientTimer> timer)
      : manager(std::move(manager)),
        distributor(std::move(distributor)),
        timer(std::move(timer)),
        streamSeq_(this->manager->mplex->takeDerivedNumber()) {}

  // The subscriptions and the timer refer to this stream: they end with it, so a distributor or
  // timer service that outlives the stream never calls into freed memory.
  ~MarketDataProceedStream() {
    for (unsigned id : subscriptionIds_) distributor->unsubscribe(id);
    if (timerId_ != 0) timer->remove(timerId_);
  }

  // Hands every delivered message of `mtype` (header followed by body) to the derived handler.
  void subscribeMarketData(mtype_t mtype) {
    subscriptionIds_.push_back(distributor->subscribeMTypeEvents(
        mtype, priority::kDerivedStreams,
        // Made into the derived type when called, not here: the derived part is not built yet.
        [](void* stream, const char* msg) {
          static_cast<Derived*>(static_cast<MarketDataProceedStream*>(stream))->onRawMessage(msg);
        },
        static_cast<MarketDataProceedStream*>(this)));
  }

  // One time-series timer calling the derived daily handler at each of the times; none when no
  // time is left (a stream created after the last switch of the window).
  void subscribeTimer(const std::vector<timeval_t>& times) {
    if (times.empty()) return;
    timerId_ = timer->schedule(times, [this](unsigned) { static_cast<Derived*>(this)->onDailyTimer(); });
  }

  // Queues a copy of msg and, when the stream is out of the merge, registers it again under its
  // number. A stream not owned by a shared pointer throws std::bad_weak_ptr here.
  void enqueue(const MsgT& msg) {
    const size_t i = backIndex();
    ring_[i] = msg;
    shapes_[i] = kNoShape;
    pushBack();
  }

  // The slot behind the queue, reset to a blank message of its type (every byte zero but the
  // header's type, size and marker; the caller stamps its time), for building the next message
  // in place; pushBack() queues it. Nothing is queued until then. The slot is cleared where it
  // lies: assigning a value-initialised message would build one on the stack and copy it over.
  //
  // A builder that sets the very same bytes for every message of one kind (whatever their
  // values) names that kind as `shape`: a slot that last held a message of the same shape is not
  // cleared again, as every byte the builder leaves alone is still zero. A builder that gives up
  // half-way calls forgetShape() for the slot.
  MsgT& emplaceBack(uint32_t shape = kNoShape) {
    size_t i = backIndex();
    // An empty queue whose last message is given back may start at any slot: each shape starts
    // at a slot of its own (by its low bits), which still holds that shape's last message and
    // needs no clearing. Otherwise a converter of several raw types, going round the ring one
    // message at a time, would rarely find its type in the slot behind the queue.
    if (count_ == 0 && !handedOut_ && shape != kNoShape) i = head_ = shape & mask_;
    MsgT& slot = ring_[i];
    if (shape == kNoShape || shapes_[i] != shape) {
      std::memset(static_cast<void*>(&slot), 0, sizeof slot);
      slot.hdr.mtype = decltype(slot.body)::kMType;
      slot.hdr.size = sizeof slot.body;
      slot.hdr.magic = message_hdr_t::kMagic;
      shapes_[i] = shape;
    }
    return slot;
  }
  // The slot of the last emplaceBack() is cleared again the next time.
  void forgetShape() { shapes_[(head_ + count_) & mask_] = kNoShape; }
  static constexpr uint32_t kNoShape = 0;

  // Queues the message built in emplaceBack()'s slot, as enqueue does.
  void pushBack() {
    ++count_;
    if (!inManager) {
      // Back from rest in the merge, or added (the first time, or to a merge made since).
      DFStreamMplex& merge = *manager->mplex;
      if (!merge.wake(streamSeq_)) merge.addDerived(this->shared_from_this(), streamSeq_);
      inManager = true;
    }
  }

  size_t queued() const { return count_; }

  std::shared_ptr<HistMStreamManager> manager;
  std::shared_ptr<EventDistributor> distributor;
  std::shared_ptr<HistClientTimer> timer;

 private:
  // The index of the free slot behind the queue; the message handed out last is still in use,
  // so its slot counts as taken.
  size_t backIndex() {
    if (count_ + (handedOut_ ? 1 : 0) >= slots_) grow();
    return (head_ + count_) & mask_;
  }

  void releaseHandedOut() {
    handedOut_ = false;
    if (!retired_.empty()) std::vector<MsgT>().swap(retired_);
  }

  // The queue is a ring that only grows: after the first busy moment no message costs an
  // allocation (a deque would allocate a node per message of this size). The storage it leaves
  // is kept until the next call of next(), as it may hold the message handed out last. Records
  // out of time order keep the merge from taking that message while the queue fills behind it,
  // so the ring may grow several times in between: only its first growth leaves the handed-out
  // message behind; every later ring holds queued copies only and can go at once. Its size is a
  // power of two, so that a position wraps with a mask instead of a division.
  void grow() {
    std::vector<MsgT> bigger(ring_.empty() ? 4 : ring_.size() * 2);
    for (size_t i = 0; i < count_; ++i) bigger[i] = ring_[(head_ + i) & (ring_.size() - 1)];
    if (handedOut_ && retired_.empty()) retired_.swap(ring_);
    ring_.swap(bigger);
    head_ = 0;
    shapes_.assign(ring_.size(), kNoShape);  // the copies are queued already; every free slot is cleared anew
    slots_ = ring_.size();
    mask_ = slots_ - 1;
  }

  int streamSeq_;
  std::vector<unsigned> subscriptionIds_;
  unsigned timerId_ = 0;
  std::vector<MsgT> ring_;
  std::vector<uint32_t> shapes_;  // by slot of ring_: the shape of the message it last held
  // ring_.size() and that less one, kept: a message's size is no power of two, and the size of the
  // vector would take a division at every use.
  size_t slots_ = 0;
  size_t mask_ = 0;
  std::vector<MsgT> retired_;  // the ring the queue outgrew while it held the handed-out message
  bool handedOut_ = false;     // the message before head_ is the one the merge holds
  size_t head_ = 0;
  size_t count_ = 0;
};

}  // namespace backtest
}  // namespace qn
