// The orders listed in the run configuration: the order messages made from them and the entries
// that reject the configuration.
#include <gtest/gtest.h>

#include <json/json.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "QNBasic/QNEnums.h"
#include "QNBasic/QNInstrument.h"
#include "QNBasic/QNTime.h"
#include "backtest/Config.h"
#include "support/log_lines.h"

namespace {

using qn::backtest::Config;

// Reads the whole text through jsoncpp's stream operator, so each raw-string literal in the tests
// becomes the Json::Value the configuration parser is given.
Json::Value parse(const std::string& text) {
  Json::Value v;
  std::istringstream in(text);
  in >> v;
  return v;
}

// A configuration over Wednesday 2024-01-03 00:00 to Friday 2024-01-05 18:00.
class ConfigOrders : public testing::Test {
 protected:
  // Orders at either end of these bounds are accepted and orders one second outside are refused,
  // so both ends are inclusive. The fixture lives for one test, and the orders it parses pile up
  // in the same lists.
  void SetUp() override {
    config.startTime = qn::timeval_t::make_time("2024-01-03");
    config.endTime = qn::timeval_t::make_time("2024-01-05 18:00:00");
  }

  // parseOrders on one entry: the fields of the entry over a valid copper order.
  bool parseOne(const std::string& fields, std::vector<std::string>* errors = nullptr) {
    // Base entry: a buy (Side 0) of 2 lots, a day order (TimeInForce 3) with OpenClose 1 (open),
    // sent inside the window. Each test changes only the keys it names, so any refusal comes from
    // those keys.
    Json::Value entry = parse(R"({"SendTime": "2024-01-04 10:00:00", "Instrument": "cu2402.SHFE",
        "Side": 0, "OrderQty": 2, "Price": 70000.5, "TimeInForce": 3, "OpenClose": 1})");
    // The extra keys are wrapped in braces, so callers pass bare members such as "Price": 0.
    const Json::Value extra = parse("{" + fields + "}");
    // Each extra key replaces the base value. A key given as null stays present with a null value,
    // which the parser reports as missing; a key left out is reported as absent.
    for (const std::string& key : extra.getMemberNames()) entry[key] = extra[key];
    // A one-entry array, so every logged line names orders[0].
    Json::Value orders(Json::arrayValue);
    orders.append(entry);
    // Stderr is captured from here so the logged lines can be compared in full.
    testing::internal::CaptureStderr();
    bool ok;
    // parseOrders reports a refused entry either by returning false or by throwing ConfigRefused;
    // both count as a failed parse.
    try {
      ok = config.parseOrders(orders);
    } catch (const qn::backtest::ConfigRefused&) {
      ok = false;  // its line is logged
    } catch (...) {
      // Any other exception ends the capture before it propagates, so stderr is not left
      // redirected for the tests that follow.
      testing::internal::GetCapturedStderr();
      throw;
    }
    const auto texts = qnbt::test::logTexts(testing::internal::GetCapturedStderr());
    if (errors) *errors = texts;
    return ok;
  }

  // at(0) throws when no order was stored rather than reading an empty list. Tests that parse more
  // than once clear the list first, so index 0 is the order of the current round.
  const qn::msg_oms_order_new& onlyFixed() const { return config.fixedTimeOrders.at(0)->body; }

  Config config;
};

// StrategyParams given as an object is stored as compact JSON text without spaces, as the expected
// algo_args below spells out.
TEST_F(ConfigOrders, FixedTimeOrderBecomesOneFullOrderMessage) {
  ASSERT_TRUE(parseOne(R"("StrategyType": "twap", "StrategyParams": {"a": 1, "b": 2})"));
  ASSERT_EQ(1u, config.fixedTimeOrders.size());
  EXPECT_TRUE(config.repeatedTimeOrders.empty());
  const auto& msg = *config.fixedTimeOrders[0];
  // The expected instrument is built through the same parser calls, so the test does not depend on
  // the numeric symbol of cu2402.
  const qn::instrument_t cu = config.parser.exchId2Instr(qn::ChinaInstrParser::getExchId("cu2402.SHFE"));
  EXPECT_EQ(0u, msg.hdr.source);
  EXPECT_EQ(cu.sym, msg.hdr.symbol);
  EXPECT_EQ(qn::MSG_OMS_ORDER_NEW, msg.hdr.mtype);
  EXPECT_EQ(qn::timeval_t::make_time("2024-01-04 10:00:00"), msg.hdr.time_sent);
  EXPECT_EQ(792u, msg.hdr.size);
  EXPECT_EQ(0u, msg.hdr.seq);
  EXPECT_EQ(qn::message_hdr_t::kMagic, msg.hdr.magic);

  // Everything not named stays zero.
  qn::msg_oms_order_new want;
  want.instr = cu;
  want.dest = qn::MKT_SHFE;
  want.px = 70000.5;
  want.size = 2;
  want.dir = qn::BUY;
  want.tif = qn::TIF_DAY;
  want.oflags = qn::OFLAG_SHFE_MANUAL_OPENCLOSE;
  std::strcpy(want.algo_type, "twap");
  std::strcpy(want.algo_args, R"({"a":1,"b":2})");
  EXPECT_EQ(0, std::memcmp(&want, &msg.body, sizeof want));
}

