// Admission of orders and cancels: time fixing, trading-time refusal, system and oms ids,
// duplicates, the daily reset and the resolution of cancels; and the algo-order predicates.
#include "backtest/UserOrdersPreprocessor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "QNBasic/QNError.h"
#include "QNBasic/QNSymbol.h"
#include "backtest/OrderTypeTrait.h"
#include "support/log_lines.h"

namespace qn {
namespace backtest {
namespace {

// Local (Shanghai) times on 2024-01-02.
constexpr int kMidnight = 1704124800;
// Builds a local time on 2024-01-02 by adding hours, minutes and seconds to kMidnight, with the
// microseconds passed through; for example, at(10, 0, 0, 500000) is kMidnight + 36000 s plus
// 500000 µs.
timeval_t at(int h, int m, int s, int usec = 0) { return timeval_t(kMidnight + h * 3600 + m * 60 + s, usec); }

// One copper future on MARKET_SHFE, whose expiry is given as yyyymm (every test uses 202402); the
// remaining fields are zero or none.
instrument_t cu(int exp) {
  return instrument_t(stringToSym("FUT_SHFE_cu"), MKT_SHFE, PROD_FUTURE, exp, 0.0f, RT_NONE, CNY);
}

// A time provider whose `now` the tests set directly; the preprocessor takes it as the current
// time, and it starts at 10:00.
class SetClock final : public ITimeProvider {
 public:
  timeval_t getTime() const override { return now; }
  timeval_t now = at(10, 0, 0);
};

// Trading from 09:00 to 15:00 of every day; no calendar behind it.
class DayTradingTime final : public TradingTimeManager {
 public:
  DayTradingTime() : TradingTimeManager(nullptr, nullptr) {}
  bool isTradingTime(const instrument_t&, const timeval_t& t) const override {
    // Seconds since local midnight of t's own day; the modulo lets the next day's 10:00 (kMidnight
    // + 86400 + 36000) give 36000 as well.
    const int s = (t.sec - kMidnight) % 86400;
    // The window is half open, so 15:00:00 itself is outside it. That is why 14:59:59.6 plus the
    // 0.5 s delay, which gives 15:00:00.1, is refused.
    return s >= 9 * 3600 && s < 15 * 3600;
  }
};

struct Admission : ::testing::Test {
  std::shared_ptr<SetClock> clock = std::make_shared<SetClock>();
  // The third argument is the delay added to each admitted time, here 500000 µs, which is half a
  // second.
  UserOrdersPreprocessor pre{clock, std::make_shared<DayTradingTime>(), timeval_t(0, 500000)};

  // Builds a new-order message for one lot of cu(202402) with the given strategy order id and send
  // time; an empty oms id marks a plain strategy order, and a non-empty one marks an algo order.
  static common::CompactMsg<msg_oms_order_new> order(uint32_t orderid, const timeval_t& t,
                                                     const char* omsOid = "") {
    common::CompactMsg<msg_oms_order_new> m;
    m.hdr.time_sent = t;
    m.body.instr = cu(202402);
    m.body.size = 1;
    m.body.orderid = orderid;
    // strcpy does no bounds check, so each oms id passed must fit the field; every string the
    // tests pass is short.
    std::strcpy(m.body.oms_oid, omsOid);
    return m;
  }
  static common::CompactMsg<msg_oms_cancel> cancel(uint32_t orderid, oid_type_t type,
                                                   const char* omsOid = "") {
    common::CompactMsg<msg_oms_cancel> m;
    // Every cancel is sent at 10:00, the clock's default, so admission moves it to 10:00:00.5 as
    // long as the clock is unchanged.
    m.hdr.time_sent = at(10, 0, 0);
    m.body.orderid = orderid;
    m.body.oid_type = type;
    std::strcpy(m.body.oms_oid, omsOid);
    return m;
  }

