#include "backtest/SessionGate.h"

#include <algorithm>
#include <utility>

#include "QNBasic/QNDate.h"

namespace qn {
namespace backtest {

SessionGate::SessionGate(std::shared_ptr<TradingTimeManager> tradingTime, const qn::instrument_t& instrument)
    : tradingTime_(std::move(tradingTime)), instrument_(instrument) {}

void SessionGate::move(const qn::timeval_t& t, int64_t key) {
  // The sessions around t cover its calendar day: a gap is bounded by the day as well, so the
  // next day's sessions are looked up afresh.
  const qn::date_t date(t, qn::date_t::LOCAL);
  int64_t from = timepolicy::timeKeyOf(date.getMidnight());
  int64_t to = timepolicy::timeKeyOf(date.nextDay().getMidnight()) - 1;
  sessions_.clear();
  if (tradingTime_) tradingTime_->sessionsAround(instrument_, t, sessions_);
  constexpr int64_t kGrace = int64_t(timepolicy::kSessionEndGraceSeconds) * timepolicy::kKeySecond;
  inside_ = false;
  for (const auto& session : sessions_) {
    const int64_t start = timepolicy::timeKeyOf(session.first);
    const int64_t end = timepolicy::timeKeyOf(session.second) + kGrace;
    if (key >= start && key <= end) {
      inside_ = true;
      from = start;
      to = end;
      break;
    }
    if (end < key) from = std::max(from, end + 1);
    if (start > key) to = std::min(to, start - 1);
  }
  from_ = from;
  to_ = to;
}

}  // namespace backtest
}  // namespace qn
