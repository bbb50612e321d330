/*
 * Simulated time for the replay: ClockMonitor follows replayed messages as a time keeper at clock
 * priority, and HistClientTimer turns timer requests into streams added to the replay's merge.
 * Each timer stream hands out one timeout message carrying its timer id at every firing time. The
 * distributor delivers these to HistClientTimer's timeout subscription, which looks up the id and
 * runs the callback. Requested times are clamped to the replay window so that no firing falls
 * before its start or after its end.
 */
#include "backtest/HistClientTimer.h"

#include <ctime>
#include <set>
#include <utility>

#include "QNBasic/QNLog.h"

namespace qn {
namespace backtest {

namespace {

constexpr const char* kLogTimeFormat = "%Y-%m-%d %H:%M:%S";

// Whole microseconds are scaled to nanoseconds and the sub-microsecond part is added, so the
// periodic arithmetic runs on one integer without carries.
int64_t toNs(const timeval_t& t) { return t.to_microsec() * 1000 + t.getNSec(); }

timeval_t fromNs(int64_t ns) {
  // Splits the count back into seconds, microseconds and nanoseconds: 1500000250 ns gives 1 s,
  // 500000 us and 250 ns.
  return timeval_t(static_cast<int>(ns / 1000000000), static_cast<int>(ns % 1000000000 / 1000),
                   static_cast<int>(ns % 1000));
}

// Local midnight of the day of t; earliest when that midnight is not after the epoch.
timeval_t localMidnight(const timeval_t& t) {
  // The seconds are broken into local calendar fields and rebuilt with the time of day zeroed,
  // which gives midnight in the local zone.
  time_t secs = static_cast<time_t>(t.to_microsec() / 1000000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // -1 lets mktime decide whether daylight saving applies at midnight, instead of keeping the flag
  // of the original time.
  tm.tm_isdst = -1;
  time_t midnight = mktime(&tm);
  // A failed mktime (-1), a midnight at or before the epoch, or one beyond an int second count all
  // fall back to earliest.
  if (midnight <= 0 || midnight > 0x7fffffff) return timeval_t::earliest;
  return timeval_t(static_cast<int>(midnight));
}

}  // namespace

ITimeProvider::~ITimeProvider() = default;

ClockMonitor::ClockMonitor(std::shared_ptr<EventDistributor> distributor_, const timeval_t& startTime)
    : distributor(std::move(distributor_)),
      currentTime(localMidnight(startTime)),
      currentKey(timepolicy::timeKeyOf(currentTime)) {
  // Registered as a time keeper, so derived messages skip it. The handler is a plain function
  // called with this as its object, which is why the destructor must unsubscribe.
  subscriptionId = distributor->subscribeTimeKeeper(
      priority::kClock, [](void* clock, const char* msg) { static_cast<ClockMonitor*>(clock)->onEvent(msg); }, this);
}

// The distributor may outlive the clock (others hold it too): take the callback out with it.
ClockMonitor::~ClockMonitor() { distributor->unsubscribe(subscriptionId); }

HistTimerStream::HistTimerStream(unsigned id, const std::function<void(unsigned)>& callback_)
    : callback(callback_) {
  // The message starts as source 0, symbol 0, type 5, now(), 24 body bytes, seq 0, zero body.
  message.body.userid = id;
}

// Each firing rewrites the stream's single message and returns it, so each message must be
// consumed before the next call. seq counts the firings from 1.
const char* HistTimerStream::fire(const timeval_t& at) {
  message.hdr.time_sent = at;
  message.hdr.seq += 1;
  return reinterpret_cast<const char*>(&message);
}

// The first firing comes one interval after start, not at start.
PeriodicTimerMStream::PeriodicTimerMStream(unsigned id, const std::function<void(unsigned)>& callback,
                                           const timeval_t& interval, const timeval_t& start,
                                           const timeval_t& end)
    : HistTimerStream(id, callback),
      intervalNs(toNs(interval)),
      nextFire(toNs(start) + toNs(interval)),
      endTime(toNs(end)) {}

// A firing exactly at the end still goes out: with start 09:00:00, an interval of 1000 ms and end
// 09:00:03, it fires at :01, :02 and :03, then returns nullptr.
const char* PeriodicTimerMStream::next() {
  if (nextFire > endTime) return nullptr;
  const char* msg = fire(fromNs(nextFire));
  nextFire += intervalNs;
  return msg;
}

// Start is recovered as nextFire minus one interval, which holds only while nothing has fired, the
// case this text describes.
std::string PeriodicTimerMStream::whyNoData() const {
  return "periodic timer " + std::to_string(message.body.userid) + " never fires: its first firing, " +
         fromNs(nextFire).strftime(kLogTimeFormat) + " (start " + fromNs(nextFire - intervalNs).strftime(kLogTimeFormat) +
         " plus the interval of " + std::to_string(intervalNs / 1000000) + " ms), is after its end " +
         fromNs(endTime).strftime(kLogTimeFormat) + "; start it at least one interval before its end";
}

FixedTimerMStream::FixedTimerMStream(unsigned id, const std::function<void(unsigned)>& callback,
                                     std::vector<timeval_t> times_)
    : HistTimerStream(id, callback), times(std::move(times_)) {}

// Times go out in the order given; schedule passes them sorted and without duplicates.
const char* FixedTimerMStream::next() {
  if (nextIndex >= times.size()) return nullptr;
  return fire(times[nextIndex++]);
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

// The stream is stored under its id so that onEvent can find it once the merge replays its
// messages; an id already present is replaced.
void HistClientTimer::addTimer(unsigned id, std::shared_ptr<HistTimerStream> stream) {
  timers[id] = stream;
  manager->mplex->add(stream);
}

unsigned HistClientTimer::schedule(unsigned interval, const timeval_t& start, const timeval_t& end,
                                   const std::function<void(unsigned)>& callback) {
  // An interval of 0 would fire at the same instant for ever and the replay would never end.
  if (interval == 0) {
    QN_LOG_ERROR("the interval of a periodic timer must be at least 1 millisecond, the setting of the timer failed.");
    return 0;
  }
  timeval_t s = start;
  const timeval_t now = timeProvider->getTime();
  // An unset start means now, but never earlier than the replay's start.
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
  // Converts milliseconds to seconds and microseconds: 1500 gives 1 s and 500000 us.
  const timeval_t step(static_cast<int>(interval / 1000), static_cast<int>(interval % 1000) * 1000);
  addTimer(id, std::make_shared<PeriodicTimerMStream>(id, callback, step, s, e));
  return id;
}

unsigned HistClientTimer::schedule(const std::vector<timeval_t>& times,
                                   const std::function<void(unsigned)>& callback) {
  const timeval_t now = timeProvider->getTime();
  const timeval_t lower = now > startTime ? now : startTime;
  // The set sorts the kept times and drops duplicates, so a time listed twice fires only once.
  std::set<timeval_t> kept;
  for (const timeval_t& t : times) {
    // Both bounds are inclusive: a time equal to the lower bound or to the end is kept.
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
  addTimer(id, std::make_shared<FixedTimerMStream>(id, callback, std::vector<timeval_t>(kept.begin(), kept.end())));
  return id;
}

void HistClientTimer::onEvent(const char* msg) {
  const TimeoutMessage* m = reinterpret_cast<const TimeoutMessage*>(msg);
  // Only messages of type 5 carry a timer id; any other message reaching this subscription is
  // ignored.
  if (static_cast<uint32_t>(m->hdr.mtype) != 5) return;
  // The id is the low 32 bits of userid, as HistTimerStream set it; an id with no timer is
  // ignored.
  const unsigned id = static_cast<unsigned>(m->body.userid & 0xffffffffu);
  auto it = timers.find(id);
  if (it == timers.end()) return;
  // Hold the timer while its callback runs: the callback may well cancel its own timer.
  std::shared_ptr<HistTimerStream> timer = it->second;
  timer->callback(id);
}

}  // namespace backtest
}  // namespace qn
