// A configuration with one mistake a user makes, driven through the host sequence
// (CreateOMSApi, Init, run, Release): each mistake gets one line naming what was written and
// what would be right, and the run goes on where the mistake does not make it meaningless.
#include <gtest/gtest.h>

#include <json/json.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "QNBasic/QNMType.h"
#include "backtest/ConfigKeys.h"
#include "backtest/QNOMSApi.h"
#include "refdata_fixture.h"

namespace {

const char* const kConfDb = "config_test";

struct MistakeCase {
  const char* name;
  std::function<void(Json::Value&)> change;
  std::string line;  // some error line starts with this text
  bool created;      // CreateOMSApi still gives an engine
};

void PrintTo(const MistakeCase& c, std::ostream* os) { *os << c.name; }

class ConfigMistake : public qnbt::test::RefDataTest, public testing::WithParamInterface<MistakeCase> {
 protected:
  void SetUp() override {
    RefDataTest::SetUp();
    static bool loaded = false;
    if (loaded) return;
    const std::string dir = std::string(QNBT_TEST_DATA_DIR);
    const auto& server = qnbt::test::MongoServer::instance();
    ASSERT_NO_THROW({
      server.load(kConfDb, qnbt::test::kCalendar, dir + "/config/calendar.json");
      server.load(kConfDb, qnbt::test::kSessions, dir + "/config/sessions.json");
      server.load(kConfDb, qnbt::test::kProducts, dir + "/config/products.json");
      server.load(kConfDb, qnbt::test::kMainContract, dir + "/config/maincontract.json");
    });
    loaded = true;
  }

  // A valid run over one copper contract, without data files and without order handling.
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
    root["start_time"] = "2024-01-03 09:00:00";
    root["end_time"] = "2024-01-03 15:00:00";
    root["instruments"].append("cu2402.SHFE");
    root["marketdata"]["data_source"] = "qn";
    root["marketdata"]["qn"]["data_path"] = "/nonexistent/qnbt/{symbol}/{year}{month}{day}.gz";
    root["orderexec"]["type"] = "none";
    return root;
  }

  // The host sequence on the file at path; the texts of the error lines logged on the way.
  static std::vector<std::string> hostRun(const std::string& path, bool* created) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    QNOMSApi* api = QNOMSApi::CreateOMSApi(path.c_str(), nullptr);
    *created = api != nullptr;
    if (api != nullptr) {
      if (api->Init() == 0) api->run();
      api->Release();
    }
    testing::internal::GetCapturedStdout();
    return qnbt::test::logTexts(testing::internal::GetCapturedStderr());
  }

  static std::string writeFile(const Json::Value& root) {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    const std::string path = testing::TempDir() + "qnbt_" + name + ".json";
    std::ofstream(path) << Json::writeString(Json::StreamWriterBuilder(), root);
    return path;
  }
};

