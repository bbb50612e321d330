// qn::backtest::Config::init on whole configuration files, with the reference data of the test
// server (the collections of config/*.json, keyed by the upper-case product names that the
// contract codes of a configuration turn into).
#include "backtest/Config.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "QNBasic/QNDate.h"
#include "QNBasic/QNInstrument.h"
#include "backtest/TradingTimeManager.h"
#include "refdata_fixture.h"

namespace {

using qn::backtest::Config;
using qn::backtest::OrderExecConf;

const char* const kConfDb = "config_test";

// Fixture that writes each JSON configuration to a temporary file of its own. It runs Config::init
// on that file while stdout and stderr are captured, then turns the captured output into a list of
// log texts that the tests can compare.
class ConfigInit : public qnbt::test::RefDataTest {
 protected:
  void SetUp() override {
    RefDataTest::SetUp();
    // An ASSERT in SetUp stops the test body from running, so a collection that fails to load
    // fails the test. The failure does not escape as an exception.
    ASSERT_NO_THROW(loadOwnCollections());
  }

  static void loadOwnCollections() {
    // The static flag makes the load run once per process, for every ConfigInit and ConfigReject
    // test alike. It is set only after all four loads return, so a load that throws leaves it
    // false and the next test tries again.
    static bool loaded = false;
    if (loaded) return;
    const std::string dir = std::string(QNBT_TEST_DATA_DIR);
    const auto& server = qnbt::test::MongoServer::instance();
    server.load(kConfDb, qnbt::test::kCalendar, dir + "/config/calendar.json");
    server.load(kConfDb, qnbt::test::kSessions, dir + "/config/sessions.json");
    server.load(kConfDb, qnbt::test::kProducts, dir + "/config/products.json");
    server.load(kConfDb, qnbt::test::kMainContract, dir + "/config/maincontract.json");
    loaded = true;
  }

  // A valid run over one copper contract from Wednesday 09:00 to Friday 15:00.
  static Json::Value baseConfig() {
    Json::Value root;
    Json::Value& ref = root["reference_data"];
    ref["symbol_file_path"] = std::string(QNBT_TEST_DATA_DIR) + "/refdata/QNSymbol.table";
    Json::Value& db = ref["db"];
    db["uri"] = uri();
    db["dbName"] = kConfDb;
    db["tradingCalendar"] = qnbt::test::kCalendar;
    db["tradingSession"] = qnbt::test::kSessions;
    db["productInfo"] = qnbt::test::kProducts;
    db["mainContract"] = qnbt::test::kMainContract;
    // This is a number because the order_delay_as_text case shows that text is refused. Its error
    // line says the value is read as microseconds.
    root["order_delay"] = 1000;
    // Both bounds carry a time of day, so init keeps them as written and logs no information line.
    // The Wednesday-to-Friday window holds trading days, so the calendar check passes.
    root["start_time"] = "2024-01-03 09:00:00";
    root["end_time"] = "2024-01-05 15:00:00";
    // Tests that need a different set of instruments replace this array with a fresh one instead
    // of appending to it.
    root["instruments"].append("cu2402.SHFE");
    // Only the "qn" source is accepted: the marketdata_invalid case shows that "csv" is refused.
    root["marketdata"]["data_source"] = "qn";
    root["marketdata"]["qn"]["data_path"] = "/data/{symbol}/{year}{month}{day}.gz";
    // This section is required: the orderexec_absent case shows that removing it makes init fail
    // and name the contract.
    root["orderexec"]["type"] = "none";
    return root;
  }

  // The file name is built from the suite and test names, so each test and each parameterized case
  // writes its own file. Worked example: suite "Config/ConfigReject" and test
  // "FailsWithItsLine/no_end" become Config_ConfigReject_FailsWithItsLine_no_end. Slashes are
  // replaced because they would act as directory separators.
  std::string writeFile(const std::string& text) {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    path = testing::TempDir() + "qnbt_" + name + ".json";
    // The temporary stream is flushed and closed at the end of this statement, so the whole text
    // is on disk before init opens the file.
    std::ofstream(path) << text;
    return path;
  }

