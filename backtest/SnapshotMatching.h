// qn::backtest::SnapshotMatching: the "snapshot_match" execution model. Each snapshot of the
// instrument becomes resting exchange orders, one per price level, inside the model's own
// OrderBookMatching, and the strategy's orders trade against those level orders. Two variants
// by snapshot message: the futures quote msg_shfe_qd (type 300, one level a side) and the
// exchange-neutral msg_qn_snapshot_data (type 308, ten levels a side). Only snapshots received
// inside the instrument's trading sessions fill: one received outside them (settlement ticks,
// the lunch break, before the open) still moves the level orders, but the book matches nothing
// until the next snapshot inside them. Where the replay knows the instrument's records stop
// before the day ends (see QuoteLoss), the book is gone from the last record before the loss:
// a new order only rests, and the next snapshot opens the book again.
#pragma once

#include <cstdint>
#include <utility>

#include "QNBasic/QNChinaInstrId.h"
#include "backtest/OrderBookMatching.h"
#include "backtest/OrderExecBase.h"
#include "backtest/SessionGate.h"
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
  bool ownOrdersOnly(qn::dir_t dir) override;
  const QuoteLoss::Loss* lostBook(const qn::timeval_t& now) const override;

  // Snapshots of the model's instrument and type update the level orders; others are ignored.
  // Whether a snapshot may fill is judged by its receipt time (the header's).
  void onMarketData(const char* msg) override;

  // The id of the level order of a side and level (0 is the best): the instrument's symbol id
  // in the upper half, the level's position in the lower.
  uint64_t levelOrderId(bool bid, unsigned level) const;

  // The book, with every quote received so far moved into it.
  OrderBookMatching& book() {
    moveHeldLevels();
    return matcher;
  }

 protected:
  void resetDailyState() override;

 private:
  // Whether quotes may be held back before they reach the book (see HeldLevels): quotes of the
  // futures variant, on books that never match while their levels move. (The Shanghai and
  // Shenzhen books match during continuous trading as soon as the first level has moved.)
  bool mayHoldBackQuotes() const;

  // Quotes held back from the book. While the book contains nothing but the level orders and
  // none of them has traded (onlyUntradedLevels_), a quote with valid prices that leaves the
  // two sides apart changes nothing but the prices and sizes of the level orders:
  // no fill, no order that leaves, no log line, no place in a queue that anyone else shares.
  // Such quotes in a row come to the same book as their last price and size of each side, so
  // they wait here and reach the book when anything looks at it, or when a quote cannot wait.
  struct HeldLevels {
    bool any = false;
    qn::timeval_t time;                        // the exchange time of the last quote held
    qn::timeval_t received;                    // its receipt time, which says whether it may fill
    bool given[2] = {false, false};            // by side, 0 the bid: a side the quotes moved
    OrderBookMatching::LevelOrder levels[2];   // its last price and size
    // What the book would contain with the quotes moved in: each level order's integer price,
    // and whether it rests at all.
    bool rests[2] = {false, false};
    uint64_t intPrice[2] = {0, 0};
  };

  // received: the snapshot's receipt time. The gate is asked when the levels move into the book,
  // so a quote that is only held costs no look at it.
  void onSnapshot(const SnapshotMsg& snapshot, const qn::timeval_t& received);
  // Moves the held quotes into the book.
  void moveHeldLevels();
  // After the book has been used: whether it contains only the untraded level orders, and their
  // prices.
  void checkOnlyUntradedLevels();

  OrderBookMatching matcher;
  // Read with every snapshot, side by side: the flags, the held-back quotes, then the gate's span
  // (its first bytes). mayHoldBackQuotes_ is fixed by the variant; onlyUntradedLevels_ says
  // whether the book contains nothing but the level orders, none of them traded (always false
  // where quotes are never held back).
  const bool mayHoldBackQuotes_;
  bool onlyUntradedLevels_;
  HeldLevels held_;
  SessionGate gate_;
  // The receipt time of the last snapshot of the instrument (the latest time after the daily
  // reset, which leaves the book empty), and the replay's quote losses (null without a stream manager).
  qn::timeval_t lastReceived_ = qn::timeval_t::earliest;
  const QuoteLoss* losses_;
};

// What differs between the variants: the snapshot's levels and the ids of their orders.
template <>
void SnapshotMatching<msg_shfe_qd>::onSnapshot(const msg_shfe_qd&, const qn::timeval_t&);
template <>
void SnapshotMatching<msg_qn_snapshot_data>::onSnapshot(const msg_qn_snapshot_data&, const qn::timeval_t&);
template <>
uint64_t SnapshotMatching<msg_shfe_qd>::levelOrderId(bool, unsigned) const;
template <>
uint64_t SnapshotMatching<msg_qn_snapshot_data>::levelOrderId(bool, unsigned) const;

extern template class SnapshotMatching<msg_shfe_qd>;
extern template class SnapshotMatching<msg_qn_snapshot_data>;

}  // namespace backtest
}  // namespace qn
