// The market-data, bar and execution sections of the run configuration, parsed on a
// configuration whose instrument set the test fills in directly.
#include <gtest/gtest.h>

#include <json/json.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "QNBasic/QNInstrument.h"
#include "QNBasic/QNSymbol.h"
#include "backtest/Config.h"
#include "support/log_lines.h"

namespace {

using qn::backtest::Config;
using qn::backtest::ConfigRefused;
using qn::backtest::MarketDataConf;
using qn::backtest::OrderExecConf;

// Same reader as in the other configuration tests: jsoncpp's stream operator turns the literal
// into a Json::Value.
Json::Value parse(const std::string& text) {
  Json::Value v;
  std::istringstream in(text);
  in >> v;
  return v;
}

// Builds a throwaway Config only for its parser, so expected instruments come from the same lookup
// that the configuration under test uses.
qn::instrument_t instr(const char* text) {
  Config c;
  return c.parser.exchId2Instr(qn::ChinaInstrParser::getExchId(text));
}

// Runs one section parser on the configuration and returns its result; the texts of the
// logged error lines go to `errors`. Exceptions reach the test: init turns them into a failure.
template <typename F>
bool logged(F&& f, std::vector<std::string>& errors) {
  // Capture starts before the call so every line the parser logs is collected.
  testing::internal::CaptureStderr();
  bool ok = false;
  try {
    // A parser may refuse by returning false or by throwing ConfigRefused; both are reported as
    // false here.
    ok = f();
  } catch (const ConfigRefused&) {
    ok = false;  // its line is logged
  } catch (...) {
    // Ends the capture before rethrowing so stderr is not left redirected for later tests.
    testing::internal::GetCapturedStderr();
    throw;
  }
  errors = qnbt::test::logTexts(testing::internal::GetCapturedStderr());
  return ok;
}

// One parameterised case. name becomes the test-name suffix, instruments are inserted into the
// configuration before the parse, json is the whole root object, and ok is the expected return.
struct SectionCase {
  const char* name;
  std::vector<const char*> instruments;
  const char* json;
  bool ok;
  std::vector<std::string> errors;  // exact texts of the error lines
};

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const SectionCase& c, std::ostream* os) { *os << c.name; }

// A minimal valid qn market-data source; md wraps it in braces to make an object.
const char* const kQn = R"("data_source": "qn", "qn": {"data_path": "/d/{symbol}"})";

std::string md(const char* body) { return std::string("{") + body + "}"; }

class MarketDataSection : public testing::TestWithParam<SectionCase> {};

// Instruments are set first because the section parser gives each of them a market-data object and
// logs a line naming any instrument it cannot serve.
TEST_P(MarketDataSection, AcceptsOrRejectsWithItsLine) {
  const SectionCase& c = GetParam();
  Config config;
  for (const char* text : c.instruments) config.instruments.insert(instr(text));
  std::vector<std::string> errors;
  const Json::Value root = parse(c.json);
  // A missing detail logs its own line, then a line naming the instrument left without a
  // configuration. A bad default is logged but fails the parse only when an instrument falls back
  // to it; in unknown_source_unused_default, md_cu covers cu2402. An empty detail such as "qn": {}
  // is accepted. A map member named marketdata is skipped, so its unknown exchange is never
  // parsed.
  EXPECT_EQ(c.ok, logged([&] { return config.parseTopMarketDataConf(root); }, errors));
  EXPECT_EQ(c.errors, errors);
}

