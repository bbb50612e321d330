// End-to-end tests of the engine through its public API: a host creates the engine from a JSON
// file, registers its callbacks, initialises, subscribes, runs and releases, against the
// reference-data fixture in the test database and data files written by the test-data writer.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "QNBasic/QNEnums.h"
#include "QNBasic/QNInstrument.h"
#include "QNBasic/QNMessage.h"
#include "QNBasic/QNSymbol.h"
#include "QNBasic/QNTime.h"
#include "backtest/QNOMSApi.h"
#include "backtest/backtest_autogen.h"
#include "refdata_fixture.h"
#include "support/mongo_server.h"
#include "tools/datawriter/DataWriter.h"

namespace qnbt::test {
namespace {

// What the host saw, in order.
struct Seen {
  enum Kind { Event, Timer };
  Kind kind;
  uint32_t mtype;    // Event: the header's type
  unsigned timerId;  // Timer: the id
  int len;           // Event: the length passed
  qn::timeval_t at;  // the engine's time at the callback
};

// A host's callbacks that records everything and can run a hook on each callback.
class RecordingSpi : public QNOMSSpi {
 public:
  QNOMSApi* api = nullptr;
  std::vector<Seen> seen;
  std::vector<std::string> messages;  // the bytes of each event
  std::function<void(const Seen&)> hook;

  void onEvent(const char* msg, int len) override {
    const auto* hdr = reinterpret_cast<const qn::message_hdr_t*>(msg);
    messages.emplace_back(msg, static_cast<size_t>(len));  // before the hook, which may throw
    record({Seen::Event, static_cast<uint32_t>(hdr->mtype), 0, len, api->GetCurrentTime()});
  }
  void onTimer(unsigned id) override { record({Seen::Timer, 0, id, 0, api->GetCurrentTime()}); }

  std::vector<qn::timeval_t> timesOf(unsigned timerId) const {
    std::vector<qn::timeval_t> out;
    for (const Seen& s : seen) {
      if (s.kind == Seen::Timer && s.timerId == timerId) out.push_back(s.at);
    }
    return out;
  }
  size_t eventsOf(uint32_t mtype) const {
    size_t n = 0;
    for (const Seen& s : seen) n += (s.kind == Seen::Event && s.mtype == mtype);
    return n;
  }

 private:
  void record(const Seen& s) {
    seen.push_back(s);
    if (hook) hook(s);
  }
};

// Ends an engine with Release, as every host must.
struct ReleaseApi {
  void operator()(QNOMSApi* api) const {
    if (api != nullptr) api->Release();
  }
};
typedef std::unique_ptr<QNOMSApi, ReleaseApi> ApiPtr;

qn::timeval_t at(const char* text) { return qn::timeval_t::make_time(text); }

// The engine's reference data: copper (FUT_SHFE_CU, cu2402) trading day and night sessions on
// the weekdays of 2024-01-02 to 2024-01-12, in a database of its own.
const char* const kEngineDb = "engine_test";

void loadEngineRefData() {
  static bool loaded = false;
  if (loaded) return;
  const std::string dir = std::string(QNBT_TEST_DATA_DIR) + "/engine/";
  for (const char* c : {kCalendar, kSessions, kProducts, kMainContract}) {
    MongoServer::instance().load(kEngineDb, c, dir + c + ".json");
  }
  loaded = true;
}

qn::instrument_t cu2402() {
  return qn::instrument_t(qn::stringToSym("FUT_SHFE_CU"), qn::MKT_SHFE, qn::PROD_FUTURE, 202402, 0.0f, qn::RT_NONE,
                          qn::CNY);
}

// The quote times of the standard day: every five minutes of the 2024-01-03 day sessions
// (09:00-10:15, 10:30-11:30, 13:30-15:00), from 09:00 to 14:55.
std::vector<qn::timeval_t> standardQuoteTimes() {
  std::vector<qn::timeval_t> times;
  const int sessions[3][2] = {{9 * 60, 10 * 60 + 15}, {10 * 60 + 30, 11 * 60 + 30}, {13 * 60 + 30, 15 * 60}};
  for (const auto& s : sessions) {
    for (int m = s[0]; m < s[1]; m += 5) times.push_back(qn::timeval_t::make_time(2024, 1, 3, m / 60, m % 60, 0));
  }
  return times;
}

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_THROW(loadEngineRefData());
    std::string tmpl = (boost::filesystem::temp_directory_path() / "qnbt-engine-XXXXXX").string();
    ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
    dir = tmpl;
    quoteTimes = standardQuoteTimes();
    writeQuotes(2024, 1, 3, quoteTimes);
  }

  // The gzip day file of cu2402 quotes at the given times; bid 69990 + i, ask 70010 + i.
  void writeQuotes(int y, int m, int d, const std::vector<qn::timeval_t>& times) const {
    qn::datawriter::writeGzDayFile(dir + "/md/{year}{month}{day}/{symbol}.gz", y, m, d, cu2402().sym, "FUT_SHFE_CU",
                                   quoteRecords(times));
  }
  // The records of those quotes.
  static std::string quoteRecords(const std::vector<qn::timeval_t>& times) {
    qn::datawriter::RecordStream day;
    for (size_t i = 0; i < times.size(); ++i) {
      qn::msg_shfe_qd q;
      q.instr = cu2402();
      q.exchange_time = times[i];
      q.last_trade_price = 70000.0 + double(i);
      q.bid = 69990.0 + double(i);
      q.ask = 70010.0 + double(i);
      q.bid_size = q.ask_size = 5;
      q.total_volume = static_cast<int32_t>(10 * (i + 1));
      q.turnover = 5.0 * q.total_volume * q.last_trade_price;
      q.instr_str.strncpy("cu2402", 6);
      day.add(qn::message_hdr_t(0, cu2402().sym, qn::MSG_SHFE_QD, times[i], 0, static_cast<unsigned>(i + 1)), &q,
              sizeof q);
    }
    return day.bytes();
  }
  void TearDown() override {
    api.reset();
    boost::system::error_code ec;
    boost::filesystem::remove_all(dir, ec);
  }

  // A configured buy of one lot of cu2402 at 70000, sent at `sendTime` (the day's local time).
  static Json::Value copperBuy(const char* sendTime) {
    Json::Value order;
    order["Instrument"] = "cu2402.SHFE";
    order["Side"] = 0;
    order["OrderQty"] = 1;
    order["Price"] = 70000.0;
    order["TimeInForce"] = 3;
    order["OpenClose"] = 1;
    order["SendTime"] = sendTime;
    return order;
  }

  // A run over one day session of copper (cu2402) with gzip day files under dir and direct
  // execution.
  Json::Value baseConfig() const {
    Json::Value c;
    c["reference_data"] = referenceDataConfig(kEngineDb);
    c["start_time"] = "2024-01-03 09:00:00";
    c["end_time"] = "2024-01-03 15:00:00";
    c["instruments"].append("cu2402.SHFE");
    c["report"]["order_file"] = dir + "/orders.csv";
    c["report"]["fill_file"] = dir + "/fills.csv";
    c["report"]["perf_file"] = dir + "/perf.csv";
    c["marketdata"]["data_source"] = "qn";
    c["marketdata"]["qn"]["data_path"] = dir + "/md/{year}{month}{day}/{symbol}.gz";
    c["marketdata"]["qn"]["skip_missing_file"] = true;
    c["orderexec"]["type"] = "direct";
    c["orderexec"]["direct"]["execution_probability"] = 100.0;  // percent
    return c;
  }

  std::string writeConfig(const Json::Value& c, const char* name = "config.json") const {
    const std::string path = dir + "/" + name;
    std::ofstream(path) << c;
    return path;
  }

  // Creates the engine of a configuration and registers spi; the test owns it through api.
  QNOMSApi* create(const Json::Value& c) {
    const std::string path = writeConfig(c);
    logsOf([&] { api.reset(QNOMSApi::CreateOMSApi(path.c_str(), nullptr)); });
    if (api) {
      spi.api = api.get();
      api->RegisterSpi(&spi);
    }
    return api.get();
  }

  // Runs f with standard output and error captured; returns the texts of the log lines of both.
  template <typename F>
  static std::vector<std::string> logsOf(F&& f) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    f();
    std::vector<std::string> out = logTexts(testing::internal::GetCapturedStdout());
    std::vector<std::string> err = logTexts(testing::internal::GetCapturedStderr());
    out.insert(out.end(), err.begin(), err.end());
    return out;
  }
  static bool contains(const std::vector<std::string>& texts, const std::string& text) {
    for (const std::string& t : texts) {
      if (t == text) return true;
    }
    return false;
  }

  std::string dir;
  std::vector<qn::timeval_t> quoteTimes;
  RecordingSpi spi;
  ApiPtr api;
};

TEST(EngineApi, VersionIsBacktestOneZeroZero) {
  EXPECT_STREQ(QNOMSApi::GetApiVersion(), "backtest.1.0.0");
}

// A configuration the engine refuses gives no object, whatever the reason.
TEST_F(Engine, RefusedConfigurationsGiveNoObject) {
  struct Case {
    const char* name;
    std::function<void(Json::Value&)> change;
    const char* logged;  // a log text of the refusal, or empty
  };
  const std::vector<Case> cases = {
      {"no reference data", [](Json::Value& c) { c.removeMember("reference_data"); },
       "reference_data in config is error."},
      {"bad start time", [](Json::Value& c) { c["start_time"] = "yesterday"; }, ""},
      {"unknown data source", [](Json::Value& c) { c["marketdata"]["data_source"] = "ftp"; },
       "data_source in marketdata not valid. ftp; marketdata.data_source takes \"qn\" (gzip day files) or "
       "\"qndatasource\" (monthly tar archives)"},
      {"unknown execution type", [](Json::Value& c) { c["orderexec"]["type"] = "dark_pool"; },
       "order exec type dark_pool not valid. valid types: none, direct, snapshot_match, tick_match"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Json::Value c = baseConfig();
    k.change(c);
    std::vector<std::string> logs;
    logs = logsOf([&] { api.reset(QNOMSApi::CreateOMSApi(writeConfig(c).c_str(), nullptr)); });
    EXPECT_EQ(api.get(), nullptr);
    if (*k.logged) {
      EXPECT_TRUE(contains(logs, k.logged)) << k.logged;
    }
  }
}

// A database that stops answering in the middle of a conversation (here: right after the
// connection handshake) refuses the configuration within the connection time-outs instead of
// holding the host for minutes.
TEST_F(Engine, DatabaseThatStopsAnsweringGivesNoObject) {
  Json::Value config = baseConfig();
  // A server of this test's own: the pause must not reach the tests that share the program's.
  // It holds the engine's documents, so whichever query the pause lands on is a real one.
  std::unique_ptr<MongoServer> own;
  ASSERT_NO_THROW(own = MongoServer::startOwn());
  MongoServer& server = *own;
  const std::string refDir = std::string(QNBT_TEST_DATA_DIR) + "/engine/";
  for (const char* c : {kCalendar, kSessions, kProducts, kMainContract}) server.load(kEngineDb, c, refDir + c + ".json");
  PausingProxy proxy(server);
  config["reference_data"]["db"]["uri"] = proxy.uri();
  const std::string path = writeConfig(config);
  // Whatever happens below, the server goes on again (and a hang ends) after a minute.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) server.resume();
  });
  QNOMSApi* created = nullptr;
  const auto logs = logsOf([&] { created = QNOMSApi::CreateOMSApi(path.c_str(), nullptr); });
  {
    std::lock_guard<std::mutex> lock(m);
    done = true;
  }
  cv.notify_one();
  watchdog.join();
  EXPECT_TRUE(proxy.paused());
  EXPECT_EQ(created, nullptr);
  if (created != nullptr) created->Release();
  const std::string failed = std::string("connection reference data db fail. ") + kEngineDb + ".";
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [&](const std::string& l) { return l.rfind(failed, 0) == 0; }))
      << testing::PrintToString(logs);
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back().rfind("Parsing config file:" + path + " failed.", 0), 0u) << logs.back();
}

TEST_F(Engine, MissingConfigurationFileGivesNoObject) {
  QNOMSApi* created = nullptr;
  logsOf([&] { created = QNOMSApi::CreateOMSApi((dir + "/absent.json").c_str(), nullptr); });
  EXPECT_EQ(created, nullptr);
}

TEST_F(Engine, ClockShowsMidnightOfStartDateUntilTheFirstMessage) {
  ASSERT_NE(create(baseConfig()), nullptr);
  EXPECT_EQ(api->GetCurrentTime(), at("2024-01-03"));
  // The engine's clock is the time of the whole process, log lines included.
  EXPECT_EQ(qn::timeval_t::now(), at("2024-01-03"));
}

TEST_F(Engine, ReleaseGivesTheSystemClockBackOnce) {
  ASSERT_NE(create(baseConfig()), nullptr);
  ASSERT_EQ(qn::timeval_t::now(), at("2024-01-03"));
  QNOMSApi* engine = api.release();
  engine->Release();
  // A careless host releasing twice frees nothing twice (the sanitizer build would tell).
  engine->Release();
  const qn::timeval_t now = qn::timeval_t::now();
  const qn::timeval_t sys = qn::timeval_t::system_now();
  EXPECT_LE(std::llabs(now.to_microsec() - sys.to_microsec()), 5000000);
}

