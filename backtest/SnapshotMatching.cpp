#include "backtest/SnapshotMatching.h"

#include <type_traits>

#include "QNBasic/QNMessage.h"
#include "backtest/DFStream.h"
#include "backtest/HistMStreamManager.h"
#include "backtest/TapeAdmission.h"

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
          }),
      mayHoldBackQuotes_(mayHoldBackQuotes()),
      onlyUntradedLevels_(mayHoldBackQuotes_),
      gate_(components.tradingTime, instrument),
      losses_(components.streamManager ? components.streamManager->facts().quoteLoss() : nullptr) {}

template <typename SnapshotMsg>
bool SnapshotMatching<SnapshotMsg>::mayHoldBackQuotes() const {
  return std::is_same<SnapshotMsg, msg_shfe_qd>::value && instr.mkt != MKT_SHSE && instr.mkt != MKT_SZSE;
}

template <typename SnapshotMsg>
MatchErrorCode SnapshotMatching<SnapshotMsg>::addOrder(const qn::timeval_t& time, const unsigned long& id,
                                                       const double& price, const unsigned long& qty,
                                                       qn::dir_t dir) {
  moveHeldLevels();
  // A book left behind by a known loss fills nothing: the order rests for the next snapshot.
  if (lostBook(time) != nullptr) matcher.closeBook(instr);
  const MatchErrorCode result = matcher.addOrder(instr, time, id, price, qty, dir, true);
  checkOnlyUntradedLevels();
  return result;
}

template <typename SnapshotMsg>
MatchErrorCode SnapshotMatching<SnapshotMsg>::cancelOrder(const qn::timeval_t& time, const unsigned long& id) {
  moveHeldLevels();
  const MatchErrorCode result = matcher.cancelOrder(instr, time, id, true);
  checkOnlyUntradedLevels();
  return result;
}

template <typename SnapshotMsg>
std::pair<bool, double> SnapshotMatching<SnapshotMsg>::getMarketPrice(qn::dir_t dir) {
  moveHeldLevels();
  std::pair<bool, double> best = matcher.getMarketPrice(instr, dir);
  if (best.first && !(best.second > 0.0)) best.first = false;  // no level rests at 0 (onSnapshot)
  return best;
}

template <typename SnapshotMsg>
bool SnapshotMatching<SnapshotMsg>::ownOrdersOnly(qn::dir_t dir) {
  moveHeldLevels();
  return matcher.ownOrdersOnly(instr, dir);
}

template <typename SnapshotMsg>
const QuoteLoss::Loss* SnapshotMatching<SnapshotMsg>::lostBook(const qn::timeval_t& now) const {
  return losses_ != nullptr ? losses_->before(instr.sym, lastReceived_, now) : nullptr;
}

template <typename SnapshotMsg>
void SnapshotMatching<SnapshotMsg>::resetDailyState() {
  held_ = HeldLevels();
  matcher.reset();
  onlyUntradedLevels_ = mayHoldBackQuotes_;
  // The book is empty: no loss before now can have left it behind.
  lastReceived_ = qn::timeval_t::latest;
}

template <typename SnapshotMsg>
void SnapshotMatching<SnapshotMsg>::moveHeldLevels() {
  if (!held_.any) return;
  OrderBookMatching::LevelOrder levels[2];
  size_t count = 0;
  for (int side = 0; side < 2; ++side) {
    if (held_.given[side]) levels[count++] = held_.levels[side];
  }
  held_.any = false;
  held_.given[0] = held_.given[1] = false;
  matcher.mitigateLevels(instr, held_.time, levels, count, gate_.open(held_.received));
}

template <typename SnapshotMsg>
void SnapshotMatching<SnapshotMsg>::checkOnlyUntradedLevels() {
  if (!mayHoldBackQuotes_) return;
  onlyUntradedLevels_ = false;
  std::shared_ptr<matching::MarketManager> engine = matcher.getMarketManager(instr);
  if (engine && engine->OrderCount() > 2) return;
  size_t resting = 0;
  for (int side = 0; side < 2; ++side) {
    const matching::Order* order = engine ? engine->GetOrder(levelOrderId(side == 0, 0)) : nullptr;
    held_.rests[side] = order != nullptr;
    if (order == nullptr) continue;
    if (order->executedQuantity() != 0) return;
    held_.intPrice[side] = order->price;
    ++resting;
  }
  onlyUntradedLevels_ = !engine || engine->OrderCount() == resting;
}

