#include "backtest/HistClientTimer.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <set>
#include <utility>

#include "QNBasic/QNLog.h"

namespace qn {
namespace backtest {

namespace {

constexpr const char* kLogTimeFormat = "%Y-%m-%d %H:%M:%S";

int64_t toNs(const timeval_t& t) { return t.to_microsec() * 1000 + t.getNSec(); }

timeval_t fromNs(int64_t ns) {
  return timeval_t(static_cast<int>(ns / 1000000000), static_cast<int>(ns % 1000000000 / 1000),
                   static_cast<int>(ns % 1000));
}

// Local midnight of the day of t; earliest when that midnight is not after the epoch.
timeval_t localMidnight(const timeval_t& t) {
  time_t secs = static_cast<time_t>(t.to_microsec() / 1000000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  time_t midnight = mktime(&tm);
  if (midnight <= 0 || midnight > 0x7fffffff) return timeval_t::earliest;
  return timeval_t(static_cast<int>(midnight));
}

}  // namespace

ITimeProvider::~ITimeProvider() = default;

ClockMonitor::ClockMonitor(std::shared_ptr<EventDistributor> distributor_, const timeval_t& startTime)
    : distributor(std::move(distributor_)), currentTime(localMidnight(startTime)) {
  subscriptionId = distributor->subscribeAllEvents(priority::kClock, [this](const char* msg) { onEvent(msg); });
}

// The distributor may outlive the clock (others hold it too): take the callback out with it.
ClockMonitor::~ClockMonitor() { distributor->unsubscribe(subscriptionId); }

// The message starts as source 0, symbol 0, type 5, now(), 24 body bytes, seq 0, zero body.
HistTimerStream::HistTimerStream() = default;

const char* HistTimerStream::fire(const timeval_t& at, uint32_t seq) {
  message.hdr.time_sent = at;
  message.hdr.seq = seq;
  return reinterpret_cast<const char*>(&message);
}

PeriodicTimerMStream::PeriodicTimerMStream(unsigned id, const timeval_t& interval, const timeval_t& start,
                                           const timeval_t& end)
    : intervalNs(toNs(interval)), nextFire(toNs(start) + toNs(interval)), endTime(toNs(end)) {
  message.body.userid = id;
}

const char* PeriodicTimerMStream::next() {
  if (nextFire > endTime) return nullptr;
  const char* msg = fire(fromNs(nextFire), ++fired);
  nextFire += intervalNs;
  return msg;
}

void FixedTimerMStream::add(unsigned id, const std::vector<timeval_t>& times) {
  const uint32_t member = static_cast<uint32_t>(members_.size());
  members_.push_back(Member{id, 0});
  for (const timeval_t& t : times) {
    char header[sizeof(message_hdr_t)] = {};
    std::memcpy(header + offsetof(message_hdr_t, time_sent), &t, sizeof t);
    firings_.push_back(Firing{mergeKeyOf(header), member, t});
  }
}

const char* FixedTimerMStream::next() {
  if (!started_) {
    started_ = true;
    std::sort(firings_.begin(), firings_.end(), [](const Firing& a, const Firing& b) {
      return a.key < b.key || (a.key == b.key && a.member < b.member);
    });
  }
  if (nextIndex_ >= firings_.size()) return nullptr;
  const Firing& f = firings_[nextIndex_++];
  Member& m = members_[f.member];
  message.body.userid = m.id;
  return fire(f.time, ++m.fired);
}

HistClientTimer::HistClientTimer(std::shared_ptr<HistMStreamManager> manager_,
                                 std::shared_ptr<ITimeProvider> timeProvider_,
                                 std::shared_ptr<EventDistributor> distributor_)
    : manager(std::move(manager_)),
      timeProvider(std::move(timeProvider_)),
      startTime(manager->startTime),
      endTime(manager->endTime),
      distributor(std::move(distributor_)) {
  subscriptionId = distributor->subscribeMTypeEvents(MSG_TIMEOUT, priority::kTimers,
                                                     [this](const char* msg) { onEvent(msg); });
}

HistClientTimer::~HistClientTimer() { distributor->unsubscribe(subscriptionId); }

unsigned HistClientTimer::schedule(unsigned interval, const timeval_t& start, const timeval_t& end,
                                   const std::function<void(unsigned)>& callback) {
  // An interval of 0 would fire at the same instant for ever and the replay would never end.
  if (interval == 0) {
    QN_LOG_ERROR("the interval of a periodic timer must be at least 1 millisecond, the setting of the timer failed.");
    return 0;
  }
  timeval_t s = start;
  const timeval_t now = timeProvider->getTime();
  if (start == timeval_t::earliest) {
    s = now > startTime ? now : startTime;
    QN_LOG_INFO("The start time of this timer has been corrected to " << s.strftime(kLogTimeFormat));
  } else if (start < startTime) {
    // Firings before the replay window would run the clock back before the start of the replay.
    s = startTime;
    QN_LOG_INFO("The start time of this timer has been corrected to " << s.strftime(kLogTimeFormat));
  }
  timeval_t e = end < endTime ? end : endTime;
  if (e != end) {
    QN_LOG_INFO("The end time of this timer has been corrected to " << e.strftime(kLogTimeFormat));
  }
  const unsigned id = nextTimerId++;
  const timeval_t step(static_cast<int>(interval / 1000), static_cast<int>(interval % 1000) * 1000);
  timers[id] = std::make_shared<std::function<void(unsigned)>>(callback);
  DFStreamMplex& merge = *manager->mplex;
  const int number = merge.streamCounter++;
  merge.add(std::make_shared<PeriodicTimerMStream>(id, step, s, e), number);
  return id;
}

unsigned HistClientTimer::schedule(const std::vector<timeval_t>& times,
                                   const std::function<void(unsigned)>& callback) {
  const timeval_t now = timeProvider->getTime();
  const timeval_t lower = now > startTime ? now : startTime;
  std::set<timeval_t> kept;
  for (const timeval_t& t : times) {
    if (t < lower || t > endTime) {
      QN_LOG_INFO("schedule time " << t.strftime(kLogTimeFormat) << " is earlier than the current time "
                                   << lower.strftime(kLogTimeFormat) << " or later than the end time "
                                   << endTime.strftime(kLogTimeFormat) << ", just skip it");
      continue;
    }
    kept.insert(t);
  }
  if (kept.empty()) {
    QN_LOG_ERROR("all the times in this time series are invalid and the setting of the time series timer failed.");
    return 0;
  }
  const unsigned id = nextTimerId++;
  timers[id] = std::make_shared<std::function<void(unsigned)>>(callback);
  const std::vector<timeval_t> sorted(kept.begin(), kept.end());
  DFStreamMplex& merge = *manager->mplex;
  if (openFixed && !openFixed->started() && merge.streamCounter == openFixedNumber + 1) {
    openFixed->add(id, sorted);
    return id;
  }
  openFixed = std::make_shared<FixedTimerMStream>();
  openFixed->add(id, sorted);
  openFixedNumber = merge.streamCounter++;
  merge.add(openFixed, openFixedNumber);
  return id;
}

void HistClientTimer::onEvent(const char* msg) {
  const TimeoutMessage* m = reinterpret_cast<const TimeoutMessage*>(msg);
  if (static_cast<uint32_t>(m->hdr.mtype) != 5) return;
  const unsigned id = static_cast<unsigned>(m->body.userid & 0xffffffffu);
  auto it = timers.find(id);
  if (it == timers.end()) return;
  // Hold the callback while it runs: it may well cancel its own timer.
  const CallbackPtr callback = it->second;
  (*callback)(id);
}

}  // namespace backtest
}  // namespace qn