  // init on the file; the texts of its error lines go to errors, of its information lines to infos.
  bool initFile(Config& config, const std::string& text, std::vector<std::string>* errors = nullptr,
                std::vector<std::string>* infos = nullptr) {
    writeFile(text);
    // Only the init call is captured, so the captured text holds init's own output. Errors arrive
    // on stderr and information lines on stdout.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const bool ok = config.init(path);
    const std::string out = testing::internal::GetCapturedStdout();
    // The raw stderr is also kept in a member, so failing assertions can stream it as context.
    stderrText = testing::internal::GetCapturedStderr();
    if (errors) *errors = qnbt::test::logTexts(stderrText);
    if (infos) *infos = qnbt::test::logTexts(out);
    return ok;
  }

  bool initWith(Config& config, const Json::Value& root, std::vector<std::string>* errors = nullptr,
                std::vector<std::string>* infos = nullptr) {
    // The default builder writes indented JSON, which then goes through the same file path as
    // hand-written text. Jsoncpp objects keep their members sorted by key, so init reads them in
    // that order.
    return initFile(config, Json::writeString(Json::StreamWriterBuilder(), root), errors, infos);
  }

  // A throwaway default Config supplies the parser, not the Config under test. This turns a code
  // such as "cu2402.SHFE" into the same instrument_t form that init stores, so the expectations
  // compare like with like.
  static qn::instrument_t code(const char* text) {
    Config c;
    return c.parser.exchId2Instr(qn::ChinaInstrParser::getExchId(text));
  }