TEST_F(ConfigOrders, SendTimeWithoutDashRepeatsDaily) {
  // Only a SendTime containing a dash is a fixed time: "20240104 093000" carries a date but no
  // dash, so it repeats daily. No entry gives Side or Price, and the second and third name the
  // instrument by Symbol and SecurityExchange.
  Json::Value orders = parse(R"([
      {"SendTime": "10:00:00", "Instrument": "cu2402.SHFE", "OrderQty": 1, "TimeInForce": 3},
      {"SendTime": "20240104 093000", "Symbol": "cu2402", "SecurityExchange": "SHFE",
       "OrderQty": 2, "TimeInForce": 7},
      {"SendTime": "2024-01-04 09:30:00", "Symbol": "600000", "SecurityExchange": "SH",
       "OrderQty": 3, "TimeInForce": 3},
      {"SendTime": "14:00:00", "Instrument": "600000.SH", "OrderQty": 4, "TimeInForce": 3}])");
  ASSERT_TRUE(config.parseOrders(orders));
  ASSERT_EQ(1u, config.fixedTimeOrders.size());
  // The one fixed order is the third entry: 3 lots of 600000.SH at 2024-01-04 09:30.
  EXPECT_EQ(3, onlyFixed().size);
  // Repeated orders are grouped by instrument: two for cu2402 and one for 600000.
  ASSERT_EQ(2u, config.repeatedTimeOrders.size());
  const qn::instrument_t cu = config.parser.exchId2Instr(qn::ChinaInstrParser::getExchId("cu2402.SHFE"));
  const auto& cuOrders = config.repeatedTimeOrders.at(cu);
  ASSERT_EQ(2u, cuOrders.size());  // in the order of the file
  EXPECT_EQ(1, cuOrders[0]->body.size);
  EXPECT_EQ(2, cuOrders[1]->body.size);
  EXPECT_EQ(qn::TIF_IMMEDIATE_OR_CANCEL, cuOrders[1]->body.tif);
  // The key of the 600000.SH orders equals the instrument this text form names.
  EXPECT_EQ(4, config.repeatedTimeOrders.at(qn::instrument_t::fromString("SHSE_600000"))[0]->body.size);
}

TEST_F(ConfigOrders, OpenCloseGivesTheOrderFlags) {
  // Expected oflags indexed by OpenClose: 0 sets no flag, and 1 gives the
  // OFLAG_SHFE_MANUAL_OPENCLOSE that the first test expects.
  const uint32_t flags[] = {0, 0x10000, 0x30000, 0x70000};
  for (int openClose = 0; openClose < 4; ++openClose) {
    SCOPED_TRACE(openClose);
    // Cleared so onlyFixed reads the order of this round.
    config.fixedTimeOrders.clear();
    ASSERT_TRUE(parseOne("\"OpenClose\": " + std::to_string(openClose)));
    EXPECT_EQ(flags[openClose], onlyFixed().oflags);
  }
}

