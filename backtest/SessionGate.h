// qn::backtest::SessionGate: whether a time lies inside an instrument's trading sessions, for the
// execution models, which fill nothing outside them. A session counts from its start to its end
// plus timepolicy::kSessionEndGraceSeconds, both included, to the microsecond. The gate remembers
// the session or gap of the last time asked, so its model asks the trading-time manager a few
// times a day instead of at every record. Owned by value by its model; it shares the trading-time
// manager.
#pragma once

#include <cstdint>
#include <memory>

#include "QNBasic/QNInstrument.h"
#include "QNBasic/QNTime.h"
#include "backtest/TimePolicy.h"
#include "backtest/TradingTimeManager.h"

namespace qn {
namespace backtest {

class SessionGate {
 public:
  SessionGate(std::shared_ptr<TradingTimeManager> tradingTime, const qn::instrument_t& instrument);

  // Whether t lies inside a session of the instrument (or at most the grace after its end). An
  // instrument without sessions (unknown to the reference data, of another market) has none.
  bool open(const qn::timeval_t& t) {
    const int64_t key = timepolicy::timeKeyOf(t);
    if (key < from_ || key > to_) move(t, key);
    return inside_;
  }

 private:
  // t left the span [from_, to_]: finds the session or gap that holds it.
  void move(const qn::timeval_t& t, int64_t key);

  // What open() reads at every call comes first, so that its model can keep it beside its own
  // per-record fields.
  int64_t from_ = 1;
  int64_t to_ = 0;
  bool inside_ = false;
  std::shared_ptr<TradingTimeManager> tradingTime_;
  qn::instrument_t instrument_;
  TradingTimeManager::SessionList sessions_;  // reused by move()
};

}  // namespace backtest
}  // namespace qn
