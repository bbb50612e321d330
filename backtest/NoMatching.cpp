#include "backtest/NoMatching.h"

namespace qn {
namespace backtest {

NoMatching::NoMatching(const OrderExecComponents& components, const qn::instrument_t& instrument,
                       double executionProbability_)
    : OrderExecBase(components, instrument),
      executionProbability(executionProbability_),
      gate_(components.tradingTime, instrument) {}

MatchErrorCode NoMatching::addOrder(const qn::timeval_t& time, const unsigned long& id, const double& price,
                                    const unsigned long& qty, qn::dir_t) {
  if (!gate_.open(time)) {
    uncounted_.insert(id);
    return MatchErrorCode::OK;
  }
  ++receivedCount;
  // The k-th fill comes with the first order whose running target reaches k.
  double target = double(receivedCount) * executionProbability / 100.0;
  // Truncated toward zero and compared as unsigned 32-bit numbers; a negative (or not a number)
  // share fills none and a share beyond what 32 bits hold fills every order.
  uint32_t targetCount = !(target > 0.0) ? 0u : target >= 4294967295.0 ? 4294967295u : uint32_t(target);
  if (targetCount > filledCount) {
    ++filledCount;
    onOrderFill(instr, id, price, qty);
    onOrderDone(instr, id, qty);
  }
  return MatchErrorCode::OK;
}

MatchErrorCode NoMatching::cancelOrder(const qn::timeval_t&, const unsigned long& id) {
  onOrderDone(instr, id, 0);
  // A cancelled order no longer counts toward the share.
  if (uncounted_.erase(id) == 0 && receivedCount > 0) --receivedCount;
  return MatchErrorCode::OK;
}

MatchErrorCode NoMatching::cancelRest(const qn::timeval_t&, const unsigned long& id) {
  uncounted_.erase(id);
  onOrderDone(instr, id, 0);
  return MatchErrorCode::OK;
}

std::pair<bool, double> NoMatching::getMarketPrice(qn::dir_t) { return {true, 0.0}; }

void NoMatching::resetDailyState() {
  receivedCount = 0;
  filledCount = 0;
  uncounted_.clear();
}

}  // namespace backtest
}  // namespace qn
