// The lines a run logs about what it took without a word before: configured orders skipped
// outside trading time, strategy orders that PublishEvent refused (counted per trading day), and
// market data stamped outside the sessions of its instrument (per trading day, and once more at
// the end of a run whose data lies mostly outside). Each case is a whole run through
// CreateOMSApi, Init and run against the engine's reference data (cu2402 with night sessions on
// the weekdays of early 2024) and gzip day files of copper quotes; and the records of a stock's
// tick-by-tick day file whose kind the tick model does not know, or which it keeps out of its book,
// counted per file.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <json/json.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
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

const char* const kDb = "refused_lines_test";

void loadRefData() {
  static bool loaded = false;
  if (loaded) return;
  const std::string dir = std::string(QNBT_TEST_DATA_DIR) + "/engine/";
  for (const char* c : {kCalendar, kSessions, kProducts, kMainContract}) {
    MongoServer::instance().load(kDb, c, dir + c + ".json");
  }
  loaded = true;
}

qn::timeval_t at(const char* text) { return qn::timeval_t::make_time(text); }

qn::instrument_t copper(int expiry) {
  return qn::instrument_t(qn::stringToSym("FUT_SHFE_CU"), qn::MKT_SHFE, qn::PROD_FUTURE, expiry, 0.0f, qn::RT_NONE,
                          qn::CNY);
}

// Every five minutes of the 2024-01-03 day sessions (09:00-10:15, 10:30-11:30, 13:30-15:00),
// moved by `shift` seconds.
std::vector<qn::timeval_t> dayQuoteTimes(int shift) {
  std::vector<qn::timeval_t> times;
  const int sessions[3][2] = {{9 * 60, 10 * 60 + 15}, {10 * 60 + 30, 11 * 60 + 30}, {13 * 60 + 30, 15 * 60}};
  for (const auto& s : sessions) {
    for (int m = s[0]; m < s[1]; m += 5) {
      const qn::timeval_t t = qn::timeval_t::make_time(2024, 1, 3, m / 60, m % 60, 0);
      times.push_back(shift >= 0 ? t + qn::timeval_t(shift) : t - qn::timeval_t(-shift));
    }
  }
  return times;
}

// A host that sends, at each of its timers, the orders planned for it and keeps their results.
class OrderingSpi : public QNOMSSpi {
 public:
  QNOMSApi* api = nullptr;
  std::map<unsigned, std::vector<qn::instrument_t>> plans;  // by timer id
  std::vector<int> results;

  void onTimer(unsigned id) override {
    auto plan = plans.find(id);
    if (plan == plans.end()) return;
    for (const qn::instrument_t& instr : plan->second) {
      qn::common::CompactMsg<qn::msg_oms_order_new> order;
      order.hdr = qn::message_hdr_t(0, instr.sym, qn::MSG_OMS_ORDER_NEW, api->GetCurrentTime(),
                                    sizeof(qn::msg_oms_order_new), 0);
      order.body.instr = instr;
      order.body.dest = instr.mkt;
      order.body.px = 70000.0;
      order.body.size = 1;
      order.body.dir = qn::BUY;
      order.body.orderid = ++orderId_;
      order.body.tif = qn::TIF_DAY;
      order.body.oflags = qn::OFLAG_SHFE_MANUAL_OPENCLOSE;
      qn::copyTextField(order.body.algo_type, "direct");
      results.push_back(api->PublishEvent(reinterpret_cast<const char*>(&order), sizeof order));
    }
  }

 private:
  unsigned orderId_ = 0;
};

struct ReleaseApi {
  void operator()(QNOMSApi* api) const {
    if (api != nullptr) api->Release();
  }
};

struct Case {
  const char* name;
  int quoteShift;                             // seconds the day's quotes are moved by
  std::function<void(Json::Value&)> change;   // of the configuration
  std::vector<std::pair<const char*, std::vector<qn::instrument_t>>> orders;  // timer time, instruments
  std::vector<int> results;                   // of PublishEvent, in order
  std::vector<std::string> lines;             // texts that must be logged, each once
  std::vector<std::string> absent;            // beginnings of texts that must not be logged
};

