/*
 * Implements the common part of every execution model: naming of the MatchErrorCode values, the
 * wiring kept from OrderExecComponents, market-data and timer subscriptions, and the daily
 * after-close reset. The constructor schedules the after-close timer, and the destructor withdraws
 * every distributor subscription, dispatch registration and timer the model made. At the
 * after-close time onTimer first lets the order manager end the instrument's open orders for that
 * trading day and only then calls resetDailyState. Fills and order ends are forwarded to the order
 * manager while it still exists.
 */
#include "backtest/OrderExecBase.h"

#include "QNBasic/QNDate.h"
#include "QNBasic/QNLog.h"
#include "backtest/EventDist.h"
#include "backtest/HistClientTimer.h"
#include "backtest/HistMStreamManager.h"
#include "backtest/OrderManager.h"
#include "backtest/SymbolDispatch.h"

namespace qn {
namespace backtest {

// The names sit in enum order, so the numeric value indexes them directly; for example 16 gives
// "ORDER_NOT_FOUND", and any value from 21 up gives "UNKNOWN".
const char* matchErrorCodeName(MatchErrorCode code) {
  static const char* const kNames[] = {
      "OK",
      "INVALID_TIME",
      "INVALID_MSG",
      "INVALID_ACCOUNT",
      "INSUFFICIENT_FUND",
      "INSUFFICIENT_POSITION",
      "INVALID_PRICE",
      "INVALID_ORDERTYPE",
      "INVALID_SIDE",
      "INVALID_PRICETYPE",
      "SYMBOL_DUPLICATE",
      "SYMBOL_NOT_FOUND",
      "SYMBOL_INVALID",
      "ORDER_BOOK_DUPLICATE",
      "ORDER_BOOK_NOT_FOUND",
      "ORDER_DUPLICATE",
      "ORDER_NOT_FOUND",
      "ORDER_ID_INVALID",
      "ORDER_TYPE_INVALID",
      "ORDER_PARAMETER_INVALID",
      "ORDER_QUANTITY_INVALID",
  };
  const auto v = static_cast<unsigned>(code);
  return v < sizeof(kNames) / sizeof(kNames[0]) ? kNames[v] : "UNKNOWN";
}

OrderExecBase::OrderExecBase(const OrderExecComponents& c, const qn::instrument_t& instrument)
    : streamManager(c.streamManager),
      distributor(c.distributor),
      timer(c.timer),
      clock(c.clock),
      tradingTime(c.tradingTime),
      orderManager(c.orderManager),
      instr(instrument),
      start(c.streamManager->startTime),
      end(c.streamManager->endTime) {
  // This goes through subscribeTimer, so a derived model that asks for MT_AFTER_CLOSE of its own
  // instrument again is refused there.
  subscribeTimer(MT_AFTER_CLOSE, instr, [this](unsigned id) { onTimer(id); });
}

OrderExecBase::~OrderExecBase() {
  for (unsigned id : subscriptions) distributor->unsubscribe(id);
  for (const auto& entry : dispatched) entry.first->remove(entry.second);
  for (const auto& point : timers) {
    for (const auto& entry : point.second) timer->remove(entry.second);
  }
}

void OrderExecBase::subscribeMarketData(qn::mtype_t mtype) {
  subscriptions.push_back(
      distributor->subscribeMTypeEvents(mtype, priority::kExecutionModels,
                                        [this](const char* msg) { onMarketData(msg); }));
}

void OrderExecBase::subscribeMarketData(const std::shared_ptr<SymbolDispatch>& dispatch) {
  subscribeDispatch(dispatch, instr.sym, this,
                    [](void* model, const char* msg) { static_cast<OrderExecBase*>(model)->onMarketData(msg); });
}

void OrderExecBase::subscribeDispatch(const std::shared_ptr<SymbolDispatch>& dispatch, uint32_t key, void* consumer,
                                      void (*fn)(void* consumer, const char* msg)) {
  dispatched.emplace_back(dispatch, dispatch->add(key, consumer, fn));
}

std::shared_ptr<SymbolDispatch> OrderExecBase::makeDispatch(const std::shared_ptr<EventDistributor>& distributor,
                                                            qn::mtype_t mtype, uint32_t (*key)(const char* msg)) {
  return std::make_shared<SymbolDispatch>(distributor, mtype, priority::kExecutionModels, key);
}

void OrderExecBase::subscribeTimer(MarketTimeEnum point, const qn::instrument_t& instrument,
                                   const std::function<void(unsigned)>& callback) {
  std::map<qn::instrument_t, unsigned>& ofPoint = timers[point];
  if (ofPoint.count(instrument) != 0) {
    QN_LOG_ERROR("market time " << unsigned(point) << " of instr " << instrument << " already subscribed. skipped");
    return;
  }
  // Trading times are fetched for whole local dates, so the first and last days can yield times
  // before start or after end. The trimming below relies on the list being in ascending order: it
  // drops from the back while a time is past end, then from the front while a time is before
  // start.
  std::vector<qn::timeval_t> times = tradingTime->getTradingTime(
      qn::date_t(start, qn::date_t::LOCAL), qn::date_t(end, qn::date_t::LOCAL), instrument, {point});
  while (!times.empty() && times.back() > end) times.pop_back();
  size_t first = 0;
  while (first < times.size() && times[first] < start) ++first;
  times.erase(times.begin(), times.begin() + first);
  if (times.empty()) {
    // timers[point] created the point's entry; it is dropped again when no instrument holds a time
    // under it, so timerIds() never shows an empty point.
    if (ofPoint.empty()) timers.erase(point);
    return;
  }
  // The id is kept so that the destructor can remove the timer.
  ofPoint[instrument] = timer->schedule(times, callback);
}

void OrderExecBase::onTimer(unsigned) {
  if (std::shared_ptr<OrderManager> om = orderManager.lock()) {
    // The order manager is locked for each call; once it is gone, only the daily state is dropped.
    om->onAfterClose(instr, tradingDayOfAfterClose(clock->getTime()));
  }
  resetDailyState();
}

qn::date_t OrderExecBase::tradingDayOfAfterClose(const qn::timeval_t& afterClose) {
  const qn::timeval_t margin(TradingTimeManager::OPEN_CLOSE_MARGIN_SECONDS);
  // Stepping back by the margin returns to the end of the last session. With a 3-hour margin, a
  // 15:00 close fired at 18:00 gives the same date, and a 23:00 close fired at 02:00 gives the
  // previous date. Near timeval_t::earliest the time is used as it is, so the subtraction cannot
  // run below it.
  const qn::timeval_t close = afterClose > qn::timeval_t::earliest + margin ? afterClose - margin : afterClose;
  return qn::date_t(close, qn::date_t::LOCAL);
}

void OrderExecBase::onMarketData(const char*) {}

void OrderExecBase::onOrderFill(const qn::instrument_t& instrument, const unsigned long& id, const double& price,
                                const unsigned long& qty) {
  if (std::shared_ptr<OrderManager> om = orderManager.lock()) om->onOrderFill(instrument, id, price, qty);
}

void OrderExecBase::onOrderDone(const qn::instrument_t& instrument, const unsigned long& id,
                                const unsigned long& executed) {
  if (std::shared_ptr<OrderManager> om = orderManager.lock()) om->onOrderDone(instrument, id, executed);
}

}  // namespace backtest
}  // namespace qn
