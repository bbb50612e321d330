// The end-of-run line about an instrument of `instruments` that had no market-data record on
// trading days of the window (its bars stay flat there): one line per instrument naming the
// days, a few and then a count, or the whole window. Each case is a whole run through
// CreateOMSApi, Init and run against the engine's reference data (copper with night sessions on
// the weekdays of early 2024, and aluminium given the same sessions) and gzip day files of
// quotes written for the case.
#include <gtest/gtest.h>

#include <json/json.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "QNBasic/QNEnums.h"
#include "QNBasic/QNInstrument.h"
#include "QNBasic/QNMessage.h"
#include "QNBasic/QNSymbol.h"
#include "QNBasic/QNTime.h"
#include "backtest/QNOMSApi.h"
#include "backtest/backtest_autogen.h"
#include "refdata_fixture.h"
#include "support/log_lines.h"
#include "support/mongo_server.h"
#include "support/temp_dir.h"
#include "tools/datawriter/DataWriter.h"

namespace qnbt::test {
namespace {

const char* const kDb = "days_without_data_test";

// The engine's reference data, each copper document of the sessions and products given once more
// for aluminium.
void loadRefData() {
  static bool loaded = false;
  if (loaded) return;
  const std::string dir = std::string(QNBT_TEST_DATA_DIR) + "/engine/";
  TempDir files("days-without-data-ref");
  for (const char* c : {kCalendar, kSessions, kProducts, kMainContract}) {
    std::string path = dir + c + ".json";
    if (c == kSessions || c == kProducts) {
      std::ifstream in(path);
      std::ofstream out(files.file(c));
      for (std::string line; std::getline(in, line);) {
        out << line << "\n";
        for (size_t p; (p = line.find("FUT_SHFE_CU")) != std::string::npos;) line.replace(p, 11, "FUT_SHFE_AL");
        out << line << "\n";
      }
      path = files.file(c);
    }
    MongoServer::instance().load(kDb, c, path);
  }
  loaded = true;
}

qn::instrument_t future(const char* product, int expiry) {
  return qn::instrument_t(qn::stringToSym(product), qn::MKT_SHFE, qn::PROD_FUTURE, expiry, 0.0f, qn::RT_NONE,
                          qn::CNY);
}

// A day file of `product` with a quote of its contract `expiry` at 09:00, 10:00 and 14:00 of the
// day.
void writeDay(const std::string& pathTemplate, const char* product, int expiry, int day) {
  qn::datawriter::RecordStream records;
  const qn::instrument_t instrument = future(product, expiry);
  unsigned seq = 0;
  for (int hour : {9, 10, 14}) {
    const qn::timeval_t t = qn::timeval_t::make_time(2024, 1, day, hour, 0, 0);
    qn::msg_shfe_qd q;
    q.instr = instrument;
    q.exchange_time = t;
    q.last_trade_price = 70000.0;
    q.bid = 69990.0;
    q.ask = 70010.0;
    q.bid_size = q.ask_size = 5;
    q.total_volume = static_cast<int32_t>(10 * (seq + 1));
    records.add(qn::message_hdr_t(0, instrument.sym, qn::MSG_SHFE_QD, t, 0, ++seq), &q, sizeof q);
  }
  qn::datawriter::writeGzDayFile(pathTemplate, 2024, 1, day, instrument.sym, product, records.bytes());
}

struct ReleaseApi {
  void operator()(QNOMSApi* api) const {
    if (api != nullptr) api->Release();
  }
};

struct Case {
  const char* name;
  const char* start;
  const char* end;
  std::vector<int> copperDays;     // of January 2024 with a day file of cu2402
  std::vector<int> aluminiumDays;  // the same for al2402
  int aluminiumExpiry;             // of the contract whose quotes the aluminium files hold
  std::vector<std::string> lines;  // each logged once
};

// The texts of the lines of one run (standard output and error).
std::vector<std::string> runCase(const Case& k) {
  TempDir dir("days-without-data");
  const std::string data = dir.file("md") + "/{year}{month}{day}/{symbol}.gz";
  for (int day : k.copperDays) writeDay(data, "FUT_SHFE_CU", 202402, day);
  for (int day : k.aluminiumDays) writeDay(data, "FUT_SHFE_AL", k.aluminiumExpiry, day);
  Json::Value c;
  c["reference_data"] = referenceDataConfig(kDb);
  c["start_time"] = k.start;
  c["end_time"] = k.end;
  c["instruments"].append("cu2402.SHFE");
  c["instruments"].append("al2402.SHFE");
  c["kline"]["60"].append("cu2402.SHFE");
  c["kline"]["60"].append("al2402.SHFE");
  c["report"]["order_file"] = dir.file("orders.csv");
  c["report"]["fill_file"] = dir.file("fills.csv");
  c["report"]["perf_file"] = dir.file("perf.csv");
  c["marketdata"]["data_source"] = "qn";
  c["marketdata"]["qn"]["data_path"] = data;
  c["marketdata"]["qn"]["skip_missing_file"] = true;
  c["marketdata"]["qn"]["filter_instrument"] = true;
  c["orderexec"]["type"] = "direct";
  c["orderexec"]["direct"]["execution_probability"] = 100.0;
  const std::string config = dir.file("config.json");
  std::ofstream(config) << c;

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  {
    std::unique_ptr<QNOMSApi, ReleaseApi> api(QNOMSApi::CreateOMSApi(config.c_str(), nullptr));
    if (api && api->Init() == QNOMS_SUCC) api->run();
  }
  std::vector<std::string> texts = logTexts(testing::internal::GetCapturedStdout());
  const std::vector<std::string> errors = logTexts(testing::internal::GetCapturedStderr());
  texts.insert(texts.end(), errors.begin(), errors.end());
  return texts;
}

const char* const kAdvice = ": its bars stay flat there; check the data path, the instrument code and the window";

TEST(DaysWithoutData, EachInstrumentWithoutRecordsOnDaysOfTheWindowIsNamedOnce) {
  ASSERT_NO_THROW(loadRefData());
  const std::string cu = "no market data of cu2402.SHFE (FUT_SHFE_CU:202402) ";
  const std::string al = "no market data of al2402.SHFE (FUT_SHFE_AL:202402) ";
  const std::vector<Case> cases = {
      {"a record on every trading day of the window names no instrument",
       "2024-01-03 09:00:00", "2024-01-05 15:00:00", {3, 4, 5}, {3, 4, 5}, 202402, {}},
      // The aluminium files hold quotes of another contract only: files are read, none is al2402's.
      {"one instrument without a day, the other without any",
       "2024-01-03 09:00:00", "2024-01-05 15:00:00", {3, 5}, {3, 4, 5}, 202403,
       {cu + "on trading day 2024-01-04 of the window" + kAdvice,
        al + "in the whole window (3 trading day(s))" + kAdvice}},
      {"four days are all named, more are counted",
       "2024-01-03 09:00:00", "2024-01-12 15:00:00", {3}, {3, 4, 5, 8, 9, 10}, 202402,
       {cu + "on trading days 2024-01-04, 2024-01-05, 2024-01-08 and 4 more days of the window" + kAdvice,
        al + "on trading days 2024-01-11 and 2024-01-12 of the window" + kAdvice}},
      {"a window that ends before the next trading day's night session asks nothing of that day",
       "2024-01-03 09:00:00", "2024-01-03 20:00:00", {3}, {3}, 202402, {}},
      // The day files of the 3rd hold only quotes before the window.
      {"a window that begins after a day's last session asks nothing of that day",
       "2024-01-03 15:30:00", "2024-01-04 15:00:00", {3, 4}, {3, 4}, 202402, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::vector<std::string> texts = runCase(k);
    // Replayed to its end: a case without lines says nothing when the run never started.
    ASSERT_NE(std::find(texts.begin(), texts.end(), "run finished."), texts.end()) << testing::PrintToString(texts);
    std::vector<std::string> named;
    for (const std::string& t : texts) {
      if (t.rfind("no market data of", 0) == 0) named.push_back(t);
    }
    std::vector<std::string> expected = k.lines;
    std::sort(named.begin(), named.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(named, expected) << testing::PrintToString(texts);
  }
}

}  // namespace
}  // namespace qnbt::test
