// The whole delivered stream of a multi-symbol replay, fingerprinted. A host subscribes to the raw
// quotes, the exchange-neutral snapshots, the bars of several periods and its orders' answers,
// trades through snapshot matching on every instrument and records every message it is handed
// (type, time, bytes) together with the report files and the log texts. The fingerprint is this
// test's own hash of all of it; it must not move when the engine is made faster. The data is
// built to reach the corners of the derived streams: two contracts under one symbol id, a night
// session, a gap of twenty minutes, unchanged quotes, records out of exchange-time order, quotes
// exactly on bar ends, several periods per instrument and orders that fill, rest and are
// cancelled.
#include <gtest/gtest.h>

#include <json/json.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "QNBasic/QNEnums.h"
#include "QNBasic/QNInstrument.h"
#include "QNBasic/QNMessage.h"
#include "QNBasic/QNSymbol.h"
#include "QNBasic/QNTime.h"
#include "backtest/QNOMSApi.h"
#include "backtest/backtest_autogen.h"
#include "support/log_lines.h"
#include "support/mongo_server.h"
#include "support/temp_dir.h"
#include "tools/datawriter/DataWriter.h"

namespace qnbt::test {
namespace {

// FNV-1a, 64 bits: the test's own hash, independent of anything in the engine.
class Fingerprint {
 public:
  void add(const void* bytes, size_t n) {
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < n; ++i) {
      h_ ^= p[i];
      h_ *= 0x100000001b3ull;
    }
  }
  void add(const std::string& s) {
    add(s.data(), s.size());
    const uint64_t n = s.size();
    add(&n, sizeof n);
  }
  template <typename T>
  void addValue(const T& v) {
    add(&v, sizeof v);
  }
  uint64_t value() const { return h_; }

