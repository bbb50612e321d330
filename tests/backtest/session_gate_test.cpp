// The session gate of the execution models: inside a session from its start to one second after
// its end, to the microsecond, across a night session that passes midnight, for times asked in
// order or at random, with a lookup of the sessions only when a time leaves the span of the last.
#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "QNBasic/QNTime.h"
#include "backtest/SessionGate.h"
#include "backtest/TimePolicy.h"
#include "backtest/TradingTimeManager.h"
#include "exec_test_util.h"

namespace qn {
namespace backtest {
namespace {

timeval_t t(int yyyymmdd, int hhmmss, int usec = 0) {
  return timeval_t::make_time(yyyymmdd, hhmmss / 10000, hhmmss / 100 % 100, hhmmss % 100) + timeval_t(0, usec);
}

// A futures product with a night session: 21:00-01:00 from the evening of the 4th, then
// 09:00-10:15, 10:30-11:30 and 13:30-15:00 on the 5th, whatever time is asked about.
class NightSessions : public TradingTimeManager {
 public:
  NightSessions() : TradingTimeManager(nullptr, nullptr) {}
  void sessionsAround(const instrument_t&, const timeval_t&, SessionList& out) const override {
    ++lookups;
    out = sessions;
  }
  SessionList sessions{{t(20240304, 210000), t(20240305, 10000)},
                       {t(20240305, 90000), t(20240305, 101500)},
                       {t(20240305, 103000), t(20240305, 113000)},
                       {t(20240305, 133000), t(20240305, 150000)}};
  mutable int lookups = 0;
};

bool inside(const NightSessions& s, const timeval_t& time) {
  for (const auto& session : s.sessions) {
    if (!(time < session.first) && !(session.second + timeval_t(timepolicy::kSessionEndGraceSeconds) < time)) {
      return true;
    }
  }
  return false;
}

TEST(SessionGate, BoundsToTheMicrosecond) {
  auto sessions = std::make_shared<NightSessions>();
  SessionGate gate(sessions, qnbt::test::shfeCopper());
  const struct {
    timeval_t time;
    bool open;
  } cases[] = {
      {t(20240304, 205959, 999999), false}, {t(20240304, 210000), true},
      {t(20240304, 235959, 999999), true},  {t(20240305, 0), true},
      {t(20240305, 10000), true},           {t(20240305, 10001), true},
      {t(20240305, 10001, 1), false},       {t(20240305, 85959), false},
      {t(20240305, 101500, 400000), true},  {t(20240305, 101501, 200000), false},
      {t(20240305, 114500), false},         {t(20240305, 150000, 400000), true},
      {t(20240305, 150001, 200000), false}, {t(20240305, 153048, 900000), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.open, gate.open(c.time)) << c.time;
}

TEST(SessionGate, AnswersAsTheSessionsDoInAnyOrderWithFewLookups) {
  auto sessions = std::make_shared<NightSessions>();
  std::vector<timeval_t> times;
  // Every 0.7 s from 18:00 on the 4th to 18:00 on the 5th, and each session bound and its
  // neighbours.
  for (timeval_t time = t(20240304, 180000); time < t(20240305, 180000); time += timeval_t(0, 700000)) {
    times.push_back(time);
  }
  for (const auto& s : sessions->sessions) {
    for (const timeval_t& bound : {s.first, s.second, s.second + timeval_t(1)}) {
      for (int usec : {-1, 0, 1}) times.push_back(usec < 0 ? bound - timeval_t(0, 1) : bound + timeval_t(0, usec));
    }
  }
  std::sort(times.begin(), times.end());
  {
    SessionGate gate(sessions, qnbt::test::shfeCopper());
    for (const timeval_t& time : times) ASSERT_EQ(inside(*sessions, time), gate.open(time)) << time;
    // A session or gap is looked up once, and each calendar day bounds a gap.
    EXPECT_LE(sessions->lookups, 12);
  }
  std::shuffle(times.begin(), times.end(), std::mt19937(7));
  times.resize(20000);
  SessionGate gate(sessions, qnbt::test::shfeCopper());
  for (const timeval_t& time : times) ASSERT_EQ(inside(*sessions, time), gate.open(time)) << time;
}

}  // namespace
}  // namespace backtest
}  // namespace qn
