/*
 * Tests the replay kernel that runs a backtest. Merged reader streams are played in time order by
 * HistMStreamManager, and EventDistributor hands each message to its subscribers in priority
 * order. ClockMonitor subscribes at priority 5 and moves the clock to each message's time.
 * HistClientTimer turns schedules into MSG_TIMEOUT messages that travel the same path and calls
 * each timer's callback. Rig builds these in the engine's order and records what the strategy's
 * priority sees. The tests cover the clock's start, how timer times are corrected into or skipped
 * outside the 09:30 to 15:00 replay window, id use on failure, ordering of equal times, and
 * removal.
 */
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backtest/DFStream.h"
#include "backtest/EventDist.h"
#include "backtest/HistClientTimer.h"
#include "backtest/HistMStreamManager.h"
#include "replay_fakes.h"

namespace qn {
namespace backtest {
namespace {

using testing_fakes::FakeStream;
using testing_fakes::hdrOf;
using testing_fakes::logTexts;
using testing_fakes::makeMsg;

// Local (Shanghai) times on 2024-01-02.
constexpr int kMidnight = 1704124800;
// A time point on the test day; for example, at(9, 30, 0) is kMidnight plus 34200 seconds.
timeval_t at(int h, int m, int s, int usec = 0) { return timeval_t(kMidnight + h * 3600 + m * 60 + s, usec); }

struct Firing {
  timeval_t time;
  unsigned seq;
  uint64_t userid;
  // Equality and the stream operator let whole firing lists be compared with EXPECT_EQ and printed
  // when a comparison fails.
  bool operator==(const Firing& o) const { return time == o.time && seq == o.seq && userid == o.userid; }
};
std::ostream& operator<<(std::ostream& os, const Firing& f) {
  return os << "{" << f.time << " seq " << f.seq << " id " << f.userid << "}";
}

// The engine's kernel, built in the engine's order: merge and manager, distributor, clock, timers.
struct Rig {
  std::shared_ptr<DFStreamMplex> merge = std::make_shared<DFStreamMplex>();
  // The replay window is 09:30 to 15:00, and the timer tests correct or skip times against these
  // bounds.
  std::shared_ptr<HistMStreamManager> manager = std::make_shared<HistMStreamManager>(merge, at(9, 30, 0), at(15, 0, 0));
  std::shared_ptr<EventDistributor> dist = std::make_shared<EventDistributor>(manager);
  // The clock and the timer subscribe as they are built, and so take subscription ids 0 and 1.
  // Reordering these members changes the ids later tests expect.
  std::shared_ptr<ClockMonitor> clock = std::make_shared<ClockMonitor>(dist, at(9, 30, 0));
  std::shared_ptr<HistClientTimer> timer = std::make_shared<HistClientTimer>(manager, clock, dist);

  std::vector<Firing> firings;     // timeout messages as the strategy's priority sees them
  std::vector<unsigned> callbacks;  // ids the timer callbacks were called with
  std::vector<timeval_t> clockSeen; // the clock at each delivery, below priority 5

