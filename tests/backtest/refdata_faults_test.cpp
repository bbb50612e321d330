// Reference data that cannot be right, named when the configuration loads it: a multiplier of
// the wrong type or sign, a session that ends before it starts, a weekday of the window missing
// from the calendar while the run has a data file for it.
#include <gtest/gtest.h>

#include <json/json.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "QNBasic/QNDate.h"
#include "QNBasic/QNSymbol.h"
#include "backtest/Config.h"
#include "backtest/SymbolStaticInfo.h"
#include "refdata_fixture.h"
#include "support/programs.h"
#include "support/temp_dir.h"

namespace {

using qn::backtest::Config;

const char* const kDb = "refdata_faults";

// One copper contract over Wednesday 2024-01-03 to Friday 2024-01-05; the calendar lacks Thursday
// 2024-01-04 (the sessions and products are those of the configuration tests).
class RefDataFaults : public qnbt::test::RefDataTest {
 protected:
  void SetUp() override {
    RefDataTest::SetUp();
    static bool loaded = false;
    if (loaded) return;
    const std::string dir = std::string(QNBT_TEST_DATA_DIR) + "/config/";
    const auto& server = qnbt::test::MongoServer::instance();
    std::string calendar;
    for (const char* day : {"2023-12-29", "2024-01-02", "2024-01-03", "2024-01-05", "2024-01-08", "2024-01-09"}) {
      calendar += std::string("{\"trading_day\": \"") + day + "\"}\n";
    }
    ASSERT_NO_THROW({
      server.loadText(kDb, "calendar", calendar);
      server.load(kDb, "sessions", dir + "sessions.json");
      server.load(kDb, "products", dir + "products.json");
      server.load(kDb, "maincontract", dir + "maincontract.json");
      server.loadText(kDb, "sessions_inverted",
                      "{\"_id\": {\"InstrumentID\": \"FUT_SHFE_CU:202402\", \"TradeDate\": \"2024-01-03\"}, "
                      "\"TradingSession\": [[\"2024-01-03 09:00:00\", \"2024-01-03 10:15:00\"]]}\n"
                      "{\"_id\": {\"InstrumentID\": \"FUT_SHFE_CU:202402\", \"TradeDate\": \"2024-01-05\"}, "
                      "\"TradingSession\": [[\"2024-01-05 09:00:00\", \"2024-01-05 10:15:00\"], "
                      "[\"2024-01-05 15:00:00\", \"2024-01-05 13:30:00\"]]}\n"
                      "{\"_id\": {\"InstrumentID\": \"FUT_SHFE_CU:202402\", \"TradeDate\": \"2024-01-08\"}, "
                      "\"TradingSession\": [[\"2024-01-08 09:00:00\", \"2024-01-08 09:00:00\"]]}\n");
      server.loadText(kDb, "products_bad",
                      "{\"_id\": {\"ProductID\": \"FUT_SHFE_cu\", \"TradeDate\": \"2024-01-03\"}, \"Multiplier\": "
                      "\"300\"}\n"
                      "{\"_id\": {\"ProductID\": \"FUT_SHFE_cu\", \"TradeDate\": \"2024-01-04\"}, \"Multiplier\": "
                      "\"300\"}\n"
                      "{\"_id\": {\"ProductID\": \"FUT_SHFE_cu\", \"TradeDate\": \"2024-01-05\"}, \"Multiplier\": "
                      "{\"$numberInt\": \"-5\"}}\n"
                      "{\"_id\": {\"ProductID\": \"FUT_SHFE_cu\", \"TradeDate\": \"2024-01-08\"}, \"Multiplier\": "
                      "\"three hundred\"}\n"
                      "{\"_id\": {\"ProductID\": \"FUT_SHFE_cu\", \"TradeDate\": \"2024-01-09\"}}\n");
    });
    loaded = true;
  }

  static Json::Value baseConfig(const std::string& dataPath) {
    Json::Value root;
    root["reference_data"] = qnbt::test::referenceDataConfig(kDb);
    root["start_time"] = "2024-01-03 09:00:00";
    root["end_time"] = "2024-01-05 15:00:00";
    root["instruments"].append("cu2402.SHFE");
    root["marketdata"]["data_source"] = "qn";
    root["marketdata"]["qn"]["data_path"] = dataPath;
    root["orderexec"]["type"] = "none";
    return root;
  }

  // Config::init on the file of root; the texts of the error lines.
  static bool init(Config& config, const Json::Value& root, std::vector<std::string>* errors) {
    const std::string path = testing::TempDir() + "qnbt_refdata_faults.json";
    std::ofstream(path) << Json::writeString(Json::StreamWriterBuilder(), root);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const bool ok = config.init(path);
    testing::internal::GetCapturedStdout();
    *errors = qnbt::test::logTexts(testing::internal::GetCapturedStderr());
    return ok;
  }