template <typename SnapshotMsg>
void SnapshotMatching<SnapshotMsg>::onMarketData(const char* msg) {
  const message_hdr_t& hdr = *reinterpret_cast<const message_hdr_t*>(msg);
  if (hdr.mtype != SnapshotMsg::kMType) return;
  const SnapshotMsg& snapshot = *reinterpret_cast<const SnapshotMsg*>(msg + sizeof(message_hdr_t));
  if (snapshot.instr != instr) return;
  lastReceived_ = hdr.time_sent;
  if (!onlyUntradedLevels_) matcher.prefetchLevels();
  onSnapshot(snapshot, hdr.time_sent);
}

// Levels move with matching off, so they neither trade with each other nor sweep the
// strategy's orders while they move; the closing matching pass then executes what crosses.
template <>
void SnapshotMatching<msg_qn_snapshot_data>::onSnapshot(const msg_qn_snapshot_data& s,
                                                        const qn::timeval_t& received) {
  OrderBookMatching::LevelOrder levels[20];
  // A size below zero (a damaged record, a count past 32 bits) offers nothing: an empty level.
  auto lots = [](int32_t size) { return size > 0 ? uint64_t(size) : uint64_t(0); };
  for (unsigned j = 0; j < 10; ++j) {
    levels[j] = {levelOrderId(true, j), s.bid[j].price, lots(s.bid[j].size), BUY};
    levels[10 + j] = {levelOrderId(false, j), s.ask[j].price, lots(s.ask[j].size), SELL};
  }
  // A level without a price no one quoted is an empty level, as one of size 0 is.
  for (OrderBookMatching::LevelOrder& l : levels) {
    if (l.qty != 0 && !tape::isQuotedPrice(l.price)) l = {l.id, 0.0, 0, l.dir};
  }
  matcher.mitigateLevels(instr, s.exch_time, levels, 20, gate_.open(received));
}

template <>
void SnapshotMatching<msg_shfe_qd>::onSnapshot(const msg_shfe_qd& q, const qn::timeval_t& received) {
  OrderBookMatching::LevelOrder levels[2];
  size_t count = 0;
  // A side without a price no one quoted is an empty side, as one of size 0 is.
  if (q.bid_size > 0 && tape::isQuotedPrice(q.bid)) {
    levels[count++] = {levelOrderId(true, 0), q.bid, uint64_t(q.bid_size), BUY};
  }
  if (q.ask_size > 0 && tape::isQuotedPrice(q.ask)) {
    levels[count++] = {levelOrderId(false, 0), q.ask, uint64_t(q.ask_size), SELL};
  }
  if (onlyUntradedLevels_) {
    // The quote waits when its prices are valid and the sides stay apart (a bid at or above
    // the ask would trade the level orders with each other).
    bool rests[2] = {held_.rests[0], held_.rests[1]};
    uint64_t intPrice[2] = {held_.intPrice[0], held_.intPrice[1]};
    bool valid = true;
    for (size_t i = 0; i < count; ++i) {
      const int side = levels[i].dir == BUY ? 0 : 1;
      valid = valid && OrderBookMatching::toIntPrice(levels[i].price, intPrice[side]);
      rests[side] = true;
    }
    if (valid && !(rests[0] && rests[1] && intPrice[0] >= intPrice[1])) {
      for (size_t i = 0; i < count; ++i) {
        const int side = levels[i].dir == BUY ? 0 : 1;
        held_.given[side] = true;
        held_.levels[side] = levels[i];
        held_.rests[side] = true;
        held_.intPrice[side] = intPrice[side];
      }
      // Even a quote without levels opens or closes the book.
      held_.any = true;
      held_.time = q.exchange_time;
      held_.received = received;
      return;
    }
  }
  moveHeldLevels();
  matcher.mitigateLevels(instr, q.exchange_time, levels, count, gate_.open(received));
  checkOnlyUntradedLevels();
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