// Instruments of one symbol may not be split between two objects: cu2402 on the default with
// cu2403 in md_cu fails. An instrument named twice, in one member or across two, fails with a
// single line.
INSTANTIATE_TEST_SUITE_P(
    Config, MarketDataSection,
    testing::Values(
        SectionCase{"qn_detail_missing", {"cu2402.SHFE"},
                    R"({"marketdata": {"data_source": "qn"}})", false,
                    {"market data detail has no config",
                     "the marketdata config is invalid.FUT_SHFE_CU:202402 (cu2402.SHFE)"}},
        SectionCase{"table_name_missing", {"cu2402.SHFE"},
                    R"({"marketdata": {"data_source": "qndatasource",
                        "qndatasource": {"data_path": "/d"}}})",
                    false,
                    {"table_name in datasource file detail conf must not empty",
                     "the marketdata config is invalid.FUT_SHFE_CU:202402 (cu2402.SHFE)"}},
        SectionCase{"datasource_detail_missing", {"cu2402.SHFE"},
                    R"({"marketdata": {"data_source": "qndatasource"}})", false,
                    {"datasource market data detail has no config",
                     "the marketdata config is invalid.FUT_SHFE_CU:202402 (cu2402.SHFE)"}},
        SectionCase{"parquet_detail_missing", {"cu2402.SHFE"},
                    R"({"marketdata": {"data_source": "client_parquet"}})", false,
                    {"client parquet market data detail has no config",
                     "the marketdata config is invalid.FUT_SHFE_CU:202402 (cu2402.SHFE)"}},
        SectionCase{"default_absent", {"cu2402.SHFE"}, R"({})", false,
                    {"the marketdata config is invalid.FUT_SHFE_CU:202402 (cu2402.SHFE)"}},
        SectionCase{"unknown_source_unused_default",
                    {"cu2402.SHFE"},
                    R"({"marketdata": {"data_source": "csv"},
                        "md_cu": {"data_source": "qn", "qn": {}},
                        "marketdata_instr_map": {"md_cu": ["cu2402.SHFE"]}})",
                    true,
                    {"data_source in marketdata not valid. csv; marketdata.data_source takes \"qn\" (gzip day files) "
                     "or \"qndatasource\" (monthly tar archives)"}},
        // The line names the object of the map that holds the mistake, not the default.
        SectionCase{"unknown_source_in_a_map_member",
                    {"cu2402.SHFE"},
                    R"({"marketdata": {"data_source": "qn", "qn": {}},
                        "md_cu": {"data_source": "ftp"},
                        "marketdata_instr_map": {"md_cu": ["cu2402.SHFE"]}})",
                    false,
                    {"data_source in marketdata not valid. ftp; md_cu.data_source takes \"qn\" (gzip day files) "
                     "or \"qndatasource\" (monthly tar archives)",
                     "the marketdata config is invalid.FUT_SHFE_CU:202402 (cu2402.SHFE)"}},
        SectionCase{"same_symbol_split_between_default_and_map",
                    {"cu2402.SHFE", "cu2403.SHFE"},
                    R"({"marketdata": {"data_source": "qn", "qn": {}},
                        "md_cu": {"data_source": "qn", "qn": {}},
                        "marketdata_instr_map": {"md_cu": ["cu2403.SHFE"]}})",
                    false,
                    {"different instrument with the same symid has the different marketdata "
                     "config, it is not allowed. FUT_SHFE_CU:202403, 0 (cu2403.SHFE)"}},
        SectionCase{"listed_twice_in_one_member",
                    {"cu2402.SHFE"},
                    R"({"md_cu": {"data_source": "qn", "qn": {}},
                        "marketdata_instr_map": {"md_cu": ["cu2402.SHFE", "cu2402.SHFE"]}})",
                    false,
                    {"instrument listed more than once in marketdata_instr_map: cu2402.SHFE"}},
        SectionCase{"listed_in_two_members",
                    {"cu2402.SHFE"},
                    R"({"md_a": {"data_source": "qn", "qn": {}},
                        "md_b": {"data_source": "qn", "qn": {}},
                        "marketdata_instr_map": {"md_a": ["cu2402.SHFE"],
                                                 "md_b": ["cu2402.SHFE"]}})",
                    false,
                    {"instrument listed more than once in marketdata_instr_map: cu2402.SHFE"}},
        SectionCase{"invalid_instrument_in_map",
                    {"cu2402.SHFE"},
                    R"({"md_cu": {"data_source": "qn", "qn": {}},
                        "marketdata_instr_map": {"md_cu": ["cu2402.MARS"]}})",
                    false,
                    {"Invalid instrument in marketdata config: cu2402.MARS (marketdata_instr_map.md_cu): unknown "
                     "exchange MARS; known: SHFE, INE, DCE, CZCE, CFFEX, GFEX, SH, SZ"}},
        SectionCase{"member_named_marketdata_is_skipped",
                    {"cu2402.SHFE"},
                    R"({"marketdata": {"data_source": "qn", "qn": {}},
                        "marketdata_instr_map": {"marketdata": ["cu2402.MARS"]}})",
                    true,
                    {}}),
    [](const testing::TestParamInfo<SectionCase>& info) { return std::string(info.param.name); });