 private:
  uint64_t h_ = 0xcbf29ce484222325ull;
};

const char* const kDb = "delivered_stream_test";
// Products of the test symbol table; the first has two contracts, the first three a night session.
const char* const kProductCodes[] = {"CU", "AL", "PB", "NI", "SN", "AU"};
const int kProducts = 6;

std::string productCode(int i) { return kProductCodes[i]; }
std::string symbolName(int i) { return "FUT_SHFE_" + productCode(i); }
uint32_t symbolId(int i) { return qn::stringToSym(symbolName(i)); }
bool hasNight(int i) { return i < 3; }

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Contract {
  int product;
  int expiry;
  std::string code() const { return lower(productCode(product)) + std::to_string(expiry % 10000); }
  std::string text() const { return code() + ".SHFE"; }
  qn::instrument_t instrument() const {
    return qn::instrument_t(qn::stringToSym(symbolName(product)), qn::MKT_SHFE, qn::PROD_FUTURE, expiry, 0.0f,
                            qn::RT_NONE, qn::CNY);
  }
};

std::vector<Contract> contracts() {
  std::vector<Contract> out;
  for (int i = 0; i < kProducts; ++i) out.push_back(Contract{i, 202402});
  out.push_back(Contract{0, 202403});
  return out;
}

void loadReferenceData() {
  const char* const days[] = {"2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05", "2024-01-08"};
  const char* const previous[] = {"2023-12-29", "2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05"};
  std::string calendar, sessions, products, mainContracts;
  for (const char* d : days) calendar += std::string("{\"trading_day\": \"") + d + "\"}\n";
  for (const Contract& c : contracts()) {
    const std::string sym = symbolName(c.product);
    for (size_t k = 0; k < sizeof days / sizeof days[0]; ++k) {
      const std::string day(days[k]), prev(previous[k]);
      std::string list;
      if (hasNight(c.product)) list += "[\"" + prev + " 21:00:00\", \"" + prev + " 23:00:00\"], ";
      list += "[\"" + day + " 09:00:00\", \"" + day + " 10:15:00\"], [\"" + day + " 10:30:00\", \"" + day +
              " 11:30:00\"], [\"" + day + " 13:30:00\", \"" + day + " 15:00:00\"]";
      sessions += "{\"_id\": {\"InstrumentID\": \"" + sym + ":" + std::to_string(c.expiry) + "\", \"TradeDate\": \"" +
                  day + "\"}, \"TradingSession\": [" + list + "]}\n";
    }
  }
  for (int i = 0; i < kProducts; ++i) {
    for (const char* d : days) {
      products += "{\"_id\": {\"ProductID\": \"" + symbolName(i) + "\", \"TradeDate\": \"" + d +
                  "\"}, \"Multiplier\": {\"$numberInt\": \"" + std::to_string(5 + i) + "\"}}\n";
      mainContracts += "{\"symbol\": \"" + symbolName(i) + "\", \"next_trading_day\": \"" + d + "\", \"top1\": \"" +
                       symbolName(i) + ":202402\", \"top2\": \"" + symbolName(i) + ":202403\"}\n";
    }
  }
  const MongoServer& server = MongoServer::instance();
  server.loadText(kDb, "calendar", calendar);
  server.loadText(kDb, "sessions", sessions);
  server.loadText(kDb, "products", products);
  server.loadText(kDb, "maincontract", mainContracts);
}

// Quote times of one contract over [from, to) of a local day, in milliseconds after midnight.
struct Span {
  int day;  // of January 2024
  int fromMin;
  int toMin;
};

const size_t kQuoteRecord = sizeof(qn::message_hdr_t) + sizeof(qn::msg_shfe_qd);

// The quotes of all contracts of one symbol, by the day of their file (trading day), each day in
// receipt order. The file of every day but the first also holds the night session before it.
std::map<int, std::string> symbolQuotes(int productIndex, const std::vector<int>& fileDays) {
  std::map<int, qn::datawriter::RecordStream> byDay;
  uint32_t seed = 1234u + unsigned(productIndex);
  for (const Contract& c : contracts()) {
    if (c.product != productIndex) continue;
    const int k = productIndex + (c.expiry == 202403 ? kProducts : 0);
    std::vector<std::pair<int, Span>> spans;  // (file day, span)
    for (int d : fileDays) {
      if (hasNight(productIndex) && d != fileDays.front()) spans.push_back({d, Span{d - 1, 21 * 60, 23 * 60}});
      spans.push_back({d, Span{d, 9 * 60, 10 * 60 + 15}});
      spans.push_back({d, Span{d, 10 * 60 + 30, 11 * 60 + 30}});
      spans.push_back({d, Span{d, 13 * 60 + 30, 15 * 60}});
    }
    double price = 50000.0 + 100.0 * k;
    int32_t volume = 0;
    unsigned seq = 0;
    const int stepMs = 7000 + 3000 * k + 250 * (k % 3);
    for (const auto& entry : spans) {
      const Span& s = entry.second;
      const int64_t midnight = qn::timeval_t::make_time(2024, 1, s.day, 0, 0, 0).to_microsec() / 1000;
      std::vector<int64_t> times;  // milliseconds after midnight
      for (int64_t ms = int64_t(s.fromMin) * 60000 + 137 * k; ms < int64_t(s.toMin) * 60000; ms += stepMs) {
        // A gap of twenty minutes in the morning of one product.
        if (productIndex == 4 && s.day == 3 && ms >= 10 * 3600000 && ms < 10 * 3600000 + 20 * 60000) continue;
        times.push_back(ms);
      }
      // Closing quotes, right at the end of the session and half a second after it: they close
      // the last bar of the session of every instrument.
      if (k % 2 == 0) times.push_back(int64_t(s.toMin) * 60000);
      if (k % 3 == 1) times.push_back(int64_t(s.toMin) * 60000 + 500);
      for (int64_t ms : times) {
        seed = seed * 1664525u + 1013904223u;
        const bool unchanged = (seed >> 27) == 0;
        if (!unchanged) {
          price += double(int(seed >> 29) - 3) * 5.0;
          volume += int((seed >> 25) & 7);
        }
        int64_t t = midnight + ms;
        // Now and then a quote lands exactly on a minute.
        if ((seed & 0x1f) == 3) t -= t % 60000;
        const qn::timeval_t sent = qn::timeval_t::from_microsec(t * 1000);
        // Now and then the exchange time lags the receipt by 1.5 s, behind other symbols' times.
        const qn::timeval_t exchange = (seq % 61 == 60) ? qn::timeval_t::from_microsec((t - 1500) * 1000) : sent;
        qn::msg_shfe_qd q;
        q.instr = c.instrument();
        q.exchange_time = exchange;
        q.update_index = int(seq);
        q.last_trade_price = price;
        q.bid = price - 5;
        q.ask = price + 5;
        q.bid_size = int(1 + (seed >> 20) % 9);
        q.ask_size = int(1 + (seed >> 12) % 9);
        q.total_volume = volume;
        q.turnover = double(5 + productIndex) * volume * price;
        q.open_interest = 20000 + volume / 2;
        q.instr_str.strncpy(c.code().c_str(), c.code().size());
        byDay[entry.first].add(qn::message_hdr_t(0, symbolId(productIndex), qn::MSG_SHFE_QD, sent, 0, ++seq), &q,
                               sizeof q);
      }
    }
  }
  // Records of a file must be in receipt order: the contracts of one symbol are merged here.
  std::map<int, std::string> rawByDay;
  for (auto& entry : byDay) {
    const std::string& bytes = entry.second.bytes();
    std::vector<std::string> records;
    for (size_t p = 0; p + kQuoteRecord <= bytes.size(); p += kQuoteRecord) {
      records.push_back(bytes.substr(p, kQuoteRecord));
    }
    std::stable_sort(records.begin(), records.end(), [](const std::string& a, const std::string& b) {
      const auto* ha = reinterpret_cast<const qn::message_hdr_t*>(a.data());
      const auto* hb = reinterpret_cast<const qn::message_hdr_t*>(b.data());
      return ha->time_sent < hb->time_sent;
    });
    std::string joined;
    for (const std::string& r : records) joined += r;
    rawByDay[entry.first] = joined;
  }
  return rawByDay;
}

// Writes the month archive of one symbol holding the quotes of all its contracts.
void writeSymbolData(const std::string& root, int productIndex) {
  qn::datawriter::writeMonthArchive(root, "snapshot", 2024, 1, symbolId(productIndex), symbolQuotes(productIndex, {3, 4}));
}

// The host: records every delivered message and trades a little on the exchange-neutral
// snapshots: on the 40th snapshot of a contract a day it buys at the ask (fills), on the 80th it
// sells far above the market (rests), on the 120th it cancels that order.
class TradingSpi : public QNOMSSpi {
 public:
  QNOMSApi* api = nullptr;
  Fingerprint all;
  std::map<uint32_t, Fingerprint> byType;
  std::map<uint32_t, size_t> counts;

