// qn::backtest::NoMatching: the "direct" execution model. It ignores market data and fills a
// fixed share of the orders it receives, each one whole at its own price the moment it
// arrives; a running count decides deterministically which orders fill. The rest wait in the
// order manager until they are cancelled or expire after the close; an immediate-or-cancel
// order whose turn does not come ends at once. An order that arrives outside the instrument's
// trading sessions fills nothing and takes no part in the count.
#pragma once

#include <cstdint>
#include <set>
#include <utility>

#include "backtest/OrderExecBase.h"
#include "backtest/SessionGate.h"

namespace qn {
namespace backtest {

class NoMatching : public OrderExecBase {
 public:
  // executionProbability: the share of orders filled, in percent.
  NoMatching(const OrderExecComponents& components, const qn::instrument_t& instrument,
             double executionProbability);

  MatchErrorCode addOrder(const qn::timeval_t& time, const unsigned long& id, const double& price,
                          const unsigned long& qty, qn::dir_t dir) override;
  MatchErrorCode cancelOrder(const qn::timeval_t& time, const unsigned long& id) override;
  // The order's turn did not come on arrival: it ends unfilled and keeps its place in the count,
  // so immediate-or-cancel orders fill the same share as day orders.
  MatchErrorCode cancelRest(const qn::timeval_t& time, const unsigned long& id) override;
  // Always found, at 0.0.
  std::pair<bool, double> getMarketPrice(qn::dir_t dir) override;

  uint32_t received() const { return receivedCount; }
  uint32_t filled() const { return filledCount; }

 protected:
  void resetDailyState() override;

 private:
  double executionProbability;
  SessionGate gate_;
  // Orders that arrived outside the sessions and rest uncounted: their cancel leaves the count
  // as it is. (The order admission sends none in practice.)
  std::set<unsigned long> uncounted_;
  uint32_t receivedCount = 0;  // orders since the last reset, less the cancels
  uint32_t filledCount = 0;    // orders filled since the last reset
};

}  // namespace backtest
}  // namespace qn