// With only data_path given, the three flags read as false, and only fileDetail is set for the qn
// source.
TEST(ConfigMarketData, DetailKeysAbsentReadAsFalse) {
  Config config;
  const auto conf = config.parseMarketDataConf(parse(md(kQn)));
  ASSERT_TRUE(conf);
  EXPECT_EQ(MarketDataConf::DS_QN, conf->dataSource);
  ASSERT_TRUE(conf->fileDetail);
  EXPECT_FALSE(conf->dataSourceDetail);
  EXPECT_FALSE(conf->parquetDetail);
  EXPECT_EQ("/d/{symbol}", conf->fileDetail->dataPath);
  EXPECT_FALSE(conf->fileDetail->skipMissingFile);
  EXPECT_FALSE(conf->fileDetail->logMissingFile);
  EXPECT_FALSE(conf->fileDetail->filterInstrument);
}

// The qndatasource source fills dataSourceDetail instead, including table_name, which the
// table_name_missing case shows is required.
TEST(ConfigMarketData, DataSourceDetailReadsEveryKey) {
  Config config;
  const auto conf = config.parseMarketDataConf(parse(R"({"data_source": "qndatasource",
      "qndatasource": {"table_name": "md", "data_path": "/root", "skip_missing_file": true,
                       "log_missing_file": true, "filter_instrument": true}})"));
  ASSERT_TRUE(conf);
  EXPECT_EQ(MarketDataConf::DS_QNDATASOURCE, conf->dataSource);
  ASSERT_TRUE(conf->dataSourceDetail);
  EXPECT_EQ("md", conf->dataSourceDetail->tableName);
  EXPECT_EQ("/root", conf->dataSourceDetail->dataPath);
  EXPECT_TRUE(conf->dataSourceDetail->skipMissingFile);
  EXPECT_TRUE(conf->dataSourceDetail->logMissingFile);
  EXPECT_TRUE(conf->dataSourceDetail->filterInstrument);
}

// A detail that is not an object throws instead of logging, leaving the error to the caller.
TEST(ConfigMarketData, DetailOfWrongTypeThrowsForInitToReport) {
  Config config;
  EXPECT_ANY_THROW(config.parseMarketDataConf(parse(R"({"data_source": "qn", "qn": "x"})")));
}

// cu2402 and cu2403 fall to the default marketdata object and share one group keyed by their
// symbol, while al2402 gets md_al. cu2405 is listed under md_al but is not in instruments, so it
// neither joins a group nor splits the cu symbol between objects.
TEST(ConfigMarketData, InstrumentsOfOneSymbolShareOneGroup) {
  Config config;
  const auto a = instr("cu2402.SHFE"), b = instr("cu2403.SHFE"), c = instr("al2402.SHFE");
  config.instruments = {a, b, c};
  const Json::Value root = parse(std::string(R"({"marketdata": )") + md(kQn) +
                                 R"(, "md_al": )" + md(kQn) +
                                 R"(, "marketdata_instr_map": {"md_al": ["al2402.SHFE", "cu2405.SHFE"]}})");
  ASSERT_TRUE(config.parseTopMarketDataConf(root));
  ASSERT_EQ(2u, config.marketDataGroups.size());
  // Each group pairs the shared market-data object with the set of instruments it serves.
  const auto& cu = config.marketDataGroups.at(a.sym);
  EXPECT_EQ((std::set<qn::instrument_t>{a, b}), cu.second);
  const auto& al = config.marketDataGroups.at(c.sym);
  EXPECT_EQ((std::set<qn::instrument_t>{c}), al.second);
  EXPECT_NE(cu.first, al.first);  // the map member's own object
}

// With an empty instrument set the default object still yields one group, keyed by SYM_UNKNOWN and
// holding only the unknown instrument.
TEST(ConfigMarketData, NoInstrumentsGiveOneCatchAllGroup) {
  Config config;
  ASSERT_TRUE(config.parseTopMarketDataConf(parse(std::string(R"({"marketdata": )") + md(kQn) + "}")));
  ASSERT_EQ(1u, config.marketDataGroups.size());
  const auto& group = config.marketDataGroups.at(qn::SYM_UNKNOWN);
  ASSERT_TRUE(group.first);
  EXPECT_EQ((std::set<qn::instrument_t>{qn::instrument_t::unknown()}), group.second);
}

class KlineSection : public testing::TestWithParam<SectionCase> {};

