// The simulated clock and the timer service. ClockMonitor follows the time of the message being
// delivered and is the time provider of the engine; HistClientTimer turns timers into streams of
// timeout messages in the replay merge and owns those streams together with the merge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QNBasic/QNMessage.h"
#include "QNBasic/QNTime.h"
#include "backtest/DFStream.h"
#include "backtest/EventDist.h"
#include "backtest/HistMStreamManager.h"
#include "backtest/backtest_autogen.h"

namespace qn {
namespace backtest {

// The current time of the engine, handed to every component that needs it.
class ITimeProvider {
 public:
  virtual ~ITimeProvider();
  virtual timeval_t getTime() const = 0;
};

// The simulated clock: subscribed to every message at priority 5, it takes over each message's
// time_sent, so the report writer (above 5) still sees the previous time and everything below
// sees the new one. Before the first delivery it shows local midnight of the start date. A derived
// message (a conversion or a bar) carries no later time than the clock shows when it is made, and
// skips it (EventDistributor::subscribeTimeKeeper). It never goes back: a message earlier than the
// clock (a record out of its file's order) is delivered at the clock's time, so that nothing keyed
// by the clock (trading day, bars, timers, order times) is replayed a second time.
class ClockMonitor final : public ITimeProvider {
 public:
  ClockMonitor(std::shared_ptr<EventDistributor> distributor, const timeval_t& startTime);
  ~ClockMonitor() override;
  ClockMonitor(const ClockMonitor&) = delete;
  ClockMonitor& operator=(const ClockMonitor&) = delete;

  timeval_t getTime() const override { return currentTime; }
  void onEvent(const char* msg) {
    // Compared as merge keys: one comparison of two numbers instead of the fields one by one.
    const char* t = msg + offsetof(message_hdr_t, time_sent);
    const int64_t key = timeKeyAt(t);
    if (currentKey < key) {
      currentKey = key;
      std::memcpy(&currentTime, t, sizeof currentTime);
    }
  }

 private:
  std::shared_ptr<EventDistributor> distributor;
  timeval_t currentTime;
  int64_t currentKey;  // of currentTime
  unsigned subscriptionId;
};

// The timeout message of one timer (64 bytes), rewritten in place at every firing.
typedef common::CompactMsg<msg_timeout> TimeoutMessage;

// A timer as a replay stream; next() rewrites the one message for the next firing.
class HistTimerStream : public IHistMStream {
 public:
  HistTimerStream(unsigned id, const std::function<void(unsigned)>& callback);

  TimeoutMessage message;
  std::function<void(unsigned)> callback;

 protected:
  const char* fire(const timeval_t& at);
};

// Fires every interval from start + interval on, while the firing time is not after end.
class PeriodicTimerMStream final : public HistTimerStream {
 public:
  PeriodicTimerMStream(unsigned id, const std::function<void(unsigned)>& callback,
                       const timeval_t& interval, const timeval_t& start, const timeval_t& end);
  const char* next() override;
  bool advance() override { return nextFire <= endTime; }
  // Of a timer whose first firing is after its end, which the merge refuses.
  std::string whyNoData() const override;

 private:
  int64_t intervalNs;
  int64_t nextFire;  // nanoseconds since the epoch: no 32-bit seconds to overflow near the end
  int64_t endTime;
};

// Fires once at each of a sorted list of distinct times.
class FixedTimerMStream final : public HistTimerStream {
 public:
  FixedTimerMStream(unsigned id, const std::function<void(unsigned)>& callback,
                    std::vector<timeval_t> times);
  const char* next() override;
  bool advance() override { return nextIndex < times.size(); }

 private:
  std::vector<timeval_t> times;
  size_t nextIndex = 0;
};

// The timer service. Timer ids count from 1 and are shared by every timer of the engine; a
// timer fires by its timeout message reaching the service (type 5, priority 1), which then calls
// the timer's callback with its id.
class HistClientTimer {
 public:
  HistClientTimer(std::shared_ptr<HistMStreamManager> manager,
                  std::shared_ptr<ITimeProvider> timeProvider,
                  std::shared_ptr<EventDistributor> distributor);
  ~HistClientTimer();
  HistClientTimer(const HistClientTimer&) = delete;
  HistClientTimer& operator=(const HistClientTimer&) = delete;

  // A periodic timer every interval milliseconds from start (earliest: from now) to end (capped
  // at the replay's end); returns its id, or 0 when the interval is 0.
  unsigned schedule(unsigned interval, const timeval_t& start, const timeval_t& end,
                    const std::function<void(unsigned)>& callback);
  // A timer at the given times; times before now or after the replay's end are skipped.
  // Returns its id, or 0 when no time is usable.
  unsigned schedule(const std::vector<timeval_t>& times, const std::function<void(unsigned)>& callback);
  // Forgets the callback of a timer; its stream runs on to its end without calling anything.
  void remove(unsigned id) { timers.erase(id); }

  void onEvent(const char* msg);

 private:
  void addTimer(unsigned id, std::shared_ptr<HistTimerStream> stream);

  std::shared_ptr<HistMStreamManager> manager;
  std::shared_ptr<ITimeProvider> timeProvider;
  timeval_t startTime;
  timeval_t endTime;
  std::shared_ptr<EventDistributor> distributor;
  unsigned nextTimerId = 1;
  std::map<unsigned, std::shared_ptr<HistTimerStream>> timers;
  unsigned subscriptionId;
};

}  // namespace backtest
}  // namespace qn