  static void touch(const std::string& path) {
    ASSERT_EQ(0, std::system(("mkdir -p \"$(dirname '" + path + "')\" && : > '" + path + "'").c_str()));
  }
};

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// A multiplier stored as text holding a number is read as it, with a line; one that is negative,
// not a number or missing is skipped. One line per field and fault, naming the first document and
// how many have it.
TEST_F(RefDataFaults, MultipliersThatCannotBeRightAreNamedOncePerFault) {
  std::unique_ptr<qn::backtest::SymbolStaticInfo> info;
  const std::vector<std::string> errors = errorsOf([&] {
    info.reset(new qn::backtest::SymbolStaticInfo(uri(), kDb, "products_bad", {cu(202402)}, at("2024-01-03"),
                                                  at("2024-01-09")));
  });
  const std::string skipped = ": the document is skipped: the product's multiplier is 0 that day, so are its bars' vwap";
  EXPECT_EQ(errors,
            (std::vector<std::string>{
                "refdata_faults.products_bad: Multiplier is text in 2 documents, the first FUT_SHFE_cu on 2024-01-03 "
                "(\"300\"): read as its number",
                "refdata_faults.products_bad: Multiplier is not above 0 in 1 document, the first FUT_SHFE_cu on "
                "2024-01-05 (-5)" + skipped,
                "refdata_faults.products_bad: Multiplier is text, not a number in 1 document, the first FUT_SHFE_cu "
                "on 2024-01-08 (\"three hundred\")" + skipped,
                "refdata_faults.products_bad: Multiplier is missing in 1 document, the first FUT_SHFE_cu on "
                "2024-01-09" + skipped}));
  const unsigned sym = cu(202402).sym;
  struct Case {
    int day;
    int multiplier;
  } cases[] = {{20240103, 300}, {20240104, 300}, {20240105, 0}, {20240108, 0}, {20240109, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.multiplier, info->getSymbolInfo(sym, qn::date_t(c.day, qn::date_t::LOCAL)).multiplier) << c.day;
  }
}

// A session that does not end after its start would hold no record of its day, and the run would
// find that out only at its end: the configuration is refused, naming the first such session.
TEST_F(RefDataFaults, SessionThatDoesNotEndAfterItsStartRefusesTheConfiguration) {
  Json::Value root = baseConfig("/nonexistent/qnbt/{symbol}/{year}{month}{day}.gz");
  root["reference_data"]["db"]["tradingSession"] = "sessions_inverted";
  Config config;
  std::vector<std::string> errors;
  EXPECT_FALSE(init(config, root, &errors));
  EXPECT_EQ(errors, std::vector<std::string>{
                        "refdata_faults.sessions_inverted: the session [\"2024-01-05 15:00:00\", \"2024-01-05 "
                        "13:30:00\"] of FUT_SHFE_CU:202402 on 2024-01-05 does not end after its start (and 1 more "
                        "sessions): the reference data is refused; write each session as [start, end] with the end "
                        "after the start"});
}

// A weekday of the window that the calendar lacks while a data file exists for it: one line, as
// its data is not replayed. No file for it, no line.
TEST_F(RefDataFaults, WeekdayMissingFromTheCalendarWithADataFileIsNamed) {
  qnbt::test::TempDir dir("calendar-gap");
  const std::string pathTemplate = dir.path() + "/{symbol}/{year}{month}{day}.gz";
  for (bool withFile : {false, true}) {
    SCOPED_TRACE(withFile ? "a file for the day" : "no file for the day");
    for (const char* day : {"20240103", "20240105"}) touch(dir.path() + "/FUT_SHFE_CU/" + day + ".gz");
    if (withFile) touch(dir.path() + "/FUT_SHFE_CU/20240104.gz");
    Config config;
    std::vector<std::string> errors;
    ASSERT_TRUE(init(config, baseConfig(pathTemplate), &errors)) << joined(errors);
    const std::string line = "no trading day 2024-01-04 in the trading calendar refdata_faults.calendar, but a data "
                             "file exists for it: " +
                             dir.path() +
                             "/FUT_SHFE_CU/20240104.gz; that day's data is not replayed (add the day to the calendar "
                             "if the exchanges traded on it)";
    EXPECT_EQ(withFile ? std::vector<std::string>{line} : std::vector<std::string>{}, errors);
  }
}

// The same for a member of the month's archive.
TEST_F(RefDataFaults, WeekdayMissingFromTheCalendarWithAnArchiveMemberIsNamed) {
  QNBT_NEED_PROGRAM("tar");
  qnbt::test::TempDir dir("calendar-gap-tar");
  const unsigned sym = qn::stringToSym("FUT_SHFE_CU");  // cu2402.SHFE of the configuration's symbol table
  const std::string archiveDir = dir.path() + "/data/2024/01/" + std::to_string(sym);
  touch(dir.path() + "/members/04/datafile.t.zst");
  ASSERT_EQ(0, std::system(("mkdir -p '" + archiveDir + "' && tar --format=ustar -cf '" + archiveDir +
                            "/datafile.t.tar' -C '" + dir.path() + "/members' 04/datafile.t.zst")
                               .c_str()));
  Json::Value root = baseConfig("");
  root["marketdata"].removeMember("qn");
  root["marketdata"]["data_source"] = "qndatasource";
  root["marketdata"]["qndatasource"]["data_path"] = dir.path() + "/data";
  root["marketdata"]["qndatasource"]["table_name"] = "t";
  Config config;
  std::vector<std::string> errors;
  ASSERT_TRUE(init(config, root, &errors)) << joined(errors);
  EXPECT_EQ(errors, std::vector<std::string>{"no trading day 2024-01-04 in the trading calendar "
                                             "refdata_faults.calendar, but a data file exists for it: " +
                                             archiveDir +
                                             "/datafile.t.tar member 04/datafile.t.zst; that day's data is not "
                                             "replayed (add the day to the calendar if the exchanges traded on it)"});
}

}  // namespace
