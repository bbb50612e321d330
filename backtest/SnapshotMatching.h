// qn::backtest::SnapshotMatching: the "snapshot_match" execution model. Each snapshot of the
// instrument becomes resting exchange orders, one per price level, inside the model's own
// OrderBookMatching, and the strategy's orders trade against those level orders. Two variants
// by snapshot message: the futures quote msg_shfe_qd (type 300, one level a side) and the
// exchange-neutral msg_qn_snapshot_data (type 308, ten levels a side).
#pragma once

#include <cstdint>
#include <utility>

#include "QNBasic/QNChinaInstrId.h"
#include "backtest/OrderBookMatching.h"
#include "backtest/OrderExecBase.h"
#include "backtest/backtest_autogen.h"

namespace qn {
namespace backtest {

template <typename SnapshotMsg>
class SnapshotMatching : public OrderExecBase {
 public:
  SnapshotMatching(const OrderExecComponents& components, const qn::instrument_t& instrument,
                   ChinaInstrParser& parser);

  MatchErrorCode addOrder(const qn::timeval_t& time, const unsigned long& id, const double& price,
                          const unsigned long& qty, qn::dir_t dir) override;
  MatchErrorCode cancelOrder(const qn::timeval_t& time, const unsigned long& id) override;
  std::pair<bool, double> getMarketPrice(qn::dir_t dir) override;

  // Snapshots of the model's instrument and type update the level orders; others are ignored.
  void onMarketData(const char* msg) override;

  // The id of the level order of a side and level (0 is the best): the instrument's symbol id
  // in the upper half, the level's position in the lower.
  uint64_t levelOrderId(bool bid, unsigned level) const;

  OrderBookMatching& book() { return matcher; }

 protected:
  void resetDailyState() override { matcher.reset(); }

 private:
  void onSnapshot(const qn::timeval_t& hdrTime, const SnapshotMsg& snapshot);

  OrderBookMatching matcher;
};

// What differs between the variants: the snapshot's levels and the ids of their orders.
template <>
void SnapshotMatching<msg_shfe_qd>::onSnapshot(const qn::timeval_t&, const msg_shfe_qd&);
template <>
void SnapshotMatching<msg_qn_snapshot_data>::onSnapshot(const qn::timeval_t&, const msg_qn_snapshot_data&);
template <>
uint64_t SnapshotMatching<msg_shfe_qd>::levelOrderId(bool, unsigned) const;
template <>
uint64_t SnapshotMatching<msg_qn_snapshot_data>::levelOrderId(bool, unsigned) const;

extern template class SnapshotMatching<msg_shfe_qd>;
extern template class SnapshotMatching<msg_qn_snapshot_data>;

}  // namespace backtest
}  // namespace qn
