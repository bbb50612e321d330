// The order manager on the real replay kernel (merge, distributor, clock) with a scripted
// execution model: what the strategy receives for each order and cancel, and in which order.
#include "backtest/OrderManager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QNBasic/QNSymbol.h"
#include "backtest/DFStream.h"
#include "backtest/EventDist.h"
#include "backtest/HistClientTimer.h"
#include "backtest/HistMStreamManager.h"
#include "support/log_lines.h"

namespace qn {
namespace backtest {
namespace {

// Local (Shanghai) times on 2024-01-02.
constexpr int kMidnight = 1704124800;
// Adds the hour, minute and second to kMidnight as whole seconds, so at(9, 30, 0) is kMidnight +
// 34200. Every message time and every expected time in these tests comes from it.
timeval_t at(int h, int m, int s) { return timeval_t(kMidnight + h * 3600 + m * 60 + s); }

// Builds the cu futures contract on SHFE with expiry code exp. The Rig registers a model only for
// 202402, so 202403 has none unless a test registers one.
instrument_t cu(int exp) {
  return instrument_t(stringToSym("FUT_SHFE_cu"), MKT_SHFE, PROD_FUTURE, exp, 0.0f, RT_NONE, CNY);
}

// An execution model whose answers and reactions the test sets.
class ScriptedExec final : public IOrderExec {
 public:
  // One record per addOrder call, kept in arrival order so tests can check what the manager passed
  // on.
  struct Add {
    timeval_t time;
    unsigned long id;
    double price;
    unsigned long qty;
    dir_t dir;
  };

  // Records the call first. On an OK result it can call back into the manager before returning, so
  // fills and ends reach the manager while it is still inside its own addOrder call. fillAtOnce
  // takes precedence over fillOnArrival. A refusal (addResult not OK) triggers no callbacks.
  MatchErrorCode addOrder(const timeval_t& time, const unsigned long& id, const double& price,
                          const unsigned long& qty, dir_t dir) override {
    adds.push_back(Add{time, id, price, qty, dir});
    if (addResult == MatchErrorCode::OK && fillAtOnce) {
      // The manager holds this model (getOrderExec hands back the same shared pointer), so the
      // model points back through a weak pointer and locks it for each callback.
      auto om = manager.lock();
      om->onOrderFill(instrument, id, price, qty);
      om->onOrderDone(instrument, id, qty);
    } else if (addResult == MatchErrorCode::OK && fillOnArrival != 0) {
      auto om = manager.lock();
      om->onOrderFill(instrument, id, price, fillOnArrival);
      // A partial arrival fill leaves the order open. filled[id] keeps the amount so that a later
      // cancel under doneOnCancel can report it as executed.
      if (fillOnArrival == qty) om->onOrderDone(instrument, id, qty);
      filled[id] = fillOnArrival;
    }
    return addResult;
  }
  // Records the cancel, then may end the order from inside the call. fillOnCancel fills and ends
  // it. doneOnCancel ends it only when the cancel succeeds, passing filled[id], which is 0 for an
  // order never filled because operator[] inserts zero. cancelResult is returned in every branch.
  MatchErrorCode cancelOrder(const timeval_t& time, const unsigned long& id) override {
    cancels.emplace_back(time, id);
    if (fillOnCancel) {
      // The matching pass the cancel starts fills the order; then the delete finds nothing.
      auto om = manager.lock();
      // The fixed 5 lots match the 5-lot orders placed by the tests that set fillOnCancel, so the
      // order ends whole.
      om->onOrderFill(instrument, id, 100.0, 5);
      om->onOrderDone(instrument, id, 5);
    } else if (doneOnCancel && cancelResult == MatchErrorCode::OK) {
      manager.lock()->onOrderDone(instrument, id, filled[id]);
    }
    return cancelResult;
  }
  // Records which side was asked. A side listed in marketPriceOf answers with its own entry; every
  // other side answers with marketPrice.
  std::pair<bool, double> getMarketPrice(dir_t dir) override {
    askedDirs.push_back(dir);
    auto side = marketPriceOf.find(dir);
    return side == marketPriceOf.end() ? marketPrice : side->second;
  }
  // With the default DIR_INVALID, no real side reports holding only the strategy's orders.
  bool ownOrdersOnly(dir_t dir) override { return ownOnlySide == dir; }

  std::weak_ptr<OrderManager> manager;
  instrument_t instrument;
  MatchErrorCode addResult = MatchErrorCode::OK;
  MatchErrorCode cancelResult = MatchErrorCode::OK;
  bool fillAtOnce = false;  // like the direct model: fill and end inside addOrder
  bool fillOnCancel = false;  // fill 5 at 100.0 and end inside cancelOrder
  unsigned long fillOnArrival = 0;  // fill this much inside addOrder, ending the order when whole
  bool doneOnCancel = false;        // a successful cancel ends the order with what it filled
  // Lots filled on arrival, keyed by order id; read back by the doneOnCancel branch.
  std::map<unsigned long, unsigned long> filled;
  // The false flag means "no price found", which is the default answer for every side.
  std::pair<bool, double> marketPrice{false, 0.0};
  std::map<dir_t, std::pair<bool, double>> marketPriceOf;  // a side answering otherwise
  dir_t ownOnlySide = DIR_INVALID;  // the side holding the strategy's orders and no market one
  // Every addOrder call in order; its size tells whether an order reached the model.
  std::vector<Add> adds;
  std::vector<std::pair<timeval_t, unsigned long>> cancels;
  // Sides passed to getMarketPrice; it stays empty when an order is rejected before pricing.
  std::vector<dir_t> askedDirs;
};

// A message as the strategy's priority received it.
struct Received {
  // Taken from the header's mtype at delivery, so it can be checked without reinterpreting the
  // bytes.
  mtype_t type;
  // The header followed by the body, copied at delivery, because the delivered buffer is not kept
  // after the callback.
  std::vector<char> bytes;
  // Reads the header from the start of the copy.
  const message_hdr_t& hdr() const { return *reinterpret_cast<const message_hdr_t*>(bytes.data()); }
  template <typename T>
  const T& body() const {
    // The body starts right after the header; T must match type, or the fields read are
    // meaningless.
    return *reinterpret_cast<const T*>(bytes.data() + sizeof(message_hdr_t));
  }
};

// The engine's kernel with an order manager and one scripted model for cu2402. Actions at a
// time stand for the model reacting to market data: they run inside a delivery at priority 3.
struct Rig {
  // Members are built in declaration order and each one uses those above it: merge, then the
  // stream manager replaying from 9:00 to 15:00, the distributor, the clock from 9:00, and finally
  // the order manager on all three.
  std::shared_ptr<DFStreamMplex> merge = std::make_shared<DFStreamMplex>();
  std::shared_ptr<HistMStreamManager> manager =
      std::make_shared<HistMStreamManager>(merge, at(9, 0, 0), at(15, 0, 0));
  std::shared_ptr<EventDistributor> dist = std::make_shared<EventDistributor>(manager);
  std::shared_ptr<ClockMonitor> clock = std::make_shared<ClockMonitor>(dist, at(9, 0, 0));
  std::shared_ptr<OrderManager> om = std::make_shared<OrderManager>(manager, dist, clock);
  std::shared_ptr<ScriptedExec> exec = std::make_shared<ScriptedExec>();
  std::vector<Received> received;
  // Keyed by whole second, so a second action registered at the same second replaces the first;
  // each test uses distinct seconds.
  std::map<int32_t, std::function<void()>> actions;  // by second of the action message