  void onEvent(const char* msg, int len) override {
    const auto* hdr = reinterpret_cast<const qn::message_hdr_t*>(msg);
    const uint32_t mtype = static_cast<uint32_t>(hdr->mtype);
    const qn::timeval_t now = api->GetCurrentTime();
    for (Fingerprint* f : {&all, &byType[mtype]}) {
      f->addValue(mtype);
      f->addValue(now.sec);
      f->addValue(now.usec);
      f->addValue(len);
      f->add(msg, size_t(len));
    }
    ++counts[mtype];
    if (mtype == qn::MSG_QN_SNAPSHOT_DATA) trade(*reinterpret_cast<const qn::msg_qn_snapshot_data*>(msg + sizeof *hdr));
  }
  void onTimer(unsigned id) override {
    all.addValue(id);
    all.addValue(api->GetCurrentTime().sec);
    ++counts[0];
  }

 private:
  void trade(const qn::msg_qn_snapshot_data& s) {
    const std::string key = std::string(s.trading_day, sizeof s.trading_day) + std::to_string(s.instr.sym) + "/" +
                            std::to_string(s.instr.exp);
    const int n = ++seen_[key];
    if (n == 40) send(s, qn::BUY, s.ask[0].price, 2);
    if (n == 80) resting_[key] = send(s, qn::SELL, s.ask[0].price + 1000, 3);
    if (n == 120 && resting_.count(key)) cancel(s, resting_[key]);
  }
  uint32_t send(const qn::msg_qn_snapshot_data& s, qn::dir_t dir, double px, int size) {
    qn::common::CompactMsg<qn::msg_oms_order_new> m;
    m.hdr.time_sent = api->GetCurrentTime();
    m.hdr.symbol = s.instr.sym;
    m.body.instr = s.instr;
    m.body.dest = qn::MKT_SHFE;
    m.body.px = px;
    m.body.size = size;
    m.body.dir = dir;
    m.body.orderid = ++nextOrderId_;
    m.body.tif = qn::TIF_DAY;
    std::snprintf(m.body.algo_type, sizeof m.body.algo_type, "%s", "direct");
    api->PublishEvent(reinterpret_cast<const char*>(&m), sizeof m);
    return nextOrderId_;
  }
  void cancel(const qn::msg_qn_snapshot_data& s, uint32_t orderid) {
    qn::common::CompactMsg<qn::msg_oms_cancel> m;
    m.hdr.time_sent = api->GetCurrentTime();
    m.hdr.symbol = s.instr.sym;
    m.body.orderid = orderid;
    m.body.oid_type = qn::OID_TYPE_CLIENT;
    api->PublishEvent(reinterpret_cast<const char*>(&m), sizeof m);
  }