// Kline parsing runs with the case's instruments in place, since a bar instrument outside them is
// reported.
TEST_P(KlineSection, AcceptsOrRejectsWithItsLine) {
  const SectionCase& c = GetParam();
  Config config;
  for (const char* text : c.instruments) config.instruments.insert(instr(text));
  std::vector<std::string> errors;
  EXPECT_EQ(c.ok, logged([&] { return config.parseKlineConf(parse(c.json)); }, errors));
  EXPECT_EQ(c.errors, errors);
}

// Periods are whole minutes from 1 to 240, and the overflow case shows the bound is checked before
// the conversion to seconds. An instrument outside instruments is accepted with one advisory line,
// and a null member is accepted silently. A wrong type for the section or for a member refuses the
// parse.
INSTANTIATE_TEST_SUITE_P(
    Config, KlineSection,
    testing::Values(
        SectionCase{"zero_minutes", {}, R"({"kline": {"0": ["cu2402.SHFE"]}})", false,
                    {"Kline period too small: 0, must be at least 1 minute (enter the integer of "
                     "minute units)."}},
        SectionCase{"negative_minutes", {}, R"({"kline": {"-5": ["cu2402.SHFE"]}})", false,
                    {"Kline period too small: -5, must be at least 1 minute (enter the integer of "
                     "minute units)."}},
        SectionCase{"241_minutes", {}, R"({"kline": {"241": ["cu2402.SHFE"]}})", false,
                    {"Kline period too large: 241, must not exceed 4 hours (enter the integer of "
                     "minute units)."}},
        // 71582790 minutes are 4294967400 seconds: in 32 bits that wraps to 104 seconds.
        SectionCase{"minutes_whose_seconds_overflow_32_bits", {},
                    R"({"kline": {"71582790": ["cu2402.SHFE"]}})", false,
                    {"Kline period too large: 71582790, must not exceed 4 hours (enter the "
                     "integer of minute units)."}},
        SectionCase{"invalid_instrument", {"cu2402.SHFE"}, R"({"kline": {"5": ["cu2402.SHFE", "xx.MARS"]}})",
                    false,
                    {"Invalid instrument in kline config: xx.MARS (kline.5): unknown exchange MARS; "
                     "known: SHFE, INE, DCE, CZCE, CFFEX, GFEX, SH, SZ"}},
        // Accepted, but said: no data is read for it, so it would get no bars.
        SectionCase{"instrument_not_in_instruments", {"cu2402.SHFE"},
                    R"({"kline": {"5": ["cu2402.SHFE", "al2402.SHFE"]}})", true,
                    {"kline.5 names al2402.SHFE, which is not in instruments: no market data is read for it and no "
                     "bar of it is built; add \"al2402.SHFE\" to instruments"}},
        // A section or entry of another type is refused, as any mistyped value: no bars were built.
        SectionCase{"not_an_object", {}, R"({"kline": [1]})", false,
                    {"kline [1] refused: not an object; kline takes an object ({...})"}},
        SectionCase{"member_not_a_list", {}, R"({"kline": {"5": "cu2402.SHFE"}})", false,
                    {"kline.5 \"cu2402.SHFE\" refused: not an array or object of contract codes; kline.5 takes an "
                     "array of contract codes, such as [\"IF2101.CFFEX\"]"}},
        SectionCase{"member_null", {}, R"({"kline": {"5": null}})", true, {}}),
    [](const testing::TestParamInfo<SectionCase>& info) { return std::string(info.param.name); });

// Each member name is read as whole minutes and multiplied by 60. "5" gives 300; "15min" gives 15
// through std::stoi and so 900. "240", the largest allowed, gives 14400.
TEST(ConfigKline, PeriodsInMinutesBecomeSecondsInFileOrderPerName) {
  Config config;
  ASSERT_TRUE(config.parseKlineConf(parse(
      R"({"kline": {"5": ["cu2402.SHFE", "al2402.SHFE"], "15min": ["cu2402.SHFE"],
                    "240": ["cu2402.SHFE", "cu2402.SHFE"]}})")));
  const auto cu = instr("cu2402.SHFE"), al = instr("al2402.SHFE");
  // Names in byte order: "15min" < "240" < "5"; the instrument listed twice under "240" once.
  const std::vector<std::pair<qn::instrument_t, uint32_t>> expected = {
      {cu, 900}, {cu, 14400}, {cu, 300}, {al, 300}};
  // klineConfs is a flat list of instrument and seconds pairs, with members in name order and
  // instruments in list order within each.
  EXPECT_EQ(expected, config.klineConfs);
}