  // Links the model back to the manager and registers it for cu2402, which must succeed as the
  // first registration. It then collects the strategy's three message types at priority 2 and runs
  // scripted actions on timeouts at priority 3.
  Rig() {
    exec->manager = om;
    exec->instrument = cu(202402);
    EXPECT_TRUE(om->addOrderExec(cu(202402), exec));
    for (mtype_t t : {MSG_OMS_STATUS_CHANGE, MSG_OMS_FILL_NEW, MSG_OMS_CANCEL_REJECT}) {
      dist->subscribeMTypeEvents(t, 2, [this](const char* msg) {
        const message_hdr_t& h = *reinterpret_cast<const message_hdr_t*>(msg);
        // Copies the header plus h.size bytes, so header size values such as 488 count the body
        // alone.
        received.push_back(Received{h.mtype, std::vector<char>(msg, msg + sizeof h + h.size)});
      });
    }
    dist->subscribeMTypeEvents(MSG_TIMEOUT, 3, [this](const char* msg) {
      // at() throws for a timeout second with no action, so a timeout the test did not script
      // fails loudly instead of being ignored.
      actions.at(reinterpret_cast<const message_hdr_t*>(msg)->time_sent.sec)();
    });
  }

  // Every order is sent at 9:30 for account 88. orderid is 500 + id and client_oid is id, so
  // order(1, ...) is reported as strategy order 501 with system order id 1, and its oms_oid reads
  // backtest#strategy#1.
  static common::CompactMsg<msg_oms_order_new> order(uint32_t id, int32_t size, double px,
                                                     dir_t dir = BUY) {
    common::CompactMsg<msg_oms_order_new> m;
    m.hdr.time_sent = at(9, 30, 0);
    m.hdr.symbol = cu(202402).sym;
    m.body.account = 88;
    m.body.instr = cu(202402);
    m.body.px = px;
    m.body.size = size;
    m.body.dir = dir;
    m.body.orderid = 500 + id;
    m.body.client_oid = id;
    std::strcpy(m.body.investor, "inv01");
    std::snprintf(m.body.oms_oid, sizeof m.body.oms_oid, "backtest#strategy#%u", id);
    return m;
  }
  // orderid carries the system id (the order's client_oid) with OID_TYPE_SYSTEM, so cancel(1, t)
  // targets order(1, ...). The caller picks the time so that the cancel lands after the order.
  static common::CompactMsg<msg_oms_cancel> cancel(uint32_t id, const timeval_t& t) {
    common::CompactMsg<msg_oms_cancel> m;
    m.hdr.time_sent = t;
    m.body.account = 88;
    m.body.symbol = cu(202402).sym;
    m.body.orderid = id;
    m.body.oid_type = OID_TYPE_SYSTEM;
    std::strcpy(m.body.investor, "inv01");
    return m;
  }
  template <typename T>
  void inject(const T& msg) {
    // The CompactMsg is passed as raw bytes, with the header first, as the stream manager reads
    // messages.
    manager->inject(reinterpret_cast<const char*>(&msg));
  }
  // The action runs when the timeout at t is delivered, so any callback it makes happens at replay
  // time t. Example: actAt(at(9, 31, 0), ...) makes a fill carry exch_time 9:31.
  void actAt(const timeval_t& t, std::function<void()> action) {
    common::CompactMsg<msg_timeout> m;
    m.hdr.time_sent = t;
    actions[t.sec] = std::move(action);
    inject(m);
  }
  // Runs the replay; returns the error lines logged.
  std::vector<std::string> run() {
    testing::internal::CaptureStderr();
    manager->run(dist.get());
    return qnbt::test::logTexts(testing::internal::GetCapturedStderr());
  }