  // Path written by the last writeFile call. FileThatIsNoJsonObjectIsRejected expects the parse
  // error to name it.
  std::string path;
  std::string stderrText;
};

// One configuration that uses every section, checked field by field after a single init.
TEST_F(ConfigInit, ReadsEverySection) {
  Json::Value root = baseConfig();
  // The duplicate goes into a set, so it collapses without an error line, and the test expects
  // errors to be empty.
  root["instruments"].append("cu2402.SHFE");  // listed twice: once in the set
  root["report"]["order_file"] = "orders.csv";
  root["report"]["fill_file"] = "fills.csv";
  root["report"]["perf_file"] = "perf.csv";
  Json::Value order;
  order["SendTime"] = "2024-01-04 10:00:00";
  order["Symbol"] = "600000";
  order["SecurityExchange"] = "SH";
  order["Side"] = 0;
  order["OrderQty"] = 100;
  order["Price"] = 10.5;
  order["TimeInForce"] = 3;
  root["orders"].append(order);
  // The order object is reused, so this copy still has Symbol and SecurityExchange. Its
  // time-of-day-only SendTime puts it in repeatedTimeOrders for cu, while the first order, with a
  // full date and time, goes to fixedTimeOrders.
  order["SendTime"] = "10:30:00";
  order["Instrument"] = "cu2402.SHFE";  // wins over Symbol and SecurityExchange
  root["orders"].append(order);
  root["kline"]["5"].append("cu2402.SHFE");
  // A named section bound to cu through exec_instr_map. The stock has no mapping, so it falls back
  // to orderexec, which is "none".
  root["exec_cu"]["type"] = "direct";
  root["exec_cu"]["direct"]["execution_probability"] = 1.0;
  root["exec_instr_map"]["exec_cu"].append("cu2402.SHFE");

  Config config;
  std::vector<std::string> errors, infos;
  ASSERT_TRUE(initWith(config, root, &errors, &infos)) << stderrText;
  EXPECT_TRUE(errors.empty()) << stderrText;
  EXPECT_TRUE(infos.empty());  // both bounds carry a time of day: no widening

  const qn::instrument_t cu = code("cu2402.SHFE");
  const qn::instrument_t stock = qn::instrument_t::fromString("SHSE_600000");
  ASSERT_TRUE(cu.is_valid());
  // The stock appears only in an order, yet it is expected in instruments: init adds the
  // instruments of orders to the set.
  EXPECT_EQ((std::set<qn::instrument_t>{cu, stock}), config.instruments);
  EXPECT_EQ(at("2024-01-03 09:00:00"), config.startTime);
  EXPECT_EQ(at("2024-01-05 15:00:00"), config.endTime);
  // The parser date is packed as year*10000+month*100+day, so 2024-01-03 gives 2024*10000+1*100+3
  // = 20240103, the start date.
  EXPECT_EQ(20240103, config.parser.m_date.year * 10000 + config.parser.m_date.month * 100 +
                          config.parser.m_date.day);
  EXPECT_EQ(1000, config.orderDelay);
  EXPECT_EQ("orders.csv", config.orderFile);
  EXPECT_EQ("fills.csv", config.fillFile);
  EXPECT_EQ("perf.csv", config.perfFile);
  EXPECT_EQ(uri(), config.dbUri);
  EXPECT_EQ(kConfDb, config.dbName);
  EXPECT_EQ(qnbt::test::kCalendar, config.tradingCalendarCollection);
  EXPECT_EQ(qnbt::test::kSessions, config.tradingSessionCollection);
  EXPECT_EQ(qnbt::test::kProducts, config.productInfoCollection);
  EXPECT_EQ(qnbt::test::kMainContract, config.mainContractCollection);
  ASSERT_TRUE(config.tradingTimeManager);
  ASSERT_TRUE(config.symbolStaticInfo);
  ASSERT_TRUE(config.activeContractManager);
  EXPECT_TRUE(config.tradingTimeManager->isTradingDay(qn::date_t(20240103, qn::date_t::LOCAL)));
  EXPECT_EQ(5, config.symbolStaticInfo->getSymbolInfo(cu.sym, qn::date_t(20240103, qn::date_t::LOCAL))
                   .multiplier);

  EXPECT_EQ(2u, config.marketDataGroups.size());
  EXPECT_EQ(1u, config.klineConfs.size());
  // at() throws for a missing key, so both instruments must have an execution entry. The single
  // direct entry is also why allOrderExecNone is expected to be false.
  EXPECT_EQ(OrderExecConf::EXEC_DIRECT, config.orderExecConfs.at(cu)->execType);
  EXPECT_EQ(OrderExecConf::EXEC_NONE, config.orderExecConfs.at(stock)->execType);
  EXPECT_FALSE(config.allOrderExecNone);

  ASSERT_EQ(1u, config.fixedTimeOrders.size());
  EXPECT_EQ(stock, config.fixedTimeOrders[0]->body.instr);
  ASSERT_EQ(1u, config.repeatedTimeOrders.size());
  ASSERT_EQ(1u, config.repeatedTimeOrders.at(cu).size());
}

// Jsoncpp orders object members by key, so init sees "05", "1" and then "5". "05" adds (cu, 300)
// and "1" adds (cu, 60), so minutes become seconds. Each of the two "5" entries is then a
// duplicate, which gives exactly two error lines while init still succeeds.
TEST_F(ConfigInit, InstrumentListedTwiceUnderOnePeriodGetsOneBarStream) {
  Json::Value root = baseConfig();
  root["kline"]["5"].append("cu2402.SHFE");
  root["kline"]["5"].append("cu2402.SHFE");
  root["kline"]["05"].append("cu2402.SHFE");  // the same period under another key
  root["kline"]["1"].append("cu2402.SHFE");   // another period: a stream of its own
  Config config;
  std::vector<std::string> errors;
  ASSERT_TRUE(initWith(config, root, &errors)) << stderrText;
  const qn::instrument_t cu = code("cu2402.SHFE");
  EXPECT_EQ(config.klineConfs, (std::vector<std::pair<qn::instrument_t, uint32_t>>{{cu, 300}, {cu, 60}}));
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "Duplicate instrument in kline config: cu2402.SHFE under period 5; its bars are built once",
                        "Duplicate instrument in kline config: cu2402.SHFE under period 5; its bars are built once"}));
}

