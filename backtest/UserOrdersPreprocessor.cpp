/*
 * Admits orders and cancels before they reach the replay. A strategy order passes through
 * handleOrderFromEvent in a fixed order: fixTime, then the trading-time test (counted when it
 * fails), then handleOrderFromAlgo or handleOrderFromStrategy, chosen by whether oms_oid is set.
 * Each admitted order takes the next value of nextSystemOrderId as client_oid. Strategy and algo
 * orders also fill the three identity maps that cancels are resolved through. onTimer clears those
 * maps each day, but the id counter and the per-day numbering of configured orders carry on across
 * days.
 */
#include "backtest/UserOrdersPreprocessor.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "QNBasic/QNCStrArray.h"
#include "QNBasic/QNEnums.h"
#include "QNBasic/QNLog.h"
#include "backtest/ReferenceData.h"

namespace qn {
namespace backtest {

UserOrdersPreprocessor::UserOrdersPreprocessor(std::shared_ptr<ITimeProvider> clock_,
                                               std::shared_ptr<TradingTimeManager> tradingTime_,
                                               const timeval_t& orderDelay_)
    : clock(std::move(clock_)), tradingTime(std::move(tradingTime_)), orderDelay(orderDelay_) {}

// Only a time earlier than the clock is moved. For example, with the clock at 09:30:00.500, a time
// of 09:30:00.000 becomes 09:30:00.500 before the delay is added. Configured orders skip this
// clamp and call addDelay directly.
bool UserOrdersPreprocessor::fixTime(message_hdr_t& hdr, const char* what) const {
  const timeval_t now = clock->getTime();
  if (hdr.time_sent < now) {
    QN_LOG_ERROR(what << " time " << hdr.time_sent << " not allowed, earlier than current time "
                      << now << ". will change to current time!!!");
    hdr.time_sent = now;
  }
  return addDelay(hdr, what);
}

bool UserOrdersPreprocessor::addDelay(message_hdr_t& hdr, const char* what) const {
  // A time within the order delay of the last representable moment has no delayed time.
  const timeval_t last = timeval_t::latest - orderDelay;
  // Comparing against latest minus the delay keeps the sum itself from ever being formed past
  // latest. With a 20 ms delay, a time 10 ms before latest is refused.
  if (last < hdr.time_sent) {
    QN_LOG_ERROR(what << " time " << hdr.time_sent << " plus the order delay " << orderDelay
                      << " passes the last representable time " << timeval_t::latest << ". skip");
    return false;
  }
  hdr.time_sent += orderDelay;
  return true;
}

bool UserOrdersPreprocessor::idsExhausted() const {
  // The counter is tested before each use, so kLastSystemOrderId itself is never handed out. Ids
  // run from 1 up to one below it, and the increment never wraps.
  if (nextSystemOrderId != kLastSystemOrderId) return false;
  QN_LOG_ERROR("The system_order_id may exceed the maximum value. This is a serious error. "
               "Generally, there will not be so many orders.");
  return true;
}

namespace {

// "2024-01-03 12:00:00.020000": local time to the microsecond.
std::string localText(const timeval_t& t) { return t.strftime("%Y-%m-%d %H:%M:%S.") + t.microSecStr(); }

// What would be right for an order refused by the trading-time test.
const char* remedy(OffTradingTime why) {
  switch (why) {
    case OffTradingTime::kOutsideSessions:
      return "send orders while the instrument trades (its sessions, less order_delay)";
    case OffTradingTime::kNoSessions:
      return "the reference data holds no session of the instrument on that day: list it under instruments and "
             "check its sessions";
    case OffTradingTime::kUnreadableInstrument:
      return "set the order's instr to an instrument of the run";
    // This branch covers kNone and any value not listed above.
    default:
      return "send orders in trading time";
  }
}

}  // namespace

void UserOrdersPreprocessor::setInstrumentNames(std::function<std::string(const qn::instrument_t&)> names) {
  names_ = std::move(names);
}

std::string UserOrdersPreprocessor::nameOf(const qn::instrument_t& instrument) const {
  // The configured naming function is used only when setInstrumentNames gave one.
  return names_ ? names_(instrument) : instrument.toString();
}

bool UserOrdersPreprocessor::inTradingTime(const common::CompactMsg<msg_oms_order_new>& msg) {
  // Reset first, so an admission leaves kNone, as lastRefusal() promises.
  lastRefusal_ = OffTradingTime::kNone;
  if (tradingTime->isTradingTime(msg.body.instr, msg.hdr.time_sent)) return true;
  // The reason is asked for only after the quick yes/no test has refused.
  lastRefusal_ = tradingTime->whyNotTradingTime(msg.body.instr, msg.hdr.time_sent);
  // A fake trading-time test may say no where the reference data says yes.
  if (lastRefusal_ == OffTradingTime::kNone) lastRefusal_ = OffTradingTime::kOutsideSessions;
  return false;
}

void UserOrdersPreprocessor::countRefused(const common::CompactMsg<msg_oms_order_new>& msg) {
  const unsigned day = dayKey(tradingTime->getTradingDay(msg.hdr.time_sent));
  // Counted per trading day: a refusal of a later day (a strategy sending on a holiday, after
  // the last settlement of the window) first closes the count of the earlier one.
  if (day != refusedDay_) reportRefusedOrders();
  refusedDay_ = day;
  // The slot is the enum value minus one. It relies on inTradingTime having just set lastRefusal_
  // to something other than kNone.
  Refused& r = refused_[static_cast<int>(lastRefusal_) - 1];
  // The post-increment compares the old count, so only the first refusal of each reason on the day
  // is logged and recorded.
  if (r.count++ == 0) {
    r.firstInstrument = msg.body.instr;
    r.firstTime = msg.hdr.time_sent;
    // The first of its reason on the day is named at once, where the strategy sent it; the rest
    // are counted in the day's line.
    QN_LOG_ERROR("strategy order " << msg.body.orderid << " (" << nameOf(msg.body.instr) << " at "
                                   << localText(msg.hdr.time_sent) << ") refused, PublishEvent returned 4: "
                                   << offTradingTimeText(lastRefusal_) << "; " << remedy(lastRefusal_)
                                   << "; further refusals of this trading day for this reason are counted in its "
                                      "line at 19:00");
  }
}

void UserOrdersPreprocessor::reportRefusedOrders() {
  // The total is summed first so that a period with no refusals logs nothing.
  uint64_t total = 0;
  for (const Refused& r : refused_) total += r.count;
  if (total == 0) return;
  std::string text;
  for (int i = 0; i < kRefusalKinds; ++i) {
    Refused& r = refused_[i];
    if (r.count == 0) continue;
    if (!text.empty()) text += ", ";
    text += std::to_string(r.count) + " " + offTradingTimeText(static_cast<OffTradingTime>(i + 1)) + " (the first " +
            nameOf(r.firstInstrument) + " at " + localText(r.firstTime) + ")";
    // Each reported reason is reset once it is written. refusedDay_ is left alone; countRefused or
    // the next report sets it.
    r = Refused();
  }
  const unsigned day = refusedDay_;
  char date[16];
  // The day key is split as decimal YYYYMMDD: 20240103 gives "2024-01-03".
  std::snprintf(date, sizeof date, "%04u-%02u-%02u", day / 10000, day / 100 % 100, day % 100);
  QN_LOG_ERROR("strategy orders refused on trading day " << date << " (PublishEvent returned 4): " << text);
}

bool UserOrdersPreprocessor::handleOrderFromEvent(common::CompactMsg<msg_oms_order_new>& msg) {
  // The time is fixed before the trading-time test, so the test sees the clamped and delayed send
  // time.
  if (!fixTime(msg.hdr, "order")) return false;
  if (!inTradingTime(msg)) {
    countRefused(msg);
    return false;
  }
  return msg.body.oms_oid[0] != '\0' ? handleOrderFromAlgo(msg) : handleOrderFromStrategy(msg);
}

bool UserOrdersPreprocessor::handleOrderFromStrategy(common::CompactMsg<msg_oms_order_new>& msg) {
  msg_oms_order_new& body = msg.body;
  // The map is cleared at each settlement, so the same strategy orderid may return on a later day.
  if (strategyIds.count(body.orderid) != 0) {
    QN_LOG_ERROR("duplicated strategy order id " << body.orderid);
    return false;
  }
  if (idsExhausted()) return false;
  // An id is taken only after every check has passed, so a refused order consumes none.
  const uint32_t id = nextSystemOrderId++;
  body.client_oid = id;
  copyTextField(body.oms_oid, "backtest#strategy#" + std::to_string(id));
  // The maps are keyed by the text as read back from the field, not by the string built for it, so
  // they match what later messages carry.
  const std::string omsOid = textOfField(body.oms_oid);
  strategyIds[body.orderid] = omsOid;
  omsIds[omsOid] = id;
  systemIds[id] = omsOid;
  return true;
}

bool UserOrdersPreprocessor::handleOrderFromAlgo(common::CompactMsg<msg_oms_order_new>& msg) {
  msg_oms_order_new& body = msg.body;
  const std::string omsOid = textOfField(body.oms_oid);
  // An algo order brings its own oms_oid and makes no strategyIds entry, so a cancel reaches it
  // only by oms_oid or by system id.
  if (omsIds.count(omsOid) != 0) {
    QN_LOG_ERROR("duplicated oms order id " << omsOid);
    return false;
  }
  if (idsExhausted()) return false;
  const uint32_t id = nextSystemOrderId++;
  body.client_oid = id;
  omsIds[omsOid] = id;
  systemIds[id] = omsOid;
  return true;
}

bool UserOrdersPreprocessor::handleOrderFromFile(common::CompactMsg<msg_oms_order_new>& msg) {
  msg_oms_order_new& body = msg.body;
  // Reset here too, so a refusal by addDelay (which runs before inTradingTime) reads as kNone to
  // the streams. Refusals of configured orders are not counted.
  lastRefusal_ = OffTradingTime::kNone;
  if (!addDelay(msg.hdr, "order")) return false;
  if (!inTradingTime(msg)) return false;
  if (idsExhausted()) return false;
  // Numbered per day across every configured-order stream: an algo parent is known by this id
  // alone, so no two configured orders of a day may share it.
  const std::string day = msg.hdr.time_sent.strftime("%Y%m%d");
  // A missing map entry starts at zero, so the day's first configured order gets number 1, giving
  // for example "backtest#file#20240103#1".
  const uint32_t number = ++fileOrdersOfDay[day];
  copyTextField(body.oms_oid, "backtest#file#" + day + "#" + std::to_string(number));
  const uint32_t id = nextSystemOrderId++;
  body.client_oid = id;
  // orderid is overwritten with the system id. Configured orders are not entered into the identity
  // maps.
  body.orderid = id;
  return true;
}

bool UserOrdersPreprocessor::handleCancelOrder(common::CompactMsg<msg_oms_cancel>& msg) {
  if (!fixTime(msg.hdr, "event")) return false;
  // The cancel is injected even when resolution fails; the helpers' results are ignored, and only
  // a time that cannot take the delay stops it.
  if (msg.body.oms_oid[0] != '\0') {
    handleCancelFromAlgo(msg);
  } else {
    handleCancelFromStrategy(msg);
  }
  return true;
}

bool UserOrdersPreprocessor::handleCancelFromStrategy(common::CompactMsg<msg_oms_cancel>& msg) {
  msg_oms_cancel& body = msg.body;
  switch (body.oid_type) {
    case OID_TYPE_CLIENT: {
      // A client id goes strategy orderid to oms_oid to system id, and the cancel is rewritten to
      // name the system id.
      auto strategy = strategyIds.find(body.orderid);
      if (strategy == strategyIds.end()) {
        QN_LOG_ERROR("strategy order id " << body.orderid << " not found.");
        return false;
      }
      auto oms = omsIds.find(strategy->second);
      if (oms == omsIds.end()) {
        QN_LOG_ERROR("oms order id " << strategy->second << " not found in cancel strategy order.");
        return false;
      }
      copyTextField(body.oms_oid, oms->first);
      body.oid_type = OID_TYPE_SYSTEM;
      body.orderid = oms->second;
      return true;
    }
    case OID_TYPE_SYSTEM: {
      // A system id already names the order; only oms_oid is filled in.
      auto system = systemIds.find(body.orderid);
      if (system == systemIds.end()) {
        QN_LOG_ERROR("system order id " << body.orderid << " not found in cancel strategy order.");
        return false;
      }
      copyTextField(body.oms_oid, system->second);
      return true;
    }
    default:
      QN_LOG_ERROR("unknown oid type " << toString(body.oid_type));
      return false;
  }
}

bool UserOrdersPreprocessor::handleCancelFromAlgo(common::CompactMsg<msg_oms_cancel>& msg) {
  msg_oms_cancel& body = msg.body;
  // Any type beyond OID_TYPE_SYSTEM in the enum's order is refused.
  if (body.oid_type > OID_TYPE_SYSTEM) {
    QN_LOG_ERROR("unknown oid type " << toString(body.oid_type));
    return false;
  }
  const std::string omsOid = textOfField(body.oms_oid);
  auto oms = omsIds.find(omsOid);
  if (oms == omsIds.end()) {
    QN_LOG_ERROR("oms order id " << omsOid << " not found in cancel algo order.");
    return false;
  }
  body.oid_type = OID_TYPE_SYSTEM;
  body.orderid = oms->second;
  return true;
}

void UserOrdersPreprocessor::onTimer(unsigned) {
  // The refusal line for the ending day is logged before the maps are cleared and the day is
  // announced done.
  reportRefusedOrders();
  QN_LOG_INFO("trading day " << clock->getTime().strftime("%Y-%m-%d") << " done.");
  strategyIds.clear();
  omsIds.clear();
  systemIds.clear();
}

}  // namespace backtest
}  // namespace qn