  std::map<std::string, int> seen_;
  std::map<std::string, uint32_t> resting_;
  uint32_t nextOrderId_ = 0;
};

struct ReleaseApi {
  void operator()(QNOMSApi* api) const {
    if (api != nullptr) api->Release();
  }
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Outcome {
  uint64_t stream = 0;
  uint64_t reports = 0;
  uint64_t logs = 0;
  std::map<uint32_t, uint64_t> byType;
  std::map<uint32_t, size_t> counts;
  std::vector<std::string> lines;  // the log texts ("I " or "E " first, the temporary directory as "<dir>")
};

// The parts of a configuration every replay here shares: reference data, reports, snapshot matching.
Json::Value commonConfig(const TempDir& dir, const char* db) {
  Json::Value c;
  Json::Value& ref = c["reference_data"];
  ref["symbol_file_path"] = std::string(QNBT_TEST_DATA_DIR) + "/refdata/QNSymbol.table";
  ref["db"]["uri"] = MongoServer::instance().uri();
  ref["db"]["dbName"] = db;
  ref["db"]["tradingCalendar"] = "calendar";
  ref["db"]["tradingSession"] = "sessions";
  ref["db"]["productInfo"] = "products";
  ref["db"]["mainContract"] = "maincontract";
  c["report"]["order_file"] = dir.file("orders.csv");
  c["report"]["fill_file"] = dir.file("fills.csv");
  c["report"]["perf_file"] = dir.file("perf.csv");
  c["orderexec"]["type"] = "snapshot_match";
  c["orderexec"]["snapshot_match"] = Json::Value(Json::objectValue);
  return c;
}

// Runs the replay of `c` (data and reports under `dir`) with the host subscribed to `types` and
// to a timer every ten minutes from `from` to `to`, and fingerprints what came out.
Outcome replay(const TempDir& dir, const Json::Value& c, const std::vector<uint32_t>& types, const qn::timeval_t& from,
               const qn::timeval_t& to) {
  const std::string config = dir.file("config.json");
  std::ofstream(config) << c;

  Outcome out;
  TradingSpi spi;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  {
    std::unique_ptr<QNOMSApi, ReleaseApi> api(QNOMSApi::CreateOMSApi(config.c_str(), nullptr));
    if (api) {
      spi.api = api.get();
      api->RegisterSpi(&spi);
      if (api->Init() == QNOMS_SUCC) {
        for (uint32_t t : types) api->SubscribeEvent(t);
        api->SubscribeTimer(600000, from, to);
        api->run();
      }
    }
  }
  const std::vector<std::string> infos = logTexts(testing::internal::GetCapturedStdout());
  const std::vector<std::string> errors = logTexts(testing::internal::GetCapturedStderr());
  // File names in log lines carry the temporary directory's random name.
  auto withoutDir = [&](std::string s) {
    for (size_t p; (p = s.find(dir.path())) != std::string::npos;) s.replace(p, dir.path().size(), "<dir>");
    return s;
  };
  Fingerprint logs;
  for (const std::string& s : infos) {
    out.lines.push_back("I " + withoutDir(s));
    logs.add(out.lines.back());
  }
  for (const std::string& s : errors) {
    out.lines.push_back("E " + withoutDir(s));
    logs.add(out.lines.back());
  }
  Fingerprint reports;
  for (const char* f : {"orders.csv", "fills.csv", "perf.csv"}) reports.add(readFile(dir.file(f)));
  out.stream = spi.all.value();
  out.reports = reports.value();
  out.logs = logs.value();
  for (const auto& e : spi.byType) out.byType[e.first] = e.second.value();
  out.counts = spi.counts;
  return out;
}

Outcome replayOnce() {
  TempDir dir("delivered-stream");
  for (int i = 0; i < kProducts; ++i) writeSymbolData(dir.file("md"), i);

  Json::Value c = commonConfig(dir, kDb);
  c["start_time"] = "2024-01-03 09:00:00";
  c["end_time"] = "2024-01-04 15:00:00";
  for (const Contract& k : contracts()) {
    c["instruments"].append(k.text());
    c["kline"]["1"].append(k.text());
  }
  c["kline"]["5"].append(contracts()[0].text());
  c["kline"]["5"].append(contracts()[6].text());
  c["kline"]["7"].append(contracts()[2].text());
  c["kline"]["7"].append(contracts()[4].text());
  c["marketdata"]["data_source"] = "qndatasource";
  c["marketdata"]["qndatasource"]["data_path"] = dir.file("md");
  c["marketdata"]["qndatasource"]["table_name"] = "snapshot";
  c["marketdata"]["qndatasource"]["skip_missing_file"] = true;
  return replay(dir, c,
                {qn::MSG_SHFE_QD, qn::MSG_QN_SNAPSHOT_DATA, qn::MSG_DATA_KLINE, qn::MSG_OMS_STATUS_CHANGE,
                 qn::MSG_OMS_FILL_NEW, qn::MSG_OMS_CANCEL_REJECT},
                qn::timeval_t::make_time(2024, 1, 3, 9, 0, 0), qn::timeval_t::make_time(2024, 1, 4, 15, 0, 0));
}

std::string describe(const Outcome& o) {
  std::ostringstream s;
  s << std::hex << "stream 0x" << o.stream << ", reports 0x" << o.reports << ", logs 0x" << o.logs << std::dec;
  for (const auto& e : o.counts) {
    s << "\n  type " << e.first << ": " << e.second << " messages";
    auto h = o.byType.find(e.first);
    if (h != o.byType.end()) s << ", 0x" << std::hex << h->second << std::dec;
  }
  return s.str();
}

// The fingerprints of the stream as the engine delivered it when this test was written. A change
// of the engine that moves one of them changes what researchers receive: that must be a
// deliberate correction, made together with the new values (printed by the failing test).
TEST(DeliveredStream, MultiSymbolReplayWithBarsSnapshotsAndMatchingIsUnchanged) {
  ASSERT_NO_THROW(loadReferenceData());
  const Outcome o = replayOnce();
  SCOPED_TRACE(describe(o));
  // Every kind of message is there, and each kind is exactly as it was.
  struct Expected {
    uint32_t mtype;  // 0: the host's timer callbacks
    size_t count;
    uint64_t hash;   // 0 for the timer callbacks (part of the whole stream only)
  };
  const Expected expected[] = {
      {0, 180, 0},
      {qn::MSG_SHFE_QD, 16419, 0x7f183266bae3b31eull},
      {qn::MSG_QN_SNAPSHOT_DATA, 16419, 0xe42c58ba28ecd434ull},
      {qn::MSG_OMS_STATUS_CHANGE, 97, 0x6cdfcf038a47f541ull},
      {qn::MSG_OMS_FILL_NEW, 16, 0x206ce73dc2549608ull},
      {qn::MSG_DATA_KLINE, 4004, 0x57e260ca5a8554d9ull},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.mtype);
    EXPECT_EQ(o.counts.count(e.mtype) ? o.counts.at(e.mtype) : 0u, e.count);
    if (e.hash != 0) {
      EXPECT_EQ(o.byType.count(e.mtype) ? o.byType.at(e.mtype) : 0u, e.hash);
    }
  }
  EXPECT_EQ(o.counts.size(), sizeof expected / sizeof expected[0]);
  // The order of all of them, the report files and the log lines.
  EXPECT_EQ(o.stream, 0xe138d97989ad55d7ull);
  EXPECT_EQ(o.reports, 0xaced325c717a429cull);
  EXPECT_EQ(o.logs, 0x4aee2a4347cd7d51ull);
}

// The fingerprint is a function of the data alone: a second replay in the same process (derived
// stream numbers and symbol tables carried over) delivers the very same stream.
TEST(DeliveredStream, SecondReplayInTheSameProcessDeliversTheSameStream) {
  ASSERT_NO_THROW(loadReferenceData());
  const Outcome a = replayOnce();
  const Outcome b = replayOnce();
  EXPECT_EQ(a.stream, b.stream) << describe(a) << "\n" << describe(b);
  EXPECT_EQ(a.reports, b.reports);
  EXPECT_EQ(a.logs, b.logs);
}

}  // namespace
}  // namespace qnbt::test