// A run from 2024-01-03 09:00:00 to `end` over `instrument`'s gzip day files under <dir>/md, with
// its report files in dir.
Json::Value runConfig(const TempDir& dir, const char* instrument, const char* end) {
  Json::Value c;
  c["reference_data"] = referenceDataConfig(kDb);
  c["start_time"] = "2024-01-03 09:00:00";
  c["end_time"] = end;
  c["instruments"].append(instrument);
  c["report"]["order_file"] = dir.file("orders.csv");
  c["report"]["fill_file"] = dir.file("fills.csv");
  c["report"]["perf_file"] = dir.file("perf.csv");
  c["marketdata"]["data_source"] = "qn";
  c["marketdata"]["qn"]["data_path"] = dir.file("md") + "/{year}{month}{day}/{symbol}.gz";
  return c;
}

// The texts of the lines of one run of the case (standard output and error).
std::vector<std::string> runCase(const Case& k, std::vector<int>* results) {
  TempDir dir("refused-lines");
  qn::datawriter::RecordStream day;
  const std::vector<qn::timeval_t> times = dayQuoteTimes(k.quoteShift);
  for (size_t i = 0; i < times.size(); ++i) {
    qn::msg_shfe_qd q;
    q.instr = copper(202402);
    q.exchange_time = times[i];
    q.last_trade_price = 70000.0 + double(i);
    q.bid = 69990.0 + double(i);
    q.ask = 70010.0 + double(i);
    q.bid_size = q.ask_size = 5;
    q.total_volume = static_cast<int32_t>(10 * (i + 1));
    q.instr_str.strncpy("cu2402", 6);
    day.add(qn::message_hdr_t(0, q.instr.sym, qn::MSG_SHFE_QD, times[i], 0, static_cast<unsigned>(i + 1)), &q,
            sizeof q);
  }
  qn::datawriter::writeGzDayFile(dir.file("md") + "/{year}{month}{day}/{symbol}.gz", 2024, 1, 3, copper(202402).sym,
                                 "FUT_SHFE_CU", day.bytes());

  Json::Value c = runConfig(dir, "cu2402.SHFE", "2024-01-04 15:00:00");
  c["marketdata"]["qn"]["skip_missing_file"] = true;
  c["orderexec"]["type"] = "direct";
  c["orderexec"]["direct"]["execution_probability"] = 100.0;
  if (k.change) k.change(c);
  const std::string config = dir.file("config.json");
  std::ofstream(config) << c;

  OrderingSpi spi;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  {
    std::unique_ptr<QNOMSApi, ReleaseApi> api(QNOMSApi::CreateOMSApi(config.c_str(), nullptr));
    if (api) {
      spi.api = api.get();
      api->RegisterSpi(&spi);
      if (api->Init() == QNOMS_SUCC) {
        for (const auto& o : k.orders) spi.plans[api->SubscribeSpecifiedTimer(at(o.first))] = o.second;
        api->run();
      }
    }
  }
  std::vector<std::string> texts = logTexts(testing::internal::GetCapturedStdout());
  const std::vector<std::string> errors = logTexts(testing::internal::GetCapturedStderr());
  texts.insert(texts.end(), errors.begin(), errors.end());
  // Paths in the lines carry the temporary directory's random name.
  for (std::string& t : texts) {
    for (size_t p; (p = t.find(dir.path())) != std::string::npos;) t.replace(p, dir.path().size(), "<dir>");
  }
  *results = spi.results;
  return texts;
}

Json::Value order(const char* instrument, const char* sendTime) {
  Json::Value o;
  o["Instrument"] = instrument;
  o["Side"] = 0;
  o["OrderQty"] = 1;
  o["Price"] = 70000.0;
  o["TimeInForce"] = 3;
  o["OpenClose"] = 1;
  o["StrategyType"] = "direct";
  o["SendTime"] = sendTime;
  return o;
}

const char* const kLater = "; later trading days that skip it for this reason are not logged";

