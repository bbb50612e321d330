// The exchange gateway of the replay. OrderManager receives each admitted order and cancel as
// the merge delivers it, hands it to its instrument's execution model, and reports what the
// model does (status changes, fills, cancel rejects) by injecting messages back into the replay.
// It owns the execution models (one per instrument) and the records of the live orders and of
// the open algo parent orders; the models call back through weak references. Orders end with
// their status change: filled, cancelled, rejected (an instrument without a model among the
// reasons), the rest of an immediate-or-cancel order taken off on arrival, or expired at the
// instrument's after-close time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "QNBasic/QNDate.h"
#include "QNBasic/QNEnums.h"
#include "QNBasic/QNInstrument.h"
#include "QNBasic/QNMessage.h"
#include "QNBasic/QNTime.h"
#include "backtest/EventDist.h"
#include "backtest/HistClientTimer.h"
#include "backtest/HistMStreamManager.h"
#include "backtest/OrderExecBase.h"
#include "backtest/backtest_autogen.h"

namespace qn {
namespace backtest {

// What the order manager keeps of one live order, taken from its admitted order message.
struct OrderMsg {
  uint32_t account = 0;
  uint32_t orderid = 0;
  qn::instrument_t instrument;
  qn::dir_t direction = qn::BUY;
  uint32_t oflags = 0;
  uint32_t filled = 0;
  int32_t size = 0;
  double price = 0.0;  // the market price for a market order
  qn::timeval_t time;
  uint64_t systemOrderId = 0;
  qn::tif_t tif = qn::TIF_DAY;
  // Set while the rest of an immediate-or-cancel order is being taken off: its end is that.
  bool endingRest = false;
  std::string investor;
  std::string omsOid;
  std::string parentOmsOid;
};

class OrderManager {
 public:
  struct OrderExecInfo {
    std::shared_ptr<IOrderExec> exec;
    std::set<uint32_t> orderIds;  // system order ids handed to the model and not yet forgotten
  };

  // Subscribes to new orders (65537), cancels (65538) and status changes (65536, for the ends of
  // algo parents) at priority 3.
  OrderManager(std::shared_ptr<HistMStreamManager> manager,
               std::shared_ptr<EventDistributor> distributor, std::shared_ptr<ITimeProvider> clock);
  ~OrderManager();
  OrderManager(const OrderManager&) = delete;
  OrderManager& operator=(const OrderManager&) = delete;

  // Registers the execution model of an instrument; an instrument that has one keeps it.
  // Returns whether the model was taken.
  bool addOrderExec(const qn::instrument_t& instrument, std::shared_ptr<IOrderExec> exec);
  // The registered model of an instrument, or null.
  std::shared_ptr<IOrderExec> getOrderExec(const qn::instrument_t& instrument) const;

  void onClientData(const char* msg);
  void onEvent(const common::CompactMsg<msg_oms_order_new>& msg);
  void onEvent(const common::CompactMsg<msg_oms_cancel>& msg);

  // Callbacks of the execution models.
  void onOrderFill(const qn::instrument_t& instrument, const unsigned long& id, const double& price,
                   const unsigned long& qty);
  void onOrderDone(const qn::instrument_t& instrument, const unsigned long& id,
                   const unsigned long& executed);
  // The instrument's trading day is over: each of its live orders and open algo parents ends
  // (OPEN -> DONE, R_CANCEL, "expired at the end of trading day <day>") and is forgotten.
  void onAfterClose(const qn::instrument_t& instrument, const qn::date_t& tradingDay);

  void onOrderStatusChanged(const std::shared_ptr<OrderMsg>& order, qn::ostatus_t oldStatus,
                            qn::ostatus_t newStatus, qn::oreason_t reason, qn::cxlstatus_t cxlStatus,
                            const std::string& text);
  void onCancelReject(const msg_oms_cancel& cancel, qn::oreason_t reason, const std::string& text);

 private:
  // Largest system order id the gateway accepts.
  static constexpr uint64_t kMaxSystemOrderId = 99999999;

  void emitFill(const OrderMsg& order, double price, uint32_t qty);
  // The order as a line names it: the strategy's id beside the system's, side, size, contract, time.
  static std::string nameOf(const OrderMsg& order);
  // The line of a market order that finds no price on the other side, naming the order and, for
  // a book without any quote, the loss of the day's file `losses` knows of (null: none).
  static void logUnpricedMarketOrder(const OrderMsg& order, IOrderExec& exec, const QuoteLoss* losses);
  // Ends an order the engine does not take: an error line (why, then the order) and DONE, R_REJECT, text.
  void reject(const std::shared_ptr<OrderMsg>& order, qn::ostatus_t oldStatus, const std::string& text,
              const std::string& why);
  // Takes off what an immediate-or-cancel order did not fill on arrival.
  void cancelRest(const std::shared_ptr<OrderMsg>& order, IOrderExec& exec);
  // An algo parent order: executed by the strategy's own algorithm, kept here until it is done.
  void addParent(const common::CompactMsg<msg_oms_order_new>& msg);
  // A status change passing the replay; a parent's DONE ends its record.
  void onStatusChange(const msg_oms_status_change& status);
  static std::shared_ptr<OrderMsg> recordOf(const common::CompactMsg<msg_oms_order_new>& msg);
  // Forgets a live order and its id in the instrument's id set.
  void forget(const qn::instrument_t& instrument, uint32_t id);

  std::shared_ptr<HistMStreamManager> manager;
  std::shared_ptr<ITimeProvider> clock;
  std::map<qn::instrument_t, OrderExecInfo> orderExecs;
  std::map<uint32_t, std::shared_ptr<OrderMsg>> liveOrders;
  // Open algo parents by oms_oid; filled counts their children's fills.
  std::map<std::string, std::shared_ptr<OrderMsg>> parents;
  uint64_t messageSeq = 1;
  uint64_t tradeSeq = 1;
  common::CompactMsg<msg_oms_fill_new> fillMsg;
  common::CompactMsg<msg_oms_status_change> statusMsg;
  common::CompactMsg<msg_oms_cancel_reject> cancelRejectMsg;
  std::shared_ptr<EventDistributor> distributor;
  unsigned orderSubscription;
  unsigned cancelSubscription;
  unsigned statusSubscription;
};

}  // namespace backtest
}  // namespace qn
