// Admission of orders and cancels before they enter the replay: every order published by the
// strategy or listed in the configuration gets its final time (never before the simulated
// clock, plus the order delay), is refused outside trading time, and receives a system order id
// and an oms_oid; cancels are rewritten to name their order by system order id. The
// preprocessor owns the identities of the current trading day and forgets them at settlement.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "QNBasic/QNMessage.h"
#include "QNBasic/QNTime.h"
#include "backtest/HistClientTimer.h"
#include "backtest/OrderTypeTrait.h"
#include "backtest/TradingTimeManager.h"
#include "backtest/backtest_autogen.h"

namespace qn {
namespace backtest {

class UserOrdersPreprocessor {
 public:
  // orderDelay is added to the time of every order and cancel.
  UserOrdersPreprocessor(std::shared_ptr<ITimeProvider> clock,
                         std::shared_ptr<TradingTimeManager> tradingTime, const timeval_t& orderDelay);

  // An order published by the strategy. True: admitted (the message was rewritten in place and
  // is to be injected); false: refused.
  bool handleOrderFromEvent(common::CompactMsg<msg_oms_order_new>& msg);
  // Second step for an order without oms_oid: the strategy's own orderid must be new today.
  bool handleOrderFromStrategy(common::CompactMsg<msg_oms_order_new>& msg);
  // Second step for an order that names its own oms_oid, which must be new today.
  bool handleOrderFromAlgo(common::CompactMsg<msg_oms_order_new>& msg);
  // A configured order about to be replayed: named "backtest#file#", the day of its send time,
  // "#" and its number among the configured orders of that day. False: skip it.
  bool handleOrderFromFile(common::CompactMsg<msg_oms_order_new>& msg);
  // A cancel published by the strategy; injected unless its time cannot take the order delay,
  // resolved to a system order id when the order is known today.
  bool handleCancelOrder(common::CompactMsg<msg_oms_cancel>& msg);
  bool handleCancelFromStrategy(common::CompactMsg<msg_oms_cancel>& msg);
  bool handleCancelFromAlgo(common::CompactMsg<msg_oms_cancel>& msg);

  // The daily reset at settlement time: today's identities are forgotten, the id counter is not.
  // The strategy orders refused outside trading time since the last reset get their line first.
  void onTimer(unsigned id);

  // Why the last order refused by the trading-time test was refused; kNone after an admission or
  // a refusal of another kind. Read by the configured-order streams for their line.
  OffTradingTime lastRefusal() const { return lastRefusal_; }
  // The order delay added to the time of every order and cancel.
  const timeval_t& delay() const { return orderDelay; }
  bool isTradingDay(const qn::date_t& date) const { return tradingTime->isTradingDay(date); }
  // How instruments are named in the lines about refused orders (the codes of the configuration);
  // the internal name when none is given.
  void setInstrumentNames(std::function<std::string(const qn::instrument_t&)> names);
  // Logs one line counting the strategy orders refused outside trading time (by reason) since the
  // last such line, if there were any: at every settlement, when a refusal belongs to a later
  // trading day than those counted, and at the end of the run.
  void reportRefusedOrders();

 private:
  // The counter value at which no further id may be handed out.
  static constexpr uint32_t kLastSystemOrderId = 4294967295u;

  // Moves a time before the clock up to the clock (with the error line that begins with
  // `what`), then adds the order delay; false when that fails.
  bool fixTime(message_hdr_t& hdr, const char* what) const;
  // Adds the order delay; false, with one error line, when the result would pass
  // timeval_t::latest.
  bool addDelay(message_hdr_t& hdr, const char* what) const;
  bool idsExhausted() const;
  // The trading-time test of both kinds of order; notes the reason of a refusal.
  bool inTradingTime(const common::CompactMsg<msg_oms_order_new>& msg);
  // Counts a strategy order refused by the trading-time test.
  void countRefused(const common::CompactMsg<msg_oms_order_new>& msg);
  std::string nameOf(const qn::instrument_t& instrument) const;

  std::shared_ptr<ITimeProvider> clock;
  std::shared_ptr<TradingTimeManager> tradingTime;
  timeval_t orderDelay;
  uint32_t nextSystemOrderId = 1;
  std::map<uint32_t, std::string> strategyIds;  // strategy orderid -> oms_oid
  std::map<std::string, uint32_t> omsIds;       // oms_oid -> system order id
  std::map<uint32_t, std::string> systemIds;    // system order id -> oms_oid
  // Configured orders named so far per "%Y%m%d" day of their send time; never reset, since a
  // day's night session follows the daily reset.
  std::map<std::string, uint32_t> fileOrdersOfDay;

  // The strategy orders refused by the trading-time test since the last line about them: by
  // reason (OffTradingTime minus kNone), each with the first such order.
  struct Refused {
    uint64_t count = 0;
    qn::instrument_t firstInstrument;
    timeval_t firstTime;
  };
  static constexpr int kRefusalKinds = 3;
  Refused refused_[kRefusalKinds];
  unsigned refusedDay_ = 0;  // day key of the trading day they belong to
  OffTradingTime lastRefusal_ = OffTradingTime::kNone;
  std::function<std::string(const qn::instrument_t&)> names_;
};

}  // namespace backtest
}  // namespace qn
