// The seam between the order manager and the per-instrument execution models: the abstract
// model IOrderExec and the result code of its operations. The order manager owns the models
// through shared pointers; models report fills and order ends back through the order manager.
// OrderExecBase is the common part of every model: its wiring to the replay components, its
// market-data subscriptions and its daily after-close reset.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "QNBasic/QNDate.h"
#include "QNBasic/QNEnums.h"
#include "QNBasic/QNInstrument.h"
#include "QNBasic/QNMType.h"
#include "QNBasic/QNTime.h"
#include "backtest/QuoteLoss.h"
#include "backtest/TradingTimeManager.h"

namespace qn {
namespace backtest {

// Result of a model operation; OK accepts, every other value refuses. Values outside the
// named ones occur (a matching-engine result without counterpart) and read "UNKNOWN".
enum class MatchErrorCode : uint8_t {
  OK = 0,
  INVALID_TIME = 1,
  INVALID_MSG = 2,
  INVALID_ACCOUNT = 3,
  INSUFFICIENT_FUND = 4,
  INSUFFICIENT_POSITION = 5,
  INVALID_PRICE = 6,
  INVALID_ORDERTYPE = 7,
  INVALID_SIDE = 8,
  INVALID_PRICETYPE = 9,
  SYMBOL_DUPLICATE = 10,
  SYMBOL_NOT_FOUND = 11,
  SYMBOL_INVALID = 12,
  ORDER_BOOK_DUPLICATE = 13,
  ORDER_BOOK_NOT_FOUND = 14,
  ORDER_DUPLICATE = 15,
  ORDER_NOT_FOUND = 16,
  ORDER_ID_INVALID = 17,
  ORDER_TYPE_INVALID = 18,
  ORDER_PARAMETER_INVALID = 19,
  ORDER_QUANTITY_INVALID = 20,
};

// The value's name ("OK", "INVALID_TIME", ...), "UNKNOWN" for any unnamed value. The text
// goes into the reject text of the order's status change.
const char* matchErrorCodeName(MatchErrorCode code);

// One instrument's execution model. Fills and the end of an order may be reported through
// the order manager's callbacks before addOrder or cancelOrder returns.
class IOrderExec {
 public:
  virtual ~IOrderExec() = default;
  // A new order: id is the system order id, price the limit (or market) price in currency
  // units, qty the order size.
  virtual MatchErrorCode addOrder(const qn::timeval_t& time, const unsigned long& id,
                                  const double& price, const unsigned long& qty,
                                  qn::dir_t dir) = 0;
  // Cancels the order with that system order id; on OK the model reports the order's end.
  virtual MatchErrorCode cancelOrder(const qn::timeval_t& time, const unsigned long& id) = 0;
  // Takes off what is left of an immediate-or-cancel order right after addOrder, which met the
  // book as it stood on the order's arrival. As cancelOrder (the model reports the order's end),
  // except that a model counting the orders it receives still counts this one.
  virtual MatchErrorCode cancelRest(const qn::timeval_t& time, const unsigned long& id) {
    return cancelOrder(time, id);
  }
  // The book price an order would meet: highest bid for BUY, lowest ask for SELL; false when
  // the side is empty.
  virtual std::pair<bool, double> getMarketPrice(qn::dir_t dir) = 0;
  // True when the book side dir holds orders of the strategy and none of the market: a market
  // order finds no price there, though the strategy sees its own orders quoted.
  virtual bool ownOrdersOnly(qn::dir_t) { return false; }
  // The known loss of the instrument's records (see QuoteLoss) that the model's book stands
  // before at `now`: the book is gone, and a market order finds no price in it. Null while the
  // book is whole, and for a model without a book.
  virtual const QuoteLoss::Loss* lostBook(const qn::timeval_t& now) const {
    (void)now;
    return nullptr;
  }
};

class ClockMonitor;
class EventDistributor;
class HistClientTimer;
class HistMStreamManager;
class OrderManager;
class SymbolDispatch;

// The replay components a model works with. The order manager is held weakly: it owns the
// models, and a strong reference back would keep both alive for ever.
struct OrderExecComponents {
  std::shared_ptr<HistMStreamManager> streamManager;
  std::shared_ptr<EventDistributor> distributor;
  std::shared_ptr<HistClientTimer> timer;
  std::shared_ptr<ClockMonitor> clock;
  std::shared_ptr<TradingTimeManager> tradingTime;
  std::weak_ptr<OrderManager> orderManager;
};

// The base of every execution model. On construction it schedules the daily after-close reset
// (the end of the instrument's last session plus 3 hours, every day of the replay window), at
// which the order manager ends the instrument's orders still open (they expire with the trading
// day) and the model drops its daily state. Destroying a model withdraws its subscriptions and timers, so a model that is
// discarded is never called again.
class OrderExecBase : public IOrderExec {
 public:
  OrderExecBase(const OrderExecComponents& components, const qn::instrument_t& instrument);
  ~OrderExecBase() override;
  OrderExecBase(const OrderExecBase&) = delete;
  OrderExecBase& operator=(const OrderExecBase&) = delete;