TEST_F(ConfigOrders, StrategyFieldsAreCopiedLikeFixedTextFields) {
  // 20 bytes is longer than the algo_type field and 600 is longer than algo_args, so both cases
  // exercise the cut.
  const std::string longType(20, 't');
  const std::string longText(600, 'x');
  struct Case {
    std::string fields;
    std::string algoType;  // the bytes of the field up to its terminator or end
    std::string algoArgs;
  } cases[] = {
      {R"("StrategyType": "direct")", "direct", "null"},
      {R"("StrategyParams": {"a": 1})", "", ""},  // no type: the parameters are not read
      {R"("StrategyType": "twap", "StrategyParams": "slow")", "twap", "\"slow\""},
      {"\"StrategyType\": \"" + longType + "\"", std::string(16, 't'), "null"},
      {"\"StrategyType\": \"vwap\", \"StrategyParams\": \"" + longText + "\"", "vwap",
       "\"" + std::string(511, 'x')},
  };
  // A type with no parameters stores the JSON null as the text null. A string parameter is stored
  // JSON-encoded, with its quotes. The 20-character type keeps 16 bytes. The 600-character text
  // keeps 512 bytes: the opening quote and 511 x, with no closing quote and no terminator.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    config.fixedTimeOrders.clear();
    ASSERT_TRUE(parseOne(c.fields));
    const auto& body = onlyFixed();
    // strnlen is bounded by the field size because a field filled to its end has no terminator.
    EXPECT_EQ(c.algoType, std::string(body.algo_type, strnlen(body.algo_type, sizeof body.algo_type)));
    EXPECT_EQ(c.algoArgs, std::string(body.algo_args, strnlen(body.algo_args, sizeof body.algo_args)));
    // Nothing was written past the field.
    EXPECT_EQ('\0', body.oms_oid[0]);
    EXPECT_EQ('\0', body.investor[0]);
  }
}

// The list is not cleared between these four parses, so each adds one fixed order. Price 0 is
// accepted and, as the Price message says, means a market order.
TEST_F(ConfigOrders, WindowEndsAndZeroPriceAreAccepted) {
  EXPECT_TRUE(parseOne(R"("SendTime": "2024-01-03 00:00:00")"));
  EXPECT_TRUE(parseOne(R"("SendTime": "2024-01-05 18:00:00")"));
  EXPECT_TRUE(parseOne(R"("Price": 0)"));
  // 1.0 is taken as the whole number 1, a sell.
  EXPECT_TRUE(parseOne(R"("Side": 1.0)"));
  EXPECT_EQ(4u, config.fixedTimeOrders.size());
}

// Each case changes one key of the valid base entry. The logged texts must be exactly one line, so
// a bad entry logs its line and nothing more.
TEST_F(ConfigOrders, BadEntriesRejectTheConfigurationWithTheirLine) {
  struct Case {
    const char* fields;
    const char* error;
  } cases[] = {
      {R"("SendTime": "soon")", "parse SendTime in orders fail.soon"},
      {R"("SendTime": "2024-01-02 23:59:59")",
       "the order time 2024-01-02 23:59:59 is earlier than the start_time or late than the "
       "end_time."},
      {R"("SendTime": "2024-01-05 18:00:01")",
       "the order time 2024-01-05 18:00:01 is earlier than the start_time or late than the "
       "end_time."},
      {R"("Instrument": "cu2402.MARS")", "parse Instrument:[cu2402.MARS] in orders fail. orders[0].Instrument: unknown exchange MARS; "
                                                 "known: SHFE, INE, DCE, CZCE, CFFEX, GFEX, SH, SZ"},
      {R"("Instrument": null, "Symbol": "zz2402", "SecurityExchange": "SHFE")",
       "parse Instrument:[zz2402.SHFE] in orders fail. orders[0].Symbol/SecurityExchange: product ZZ is not in the "
       "symbol table"},
      // Each value the order cannot take names its key, the value and what the key takes.
      {R"("Side": 2)", "orders[0].Side 2 refused: out of range; orders[0].Side takes 0 (buy) or 1 (sell)"},
      {R"("Side": -1)", "orders[0].Side -1 refused: out of range; orders[0].Side takes 0 (buy) or 1 (sell)"},
      {R"("Side": "sell")",
       "orders[0].Side \"sell\" refused: not a number; orders[0].Side takes 0 (buy) or 1 (sell)"},
      {R"("OrderQty": 0)",
       "orders[0].OrderQty 0 refused: out of range; orders[0].OrderQty takes lots, a whole number from 1 to "
       "2,147,483,647"},
      {R"("OrderQty": null)",
       "orders[0].OrderQty null refused: missing; orders[0].OrderQty takes lots, a whole number from 1 to "
       "2,147,483,647"},
      {R"("OrderQty": 3000000000)", "orders[0].OrderQty 3000000000 refused: out of range; "
                                    "orders[0].OrderQty takes lots, a whole number from 1 to 2,147,483,647"},
      {R"("OrderQty": 2.5)", "orders[0].OrderQty 2.5 refused: a fraction where a whole number is meant; "
                             "orders[0].OrderQty takes lots, a whole number from 1 to 2,147,483,647"},
      {R"("OrderQty": "5")", "orders[0].OrderQty \"5\" refused: not a number; "
                             "orders[0].OrderQty takes lots, a whole number from 1 to 2,147,483,647"},
      {R"("Price": -0.5)", "orders[0].Price -0.5 refused: out of range; orders[0].Price takes a price in currency "
                           "units, 0 (a market order) or more"},
      {R"("Price": "cheap")", "orders[0].Price \"cheap\" refused: not a number; orders[0].Price takes a price in "
                              "currency units, 0 (a market order) or more"},
      {R"("TimeInForce": 1)", "orders[0].TimeInForce 1 refused: not one of these; orders[0].TimeInForce takes 3 "
                              "(day) or 7 (immediate or cancel)"},
      {R"("OpenClose": 4)", "orders[0].OpenClose 4 refused: out of range; orders[0].OpenClose takes 0 (none), 1 "
                            "(open), 2 (close) or 3 (close today)"},
      {R"("OpenClose": -1)", "orders[0].OpenClose -1 refused: out of range; orders[0].OpenClose takes 0 (none), 1 "
                             "(open), 2 (close) or 3 (close today)"},
      {R"("SendTime": {})", "orders[0].SendTime {} refused: not text; orders[0].SendTime takes text"},
  };
  // The time cases sit one second outside each end of the window. With Instrument null, the parser
  // builds zz2402.SHFE from Symbol and SecurityExchange and names the product in upper case.
  // TimeInForce 1 fails as not one of the accepted values, not as out of range. 3000000000 exceeds
  // the 2,147,483,647 bound named in the message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    // A refused entry should store nothing; the list is cleared anyway so one case cannot affect
    // the next.
    config.fixedTimeOrders.clear();
    std::vector<std::string> errors;
    EXPECT_FALSE(parseOne(c.fields, &errors));
    EXPECT_EQ(std::vector<std::string>{c.error}, errors);
  }
}