// The files of this test's directory that the process holds open.
size_t openFilesUnder(const std::string& dir) {
  const std::string root = boost::filesystem::canonical(dir).string() + "/";
  size_t n = 0;
  boost::system::error_code ec;
  for (boost::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    const boost::filesystem::path target = boost::filesystem::read_symlink(it->path(), ec);
    if (!ec && target.string().compare(0, root.size(), root) == 0) ++n;
  }
  return n;
}

// Release frees the whole engine, the open data files included, whatever the replay left in
// the merge: streams still waiting there (the admission's daily timer, configured orders to
// come, an exchange-neutral stream with a queued snapshot) refer back to the components that
// hold the merge.
TEST_F(Engine, ReleaseClosesTheDataFilesWhateverTheReplayLeftInTheMerge) {
  struct Case {
    const char* name;
    std::function<void(Json::Value&)> change;
    bool stopReplayAt10;  // a callback throws at the 10:00 quote and so ends the replay
  };
  const std::vector<Case> cases = {
      {"daily reset of the admission still to come",
       [](Json::Value& c) { c["end_time"] = "2024-01-04 15:00:00"; }, false},
      {"configured order still to come",
       [](Json::Value& c) {
         Json::Value order = copperBuy("2024-01-03 14:00:00");
         order["StrategyType"] = "direct";
         c["orders"].append(order);
       },
       false},
      {"replay ended by an exception with a snapshot queued", [](Json::Value&) {}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Json::Value c = baseConfig();
    k.change(c);
    ASSERT_NE(create(c), nullptr);
    spi.hook = [&](const Seen& s) {
      if (k.stopReplayAt10 && s.kind == Seen::Event && s.at == at("2024-01-03 10:00:00")) {
        throw std::runtime_error("strategy failed");
      }
    };
    std::vector<std::string> logs;
    logs = logsOf([&] {
      ASSERT_EQ(api->Init(), QNOMS_SUCC);
      if (k.stopReplayAt10) {
        ASSERT_EQ(api->SubscribeEvent(qn::MSG_QN_SNAPSHOT_DATA), QNOMS_SUCC);
        ASSERT_EQ(api->SubscribeEvent(qn::MSG_SHFE_QD), QNOMS_SUCC);
        api->run();
      }
    });
    if (k.stopReplayAt10) {
      EXPECT_TRUE(contains(logs, "stream run occur exception: strategy failed"));
      EXPECT_EQ(api->GetRunResult(), QNRUN_FAILED_EXCEPTION);
    }
    // The day file of cu2402, and the three report files until a run ends: a stopped one may
    // resume, and keeps them until the engine is released.
    EXPECT_EQ(openFilesUnder(dir), 4u);
    logsOf([&] { api.reset(); });
    EXPECT_EQ(openFilesUnder(dir), 0u);
    spi.hook = nullptr;
    spi.seen.clear();
  }
}

const char* const kNotInitialized =
    "run() replays nothing: the engine is not initialized; call Init() and check that it succeeds";

TEST_F(Engine, RunBeforeInitOnlyLogsNotInitialized) {
  ASSERT_NE(create(baseConfig()), nullptr);
  const auto logs = logsOf([&] {
    api->SubscribeTimer(60000, qn::timeval_t::earliest, qn::timeval_t::latest);
    api->SubscribeEvent(qn::MSG_TIMEOUT);
    api->run();
  });
  EXPECT_TRUE(contains(logs, kNotInitialized)) << testing::PrintToString(logs);
  EXPECT_TRUE(spi.seen.empty());
  EXPECT_EQ(api->GetRunResult(), QNRUN_NOT_RUN);
}

// A run that replayed to its end leaves nothing to replay: a second run() delivers nothing and
// says so, and its result tells the host that it replayed nothing. A run stopped by an
// exception is resumed by the next run() instead.
TEST_F(Engine, RunAfterAWholeReplayReplaysNothingAndAStoppedOneResumes) {
  ASSERT_NE(create(baseConfig()), nullptr);
  ASSERT_EQ(api->SubscribeEvent(qn::MSG_SHFE_QD), QNOMS_SUCC);
  bool thrown = false;
  spi.hook = [&](const Seen& s) {
    if (!thrown && s.kind == Seen::Event && s.at == at("2024-01-03 10:00:00")) {
      thrown = true;
      throw std::runtime_error("strategy failed");
    }
  };
  logsOf([&] {
    ASSERT_EQ(api->Init(), QNOMS_SUCC);
    api->run();
  });
  EXPECT_EQ(api->GetRunResult(), QNRUN_FAILED_EXCEPTION);
  logsOf([&] { api->run(); });
  EXPECT_EQ(api->GetRunResult(), QNRUN_COMPLETE);
  EXPECT_EQ(spi.eventsOf(qn::MSG_SHFE_QD), quoteTimes.size());
  spi.seen.clear();
  const auto logs = logsOf([&] { api->run(); });
  EXPECT_TRUE(spi.seen.empty());
  EXPECT_EQ(api->GetRunResult(), QNRUN_NOT_RUN);
  EXPECT_TRUE(contains(logs, "run() replays nothing: this engine has already run to its end; make a new one for "
                             "another run"))
      << testing::PrintToString(logs);
}

// A sound run is complete whatever its end time, also when the window ends after the day's
// switch (19:00) on the calendar's last trading day, where the trading day of the end is none:
// the end-of-run walk over the window's days stops where the readers' does.
TEST_F(Engine, RunEndingAfterTheSwitchOnTheCalendarsLastDayIsComplete) {
  const std::vector<qn::timeval_t> times = {at("2024-01-12 09:00:00"), at("2024-01-12 10:00:00"),
                                            at("2024-01-12 14:55:00")};
  writeQuotes(2024, 1, 12, times);
  for (const char* end : {"2024-01-12 15:00:00", "2024-01-12 18:59:59", "2024-01-12 19:30:00",
                          "2024-01-12 23:59:59"}) {
    SCOPED_TRACE(end);
    Json::Value c = baseConfig();
    c["start_time"] = "2024-01-12 09:00:00";
    c["end_time"] = end;
    ASSERT_NE(create(c), nullptr);
    ASSERT_EQ(api->SubscribeEvent(qn::MSG_SHFE_QD), QNOMS_SUCC);
    const auto logs = logsOf([&] {
      ASSERT_EQ(api->Init(), QNOMS_SUCC);
      api->run();
    });
    EXPECT_EQ(api->GetRunResult(), QNRUN_COMPLETE) << testing::PrintToString(logs);
    EXPECT_EQ(spi.eventsOf(qn::MSG_SHFE_QD), times.size());
    for (const std::string& l : logs) EXPECT_EQ(l.find("failed"), std::string::npos) << l;
    spi.seen.clear();
    api.reset();
  }
}

// A report line that cannot be written (a full disk) fails the run: the replay goes on to its
// end, the line names the file once, and the result says the reports are not whole.
TEST_F(Engine, AReportFileThatCannotBeWrittenFailsTheRun) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  for (const char* key : {"order_file", "fill_file"}) {
    SCOPED_TRACE(key);
    Json::Value c = baseConfig();
    c["orders"].append(copperBuy("2024-01-03 10:00:00"));
    c["report"][key] = "/dev/full";
    ASSERT_NE(create(c), nullptr);
    ASSERT_EQ(api->SubscribeEvent(qn::MSG_SHFE_QD), QNOMS_SUCC);
    const auto logs = logsOf([&] {
      ASSERT_EQ(api->Init(), QNOMS_SUCC);
      api->run();
    });
    EXPECT_EQ(api->GetRunResult(), QNRUN_FAILED_REPORT);
    EXPECT_EQ(spi.eventsOf(qn::MSG_SHFE_QD), quoteTimes.size());  // the replay went on to its end
    size_t naming = 0;
    for (const std::string& l : logs) naming += l.find("write to report file /dev/full failed") == 0;
    EXPECT_EQ(naming, 1u) << testing::PrintToString(logs);
    spi.seen.clear();
    api.reset();
  }
}

TEST_F(Engine, SecondInitLogsAlreadyInitializedAndSucceeds) {
  ASSERT_NE(create(baseConfig()), nullptr);
  int first = -1, second = -1;
  logsOf([&] { first = api->Init(); });
  const auto logs = logsOf([&] { second = api->Init(); });
  EXPECT_EQ(first, QNOMS_SUCC);
  EXPECT_EQ(second, QNOMS_SUCC);
  EXPECT_TRUE(contains(logs, "already initialized"));
}

// Timers are streams of the replay: they fire at their times on the simulated clock, in order
// with everything else, and the host's onTimer sees the firing time as the current time.
TEST_F(Engine, TimersFireOnTheSimulatedClock) {
  ASSERT_NE(create(baseConfig()), nullptr);
  unsigned periodic = 0, once = 0, refused = 1;
  logsOf([&] {
    periodic = api->SubscribeTimer(30 * 60 * 1000, at("2024-01-03 13:00:00"), qn::timeval_t::latest);
    once = api->SubscribeSpecifiedTimer(at("2024-01-03 10:20:00"));
    refused = api->SubscribeSpecifiedTimer(at("2024-01-03 16:00:00"));  // after the end
    ASSERT_EQ(api->Init(), QNOMS_SUCC);
    api->run();
  });
  EXPECT_EQ(periodic, 1u);
  EXPECT_EQ(once, 2u);
  EXPECT_EQ(refused, 0u);
  EXPECT_EQ(spi.timesOf(periodic),
            (std::vector<qn::timeval_t>{at("2024-01-03 13:30:00"), at("2024-01-03 14:00:00"),
                                        at("2024-01-03 14:30:00"), at("2024-01-03 15:00:00")}));
  EXPECT_EQ(spi.timesOf(once), std::vector<qn::timeval_t>{at("2024-01-03 10:20:00")});
  EXPECT_EQ(api->GetCurrentTime(), at("2024-01-03 15:00:00"));
}

TEST_F(Engine, UnsubscribedTimerNoLongerCallsTheHost) {
  ASSERT_NE(create(baseConfig()), nullptr);
  unsigned id = 0;
  logsOf([&] {
    id = api->SubscribeTimer(60 * 60 * 1000, at("2024-01-03 09:00:00"), qn::timeval_t::latest);
    spi.hook = [&](const Seen& s) {
      if (s.kind == Seen::Timer && s.at == at("2024-01-03 11:00:00")) api->UnSubscribeTimer(id);
    };
    api->Init();
    api->run();
  });
  EXPECT_EQ(spi.timesOf(id), (std::vector<qn::timeval_t>{at("2024-01-03 10:00:00"), at("2024-01-03 11:00:00")}));
  EXPECT_EQ(api->GetRunResult(), QNRUN_COMPLETE);
}

TEST_F(Engine, SubscribedTimeoutsReachOnEventBeforeTheTimerCallback) {
  ASSERT_NE(create(baseConfig()), nullptr);
  logsOf([&] {
    api->SubscribeSpecifiedTimer(at("2024-01-03 10:00:00"));
    EXPECT_EQ(api->SubscribeEvent(qn::MSG_TIMEOUT), QNOMS_SUCC);
    api->Init();
    api->run();
  });
  ASSERT_EQ(spi.seen.size(), 2u);
  EXPECT_EQ(spi.seen[0].kind, Seen::Event);
  EXPECT_EQ(spi.seen[0].mtype, uint32_t(qn::MSG_TIMEOUT));
  EXPECT_EQ(spi.seen[0].len, 64);
  EXPECT_EQ(spi.seen[1].kind, Seen::Timer);
}

TEST_F(Engine, WithoutRegisteredCallbacksTheReplayRunsAndForwardsNothing) {
  ASSERT_NE(create(baseConfig()), nullptr);
  api->RegisterSpi(nullptr);
  std::vector<std::string> logs;
  logs = logsOf([&] {
    api->SubscribeSpecifiedTimer(at("2024-01-03 10:00:00"));
    api->SubscribeEvent(qn::MSG_TIMEOUT);
    api->Init();
    api->run();
  });
  EXPECT_TRUE(spi.seen.empty());
  EXPECT_TRUE(contains(logs, "run finished."));
  EXPECT_EQ(api->GetCurrentTime(), quoteTimes.back());
}

// The host sequence on recorded quotes: every quote of the day file reaches onEvent whole, in
// time order, with the clock at its time; the timer interleaves by time.
TEST_F(Engine, QuotesAndTimersReachTheHostInTimeOrder) {
  ASSERT_NE(create(baseConfig()), nullptr);
  unsigned timerId = 0;
  logsOf([&] {
    ASSERT_EQ(api->Init(), QNOMS_SUCC);
    ASSERT_EQ(api->SubscribeEvent(qn::MSG_SHFE_QD), QNOMS_SUCC);
    timerId = api->SubscribeSpecifiedTimer(at("2024-01-03 10:02:30"));
    api->run();
  });
  std::vector<qn::timeval_t> quotes;
  qn::timeval_t previous;
  for (size_t i = 0; i < spi.seen.size(); ++i) {
    const Seen& s = spi.seen[i];
    EXPECT_LE(previous, s.at);
    previous = s.at;
    if (s.kind == Seen::Timer) continue;
    EXPECT_EQ(s.len, int(sizeof(qn::message_hdr_t) + sizeof(qn::msg_shfe_qd)));
    quotes.push_back(s.at);
  }
  EXPECT_EQ(quotes, quoteTimes);
  EXPECT_EQ(spi.timesOf(timerId), std::vector<qn::timeval_t>{at("2024-01-03 10:02:30")});
  const auto* last = reinterpret_cast<const qn::common::CompactMsg<qn::msg_shfe_qd>*>(spi.messages.back().data());
  EXPECT_EQ(last->body.instr, cu2402());
  EXPECT_DOUBLE_EQ(last->body.last_trade_price, 70000.0 + double(quoteTimes.size() - 1));
}

