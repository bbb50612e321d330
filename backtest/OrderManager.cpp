#include "backtest/OrderManager.h"

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>

#include "QNBasic/QNCStrArray.h"
#include "QNBasic/QNChinaInstrId.h"
#include "QNBasic/QNLog.h"
#include "backtest/DFStream.h"
#include "backtest/HistMStreamManager.h"
#include "backtest/OrderTypeTrait.h"

namespace qn {
namespace backtest {

static_assert(sizeof(msg_oms_fill_new) == 376, "fill body length");
static_assert(sizeof(msg_oms_status_change) == 488, "status change body length");
static_assert(sizeof(msg_oms_cancel_reject) == 192, "cancel reject body length");

namespace {

qn::dir_t counterDirection(qn::dir_t dir) {
  switch (dir) {
    case qn::BUY:
      return qn::SELL;
    case qn::SELL:
      return qn::BUY;
    default:
      return qn::DIR_INVALID;
  }
}

// The contract as the exchange writes it ("IF2102"), or the internal name when it has none.
std::string codeOf(const qn::instrument_t& instrument) {
  const std::string code = qn::instr2ExchIdImpl(instrument, false, 4);
  return code.empty() ? instrument.toString() : code;
}

}  // namespace

// "strategy order 19 (system order id 3, SELL 1 IF2101 at 2024-01-04 14:00:00)": the strategy's id
// first, as its own records know the order, and the id the engine's report files carry.
std::string OrderManager::nameOf(const OrderMsg& order) {
  return "strategy order " + std::to_string(order.orderid) + " (system order id " +
         std::to_string(order.systemOrderId) + ", " + toString(order.direction) + " " + std::to_string(order.size) +
         " " + codeOf(order.instrument) + " at " + order.time.strftime("%Y-%m-%d %H:%M:%S") + ")";
}

void OrderManager::logUnpricedMarketOrder(const OrderMsg& order, IOrderExec& exec, const QuoteLoss* losses) {
  // Neither side quoted: the model has met no quote of the contract (or only empty ones). One
  // side quoted: the market stands one-sided, as at a price limit. The strategy's own resting
  // orders are no quote: a market order never trades with them.
  const bool anyQuote = exec.getMarketPrice(order.direction).first;
  const std::string code = codeOf(order.instrument);
  const std::string named = nameOf(order) + " rejected";
  if (exec.ownOrdersOnly(counterDirection(order.direction))) {
    QN_LOG_ERROR("no quote of " << code << " other than the strategy's own: a market order does not trade with the "
                                   "strategy's resting orders; "
                                << named);
  } else if (!anyQuote) {
    // A book the day's reset emptied, or that was never built, for a loss of the day's file: the
    // loss is the reason.
    const QuoteLoss::Loss* loss = losses != nullptr ? losses->ofDayAt(order.instrument.sym, order.time) : nullptr;
    if (loss == nullptr) {
      QN_LOG_ERROR("no quote of " << code << " yet: a market order needs one; check that the contract has data; "
                                  << named);
    } else if (loss->sinceKey <= loss->dayFromKey) {
      QN_LOG_ERROR("no quote of " << code << " yet: " << loss->why << "; a market order needs one; " << named);
    } else {
      QN_LOG_ERROR("no quote of " << code << " since " << QuoteLoss::sinceText(loss->sinceKey) << ": " << loss->why
                                  << "; a market order needs one; " << named);
    }
  } else {
    QN_LOG_INFO("no " << (order.direction == qn::BUY ? "ask" : "bid") << " of " << code
                      << " to price a market order at; " << named);
  }
}

void OrderManager::reject(const std::shared_ptr<OrderMsg>& order, qn::ostatus_t oldStatus, const std::string& text,
                          const std::string& why) {
  QN_LOG_ERROR(why << "; " << nameOf(*order) << " rejected");
  onOrderStatusChanged(order, oldStatus, STAT_DONE, R_REJECT, CXLSTATUS_NONE, text);
}

OrderManager::OrderManager(std::shared_ptr<HistMStreamManager> manager_,
                           std::shared_ptr<EventDistributor> distributor_,
                           std::shared_ptr<ITimeProvider> clock_)
    : manager(std::move(manager_)), clock(std::move(clock_)), distributor(std::move(distributor_)) {
  auto callback = [this](const char* msg) { onClientData(msg); };
  orderSubscription = distributor->subscribeMTypeEvents(MSG_OMS_ORDER_NEW, priority::kOrderManager, callback);
  cancelSubscription = distributor->subscribeMTypeEvents(MSG_OMS_CANCEL, priority::kOrderManager, callback);
  statusSubscription = distributor->subscribeMTypeEvents(MSG_OMS_STATUS_CHANGE, priority::kOrderManager, callback);
}

OrderManager::~OrderManager() {
  // The distributor may outlive us; it must not call into a destroyed order manager.
  distributor->unsubscribe(orderSubscription);
  distributor->unsubscribe(cancelSubscription);
  distributor->unsubscribe(statusSubscription);
}

bool OrderManager::addOrderExec(const qn::instrument_t& instrument, std::shared_ptr<IOrderExec> exec) {
  return orderExecs.emplace(instrument, OrderExecInfo{std::move(exec), {}}).second;
}

std::shared_ptr<IOrderExec> OrderManager::getOrderExec(const qn::instrument_t& instrument) const {
  auto it = orderExecs.find(instrument);
  return it == orderExecs.end() ? nullptr : it->second.exec;
}

void OrderManager::onClientData(const char* msg) {
  const message_hdr_t& hdr = *reinterpret_cast<const message_hdr_t*>(msg);
  switch (hdr.mtype) {
    case MSG_OMS_ORDER_NEW:
      onEvent(*reinterpret_cast<const common::CompactMsg<msg_oms_order_new>*>(msg));
      break;
    case MSG_OMS_CANCEL:
      onEvent(*reinterpret_cast<const common::CompactMsg<msg_oms_cancel>*>(msg));
      break;
    case MSG_OMS_STATUS_CHANGE:
      onStatusChange(reinterpret_cast<const common::CompactMsg<msg_oms_status_change>*>(msg)->body);
      break;
    default: {
      std::ostringstream body;
      msg_print(body, hdr.mtype, msg + sizeof(message_hdr_t));
      QN_LOG_ERROR("unknown client order message type " << hdr << " " << body.str());
      break;
    }
  }
}

std::shared_ptr<OrderMsg> OrderManager::recordOf(const common::CompactMsg<msg_oms_order_new>& msg) {
  const msg_oms_order_new& body = msg.body;
  auto order = std::make_shared<OrderMsg>();
  order->account = body.account;
  order->orderid = body.orderid;
  order->instrument = body.instr;
  order->direction = body.dir;
  order->oflags = body.oflags;
  order->size = body.size;
  order->price = body.px;
  order->time = msg.hdr.time_sent;
  order->systemOrderId = body.client_oid;
  order->tif = body.tif;
  order->investor = textOfField(body.investor);
  order->omsOid = textOfField(body.oms_oid);
  order->parentOmsOid = textOfField(body.parent_oms_oid);
  return order;
}

void OrderManager::onEvent(const common::CompactMsg<msg_oms_order_new>& msg) {
  const msg_oms_order_new& body = msg.body;
  if (detail::ParentOrderChecker<msg_oms_order_new>::check(&body)) {
    addParent(msg);
    return;
  }
  std::shared_ptr<OrderMsg> order = recordOf(msg);
  auto execIt = orderExecs.find(body.instr);
  if (execIt == orderExecs.end()) {
    // Not in the configuration, or of execution type none: nothing would ever execute the order.
    reject(order, STAT_NEW, "unsupported instrument",
           "unsupported instrument:" + body.instr.toString() + ", do not include in config");
    return;
  }

  const uint32_t id = body.client_oid;
  if (id < 1 || id > kMaxSystemOrderId) {
    const char* text = "Order invalid, systemOrderId(client_oid) Too small or Too large";
    reject(order, STAT_NEW, text, std::string(text) + " (1 to " + std::to_string(kMaxSystemOrderId) + ")");
    return;
  }
  if (liveOrders.count(id) != 0) {
    reject(order, STAT_NEW, "Order duplicate",
           "Order duplicate: system order id " + std::to_string(id) + " belongs to a live order");
    return;
  }
  // A size below one would reach the model as an enormous unsigned quantity.
  if (order->size <= 0) {
    reject(order, STAT_NEW, matchErrorCodeName(MatchErrorCode::ORDER_QUANTITY_INVALID),
           "order size " + std::to_string(order->size) + " refused: an order takes lots, a whole number from 1");
    return;
  }
  // Only a buy or a sell trades: the direct model would fill any other direction as it is.
  if (order->direction != qn::BUY && order->direction != qn::SELL) {
    reject(order, STAT_NEW, matchErrorCodeName(MatchErrorCode::INVALID_SIDE),
           "order direction " + std::to_string(unsigned(order->direction)) + " (" + toString(order->direction) +
               ") refused: an order takes BUY (0) or SELL (1)");
    return;
  }
  // Every model keeps an order for the day or takes off at once what it did not fill; any other
  // time in force (an order marked not to be sent among them) would be executed as a day order.
  // An unset one (0) reads as a day order.
  if (order->tif != 0 && order->tif != TIF_DAY && order->tif != TIF_IMMEDIATE_OR_CANCEL) {
    reject(order, STAT_NEW, matchErrorCodeName(MatchErrorCode::ORDER_TYPE_INVALID),
           "time in force " + std::to_string(int(order->tif)) + " (" + toString(order->tif) +
               ") refused: an order takes TIF_DAY (3) or TIF_IMMEDIATE_OR_CANCEL (7)");
    return;
  }
  // Not a number, infinite or below zero: no model can rest or fill the order at it.
  if (!(order->price >= 0.0) || !std::isfinite(order->price)) {
    std::ostringstream why;
    why << "price " << order->price << " refused: an order takes a price above 0, or 0 for a market order";
    reject(order, STAT_NEW, matchErrorCodeName(MatchErrorCode::INVALID_PRICE), why.str());
    return;
  }
  std::shared_ptr<IOrderExec> exec = execIt->second.exec;
  if (std::fabs(order->price) < 1e-6) {
    // The book of a quote the replay knows to be followed by lost records prices nothing.
    if (const QuoteLoss::Loss* loss = exec->lostBook(order->time)) {
      reject(order, STAT_NEW, "price invalid",
             "no quote of " + codeOf(order->instrument) + " since " + QuoteLoss::sinceText(loss->sinceKey) + ": " +
                 loss->why + "; a market order needs one");
      return;
    }
    const std::pair<bool, double> market = exec->getMarketPrice(counterDirection(order->direction));
    if (!market.first) {
      logUnpricedMarketOrder(*order, *exec, manager ? manager->facts().quoteLoss() : nullptr);
      onOrderStatusChanged(order, STAT_NEW, STAT_DONE, R_REJECT, CXLSTATUS_NONE, "price invalid");
      return;
    }
    order->price = market.second;
  }
  onOrderStatusChanged(order, STAT_NEW, STAT_TRANSIT, R_NONE, CXLSTATUS_NONE, std::string());
  onOrderStatusChanged(order, STAT_TRANSIT, STAT_OPEN, R_NONE, CXLSTATUS_NONE, std::string());
  liveOrders[id] = order;
  execIt->second.orderIds.insert(id);

  const unsigned long qty = static_cast<unsigned long>(order->size);
  const MatchErrorCode code = exec->addOrder(order->time, id, order->price, qty, order->direction);
  if (code != MatchErrorCode::OK) {
    reject(order, STAT_OPEN, matchErrorCodeName(code),
           std::string("the execution model refused the order: ") + matchErrorCodeName(code));
    // The order is over: a later cancel must not report it again.
    forget(order->instrument, id);
    return;
  }
  if (order->tif == TIF_IMMEDIATE_OR_CANCEL) {
    auto still = liveOrders.find(id);
    if (still != liveOrders.end() && still->second == order) cancelRest(order, *exec);
  }
}

namespace {

std::string restText(const OrderMsg& order) {
  const uint32_t size = static_cast<uint32_t>(order.size);
  const uint32_t left = size > order.filled ? size - order.filled : 0;
  return "immediate or cancel: " + std::to_string(left) + " of " + std::to_string(size) +
         " lots not filled on arrival";
}

}  // namespace

void OrderManager::cancelRest(const std::shared_ptr<OrderMsg>& order, IOrderExec& exec) {
  const uint32_t id = static_cast<uint32_t>(order->systemOrderId);
  order->endingRest = true;
  exec.cancelRest(order->time, id);
  // The model reports the end (onOrderDone); should it not, the order is over all the same.
  auto still = liveOrders.find(id);
  if (still == liveOrders.end() || still->second != order) return;
  onOrderStatusChanged(order, STAT_OPEN, STAT_DONE, R_CANCEL, CXLSTATUS_NONE, restText(*order));
  forget(order->instrument, id);
}

void OrderManager::addParent(const common::CompactMsg<msg_oms_order_new>& msg) {
  // Only an instrument with a model has an after-close time at which the parent would expire.
  if (orderExecs.count(msg.body.instr) == 0) return;
  std::shared_ptr<OrderMsg> parent = recordOf(msg);
  // The first record of an oms_oid stays: admission refuses a second parent of the same id.
  parents.emplace(parent->omsOid, std::move(parent));
}

void OrderManager::onStatusChange(const msg_oms_status_change& status) {
  if (parents.empty() || status.newstatus != STAT_DONE || status.parent_oms_oid[0] != '\0') return;
  auto parent = parents.find(textOfField(status.oms_oid));
  if (parent != parents.end()) parents.erase(parent);
}

void OrderManager::onEvent(const common::CompactMsg<msg_oms_cancel>& msg) {
  const msg_oms_cancel& body = msg.body;
  if (detail::ParentOrderChecker<msg_oms_cancel>::check(&body)) return;
  // Only a cancel that admission resolved names a system order id; the strategy's own ids of
  // an unresolved cancel could hit an unrelated order.
  auto live = body.oid_type == OID_TYPE_SYSTEM ? liveOrders.find(body.orderid) : liveOrders.end();
  auto execIt = live == liveOrders.end() ? orderExecs.end() : orderExecs.find(live->second->instrument);
  if (execIt == orderExecs.end()) {
    onCancelReject(body, R_REJECT, "Can not find order");
    return;
  }
  std::shared_ptr<OrderMsg> order = live->second;
  std::shared_ptr<IOrderExec> exec = execIt->second.exec;
  onOrderStatusChanged(order, STAT_OPEN, STAT_OPEN, R_NONE, CXLSTATUS_TRANSIT, std::string());
  const unsigned long id = order->systemOrderId;
  const MatchErrorCode code = exec->cancelOrder(msg.hdr.time_sent, id);
  if (code == MatchErrorCode::OK) return;
  // The matching pass the cancel starts may end the order (fill it) before the model finds
  // nothing to delete: the order has had its DONE, the cancel only gets a reject.
  auto still = liveOrders.find(static_cast<uint32_t>(id));
  if (still == liveOrders.end() || still->second != order) {
    onCancelReject(body, R_REJECT, matchErrorCodeName(code));
    return;
  }
  onOrderStatusChanged(order, STAT_OPEN, STAT_DONE, R_CANCEL, CXLSTATUS_REJECT, matchErrorCodeName(code));
}

void OrderManager::onOrderFill(const qn::instrument_t&, const unsigned long& id, const double& price,
                               const unsigned long& qty) {
  auto live = liveOrders.find(static_cast<uint32_t>(id));
  if (id > UINT32_MAX || live == liveOrders.end()) {
    QN_LOG_ERROR("cannot find order " << id << " in client orders when the order is fill");
    return;
  }
  OrderMsg& order = *live->second;
  const unsigned long remaining =
      order.size > 0 && static_cast<unsigned long>(order.size) > order.filled
          ? static_cast<unsigned long>(order.size) - order.filled
          : 0;
  unsigned long fillQty = qty;
  if (fillQty > remaining) {
    QN_LOG_ERROR("overfill happen. orderNo:" << order.orderid << ", systemOrderNo:" << order.systemOrderId
                 << ", oms_oid:" << order.omsOid << ", size:" << order.size
                 << ", fillsize(in cache):" << order.filled << ", fillsize(in this transaction):" << qty);
    fillQty = remaining;
  }
  order.filled += static_cast<uint32_t>(fillQty);
  emitFill(order, price, static_cast<uint32_t>(fillQty));
}

void OrderManager::onOrderDone(const qn::instrument_t&, const unsigned long& id,
                               const unsigned long& executed) {
  auto live = liveOrders.find(static_cast<uint32_t>(id));
  if (id > UINT32_MAX || live == liveOrders.end()) {
    QN_LOG_ERROR("cannot find order " << id << " in client orders when the order is done");
    return;
  }
  std::shared_ptr<OrderMsg> order = live->second;
  if (order->size >= 0 && executed == static_cast<unsigned long>(order->size)) {
    onOrderStatusChanged(order, STAT_OPEN, STAT_DONE, R_FILL, CXLSTATUS_NONE, std::string());
  } else {
    if (executed != order->filled) {
      QN_LOG_ERROR("fill size not match when order is done. orderNo:"
                   << order->orderid << ", systemOrderNo:" << order->systemOrderId
                   << ", oms_oid:" << order->omsOid << ", size:" << order->size
                   << ", fillsize(in cache):" << order->filled << ", fillsize(in order book):" << executed);
    }
    if (order->endingRest) {
      onOrderStatusChanged(order, STAT_OPEN, STAT_DONE, R_CANCEL, CXLSTATUS_NONE, restText(*order));
    } else {
      onOrderStatusChanged(order, STAT_OPEN, STAT_DONE, R_CANCEL, CXLSTATUS_CONFIRMED, std::string());
    }
  }
  forget(order->instrument, static_cast<uint32_t>(id));
}

void OrderManager::onAfterClose(const qn::instrument_t& instrument, const qn::date_t& tradingDay) {
  auto execIt = orderExecs.find(instrument);
  if (execIt == orderExecs.end()) return;
  std::string text;
  auto expire = [&](const std::shared_ptr<OrderMsg>& order) {
    if (text.empty()) text = "expired at the end of trading day " + tradingDay.strftime("%Y-%m-%d");
    onOrderStatusChanged(order, STAT_OPEN, STAT_DONE, R_CANCEL, CXLSTATUS_NONE, text);
  };
  // The children first, then their parents: a parent's end follows what became of its children.
  for (uint32_t id : execIt->second.orderIds) {
    auto live = liveOrders.find(id);
    if (live == liveOrders.end()) continue;
    std::shared_ptr<OrderMsg> order = std::move(live->second);
    liveOrders.erase(live);
    expire(order);
  }
  execIt->second.orderIds.clear();
  for (auto parent = parents.begin(); parent != parents.end();) {
    if (parent->second->instrument != instrument) {
      ++parent;
      continue;
    }
    std::shared_ptr<OrderMsg> order = std::move(parent->second);
    parent = parents.erase(parent);
    expire(order);
  }
}

void OrderManager::forget(const qn::instrument_t& instrument, uint32_t id) {
  liveOrders.erase(id);
  auto execIt = orderExecs.find(instrument);
  if (execIt != orderExecs.end()) execIt->second.orderIds.erase(id);
}

void OrderManager::onOrderStatusChanged(const std::shared_ptr<OrderMsg>& order, qn::ostatus_t oldStatus,
                                        qn::ostatus_t newStatus, qn::oreason_t reason,
                                        qn::cxlstatus_t cxlStatus, const std::string& text) {
  const timeval_t now = clock->getTime();
  statusMsg.hdr.symbol = order->instrument.sym;
  statusMsg.hdr.time_sent = now;
  statusMsg.hdr.seq = static_cast<uint32_t>(messageSeq);
  msg_oms_status_change& body = statusMsg.body;
  body.account = order->account;
  body.tradeid.first = order->account;
  body.tradeid.second = order->orderid;
  body.orderid = order->orderid;
  body.seqnum = static_cast<uint32_t>(messageSeq);
  body.instr = order->instrument;
  body.oldstatus = oldStatus;
  body.newstatus = newStatus;
  body.reason = reason;
  body.cxlstatus = cxlStatus;
  body.exch_ref = order->systemOrderId;
  body.exch_time = now;
  body.actual_oflags = order->oflags;
  copyTextField(body.reject_text, text);
  body.filled_size = order->filled;
  body.system_order_id = static_cast<uint32_t>(order->systemOrderId);
  copyTextField(body.investor, order->investor);
  copyTextField(body.oms_oid, order->omsOid);
  copyTextField(body.parent_oms_oid, order->parentOmsOid);
  ++messageSeq;
  manager->inject(reinterpret_cast<const char*>(&statusMsg));
}

void OrderManager::emitFill(const OrderMsg& order, double price, uint32_t qty) {
  const timeval_t now = clock->getTime();
  fillMsg.hdr.symbol = order.instrument.sym;
  fillMsg.hdr.time_sent = now;
  fillMsg.hdr.seq = static_cast<uint32_t>(messageSeq);
  msg_oms_fill_new& body = fillMsg.body;
  body.tradeid.first = order.account;
  body.tradeid.second = order.orderid;
  body.instr = order.instrument;
  body.dest = order.instrument.mkt;
  body.contra_broker = order.instrument.mkt;
  body.px = price;
  body.size = qty;
  body.dir = order.direction;
  body.orderid = order.orderid;
  body.left = order.size - static_cast<int32_t>(order.filled);
  body.pos = static_cast<int32_t>(order.filled);
  body.exch_time = now;
  if (order.oflags & OFLAG_SHFE_CLOSEPOSITIONTODAY) {
    body.fill_flags = FILLFLAG_SHFE_CLOSE | FILLFLAG_SHFE_CLOSETODAY;
  } else if (order.oflags & OFLAG_SHFE_CLOSEPOSITION) {
    body.fill_flags = FILLFLAG_SHFE_CLOSE;
  } else {
    body.fill_flags = FILLFLAG_NONE;
  }
  body.exch_ref = order.systemOrderId;
  if (!parents.empty() && !order.parentOmsOid.empty()) {
    auto parent = parents.find(order.parentOmsOid);
    if (parent != parents.end()) parent->second->filled += qty;
  }
  copyTextField(body.exch_trade_ref, "backtest#" + std::to_string(tradeSeq));
  copyTextField(body.investor, order.investor);
  copyTextField(body.oms_oid, order.omsOid);
  copyTextField(body.parent_oms_oid, order.parentOmsOid);
  ++messageSeq;
  ++tradeSeq;
  manager->inject(reinterpret_cast<const char*>(&fillMsg));
}

void OrderManager::onCancelReject(const msg_oms_cancel& cancel, qn::oreason_t reason,
                                  const std::string& text) {
  cancelRejectMsg.hdr.symbol = cancel.symbol;
  cancelRejectMsg.hdr.time_sent = clock->getTime();
  msg_oms_cancel_reject& body = cancelRejectMsg.body;
  body.account = cancel.account;
  body.symbol = cancel.symbol;
  body.orderid = cancel.orderid;
  body.reason = reason;
  copyTextField(body.reject_text, text);
  std::memcpy(body.investor, cancel.investor, sizeof body.investor);
  std::memcpy(body.oms_oid, cancel.oms_oid, sizeof body.oms_oid);
  std::memcpy(body.algo_type, cancel.algo_type, sizeof body.algo_type);
  manager->inject(reinterpret_cast<const char*>(&cancelRejectMsg));
}

}  // namespace backtest
}  // namespace qn