// A bound written as a date alone is widened, and an information line is logged even when the
// value stays at midnight. Worked example: cu's night session opens at 21:00 on 01-02, and three
// hours earlier is 18:00. The stock end gets 18:00 on the end day, three hours after close, as the
// case name says.
TEST_F(ConfigInit, DateOnlyBoundsWidenToTheTradingSessions) {
  struct Case {
    const char* name;
    const char* instrument;
    const char* start;
    const char* end;
    const char* wantStart;
    const char* wantEnd;
    bool logged;
  } cases[] = {
      // cu2402's trading day 2024-01-03 opens with the night session at 21:00 on 01-02.
      {"night_session_moves_start_back", "cu2402.SHFE", "2024-01-03", "2024-01-05 15:00:00",
       "2024-01-02 18:00:00", "2024-01-05 15:00:00", true},
      {"stock_end_moves_to_three_hours_after_close", "600000.SH", "2024-01-03 09:00:00",
       "2024-01-05", "2024-01-03 09:00:00", "2024-01-05 18:00:00", true},
      {"day_session_start_stays_at_midnight", "600000.SH", "2024-01-03", "2024-01-05 15:00:00",
       "2024-01-03 00:00:00", "2024-01-05 15:00:00", true},
      {"end_on_a_saturday_stays_at_midnight", "600000.SH", "2024-01-03 09:00:00", "2024-01-06",
       "2024-01-03 09:00:00", "2024-01-06 00:00:00", true},
      {"digit_only_date_is_a_date", "cu2402.SHFE", "20240103", "2024-01-05 15:00:00",
       "2024-01-02 18:00:00", "2024-01-05 15:00:00", true},
      {"times_of_day_are_kept", "cu2402.SHFE", "2024-01-03 09:00:00", "2024-01-05 15:00:00",
       "2024-01-03 09:00:00", "2024-01-05 15:00:00", false},
      // An end date covers its whole day, also for a start later on that day.
      {"start_on_the_end_day", "600000.SH", "2024-01-03 10:00:00", "2024-01-03",
       "2024-01-03 10:00:00", "2024-01-03 18:00:00", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value root = baseConfig();
    // A fresh array replaces the base list, so only the case's instrument decides the widening.
    root["instruments"] = Json::Value(Json::arrayValue);
    root["instruments"].append(c.instrument);
    root["start_time"] = c.start;
    root["end_time"] = c.end;
    Config config;
    std::vector<std::string> errors, infos;
    ASSERT_TRUE(initWith(config, root, &errors, &infos)) << stderrText;
    EXPECT_EQ(at(c.wantStart), config.startTime);
    EXPECT_EQ(at(c.wantEnd), config.endTime);
    std::vector<std::string> want;
    if (c.logged) {
      want.push_back(std::string("update the final startTime:") + c.wantStart + ", endTime:" +
                     c.wantEnd);
    }
    EXPECT_EQ(want, infos);
    // Contract codes are read against the start date as written.
    EXPECT_EQ(3, config.parser.m_date.day);
  }
}

// change edits a valid baseConfig in one respect, so the first error line can be traced to that
// edit.
struct RejectCase {
  const char* name;
  std::function<void(Json::Value&)> change;
  std::string error;  // the first error line starts with this text
};

// Gtest finds PrintTo through argument-dependent lookup, so a failing case is printed by its name
// instead of as raw bytes, which would include the std::function.
void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

class ConfigReject : public ConfigInit, public testing::WithParamInterface<RejectCase> {};

TEST_P(ConfigReject, FailsWithItsLine) {
  const RejectCase& c = GetParam();
  Json::Value root = baseConfig();
  c.change(root);
  Config config;
  std::vector<std::string> errors;
  EXPECT_FALSE(initWith(config, root, &errors));
  ASSERT_FALSE(errors.empty()) << stderrText;
  // Only a prefix of the first error line is compared. Later lines and the rest of the text may
  // vary.
  EXPECT_EQ(c.error, errors[0].substr(0, c.error.size())) << errors[0];
}

// A valid cu order with the given send time. Reject cases change one field of it or move it
// outside the window.
Json::Value orderAt(const char* sendTime) {
  Json::Value order;
  order["SendTime"] = sendTime;
  order["Instrument"] = "cu2402.SHFE";
  order["Side"] = 1;
  order["OrderQty"] = 1;
  order["Price"] = 70000.0;
  order["TimeInForce"] = 3;
  order["OpenClose"] = 1;
  return order;
}

// The last argument names each instance after its case, so the names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Config, ConfigReject,
    testing::Values(
        RejectCase{"no_reference_data", [](Json::Value& r) { r.removeMember("reference_data"); },
                   "reference_data in config is error."},
        RejectCase{"null_reference_data", [](Json::Value& r) { r["reference_data"] = Json::Value(); },
                   "reference_data in config is error."},
        RejectCase{"bad_start", [](Json::Value& r) { r["start_time"] = "not a time"; },
                   "start_time / end_time not valid. "},
        RejectCase{"no_end", [](Json::Value& r) { r.removeMember("end_time"); },
                   "start_time / end_time not valid. "},
        RejectCase{"start_after_end",
                   [](Json::Value& r) {
                     // One second past the end is enough to be refused, so the comparison is
                     // strict.
                     r["start_time"] = "2024-01-05 15:00:01";
                     r["end_time"] = "2024-01-05 15:00:00";
                   },
                   "start_time 2024-01-05 15:00:01 is after end_time 2024-01-05 15:00:00"},
        RejectCase{"start_day_after_end_day",
                   [](Json::Value& r) {
                     // A date-only end is compared as a whole day, and the message repeats that
                     // end as written, without a time.
                     r["start_time"] = "2024-01-06 00:00:00";
                     r["end_time"] = "2024-01-05";
                   },
                   "start_time 2024-01-06 00:00:00 is after end_time 2024-01-05"},
        RejectCase{"negative_execution_probability",
                   [](Json::Value& r) {
                     r["orderexec"]["type"] = "direct";
                     // The value is read as a percent from 0 to 100, so -50.0 is out of range, and
                     // so is -0.5 in the next case.
                     r["orderexec"]["direct"]["execution_probability"] = -50.0;
                   },
                   "orderexec.direct.execution_probability -50.0 refused: out of range; "
                   "orderexec.direct.execution_probability takes percent, a number from 0 (no order fills) to 100 "
                   "(every order fills)"},
        RejectCase{"negative_execution_probability_of_a_mapped_instrument",
                   [](Json::Value& r) {
                     // The range check also covers named sections reached through exec_instr_map,
                     // and the message then starts with the section's name.
                     r["exec_cu"]["type"] = "direct";
                     r["exec_cu"]["direct"]["execution_probability"] = -0.5;
                     r["exec_instr_map"]["exec_cu"].append("cu2402.SHFE");
                   },
                   "exec_cu.direct.execution_probability -0.5 refused: out of range; "},
        RejectCase{"order_delay_as_text", [](Json::Value& r) { r["order_delay"] = "1000"; },
                   "order_delay \"1000\" refused: not a number; order_delay takes microseconds"},
        RejectCase{"orders_not_an_array", [](Json::Value& r) { r["orders"] = "x"; },
                   "invalid orders node"},
        RejectCase{"order_with_unknown_contract",
                   [](Json::Value& r) {
                     // Without Instrument, Symbol and SecurityExchange are joined into
                     // "xx2402.SHFE", the text the error line quotes.
                     Json::Value o = orderAt("2024-01-04 10:00:00");
                     o.removeMember("Instrument");
                     o["Symbol"] = "xx2402";
                     o["SecurityExchange"] = "SHFE";
                     r["orders"].append(o);
                   },
                   "parse Instrument:[xx2402.SHFE] in orders fail."},
        RejectCase{"order_outside_the_window",
                   [](Json::Value& r) { r["orders"].append(orderAt("2024-01-10 10:00:00")); },
                   "the order time 2024-01-10 10:00:00 is earlier than the start_time or late "
                   "than the end_time."},
        RejectCase{"kline_name_not_a_number",
                   [](Json::Value& r) { r["kline"]["m5"].append("cu2402.SHFE"); },
                   "kline key \"m5\" is not a bar period: write whole minutes, \"1\" to \"240\""},
        RejectCase{"marketdata_invalid",
                   [](Json::Value& r) { r["marketdata"]["data_source"] = "csv"; },
                   "data_source in marketdata not valid. csv"},
        RejectCase{"orderexec_absent", [](Json::Value& r) { r.removeMember("orderexec"); },
                   "the order execution config is invalid. FUT_SHFE_CU:202402"},
        RejectCase{"instruments_entry_an_object",
                   [](Json::Value& r) { r["instruments"].append(Json::Value(Json::objectValue)); },
                   "instruments[1] {} refused: not text; instruments[1] takes text"},
        // The database client aborts the process on some names: they must never reach it.
        RejectCase{"db_name_empty", [](Json::Value& r) { r["reference_data"]["db"]["dbName"] = ""; },
                   "reference_data.db.dbName is not a valid database name (empty): \"\""},
        RejectCase{"db_name_with_a_dot",
                   [](Json::Value& r) { r["reference_data"]["db"]["dbName"] = "config.test"; },
                   "reference_data.db.dbName is not a valid database name"},
        RejectCase{"calendar_absent",
                   [](Json::Value& r) { r["reference_data"]["db"].removeMember("tradingCalendar"); },
                   "reference_data.db.tradingCalendar is not a valid collection name (empty): \"\""},
        RejectCase{"sessions_empty",
                   [](Json::Value& r) { r["reference_data"]["db"]["tradingSession"] = ""; },
                   "reference_data.db.tradingSession is not a valid collection name (empty): \"\""},
        RejectCase{"products_starting_with_nul",
                   [](Json::Value& r) {
                     // The explicit length of 9 keeps the leading NUL byte. Built from a char
                     // pointer alone, the string would stop at that byte and come out empty.
                     r["reference_data"]["db"]["productInfo"] = std::string("\0products", 9);
                   },
                   "reference_data.db.productInfo is not a valid collection name (holds a NUL byte): "
                   "\"\\0products\""},
        RejectCase{"db_name_starting_with_nul",
                   [](Json::Value& r) {
                     // The length 12 is the NUL byte plus the 11 characters of config_test.
                     r["reference_data"]["db"]["dbName"] = std::string("\0config_test", 12);
                   },
                   "reference_data.db.dbName is not a valid database name (holds a NUL byte)"},
        RejectCase{"main_contract_absent_with_a_continuous_instrument",
                   [](Json::Value& r) {
                     // The mainContract name is required only once an instrument like cu9999.SHFE
                     // is listed, which the case name calls continuous. Compare
                     // MainContractNameIsNeededOnlyForContinuousInstruments, where it may be
                     // absent.
                     r["reference_data"]["db"].removeMember("mainContract");
                     r["instruments"].append("cu9999.SHFE");
                   },
                   "reference_data.db.mainContract is not a valid collection name (empty): \"\""},
        // A misnamed calendar or database reads as an empty calendar.
        RejectCase{"calendar_misnamed",
                   [](Json::Value& r) { r["reference_data"]["db"]["tradingCalendar"] = "calendr"; },
                   "no trading day from 2024-01-03 to 2024-01-05 in the trading calendar "
                   "config_test.calendr"},
        RejectCase{"db_misnamed",
                   [](Json::Value& r) { r["reference_data"]["db"]["dbName"] = "config_tset"; },
                   "no trading day from 2024-01-03 to 2024-01-05 in the trading calendar "
                   "config_tset.calendar"},
        RejectCase{"window_without_a_trading_day",
                   [](Json::Value& r) {
                     r["start_time"] = "2024-01-06 09:00:00";  // Saturday and Sunday
                     r["end_time"] = "2024-01-07 15:00:00";
                   },
                   "no trading day from 2024-01-06 to 2024-01-07 in the trading calendar "
                   "config_test.calendar"}),
    [](const testing::TestParamInfo<RejectCase>& info) { return std::string(info.param.name); });