// Without any data file of the run there is nothing to replay: Init says so and the engine
// stays uninitialised.
TEST_F(Engine, InitWithoutMarketDataGivesNoDataAndRunStaysRefused) {
  boost::filesystem::remove_all(dir + "/md");
  ASSERT_NE(create(baseConfig()), nullptr);
  int result = -1;
  const auto logs = logsOf([&] {
    result = api->Init();
    api->run();
  });
  EXPECT_EQ(result, QNOMS_ERR_NO_DATA);
  EXPECT_TRUE(contains(logs, "no available market data"));
  EXPECT_TRUE(contains(logs, kNotInitialized));
}

// The lines about the market data a run could not use: a refused reader names the instrument as
// the user wrote it; the end of run counts the files that could not be read, each with what was
// wrong with it, and says when nothing was replayed at all. A file cut short gives the quotes
// before the cut and does not fail the run.
TEST_F(Engine, MarketDataTroublesAreNamedAtInitAndAtTheEndOfTheRun) {
  const std::string day = dir + "/md/20240103/FUT_SHFE_CU.gz";
  enum class Day { kGzip, kNone, kText, kZstd, kCut };
  struct Case {
    const char* name;
    Day content;
    int init;
    int runResult;  // GetRunResult after run(): a run that replayed nothing has failed
    std::vector<std::string> lines;  // expected, each the beginning of one line
  };
  const std::vector<Case> cases = {
      {"AllWell", Day::kGzip, QNOMS_SUCC, QNRUN_COMPLETE, {}},
      {"NoData", Day::kNone, QNOMS_ERR_NO_DATA, QNRUN_NOT_RUN, {"create stream fail. instrument cu2402.SHFE (FUT_SHFE_"}},
      {"NotGzip",
       Day::kText,
       QNOMS_SUCC,
       QNRUN_FAILED_NO_DATA,
       {"1 data file(s) could not be read during the replay: " + day + " (not compressed data)",
        "replayed no market data from 2024-01-03 09:00:00 to 2024-01-03 15:00:00"}},
      {"ZstdInAGzipPath",
       Day::kZstd,
       QNOMS_SUCC,
       QNRUN_FAILED_NO_DATA,
       {"1 data file(s) could not be read during the replay: " + day + " (zstd data in a gzip path)",
        "replayed no market data from 2024-01-03 09:00:00 to 2024-01-03 15:00:00"}},
      {"CutShort",
       Day::kCut,
       QNOMS_SUCC,
       QNRUN_COMPLETE,
       {"data file " + day + " is cut: its gzip data ends inside the member at byte 0; ",
        "1 data file(s) could not be read during the replay: " + day + " (cut short)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::filesystem::remove_all(dir + "/md");
    if (c.content != Day::kNone) writeQuotes(2024, 1, 3, quoteTimes);
    if (c.content == Day::kText) std::ofstream(day, std::ios::trunc) << "these are not the quotes you are looking for";
    if (c.content == Day::kZstd) qn::datawriter::writeFile(day, qn::datawriter::zstdBytes(quoteRecords(quoteTimes)));
    if (c.content == Day::kCut) {
      const std::string gz = qn::datawriter::gzipBytes(quoteRecords(quoteTimes));
      qn::datawriter::writeFile(day, gz.substr(0, gz.size() * 4 / 10));
    }
    ASSERT_NE(create(baseConfig()), nullptr);
    int result = -1;
    const auto logs = logsOf([&] {
      result = api->Init();
      api->run();
    });
    EXPECT_EQ(result, c.init);
    EXPECT_EQ(api->GetRunResult(), c.runResult);
    for (const std::string& want : c.lines) {
      bool found = false;
      for (const std::string& l : logs) found = found || l.compare(0, want.size(), want) == 0;
      EXPECT_TRUE(found) << want << "\n" << testing::PrintToString(logs);
    }
    for (const std::string& l : logs) {
      if (c.lines.empty()) {
        EXPECT_EQ(l.find("could not be read during the replay"), std::string::npos) << l;
        EXPECT_EQ(l.find("replayed no market data"), std::string::npos) << l;
      }
    }
    api.reset();
  }
}

// Where the replay knows that an instrument's records of a day stop before the day ends (its file
// is cut), the snapshot model fills nothing from the book before the cut: a market order is
// rejected with one line naming the instrument, the time its records stopped and why, and a
// limit order rests (and expires with the day). Quotes that simply stop (a sound file ending at
// 11:03) leave the book as it stands: both orders fill at its bid.
TEST_F(Engine, NoFillFromTheBookBeforeACutFile) {
  std::vector<qn::timeval_t> morning, afternoon;
  for (const qn::timeval_t& t : quoteTimes) (t < at("2024-01-03 11:03:19.4") ? morning : afternoon).push_back(t);
  morning.push_back(at("2024-01-03 11:03:19.4"));
  std::vector<qn::timeval_t> nextDay;
  for (const qn::timeval_t& t : quoteTimes) nextDay.push_back(t + qn::timeval_t(86400, 0));
  writeQuotes(2024, 1, 4, nextDay);
  const std::string day = dir + "/md/20240103/FUT_SHFE_CU.gz";
  const std::string lastBid = std::to_string(69990 + int(morning.size()) - 1);
  Json::Value c = baseConfig();
  c["end_time"] = "2024-01-04 15:00:00";
  c["orderexec"]["type"] = "snapshot_match";
  c["orderexec"]["snapshot_match"] = Json::Value(Json::objectValue);
  for (const double price : {0.0, 69000.0}) {
    Json::Value order = copperBuy("2024-01-03 14:00:00");
    order["Side"] = 1;
    order["Price"] = price;
    order["StrategyType"] = "direct";
    c["orders"].append(order);
  }
  for (const bool cut : {true, false}) {
    SCOPED_TRACE(cut ? "cut" : "sound");
    const std::string whole = qn::datawriter::gzipBytes(quoteRecords(morning));
    qn::datawriter::writeFile(
        day, cut ? whole + qn::datawriter::gzipBytes(quoteRecords(afternoon)).substr(0, 5) : whole);
    ASSERT_NE(create(c), nullptr);
    const auto logs = logsOf([&] {
      ASSERT_EQ(api->Init(), QNOMS_SUCC);
      api->run();
    });
    EXPECT_EQ(api->GetRunResult(), QNRUN_COMPLETE);
    std::vector<std::string> noQuote, fills;
    for (const std::string& l : logs) {
      if (l.compare(0, 12, "no quote of ") == 0) noQuote.push_back(l);
    }
    std::ifstream in(dir + "/fills.csv");
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> f;
      std::istringstream fields(line);
      for (std::string cell; std::getline(fields, cell, ',');) f.push_back(cell);
      ASSERT_GE(f.size(), 5u) << line;
      fills.push_back(f[4]);
    }
    if (cut) {
      ASSERT_EQ(noQuote.size(), 1u) << testing::PrintToString(logs);
      const std::string head = "no quote of cu2402 since 11:03:19.400: its data file " + day +
                               " is cut; a market order needs one; strategy order ";
      EXPECT_EQ(noQuote[0].compare(0, head.size(), head), 0) << noQuote[0];
      const std::string tail = ", SELL 1 cu2402 at 2024-01-03 14:00:00) rejected";
      EXPECT_TRUE(noQuote[0].size() > tail.size() &&
                  noQuote[0].compare(noQuote[0].size() - tail.size(), tail.size(), tail) == 0)
          << noQuote[0];
      EXPECT_TRUE(fills.empty()) << testing::PrintToString(fills);
    } else {
      EXPECT_TRUE(noQuote.empty()) << testing::PrintToString(noQuote);
      EXPECT_EQ(fills, (std::vector<std::string>{lastBid, lastBid}));
    }
    api.reset();
  }
}

// Lowers the calling thread's effective capabilities that let root read any file, for as long as
// it lives: a file without read permission is then unreadable to a test run as root too. (The
// engine opens its data files on the thread that runs it.)
class WithoutReadOverride {
 public:
  WithoutReadOverride() {
    if (syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2];
    std::memcpy(lowered, saved_, sizeof lowered);
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    lowered_ = syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~WithoutReadOverride() {
    if (lowered_) syscall(SYS_capset, &header_, saved_);
  }
  WithoutReadOverride(const WithoutReadOverride&) = delete;
  WithoutReadOverride& operator=(const WithoutReadOverride&) = delete;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool lowered_ = false;
};

// Every way the replay learns that a day's records are lost ends a market order of that day in
// one line that names the file and what happened to it, in the user's words: cut, damaged at a
// byte, or cannot be opened with the system's reason; never a decoder's error text or a source
// path. A file that cannot be opened leaves the day without any quote: its market order says so
// ("yet") with the reason, on the replay's first day as on a later one.
TEST_F(Engine, MarketOrderAfterALossNamesTheFileAndWhatHappenedToIt) {
  std::vector<qn::timeval_t> morning, afternoon, nextDay;
  for (const qn::timeval_t& t : quoteTimes) (t < at("2024-01-03 11:03:19.4") ? morning : afternoon).push_back(t);
  morning.push_back(at("2024-01-03 11:03:19.4"));
  for (const qn::timeval_t& t : quoteTimes) nextDay.push_back(t + qn::timeval_t(86400, 0));
  const std::string day3 = dir + "/md/20240103/FUT_SHFE_CU.gz";
  const std::string day4 = dir + "/md/20240104/FUT_SHFE_CU.gz";
  enum class Loss { kCut, kDamaged, kUnframed, kNotCompressed, kDirectory, kFirstDayDirectory, kUnreadable };
  struct Case {
    const char* name;
    Loss loss;
    const char* orderAt;
    std::string head;  // the line up to the order's name
  };
  const std::string morningWhole = qn::datawriter::gzipBytes(quoteRecords(morning));
  const std::string afternoonGz = qn::datawriter::gzipBytes(quoteRecords(afternoon));
  qn::datawriter::RecordStream noRecord;
  noRecord.garbage(1 << 20);
  const Case cases[] = {
      {"Cut", Loss::kCut, "2024-01-03 14:00:00",
       "no quote of cu2402 since 11:03:19.400: its data file " + day3 + " is cut; a market order needs one; "},
      // The damaged member starts right after the whole one: the byte is counted from the file's start.
      {"DamagedPartWay", Loss::kDamaged, "2024-01-03 14:00:00",
       "no quote of cu2402 since 11:03:19.400: its data file " + day3 + " is damaged at byte "},
      // A megabyte in which no record can be framed, in sound compressed data.
      {"NoRecordFramedPartWay", Loss::kUnframed, "2024-01-03 14:00:00",
       "no quote of cu2402 since 11:03:19.400: its data file " + day3 + " is damaged at byte " +
           std::to_string(quoteRecords(morning).size()) +
           " of the decompressed data; a market order needs one; "},
      {"NotCompressed", Loss::kNotCompressed, "2024-01-04 10:00:00",
       "no quote of cu2402 yet: its data file " + day4 + " could not be read (not compressed data); a market order "
       "needs one; "},
      {"DirectoryAtALaterDay", Loss::kDirectory, "2024-01-04 10:00:00",
       "no quote of cu2402 yet: its data file " + day4 + " cannot be opened: Is a directory; a market order needs "
       "one; "},
      {"DirectoryAtTheFirstDay", Loss::kFirstDayDirectory, "2024-01-03 10:00:00",
       "no quote of cu2402 yet: its data file " + day3 + " cannot be opened: Is a directory; a market order needs "
       "one; "},
      {"UnreadableFile", Loss::kUnreadable, "2024-01-04 10:00:00",
       "no quote of cu2402 yet: its data file " + day4 + " cannot be opened: Permission denied; a market order "
       "needs one; "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    boost::filesystem::remove_all(dir + "/md");
    writeQuotes(2024, 1, 3, quoteTimes);
    writeQuotes(2024, 1, 4, nextDay);
    std::string damaged = afternoonGz;
    switch (k.loss) {
      case Loss::kCut:
        qn::datawriter::writeFile(day3, morningWhole + afternoonGz.substr(0, 5));
        break;
      case Loss::kDamaged:
        // Deflate data that no decoder takes, past the member's header.
        for (size_t i = 20; i < 60 && i < damaged.size(); ++i) damaged[i] = '\xff';
        qn::datawriter::writeFile(day3, morningWhole + damaged);
        break;
      case Loss::kUnframed:
        qn::datawriter::writeFile(
            day3, qn::datawriter::gzipBytes(quoteRecords(morning) + noRecord.bytes() + quoteRecords(afternoon)));
        break;
      case Loss::kNotCompressed:
        qn::datawriter::writeFile(day4, "these are not the quotes you are looking for");
        break;
      case Loss::kDirectory:
        boost::filesystem::remove(day4);
        boost::filesystem::create_directory(day4);
        break;
      case Loss::kFirstDayDirectory:
        boost::filesystem::remove(day3);
        boost::filesystem::create_directory(day3);
        break;
      case Loss::kUnreadable:
        boost::filesystem::permissions(day4, boost::filesystem::no_perms);
        break;
    }
    Json::Value c = baseConfig();
    c["end_time"] = "2024-01-04 15:00:00";
    c["orderexec"]["type"] = "snapshot_match";
    c["orderexec"]["snapshot_match"] = Json::Value(Json::objectValue);
    Json::Value order = copperBuy(k.orderAt);
    order["Side"] = 1;
    order["Price"] = 0.0;
    order["StrategyType"] = "direct";
    c["orders"].append(order);
    ASSERT_NE(create(c), nullptr);
    std::unique_ptr<WithoutReadOverride> unprivileged;
    if (k.loss == Loss::kUnreadable) {
      unprivileged.reset(new WithoutReadOverride);
      if (std::ifstream(day4).is_open()) {
        unprivileged.reset();
        api.reset();
        std::cout << "[  SKIPPED ] " << k.name << ": this process reads a file without read permission\n";
        continue;
      }
    }
    const auto logs = logsOf([&] {
      ASSERT_EQ(api->Init(), QNOMS_SUCC);
      api->run();
    });
    unprivileged.reset();
    std::vector<std::string> noQuote;
    for (const std::string& l : logs) {
      if (l.compare(0, 12, "no quote of ") == 0) noQuote.push_back(l);
    }
    ASSERT_EQ(noQuote.size(), 1u) << testing::PrintToString(logs);
    const std::string& line = noQuote[0];
    EXPECT_EQ(line.compare(0, k.head.size(), k.head), 0) << line;
    if (k.loss == Loss::kDamaged) {
      // A byte within the damaged member, and nothing between it and the rest of the line.
      const size_t end = line.find(';', k.head.size());
      ASSERT_NE(end, std::string::npos) << line;
      const std::string byte = line.substr(k.head.size(), end - k.head.size());
      ASSERT_FALSE(byte.empty()) << line;
      EXPECT_EQ(byte.find_first_not_of("0123456789"), std::string::npos) << line;
      EXPECT_GE(std::stoul(byte), morningWhole.size()) << line;
      EXPECT_LT(std::stoul(byte), morningWhole.size() + damaged.size()) << line;
      EXPECT_EQ(line.compare(end, 29, "; a market order needs one; s"), 0) << line;
    }
    const std::string tail = std::string(", SELL 1 cu2402 at ") + k.orderAt + ") rejected";
    EXPECT_TRUE(line.size() > tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0) << line;
    // The user's words alone: no decoder's error text, no source file.
    EXPECT_EQ(line.find(".cpp"), std::string::npos) << line;
    EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
    EXPECT_EQ(line.find('['), std::string::npos) << line;
    api.reset();
    if (k.loss == Loss::kUnreadable) boost::filesystem::permissions(day4, boost::filesystem::owner_all);
  }
}

// An order that reaches snapshot_match at the microsecond of a quote meets the book of that quote:
// the replayed records of a time come before the orders and timeouts of that time. The 09:55 quote offers
// 70021, the 10:00 quote 70022; a buy at 70022 arriving at 10:00:00 fills at 70022, where it would
// take 70021 had it come before the quote, as the buy a second earlier does.
TEST_F(Engine, AnOrderArrivingAtAQuotesMicrosecondMeetsTheBookOfThatQuote) {
  Json::Value c = baseConfig();
  c["orderexec"]["type"] = "snapshot_match";
  c["orderexec"]["snapshot_match"] = Json::Value(Json::objectValue);
  c["order_delay"] = 0;
  const std::pair<const char*, double> orders[] = {{"2024-01-03 09:59:59", 70021.0}, {"2024-01-03 10:00:00", 70022.0}};
  for (const auto& o : orders) {
    Json::Value order = copperBuy(o.first);
    order["Price"] = o.second;
    order["StrategyType"] = "direct";
    c["orders"].append(order);
  }
  ASSERT_NE(create(c), nullptr);
  unsigned timerId = 0;
  logsOf([&] {
    ASSERT_EQ(api->Init(), QNOMS_SUCC);
    ASSERT_EQ(api->SubscribeEvent(qn::MSG_SHFE_QD), QNOMS_SUCC);
    timerId = api->SubscribeSpecifiedTimer(at("2024-01-03 10:00:00"));
    api->run();
  });
  // A timer of the quote's microsecond fires after the quote, as the order arrives after it.
  std::vector<std::string> atTen;
  for (const Seen& s : spi.seen) {
    if (s.at != at("2024-01-03 10:00:00")) continue;
    if (s.kind == Seen::Timer && s.timerId == timerId) atTen.push_back("timer");
    if (s.kind == Seen::Event && s.mtype == qn::MSG_SHFE_QD) atTen.push_back("quote");
  }
  EXPECT_EQ(atTen, (std::vector<std::string>{"quote", "timer"}));
  std::vector<std::string> fills;
  std::ifstream in(dir + "/fills.csv");
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string cell; std::getline(fields, cell, ',');) f.push_back(cell);
    ASSERT_GE(f.size(), 5u) << line;
    fills.push_back(f[4]);
  }
  EXPECT_EQ(fills, (std::vector<std::string>{"70021", "70022"}));
}

// A group whose data cannot be opened fails Init after the earlier groups' readers joined the
// merge. Init may be tried again once the data is there; the earlier groups must then not be
// added a second time, or their quotes would be replayed twice.
TEST_F(Engine, InitRetriedAfterAFailedGroupReplaysEachGroupOnce) {
  Json::Value c = baseConfig();
  c["instruments"].append("al2402.SHFE");
  c["md_al"]["data_source"] = "qn";
  c["md_al"]["qn"]["data_path"] = dir + "/md_al/{year}{month}{day}/{symbol}.gz";
  c["md_al"]["qn"]["skip_missing_file"] = false;
  c["marketdata_instr_map"]["md_al"].append("al2402.SHFE");
  ASSERT_NE(create(c), nullptr);
  ASSERT_EQ(api->SubscribeEvent(qn::MSG_SHFE_QD), QNOMS_SUCC);
  int first = -1;
  const auto logs = logsOf([&] { first = api->Init(); });
  ASSERT_EQ(first, QNOMS_ERR_NO_DATA) << testing::PrintToString(logs);

  // The missing day appears (an empty day file), and Init is tried again.
  qn::datawriter::writeGzDayFile(dir + "/md_al/{year}{month}{day}/{symbol}.gz", 2024, 1, 3,
                                 qn::stringToSym("FUT_SHFE_AL"), "FUT_SHFE_AL", std::string());
  int second = -1;
  logsOf([&] { second = api->Init(); });
  ASSERT_EQ(second, QNOMS_SUCC);
  logsOf([&] { api->run(); });
  EXPECT_EQ(spi.eventsOf(qn::MSG_SHFE_QD), quoteTimes.size());
}

// A reader refused at Init (its day file is missing) leaves nothing behind: once the file is
// there, a retried Init replays the day, and the end of the run says nothing of the first try (no
// line naming the window's days as days without data of the instrument).
TEST_F(Engine, InitRetriedAfterAMissingDayFileEndsLikeAStraightRun) {
  for (bool skipMissing : {false, true}) {
    SCOPED_TRACE(skipMissing ? "skip_missing_file" : "missing file refused");
    Json::Value c = baseConfig();
    c["marketdata"]["qn"]["skip_missing_file"] = skipMissing;
    boost::filesystem::remove_all(dir + "/md");
    ASSERT_NE(create(c), nullptr);
    ASSERT_EQ(api->SubscribeEvent(qn::MSG_SHFE_QD), QNOMS_SUCC);
    int first = -1;
    const auto refused = logsOf([&] { first = api->Init(); });
    ASSERT_EQ(first, QNOMS_ERR_NO_DATA) << testing::PrintToString(refused);

    writeQuotes(2024, 1, 3, quoteTimes);
    int second = -1;
    const auto logs = logsOf([&] {
      second = api->Init();
      api->run();
    });
    EXPECT_EQ(second, QNOMS_SUCC);
    EXPECT_EQ(api->GetRunResult(), QNRUN_COMPLETE);
    EXPECT_EQ(spi.eventsOf(qn::MSG_SHFE_QD), quoteTimes.size());
    EXPECT_EQ(logs, (std::vector<std::string>{"run finished."}));
    spi.seen.clear();
    api.reset();
  }
}

// Init may fail after the bar streams exist (here: a report file that cannot be opened) and be
// tried again once the cause is gone; the bar streams must then not be built a second time, or
// every bar would reach the strategy twice.
TEST_F(Engine, InitRetriedAfterAFailedReportFileBuildsEachBarStreamOnce) {
  const auto barsOf = [&](bool reportDirFirstMissing) {
    Json::Value c = baseConfig();
    c["kline"]["30"].append("cu2402.SHFE");
    c["report"]["order_file"] = dir + "/reports/orders.csv";
    boost::filesystem::remove_all(dir + "/reports");
    if (!reportDirFirstMissing) boost::filesystem::create_directory(dir + "/reports");
    EXPECT_NE(create(c), nullptr);
    if (!api) return size_t(0);
    EXPECT_EQ(api->SubscribeEvent(qn::MSG_DATA_KLINE), QNOMS_SUCC);
    if (reportDirFirstMissing) {
      logsOf([&] { EXPECT_EQ(api->Init(), QNOMS_ERR_PARAM); });
      boost::filesystem::create_directory(dir + "/reports");
    }
    int result = -1;
    logsOf([&] {
      result = api->Init();
      api->run();
    });
    EXPECT_EQ(result, QNOMS_SUCC);
    const size_t bars = spi.eventsOf(qn::MSG_DATA_KLINE);
    spi.seen.clear();
    api.reset();
    return bars;
  };
  const size_t straight = barsOf(false);
  EXPECT_GT(straight, 0u);
  EXPECT_EQ(barsOf(true), straight);
}

// Report files are optional: without a "report" section, or with an empty name, that report is
// not written and the run trades as usual.
TEST_F(Engine, AbsentReportFilesAreNotWrittenAndTheRunGoesOn) {
  struct Case {
    const char* name;
    std::function<void(Json::Value&)> change;
    std::set<std::string> written;  // the report files there after the run
  };
  const std::vector<Case> cases = {
      {"no report section", [](Json::Value& c) { c.removeMember("report"); }, {}},
      {"empty and absent names",
       [](Json::Value& c) {
         c["report"]["fill_file"] = "";
         c["report"].removeMember("perf_file");
       },
       {"orders.csv"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::vector<std::string> reports = {"orders.csv", "fills.csv", "perf.csv"};
    for (const std::string& f : reports) boost::filesystem::remove(dir + "/" + f);
    Json::Value c = baseConfig();
    c["orders"].append(copperBuy("2024-01-03 10:00:00"));
    k.change(c);
    ASSERT_NE(create(c), nullptr);
    ASSERT_EQ(api->SubscribeEvent(qn::MSG_OMS_FILL_NEW), QNOMS_SUCC);
    int result = -1;
    bool thrown = false;
    const auto logs = logsOf([&] {
      try {
        result = api->Init();
        api->run();
      } catch (...) {
        thrown = true;
      }
    });
    EXPECT_FALSE(thrown);
    EXPECT_EQ(result, QNOMS_SUCC) << testing::PrintToString(logs);
    EXPECT_EQ(spi.eventsOf(qn::MSG_OMS_FILL_NEW), 1u);
    for (const std::string& f : reports) {
      EXPECT_EQ(boost::filesystem::exists(dir + "/" + f), k.written.count(f) == 1) << f;
    }
    spi.seen.clear();
    api.reset();
  }
}

// A report file that cannot be opened is a result code and one line naming the file, never an
// exception into the host.
TEST_F(Engine, ReportFileThatCannotBeOpenedFailsInitWithOneLine) {
  Json::Value c = baseConfig();
  const std::string path = dir + "/no such dir/fills.csv";
  c["report"]["fill_file"] = path;
  ASSERT_NE(create(c), nullptr);
  int result = -1;
  bool thrown = false;
  const auto logs = logsOf([&] {
    try {
      result = api->Init();
    } catch (...) {
      thrown = true;
    }
  });
  EXPECT_FALSE(thrown);
  EXPECT_EQ(result, QNOMS_ERR_PARAM);
  size_t naming = 0;
  for (const std::string& line : logs) {
    naming += line.find("cannot open report file " + path + ": No such file or directory") != std::string::npos;
  }
  EXPECT_EQ(naming, 1u) << testing::PrintToString(logs);
}

// One configuration whose two report keys name one file is refused at Init, naming both keys,
// and the file keeps what an earlier run wrote into it.
TEST_F(Engine, TwoReportKeysNamingOneFileFailInitNamingBoth) {
  const std::string path = dir + "/orders.csv";
  std::ofstream(path) << "an earlier run's line\n";
  Json::Value c = baseConfig();
  c["report"]["fill_file"] = path;
  ASSERT_NE(create(c), nullptr);
  int result = -1;
  const auto logs = logsOf([&] { result = api->Init(); });
  EXPECT_EQ(result, QNOMS_ERR_PARAM);
  size_t naming = 0;
  for (const std::string& line : logs) {
    naming += line.find("report.order_file and report.fill_file name one file, " + path) != std::string::npos;
  }
  EXPECT_EQ(naming, 1u) << testing::PrintToString(logs);
  std::ifstream in(path);
  std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(whole, "an earlier run's line\n");
}

// The first subscription to 308 makes the exchange-neutral snapshot stream: each raw quote is
// followed by its snapshot at the same time, and the stream stays when the strategy
// unsubscribes and subscribes again.
TEST_F(Engine, ExchangeNeutralSnapshotsFollowEachRawQuote) {
  ASSERT_NE(create(baseConfig()), nullptr);
  size_t snapshotsBeforeDrop = 0;
  spi.hook = [&](const Seen& s) {
    if (s.kind == Seen::Event && s.at == at("2024-01-03 10:00:00") && s.mtype == qn::MSG_SHFE_QD) {
      snapshotsBeforeDrop = spi.eventsOf(qn::MSG_QN_SNAPSHOT_DATA);
      api->UnSubscribeEvent(qn::MSG_QN_SNAPSHOT_DATA);
      api->SubscribeEvent(qn::MSG_QN_SNAPSHOT_DATA);
    }
  };
  logsOf([&] {
    ASSERT_EQ(api->Init(), QNOMS_SUCC);
    ASSERT_EQ(api->SubscribeEvent(qn::MSG_QN_SNAPSHOT_DATA), QNOMS_SUCC);
    ASSERT_EQ(api->SubscribeEvent(qn::MSG_SHFE_QD), QNOMS_SUCC);
    api->run();
  });
  ASSERT_EQ(spi.eventsOf(qn::MSG_SHFE_QD), quoteTimes.size());
  EXPECT_EQ(spi.eventsOf(qn::MSG_QN_SNAPSHOT_DATA), quoteTimes.size());
  EXPECT_EQ(snapshotsBeforeDrop, 12u);  // 09:00 to 09:55
  for (size_t i = 0; i + 1 < spi.seen.size(); i += 2) {
    EXPECT_EQ(spi.seen[i].mtype, uint32_t(qn::MSG_SHFE_QD));
    EXPECT_EQ(spi.seen[i + 1].mtype, uint32_t(qn::MSG_QN_SNAPSHOT_DATA));
    EXPECT_EQ(spi.seen[i].at, spi.seen[i + 1].at);
  }
}

// Orders listed in the configuration are replayed at their time, admitted under their own
// identity and reported like the strategy's.
TEST_F(Engine, ConfiguredOrdersAreReplayedAndReported) {
  Json::Value c = baseConfig();
  Json::Value order = copperBuy("2024-01-03 10:00:00");
  order["StrategyType"] = "direct";
  c["orders"].append(order);
  ASSERT_NE(create(c), nullptr);
  logsOf([&] {
    ASSERT_EQ(api->Init(), QNOMS_SUCC);
    api->run();
  });
  std::ifstream in(dir + "/orders.csv");
  std::string line;
  ASSERT_TRUE(static_cast<bool>(std::getline(in, line)));
  EXPECT_NE(line.find("backtest#file#20240103#1"), std::string::npos) << line;
  EXPECT_FALSE(static_cast<bool>(std::getline(in, line)));
}

TEST_F(Engine, SubscriptionsOfOneTypeAreSingle) {
  ASSERT_NE(create(baseConfig()), nullptr);
  std::vector<int> results;
  const auto logs = logsOf([&] {
    results.push_back(api->SubscribeEvent(qn::MSG_TIMEOUT));
    results.push_back(api->SubscribeEvent(qn::MSG_TIMEOUT));
    results.push_back(api->UnSubscribeEvent(qn::MSG_TIMEOUT));
    results.push_back(api->SubscribeEvent(qn::MSG_TIMEOUT));
    results.push_back(api->UnSubscribeEvent(qn::MSG_OMS_FILL_NEW));
  });
  EXPECT_EQ(results, (std::vector<int>{QNOMS_SUCC, QNOMS_ERR_PARAM, QNOMS_SUCC, QNOMS_SUCC, QNOMS_SUCC}));
  EXPECT_TRUE(contains(logs, "you have subscribed this message type already. mtype:5"));
  EXPECT_TRUE(contains(logs, "you have not subscribed this message type. mtype:65539"));
}

// A message whose header announces a body of `size` bytes, of the given type, at t.
std::vector<char> rawMessage(qn::mtype_t mtype, uint32_t size, const qn::timeval_t& t) {
  std::vector<char> bytes(sizeof(qn::message_hdr_t) + size, 0);
  qn::message_hdr_t hdr(0, 0, mtype, t, size, 0);
  std::memcpy(bytes.data(), &hdr, sizeof hdr);
  return bytes;
}

TEST_F(Engine, PublishEventChecksSizeAndType) {
  ASSERT_NE(create(baseConfig()), nullptr);
  struct Case {
    const char* name;
    qn::mtype_t mtype;
    uint32_t bodySize;
    int expected;
    const char* logged;
  };
  const char* kSize = "PAY ATTENTION!!! event data size may not correct. skip";
  const std::vector<Case> cases = {
      {"status change of the largest size", qn::MSG_OMS_STATUS_CHANGE, 4056, QNOMS_SUCC, ""},
      // Its readers (report writer, strategy) take the whole record: a shorter one is refused.
      {"status change shorter than its record", qn::MSG_OMS_STATUS_CHANGE,
       sizeof(qn::msg_oms_status_change) - 1, QNOMS_ERR_PARAM, kSize},
      {"one byte too large", qn::MSG_OMS_STATUS_CHANGE, 4057, QNOMS_ERR_PARAM, kSize},
      {"fill is ignored", qn::MSG_OMS_FILL_NEW, sizeof(qn::msg_oms_fill_new), QNOMS_SUCC, ""},
      {"timeout is not taken", qn::MSG_TIMEOUT, sizeof(qn::msg_timeout), QNOMS_ERR_UNSUPPORTED,
       "unsupported event msg type 5"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::vector<char> msg = rawMessage(k.mtype, k.bodySize, at("2024-01-03 10:00:00"));
    int result = -1;
    const auto logs = logsOf([&] { result = api->PublishEvent(msg.data(), static_cast<unsigned>(msg.size())); });
    EXPECT_EQ(result, k.expected);
    if (*k.logged) {
      EXPECT_TRUE(contains(logs, k.logged));
    }
  }
}

// Unsafe input is refused with the size line instead of reading past what the host handed over.
TEST_F(Engine, PublishEventRefusesTruncatedOrMissingMessages) {
  ASSERT_NE(create(baseConfig()), nullptr);
  const std::vector<char> msg = rawMessage(qn::MSG_OMS_STATUS_CHANGE, 200, at("2024-01-03 10:00:00"));
  for (unsigned len : {0u, 39u, 40u, 239u}) {
    SCOPED_TRACE(len);
    int result = -1;
    const auto logs = logsOf([&] { result = api->PublishEvent(msg.data(), len); });
    EXPECT_EQ(result, QNOMS_ERR_PARAM);
    EXPECT_TRUE(contains(logs, "PAY ATTENTION!!! event data size may not correct. skip"));
  }
  int result = -1;
  logsOf([&] { result = api->PublishEvent(nullptr, 240); });
  EXPECT_EQ(result, QNOMS_ERR_PARAM);
}

// A status change published from a callback enters the replay at its time and reaches the
// subscribers after the delivery in progress, never within it.
TEST_F(Engine, PublishedStatusChangeIsDeliveredAtItsTime) {
  ASSERT_NE(create(baseConfig()), nullptr);
  std::vector<char> change = rawMessage(qn::MSG_OMS_STATUS_CHANGE, sizeof(qn::msg_oms_status_change),
                                        at("2024-01-03 10:00:05"));
  bool inCallback = false;
  int published = -1;
  spi.hook = [&](const Seen& s) {
    if (s.kind == Seen::Timer) {
      inCallback = true;
      published = api->PublishEvent(change.data(), static_cast<unsigned>(change.size()));
      inCallback = false;
    } else {
      EXPECT_FALSE(inCallback);
    }
  };
  logsOf([&] {
    api->SubscribeSpecifiedTimer(at("2024-01-03 10:00:00"));
    api->SubscribeEvent(qn::MSG_OMS_STATUS_CHANGE);
    api->Init();
    api->run();
  });
  EXPECT_EQ(published, QNOMS_SUCC);
  ASSERT_EQ(spi.eventsOf(qn::MSG_OMS_STATUS_CHANGE), 1u);
  EXPECT_EQ(spi.seen.back().at, at("2024-01-03 10:00:05"));
  EXPECT_EQ(spi.seen.back().len, int(sizeof(qn::message_hdr_t) + sizeof(qn::msg_oms_status_change)));
}

// A strategy's new order for one lot of cu2402.
qn::common::CompactMsg<qn::msg_oms_order_new> newOrder(uint32_t orderid, double px, const qn::timeval_t& t,
                                                       const char* algo = "direct", const char* omsOid = "",
                                                       const char* parentOmsOid = "") {
  qn::common::CompactMsg<qn::msg_oms_order_new> m;
  m.hdr.time_sent = t;
  m.hdr.symbol = cu2402().sym;
  m.body.instr = cu2402();
  m.body.dest = qn::MKT_SHFE;
  m.body.px = px;
  m.body.size = 1;
  m.body.dir = qn::BUY;
  m.body.orderid = orderid;
  m.body.tif = qn::TIF_DAY;
  std::snprintf(m.body.algo_type, sizeof m.body.algo_type, "%s", algo);
  std::snprintf(m.body.oms_oid, sizeof m.body.oms_oid, "%s", omsOid);
  std::snprintf(m.body.parent_oms_oid, sizeof m.body.parent_oms_oid, "%s", parentOmsOid);
  return m;
}

template <typename M>
int publish(QNOMSApi* api, const M& m) {
  return api->PublishEvent(reinterpret_cast<const char*>(&m), sizeof m);
}

size_t linesOf(const std::string& path) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// Orders take the whole road: admission, injection, report writer, order manager, and the order
// manager's answer back to the strategy.
TEST_F(Engine, OrderPublishedFromACallbackIsReportedAndAnswered) {
  ASSERT_NE(create(baseConfig()), nullptr);
  int published = -1;
  spi.hook = [&](const Seen& s) {
    if (s.kind == Seen::Timer) published = publish(api.get(), newOrder(7, 70000.0, s.at));
  };
  logsOf([&] {
    ASSERT_EQ(api->Init(), QNOMS_SUCC);
    api->SubscribeSpecifiedTimer(at("2024-01-03 10:00:00"));
    api->SubscribeEvent(qn::MSG_OMS_ORDER_NEW);
    api->SubscribeEvent(qn::MSG_OMS_STATUS_CHANGE);
    api->run();
  });
  EXPECT_EQ(published, QNOMS_SUCC);
  EXPECT_EQ(linesOf(dir + "/orders.csv"), 1u);
  // The strategy's own plain order is not echoed back; the fill and the order's end are.
  EXPECT_EQ(spi.eventsOf(qn::MSG_OMS_ORDER_NEW), 0u);
  EXPECT_EQ(linesOf(dir + "/fills.csv"), 1u);
  ASSERT_GE(spi.eventsOf(qn::MSG_OMS_STATUS_CHANGE), 1u);
  const auto* change = reinterpret_cast<const qn::common::CompactMsg<qn::msg_oms_status_change>*>(
      spi.messages.back().data());
  EXPECT_STREQ(change->body.oms_oid, "backtest#strategy#1");
  EXPECT_EQ(change->body.newstatus, qn::STAT_DONE);
}

// Once the replay has run to its end nothing executes an order or a cancel any more: both are
// refused, not taken as if they had entered the replay.
TEST_F(Engine, OrdersAndCancelsAfterTheReplayEndedAreRefused) {
  ASSERT_NE(create(baseConfig()), nullptr);
  logsOf([&] {
    ASSERT_EQ(api->Init(), QNOMS_SUCC);
    api->run();
  });
  qn::common::CompactMsg<qn::msg_oms_cancel> cancel;
  cancel.hdr.time_sent = api->GetCurrentTime();
  cancel.body.orderid = 7;
  int order = -1;
  int cancelled = -1;
  const auto logs = logsOf([&] {
    order = publish(api.get(), newOrder(7, 70000.0, api->GetCurrentTime()));
    cancelled = publish(api.get(), cancel);
  });
  EXPECT_EQ(order, QNOMS_ERR_PARAM);
  EXPECT_EQ(cancelled, QNOMS_ERR_PARAM);
  EXPECT_TRUE(contains(logs, "the replay has run to its end, so no order or cancel can be executed any more; "
                            "skip msg type 65537 (send orders while the replay runs, not after it, such as in "
                            "OnStop)"));
  EXPECT_TRUE(contains(logs, "the replay has run to its end, so no order or cancel can be executed any more; "
                            "skip msg type 65538 (send orders while the replay runs, not after it, such as in "
                            "OnStop)"));
  EXPECT_EQ(linesOf(dir + "/orders.csv"), 0u);
}

// An order, cancel or status change dated past the replay's end (an order's delay can carry it
// there) never enters the replay: it is refused, not taken as if it had.
TEST_F(Engine, OrdersArrivingAfterTheWindowsEndAreRefused) {
  Json::Value config = baseConfig();
  config["end_time"] = "2024-01-03 10:00:00";
  config["order_delay"] = 2000000;  // microseconds: a timer at 09:59:59 sends orders arriving at 10:00:01
  ASSERT_NE(create(config), nullptr);
  std::vector<int> results;
  spi.hook = [&](const Seen& s) {
    if (s.kind != Seen::Timer) return;
    qn::common::CompactMsg<qn::msg_oms_cancel> cancel;
    cancel.hdr.time_sent = s.at;
    cancel.hdr.symbol = cu2402().sym;
    cancel.body.oid_type = qn::OID_TYPE_CLIENT;
    cancel.body.orderid = 7;
    results.push_back(publish(api.get(), newOrder(7, 70000.0, s.at)));
    results.push_back(publish(api.get(), cancel));
    // A status change is not delayed: one dated after the end is refused alike.
    std::vector<char> change = rawMessage(qn::MSG_OMS_STATUS_CHANGE, sizeof(qn::msg_oms_status_change),
                                          at("2024-01-03 10:00:05"));
    results.push_back(api->PublishEvent(change.data(), static_cast<unsigned>(change.size())));
  };
  const auto logs = logsOf([&] {
    ASSERT_EQ(api->Init(), QNOMS_SUCC);
    api->SubscribeSpecifiedTimer(at("2024-01-03 09:59:59"));
    api->run();
  });
  EXPECT_EQ(results, std::vector<int>(3, QNOMS_ERR_PARAM));
  size_t dropped = 0;
  for (const std::string& line : logs) {
    if (line.find("not within start and end time range") != std::string::npos) ++dropped;
  }
  EXPECT_EQ(dropped, 3u);
  EXPECT_EQ(linesOf(dir + "/orders.csv"), 0u);
}

// A configured order that the order delay carries past the run's end is not sent, as a strategy
// order would be refused: it would be reported as sent while its fill and status changes, dated
// after the end, could never enter the replay. A fixed-time order gets a line; a daily one is
// skipped on the last day as one whose time of day lies after the end is.
TEST_F(Engine, ConfiguredOrdersArrivingAfterTheRunsEndAreNotSent) {
  Json::Value c = baseConfig();
  c["end_time"] = "2024-01-03 10:00:00";
  c["order_delay"] = 2000000;  // microseconds: an order sent at 09:59:59 would arrive at 10:00:01
  c["orders"].append(copperBuy("2024-01-03 09:59:59"));
  c["orders"].append(copperBuy("09:59:59"));
  c["orders"].append(copperBuy("2024-01-03 09:59:58"));  // arrives at the end itself: sent
  ASSERT_NE(create(c), nullptr);
  std::vector<std::string> logs = logsOf([&] {
    ASSERT_EQ(api->Init(), QNOMS_SUCC);
    api->SubscribeEvent(qn::MSG_OMS_STATUS_CHANGE);
    api->run();
  });
  EXPECT_EQ(linesOf(dir + "/orders.csv"), 1u);
  EXPECT_EQ(linesOf(dir + "/fills.csv"), 1u);
  EXPECT_EQ(spi.eventsOf(qn::MSG_OMS_STATUS_CHANGE), 3u);  // NEW > TRANSIT > OPEN > DONE
  size_t dropped = 0;
  for (const std::string& line : logs) {
    if (line.find("not within start and end time range") != std::string::npos) ++dropped;
  }
  EXPECT_EQ(dropped, 0u) << testing::PrintToString(logs);
  EXPECT_TRUE(contains(logs, "configured order orders[0] (cu2402.SHFE at 2024-01-03 09:59:59) not sent: it would "
                             "arrive at 2024-01-03 10:00:01.000000 (its send time plus order_delay), after the "
                             "run's end 2024-01-03 10:00:00"))
      << testing::PrintToString(logs);
}

// With every execution type none nothing executes orders, so the configured orders are never
// sent: the configuration says so in one line instead of dropping them unnoticed, and the run
// goes on without them.
TEST_F(Engine, ConfiguredOrdersWithoutAnyExecutionModelAreNamedAsNotSent) {
  Json::Value c = baseConfig();
  c["orderexec"]["type"] = "none";
  c["orders"].append(copperBuy("2024-01-03 10:00:00"));
  c["orders"].append(copperBuy("10:30:00"));
  const std::string path = writeConfig(c);
  std::vector<std::string> logs = logsOf([&] { api.reset(QNOMSApi::CreateOMSApi(path.c_str(), nullptr)); });
  ASSERT_NE(api, nullptr) << testing::PrintToString(logs);
  EXPECT_TRUE(contains(logs, "orders: 2 configured orders are not sent: every instrument's order execution type is "
                             "none, so nothing executes orders; give orderexec (or exec_instr_map) a type such as "
                             "\"direct\""))
      << testing::PrintToString(logs);
  logs = logsOf([&] {
    EXPECT_EQ(api->Init(), QNOMS_SUCC);
    api->run();
  });
  EXPECT_TRUE(contains(logs, "run finished.")) << testing::PrintToString(logs);
}

// The numbers that follow `prefix` in the lines of a file, in order.
std::vector<std::string> numbersAfter(const std::string& path, const std::string& prefix) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(prefix);
    if (at == std::string::npos) continue;
    const size_t from = at + prefix.size();
    out.push_back(line.substr(from, line.find_first_not_of("0123456789", from) - from));
  }
  return out;
}

// A run stopped by an exception goes on writing its reports when the next run() resumes it: the
// files hold the lines of both parts, in order, and the end-of-run summaries are said once, when
// the replay ends. A stopped run never resumed ends at Release, which says them and closes the
// reports.
TEST_F(Engine, AResumedRunKeepsWritingItsReports) {
  Json::Value c = baseConfig();
  for (const char* t : {"2024-01-03 09:30:00", "2024-01-03 11:00:00", "2024-01-03 14:00:00"}) {
    Json::Value order = copperBuy(t);
    order["StrategyType"] = "direct";
    c["orders"].append(order);
  }
  const std::string refused = "strategy orders refused on trading day 2024-01-03 (PublishEvent returned 4): ";
  for (const bool resume : {true, false}) {
    SCOPED_TRACE(resume ? "resumed" : "released");
    ASSERT_NE(create(c), nullptr);
    bool thrown = false;
    spi.hook = [&](const Seen& s) {
      // Orders sent in the morning break and at noon are refused, one in each part of the run.
      if (s.kind == Seen::Timer) publish(api.get(), newOrder(7, 70000.0, s.at));
      if (!thrown && s.kind == Seen::Event && s.at == at("2024-01-03 10:30:00")) {
        thrown = true;
        throw std::runtime_error("strategy failed");
      }
    };
    std::vector<std::string> logs = logsOf([&] {
      ASSERT_EQ(api->Init(), QNOMS_SUCC);
      ASSERT_EQ(api->SubscribeEvent(qn::MSG_SHFE_QD), QNOMS_SUCC);
      api->SubscribeSpecifiedTimer(at("2024-01-03 10:20:00"));
      api->SubscribeSpecifiedTimer(at("2024-01-03 12:00:00"));
      api->run();
    });
    EXPECT_EQ(api->GetRunResult(), QNRUN_FAILED_EXCEPTION);
    std::vector<std::string> summaries;
    for (const std::string& l : logs) {
      if (l.compare(0, refused.size(), refused) == 0) summaries.push_back(l.substr(refused.size(), 1));
    }
    if (resume) {
      logs = logsOf([&] { api->run(); });
      EXPECT_EQ(api->GetRunResult(), QNRUN_COMPLETE);
    } else {
      logs = logsOf([&] { api.reset(); });
    }
    for (const std::string& l : logs) {
      if (l.compare(0, refused.size(), refused) == 0) summaries.push_back(l.substr(refused.size(), 1));
    }
    EXPECT_EQ(summaries, std::vector<std::string>{resume ? "2" : "1"});
    const std::vector<std::string> expected =
        resume ? std::vector<std::string>{"1", "2", "3"} : std::vector<std::string>{"1"};
    EXPECT_EQ(numbersAfter(dir + "/orders.csv", "backtest#file#20240103#"), expected);
    EXPECT_EQ(numbersAfter(dir + "/fills.csv", "backtest#file#20240103#"), expected);
    spi.hook = nullptr;
    spi.seen.clear();
    api.reset();
  }
}


// What the host saw, one line per callback: its kind, type or timer id, and time; a status
// change with its new status.
std::vector<std::string> traceOf(const RecordingSpi& spi) {
  std::vector<std::string> out;
  size_t event = 0;
  for (const Seen& s : spi.seen) {
    std::string line = s.kind == Seen::Event ? "event " + std::to_string(s.mtype) : "timer " + std::to_string(s.timerId);
    line += " at " + s.at.strftime("%H:%M:%S");
    if (s.kind == Seen::Event) {
      const std::string& msg = spi.messages[event++];
      if (s.mtype == uint32_t(qn::MSG_OMS_STATUS_CHANGE)) {
        const auto* change = reinterpret_cast<const qn::common::CompactMsg<qn::msg_oms_status_change>*>(msg.data());
        line += " status " + std::to_string(int(change->body.newstatus));
      }
    }
    out.push_back(line);
  }
  return out;
}

std::string contentsOf(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A host callback that throws fails that run() and nothing else: the rest of the delivery goes
// on, to the engine's own subscribers (the timers that close a session's bar and expire day orders
// at the close) and to the host's other callback of that message (its timer after the timeout), and
// the run resumed to its end delivers and reports what a run without the failures does, nothing
// lost and nothing twice. Every failure is one failed run() before the replay reaches its end.
TEST_F(Engine, AHostCallbackThatThrowsLosesNothingOfTheReplay) {
  Json::Value c = baseConfig();
  c["end_time"] = "2024-01-03 18:30:00";  // after the close's expiry of day orders
  c["kline"]["30"].append("cu2402.SHFE");
  c["orderexec"]["direct"]["execution_probability"] = 0.0;  // the order rests until it expires
  struct Outcome {
    std::vector<std::string> trace;
    std::string orders;
    int firstResult = -1;
    int lastResult = -1;
    size_t failedRuns = 0;
  };
  unsigned hostTimer = 0;
  // The host throws in every callback that `fails` says: a std::exception, or an int.
  const auto runWith = [&](const std::function<bool(const Seen&)>& fails, bool throwsInt) {
    Outcome out;
    EXPECT_NE(create(c), nullptr);
    if (!api) return out;
    spi.hook = [&](const Seen& s) {
      if (s.kind == Seen::Timer) publish(api.get(), newOrder(7, 70000.0, s.at));
      if (fails(s) && throwsInt) throw 42;
      if (fails(s)) throw std::runtime_error("strategy failed");
    };
    logsOf([&] {
      EXPECT_EQ(api->Init(), QNOMS_SUCC);
      for (const qn::mtype_t type : {qn::MSG_TIMEOUT, qn::MSG_DATA_KLINE, qn::MSG_OMS_STATUS_CHANGE}) {
        EXPECT_EQ(api->SubscribeEvent(type), QNOMS_SUCC);
      }
      hostTimer = api->SubscribeSpecifiedTimer(at("2024-01-03 10:00:00"));
      api->run();
      out.firstResult = api->GetRunResult();
      while (api->GetRunResult() == QNRUN_FAILED_EXCEPTION && out.failedRuns < 100) {
        ++out.failedRuns;
        api->run();
      }
      out.lastResult = api->GetRunResult();
    });
    out.trace = traceOf(spi);
    spi.hook = nullptr;
    spi.seen.clear();
    spi.messages.clear();
    api.reset();
    out.orders = contentsOf(dir + "/orders.csv");
    return out;
  };
  const Outcome straight = runWith([](const Seen&) { return false; }, false);
  EXPECT_EQ(straight.firstResult, QNRUN_COMPLETE);
  const auto linesOfKind = [&](const std::string& prefix) {
    return size_t(std::count_if(straight.trace.begin(), straight.trace.end(),
                                [&](const std::string& l) { return l.compare(0, prefix.size(), prefix) == 0; }));
  };
  const std::string timeout = "event " + std::to_string(qn::MSG_TIMEOUT) + " ";
  const std::string bar = "event " + std::to_string(qn::MSG_DATA_KLINE) + " ";
  const std::string status = "event " + std::to_string(qn::MSG_OMS_STATUS_CHANGE) + " ";
  // What the timers do shows: at 18:00 the day's last bar and the order's end.
  const auto has = [&](const std::string& line) {
    return std::find(straight.trace.begin(), straight.trace.end(), line) != straight.trace.end();
  };
  EXPECT_TRUE(has(bar + "at 18:00:00")) << testing::PrintToString(straight.trace);
  EXPECT_TRUE(has(status + "at 18:00:00 status " + std::to_string(int(qn::STAT_DONE))))
      << testing::PrintToString(straight.trace);

  const auto isEvent = [](const Seen& s, qn::mtype_t type) { return s.kind == Seen::Event && s.mtype == uint32_t(type); };
  // The timer a timeout is of; the message is the last kept, kept before the host's callback runs.
  const auto timerOf = [&] {
    return reinterpret_cast<const qn::common::CompactMsg<qn::msg_timeout>*>(spi.messages.back().data())->body.userid;
  };
  struct Case {
    const char* name;
    std::function<bool(const Seen&)> fails;
    size_t failures;  // of a run without them
    bool throwsInt;
  };
  const std::vector<Case> cases = {
      {"timeouts of the engine's own timers",
       [&](const Seen& s) { return isEvent(s, qn::MSG_TIMEOUT) && timerOf() != hostTimer; },
       linesOfKind(timeout) - linesOfKind("timer "), false},
      {"timeouts of the engine's own timers, an int thrown",
       [&](const Seen& s) { return isEvent(s, qn::MSG_TIMEOUT) && timerOf() != hostTimer; },
       linesOfKind(timeout) - linesOfKind("timer "), true},
      {"every timeout", [&](const Seen& s) { return isEvent(s, qn::MSG_TIMEOUT); }, linesOfKind(timeout), false},
      {"every bar", [&](const Seen& s) { return isEvent(s, qn::MSG_DATA_KLINE); }, linesOfKind(bar), false},
      {"every status change", [&](const Seen& s) { return isEvent(s, qn::MSG_OMS_STATUS_CHANGE); },
       linesOfKind(status), false},
      {"the host's timer", [](const Seen& s) { return s.kind == Seen::Timer; }, linesOfKind("timer "), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Outcome failing = runWith(k.fails, k.throwsInt);
    EXPECT_EQ(failing.firstResult, QNRUN_FAILED_EXCEPTION);
    EXPECT_EQ(failing.lastResult, QNRUN_COMPLETE);
    EXPECT_EQ(failing.trace, straight.trace);
    EXPECT_EQ(failing.orders, straight.orders);
    EXPECT_EQ(failing.failedRuns, k.failures);
  }
}

// A host may release the engine from one of its callbacks, to stop a replay it has seen enough
// of: the replay ends after that callback, nothing more reaches the host, run() returns to it
// and the engine is gone, its data and report files closed and the reports whole.
TEST_F(Engine, ReleaseFromACallbackEndsTheReplayAndTheEngine) {
  struct Case {
    const char* name;
    Seen::Kind kind;  // the callback that releases
    const char* at;   // its time
  };
  const std::vector<Case> cases = {{"from onEvent", Seen::Event, "2024-01-03 10:00:00"},
                                   {"from onTimer", Seen::Timer, "2024-01-03 10:20:00"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Json::Value c = baseConfig();
    Json::Value order = copperBuy("2024-01-03 09:30:00");
    order["StrategyType"] = "direct";
    c["orders"].append(order);
    ASSERT_NE(create(c), nullptr);
    QNOMSApi* engine = api.get();
    size_t callbacksAfterRelease = 0;
    bool releasedNow = false;
    spi.hook = [&](const Seen& s) {
      if (releasedNow) {
        ++callbacksAfterRelease;
        return;
      }
      if (s.kind == k.kind && s.at == at(k.at)) {
        releasedNow = true;
        api.release()->Release();
      }
    };
    logsOf([&] {
      ASSERT_EQ(engine->Init(), QNOMS_SUCC);
      ASSERT_EQ(engine->SubscribeEvent(qn::MSG_SHFE_QD), QNOMS_SUCC);
      engine->SubscribeSpecifiedTimer(at("2024-01-03 10:20:00"));
      engine->SubscribeSpecifiedTimer(at("2024-01-03 14:00:00"));
      engine->run();
    });
    EXPECT_TRUE(releasedNow);
    EXPECT_EQ(callbacksAfterRelease, 0u);
    EXPECT_EQ(engine->GetRunResult(), QNRUN_NOT_RUN);
    EXPECT_EQ(openFilesUnder(dir), 0u);
    EXPECT_EQ(numbersAfter(dir + "/orders.csv", "backtest#file#20240103#"), std::vector<std::string>{"1"});
    const qn::timeval_t now = qn::timeval_t::now();
    EXPECT_LE(std::llabs(now.to_microsec() - qn::timeval_t::system_now().to_microsec()), 5000000);
    spi.hook = nullptr;
    spi.seen.clear();
  }
}

// The shell of a released engine is kept, so that a careless host's late call finds it: every
// operation is refused with one line naming it, and nothing is touched.
TEST_F(Engine, ReleasedEngineRefusesEveryOperation) {
  ASSERT_NE(create(baseConfig()), nullptr);
  logsOf([&] { ASSERT_EQ(api->Init(), QNOMS_SUCC); });
  QNOMSApi* engine = api.release();
  logsOf([&] { engine->Release(); });
  const qn::common::CompactMsg<qn::msg_oms_status_change> status;
  struct Case {
    const char* operation;
    std::function<int()> call;
    int refused;
  };
  const std::vector<Case> cases = {
      {"Init", [&] { return engine->Init(); }, QNOMS_ERR_UNSUPPORTED},
      {"SubscribeEvent", [&] { return engine->SubscribeEvent(qn::MSG_SHFE_QD); }, QNOMS_ERR_UNSUPPORTED},
      {"UnSubscribeEvent", [&] { return engine->UnSubscribeEvent(qn::MSG_SHFE_QD); }, QNOMS_ERR_UNSUPPORTED},
      {"SubscribeTimer",
       [&] { return int(engine->SubscribeTimer(1000, qn::timeval_t::earliest, qn::timeval_t::latest)); }, 0},
      {"SubscribeSpecifiedTimer", [&] { return int(engine->SubscribeSpecifiedTimer(at("2024-01-03 10:00:00"))); },
       0},
      {"UnSubscribeTimer", [&] { return engine->UnSubscribeTimer(1); }, QNOMS_ERR_UNSUPPORTED},
      {"PublishEvent",
       [&] { return engine->PublishEvent(reinterpret_cast<const char*>(&status), sizeof status); },
       QNOMS_ERR_UNSUPPORTED},
      {"GetCurrentTime", [&] { return int(engine->GetCurrentTime() == qn::timeval_t::earliest); }, 1},
      {"RegisterSpi", [&] { engine->RegisterSpi(&spi); return 0; }, 0},
      {"run", [&] { engine->run(); return 0; }, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.operation);
    int result = -1;
    const auto logs = logsOf([&] { result = k.call(); });
    EXPECT_EQ(result, k.refused);
    EXPECT_EQ(logs, std::vector<std::string>{std::string(k.operation) +
                                             " refused: the engine has been released; create a new one"});
  }
  EXPECT_TRUE(spi.seen.empty());
}

// run() called from one of its own callbacks would replay the rest inside that callback and
// deliver the outer message's later subscribers a message that is gone: it is refused with one
// line, and the replay goes on by itself once the callback returns.
TEST_F(Engine, RunFromACallbackIsRefusedAndTheReplayGoesOn) {
  ASSERT_NE(create(baseConfig()), nullptr);
  spi.hook = [&](const Seen& s) {
    if (s.kind == Seen::Event && s.at == at("2024-01-03 10:00:00")) api->run();
  };
  unsigned timerId = 0;
  const auto logs = logsOf([&] {
    ASSERT_EQ(api->Init(), QNOMS_SUCC);
    ASSERT_EQ(api->SubscribeEvent(qn::MSG_SHFE_QD), QNOMS_SUCC);
    timerId = api->SubscribeSpecifiedTimer(at("2024-01-03 10:00:00"));
    api->run();
  });
  EXPECT_TRUE(contains(logs, "run() called from a callback while this engine's replay is running; the replay goes "
                             "on by itself after the callback returns"))
      << testing::PrintToString(logs);
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "run finished."), 1);
  std::vector<qn::timeval_t> quotes;
  for (const Seen& s : spi.seen) {
    if (s.kind == Seen::Event) quotes.push_back(s.at);
  }
  EXPECT_EQ(quotes, quoteTimes);
  ASSERT_NE(timerId, 0u);
  EXPECT_EQ(spi.timesOf(timerId), std::vector<qn::timeval_t>{at("2024-01-03 10:00:00")});
  EXPECT_EQ(api->GetRunResult(), QNRUN_COMPLETE);
}

// A parameter sweep builds the next engine before the previous one is released. Each engine's
// clock stays the time of the process until that engine is released, and a release never takes
// away a clock it did not install.
TEST_F(Engine, ReleaseLeavesAClockThatAnotherEngineOrTheHostInstalled) {
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    ASSERT_NE(create(baseConfig()), nullptr);  // releases the engine of the previous run
    EXPECT_EQ(qn::timeval_t::now(), at("2024-01-03"));
    int published = -1;
    // Stamped with now(), as the Python context stamps SendOrder.
    spi.hook = [&](const Seen& s) {
      if (s.kind == Seen::Timer) published = publish(api.get(), newOrder(7, 70000.0, qn::timeval_t::now()));
    };
    logsOf([&] {
      ASSERT_EQ(api->Init(), QNOMS_SUCC);
      api->SubscribeSpecifiedTimer(at("2024-01-03 10:00:00"));
      api->run();
    });
    EXPECT_EQ(published, QNOMS_SUCC);
    EXPECT_EQ(linesOf(dir + "/fills.csv"), 1u);
  }
  api.reset();
  EXPECT_LE(std::llabs(qn::timeval_t::now().to_microsec() - qn::timeval_t::system_now().to_microsec()), 5000000);

  // A host that installed a clock of its own after creating the engine keeps it.
  ASSERT_NE(create(baseConfig()), nullptr);
  qn::timeval_t::set_provider([] { return qn::timeval_t(1234567890); });
  api.reset();
  EXPECT_EQ(qn::timeval_t::now(), qn::timeval_t(1234567890));
  qn::timeval_t::set_provider(nullptr);
}

// Engines built side by side (a sweep that builds every context first) each replay on their
// own clock, whichever was built or released last.
TEST_F(Engine, EachEngineRunsOnItsOwnClockWhateverWasBuiltOrReleasedSince) {
  struct Case {
    const char* name;
    bool releaseNewer;  // release the later engine before the earlier one runs
  };
  const std::vector<Case> cases = {{"a later engine still alive", false}, {"a later engine released", true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_NE(create(baseConfig()), nullptr);
    ApiPtr earlier(api.release());
    RecordingSpi earlierSpi;
    earlierSpi.api = earlier.get();
    earlier->RegisterSpi(&earlierSpi);
    Json::Value later = baseConfig();
    later["start_time"] = "2024-01-05 09:00:00";
    later["end_time"] = "2024-01-05 15:00:00";
    ASSERT_NE(create(later), nullptr);
    if (k.releaseNewer) api.reset();

    qn::timeval_t stamped;
    int published = -1;
    earlierSpi.hook = [&](const Seen& s) {
      if (s.kind != Seen::Timer) return;
      stamped = qn::timeval_t::now();
      published = publish(earlier.get(), newOrder(7, 70000.0, stamped));
    };
    logsOf([&] {
      ASSERT_EQ(earlier->Init(), QNOMS_SUCC);
      earlier->SubscribeSpecifiedTimer(at("2024-01-03 10:00:00"));
      earlier->run();
    });
    EXPECT_EQ(stamped, at("2024-01-03 10:00:00"));
    EXPECT_EQ(published, QNOMS_SUCC);
    EXPECT_EQ(linesOf(dir + "/fills.csv"), 1u);
    earlier.reset();
    api.reset();
  }
}

TEST_F(Engine, OrdersAreAdmittedOnlyWhenTheOrderMachineryExistsAndTheMarketTrades) {
  struct Case {
    const char* name;
    bool allNone;     // every execution type "none"
    bool init;        // publish after Init (from a timer at `when`) or right after creation
    const char* when;
    int expected;
  };
  const std::vector<Case> cases = {
      {"in the morning session", false, true, "2024-01-03 10:00:00", QNOMS_SUCC},
      {"at lunch", false, true, "2024-01-03 12:00:00", QNOMS_ERR_PARAM},
      {"before Init", false, false, "2024-01-03 10:00:00", QNOMS_ERR_PARAM},
      {"without execution models", true, true, "2024-01-03 10:00:00", QNOMS_ERR_PARAM},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Json::Value c = baseConfig();
    if (k.allNone) c["orderexec"]["type"] = "none";
    ASSERT_NE(create(c), nullptr);
    int result = -1;
    spi.hook = [&](const Seen& s) {
      if (s.kind == Seen::Timer) result = publish(api.get(), newOrder(1, 70000.0, s.at));
    };
    logsOf([&] {
      if (!k.init) {
        result = publish(api.get(), newOrder(1, 70000.0, at(k.when)));
        return;
      }
      api->Init();
      api->SubscribeSpecifiedTimer(at(k.when));
      api->run();
    });
    EXPECT_EQ(result, k.expected);
    spi.hook = nullptr;
    api.reset();
  }
}

// An instrument the configuration lists with the execution type none, beside one that has a model:
// its orders are admitted, written to the order file and end at once as rejected, so the strategy
// learns what became of them. The other instrument's orders trade.
TEST_F(Engine, OrderOfAnInstrumentWithoutModelEndsRejected) {
  const qn::instrument_t al2402(qn::stringToSym("FUT_SHFE_AL"), qn::MKT_SHFE, qn::PROD_FUTURE, 202402, 0.0f,
                                qn::RT_NONE, qn::CNY);
  qn::datawriter::writeGzDayFile(dir + "/md/{year}{month}{day}/{symbol}.gz", 2024, 1, 3, al2402.sym, "FUT_SHFE_AL",
                                 std::string());
  // The engine's reference data with aluminium (FUT_SHFE_AL, al2402) trading as copper does.
  const char* const db = "engine_test_al";
  const std::string refDir = std::string(QNBT_TEST_DATA_DIR) + "/engine/";
  for (const char* collection : {kCalendar, kSessions, kProducts, kMainContract}) {
    std::ifstream in(refDir + collection + ".json");
    std::string docs((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (collection == kSessions || collection == kProducts) {
      std::string al = docs;
      for (size_t p = al.find("FUT_SHFE_CU"); p != std::string::npos; p = al.find("FUT_SHFE_CU", p)) {
        al.replace(p, 11, "FUT_SHFE_AL");
      }
      docs += al;
    }
    ASSERT_NO_THROW(MongoServer::instance().loadText(db, collection, docs));
  }
  Json::Value c = baseConfig();
  c["reference_data"] = referenceDataConfig(db);
  c["instruments"].append("al2402.SHFE");
  c["exec_al"]["type"] = "none";
  c["exec_instr_map"]["exec_al"].append("al2402.SHFE");
  ASSERT_NE(create(c), nullptr);
  std::vector<int> published;
  spi.hook = [&](const Seen& s) {
    if (s.kind != Seen::Timer) return;
    auto al = newOrder(1, 18000.0, s.at);
    al.hdr.symbol = al2402.sym;
    al.body.instr = al2402;
    published.push_back(publish(api.get(), al));
    published.push_back(publish(api.get(), newOrder(2, 70000.0, s.at)));
  };
  std::vector<std::string> ends;  // orderid, reason and text of each order's end
  const auto logs = logsOf([&] {
    ASSERT_EQ(api->Init(), QNOMS_SUCC);
    api->SubscribeSpecifiedTimer(at("2024-01-03 10:00:00"));
    api->SubscribeEvent(qn::MSG_OMS_STATUS_CHANGE);
    api->run();
  });
  EXPECT_EQ(published, (std::vector<int>{QNOMS_SUCC, QNOMS_SUCC}));
  for (const std::string& m : spi.messages) {
    const auto& st = *reinterpret_cast<const qn::msg_oms_status_change*>(m.data() + sizeof(qn::message_hdr_t));
    if (st.newstatus != qn::STAT_DONE) continue;
    ends.push_back(std::to_string(st.orderid) + " " + qn::toString(st.reason) + " " + st.reject_text);
  }
  EXPECT_EQ(ends, (std::vector<std::string>{"1 R_REJECT unsupported instrument", "2 R_FILL "}));
  EXPECT_EQ(linesOf(dir + "/orders.csv"), 2u);
  EXPECT_EQ(linesOf(dir + "/fills.csv"), 1u);
  bool named = false;
  for (const std::string& l : logs) named = named || l.rfind("unsupported instrument:" + al2402.toString(), 0) == 0;
  EXPECT_TRUE(named) << testing::PrintToString(logs);
  spi.hook = nullptr;
}

// An order or cancel so late that the order delay would carry its time past the last
// representable second is refused with one line, in or out of a callback, and the replay goes on.
TEST_F(Engine, MessageTooLateForTheOrderDelayIsRefusedAndTheReplayGoesOn) {
  Json::Value config = baseConfig();
  config["order_delay"] = 1000;  // microseconds
  ASSERT_NE(create(config), nullptr);
  const qn::timeval_t last = qn::timeval_t::latest;
  qn::common::CompactMsg<qn::msg_oms_cancel> cancel;
  cancel.hdr.time_sent = last;
  cancel.hdr.symbol = cu2402().sym;
  cancel.body.oid_type = qn::OID_TYPE_CLIENT;
  cancel.body.orderid = 1;
  std::vector<int> results;
  spi.hook = [&](const Seen& s) {
    if (s.kind == Seen::Event && s.mtype == qn::MSG_SHFE_QD && results.size() < 4) {
      results.push_back(publish(api.get(), newOrder(1, 70000.0, last)));
      results.push_back(publish(api.get(), cancel));
    }
  };
  std::vector<std::string> logs = logsOf([&] {
    ASSERT_EQ(api->Init(), QNOMS_SUCC);
    api->SubscribeEvent(qn::MSG_SHFE_QD);
    results.push_back(publish(api.get(), newOrder(1, 70000.0, last)));  // outside any callback
    api->run();
  });
  EXPECT_EQ(results, std::vector<int>(5, QNOMS_ERR_PARAM));
  EXPECT_EQ(spi.eventsOf(qn::MSG_SHFE_QD), quoteTimes.size());
  size_t refused = 0;
  for (const std::string& line : logs) {
    if (line.find("plus the order delay") != std::string::npos) ++refused;
  }
  EXPECT_EQ(refused, 5u);
  EXPECT_TRUE(contains(logs, "run finished."));
  EXPECT_EQ(linesOf(dir + "/orders.csv"), 0u);
}

// The order delay moves every strategy order later; a negative one cannot be honoured. The
// configuration refuses it, whatever the execution models (it used to reach Init, which refused
// it only when orders were handled).
TEST_F(Engine, NegativeOrderDelayIsRefused) {
  struct Case {
    int delay;  // microseconds
    const char* execType;
    bool created;
  };
  const std::vector<Case> cases = {
      {0, "direct", true},
      {1500000, "direct", true},
      {-1, "direct", false},
      {-1, "none", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.delay) + " " + k.execType);
    Json::Value c = baseConfig();
    c["order_delay"] = k.delay;
    c["orderexec"]["type"] = k.execType;
    const std::string path = writeConfig(c);
    const auto logs = logsOf([&] { api.reset(QNOMSApi::CreateOMSApi(path.c_str(), nullptr)); });
    EXPECT_EQ(api != nullptr, k.created);
    EXPECT_EQ(contains(logs, "order_delay " + std::to_string(k.delay) +
                                 " refused: out of range; order_delay takes microseconds, a whole number from 0 to "
                                 "2,147,483,647 (about 35 minutes)"),
              !k.created);
    if (api) {
      EXPECT_EQ(api->Init(), QNOMS_SUCC);
    }
    api.reset();
  }
}

TEST_F(Engine, WithoutExecutionModelsNoReportFilesAreWritten) {
  Json::Value c = baseConfig();
  c["orderexec"]["type"] = "none";
  ASSERT_NE(create(c), nullptr);
  unsigned timerId = 0;
  logsOf([&] {
    EXPECT_EQ(api->Init(), QNOMS_SUCC);
    timerId = api->SubscribeSpecifiedTimer(at("2024-01-03 10:00:00"));
    api->run();
  });
  EXPECT_EQ(spi.timesOf(timerId), std::vector<qn::timeval_t>{at("2024-01-03 10:00:00")});
  EXPECT_FALSE(boost::filesystem::exists(dir + "/orders.csv"));
}

// The strategy sees new algo parent orders, not plain orders nor the children of algorithms.
TEST_F(Engine, OnlyAlgoParentOrdersAreForwarded) {
  ASSERT_NE(create(baseConfig()), nullptr);
  spi.hook = [&](const Seen& s) {
    if (s.kind != Seen::Timer) return;
    EXPECT_EQ(publish(api.get(), newOrder(1, 70000.0, s.at, "twap", "algo#1")), QNOMS_SUCC);
    EXPECT_EQ(publish(api.get(), newOrder(2, 70000.0, s.at, "direct", "algo#1#child", "algo#1")), QNOMS_SUCC);
    EXPECT_EQ(publish(api.get(), newOrder(3, 70000.0, s.at, "")), QNOMS_SUCC);
  };
  logsOf([&] {
    api->Init();
    api->SubscribeSpecifiedTimer(at("2024-01-03 10:00:00"));
    api->SubscribeEvent(qn::MSG_OMS_ORDER_NEW);
    api->run();
  });
  ASSERT_EQ(spi.eventsOf(qn::MSG_OMS_ORDER_NEW), 1u);
  for (const std::string& m : spi.messages) {
    const auto* order = reinterpret_cast<const qn::common::CompactMsg<qn::msg_oms_order_new>*>(m.data());
    if (order->hdr.mtype == qn::MSG_OMS_ORDER_NEW) {
      EXPECT_STREQ(order->body.oms_oid, "algo#1");
    }
  }
}

// An engine belongs to the process that created it: its decoding buffers and the positions of
// its open data files are shared with a forked child. In the child every operation of the
// inherited engine refuses and Release frees nothing, while the child's own engine replays as
// any other; the parent's engine, inited before the fork, delivers what a single run delivers.
TEST_F(Engine, ForkedChildIsRefusedTheInheritedEngineAndEveryRunEqualsASingleOne) {
  // A quote every second of the sessions: far more than one read of the day file holds.
  std::vector<qn::timeval_t> dense;
  for (const qn::timeval_t& t : quoteTimes) {
    for (int s = 0; s < 300; ++s) dense.push_back(qn::timeval_t(static_cast<int>(t.to_microsec() / 1000000) + s));
  }
  writeQuotes(2024, 1, 3, dense);

  struct Run {
    RecordingSpi spi;
    ApiPtr api;
    std::string reports;
  };
  auto open = [&](Run& r, const std::string& name) {
    r.reports = dir + "/" + name;
    boost::filesystem::create_directories(r.reports);
    Json::Value c = baseConfig();
    c["report"]["order_file"] = r.reports + "/orders.csv";
    c["report"]["fill_file"] = r.reports + "/fills.csv";
    c["report"]["perf_file"] = r.reports + "/perf.csv";
    const std::string path = writeConfig(c, (name + ".json").c_str());
    logsOf([&] { r.api.reset(QNOMSApi::CreateOMSApi(path.c_str(), nullptr)); });
    if (!r.api) return false;
    r.spi.api = r.api.get();
    r.api->RegisterSpi(&r.spi);
    QNOMSApi* e = r.api.get();
    r.spi.hook = [e](const Seen& s) {
      if (s.kind == Seen::Timer) publish(e, newOrder(7, 70000.0, s.at));
    };
    int rc = -1;
    logsOf([&] {
      rc = r.api->Init();
      r.api->SubscribeEvent(qn::MSG_SHFE_QD);
      r.api->SubscribeEvent(qn::MSG_OMS_FILL_NEW);
      r.api->SubscribeSpecifiedTimer(at("2024-01-03 10:00:00"));
    });
    return rc == QNOMS_SUCC;
  };
  // What a run produced: every delivered message and the fills file.
  auto report = [&](Run& r) {
    logsOf([&] { r.api->run(); });
    std::string out;
    for (const std::string& m : r.spi.messages) out += m;
    std::ifstream fills(r.reports + "/fills.csv");
    out.append(std::istreambuf_iterator<char>(fills), std::istreambuf_iterator<char>());
    return out;
  };

  Run single;
  ASSERT_TRUE(open(single, "single"));
  const std::string expected = report(single);
  ASSERT_GT(single.spi.eventsOf(qn::MSG_SHFE_QD), dense.size() - 100);
  ASSERT_EQ(single.spi.eventsOf(qn::MSG_OMS_FILL_NEW), 1u);
  single.api.reset();

  Run parent;
  ASSERT_TRUE(open(parent, "parent"));
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // No assertion of the test framework may end the child: each finding is one bit of its status.
    int failures = 0;
    std::vector<std::string> logs = logsOf([&] {
      parent.api->run();
      if (parent.api->Init() != QNOMS_ERR_UNSUPPORTED) failures |= 1;
      if (parent.api->SubscribeEvent(qn::MSG_SHFE_QD) != QNOMS_ERR_UNSUPPORTED) failures |= 1;
      if (parent.api->SubscribeSpecifiedTimer(at("2024-01-03 11:00:00")) != 0) failures |= 1;
      if (!(parent.api->GetCurrentTime() == qn::timeval_t::earliest)) failures |= 1;
    });
    const std::string refusal = "run refused: the engine was created in process " + std::to_string(getppid()) +
                                " and cannot be used after fork() in process " + std::to_string(getpid()) +
                                "; create a new engine in this process";
    if (!contains(logs, refusal)) failures |= 2;
    if (!parent.spi.seen.empty()) failures |= 4;
    parent.api.reset();  // Release in the child
    Run own;
    if (!open(own, "child") || report(own) != expected) failures |= 8;
    own.api.reset();
    _exit(failures);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: an operation not refused, 2: no refusal line, 4: the inherited engine "
                                       "delivered, 8: the child's own run differs from a single run";
  EXPECT_EQ(report(parent), expected);
}

}  // namespace
}  // namespace qnbt::test