  Rig() {
    // Priority 2 runs after the clock's priority 5, so each firing recorded here already sees the
    // clock at its time.
    dist->subscribeMTypeEvents(MSG_TIMEOUT, 2, [this](const char* msg) {
      const TimeoutMessage* m = reinterpret_cast<const TimeoutMessage*>(msg);
      firings.push_back(Firing{m->hdr.time_sent, m->hdr.seq, m->body.userid});
    });
    // Records the clock for every message at priority 3, after the clock has moved.
    dist->subscribeAllEvents(3, [this](const char*) { clockSeen.push_back(clock->getTime()); });
  }
  std::function<void(unsigned)> record() {
    return [this](unsigned id) { callbacks.push_back(id); };
  }
  void addReader(const std::vector<timeval_t>& times) {
    std::vector<std::vector<char>> msgs;
    // Each time becomes one message of type 300, and all of them go into a single fake stream
    // added to the merge.
    for (size_t i = 0; i < times.size(); ++i) msgs.push_back(makeMsg(times[i], 300, i));
    merge->add(std::make_shared<FakeStream>(std::move(msgs)));
  }
  void run() { manager->run(dist.get()); }
};

struct Kernel : testing::Test, Rig {};

TEST(Clock, StartsAtLocalMidnightOfStartDate) {
  struct Case {
    timeval_t start;
    timeval_t expected;
  };
  const Case cases[] = {
      {at(9, 30, 0), at(0, 0, 0)},
      {at(0, 0, 0), at(0, 0, 0)},
      {at(23, 59, 59, 999999), at(0, 0, 0)},
      {timeval_t(100), timeval_t::earliest},  // 1970-01-01 local midnight lies before the epoch
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start.toString());
    // No manager is needed, since the clock is only constructed and read.
    auto d = std::make_shared<EventDistributor>(nullptr);
    ClockMonitor clock(d, c.start);
    EXPECT_EQ(clock.getTime(), c.expected);
  }
}

TEST_F(Kernel, ClockAndTimerTakeSubscriptionIdsZeroAndOne) {
  auto d = std::make_shared<EventDistributor>(manager);
  auto c = std::make_shared<ClockMonitor>(d, at(9, 30, 0));
  auto t = std::make_shared<HistClientTimer>(manager, c, d);
  // The clock and the timer took ids 0 and 1 on this new distributor, so the first other
  // subscription gets 2.
  EXPECT_EQ(d->subscribeMTypeEvents(static_cast<mtype_t>(7), 2, [](const char*) {}), 2u);
}

TEST_F(Kernel, ClockMovesAtPriorityFiveAndDrivesNow) {
  addReader({at(9, 31, 0), at(9, 32, 0)});
  std::vector<timeval_t> above, below;
  dist->subscribeMTypeEvents(static_cast<mtype_t>(300), 0xffff, [&](const char*) { above.push_back(timeval_t::now()); });
  dist->subscribeMTypeEvents(static_cast<mtype_t>(300), 4, [&](const char*) { below.push_back(timeval_t::now()); });
  std::shared_ptr<ClockMonitor> c = clock;
  // now() is routed to the simulated clock. The provider is reset after the run, so later tests
  // read the real time again.
  timeval_t::set_provider([c] { return c->getTime(); });
  EXPECT_EQ(timeval_t::now(), at(0, 0, 0));
  run();
  EXPECT_EQ(timeval_t::now(), at(9, 32, 0));
  timeval_t::set_provider(std::function<timeval_t()>());
  // Priority 0xffff runs before the clock's priority 5, so it sees the previous time: midnight for
  // the first message, then 09:31. Priority 4 runs after the clock and sees each message's own
  // time.
  EXPECT_EQ(above, (std::vector<timeval_t>{at(0, 0, 0), at(9, 31, 0)}));
  EXPECT_EQ(below, (std::vector<timeval_t>{at(9, 31, 0), at(9, 32, 0)}));
}

TEST_F(Kernel, PeriodicTimerFiresEachIntervalUntilItsEndCountingFirings) {
  // The first firing is start plus the interval, not the start itself. With 1500 ms from 09:30:00,
  // firings come at 01.5, 03.0 and 04.5; 06.0 is past the 09:30:05 end, so there are three, with
  // seq 1 to 3.
  unsigned id = timer->schedule(1500, at(9, 30, 0), at(9, 30, 5), record());
  EXPECT_EQ(id, 1u);
  run();
  EXPECT_EQ(firings, (std::vector<Firing>{{at(9, 30, 1, 500000), 1, 1}, {at(9, 30, 3), 2, 1}, {at(9, 30, 4, 500000), 3, 1}}));
  EXPECT_EQ(callbacks, (std::vector<unsigned>{1, 1, 1}));
  EXPECT_EQ(clockSeen.back(), at(9, 30, 4, 500000));
}

TEST_F(Kernel, TimeoutMessageHasTheTimerLayout) {
  const TimeoutMessage* seen = nullptr;
  dist->subscribeMTypeEvents(MSG_TIMEOUT, 2, [&](const char* msg) {
    seen = reinterpret_cast<const TimeoutMessage*>(msg);
    EXPECT_EQ(seen->hdr.source, 0u);
    EXPECT_EQ(seen->hdr.symbol, 0u);
    // The header size is the 24-byte msg_timeout body, and the whole message is the 40-byte header
    // plus that body, 64 bytes.
    EXPECT_EQ(seen->hdr.size, 24u);
    EXPECT_EQ(seen->hdr.reserved, 0u);
    EXPECT_EQ(seen->hdr.magic, 0x01020304u);
    EXPECT_EQ(seen->body.userdata, 0u);
    EXPECT_EQ(seen->body.scheduled_wakeup_tv, timeval_t::earliest);
  });
  timer->schedule(std::vector<timeval_t>{at(10, 0, 0)}, record());
  run();
  // This confirms the checks inside the callback actually ran.
  EXPECT_NE(seen, nullptr);
  EXPECT_EQ(sizeof(TimeoutMessage), 64u);
}

struct CorrectionCase {
  const char* what;
  timeval_t start, end;
  std::vector<std::string> info;  // information lines of schedule()
  timeval_t firstFire, lastFire;
};

// Each case uses a 60-second interval. In the fourth, start 10:00:30 gives firings at 10:01:30 and
// 10:02:30, and 10:03:30 falls past the 10:03 end. In the second, a capped end of 15:00 still
// fires at 15:00, so the end is inclusive.
TEST_F(Kernel, PeriodicTimerCorrectsStartAndEndIntoTheReplayWindow) {
  const std::vector<CorrectionCase> cases = {
      {"earliest start becomes the later of clock and start time", timeval_t::earliest, at(9, 40, 0),
       {"The start time of this timer has been corrected to 2024-01-02 09:30:00"}, at(9, 31, 0), at(9, 40, 0)},
      {"end after the replay is capped", at(14, 50, 0), at(16, 0, 0),
       {"The end time of this timer has been corrected to 2024-01-02 15:00:00"}, at(14, 51, 0), at(15, 0, 0)},
      {"explicit start before the replay begins moves to its start", at(9, 0, 0), at(9, 33, 0),
       {"The start time of this timer has been corrected to 2024-01-02 09:30:00"}, at(9, 31, 0), at(9, 33, 0)},
      {"start inside the window is kept", at(10, 0, 30), at(10, 3, 0), {}, at(10, 1, 30), at(10, 2, 30)},
  };
  for (const CorrectionCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new rig for each case gives a fresh window, and the timer id starts again at 1.
    Rig k;
    // schedule() writes its correction lines to stdout, so stdout is captured around the call.
    testing::internal::CaptureStdout();
    unsigned id = k.timer->schedule(60000, c.start, c.end, k.record());
    EXPECT_EQ(logTexts(testing::internal::GetCapturedStdout()), c.info);
    k.run();
    ASSERT_FALSE(k.firings.empty());
    EXPECT_EQ(k.firings.front().time, c.firstFire);
    EXPECT_EQ(k.firings.back().time, c.lastFire);
    EXPECT_EQ(k.callbacks.size(), k.firings.size());
    EXPECT_EQ(k.callbacks.front(), id);
    // Even when the start is corrected from earliest, the clock never shows a time before the
    // window opens.
    for (const timeval_t& t : k.clockSeen) EXPECT_GE(t, at(9, 30, 0));
  }
  // Keep this fixture's own run empty.
  testing::internal::CaptureStdout();
  // The fixture's own kernel has nothing scheduled; it is run under capture so anything it writes
  // stays out of the test output.
  run();
  testing::internal::GetCapturedStdout();
}

TEST_F(Kernel, ZeroIntervalIsRefusedWithoutUsingAnId) {
  testing::internal::CaptureStderr();
  // A zero interval returns 0 and logs to stderr. The next timer still gets id 1, so the refusal
  // used no id.
  EXPECT_EQ(timer->schedule(0, at(9, 30, 0), at(10, 0, 0), record()), 0u);
  EXPECT_EQ(logTexts(testing::internal::GetCapturedStderr()),
            std::vector<std::string>{
                "the interval of a periodic timer must be at least 1 millisecond, the setting of the timer failed."});
  // 09:30:00 to 09:30:01 at 1000 ms gives exactly one firing, at 09:30:01.
  EXPECT_EQ(timer->schedule(1000, at(9, 30, 0), at(9, 30, 1), record()), 1u);
  testing::internal::CaptureStdout();
  run();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(callbacks, std::vector<unsigned>{1});
}

TEST_F(Kernel, OverdueFiringsOfExplicitStartBeforeClockCatchUpOneByOne) {
  addReader({at(10, 0, 0)});
  // The timer is scheduled from inside delivery, when the clock is already at 10:00. Its start of
  // 09:57 is before the clock but inside the window, so it is kept.
  dist->subscribeMTypeEvents(static_cast<mtype_t>(300), 2, [&](const char*) {
    timer->schedule(60000, at(9, 57, 0), at(10, 1, 0), record());
  });
  run();
  // Firings fall at 09:58, 09:59, 10:00 and 10:01: four in all. The first three are overdue when
  // scheduled.
  EXPECT_EQ(firings.size(), 4u);
  EXPECT_EQ(firings[0].time, at(9, 58, 0));
  // The clock does not go back for the overdue firings: they come at the clock's time.
  EXPECT_EQ(clockSeen, (std::vector<timeval_t>{at(10, 0, 0), at(10, 0, 0), at(10, 0, 0), at(10, 0, 0), at(10, 1, 0)}));
}

TEST_F(Kernel, TimeSeriesTimerFiresOnceAtEachDistinctTime) {
  // The duplicate 10:00 fires once, 09:00 lies before the window and is dropped, and the rest fire
  // in time order rather than input order.
  unsigned id = timer->schedule(std::vector<timeval_t>{at(10, 0, 0), at(9, 0, 0), at(10, 0, 0), at(11, 0, 0)}, record());
  EXPECT_EQ(id, 1u);
  run();
  EXPECT_EQ(firings, (std::vector<Firing>{{at(10, 0, 0), 1, 1}, {at(11, 0, 0), 2, 1}}));
  EXPECT_EQ(callbacks, (std::vector<unsigned>{1, 1}));
}

TEST_F(Kernel, TimeSeriesSkipsTimesOutsideWithInformationLines) {
  testing::internal::CaptureStdout();
  // 10:00 is usable, so the timer is still created with id 1; the two times outside the window are
  // only logged and skipped.
  unsigned id = timer->schedule(std::vector<timeval_t>{at(9, 0, 0), at(10, 0, 0), at(15, 0, 1)}, record());
  EXPECT_EQ(logTexts(testing::internal::GetCapturedStdout()),
            (std::vector<std::string>{
                "schedule time 2024-01-02 09:00:00 is earlier than the current time 2024-01-02 09:30:00 or later "
                "than the end time 2024-01-02 15:00:00, just skip it",
                "schedule time 2024-01-02 15:00:01 is earlier than the current time 2024-01-02 09:30:00 or later "
                "than the end time 2024-01-02 15:00:00, just skip it"}));
  EXPECT_EQ(id, 1u);
}

TEST_F(Kernel, TimeSeriesWithNoUsableTimeFailsWithoutUsingAnId) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // With no usable time, both skip lines go to stdout, a failure line goes to stderr and 0 is
  // returned. The following timer still gets id 1.
  EXPECT_EQ(timer->schedule(std::vector<timeval_t>{at(9, 0, 0), at(9, 10, 0)}, record()), 0u);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(logTexts(testing::internal::GetCapturedStdout()).size(), 2u);
  EXPECT_EQ(logTexts(err), std::vector<std::string>{
                               "all the times in this time series are invalid and the setting of the time series timer failed."});
  EXPECT_EQ(timer->schedule(std::vector<timeval_t>{at(10, 0, 0)}, record()), 1u);
}

TEST_F(Kernel, EqualTimesGoByCreationOrderOfStreams) {
  addReader({at(10, 0, 0)});  // stream 0
  unsigned a = timer->schedule(std::vector<timeval_t>{at(10, 0, 0)}, record());
  unsigned b = timer->schedule(std::vector<timeval_t>{at(10, 0, 0)}, record());
  std::vector<uint32_t> types;
  // Priority 0 runs last, so it sees every message in the order delivered.
  dist->subscribeAllEvents(0, [&](const char* m) { types.push_back(static_cast<uint32_t>(hdrOf(m).mtype)); });
  run();
  // The reader's stream was created before either timer, so its message at 10:00 comes first. The
  // two timeouts follow in the order the timers were created.
  EXPECT_EQ(types, (std::vector<uint32_t>{300, 5, 5}));
  EXPECT_EQ(callbacks, (std::vector<unsigned>{a, b}));
}

// The timer keeps its id, and the line says which timer never fires and why.
TEST_F(Kernel, FirstFiringAfterEndKeepsIdButNeverFires) {
  struct Case {
    const char* what;
    unsigned interval;
    timeval_t start;
    timeval_t end;
    const char* line;
  };
  // In the first case, 14:59:30 plus 60 s is 15:00:30, past the 15:00 end. In the second, the end
  // lies before the start, so the first firing at 11:00:01.5 is also past it.
  const Case cases[] = {
      {"one interval past the end", 60000, at(14, 59, 30), at(15, 0, 0),
       "create stream fail. periodic timer 1 never fires: its first firing, 2024-01-02 15:00:30 (start 2024-01-02 "
       "14:59:30 plus the interval of 60000 ms), is after its end 2024-01-02 15:00:00; start it at least one "
       "interval before its end"},
      {"end before the start", 1500, at(11, 0, 0), at(10, 0, 0),
       "create stream fail. periodic timer 1 never fires: its first firing, 2024-01-02 11:00:01 (start 2024-01-02 "
       "11:00:00 plus the interval of 1500 ms), is after its end 2024-01-02 10:00:00; start it at least one "
       "interval before its end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig k;
    testing::internal::CaptureStderr();
    unsigned id = k.timer->schedule(c.interval, c.start, c.end, k.record());
    EXPECT_EQ(logTexts(testing::internal::GetCapturedStderr()), std::vector<std::string>{c.line});
    EXPECT_EQ(id, 1u);
    // The timer that never fires still holds id 1, so the next timer gets 2, and only that timer's
    // callback runs.
    EXPECT_EQ(k.timer->schedule(std::vector<timeval_t>{at(10, 0, 0)}, k.record()), 2u);
    k.run();
    EXPECT_EQ(k.callbacks, std::vector<unsigned>{2});
  }
}

TEST_F(Kernel, RemovedTimerStillMovesClockButCallsNothing) {
  unsigned id = timer->schedule(std::vector<timeval_t>{at(10, 0, 0), at(11, 0, 0)}, record());
  timer->remove(id);
  run();
  // A removed timer's timeouts are still delivered and still move the clock to 11:00; only its
  // callback is skipped.
  EXPECT_EQ(firings.size(), 2u);
  EXPECT_TRUE(callbacks.empty());
  EXPECT_EQ(clock->getTime(), at(11, 0, 0));
}

TEST_F(Kernel, CallbackMayRemoveItsOwnTimer) {
  unsigned id = 0;
  // id is captured by reference, so the callback reads the id that schedule() returns and removes
  // its own timer on the first firing.
  id = timer->schedule(std::vector<timeval_t>{at(10, 0, 0), at(11, 0, 0)}, [&](unsigned fired) {
    callbacks.push_back(fired);
    timer->remove(id);
  });
  run();
  EXPECT_EQ(callbacks, std::vector<unsigned>{id});
  // The second timeout still arrives after the removal, but it calls nothing.
  EXPECT_EQ(firings.size(), 2u);
}

TEST_F(Kernel, TimeoutOfUnknownIdIsIgnored) {
  // The message is built in a byte buffer because the distributor takes raw message bytes.
  std::vector<char> msg(sizeof(TimeoutMessage));
  TimeoutMessage t;
  t.hdr = message_hdr_t(0, 0, MSG_TIMEOUT, at(10, 0, 0), 24, 1);
  // Only timer 1 exists, so a timeout for userid 77 matches no timer, and the callback below must
  // stay unused.
  t.body.userid = 77;
  std::memcpy(msg.data(), &t, sizeof t);
  timer->schedule(std::vector<timeval_t>{at(10, 0, 0)}, record());
  dist->onMessage(msg.data());
  EXPECT_TRUE(callbacks.empty());
}

}  // namespace
}  // namespace backtest
}  // namespace qn