TEST(RefusedAndOutsideLines, EachRunLogsWhatItTookSilentlyBefore) {
  ASSERT_NO_THROW(loadRefData());
  const qn::instrument_t cu2402 = copper(202402);
  const qn::instrument_t cu2403 = copper(202403);  // no sessions in the reference data
  const std::vector<Case> cases = {
      {"well-formed data and orders in the sessions log none of these lines",
       0,
       [](Json::Value& c) {
         c["orders"].append(order("cu2402.SHFE", "2024-01-03 10:00:00"));
         c["orders"].append(order("cu2402.SHFE", "14:00:00"));
       },
       {{"2024-01-03 10:05:00", {cu2402}}},
       {QNOMS_SUCC},
       {},
       {"configured order", "strategy orders refused", "market data of", "most market data of"}},
      {"a configured order in the lunch break",
       0,
       [](Json::Value& c) { c["orders"].append(order("cu2402.SHFE", "2024-01-03 12:00:00")); },
       {},
       {},
       {"configured order orders[0] (cu2402.SHFE at 2024-01-03 12:00:00) not sent: outside trading time at "
        "2024-01-03 12:00:00.000000"},
       {}},
      {"a daily configured order in the lunch break is named once, not on each day",
       0,
       [](Json::Value& c) {
         c["order_delay"] = 20000;
         c["orders"].append(order("cu2402.SHFE", "10:00:00"));
         c["orders"].append(order("cu2402.SHFE", "12:00:00"));
       },
       {},
       {},
       {std::string("configured order orders[1] (cu2402.SHFE at 12:00:00) not sent on 2024-01-03: outside trading "
                    "time at 2024-01-03 12:00:00.020000") +
        kLater},
       {"configured order orders[1] (cu2402.SHFE at 12:00:00) not sent on 2024-01-04", "configured order orders[0]"}},
      {"a configured order of an instrument without sessions",
       0,
       [](Json::Value& c) { c["orders"].append(order("cu2403.SHFE", "2024-01-03 10:00:00")); },
       {},
       {},
       {"configured order orders[0] (cu2403.SHFE at 2024-01-03 10:00:00) not sent: no sessions for the instrument "
        "at 2024-01-03 10:00:00.000000"},
       {}},
      {"strategy orders refused are counted by reason and trading day",
       0,
       nullptr,
       {{"2024-01-03 12:00:00", {cu2402, cu2403, cu2402, qn::instrument_t::unknown()}},
        {"2024-01-03 13:00:00", {cu2402}},
        {"2024-01-04 12:30:00", {cu2402}}},
       {QNOMS_ERR_PARAM, QNOMS_ERR_PARAM, QNOMS_ERR_PARAM, QNOMS_ERR_PARAM, QNOMS_ERR_PARAM, QNOMS_ERR_PARAM},
       {// The first of each reason on a day at once, where it was sent; the day's count at 19:00.
        "strategy order 1 (cu2402.SHFE (FUT_SHFE_CU:202402) at 2024-01-03 12:00:00.000000) refused, PublishEvent "
        "returned 4: outside trading time; send orders while the instrument trades (its sessions, less order_delay); "
        "further refusals of this trading day for this reason are counted in its line at 19:00",
        "strategy order 2 (cu2403.SHFE (FUT_SHFE_CU:202403) at 2024-01-03 12:00:00.000000) refused, PublishEvent "
        "returned 4: no sessions for the instrument; the reference data holds no session of the instrument on that "
        "day: list it under instruments and check its sessions; further refusals of this trading day for this "
        "reason are counted in its line at 19:00",
        "strategy order 4 (SYM_UNKNOWN (SYM_UNKNOWN) at 2024-01-03 12:00:00.000000) refused, PublishEvent returned "
        "4: unreadable instrument; set the order's instr to an instrument of the run; further refusals of this "
        "trading day for this reason are counted in its line at 19:00",
        "strategy order 6 (cu2402.SHFE (FUT_SHFE_CU:202402) at 2024-01-04 12:30:00.000000) refused, PublishEvent "
        "returned 4: outside trading time; send orders while the instrument trades (its sessions, less order_delay); "
        "further refusals of this trading day for this reason are counted in its line at 19:00",
        "strategy orders refused on trading day 2024-01-03 (PublishEvent returned 4): 3 outside trading time (the "
        "first cu2402.SHFE (FUT_SHFE_CU:202402) at 2024-01-03 12:00:00.000000), 1 no sessions for the instrument "
        "(the first cu2403.SHFE (FUT_SHFE_CU:202403) at 2024-01-03 12:00:00.000000), 1 unreadable instrument (the "
        "first SYM_UNKNOWN (SYM_UNKNOWN) at 2024-01-03 12:00:00.000000)",
        "strategy orders refused on trading day 2024-01-04 (PublishEvent returned 4): 1 outside trading time (the "
        "first cu2402.SHFE (FUT_SHFE_CU:202402) at 2024-01-04 12:30:00.000000)"},
       {"strategy order 3 (", "strategy order 5 ("}},
      // Those past the day's switch to the next trading day (19:00) are dropped: read with the next
      // trading day, they would open its bars with this day's totals.
      {"quotes stamped eight hours late are counted per trading day and named at the end",
       8 * 3600,
       nullptr,
       {},
       {},
       {"market data of cu2402.SHFE (FUT_SHFE_CU:202402) outside its trading sessions on trading day 2024-01-03: "
        "22 of 22 records, the first at 2024-01-03 17:00:00.000000",
        "dropped the records stamped more than a minute after the switch to the next trading day at 2024-01-03 "
        "19:00:00.000000 in <dir>/md/20240103/FUT_SHFE_CU.gz, the first at 2024-01-03 19:05:00.000000: a trading "
        "day's file holds none past it",
        "23 record(s) of 1 data file(s) dropped for a time out of place: <dir>/md/20240103/FUT_SHFE_CU.gz",
        "most market data of cu2402.SHFE (FUT_SHFE_CU:202402) lay outside its trading sessions: 22 of 22 records, "
        "the first at 2024-01-03 17:00:00.000000; likely cause: the data's time zone; 8 hours earlier they lie "
        "inside the sessions, as Asia/Shanghai clock times written as UTC would (write the day files with "
        "TZ=Asia/Shanghai)"},
       {"market data of cu2402.SHFE (FUT_SHFE_CU:202402) outside its trading sessions on trading day 2024-01-04"}},
      {"a missing data folder is named by the window's first trading day, not a day looked ahead",
       0,
       [](Json::Value& c) {
         std::string path = c["marketdata"]["qn"]["data_path"].asString();
         path.replace(path.find("/md/"), 4, "/none/");
         c["marketdata"]["qn"]["data_path"] = path;
       },
       {},
       {},
       {"create stream fail. instrument cu2402.SHFE (FUT_SHFE_CU:202402), path <dir>/none/20240103/FUT_SHFE_CU.gz: "
        "file missing"},
       {}},
      {"quotes a few minutes before the open (an opening auction) are not outside",
       -4 * 60,
       nullptr,
       {},
       {},
       {},
       {"market data of", "most market data of"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<int> results;
    const std::vector<std::string> texts = runCase(k, &results);
    EXPECT_EQ(results, k.results);
    for (const std::string& line : k.lines) {
      EXPECT_EQ(std::count(texts.begin(), texts.end(), line), 1) << line << "\n" << testing::PrintToString(texts);
    }
    for (const std::string& start : k.absent) {
      for (const std::string& t : texts) EXPECT_NE(t.rfind(start, 0), 0u) << t;
    }
  }
}


// Records of a kind the tick model does not read keep their line each, and their file gets one
// line per kind when it is over (the count, the file, the first record's time and number, what
// became of them); the end of the run counts them.
TEST(RefusedAndOutsideLines, UnknownRecordKindsAreCountedPerFile) {
  ASSERT_NO_THROW(loadRefData());
  TempDir dir("unknown-kinds");
  const uint32_t sym = (uint32_t(qn::MKT_SHSE) << 24) | 600000u;
  qn::datawriter::RecordStream day;
  uint32_t seq = 0;
  auto order = [&](char type, int64_t number, const qn::timeval_t& t) {
    qn::msg_shse_market_tbt m;
    m.shse_code = 600000;
    m.order_channel = 1;
    m.order_time = t;
    m.order_type = type;
    m.order_no = number;
    m.order_price = 10.5;
    m.balance = 100;
    std::memcpy(&m.order_bsflag, "B", 1);
    day.add(qn::message_hdr_t(0, sym, qn::MSG_SHSE_MARKET_TBT, t, 0, ++seq), &m, sizeof m);
  };
  order('A', 10, at("2024-01-03 09:30:30"));
  order('X', 11, at("2024-01-03 09:31:00"));
  order('X', 12, at("2024-01-03 09:32:00"));
  qn::msg_shse_transaction_tbt trade;
  trade.shse_code = 600000;
  trade.details.trade_index = 7;
  trade.details.trade_channel = 1;
  trade.details.trade_time = at("2024-01-03 09:33:00");
  trade.details.trade_bsflag = 'Z';
  day.add(qn::message_hdr_t(0, sym, qn::MSG_SHSE_TRANSACTION_TBT, at("2024-01-03 09:33:00"), 0, ++seq), &trade,
          sizeof trade);
  order('X', 13, at("2024-01-03 09:34:00"));
  qn::datawriter::writeGzDayFile(dir.file("md") + "/{year}{month}{day}/{symbol}.gz", 2024, 1, 3, sym, "SHSE_600000",
                                 day.bytes());

  Json::Value c = runConfig(dir, "600000.SH", "2024-01-03 15:00:00");
  c["orderexec"]["type"] = "tick_match";
  c["orderexec"]["tick_match"] = Json::Value(Json::objectValue);
  const std::string config = dir.file("config.json");
  std::ofstream(config) << c;

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  {
    std::unique_ptr<QNOMSApi, ReleaseApi> api(QNOMSApi::CreateOMSApi(config.c_str(), nullptr));
    ASSERT_TRUE(api);
    if (api->Init() == QNOMS_SUCC) api->run();
  }
  testing::internal::GetCapturedStdout();
  std::vector<std::string> errors = logTexts(testing::internal::GetCapturedStderr());
  for (std::string& t : errors) {
    for (size_t p; (p = t.find(dir.path())) != std::string::npos;) t.replace(p, dir.path().size(), "<dir>");
  }
  const std::string file = "<dir>/md/20240103/SHSE_600000.gz";
  const std::vector<std::pair<std::string, long>> want = {
      {"unknown order_type in shse_market_tbt. order_type:X", 3},
      {"unknown trade bsflag in shse_transaction_tbt. bsflag:Z", 1},
      {"3 record(s) of unknown order_type X in shse_market_tbt in data file " + file +
           ", the first stamped 2024-01-03 09:31:00.000000, order number 11 (channel 1): ignored, the book goes on "
           "without them",
       1},
      {"1 record(s) of unknown trade bsflag Z in shse_transaction_tbt in data file " + file +
           ", the first stamped 2024-01-03 09:33:00.000000, trade number 7 (channel 1): not applied to the book",
       1},
      {"4 record(s) of 1 data file(s) of a kind the tick model does not know, each named by its file's line: " + file,
       1},
  };
  for (const auto& w : want) {
    EXPECT_EQ(std::count(errors.begin(), errors.end(), w.first), w.second) << w.first << "\n"
                                                                          << testing::PrintToString(errors);
  }
}


// Counts the order records each stock's strategy receives, by stock code.
class TapeCountingSpi : public QNOMSSpi {
 public:
  std::map<uint64_t, int> orders;
  void onEvent(const char* msg, int) override {
    qn::message_hdr_t hdr;
    std::memcpy(&hdr, msg, sizeof hdr);
    if (hdr.mtype != qn::MSG_SHSE_MARKET_TBT) return;
    qn::msg_shse_market_tbt m;
    std::memcpy(static_cast<void*>(&m), msg + sizeof hdr, sizeof m);
    ++orders[m.shse_code];
  }
};

// One order record of four stocks' files stamped before 1970 (a damaged time) costs that record
// alone: the book leaves it out with its file's line, and every stock replays to its end.
TEST(RefusedAndOutsideLines, OrderRecordWithAnUnreadableTimeCostsItselfAlone) {
  ASSERT_NO_THROW(loadRefData());
  TempDir dir("unreadable-time");
  const uint64_t codes[4] = {600000, 600004, 600006, 600007};
  const int kRecords = 120;  // one a minute from 09:31
  for (uint64_t code : codes) {
    const uint32_t sym = (uint32_t(qn::MKT_SHSE) << 24) | uint32_t(code);
    qn::datawriter::RecordStream day;
    for (int i = 0; i < kRecords; ++i) {
      const int minute = 9 * 60 + 31 + i + (i >= 59 ? 90 : 0);  // past the lunch break from 11:30
      const qn::timeval_t t = qn::timeval_t::make_time(2024, 1, 3, minute / 60, minute % 60, 0);
      qn::msg_shse_market_tbt m;
      m.shse_code = code;
      m.order_channel = 1;
      m.order_time = t;
      if (code == 600004 && i == 30) m.order_time.set_sec(-5);
      m.order_type = 'A';
      m.order_no = i + 1;
      m.order_price = i % 2 ? 10.5 : 10.4;
      m.balance = 100;
      std::memcpy(&m.order_bsflag, i % 2 ? "S" : "B", 1);
      day.add(qn::message_hdr_t(0, sym, qn::MSG_SHSE_MARKET_TBT, t, 0, uint32_t(i + 1)), &m, sizeof m);
    }
    qn::datawriter::writeGzDayFile(dir.file("md") + "/{year}{month}{day}/{symbol}.gz", 2024, 1, 3, sym,
                                   "SHSE_" + std::to_string(code), day.bytes());
  }
  Json::Value c = runConfig(dir, "600000.SH", "2024-01-03 15:00:00");
  for (int i = 1; i < 4; ++i) c["instruments"].append(std::to_string(codes[i]) + ".SH");
  c["orderexec"]["type"] = "tick_match";
  c["orderexec"]["tick_match"] = Json::Value(Json::objectValue);
  const std::string config = dir.file("config.json");
  std::ofstream(config) << c;

  TapeCountingSpi spi;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  {
    std::unique_ptr<QNOMSApi, ReleaseApi> api(QNOMSApi::CreateOMSApi(config.c_str(), nullptr));
    ASSERT_TRUE(api);
    api->RegisterSpi(&spi);
    if (api->Init() == QNOMS_SUCC) {
      api->SubscribeEvent(qn::MSG_SHSE_MARKET_TBT);
      api->run();
    }
  }
  testing::internal::GetCapturedStdout();
  std::vector<std::string> errors = logTexts(testing::internal::GetCapturedStderr());
  for (std::string& t : errors) {
    for (size_t p; (p = t.find(dir.path())) != std::string::npos;) t.replace(p, dir.path().size(), "<dir>");
  }
  for (uint64_t code : codes) EXPECT_EQ(spi.orders[code], kRecords) << code;
  const std::vector<std::string> want = {
      "1 record(s) of shse_market_tbt with an exchange time in order_time the book cannot read (not on the local day "
      "the record was received) in data file <dir>/md/20240103/SHSE_600004.gz, the first received 2024-01-03 "
      "10:01:00.000000, order number 31 (channel 1): not applied to the book",
      "1 record(s) of 1 data file(s) kept out of the book by the tick model (a price, quantity or time no exchange "
      "sends, or a market order with no price to take), each named by its file's line: "
      "<dir>/md/20240103/SHSE_600004.gz"};
  for (const std::string& w : want) {
    EXPECT_EQ(std::count(errors.begin(), errors.end(), w), 1) << w << "\n" << testing::PrintToString(errors);
  }
}

}  // namespace
}  // namespace qnbt::test