// Each text fails to be a JSON object and must give exactly one error line that starts with the
// file's path.
TEST_F(ConfigInit, FileThatIsNoJsonObjectIsRejected) {
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {{"empty", ""}, {"truncated", "{\"reference_data\": {"}, {"array", "[1, 2]"},
               {"text", "\"config\""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    std::vector<std::string> errors;
    EXPECT_FALSE(initFile(config, c.text, &errors));
    ASSERT_EQ(1u, errors.size()) << stderrText;
    // path was set by writeFile inside initFile, so the expected text names the same temporary
    // file.
    const std::string head = "Parsing config file:" + path + " failed.";
    EXPECT_EQ(head, errors[0].substr(0, head.size()));
  }
}

// init is called directly because no file is written. A missing file gives the same "Parsing
// config file" line as a file that cannot be parsed.
TEST_F(ConfigInit, MissingFileIsRejected) {
  Config config;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(config.init("/nonexistent/qnbt/config.json"));
  const auto errors = qnbt::test::logTexts(testing::internal::GetCapturedStderr());
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ(0u, errors[0].find("Parsing config file:/nonexistent/qnbt/config.json failed."));
}

// The main-contract table is not read without a continuous instrument, so it need not be named.
TEST_F(ConfigInit, MainContractNameIsNeededOnlyForContinuousInstruments) {
  // Only cu2402 is listed, so the main-contract collection is never read and init succeeds without
  // its name.
  Json::Value root = baseConfig();
  root["reference_data"]["db"].removeMember("mainContract");
  Config config;
  EXPECT_TRUE(initWith(config, root)) << stderrText;
}

// A futures instrument without sessions in the window would have every order refused and no
// bars: the run goes on, but the log says which instrument and which collection.
TEST_F(ConfigInit, InstrumentWithoutSessionsInTheWindowIsNamed) {
  // init succeeds in every case, and the error lines must match exactly, so an instrument that is
  // found adds no line. In collection_misnamed the stock 600000.SH is not named: only the futures
  // contract is reported.
  struct Case {
    const char* name;
    const char* sessions;
    std::vector<const char*> instruments;
    std::vector<std::string> errors;
  } cases[] = {
      {"sessions_found", qnbt::test::kSessions, {"cu2402.SHFE"}, {}},
      {"collection_misnamed",
       "sesions",
       {"cu2402.SHFE", "600000.SH"},
       {"no trading session of cu2402.SHFE (FUT_SHFE_CU:202402) from 2024-01-03 to 2024-01-05 in config_test.sesions"}},
      {"contract_not_in_the_collection",
       qnbt::test::kSessions,
       {"cu2402.SHFE", "cu2406.SHFE"},
       {"no trading session of cu2406.SHFE (FUT_SHFE_CU:202406) from 2024-01-03 to 2024-01-05 in config_test.sessions"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value root = baseConfig();
    root["reference_data"]["db"]["tradingSession"] = c.sessions;
    root["instruments"] = Json::Value(Json::arrayValue);
    for (const char* code : c.instruments) root["instruments"].append(code);
    Config config;
    std::vector<std::string> errors;
    EXPECT_TRUE(initWith(config, root, &errors)) << stderrText;
    EXPECT_EQ(c.errors, errors);
  }
}

// The connection URI may carry a password; a failing database must not print it.
TEST_F(ConfigInit, DatabaseFailureFailsInitWithoutShowingThePassword) {
  std::string unreachable = qnbt::test::unreachableMongoUri();
  unreachable.insert(unreachable.find("://") + 3, "trader:s3cret@");
  struct Case {
    std::string uri;
    std::string last;  // how the last error line starts
  } cases[] = {
      // Refused as it is read, before the client sees it.
      {"mongodb://trader:s3cret@", "reference_data.db.uri \"mongodb://***@\" refused: "},
      {unreachable, "Parsing config file:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    Json::Value root = baseConfig();
    root["reference_data"]["db"]["uri"] = c.uri;
    Config config;
    std::vector<std::string> errors;
    EXPECT_FALSE(initWith(config, root, &errors));
    // The whole of stderr is searched, not just the parsed error lines, so the password text may
    // appear in no line at all.
    EXPECT_EQ(std::string::npos, stderrText.find("s3cret")) << stderrText;
    ASSERT_FALSE(errors.empty());
    // The last error line is checked because the database failure is reported after the other
    // lines. For the unreachable server that line starts with the file-parse text.
    EXPECT_EQ(0u, errors.back().find(c.last)) << errors.back();
  }
}

}  // namespace