  // Throws if i is out of range; received[i] must be a status change for the body to mean
  // anything.
  const msg_oms_status_change& status(size_t i) const { return received.at(i).body<msg_oms_status_change>(); }
  // "old>new reason cxl text" of every status change, in order.
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const Received& r : received) {
      if (r.type != MSG_OMS_STATUS_CHANGE) continue;
      const auto& s = r.body<msg_oms_status_change>();
      out.push_back(toString(s.oldstatus) + ">" + toString(s.newstatus) + " " + toString(s.reason) +
                    " " + toString(s.cxlstatus) + " " + s.reject_text);
    }
    return out;
  }
};

// An order the model fills inside addOrder yields four messages, all stamped 9:30: transit, open,
// fill, then done.
TEST(OrderManager, ImmediateFillReportsTransitOpenFillDoneInOrderAtOneTime) {
  Rig rig;
  rig.exec->fillAtOnce = true;
  auto o = Rig::order(1, 5, 70010.5, SELL);
  o.body.oflags = OFLAG_SHFE_CLOSEPOSITION;
  rig.inject(o);
  EXPECT_TRUE(rig.run().empty());

  ASSERT_EQ(4u, rig.received.size());
  std::vector<mtype_t> types;
  for (const Received& r : rig.received) {
    types.push_back(r.type);
    // All four share the order's own time because they come out of one delivery.
    EXPECT_EQ(at(9, 30, 0), r.hdr().time_sent);
    EXPECT_EQ(cu(202402).sym, r.hdr().symbol);
  }
  EXPECT_EQ((std::vector<mtype_t>{MSG_OMS_STATUS_CHANGE, MSG_OMS_STATUS_CHANGE, MSG_OMS_FILL_NEW,
                                  MSG_OMS_STATUS_CHANGE}),
            types);
  EXPECT_EQ((std::vector<std::string>{"STAT_NEW>STAT_TRANSIT R_NONE CXLSTATUS_NONE ",
                                      "STAT_TRANSIT>STAT_OPEN R_NONE CXLSTATUS_NONE ",
                                      "STAT_OPEN>STAT_DONE R_FILL CXLSTATUS_NONE "}),
            rig.statuses());
  // Status changes and fills share one counter, starting at 1.
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(i + 1, rig.received[i].hdr().seq);
  // Header sizes of the status-change and fill bodies.
  EXPECT_EQ(488u, rig.received[0].hdr().size);
  EXPECT_EQ(376u, rig.received[2].hdr().size);

  const auto& open = rig.status(1);
  EXPECT_EQ(88u, open.account);
  // tradeid pairs the account (88) with the strategy order id (501).
  EXPECT_EQ(88u, open.tradeid.first);
  EXPECT_EQ(501u, open.tradeid.second);
  EXPECT_EQ(501u, open.orderid);
  EXPECT_EQ(2u, open.seqnum);
  // exch_ref and system_order_id both carry the client_oid, 1.
  EXPECT_EQ(1u, open.exch_ref);
  EXPECT_EQ(1u, open.system_order_id);
  EXPECT_EQ(at(9, 30, 0), open.exch_time);
  // The order's flags are echoed unchanged as the accepted flags.
  EXPECT_EQ(unsigned(OFLAG_SHFE_CLOSEPOSITION), open.actual_oflags);
  EXPECT_STREQ("inv01", open.investor);
  EXPECT_STREQ("backtest#strategy#1", open.oms_oid);
  // rig.status(3) is the DONE message, reporting all 5 lots as filled.
  EXPECT_EQ(5u, rig.status(3).filled_size);

  const auto& fill = rig.received[2].body<msg_oms_fill_new>();
  EXPECT_EQ(88u, fill.tradeid.first);
  EXPECT_EQ(501u, fill.tradeid.second);
  EXPECT_EQ(MKT_SHFE, fill.dest);
  EXPECT_EQ(MKT_SHFE, fill.contra_broker);
  EXPECT_EQ(70010.5, fill.px);
  EXPECT_EQ(5u, fill.size);
  EXPECT_EQ(SELL, fill.dir);
  // left is what remains open (0) and pos is the cumulative fill (5), after one fill of all 5
  // lots.
  EXPECT_EQ(0, fill.left);
  EXPECT_EQ(5, fill.pos);
  // 1 comes from OFLAG_SHFE_CLOSEPOSITION; the next test maps each flag combination.
  EXPECT_EQ(1, fill.fill_flags);
  EXPECT_EQ(1u, fill.exch_ref);
  EXPECT_STREQ("backtest#1", fill.exch_trade_ref);
  EXPECT_EQ(0u, fill.clientid);

  ASSERT_EQ(1u, rig.exec->adds.size());
  EXPECT_EQ(1u, rig.exec->adds[0].id);
  EXPECT_EQ(5u, rig.exec->adds[0].qty);
  EXPECT_EQ(SELL, rig.exec->adds[0].dir);
  EXPECT_EQ(at(9, 30, 0), rig.exec->adds[0].time);
}

// A close-position flag gives fill flag 1 and close-today gives 3. With both set, close-today wins
// and gives 3; a manual open-close flag or no flag gives 0.
TEST(OrderManager, FillFlagsFollowTheCloseFlagsOfTheOrder) {
  struct Case {
    uint32_t oflags;
    int fillFlags;
  } cases[] = {
      {0, 0},
      {OFLAG_SHFE_MANUAL_OPENCLOSE, 0},
      {OFLAG_SHFE_CLOSEPOSITION, 1},
      {OFLAG_SHFE_CLOSEPOSITIONTODAY, 3},
      {OFLAG_SHFE_CLOSEPOSITION | OFLAG_SHFE_CLOSEPOSITIONTODAY, 3},
  };
  for (const Case& c : cases) {
    // Each case needs a fresh Rig, because run() replays and uses up the injected stream.
    Rig rig;
    rig.exec->fillAtOnce = true;
    auto o = Rig::order(1, 2, 100.0);
    o.body.oflags = c.oflags;
    rig.inject(o);
    rig.run();
    ASSERT_EQ(4u, rig.received.size());
    // received[2] is the fill, after the transit and open statuses.
    EXPECT_EQ(c.fillFlags, rig.received[2].body<msg_oms_fill_new>().fill_flags) << c.oflags;
  }
}

// Each refusal is one status and one error line naming why, the strategy's order id and the system's.
TEST(OrderManager, RefusedOrdersEndWithOneRejectAndReachNoModel) {
  // Each case checks the exact error lines, the single NEW>DONE status and that no add reached the
  // model. The "largest id" case is the control: it shows that 99999999 is still accepted.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Renders the order part of each error line, for example named(1, 5) names strategy order 501,
  // system order id 1, BUY 5 cu2402.
  auto named = [](uint32_t id, int32_t size, const char* dir = "BUY") {
    return "strategy order " + std::to_string(500 + id) + " (system order id " + std::to_string(id) + ", " + dir +
           " " + std::to_string(size) + " cu2402 at 2024-01-02 09:30:00) rejected";
  };
  const std::string idText = "Order invalid, systemOrderId(client_oid) Too small or Too large";
  const std::string priceTakes = " refused: an order takes a price above 0, or 0 for a market order; ";
  const std::string sizeTakes = " refused: an order takes lots, a whole number from 1; ";
  const std::string sideTakes = " refused: an order takes BUY (0) or SELL (1); ";
  struct Case {
    const char* name;
    uint32_t id;
    int32_t size;
    double px;
    std::vector<std::string> statuses;
    size_t adds;
    std::vector<std::string> errors;
    dir_t dir = BUY;
  } cases[] = {
      {"id zero", 0, 5, 100.0, {"STAT_NEW>STAT_DONE R_REJECT CXLSTATUS_NONE " + idText}, 0,
       {idText + " (1 to 99999999); " + named(0, 5)}},
      {"id too large", 100000000, 5, 100.0, {"STAT_NEW>STAT_DONE R_REJECT CXLSTATUS_NONE " + idText}, 0,
       {idText + " (1 to 99999999); " + named(100000000, 5)}},
      {"largest id", 99999999, 5, 100.0,
       {"STAT_NEW>STAT_TRANSIT R_NONE CXLSTATUS_NONE ", "STAT_TRANSIT>STAT_OPEN R_NONE CXLSTATUS_NONE "}, 1, {}},
      {"size zero", 1, 0, 100.0, {"STAT_NEW>STAT_DONE R_REJECT CXLSTATUS_NONE ORDER_QUANTITY_INVALID"}, 0,
       {"order size 0" + sizeTakes + named(1, 0)}},
      {"negative size", 1, -3, 100.0, {"STAT_NEW>STAT_DONE R_REJECT CXLSTATUS_NONE ORDER_QUANTITY_INVALID"}, 0,
       {"order size -3" + sizeTakes + named(1, -3)}},
      {"price not a number", 1, 5, nan, {"STAT_NEW>STAT_DONE R_REJECT CXLSTATUS_NONE INVALID_PRICE"}, 0,
       {"price nan" + priceTakes + named(1, 5)}},
      {"infinite price", 1, 5, inf, {"STAT_NEW>STAT_DONE R_REJECT CXLSTATUS_NONE INVALID_PRICE"}, 0,
       {"price inf" + priceTakes + named(1, 5)}},
      {"negative price", 1, 5, -1.5, {"STAT_NEW>STAT_DONE R_REJECT CXLSTATUS_NONE INVALID_PRICE"}, 0,
       {"price -1.5" + priceTakes + named(1, 5)}},
      // Neither a buy nor a sell, at a limit price and as a market order.
      {"short sale", 1, 5, 100.0, {"STAT_NEW>STAT_DONE R_REJECT CXLSTATUS_NONE INVALID_SIDE"}, 0,
       {"order direction 4 (SHORT)" + sideTakes + named(1, 5, "SHORT")}, SHORT},
      {"invalid direction", 1, 5, 0.0, {"STAT_NEW>STAT_DONE R_REJECT CXLSTATUS_NONE INVALID_SIDE"}, 0,
       {"order direction 5 (DIR_INVALID)" + sideTakes + named(1, 5, "DIR_INVALID")}, DIR_INVALID},
      {"direction without a name", 1, 5, 100.0, {"STAT_NEW>STAT_DONE R_REJECT CXLSTATUS_NONE INVALID_SIDE"}, 0,
       {"order direction 77 (DIR_INVALID)" + sideTakes + named(1, 5, "DIR_INVALID")}, static_cast<dir_t>(77)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // A market price is available, so the 0-priced "invalid direction" case can only be refused
    // for its side and not for lack of a price.
    rig.exec->marketPrice = {true, 100.0};  // a market order would find a price
    rig.inject(Rig::order(c.id, c.size, c.px, c.dir));
    EXPECT_EQ(c.errors, rig.run());
    EXPECT_EQ(c.statuses, rig.statuses());
    EXPECT_EQ(c.adds, rig.exec->adds.size());
  }
}

// Only a day order (its time in force unset, 0, reads as one) and an immediate-or-cancel order are
// executed; an order marked not to be sent, or with a time in force the engine does not keep, is
// rejected before any model sees it rather than executed as a day order.
TEST(OrderManager, OrdersWithATimeInForceTheEngineDoesNotKeepAreRejected) {
  const std::string named = "strategy order 501 (system order id 1, BUY 5 cu2402 at 2024-01-02 09:30:00) rejected";
  const std::string takes = " refused: an order takes TIF_DAY (3) or TIF_IMMEDIATE_OR_CANCEL (7); ";
  const std::string rejected = "STAT_NEW>STAT_DONE R_REJECT CXLSTATUS_NONE ORDER_TYPE_INVALID";
  struct Case {
    int tif;
    size_t adds;
    std::vector<std::string> errors;
  } cases[] = {
      {0, 1, {}},
      {TIF_DAY, 1, {}},
      {TIF_IMMEDIATE_OR_CANCEL, 1, {}},
      {TIF_DO_NOT_SEND, 0, {"time in force 11 (TIF_DO_NOT_SEND)" + takes + named}},
      {TIF_MAX, 0, {"time in force 12 (TIF_UNKNOWN)" + takes + named}},
      {5, 0, {"time in force 5 (TIF_UNKNOWN)" + takes + named}},
      {-1, 0, {"time in force -1 (TIF_UNKNOWN)" + takes + named}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tif);
    Rig rig;
    rig.exec->fillAtOnce = true;
    auto o = Rig::order(1, 5, 100.0);
    o.body.tif = static_cast<tif_t>(c.tif);
    rig.inject(o);
    EXPECT_EQ(c.errors, rig.run());
    EXPECT_EQ(c.adds, rig.exec->adds.size());
    if (c.adds == 0) {
      EXPECT_EQ(std::vector<std::string>{rejected}, rig.statuses());
      // The one message is the rejection; fillAtOnce never fires because addOrder is never called.
      EXPECT_EQ(1u, rig.received.size());  // no fill
    } else {
      EXPECT_EQ("STAT_OPEN>STAT_DONE R_FILL CXLSTATUS_NONE ", rig.statuses().back());
    }
  }
}

// Codes 8 and 20 appear by name and 23 as UNKNOWN, the same names matchErrorCodeName gives. The
// order is opened before the model answers, so the refusal ends it OPEN>DONE and not NEW>DONE.
TEST(OrderManager, ModelRefusalEndsTheOrderWithTheCodeName) {
  struct Case {
    unsigned code;
    const char* text;
  } cases[] = {{8, "INVALID_SIDE"}, {20, "ORDER_QUANTITY_INVALID"}, {23, "UNKNOWN"}};
  for (const Case& c : cases) {
    Rig rig;
    rig.exec->addResult = static_cast<MatchErrorCode>(c.code);
    rig.inject(Rig::order(1, 5, 100.0));
    // A cancel after the refusal finds no live order: the order is not reported again.
    rig.inject(Rig::cancel(1, at(9, 31, 0)));
    EXPECT_EQ((std::vector<std::string>{std::string("the execution model refused the order: ") + c.text +
                                        "; strategy order 501 (system order id 1, BUY 5 cu2402 at 2024-01-02 "
                                        "09:30:00) rejected"}),
              rig.run());
    EXPECT_EQ((std::vector<std::string>{"STAT_NEW>STAT_TRANSIT R_NONE CXLSTATUS_NONE ",
                                        "STAT_TRANSIT>STAT_OPEN R_NONE CXLSTATUS_NONE ",
                                        std::string("STAT_OPEN>STAT_DONE R_REJECT CXLSTATUS_NONE ") + c.text}),
              rig.statuses());
    // Three statuses plus the cancel reject.
    ASSERT_EQ(4u, rig.received.size());
    EXPECT_EQ(MSG_OMS_CANCEL_REJECT, rig.received[3].type);
    // The later cancel is answered by the manager alone; the model never sees it.
    EXPECT_TRUE(rig.exec->cancels.empty());
  }
}

// An order of an instrument without a model (not configured, or of execution type none) ends at
// once as rejected, with its line; a cancel of it then finds nothing.
TEST(OrderManager, OrderForInstrumentWithoutModelIsRejectedWithALine) {
  // cu2403 has no registered model, so the order is rejected before any transit status.
  Rig rig;
  auto o = Rig::order(1, 5, 100.0);
  o.body.instr = cu(202403);
  rig.inject(o);
  rig.inject(Rig::cancel(1, at(9, 31, 0)));
  std::vector<std::string> errors = rig.run();
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ("unsupported instrument:" + cu(202403).toString() +
                ", do not include in config; strategy order 501 (system order id 1, BUY 5 cu2403 at 2024-01-02 "
                "09:30:00) rejected",
            errors[0]);
  EXPECT_EQ((std::vector<std::string>{"STAT_NEW>STAT_DONE R_REJECT CXLSTATUS_NONE unsupported instrument"}),
            rig.statuses());
  // The rejection, then the reject for the cancel of an order that is no longer there.
  ASSERT_EQ(2u, rig.received.size());
  EXPECT_EQ(MSG_OMS_CANCEL_REJECT, rig.received[1].type);
  EXPECT_TRUE(rig.exec->adds.empty());
}

// The first order with client id 3 is still open when the second arrives, so the second ends
// NEW>DONE with "Order duplicate". Only the first reaches the model.
TEST(OrderManager, SecondOrderWithALiveIdIsADuplicate) {
  Rig rig;
  rig.inject(Rig::order(3, 5, 100.0));
  rig.inject(Rig::order(3, 2, 101.0));
  rig.run();
  EXPECT_EQ((std::vector<std::string>{"STAT_NEW>STAT_TRANSIT R_NONE CXLSTATUS_NONE ",
                                      "STAT_TRANSIT>STAT_OPEN R_NONE CXLSTATUS_NONE ",
                                      "STAT_NEW>STAT_DONE R_REJECT CXLSTATUS_NONE Order duplicate"}),
            rig.statuses());
  EXPECT_EQ(1u, rig.exec->adds.size());
}

// A price of 0 marks a market order. Its price is asked from the opposite side (a BUY asks SELL)
// and passed to addOrder unchanged, even when the answer is 0.0. SHORT is refused before any side
// is asked.
TEST(OrderManager, MarketOrderTakesThePriceOfTheOppositeSide) {
  struct Case {
    dir_t dir;
    dir_t asked;
    std::pair<bool, double> answer;
    bool accepted;
  } cases[] = {
      {BUY, SELL, {true, 70020.0}, true},
      {SELL, BUY, {true, 70000.0}, true},
      {SHORT, DIR_INVALID, {true, 70000.0}, false},  // neither side: rejected before it is priced
      {BUY, SELL, {true, 0.0}, true},  // the direct model's answer
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.exec->marketPrice = c.answer;
    rig.inject(Rig::order(1, 5, 0.0, c.dir));
    testing::internal::CaptureStdout();
    rig.run();
    std::vector<std::string> infos = qnbt::test::logTexts(testing::internal::GetCapturedStdout());
    if (!c.accepted) {
      EXPECT_TRUE(rig.exec->askedDirs.empty());
      EXPECT_TRUE(rig.exec->adds.empty());
      continue;
    }
    ASSERT_EQ(1u, rig.exec->askedDirs.size());
    EXPECT_EQ(c.asked, rig.exec->askedDirs[0]);
    ASSERT_EQ(1u, rig.exec->adds.size());
    EXPECT_EQ(c.answer.second, rig.exec->adds[0].price);
    // A priced market order logs no information line.
    EXPECT_TRUE(infos.empty());
  }
}

// A market order that finds no price is rejected with a line naming the order: before any quote
// of the contract an error the user can act on, against a one-sided market an information line.
TEST(OrderManager, MarketOrderWithoutAPriceIsNamed) {
  const std::string order = "strategy order 501 (system order id 1, BUY 5 cu2402 at 2024-01-02 09:30:00) rejected";
  struct Case {
    const char* name;
    bool ownSideQuoted;
    bool ownOrdersOpposite;  // the strategy's own orders alone rest on the other side
    std::vector<std::string> errors;
    std::vector<std::string> infos;
  } cases[] = {
      {"no quote yet", false, false,
       {"no quote of cu2402 yet: a market order needs one; check that the contract has data; " + order}, {}},
      {"one-sided market", true, false, {}, {"no ask of cu2402 to price a market order at; " + order}},
      {"only the strategy's own orders", true, true,
       {"no quote of cu2402 other than the strategy's own: a market order does not trade with the strategy's resting "
        "orders; " +
        order},
       {}},
  };
  // Each case leaves marketPrice unfound, so the BUY side and the SELL side differ only through
  // marketPriceOf and ownOnlySide.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.exec->marketPrice = {false, 0.0};
    // A buy's own side being quoted means the market has data but no ask, which the manager logs
    // as information, not as an error.
    if (c.ownSideQuoted) rig.exec->marketPriceOf[BUY] = {true, 70000.0};
    // The SELL side then holds only the strategy's orders, which a market order must not trade
    // with, so the manager logs an error.
    if (c.ownOrdersOpposite) rig.exec->ownOnlySide = SELL;
    rig.inject(Rig::order(1, 5, 0.0, BUY));
    testing::internal::CaptureStdout();
    const std::vector<std::string> errors = rig.run();
    const std::vector<std::string> infos = qnbt::test::logTexts(testing::internal::GetCapturedStdout());
    EXPECT_TRUE(rig.exec->adds.empty());
    EXPECT_EQ((std::vector<std::string>{"STAT_NEW>STAT_DONE R_REJECT CXLSTATUS_NONE price invalid"}),
              rig.statuses());
    EXPECT_EQ(c.errors, errors);
    EXPECT_EQ(c.infos, infos);
  }
}

// A fill of 7 against a 5-lot order with nothing filled yet logs the overfill and is reported as 5
// lots, leaving 0 open. The three messages are transit, open and the clipped fill; no done follows
// because the model never reports one.
TEST(OrderManager, OverfillIsClippedToTheOpenQuantity) {
  Rig rig;
  rig.inject(Rig::order(1, 5, 100.0));
  rig.actAt(at(9, 31, 0), [&] { rig.om->onOrderFill(cu(202402), 1, 100.5, 7); });
  std::vector<std::string> errors = rig.run();
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ("overfill happen. orderNo:501, systemOrderNo:1, oms_oid:backtest#strategy#1, size:5, "
            "fillsize(in cache):0, fillsize(in this transaction):7",
            errors[0]);
  ASSERT_EQ(3u, rig.received.size());
  const auto& fill = rig.received[2].body<msg_oms_fill_new>();
  EXPECT_EQ(5u, fill.size);
  EXPECT_EQ(0, fill.left);
  EXPECT_EQ(5, fill.pos);
  EXPECT_EQ(at(9, 31, 0), fill.exch_time);
  EXPECT_EQ(at(9, 31, 0), rig.received[2].hdr().time_sent);
}

// onOrderDone with an executed quantity below the size of 5 ends the order as a confirmed cancel.
// The fills delivered earlier are checked against that quantity: fills 1+2 against 3 match, fill 2
// against 3 logs the mismatch, and no fills against 0 match.
TEST(OrderManager, DoneBelowSizeIsACancelAndChecksTheFilledQuantity) {
  struct Case {
    std::vector<unsigned long> fills;
    unsigned long executed;
    bool mismatch;
  } cases[] = {{{1, 2}, 3, false}, {{2}, 3, true}, {{}, 0, false}};
  for (const Case& c : cases) {
    Rig rig;
    rig.inject(Rig::order(1, 5, 100.0));
    rig.actAt(at(9, 31, 0), [&] {
      for (unsigned long q : c.fills) rig.om->onOrderFill(cu(202402), 1, 100.0, q);
      rig.om->onOrderDone(cu(202402), 1, c.executed);
    });
    std::vector<std::string> errors = rig.run();
    std::vector<std::string> statuses = rig.statuses();
    ASSERT_EQ(3u, statuses.size());
    EXPECT_EQ("STAT_OPEN>STAT_DONE R_CANCEL CXLSTATUS_CONFIRMED ", statuses[2]);
    if (c.mismatch) {
      ASSERT_EQ(1u, errors.size());
      EXPECT_EQ("fill size not match when order is done. orderNo:501, systemOrderNo:1, "
                "oms_oid:backtest#strategy#1, size:5, fillsize(in cache):2, fillsize(in order book):3",
                errors[0]);
    } else {
      EXPECT_TRUE(errors.empty());
    }
    // Sequence numbers count status changes and fills together.
    for (size_t i = 0; i < rig.received.size(); ++i) EXPECT_EQ(i + 1, rig.received[i].hdr().seq);
  }
}

// The cancel reject takes sequence number 0, not the next number from the counter. It echoes the
// account, the order id, the investor and the cancel's own oms_oid.
TEST(OrderManager, CancelOfUnknownOrderIsRejectedWithoutStatusChange) {
  Rig rig;
  auto c = Rig::cancel(42, at(9, 31, 0));
  std::strcpy(c.body.oms_oid, "someone");
  rig.inject(c);
  rig.run();
  ASSERT_EQ(1u, rig.received.size());
  const Received& r = rig.received[0];
  EXPECT_EQ(MSG_OMS_CANCEL_REJECT, r.type);
  EXPECT_EQ(0u, r.hdr().seq);
  EXPECT_EQ(192u, r.hdr().size);
  EXPECT_EQ(at(9, 31, 0), r.hdr().time_sent);
  EXPECT_EQ(cu(202402).sym, r.hdr().symbol);
  const auto& rej = r.body<msg_oms_cancel_reject>();
  EXPECT_EQ(88u, rej.account);
  EXPECT_EQ(42u, rej.orderid);
  EXPECT_EQ(R_REJECT, rej.reason);
  EXPECT_STREQ("Can not find order", rej.reject_text);
  EXPECT_STREQ("inv01", rej.investor);
  EXPECT_STREQ("someone", rej.oms_oid);
}

// The cancel first shows as OPEN>OPEN with the cancel in transit. The order ends only when the
// model reports done at 9:31:01 with 0 executed, which confirms the cancel.
TEST(OrderManager, CancelGoesToTheModelWhichReportsTheEnd) {
  Rig rig;
  rig.inject(Rig::order(1, 5, 100.0));
  rig.inject(Rig::cancel(1, at(9, 31, 0)));
  rig.actAt(at(9, 31, 1), [&] { rig.om->onOrderDone(cu(202402), 1, 0); });
  rig.run();
  EXPECT_EQ((std::vector<std::string>{"STAT_NEW>STAT_TRANSIT R_NONE CXLSTATUS_NONE ",
                                      "STAT_TRANSIT>STAT_OPEN R_NONE CXLSTATUS_NONE ",
                                      "STAT_OPEN>STAT_OPEN R_NONE CXLSTATUS_TRANSIT ",
                                      "STAT_OPEN>STAT_DONE R_CANCEL CXLSTATUS_CONFIRMED "}),
            rig.statuses());
  ASSERT_EQ(1u, rig.exec->cancels.size());
  EXPECT_EQ(at(9, 31, 0), rig.exec->cancels[0].first);
  EXPECT_EQ(1u, rig.exec->cancels[0].second);
}

// The model answers the cancel with ORDER_NOT_FOUND, and the code name becomes the reject text.
// The fill at 9:32 still reaches the strategy as the last message, and no error line is logged.
TEST(OrderManager, CancelRefusedByTheModelLeavesTheOrderLive) {
  Rig rig;
  rig.exec->cancelResult = MatchErrorCode::ORDER_NOT_FOUND;
  rig.inject(Rig::order(1, 5, 100.0));
  rig.inject(Rig::cancel(1, at(9, 31, 0)));
  rig.actAt(at(9, 32, 0), [&] { rig.om->onOrderFill(cu(202402), 1, 100.0, 5); });
  EXPECT_TRUE(rig.run().empty());
  EXPECT_EQ((std::vector<std::string>{"STAT_NEW>STAT_TRANSIT R_NONE CXLSTATUS_NONE ",
                                      "STAT_TRANSIT>STAT_OPEN R_NONE CXLSTATUS_NONE ",
                                      "STAT_OPEN>STAT_OPEN R_NONE CXLSTATUS_TRANSIT ",
                                      "STAT_OPEN>STAT_DONE R_CANCEL CXLSTATUS_REJECT ORDER_NOT_FOUND"}),
            rig.statuses());
  EXPECT_EQ(MSG_OMS_FILL_NEW, rig.received.back().type);
}

TEST(OrderManager, CancelOfAnOrderThatEndedMeanwhileIsACancelRejectOnly) {
  // The cancel's own matching pass fills the order and the model then refuses the delete: the
  // order has one DONE (the fill), the cancel gets a reject and no further status change.
  Rig rig;
  // The fill runs inside cancelOrder, before the manager sees the cancel result.
  rig.exec->fillOnCancel = true;
  rig.exec->cancelResult = MatchErrorCode::ORDER_NOT_FOUND;
  rig.inject(Rig::order(1, 5, 100.0));
  auto c = Rig::cancel(1, at(9, 31, 0));
  std::strcpy(c.body.oms_oid, "backtest#strategy#1");
  rig.inject(c);
  EXPECT_TRUE(rig.run().empty());
  EXPECT_EQ((std::vector<std::string>{"STAT_NEW>STAT_TRANSIT R_NONE CXLSTATUS_NONE ",
                                      "STAT_TRANSIT>STAT_OPEN R_NONE CXLSTATUS_NONE ",
                                      "STAT_OPEN>STAT_OPEN R_NONE CXLSTATUS_TRANSIT ",
                                      "STAT_OPEN>STAT_DONE R_FILL CXLSTATUS_NONE "}),
            rig.statuses());
  ASSERT_EQ(MSG_OMS_CANCEL_REJECT, rig.received.back().type);
  const auto& rej = rig.received.back().body<msg_oms_cancel_reject>();
  EXPECT_EQ(1u, rej.orderid);
  EXPECT_EQ(R_REJECT, rej.reason);
  // The model's refusal code, by name, becomes the reject text, and the oms_oid is taken from the
  // cancel.
  EXPECT_STREQ("ORDER_NOT_FOUND", rej.reject_text);
  EXPECT_STREQ("backtest#strategy#1", rej.oms_oid);
}

// A client-type id 7 is not matched against system id 7, so the live order(7, ...) is untouched.
// Only transit, open and a cancel reject arrive, and the model sees no cancel.
TEST(OrderManager, UnresolvedClientCancelDoesNotHitAnOrderWithTheSameNumber) {
  Rig rig;
  rig.inject(Rig::order(7, 5, 100.0));
  auto c = Rig::cancel(7, at(9, 31, 0));
  c.body.oid_type = OID_TYPE_CLIENT;  // the strategy's own id that admission could not resolve
  rig.inject(c);
  rig.run();
  EXPECT_TRUE(rig.exec->cancels.empty());
  ASSERT_EQ(3u, rig.received.size());
  EXPECT_EQ(MSG_OMS_CANCEL_REJECT, rig.received[2].type);
}

// The after-close callback at 14:50 ends both open orders as cancels stamped 14:50, order 1 first,
// each with its own filled size. After that the manager no longer knows order 1, so the model's
// later fill and done for it each log an error, and a cancel finds nothing.
TEST(OrderManager, AfterCloseEndsLiveOrdersNamingTheTradingDayAndForgetsThem) {
  Rig rig;
  rig.inject(Rig::order(1, 5, 100.0));
  rig.inject(Rig::order(2, 3, 101.0));
  rig.actAt(at(9, 40, 0), [&] { rig.om->onOrderFill(cu(202402), 2, 101.0, 1); });
  rig.actAt(at(14, 50, 0), [&] { rig.om->onAfterClose(cu(202402), date_t(2024, 1, 2, date_t::LOCAL)); });
  rig.actAt(at(14, 50, 1), [&] { rig.om->onOrderFill(cu(202402), 1, 100.0, 1); });
  rig.actAt(at(14, 50, 2), [&] { rig.om->onOrderDone(cu(202402), 1, 1); });
  rig.inject(Rig::cancel(1, at(14, 50, 3)));
  std::vector<std::string> errors = rig.run();
  EXPECT_EQ((std::vector<std::string>{"cannot find order 1 in client orders when the order is fill",
                                      "cannot find order 1 in client orders when the order is done"}),
            errors);
  EXPECT_EQ((std::vector<std::string>{
                "STAT_NEW>STAT_TRANSIT R_NONE CXLSTATUS_NONE ", "STAT_TRANSIT>STAT_OPEN R_NONE CXLSTATUS_NONE ",
                "STAT_NEW>STAT_TRANSIT R_NONE CXLSTATUS_NONE ", "STAT_TRANSIT>STAT_OPEN R_NONE CXLSTATUS_NONE ",
                "STAT_OPEN>STAT_DONE R_CANCEL CXLSTATUS_NONE expired at the end of trading day 2024-01-02",
                "STAT_OPEN>STAT_DONE R_CANCEL CXLSTATUS_NONE expired at the end of trading day 2024-01-02"}),
            rig.statuses());
  // Four opening statuses, order 2's fill, the two ends and the cancel reject.
  ASSERT_EQ(8u, rig.received.size());
  // The ends come at the after-close time, order by order, with what each had filled.
  const msg_oms_status_change& first = rig.received[5].body<msg_oms_status_change>();
  const msg_oms_status_change& second = rig.received[6].body<msg_oms_status_change>();
  EXPECT_EQ(at(14, 50, 0), rig.received[5].hdr().time_sent);
  EXPECT_EQ(501u, first.orderid);
  EXPECT_EQ(0u, first.filled_size);
  EXPECT_EQ(502u, second.orderid);
  EXPECT_EQ(1u, second.filled_size);
  EXPECT_STREQ("backtest#strategy#2", second.oms_oid);
  // A cancel afterwards finds nothing open and never reaches the model.
  EXPECT_EQ(MSG_OMS_CANCEL_REJECT, rig.received[7].type);
  EXPECT_STREQ("Can not find order", rig.received[7].body<msg_oms_cancel_reject>().reject_text);
  EXPECT_TRUE(rig.exec->cancels.empty());
}

// The after-close for cu2403 ends only order 2. Order 1 on cu2402 stays open, so its cancel still
// reaches the model, as a transit status and one model cancel.
TEST(OrderManager, AfterCloseEndsOnlyTheOrdersOfItsInstrument) {
  Rig rig;
  auto other = std::make_shared<ScriptedExec>();
  // A second model, for cu2403, is needed so that order 2 is accepted at all.
  ASSERT_TRUE(rig.om->addOrderExec(cu(202403), other));
  auto o = Rig::order(2, 1, 100.0);
  o.body.instr = cu(202403);
  rig.inject(Rig::order(1, 1, 100.0));
  rig.inject(o);
  rig.actAt(at(14, 50, 0), [&] { rig.om->onAfterClose(cu(202403), date_t(2024, 1, 2, date_t::LOCAL)); });
  rig.inject(Rig::cancel(1, at(14, 50, 1)));
  EXPECT_TRUE(rig.run().empty());
  std::vector<std::string> s = rig.statuses();
  ASSERT_EQ(6u, s.size());
  EXPECT_EQ("STAT_OPEN>STAT_DONE R_CANCEL CXLSTATUS_NONE expired at the end of trading day 2024-01-02", s[4]);
  EXPECT_EQ("STAT_OPEN>STAT_OPEN R_NONE CXLSTATUS_TRANSIT ", s[5]);
  EXPECT_EQ(1u, rig.exec->cancels.size());
}

// An algo parent is the strategy's own; the engine ends it when its day is over, after its
// children, with the fills its children had.
TEST(OrderManager, AfterCloseEndsOpenAlgoParentsAfterTheirChildren) {
  // The parent carries an algo_type and the child names it as parent_oms_oid. Only the child goes
  // to the model; the parent is tracked by the manager alone.
  Rig rig;
  auto parent = Rig::order(1, 5, 100.0);
  std::strcpy(parent.body.oms_oid, "algo#1");
  std::strcpy(parent.body.algo_type, "twap");
  rig.inject(parent);
  auto child = Rig::order(2, 3, 100.0);
  std::strcpy(child.body.oms_oid, "algo#1#1");
  std::strcpy(child.body.parent_oms_oid, "algo#1");
  rig.inject(child);
  // A second parent the strategy ends itself is not ended again.
  auto done = Rig::order(3, 2, 100.0);
  std::strcpy(done.body.oms_oid, "algo#2");
  std::strcpy(done.body.algo_type, "twap");
  rig.inject(done);
  // The strategy reports algo#2 as done itself, at 10:00; the after-close must not end it again.
  common::CompactMsg<msg_oms_status_change> ended;
  ended.hdr.time_sent = at(10, 0, 0);
  ended.body.newstatus = STAT_DONE;
  std::strcpy(ended.body.oms_oid, "algo#2");
  rig.inject(ended);
  rig.actAt(at(9, 40, 0), [&] { rig.om->onOrderFill(cu(202402), 2, 100.0, 2); });
  rig.actAt(at(14, 50, 0), [&] { rig.om->onAfterClose(cu(202402), date_t(2024, 1, 2, date_t::LOCAL)); });
  EXPECT_TRUE(rig.run().empty());
  std::vector<const msg_oms_status_change*> ends;
  for (const Received& r : rig.received) {
    // Only the ends made by the after-close carry its time, 14:50.
    if (r.type == MSG_OMS_STATUS_CHANGE && r.hdr().time_sent == at(14, 50, 0)) {
      ends.push_back(&r.body<msg_oms_status_change>());
    }
  }
  ASSERT_EQ(2u, ends.size());
  // The child ends first, then the parent.
  EXPECT_STREQ("algo#1#1", ends[0]->oms_oid);
  EXPECT_STREQ("algo#1", ends[1]->oms_oid);
  EXPECT_STREQ("", ends[1]->parent_oms_oid);
  EXPECT_EQ(STAT_OPEN, ends[1]->oldstatus);
  EXPECT_EQ(STAT_DONE, ends[1]->newstatus);
  EXPECT_EQ(R_CANCEL, ends[1]->reason);
  EXPECT_STREQ("expired at the end of trading day 2024-01-02", ends[1]->reject_text);
  // The parent reports the 2 lots its child filled at 9:40, although the parent itself never
  // reached the model.
  EXPECT_EQ(2u, ends[1]->filled_size);
  EXPECT_EQ(501u, ends[1]->orderid);
  EXPECT_EQ(1u, ends[1]->system_order_id);
  EXPECT_EQ(cu(202402), ends[1]->instr);
  EXPECT_EQ(1u, rig.exec->adds.size());
}

// Immediate or cancel: what the model did not fill while taking the order is taken off at once.
struct ImmediateCase {
  const char* name;
  unsigned long fillOnArrival;  // what the model fills inside addOrder (the order has 5)
  std::vector<std::string> statuses;
  // Counted from the model's cancelOrder calls, since the manager takes the unfilled rest off
  // through the model.
  size_t cancels;  // the model's cancelRest (a ScriptedExec cancels through cancelOrder)
};

class ImmediateCases : public ::testing::TestWithParam<ImmediateCase> {};

// Names each parameter by its case name in gtest output.
void PrintTo(const ImmediateCase& c, std::ostream* os) { *os << c.name; }

// doneOnCancel makes the model end the order when the manager cancels the rest. For
// "FilledInPart": 2 lots fill inside addOrder, the order stays open, and the manager cancels. The
// model then reports done with filled[1] = 2, giving "3 of 5 lots not filled". Everything happens
// inside the 9:30 delivery.
TEST_P(ImmediateCases, RestIsCancelledInTheSameDelivery) {
  const ImmediateCase& c = GetParam();
  Rig rig;
  rig.exec->fillOnArrival = c.fillOnArrival;
  rig.exec->doneOnCancel = true;
  auto o = Rig::order(1, 5, 100.0);
  o.body.tif = TIF_IMMEDIATE_OR_CANCEL;
  rig.inject(o);
  EXPECT_TRUE(rig.run().empty());
  EXPECT_EQ(c.statuses, rig.statuses());
  EXPECT_EQ(c.cancels, rig.exec->cancels.size());
  size_t fills = 0;
  for (const Received& r : rig.received) {
    EXPECT_EQ(at(9, 30, 0), r.hdr().time_sent);
    fills += r.type == MSG_OMS_FILL_NEW;
  }
  // At most one fill is expected: the arrival fill, and only when it is nonzero.
  EXPECT_EQ(c.fillOnArrival != 0 ? 1u : 0u, fills);
  // The fill comes before the end.
  if (fills != 0) {
    EXPECT_EQ(MSG_OMS_FILL_NEW, rig.received.at(2).type);
  }
}

// The two statuses every order the manager accepts receives before anything else.
const std::string kOpened[] = {"STAT_NEW>STAT_TRANSIT R_NONE CXLSTATUS_NONE ",
                               "STAT_TRANSIT>STAT_OPEN R_NONE CXLSTATUS_NONE "};

const ImmediateCase kImmediateCases[] = {
    {"FilledWholeOnArrival", 5, {kOpened[0], kOpened[1], "STAT_OPEN>STAT_DONE R_FILL CXLSTATUS_NONE "}, 0},
    {"FilledInPart",
     2,
     {kOpened[0], kOpened[1],
      "STAT_OPEN>STAT_DONE R_CANCEL CXLSTATUS_NONE immediate or cancel: 3 of 5 lots not filled on arrival"},
     1},
    {"NothingOnArrival",
     0,
     {kOpened[0], kOpened[1],
      "STAT_OPEN>STAT_DONE R_CANCEL CXLSTATUS_NONE immediate or cancel: 5 of 5 lots not filled on arrival"},
     1},
};

// Each instance is named after its case so that a failure shows which one.
INSTANTIATE_TEST_SUITE_P(Immediate, ImmediateCases, ::testing::ValuesIn(kImmediateCases),
                         [](const ::testing::TestParamInfo<ImmediateCase>& i) { return std::string(i.param.name); });

// The model answers the rest's cancel with ORDER_NOT_FOUND and does not end the order itself, yet
// the order still ends with all 5 lots unfilled. The strategy's own cancel at 9:31 then gets only
// a cancel reject.
TEST(OrderManager, ImmediateOrCancelEndsEvenWhenTheModelCannotTakeItOff) {
  Rig rig;
  rig.exec->cancelResult = MatchErrorCode::ORDER_NOT_FOUND;
  auto o = Rig::order(1, 5, 100.0);
  o.body.tif = TIF_IMMEDIATE_OR_CANCEL;
  rig.inject(o);
  rig.inject(Rig::cancel(1, at(9, 31, 0)));
  EXPECT_TRUE(rig.run().empty());
  EXPECT_EQ((std::vector<std::string>{
                kOpened[0], kOpened[1],
                "STAT_OPEN>STAT_DONE R_CANCEL CXLSTATUS_NONE immediate or cancel: 5 of 5 lots not filled on arrival"}),
            rig.statuses());
  EXPECT_EQ(MSG_OMS_CANCEL_REJECT, rig.received.back().type);
}

// A parent order and a cancel both marked with an algo_type produce no message to the strategy and
// no call to the model.
TEST(OrderManager, AlgoParentOrdersAndCancelsAreNotExecuted) {
  Rig rig;
  auto parent = Rig::order(1, 5, 100.0);
  std::strcpy(parent.body.oms_oid, "algo#1");
  std::strcpy(parent.body.algo_type, "twap");
  rig.inject(parent);
  auto c = Rig::cancel(1, at(9, 31, 0));
  std::strcpy(c.body.oms_oid, "algo#1");
  std::strcpy(c.body.algo_type, "twap");
  rig.inject(c);
  EXPECT_TRUE(rig.run().empty());
  EXPECT_TRUE(rig.received.empty());
  EXPECT_TRUE(rig.exec->adds.empty());
}

// A second registration for the same contract returns false and leaves the first model in place. A
// contract with no registration yields nullptr.
TEST(OrderManager, RegistrationKeepsTheFirstModel) {
  Rig rig;
  auto other = std::make_shared<ScriptedExec>();
  EXPECT_FALSE(rig.om->addOrderExec(cu(202402), other));
  EXPECT_EQ(rig.exec, rig.om->getOrderExec(cu(202402)));
  EXPECT_EQ(nullptr, rig.om->getOrderExec(cu(202403)));
}

// onClientData is called directly, outside a replay, with a message type it does not handle. It
// logs one error line that starts with the fixed prefix and carries the message dump, including
// userid:0.
TEST(OrderManager, OtherMessageTypesAreLoggedWithTheirDump) {
  Rig rig;
  common::CompactMsg<msg_timeout> m;
  m.hdr.time_sent = at(9, 30, 0);
  testing::internal::CaptureStderr();
  rig.om->onClientData(reinterpret_cast<const char*>(&m));
  std::vector<std::string> errors = qnbt::test::logTexts(testing::internal::GetCapturedStderr());
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ(0u, errors[0].find("unknown client order message type time_sent:")) << errors[0];
  EXPECT_NE(std::string::npos, errors[0].find(" userid:0")) << errors[0];
}

}  // namespace
}  // namespace backtest
}  // namespace qn