  template <typename F>
  static std::vector<std::string> errorsOf(F&& f) {
    // Error lines are written to stderr, which this captures and splits into log texts with
    // logTexts. The daily reset's message goes to stdout instead and is captured separately.
    testing::internal::CaptureStderr();
    f();
    return qnbt::test::logTexts(testing::internal::GetCapturedStderr());
  }
  // Admits a strategy order and returns its system order id (0 when refused).
  uint32_t admit(uint32_t orderid, const char* omsOid = "") {
    auto m = order(orderid, at(10, 0, 0), omsOid);
    // On admission the preprocessor writes the system order id into client_oid, and admit reads it
    // from there.
    return pre.handleOrderFromEvent(m) ? m.body.client_oid : 0;
  }
};

TEST_F(Admission, EarlyOrderMovesToTheClockPlusTheDelay) {
  // The order is sent 10 s before the clock. It is still admitted, but it is moved to the clock
  // plus the delay, and exactly one error line explains the move.
  auto m = order(1, at(9, 59, 50));
  bool admitted = false;
  std::vector<std::string> errors = errorsOf([&] { admitted = pre.handleOrderFromEvent(m); });
  EXPECT_TRUE(admitted);
  EXPECT_EQ(at(10, 0, 0, 500000), m.hdr.time_sent);
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ("order time " + at(9, 59, 50).toString() + " not allowed, earlier than current time " +
                at(10, 0, 0).toString() + ". will change to current time!!!",
            errors[0]);
}

TEST_F(Admission, DelayIsAddedToLaterTimesAndCarriesIntoSeconds) {
  // A delay of 2500000 µs keeps more than one second in its microsecond field.
  UserOrdersPreprocessor slow(clock, std::make_shared<DayTradingTime>(), timeval_t(0, 2500000));
  auto m = order(1, at(10, 0, 1, 700000));
  EXPECT_TRUE(errorsOf([&] { EXPECT_TRUE(slow.handleOrderFromEvent(m)); }).empty());
  // 10:00:01.7 plus 2.5 s: the microseconds 700000 + 2500000 = 3200000 carry 3 s, which gives
  // 10:00:04.2. The order is later than the clock, so it logs no error.
  EXPECT_EQ(at(10, 0, 4, 200000), m.hdr.time_sent);
}

TEST_F(Admission, OrdersOutsideTradingTimeAreRefusedWithoutAnId) {
  clock->now = at(14, 59, 59);
  auto m = order(1, at(14, 59, 59, 600000));  // the delay takes it past 15:00
  // The same order arrives from the file; the file path is refused too, but without an error line
  // of its own here.
  auto f = order(2, at(14, 59, 59, 600000));
  std::vector<std::string> errors = errorsOf([&] {
    EXPECT_FALSE(pre.handleOrderFromEvent(m));
    EXPECT_FALSE(pre.handleOrderFromFile(f));
  });
  // The strategy's order is named at once (the first of its reason today), the configured order
  // by its own stream.
  ASSERT_EQ(1u, errors.size());
  // An rfind starting at position 0 returns 0 only when the text begins with the given prefix.
  EXPECT_EQ(0u, errors[0].rfind("strategy order 1 (", 0)) << errors[0];
  // Refusals consume no id.
  clock->now = at(10, 0, 0);
  // Both refusals left the system id counter untouched, so the first admitted order still gets 1.
  EXPECT_EQ(1u, admit(3));
}

TEST_F(Admission, StrategyOrdersGetSystemIdsAndOmsIds) {
  auto m = order(70, at(10, 0, 0));
  ASSERT_TRUE(pre.handleOrderFromEvent(m));
  EXPECT_EQ(1u, m.body.client_oid);
  EXPECT_STREQ("backtest#strategy#1", m.body.oms_oid);
  // Admission fills in the system id and the oms id but keeps the strategy's own order id.
  EXPECT_EQ(70u, m.body.orderid);

  // An oms id that is given is kept unchanged, and the order still takes the next system id.
  auto algo = order(71, at(10, 0, 0), "my-algo-child-1");
  ASSERT_TRUE(pre.handleOrderFromEvent(algo));
  EXPECT_EQ(2u, algo.body.client_oid);
  EXPECT_STREQ("my-algo-child-1", algo.body.oms_oid);
}

TEST_F(Admission, DuplicatesAreRefusedUntilTheDailyReset) {
  struct Case {
    uint32_t orderid;
    const char* omsOid;
    const char* error;
  } cases[] = {
      {7, "", "duplicated strategy order id 7"},
      {8, "algo#8", "duplicated oms order id algo#8"},
  };
  for (const Case& c : cases) {
    // Each case gets its own preprocessor with no delay, so system ids start at 1 again.
    UserOrdersPreprocessor p(clock, std::make_shared<DayTradingTime>(), timeval_t(0, 0));
    auto first = order(c.orderid, at(10, 0, 0), c.omsOid);
    auto again = order(c.orderid, at(10, 0, 0), c.omsOid);
    ASSERT_TRUE(p.handleOrderFromEvent(first));
    std::vector<std::string> errors = errorsOf([&] { EXPECT_FALSE(p.handleOrderFromEvent(again)); });
    EXPECT_EQ(std::vector<std::string>{c.error}, errors);

    // At 19:00 the timer call ends the trading day: it logs one line on stdout and forgets the
    // day's strategy ids and oms ids.
    clock->now = at(19, 0, 0);
    testing::internal::CaptureStdout();
    p.onTimer(3);
    EXPECT_EQ(std::vector<std::string>{"trading day 2024-01-02 done."},
              qnbt::test::logTexts(testing::internal::GetCapturedStdout()));
    // The next day at 10:00, the id that was refused yesterday is admitted again.
    clock->now = at(10, 0, 0) + timeval_t(86400);
    auto nextDay = order(c.orderid, clock->now, c.omsOid);
    ASSERT_TRUE(p.handleOrderFromEvent(nextDay));
    EXPECT_EQ(2u, nextDay.body.client_oid);  // the counter is never reset
    // The clock is shared by the whole fixture, so it is set back for the next case.
    clock->now = at(10, 0, 0);
  }
}

TEST_F(Admission, ConfiguredOrdersAreNamedByDateAndNumber) {
  clock->now = at(11, 0, 0);
  // A configured order earlier than the clock is not moved to the clock. It only gets the delay
  // and logs no error.
  auto f = order(7, at(10, 30, 0));  // earlier than the clock: kept, only delayed
  EXPECT_TRUE(errorsOf([&] { ASSERT_TRUE(pre.handleOrderFromFile(f)); }).empty());
  EXPECT_EQ(at(10, 30, 0, 500000), f.hdr.time_sent);
  EXPECT_STREQ("backtest#file#20240102#1", f.body.oms_oid);
  EXPECT_EQ(1u, f.body.client_oid);
  // The file's order id 7 is replaced by the system id. The oms id is built from the send time's
  // date and that date's count of configured orders.
  EXPECT_EQ(1u, f.body.orderid);
  // Not remembered: the strategy may use the same numbers.
  clock->now = at(10, 0, 0);
  // The strategy's 7 is no duplicate, and the shared counter hands it system id 2.
  EXPECT_EQ(2u, admit(7));
  auto c = cancel(1, OID_TYPE_SYSTEM);
  std::vector<std::string> errors = errorsOf([&] { pre.handleCancelOrder(c); });
  // Configured orders cannot be found by a cancel through their system id.
  EXPECT_EQ(std::vector<std::string>{"system order id 1 not found in cancel strategy order."}, errors);
  // Numbered by day, whatever order id the configured order carries, the daily reset between
  // included.
  const struct {
    uint32_t orderid;
    timeval_t sent;
    const char* expected;
  } more[] = {
      {7, at(10, 45, 0), "backtest#file#20240102#2"},
      {1, at(14, 0, 0), "backtest#file#20240102#3"},
      {1, at(10, 0, 0) + timeval_t(86400), "backtest#file#20240103#1"},
      {1, at(11, 0, 0), "backtest#file#20240102#4"},
  };
  // The reset happens before these orders are sent. Afterwards the 2024-01-03 order starts at 1,
  // while a later 2024-01-02 order continues at 4, so the reset does not restart a date's count.
  clock->now = at(19, 0, 0);
  testing::internal::CaptureStdout();
  pre.onTimer(3);
  testing::internal::GetCapturedStdout();
  for (const auto& m : more) {
    auto next = order(m.orderid, m.sent);
    ASSERT_TRUE(pre.handleOrderFromFile(next)) << m.expected;
    EXPECT_STREQ(m.expected, next.body.oms_oid);
  }
}

TEST_F(Admission, CancelsAreResolvedToSystemOrderIds) {
  struct Case {
    const char* name;
    uint32_t orderid;
    oid_type_t type;
    const char* omsOid;
    // expected after admission
    uint32_t orderidAfter;
    oid_type_t typeAfter;
    const char* omsOidAfter;
    const char* error;  // nullptr: none
  } cases[] = {
      {"client id known", 70, OID_TYPE_CLIENT, "", 1, OID_TYPE_SYSTEM, "backtest#strategy#1", nullptr},
      {"client id unknown", 9, OID_TYPE_CLIENT, "", 9, OID_TYPE_CLIENT, "", "strategy order id 9 not found."},
      {"system id known", 2, OID_TYPE_SYSTEM, "", 2, OID_TYPE_SYSTEM, "algo#2", nullptr},
      {"system id unknown", 99, OID_TYPE_SYSTEM, "", 99, OID_TYPE_SYSTEM, "",
       "system order id 99 not found in cancel strategy order."},
      {"unknown oid type", 1, OID_TYPE_UNKNOWN, "", 1, OID_TYPE_UNKNOWN, "", "unknown oid type OID_TYPE_UNKNOWN"},
      {"algo known", 0, OID_TYPE_CLIENT, "algo#2", 2, OID_TYPE_SYSTEM, "algo#2", nullptr},
      {"algo unknown", 5, OID_TYPE_CLIENT, "algo#5", 5, OID_TYPE_CLIENT, "algo#5",
       "oms order id algo#5 not found in cancel algo order."},
      {"algo unknown oid type", 5, OID_TYPE_UNKNOWN, "algo#2", 5, OID_TYPE_UNKNOWN, "algo#2",
       "unknown oid type OID_TYPE_UNKNOWN"},
  };
  // Sets up system id 1 for strategy id 70 and system id 2 for the algo order algo#2, which the
  // cases resolve against.
  ASSERT_EQ(1u, admit(70));
  ASSERT_EQ(2u, admit(71, "algo#2"));
  for (const Case& c : cases) {
    auto m = cancel(c.orderid, c.type, c.omsOid);
    // Every cancel is passed on, even an unresolved one; when it fails to resolve, the message
    // keeps the fields it arrived with.
    std::vector<std::string> errors = errorsOf([&] { EXPECT_TRUE(pre.handleCancelOrder(m)); });
    EXPECT_EQ(c.orderidAfter, m.body.orderid) << c.name;
    EXPECT_EQ(c.typeAfter, m.body.oid_type) << c.name;
    EXPECT_STREQ(c.omsOidAfter, m.body.oms_oid) << c.name;
    EXPECT_EQ(c.error ? std::vector<std::string>{c.error} : std::vector<std::string>{}, errors) << c.name;
    // A case with an empty oms id and OID_TYPE_CLIENT resolves by strategy id. A non-empty oms id
    // resolves by that id alone, ignoring the order id (0 in "algo known").
    EXPECT_EQ(at(10, 0, 0, 500000), m.hdr.time_sent) << c.name;
  }
}

TEST_F(Admission, CancelForAnOrderOfThePreviousDayIsInjectedUnchanged) {
  ASSERT_EQ(1u, admit(70));
  clock->now = at(19, 0, 0);
  testing::internal::CaptureStdout();
  // Ending the day forgets strategy id 70, so the next day's cancel cannot resolve it.
  pre.onTimer(1);
  testing::internal::GetCapturedStdout();
  auto m = cancel(70, OID_TYPE_CLIENT);
  m.hdr.time_sent = at(18, 0, 0);  // before the clock: no trading-time test for cancels
  std::vector<std::string> errors = errorsOf([&] { EXPECT_TRUE(pre.handleCancelOrder(m)); });
  ASSERT_EQ(2u, errors.size());
  EXPECT_EQ(0u, errors[0].find("event time " + at(18, 0, 0).toString() + " not allowed"));
  EXPECT_EQ("strategy order id 70 not found.", errors[1]);
  EXPECT_EQ(70u, m.body.orderid);
  EXPECT_EQ(OID_TYPE_CLIENT, m.body.oid_type);
  // The cancel's time, earlier than the clock, is moved to the clock plus the delay, the same way
  // an early order's is.
  EXPECT_EQ(at(19, 0, 0, 500000), m.hdr.time_sent);
}

TEST(AlgoType, DirectIsEmptyOrExactlyDirect) {
  struct Case {
    const char* text;
    bool direct;
  } cases[] = {{"", true}, {"direct", true}, {"Direct", false}, {"twap", false}, {"direct2", false}, {"dire", false}};
  for (const Case& c : cases) {
    cstr_array<16> t{};
    t = c.text;
    // "Direct" counts only as the exact lower-case word or as empty; a different case, a prefix or
    // a longer word does not match.
    EXPECT_EQ(c.direct, detail::isDirectAlgoType(t)) << c.text;
  }
}

// A new order counts as a parent when it has an oms id, no parent and an algo type that is not
// direct. A cancel needs only the oms id and that algo type. Fills and status changes need an oms
// id and no parent.
TEST(ParentOrderChecker, ParentMessagesHaveAnOmsIdNoParentAndAnAlgoType) {
  struct Case {
    const char* omsOid;
    const char* parent;
    const char* algo;
    bool order, cancel, fill, status;
  } cases[] = {
      {"", "", "twap", false, false, false, false},
      {"p1", "", "twap", true, true, true, true},
      {"p1", "", "", false, false, true, true},
      {"p1", "", "direct", false, false, true, true},
      {"c1", "p1", "twap", false, true, false, false},
  };
  for (const Case& c : cases) {
    msg_oms_order_new o;
    msg_oms_cancel x;
    msg_oms_fill_new f;
    msg_oms_status_change s;
    std::strcpy(o.oms_oid, c.omsOid);
    std::strcpy(o.parent_oms_oid, c.parent);
    std::strcpy(o.algo_type, c.algo);
    std::strcpy(x.oms_oid, c.omsOid);
    // The cancel is given no parent id, so in the child row ("c1", "p1") only the cancel still
    // counts as a parent.
    std::strcpy(x.algo_type, c.algo);
    std::strcpy(f.oms_oid, c.omsOid);
    std::strcpy(f.parent_oms_oid, c.parent);
    std::strcpy(s.oms_oid, c.omsOid);
    std::strcpy(s.parent_oms_oid, c.parent);
    const std::string name = std::string(c.omsOid) + "/" + c.parent + "/" + c.algo;
    EXPECT_EQ(c.order, detail::ParentOrderChecker<msg_oms_order_new>::check(&o)) << name;
    EXPECT_EQ(c.cancel, detail::ParentOrderChecker<msg_oms_cancel>::check(&x)) << name;
    EXPECT_EQ(c.fill, detail::ParentOrderChecker<msg_oms_fill_new>::check(&f)) << name;
    EXPECT_EQ(c.status, detail::ParentOrderChecker<msg_oms_status_change>::check(&s)) << name;
  }
}

TEST(ParentOrderChecker, NoMessageIsAnError) {
  try {
    // A null message throws qn::Error instead of returning false.
    detail::ParentOrderChecker<msg_oms_fill_new>::check(nullptr);
    FAIL() << "no error";
  } catch (const qn::Error& e) {
    const std::string what = e.what();
    // The prefix names the header by its last three path components; the first is the
    // checkout's own folder, whatever it is called.
    EXPECT_EQ(0u, what.find('[')) << what;
    const size_t header = what.find("/backtest/OrderTypeTrait.h:");
    EXPECT_NE(std::string::npos, header) << what;
    // No slash appears between the '[' and the header path, so the first of the three path
    // components contains no slash itself.
    EXPECT_EQ(std::string::npos, what.substr(1, header - 1).find('/')) << what;
    EXPECT_NE(std::string::npos, what.find("] msg is nullptr")) << what;
  }
}

}  // namespace
}  // namespace backtest
}  // namespace qn