bool hasLineStartingWith(const std::vector<std::string>& lines, const std::string& head) {
  for (const std::string& line : lines) {
    if (line.compare(0, head.size(), head) == 0) return true;
  }
  return false;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST_P(ConfigMistake, GetsItsLine) {
  const MistakeCase& c = GetParam();
  Json::Value root = baseConfig();
  c.change(root);
  bool created = false;
  const std::vector<std::string> errors = hostRun(writeFile(root), &created);
  EXPECT_EQ(c.created, created);
  EXPECT_TRUE(hasLineStartingWith(errors, c.line)) << "want: " << c.line << "\ngot:\n" << joined(errors);
}

Json::Value order(const char* instrument) {
  Json::Value o;
  o["SendTime"] = "2024-01-03 10:00:00";
  o["Instrument"] = instrument;
  o["Side"] = 1;
  o["OrderQty"] = 1;
  o["Price"] = 70000.0;
  o["TimeInForce"] = 3;
  o["OpenClose"] = 1;
  return o;
}

const char* const kDelayTakes = "microseconds, a whole number from 0 to 2,147,483,647 (about 35 minutes)";

const char* const kForms =
    "accepted forms: YYYY-MM-DD or YYYYMMDD (the whole trading day), YYYY-MM-DD HH:MM:SS or YYYYMMDD HHMMSS";

INSTANTIATE_TEST_SUITE_P(
    Config, ConfigMistake,
    testing::Values(
        // Keys the engine does not read: a line each, and the configuration is refused.
        MistakeCase{"misspelled_detail_key",
                    [](Json::Value& r) { r["marketdata"]["qn"]["skip_missing_files"] = true; },
                    "unknown key marketdata.qn.skip_missing_files; did you mean skip_missing_file?",false},
        MistakeCase{"misspelled_section", [](Json::Value& r) { r["klines"]["5"].append("cu2402.SHFE"); },
                    "unknown key klines; did you mean kline?",false},
        MistakeCase{"misspelled_order_field",
                    [](Json::Value& r) {
                      Json::Value o = order("cu2402.SHFE");
                      o["Sidee"] = 1;
                      r["orders"].append(o);
                    },
                    "unknown key orders[0].Sidee; did you mean Side?",false},
        MistakeCase{"misspelled_db_key", [](Json::Value& r) { r["reference_data"]["db"]["dbname"] = "x"; },
                    "unknown key reference_data.db.dbname; did you mean dbName?",false},
        MistakeCase{"key_far_from_every_known_one", [](Json::Value& r) { r["report"]["colour"] = "red"; },
                    "unknown key report.colour; known keys here: order_file fill_file perf_file",false},
        MistakeCase{"map_names_no_object",
                    [](Json::Value& r) {
                      r["exec_cu"]["type"] = "none";
                      r["exec_instr_map"]["exec_uc"].append("cu2402.SHFE");
                    },
                    "exec_instr_map.exec_uc names no top-level object of the file; did you mean exec_cu?", false},
        MistakeCase{"instrument_for_instruments",
                    [](Json::Value& r) {
                      r["instrument"] = r["instruments"];
                      r.removeMember("instruments");
                    },
                    "unknown key instrument; did you mean instruments?",false},
        MistakeCase{"misspelled_order_delay", [](Json::Value& r) { r["order_dealy"] = 20000; },
                    "unknown key order_dealy; did you mean order_delay?", false},
        // A setup that cannot work is refused where it is written.
        MistakeCase{"tick_match_for_futures",
                    [](Json::Value& r) {
                      r["orderexec"]["type"] = "tick_match";
                      r["orderexec"]["tick_match"] = Json::Value(Json::objectValue);
                    },
                    "orderexec.type tick_match cannot fill cu2402.SHFE: it reads the tick-by-tick order flow of SSE "
                    "and SZSE, which SHFE does not have; use snapshot_match or direct for it",
                    false},
        MistakeCase{"tick_match_group_for_futures",
                    [](Json::Value& r) {
                      r["exec_cu"]["type"] = "tick_match";
                      r["exec_cu"]["tick_match"] = Json::Value(Json::objectValue);
                      r["exec_instr_map"]["exec_cu"].append("cu2402.SHFE");
                    },
                    "exec_cu.type tick_match cannot fill cu2402.SHFE: ", false},
        MistakeCase{"bars_as_text", [](Json::Value& r) { r["kline"]["1"] = "cu2402.SHFE"; },
                    "kline.1 \"cu2402.SHFE\" refused: not an array or object of contract codes; kline.1 takes an "
                    "array of contract codes, such as [\"IF2101.CFFEX\"]",
                    false},
        MistakeCase{"bars_as_an_array", [](Json::Value& r) { r["kline"].append("cu2402.SHFE"); },
                    "kline [\"cu2402.SHFE\"] refused: not an object; kline takes an object", false},
        MistakeCase{"no_instruments",
                    [](Json::Value& r) { r.removeMember("instruments"); },
                    "no instruments configured: list contract codes under \"instruments\"", true},
        // A bar period with a unit or a fraction keeps its reading, and says what it is.
        MistakeCase{"bar_period_with_a_unit", [](Json::Value& r) { r["kline"]["60s"].append("cu2402.SHFE"); },
                    "kline key \"60s\" is read as a bar period of 60 minutes; bar periods are whole minutes", true},
        MistakeCase{"bar_period_with_a_fraction", [](Json::Value& r) { r["kline"]["1.5"].append("cu2402.SHFE"); },
                    "kline key \"1.5\" is read as a bar period of 1 minutes", true},
        MistakeCase{"bar_period_without_a_number", [](Json::Value& r) { r["kline"]["m5"].append("cu2402.SHFE"); },
                    "kline key \"m5\" is not a bar period: write whole minutes", false},
        // Bars of an instrument the run does not read: none are built.
        MistakeCase{"bars_of_an_instrument_not_in_instruments",
                    [](Json::Value& r) { r["kline"]["5"].append("cu2403.SHFE"); },
                    "kline.5 names cu2403.SHFE, which is not in instruments: no market data is read for it and no "
                    "bar of it is built; add \"cu2403.SHFE\" to instruments",
                    true},
        // Instruments that do not exist are refused where they are written.
        MistakeCase{"unknown_product", [](Json::Value& r) { r["instruments"].append("XX2101.CFFEX"); },
                    "instruments[1]: cannot read the instrument XX2101.CFFEX: product XX is not in the symbol table",
                    false},
        MistakeCase{"product_on_another_exchange", [](Json::Value& r) { r["instruments"].append("IF2101.SHFE"); },
                    "instruments[1]: cannot read the instrument IF2101.SHFE: product IF is traded on CFFEX, not SHFE; "
                    "did you mean IF2101.CFFEX?",
                    false},
        // A product without a year and month names no contract; the parser says nothing of it.
        MistakeCase{"contract_without_a_month", [](Json::Value& r) { r["instruments"].append("cu241.SHFE"); },
                    "instruments[1]: cannot read the instrument cu241.SHFE: no contract month: write the year and "
                    "month after the product as four digits, such as cu2402",
                    false},
        MistakeCase{"product_alone", [](Json::Value& r) { r["instruments"].append("cu.SHFE"); },
                    "instruments[1]: cannot read the instrument cu.SHFE: no contract month: write the year and "
                    "month after the product as four digits, such as cu2402",
                    false},
        MistakeCase{"contract_with_five_digits", [](Json::Value& r) { r["instruments"].append("cu24011.SHFE"); },
                    "instruments[1]: cannot read the instrument cu24011.SHFE: no contract month: write the year and "
                    "month after the product as four digits, such as cu2402",
                    false},
        MistakeCase{"unknown_exchange_word", [](Json::Value& r) { r["instruments"].append("600000.SSE"); },
                    "instruments[1]: cannot read the instrument 600000.SSE: unknown exchange SSE; did you mean SHSE?",
                    false},
        MistakeCase{"no_exchange", [](Json::Value& r) { r["instruments"][0] = "cu2402"; },
                    "instruments[0]: cannot read the instrument cu2402: no exchange after the code", false},
        MistakeCase{"order_of_a_product_on_another_exchange",
                    [](Json::Value& r) { r["orders"].append(order("IF2101.SHFE")); },
                    "parse Instrument:[IF2101.SHFE] in orders fail. orders[0].Instrument: product IF is traded on "
                    "CFFEX, not SHFE; did you mean IF2101.CFFEX?",
                    false},
        // Lines that point the right way.
        MistakeCase{"start_time_missing", [](Json::Value& r) { r.removeMember("start_time"); },
                    std::string("start_time / end_time not valid. start_time is missing; ") + kForms, false},
        // Values of a type or range their key does not take: the key, the value as written and what
        // the key takes, instead of the JSON library's words or a value cut to fit.
        MistakeCase{"order_delay_with_a_unit", [](Json::Value& r) { r["order_delay"] = "20ms"; },
                    std::string("order_delay \"20ms\" refused: not a number; order_delay takes ") + kDelayTakes, false},
        MistakeCase{"order_delay_of_an_hour", [](Json::Value& r) { r["order_delay"] = Json::Int64(3600000000); },
                    std::string("order_delay 3600000000 refused: out of range; order_delay takes ") + kDelayTakes,
                    false},
        MistakeCase{"order_delay_with_a_fraction", [](Json::Value& r) { r["order_delay"] = 20000.7; },
                    std::string("order_delay 20000.7 refused: a fraction where a whole number is meant; order_delay "
                                "takes ") +
                        kDelayTakes,
                    false},
        MistakeCase{"order_delay_negative", [](Json::Value& r) { r["order_delay"] = -1; },
                    std::string("order_delay -1 refused: out of range; order_delay takes ") + kDelayTakes, false},
        MistakeCase{"flag_as_text", [](Json::Value& r) { r["marketdata"]["qn"]["skip_missing_file"] = "yes"; },
                    "marketdata.qn.skip_missing_file \"yes\" refused: not true or false; "
                    "marketdata.qn.skip_missing_file takes true or false",
                    false},
        MistakeCase{"data_path_an_object",
                    [](Json::Value& r) {
                      Json::Value path;
                      path["dir"] = "/data";
                      r["marketdata"]["qn"]["data_path"] = path;
                    },
                    "marketdata.qn.data_path {\"dir\":\"/data\"} refused: not text; marketdata.qn.data_path takes text",
                    false},
        MistakeCase{"execution_probability_above_100",
                    [](Json::Value& r) {
                      r["orderexec"]["type"] = "direct";
                      r["orderexec"]["direct"]["execution_probability"] = 150;
                    },
                    "orderexec.direct.execution_probability 150 refused: out of range; "
                    "orderexec.direct.execution_probability takes percent, a number from 0 (no order fills) to 100 "
                    "(every order fills)",
                    false},
        // The connection URI, named without the password it may carry.
        MistakeCase{"uri_missing", [](Json::Value& r) { r["reference_data"]["db"].removeMember("uri"); },
                    "reference_data.db.uri \"\" refused: empty; reference_data.db.uri takes the connection URI of "
                    "the reference-data server, such as \"mongodb://127.0.0.1:27017\"",
                    false},
        MistakeCase{"uri_without_scheme", [](Json::Value& r) { r["reference_data"]["db"]["uri"] = "127.0.0.1:27017"; },
                    "reference_data.db.uri \"127.0.0.1:27017\" refused: not a connection URI the database client "
                    "accepts; ",
                    false},
        MistakeCase{"uri_with_a_password_and_a_bad_port",
                    [](Json::Value& r) { r["reference_data"]["db"]["uri"] = "mongodb://trader:s3cret@127.0.0.1:99999"; },
                    "reference_data.db.uri \"mongodb://***@127.0.0.1:99999\" refused: not a connection URI the "
                    "database client accepts; ",
                    false},
        MistakeCase{"reference_data_as_text", [](Json::Value& r) { r["reference_data"] = "refdata"; },
                    "reference_data \"refdata\" refused: not an object; reference_data takes an object ({...})",
                    false},
        MistakeCase{"instruments_as_text", [](Json::Value& r) { r["instruments"] = "cu2402.SHFE"; },
                    "instruments \"cu2402.SHFE\" refused: not an array; instruments takes an array of contract codes, "
                    "such as [\"IF2101.CFFEX\"]",
                    false},
        // A date or time of day the calendar does not have is refused, not rolled over into the
        // next day or month.
        MistakeCase{"end_on_the_32nd", [](Json::Value& r) { r["end_time"] = "2024-01-32"; },
                    std::string("start_time / end_time not valid. there is no date 2024-01-32 (end_time "
                                "\"2024-01-32\"; ") + kForms,
                    false},
        MistakeCase{"start_on_february_30", [](Json::Value& r) { r["start_time"] = "20230230"; },
                    "start_time / end_time not valid. there is no date 2023-02-30 (start_time \"20230230\"; ", false},
        MistakeCase{"start_at_hour_25", [](Json::Value& r) { r["start_time"] = "2024-01-03 25:00:00"; },
                    "start_time / end_time not valid. there is no time of day 25:00:00 (start_time ", false},
        MistakeCase{"end_at_minute_61", [](Json::Value& r) { r["end_time"] = "20240103 146100"; },
                    "start_time / end_time not valid. there is no time of day 14:61:00 (end_time ", false},
        MistakeCase{"order_at_minute_75",
                    [](Json::Value& r) {
                      Json::Value o = order("cu2402.SHFE");
                      o["SendTime"] = "14:75:00";
                      r["orders"].append(o);
                    },
                    "parse SendTime in orders fail.14:75:00 (orders[0].SendTime): there is no time of day 14:75:00",
                    false},
        MistakeCase{"order_at_hour_24",
                    [](Json::Value& r) {
                      Json::Value o = order("cu2402.SHFE");
                      o["SendTime"] = "2024-01-03 24:30:00";
                      r["orders"].append(o);
                    },
                    "parse SendTime in orders fail.2024-01-03 24:30:00 (orders[0].SendTime): there is no time of day "
                    "24:30:00",
                    false},
        // Two codes that cannot be read are two lines, not an instrument given two models.
        MistakeCase{"two_unreadable_codes_in_the_exec_map",
                    [](Json::Value& r) {
                      r["exec_cu"]["type"] = "none";
                      r["exec_instr_map"]["exec_cu"].append("cu2402.SHFEE");
                      r["exec_instr_map"]["exec_cu"].append("cu2403.SHFEE");
                    },
                    "exec_instr_map.exec_cu: cannot read the instrument cu2403.SHFEE: unknown exchange SHFEE; did you "
                    "mean SHFE?",
                    true},
        // A section or group that is no object is refused by its name, not blamed on an
        // instrument; an instrument map that is no object is not passed over.
        MistakeCase{"marketdata_as_text", [](Json::Value& r) { r["marketdata"] = "qn"; },
                    "marketdata \"qn\" refused: not an object; marketdata takes an object ({...})", false},
        MistakeCase{"orderexec_as_text", [](Json::Value& r) { r["orderexec"] = "direct"; },
                    "orderexec \"direct\" refused: not an object; orderexec takes an object ({...})", false},
        MistakeCase{"exec_group_as_text",
                    [](Json::Value& r) {
                      r["exec_cu"] = "direct";
                      r["exec_instr_map"]["exec_cu"].append("cu2402.SHFE");
                    },
                    "exec_cu \"direct\" refused: not an object; exec_cu takes an object ({...})", false},
        MistakeCase{"marketdata_map_as_a_list_of_codes",
                    [](Json::Value& r) { r["marketdata_instr_map"].append("cu2402.SHFE"); },
                    "marketdata_instr_map [\"cu2402.SHFE\"] refused: not an object; marketdata_instr_map takes an "
                    "object",
                    false},
        MistakeCase{"order_that_is_no_object", [](Json::Value& r) { r["orders"].append(5); },
                    "orders[0] 5 refused: not an object; orders[0] takes an object ({...})", false},
        MistakeCase{"bar_period_beyond_an_int",
                    [](Json::Value& r) { r["kline"]["99999999999"].append("cu2402.SHFE"); },
                    "Kline period too large: 99999999999, must not exceed 4 hours", false},
        MistakeCase{"epoch_seconds_end", [](Json::Value& r) { r["end_time"] = "1704265200"; },
                    std::string("start_time / end_time not valid. end_time \"1704265200\" reads as seconds since "
                                "1970, which a window does not take; ") +
                        kForms,
                    false}),
    [](const testing::TestParamInfo<MistakeCase>& info) { return std::string(info.param.name); });

// The form the user wrote and the forms that would be right are both on the line.
TEST_F(ConfigMistake, TimeTextInAnotherFormNamesTheKeyAndTheForms) {
  Json::Value root = baseConfig();
  root["start_time"] = "04-01-2021";
  bool created = true;
  const std::vector<std::string> errors = hostRun(writeFile(root), &created);
  EXPECT_FALSE(created);
  ASSERT_EQ(1u, errors.size()) << joined(errors);
  EXPECT_NE(std::string::npos, errors[0].find("make_time expected colon in time: 04-01-2021"));
  EXPECT_NE(std::string::npos, errors[0].find(std::string("(start_time \"04-01-2021\"; ") + kForms)) << errors[0];
}

// A key given twice in one object is refused with its name and line: the JSON reader would keep
// the last one and the window would silently change. Comments stay allowed.
TEST_F(ConfigMistake, KeyGivenTwiceIsRefusedWithItsLine) {
  std::string text = Json::writeString(Json::StreamWriterBuilder(), baseConfig());
  const size_t end = text.find("\"end_time\"");
  ASSERT_NE(std::string::npos, end);
  const std::string path = writeFile(baseConfig());
  struct Case {
    const char* name;
    std::string insert;  // before end_time's line
    bool created;
  } cases[] = {
      {"comment", "// the window\n\t", true},
      {"end_time twice", "\"end_time\" : \"2024-01-05 15:00:00\",\n\t", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = text;
    file.insert(end, c.insert);
    std::ofstream(path) << file;
    const size_t line = std::count(file.begin(), file.begin() + file.rfind("\"end_time\""), '\n') + 1;
    bool created = !c.created;
    const std::vector<std::string> errors = hostRun(path, &created);
    EXPECT_EQ(c.created, created);
    if (!c.created) {
      EXPECT_EQ((std::vector<std::string>{"Parsing config file:" + path + " failed. Line " + std::to_string(line) +
                                          ", Column 2: Duplicate key: 'end_time'; a key may be given only once in "
                                          "an object"}),
                errors);
    }
  }
}

// Text after the configuration's object (a second object pasted below it, a stray brace) is
// refused with its place: the reader would stop at the first object and leave the rest unread.
// Blanks and comments after it stay allowed.
TEST_F(ConfigMistake, TextAfterTheObjectIsRefusedWithItsPlace) {
  const std::string text = Json::writeString(Json::StreamWriterBuilder(), baseConfig());
  const std::string path = writeFile(baseConfig());
  const size_t lines = std::count(text.begin(), text.end(), '\n') + 1;
  struct Case {
    const char* name;
    std::string after;
    bool created;
  } cases[] = {
      {"blanks and comments", "\n\n// the window above\n/* done */\n", true},
      {"a second object", "\n{\"order_delay\": 20000}\n", false},
      {"a stray brace", "\n}\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path) << text << c.after;
    bool created = !c.created;
    const std::vector<std::string> errors = hostRun(path, &created);
    EXPECT_EQ(c.created, created) << joined(errors);
    if (!c.created) {
      EXPECT_EQ((std::vector<std::string>{"Parsing config file:" + path + " failed. Line " +
                                          std::to_string(lines + 1) +
                                          ", Column 1: Extra non-whitespace after JSON value."}),
                errors);
    }
  }
}

// A "qn" day-file path must name a file of its own for each trading day of the window: one without
// {day} would replay the first day's file on every day. Init refuses it with one line; a window of
// one trading day, a path with {day} and an archive root are not refused.
TEST_F(ConfigMistake, DayFilePathThatDoesNotChangeWithTheDayIsRefusedAtInit) {
  const std::string needs = ": a day-file path needs {day}";
  struct Case {
    const char* name;
    const char* path;  // under /nonexistent/qnbt/
    const char* start;
    const char* end;
    const char* source;
    std::string line;  // "" when no such line
  } cases[] = {
      {"no day", "{symbol}.gz", "2024-01-03", "2024-01-05", "qn",
       "marketdata.qn.data_path \"/nonexistent/qnbt/{symbol}.gz\" names the same file "
       "/nonexistent/qnbt/FUT_SHFE_CU.gz for trading days 2024-01-02 and 2024-01-03" + needs},
      {"a month, no day", "{year}{month}/{symbol}.gz", "2024-01-03", "2024-01-05", "qn",
       "marketdata.qn.data_path \"/nonexistent/qnbt/{year}{month}/{symbol}.gz\" names the same file "
       "/nonexistent/qnbt/202401/FUT_SHFE_CU.gz for trading days 2024-01-02 and 2024-01-03" + needs},
      {"a day, no month, over two months", "{day}/{symbol}.gz", "2023-12-28", "2024-01-29", "qn",
       "marketdata.qn.data_path \"/nonexistent/qnbt/{day}/{symbol}.gz\" names the same file "
       "/nonexistent/qnbt/29/FUT_SHFE_CU.gz for trading days 2023-12-29 and 2024-01-29" + needs +
           ", with {month} and {year} beside it when the window spans months"},
      {"two trading days", "{symbol}.gz", "2024-01-02 09:00:00", "2024-01-03 15:00:00", "qn",
       "marketdata.qn.data_path \"/nonexistent/qnbt/{symbol}.gz\" names the same file "
       "/nonexistent/qnbt/FUT_SHFE_CU.gz for trading days 2024-01-02 and 2024-01-03" + needs},
      {"one trading day", "{symbol}.gz", "2024-01-03 09:00:00", "2024-01-03 15:00:00", "qn", ""},
      {"a whole date", "{year}{month}{day}/{symbol}.gz", "2023-12-28", "2024-01-29", "qn", ""},
      {"archive root", "tar", "2024-01-03", "2024-01-05", "qndatasource", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value root = baseConfig();
    root["start_time"] = c.start;
    root["end_time"] = c.end;
    root["marketdata"]["data_source"] = c.source;
    root["marketdata"].removeMember("qn");
    root["marketdata"][c.source]["data_path"] = std::string("/nonexistent/qnbt/") + c.path;
    root["marketdata"][c.source]["table_name"] = "t";
    if (std::string(c.source) == "qn") root["marketdata"]["qn"].removeMember("table_name");
    const std::string path = writeFile(root);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    QNOMSApi* api = QNOMSApi::CreateOMSApi(path.c_str(), nullptr);
    const int result = api != nullptr ? api->Init() : -1;
    if (api != nullptr) api->Release();
    testing::internal::GetCapturedStdout();
    const std::vector<std::string> errors = qnbt::test::logTexts(testing::internal::GetCapturedStderr());
    ASSERT_NE(nullptr, api) << joined(errors);
    bool named = false;
    for (const std::string& line : errors) named = named || line.find(needs) != std::string::npos;
    if (c.line.empty()) {
      EXPECT_FALSE(named) << joined(errors);
      EXPECT_NE(QNOMS_ERR_PARAM, result);
    } else {
      EXPECT_EQ(QNOMS_ERR_PARAM, result);
      EXPECT_EQ((std::vector<std::string>{c.line + ", as in /data/{year}{month}{day}/{symbol}.gz"}), errors);
    }
  }
}

// A whole number written with a point is that number; nothing is said about it.
TEST_F(ConfigMistake, WholeNumberWrittenWithAPointIsTaken) {
  Json::Value root = baseConfig();
  root["order_delay"] = 20000.0;
  bool created = false;
  const std::vector<std::string> errors = hostRun(writeFile(root), &created);
  EXPECT_TRUE(created);
  for (const std::string& line : errors) EXPECT_EQ(std::string::npos, line.find("order_delay")) << line;
}

TEST_F(ConfigMistake, MissingFileIsReportedAsNotOpened) {
  bool created = true;
  const std::vector<std::string> errors = hostRun("/nonexistent/qnbt/config.json", &created);
  EXPECT_FALSE(created);
  EXPECT_EQ(std::vector<std::string>{"Parsing config file:/nonexistent/qnbt/config.json failed. The file cannot be "
                                     "opened: No such file or directory"},
            errors);
}

// A directory named as the file opens but cannot be read: it is not read as an empty file.
TEST_F(ConfigMistake, DirectoryIsReportedAsNotOpened) {
  const std::string dir = testing::TempDir();
  bool created = true;
  const std::vector<std::string> errors = hostRun(dir, &created);
  EXPECT_FALSE(created);
  EXPECT_EQ(std::vector<std::string>{"Parsing config file:" + dir + " failed. The file cannot be opened: Is a "
                                     "directory"},
            errors);
}

// A correct file logs nothing on standard error: no key of it is unknown.
TEST_F(ConfigMistake, CompleteFileHasNoUnknownKey) {
  Json::Value root = baseConfig();
  root["order_delay"] = 10;
  root["report"]["order_file"] = "";
  root["md_cu"]["data_source"] = "qndatasource";
  root["md_cu"]["qndatasource"]["table_name"] = "t";
  root["md_cu"]["qn"]["filter_instrument"] = true;
  root["marketdata_instr_map"]["md_cu"].append("al2402.SHFE");
  root["marketdata_instr_map"]["md_x"].append("cu2402.SHFE");
  root["md_x"] = root["marketdata"];
  root["ex"]["type"] = "direct";
  root["ex"]["direct"]["execution_probability"] = 1;
  root["ex"]["tick_match"]["orderbook_influence"] = true;
  root["ex"]["snapshot_match"] = Json::Value(Json::objectValue);
  root["exec_instr_map"]["ex"].append("cu2402.SHFE");
  root["kline"]["5"].append("cu2402.SHFE");
  Json::Value o = order("cu2402.SHFE");
  o["StrategyType"] = "twap";
  o["StrategyParams"]["anything"] = 1;
  root["orders"].append(o);
  testing::internal::CaptureStderr();
  EXPECT_EQ(0u, qn::backtest::reportUnknownKeys(root));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

// Sessions and bars follow the process's local time: outside UTC+08:00 the run says so.
TEST_F(ConfigMistake, LocalTimeOutsideTheExchangesZoneIsPointedOut) {
  struct RestoreZone {
    ~RestoreZone() {
      setenv("TZ", "Asia/Shanghai", 1);
      tzset();
    }
  } restore;
  setenv("TZ", "UTC", 1);
  tzset();
  bool created = false;
  const std::vector<std::string> errors = hostRun(writeFile(baseConfig()), &created);
  EXPECT_TRUE(hasLineStartingWith(
      errors, "local time is UTC+00:00 on 2024-01-03 (TZ \"UTC\"), not the exchanges' UTC+08:00: sessions, bars and "
              "times are read in local time; the exchanges' zone is Asia/Shanghai"))
      << joined(errors);
}

// Bars subscribed to without a kline entry never come: the subscription says so; with an entry
// it says nothing.
TEST_F(ConfigMistake, BarsSubscribedWithoutKlineEntryArePointedOut) {
  const std::string line =
      "SubscribeEvent(65550) subscribes to bars (MSG_DATA_KLINE), but the configuration has no kline entry, so none "
      "will come; add one, such as \"kline\": {\"5\": [\"IF2101.CFFEX\"]} for 5-minute bars";
  for (bool withKline : {false, true}) {
    SCOPED_TRACE(withKline ? "with a kline entry" : "without a kline entry");
    Json::Value root = baseConfig();
    if (withKline) root["kline"]["5"].append("cu2402.SHFE");
    const std::string path = writeFile(root);
    testing::internal::CaptureStderr();
    QNOMSApi* api = QNOMSApi::CreateOMSApi(path.c_str(), nullptr);
    int rc = -1;
    if (api != nullptr) {
      rc = api->SubscribeEvent(qn::MSG_DATA_KLINE);
      api->Release();
    }
    const std::vector<std::string> errors = qnbt::test::logTexts(testing::internal::GetCapturedStderr());
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(rc, QNOMS_SUCC);
    EXPECT_EQ(hasLineStartingWith(errors, line), !withKline) << joined(errors);
  }
}

TEST_F(ConfigMistake, ExchangeTimeIsNotPointedOut) {
  bool created = false;
  const std::vector<std::string> errors = hostRun(writeFile(baseConfig()), &created);
  EXPECT_TRUE(created);
  for (const std::string& line : errors) EXPECT_EQ(std::string::npos, line.find("local time is")) << line;
}

}  // namespace