// "m5" has no leading digits, so std::stoi throws invalid_argument, which parseKlineConf lets
// through instead of logging.
TEST(ConfigKline, NameWithoutNumberThrowsForInitToReport) {
  Config config;
  try {
    config.parseKlineConf(parse(R"({"kline": {"m5": ["cu2402.SHFE"]}})"));
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ("stoi", e.what());
  }
}

class ExecSection : public testing::TestWithParam<SectionCase> {};

// Execution sections are checked against the case's instruments, since each instrument must end up
// with exactly one model.
TEST_P(ExecSection, AcceptsOrRejectsWithItsLine) {
  const SectionCase& c = GetParam();
  Config config;
  for (const char* text : c.instruments) config.instruments.insert(instr(text));
  std::vector<std::string> errors;
  EXPECT_EQ(c.ok, logged([&] { return config.parseTopOrderExecConf(parse(c.json)); }, errors));
  EXPECT_EQ(c.errors, errors);
}

// A missing or null detail logs its line plus the instrument line. tick_match is refused as the
// default while the future cu2402 is among the instruments, even beside a stock. It is accepted
// when exec_instr_map gives it only the SH and SZ stocks, leaving the future to snapshot_match. A
// bad default type is logged but harmless when the map covers every instrument. An instrument in
// two members fails, and an empty root with no instruments succeeds silently.
INSTANTIATE_TEST_SUITE_P(
    Config, ExecSection,
    testing::Values(
        SectionCase{"snapshot_without_detail", {"cu2402.SHFE"},
                    R"({"orderexec": {"type": "snapshot_match"}})", false,
                    {"order exec - snapshot_match detail has no config",
                     "the order execution config is invalid. FUT_SHFE_CU:202402 (cu2402.SHFE)"}},
        SectionCase{"direct_without_detail", {"cu2402.SHFE"},
                    R"({"orderexec": {"type": "direct"}})", false,
                    {"order exec - direct detail has no config",
                     "the order execution config is invalid. FUT_SHFE_CU:202402 (cu2402.SHFE)"}},
        SectionCase{"tick_without_detail", {"cu2402.SHFE"},
                    R"({"orderexec": {"type": "tick_match", "tick_match": null}})", false,
                    {"order exec - tick_match detail has no config",
                     "the order execution config is invalid. FUT_SHFE_CU:202402 (cu2402.SHFE)"}},
        // The tick matcher rebuilds a book from order flow that only the stock exchanges record.
        SectionCase{"tick_match_for_a_future", {"600000.SH", "cu2402.SHFE"},
                    R"({"orderexec": {"type": "tick_match", "tick_match": {}}})", false,
                    {"orderexec.type tick_match cannot fill cu2402.SHFE: it reads the tick-by-tick order flow of SSE "
                     "and SZSE, which SHFE does not have; use snapshot_match or direct for it (exec_instr_map assigns "
                     "a model per instrument)"}},
        SectionCase{"tick_match_for_the_stocks_only", {"600000.SH", "000001.SZ", "cu2402.SHFE"},
                    R"({"orderexec": {"type": "snapshot_match", "snapshot_match": {}},
                        "ex": {"type": "tick_match", "tick_match": {}},
                        "exec_instr_map": {"ex": ["600000.SH", "000001.SZ"]}})",
                    true, {}},
        SectionCase{"unknown_type", {"cu2402.SHFE"}, R"({"orderexec": {"type": "magic"}})", false,
                    {"order exec type magic not valid. valid types: none, direct, snapshot_match, tick_match",
                     "the order execution config is invalid. FUT_SHFE_CU:202402 (cu2402.SHFE)"}},
        SectionCase{"unknown_type_unused_default",
                    {"cu2402.SHFE"},
                    R"({"orderexec": {"type": "magic"}, "ex": {"type": "none"},
                        "exec_instr_map": {"ex": ["cu2402.SHFE"]}})",
                    true,
                    {"order exec type magic not valid. valid types: none, direct, snapshot_match, tick_match"}},
        SectionCase{"listed_twice",
                    {"cu2402.SHFE"},
                    R"({"orderexec": {"type": "none"}, "ex": {"type": "none"},
                        "ey": {"type": "none"},
                        "exec_instr_map": {"ex": ["cu2402.SHFE"], "ey": ["cu2402.SHFE"]}})",
                    false,
                    {"cu2402.SHFE specifies multiple order execution type"}},
        SectionCase{"no_instruments_no_default", {}, R"({})", true, {}}),
    [](const testing::TestParamInfo<SectionCase>& info) { return std::string(info.param.name); });