// A whole number written with a point is the whole number: 2.0 lots are 2.
TEST_F(ConfigOrders, WholeNumbersWrittenWithAPointAreTaken) {
  ASSERT_TRUE(parseOne(R"("OrderQty": 2.0, "Side": 1.0, "TimeInForce": 7.0)"));
  EXPECT_EQ(2, onlyFixed().size);
  EXPECT_EQ(qn::SELL, onlyFixed().dir);
  EXPECT_EQ(qn::TIF_IMMEDIATE_OR_CANCEL, onlyFixed().tif);
}

// A key left out is named as absent; a null written in the file is shown as written.
TEST_F(ConfigOrders, AbsentKeyIsNamedAbsent) {
  // This entry leaves OrderQty out, and parseOrders is called directly. The absent key throws
  // ConfigRefused after logging its line, a throw that parseOne would have turned into false.
  Json::Value orders = parse(R"([{"SendTime": "2024-01-04 10:00:00", "Instrument": "cu2402.SHFE", "Side": 0,
      "Price": 70000.5, "TimeInForce": 3}])");
  testing::internal::CaptureStderr();
  EXPECT_THROW(config.parseOrders(orders), qn::backtest::ConfigRefused);
  EXPECT_EQ(std::vector<std::string>{"orders[0].OrderQty refused: absent; orders[0].OrderQty takes lots, a whole "
                                     "number from 1 to 2,147,483,647"},
            qnbt::test::logTexts(testing::internal::GetCapturedStderr()));
}

TEST_F(ConfigOrders, AbsentOrdersAreNoOrdersAndOtherTypesAreRejected) {
  // A null node, as when the configuration has no orders key, is an empty order list and succeeds.
  EXPECT_TRUE(config.parseOrders(Json::Value()));
  testing::internal::CaptureStderr();
  // A node of any other type, here a string, fails with one line.
  EXPECT_FALSE(config.parseOrders(Json::Value("orders")));
  EXPECT_EQ(std::vector<std::string>{"invalid orders node"},
            qnbt::test::logTexts(testing::internal::GetCapturedStderr()));
}

}  // namespace
