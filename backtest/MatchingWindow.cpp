/*
 * Finds the local hour of an epoch second, splits it at 09:30:00 and 14:57:00, and keeps the part
 * holding that second, with its answer, so that inside() answers later seconds of that part with
 * one compare.
 */
#include "backtest/MatchingWindow.h"

#include <algorithm>

#include "QNBasic/QNDate.h"
#include "QNBasic/QNTime.h"

namespace qn {
namespace backtest {

bool MatchingWindow::enter(int32_t sec) {
  const date_t local(timeval_t(sec), date_t::LOCAL);
  const int64_t intoHour = local.minute * 60 + local.second;
  const int64_t hourFrom = local.hour * 3600;  // local seconds of the day
  const int64_t hourTo = hourFrom + 3600;
  const int64_t now = hourFrom + intoHour;
  int64_t from, to;
  if (now < kOpen) {
    spanInside_ = false;
    from = hourFrom;
    to = std::min(hourTo, kOpen);
  } else if (now < kClose) {
    spanInside_ = true;
    from = std::max(hourFrom, kOpen);
    to = std::min(hourTo, kClose);
  } else {
    spanInside_ = false;
    from = std::max(hourFrom, kClose);
    to = hourTo;
  }
  // For 09:10:20, intoHour is 620 and from is 32400, so the run starts at sec - 620 and lasts 1800
  // seconds, until 09:30.
  spanStart_ = int32_t(int64_t(sec) - intoHour + (from - hourFrom));
  spanLength_ = uint32_t(to - from);
  return spanInside_;
}

}  // namespace backtest
}  // namespace qn