// Each model is the default for two stocks, one per exchange, so every type, tick_match included,
// is accepted.
TEST(ConfigOrderExec, DetailsAndTheAllNoneFlag) {
  struct Case {
    const char* json;
    int32_t type;
    bool allNone;
  } cases[] = {
      {R"({"type": "none"})", OrderExecConf::EXEC_NONE, true},
      {R"({"type": "direct", "direct": {}})", OrderExecConf::EXEC_DIRECT, false},
      {R"({"type": "direct", "direct": {"execution_probability": 0.25}})",
       OrderExecConf::EXEC_DIRECT, false},
      {R"({"type": "tick_match", "tick_match": {}})", OrderExecConf::EXEC_TICK_MATCH, false},
      {R"({"type": "tick_match", "tick_match": {"orderbook_influence": true}})",
       OrderExecConf::EXEC_TICK_MATCH, false},
      {R"({"type": "snapshot_match", "snapshot_match": {}})", OrderExecConf::EXEC_SNAPSHOT_MATCH,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Config config;
    // Stocks of both exchanges: every model fills them.
    const auto stock = instr("600000.SH");
    config.instruments = {stock, instr("000001.SZ")};
    Json::Value root;
    root["orderexec"] = parse(c.json);
    ASSERT_TRUE(config.parseTopOrderExecConf(root));
    // allOrderExecNone is true only in the case whose default type is none.
    EXPECT_EQ(c.allNone, config.allOrderExecNone);
    ASSERT_EQ(2u, config.orderExecConfs.size());
    const auto& conf = config.orderExecConfs.at(stock);
    EXPECT_EQ(c.type, conf->execType);
    // Both instruments hold the same shared configuration object.
    EXPECT_EQ(conf, config.orderExecConfs.at(instr("000001.SZ")));
    // Only the detail pointer matching the type is set, and the none type sets none of them.
    EXPECT_EQ(c.type == OrderExecConf::EXEC_DIRECT, bool(conf->noMatchingConf));
    EXPECT_EQ(c.type == OrderExecConf::EXEC_TICK_MATCH, bool(conf->tickMatchingConf));
    EXPECT_EQ(c.type == OrderExecConf::EXEC_SNAPSHOT_MATCH, bool(conf->snapshotMatchingConf));
    if (conf->noMatchingConf) {
      // On a missing key, jsoncpp's non-const operator[] yields a null value whose asDouble is 0,
      // so a direct model without execution_probability is expected to read 0. asBool on a missing
      // orderbook_influence likewise gives false.
      EXPECT_EQ(root["orderexec"]["direct"]["execution_probability"].asDouble(),
                conf->noMatchingConf->executionProbability);
    }
    if (conf->tickMatchingConf) {
      EXPECT_EQ(root["orderexec"]["tick_match"]["orderbook_influence"].asBool(),
                conf->tickMatchingConf->orderbookInfluence);
    }
  }
}

// exec_instr_map may name the default member orderexec itself: al2402 is assigned to it and takes
// none, while cu2402 takes the direct model from exec_cu.
TEST(ConfigOrderExec, MapOverridesTheDefaultPerInstrument) {
  Config config;
  const auto cu = instr("cu2402.SHFE"), al = instr("al2402.SHFE");
  config.instruments = {cu, al};
  ASSERT_TRUE(config.parseTopOrderExecConf(parse(
      R"({"orderexec": {"type": "none"}, "exec_cu": {"type": "direct", "direct": {}},
          "exec_instr_map": {"exec_cu": ["cu2402.SHFE"], "orderexec": ["al2402.SHFE"]}})")));
  EXPECT_EQ(OrderExecConf::EXEC_DIRECT, config.orderExecConfs.at(cu)->execType);
  EXPECT_EQ(OrderExecConf::EXEC_NONE, config.orderExecConfs.at(al)->execType);
  // One direct model is enough to make allOrderExecNone false.
  EXPECT_FALSE(config.allOrderExecNone);
}

}  // namespace
