// The session watch's trading days around the evening switch: a record stamped within the second
// of 19:00:00 belongs to the day it closes, and the night after it to the next trading day,
// however the watch caches its lookups. The fixture's calendar gives no sessions, so every record
// lies outside and each trading day's line counts all of its records.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backtest/SessionWatch.h"
#include "datafile_fixture.h"
#include "support/log_lines.h"

namespace {

using qn::backtest::SessionWatch;
using qn::backtest::SessionWatchTally;

class SessionWatchDays : public qnbt::test::ReaderFixture {};

TEST_F(SessionWatchDays, NineteenOClocksFractionStaysWithItsDay) {
  struct Case {
    const char* name;
    int usec;  // of the record stamped 19:00:00
  };
  const Case cases[] = {{"whole second", 0}, {"half a second", 500000}, {"last microsecond", 999999}};
  for (const Case& c : cases) {
    const qn::instrument_t instr = cu(202402);
    const qn::timeval_t evening = at("2024-01-03 19:00:00");
    const std::vector<qn::timeval_t> times = {
        at("2024-01-03 10:00:00"), qn::timeval_t(evening.sec, c.usec),  // trading day 01-03
        at("2024-01-03 21:30:00"), at("2024-01-03 21:31:00"),            // the night of 01-04
        at("2024-01-04 10:00:00"),
    };
    auto tally = std::make_shared<SessionWatchTally>();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
      SessionWatch watch(tradingTime(), instr, "cu2402", tally);
      std::uint32_t seq = 0;
      for (const qn::timeval_t& t : times) {
        const qn::message_hdr_t h(0, instr.sym, qn::MSG_SHFE_QD, t, 0, seq++);
        watch.check(reinterpret_cast<const char*>(&h));
      }
      tally->report();
    }
    const auto infos = qnbt::test::logTexts(testing::internal::GetCapturedStdout());
    testing::internal::GetCapturedStderr();
    const std::vector<std::string> want = {
        "market data of cu2402 outside its trading sessions on trading day 2024-01-03: 2 of 2 records, the first at "
        "2024-01-03 10:00:00.000000",
        "market data of cu2402 outside its trading sessions on trading day 2024-01-04: 3 of 3 records, the first at "
        "2024-01-03 21:30:00.000000"};
    EXPECT_EQ(infos, want) << c.name;
  }
}

}  // namespace