  // Delivers every message of that type to onMarketData at the models' priority (3).
  void subscribeMarketData(qn::mtype_t mtype);
  // Delivers to onMarketData only the messages whose instrument has this model's symbol id,
  // through a dispatch shared by the models of one type (see makeDispatch).
  void subscribeMarketData(const std::shared_ptr<SymbolDispatch>& dispatch);
  // A dispatch of the messages of mtype at the models' priority, routed by the symbol id key
  // reads from a message.
  static std::shared_ptr<SymbolDispatch> makeDispatch(const std::shared_ptr<EventDistributor>& distributor,
                                                      qn::mtype_t mtype, uint32_t (*key)(const char* msg));
  // Schedules callback at the point's time on every day of the replay window; a second timer
  // for the same point and instrument is refused with an error line.
  void subscribeTimer(MarketTimeEnum point, const qn::instrument_t& instrument,
                      const std::function<void(unsigned)>& callback);
  // The daily after-close reset.
  void onTimer(unsigned id);
  // The trading day an after-close time ends: the local date of its last session's end.
  static qn::date_t tradingDayOfAfterClose(const qn::timeval_t& afterClose);
  // One whole delivered message (header and body); models that use market data choose by type.
  virtual void onMarketData(const char* msg);

  // Forwarded to the order manager; dropped when it no longer exists.
  virtual void onOrderFill(const qn::instrument_t& instrument, const unsigned long& id, const double& price,
                           const unsigned long& qty);
  virtual void onOrderDone(const qn::instrument_t& instrument, const unsigned long& id,
                           const unsigned long& executed);

  const qn::instrument_t& instrument() const { return instr; }
  // The daily timers scheduled, by point and instrument.
  const std::map<MarketTimeEnum, std::map<qn::instrument_t, unsigned>>& timerIds() const { return timers; }

 protected:
  // Drops what the model keeps for the trading day; called after the order manager has
  // forgotten the instrument's live orders.
  virtual void resetDailyState() = 0;
  // Registers fn(consumer, msg) with the dispatch under key, withdrawn with the model: for a
  // model that takes a type's messages by a handler of its own rather than onMarketData.
  void subscribeDispatch(const std::shared_ptr<SymbolDispatch>& dispatch, uint32_t key, void* consumer,
                         void (*fn)(void* consumer, const char* msg));

  std::shared_ptr<HistMStreamManager> streamManager;
  std::shared_ptr<EventDistributor> distributor;
  std::shared_ptr<HistClientTimer> timer;
  std::shared_ptr<ClockMonitor> clock;
  std::shared_ptr<TradingTimeManager> tradingTime;
  std::weak_ptr<OrderManager> orderManager;
  qn::instrument_t instr;
  qn::timeval_t start;
  qn::timeval_t end;
  std::map<MarketTimeEnum, std::map<qn::instrument_t, unsigned>> timers;

 private:
  std::vector<unsigned> subscriptions;
  std::vector<std::pair<std::shared_ptr<SymbolDispatch>, unsigned>> dispatched;
};

}  // namespace backtest
}  // namespace qn
