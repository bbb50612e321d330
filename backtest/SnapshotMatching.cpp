#include "backtest/SnapshotMatching.h"

#include "QNBasic/QNMessage.h"

namespace qn {
namespace backtest {

template <typename SnapshotMsg>
SnapshotMatching<SnapshotMsg>::SnapshotMatching(const OrderExecComponents& components,
                                                const qn::instrument_t& instrument, ChinaInstrParser& parser)
    : OrderExecBase(components, instrument),
      matcher(
          parser,
          [this](const instrument_t& i, const unsigned long& id, const unsigned long& executed) {
            onOrderDone(i, id, executed);
          },
          [this](const instrument_t& i, const unsigned long& id, const double& price, const unsigned long& qty) {
            onOrderFill(i, id, price, qty);
          }) {}

template <typename SnapshotMsg>
MatchErrorCode SnapshotMatching<SnapshotMsg>::addOrder(const qn::timeval_t& time, const unsigned long& id,
                                                       const double& price, const unsigned long& qty,
                                                       qn::dir_t dir) {
  return matcher.addOrder(instr, time, id, price, qty, dir, true);
}

template <typename SnapshotMsg>
MatchErrorCode SnapshotMatching<SnapshotMsg>::cancelOrder(const qn::timeval_t& time, const unsigned long& id) {
  return matcher.cancelOrder(instr, time, id);
}

template <typename SnapshotMsg>
std::pair<bool, double> SnapshotMatching<SnapshotMsg>::getMarketPrice(qn::dir_t dir) {
  return matcher.getMarketPrice(instr, dir);
}

template <typename SnapshotMsg>
void SnapshotMatching<SnapshotMsg>::onMarketData(const char* msg) {
  const message_hdr_t& hdr = *reinterpret_cast<const message_hdr_t*>(msg);
  if (hdr.mtype != SnapshotMsg::kMType) return;
  const SnapshotMsg& snapshot = *reinterpret_cast<const SnapshotMsg*>(msg + sizeof(message_hdr_t));
  if (snapshot.instr != instr) return;
  matcher.prefetchLevels();
  onSnapshot(hdr.time_sent, snapshot);
}

// Levels move with matching off, so they neither trade with each other nor sweep the
// strategy's orders while they move; the closing matching pass then executes what crosses.
template <>
void SnapshotMatching<msg_qn_snapshot_data>::onSnapshot(const qn::timeval_t&, const msg_qn_snapshot_data& s) {
  OrderBookMatching::LevelOrder levels[20];
  for (unsigned j = 0; j < 10; ++j) {
    levels[j] = {levelOrderId(true, j), s.bid[j].price, uint64_t(s.bid[j].size), BUY};
    levels[10 + j] = {levelOrderId(false, j), s.ask[j].price, uint64_t(s.ask[j].size), SELL};
  }
  matcher.mitigateLevels(instr, s.exch_time, levels, 20);
}

template <>
void SnapshotMatching<msg_shfe_qd>::onSnapshot(const qn::timeval_t&, const msg_shfe_qd& q) {
  OrderBookMatching::LevelOrder levels[2];
  size_t count = 0;
  if (q.bid_size > 0) levels[count++] = {levelOrderId(true, 0), q.bid, uint64_t(q.bid_size), BUY};
  if (q.ask_size > 0) levels[count++] = {levelOrderId(false, 0), q.ask, uint64_t(q.ask_size), SELL};
  matcher.mitigateLevels(instr, q.exchange_time, levels, count);
}

template <>
uint64_t SnapshotMatching<msg_qn_snapshot_data>::levelOrderId(bool bid, unsigned level) const {
  return (uint64_t(instr.sym) << 32) + level + (bid ? 1 : 11);
}

template <>
uint64_t SnapshotMatching<msg_shfe_qd>::levelOrderId(bool bid, unsigned) const {
  return (uint64_t(instr.sym) << 32) + (bid ? 1 : 2);
}

template class SnapshotMatching<msg_shfe_qd>;
template class SnapshotMatching<msg_qn_snapshot_data>;

}  // namespace backtest
}  // namespace qn
