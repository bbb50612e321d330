// qn::backtest::MatchingWindow: the continuous trading of the Shanghai and Shenzhen books,
// 09:30:00 to 14:56:59 local time, answered from the run of seconds kept since the last
// question; every answer must be the calendar's, whatever order the seconds come in.
#include "backtest/MatchingWindow.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QNBasic/QNDate.h"
#include "QNBasic/QNTime.h"

namespace qn {
namespace backtest {
namespace {

// The window read from the calendar for every second, as the book once read it.
bool insideByCalendar(int32_t sec) {
  const date_t local(timeval_t(sec), date_t::LOCAL);
  const int hhmmss = local.hour * 10000 + local.minute * 100 + local.second;
  return hhmmss >= 93000 && hhmmss <= 145659;
}

int32_t midnight(int yyyymmdd) { return date_t(yyyymmdd, date_t::LOCAL).tv.sec; }

// Asks one window every second of `seconds`, in that order, against the calendar.
void expectCalendarsAnswers(const std::vector<int32_t>& seconds, const std::string& what) {
  MatchingWindow window;
  for (size_t i = 0; i < seconds.size(); ++i) {
    ASSERT_EQ(insideByCalendar(seconds[i]), window.inside(seconds[i]))
        << what << ", question " << i << ", second " << seconds[i] << " ("
        << date_t(timeval_t(seconds[i]), date_t::LOCAL).strftime("%F %T") << ")";
  }
}

// Seconds of the three days from `day`'s midnight: forward, backward, at random, and the edges
// of the window (a second either side of each) asked in turns with far-off seconds.
void expectOverThreeDays(int day) {
  const int32_t from = midnight(day);
  const int32_t to = from + 3 * 86400;
  std::vector<int32_t> forward, backward, shuffled, edges;
  for (int32_t s = from; s < to; ++s) forward.push_back(s);
  backward.assign(forward.rbegin(), forward.rend());
  std::mt19937 rng{uint32_t(day)};
  std::uniform_int_distribution<int32_t> any(from, to - 1);
  for (int i = 0; i < 20000; ++i) shuffled.push_back(any(rng));
  for (int32_t d = from; d < to; d += 86400) {
    for (int32_t edge : {9 * 3600 + 30 * 60, 14 * 3600 + 57 * 60, 10 * 3600, 14 * 3600, 15 * 3600, 9 * 3600}) {
      for (int32_t step : {-1, 0, 1, -1, 1, 0}) {
        edges.push_back(d + edge + step);
        edges.push_back(any(rng));
      }
    }
  }
  const std::string text = std::to_string(day);
  expectCalendarsAnswers(forward, text + " forward");
  expectCalendarsAnswers(backward, text + " backward");
  expectCalendarsAnswers(shuffled, text + " at random");
  expectCalendarsAnswers(edges, text + " at the edges");
}

TEST(MatchingWindow, AnswersAsTheCalendarInAnyOrderOfSeconds) {
  expectOverThreeDays(20230201);
  // The first second of the epoch and the last a record may carry.
  expectCalendarsAnswers({0, 1, 3599, 3600, 2147483647, 2147483646, 0}, "the ends of the range");
}

// A zone whose offset moves: the runs end with their local hour, so the days its clocks change
// are answered as the calendar answers them too.
TEST(MatchingWindow, AnswersAsTheCalendarOnTheDaysAZonesClocksChange) {
  const char* old = std::getenv("TZ");
  const std::string kept = old != nullptr ? old : "";
  setenv("TZ", "Europe/London", 1);
  tzset();
  expectOverThreeDays(20230325);
  expectOverThreeDays(20231028);
  if (old != nullptr) {
    setenv("TZ", kept.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace backtest
}  // namespace qn
