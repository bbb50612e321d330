// The whole delivered stream of a multi-symbol replay, fingerprinted. A host subscribes to the raw
// quotes, the exchange-neutral snapshots, the bars of several periods and its orders' answers,
// trades through snapshot matching on every instrument and records every message it is handed
// (type, time, bytes) together with the report files and the log texts. The fingerprint is this
// test's own hash of all of it; it must not move when the engine is made faster. The data is
// built to reach the corners of the derived streams: two contracts under one symbol id, a night
// session, a gap of twenty minutes, unchanged quotes, records out of exchange-time order, quotes
// exactly on bar ends, several periods per instrument and orders that fill, rest and are
// cancelled. A second replay reads such data out of order, damaged and lying, beside two stocks
// whose tapes feed the exchange-neutral order-queue and tick-by-tick streams as well.
#include <gtest/gtest.h>

#include <json/json.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "QNBasic/QNEnums.h"
#include "QNBasic/QNInstrument.h"
#include "QNBasic/QNMessage.h"
#include "QNBasic/QNSymbol.h"
#include "QNBasic/QNTime.h"
#include "backtest/QNOMSApi.h"
#include "backtest/backtest_autogen.h"
#include "replay/replay_rig.h"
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
const char* const kDamagedDb = "delivered_stream_damaged_test";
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

void loadReferenceData(const char* db = kDb) {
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
  // The stocks of the damaged replay need their multiplier only.
  if (std::strcmp(db, kDb) != 0) {
    for (const char* stock : {"SHSE_600519", "SZSE_000001"}) {
      for (const char* d : days) {
        products += std::string("{\"_id\": {\"ProductID\": \"") + stock + "\", \"TradeDate\": \"" + d +
                    "\"}, \"Multiplier\": {\"$numberInt\": \"1\"}}\n";
      }
    }
  }
  const MongoServer& server = MongoServer::instance();
  server.loadText(db, "calendar", calendar);
  server.loadText(db, "sessions", sessions);
  server.loadText(db, "products", products);
  server.loadText(db, "maincontract", mainContracts);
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
  qn::datawriter::writeMonthArchive(root, "snapshot", 2024, 1, symbolId(productIndex),
                                    symbolQuotes(productIndex, {3, 4}));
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
    m.body.dest = s.instr.mkt;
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
Outcome fingerprintReplay(const TempDir& dir, const Json::Value& c, const std::vector<uint32_t>& types,
                          const qn::timeval_t& from, const qn::timeval_t& to) {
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
  // File names in log lines carry the temporary directory's random name. The texts of errors
  // thrown inside the engine begin with "[<source path>:<line>]": the path depends on where the
  // build directory is, the line moves with any edit of the source; the file name is kept.
  auto withoutDir = [&](std::string s) {
    for (size_t p; (p = s.find(dir.path())) != std::string::npos;) s.replace(p, dir.path().size(), "<dir>");
    for (size_t p = 0; (p = s.find(".cpp:", p)) != std::string::npos;) {
      const size_t open = s.rfind('[', p);
      size_t e = p + 5;
      while (e < s.size() && std::isdigit(static_cast<unsigned char>(s[e]))) ++e;
      if (open == std::string::npos || e == p + 5 || e == s.size() || s[e] != ']') {
        p += 5;
        continue;
      }
      const size_t slash = s.rfind('/', p);
      const size_t name = slash == std::string::npos || slash < open ? open + 1 : slash + 1;
      const std::string file = s.substr(name, p + 4 - name);
      s.replace(open + 1, e - open - 1, file);
      p = open + 1 + file.size();
    }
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
  return fingerprintReplay(dir, c,
                {qn::MSG_SHFE_QD, qn::MSG_QN_SNAPSHOT_DATA, qn::MSG_DATA_KLINE, qn::MSG_OMS_STATUS_CHANGE,
                 qn::MSG_OMS_FILL_NEW, qn::MSG_OMS_CANCEL_REJECT},
                qn::timeval_t::make_time(2024, 1, 3, 9, 0, 0), qn::timeval_t::make_time(2024, 1, 4, 15, 0, 0));
}

// ---- The same kind of replay from out-of-order, damaged and lying data files

const char* const kTableName = "snapshot";
const int kDamagedDays[] = {3, 4, 5};  // file days of January 2024

// Two stocks beside the futures, read from gzip day files: their tapes feed the exchange-neutral
// order-queue and tick-by-tick streams, which futures quotes cannot.
struct Stock {
  bool sse;
  const char* name;  // internal name, also the name of its day files
  const char* text;  // as configured
  const char* code;
  qn::instrument_t instrument() const { return qn::instrument_t::fromString(name); }
};
const Stock kStocks[] = {{true, "SHSE_600519", "600519.SHSE", "600519"},
                         {false, "SZSE_000001", "000001.SZSE", "000001"}};

int64_t localMs(int day, int64_t msOfDay) {
  return qn::timeval_t::make_time(2024, 1, day, 0, 0, 0).to_microsec() / 1000 + msOfDay;
}
qn::timeval_t atMs(int64_t ms) { return qn::timeval_t::from_microsec(ms * 1000); }
int64_t msOf(const qn::timeval_t& t) { return t.to_microsec() / 1000; }

// A day's records one by one (each as its header says, header and body).
std::vector<std::string> splitRecords(const std::string& raw) {
  std::vector<std::string> out;
  for (size_t p = 0; p + sizeof(qn::message_hdr_t) <= raw.size();) {
    qn::message_hdr_t h;
    std::memcpy(&h, raw.data() + p, sizeof h);
    out.push_back(raw.substr(p, sizeof h + h.size));
    p += sizeof h + h.size;
  }
  return out;
}
std::string joinRecords(const std::vector<std::string>& records) {
  std::string out;
  for (const std::string& r : records) out += r;
  return out;
}
qn::message_hdr_t headerOf(const std::string& record) {
  qn::message_hdr_t h;
  std::memcpy(&h, record.data(), sizeof h);
  return h;
}
// Index of the first record received at or after `ms`.
size_t firstAt(const std::vector<std::string>& records, int64_t ms) {
  size_t i = 0;
  while (i < records.size() && msOf(headerOf(records[i]).time_sent) < ms) ++i;
  return i;
}
// Reverses the records received in [fromMs, toMs): receipt and exchange times both run backwards
// across whatever bar end lies between.
void reverseBetween(std::vector<std::string>& records, int64_t fromMs, int64_t toMs) {
  std::reverse(records.begin() + long(firstAt(records, fromMs)), records.begin() + long(firstAt(records, toMs)));
}
// Reverses the exchange times of the quotes received in [fromMs, toMs) and leaves them in receipt
// order.
void reverseExchangeTimes(std::vector<std::string>& records, int64_t fromMs, int64_t toMs) {
  const size_t offset = sizeof(qn::message_hdr_t) + offsetof(qn::msg_shfe_qd, exchange_time);
  for (size_t i = firstAt(records, fromMs), j = firstAt(records, toMs); i + 1 < j; ++i, --j) {
    std::swap_ranges(&records[i][offset], &records[i][offset] + sizeof(qn::timeval_t), &records[j - 1][offset]);
  }
}
// A copy of a quote received at `receiptMs` and stamped by the exchange at `exchangeMs`.
std::string quoteAt(std::string record, int64_t receiptMs, int64_t exchangeMs) {
  qn::message_hdr_t h = headerOf(record);
  h.time_sent = atMs(receiptMs);
  std::memcpy(&record[0], &h, sizeof h);
  const qn::timeval_t exchange = atMs(exchangeMs);
  std::memcpy(&record[sizeof h + offsetof(qn::msg_shfe_qd, exchange_time)], &exchange, sizeof exchange);
  return record;
}
// The record with its header's size cut to `size` and its body to match: shorter than its type.
std::string shortened(std::string record, uint32_t size) {
  qn::message_hdr_t h = headerOf(record);
  h.size = size;
  std::memcpy(&record[0], &h, sizeof h);
  record.resize(sizeof h + size);
  return record;
}
// A header that claims a body of `size` bytes in front of far fewer.
std::string claimingMore(const std::string& record, uint32_t size) {
  qn::message_hdr_t h = headerOf(record);
  h.size = size;
  std::string out(reinterpret_cast<const char*>(&h), sizeof h);
  return out + record.substr(sizeof h, 64);
}

// The tape of one stock on one day in receipt order: every 5 s an order (every fourth a cancel,
// SZSE cancels as trade-or-cancel records), every 10 s a trade, every 15 s a snapshot with its
// order queues; a last snapshot at 15:00.
std::string stockDay(const Stock& s, int day) {
  qn::datawriter::RecordStream out;
  const uint32_t sym = s.instrument().sym;
  uint32_t seed = (s.sse ? 77u : 91u) + unsigned(day);
  double price = s.sse ? 1700.0 : 9.5;
  const double tick = s.sse ? 0.5 : 0.01;
  int64_t volume = 0, orderNo = 0, trades = 0;
  double value = 0;
  unsigned seq = 0;
  auto add = [&](const auto& body, int64_t ms) {
    out.add(qn::message_hdr_t(0, sym, std::decay_t<decltype(body)>::kMType, atMs(ms), 0, ++seq), &body, sizeof body);
  };
  const int sessions[2][2] = {{9 * 60 + 30, 11 * 60 + 30}, {13 * 60, 15 * 60}};
  for (const auto& session : sessions) {
    for (int64_t sec = int64_t(session[0]) * 60; sec <= int64_t(session[1]) * 60; sec += 5) {
      const bool closing = sec == int64_t(session[1]) * 60;
      if (closing && session[1] != 15 * 60) break;
      seed = seed * 1664525u + 1013904223u;
      int64_t ms = localMs(day, sec * 1000 + (closing ? 0 : int64_t(seed >> 22) % 1000));
      const bool buy = (seed >> 9) & 1;
      const int64_t qty = 100 * int64_t(1 + (seed >> 13) % 9);
      if (!closing) {
        ++orderNo;
        const bool cancel = orderNo % 4 == 0;
        if (s.sse) {
          qn::msg_shse_market_tbt o;
          o.shse_code = std::stoull(s.code);
          o.order_time = atMs(ms);
          o.order_type = cancel ? 'D' : (orderNo % 11 == 5 ? 'U' : 'A');
          o.order_no = cancel ? orderNo - 2 : orderNo;
          o.order_price = price + (buy ? -tick : tick);
          o.balance = qty;
          o.order_bsflag[0] = orderNo % 13 == 7 ? ' ' : (buy ? 'B' : 'S');
          o.biz_index = int64_t(seq);
          add(o, ms);
        } else if (!cancel) {
          qn::msg_szse_market_tbt o;
          o.appl_seq_num = orderNo;
          o.price = price + (buy ? -tick : tick);
          o.order_qty = qty;
          o.transact_time = atMs(ms);
          o.security_id.strncpy(s.code, 6);
          o.side[0] = orderNo % 17 == 3 ? 'G' : (buy ? '1' : '2');
          o.order_type[0] = orderNo % 7 == 1 ? '1' : (orderNo % 7 == 2 ? 'U' : (orderNo % 7 == 3 ? '3' : '2'));
          add(o, ms);
        } else {
          qn::msg_szse_tick_tbt c;
          c.appl_seq_num = orderNo;
          c.bid_appl_seq_num = buy ? orderNo - 2 : 0;
          c.offer_appl_seq_num = buy ? 0 : orderNo - 2;
          c.last_qty = qty;
          c.transact_time = atMs(ms);
          c.security_id.strncpy(s.code, 6);
          c.exec_type[0] = '4';
          add(c, ms);
        }
      }
      if (sec % 10 == 0 && !closing) {
        ++ms;
        price += double(int((seed >> 27) % 5) - 2) * tick;
        volume += qty;
        value += double(qty) * price;
        ++trades;
        if (s.sse) {
          qn::msg_shse_transaction_tbt t;
          t.shse_code = std::stoull(s.code);
          t.details.trade_index = int32_t(trades);
          t.details.trade_time = atMs(ms);
          t.details.trade_price = price;
          t.details.trade_qty = qty;
          t.details.trade_value = double(qty) * price;
          t.details.trade_buy_no = orderNo - (buy ? 0 : 1);
          t.details.trade_sell_no = orderNo - (buy ? 1 : 0);
          t.details.trade_bsflag = buy ? 'B' : 'S';
          t.details.biz_index = int64_t(seq);
          add(t, ms);
        } else {
          qn::msg_szse_tick_tbt t;
          t.appl_seq_num = orderNo * 2 + 1;
          t.bid_appl_seq_num = orderNo - (buy ? 0 : 1);
          t.offer_appl_seq_num = orderNo - (buy ? 1 : 0);
          t.last_price = price;
          t.last_qty = qty;
          t.transact_time = atMs(ms);
          t.security_id.strncpy(s.code, 6);
          t.exec_type[0] = 'F';
          add(t, ms);
        }
      }
      if (sec % 15 != 0) continue;
      ++ms;
      const int32_t queues[2] = {int32_t(1 + seed % 4), int32_t(1 + (seed >> 4) % 4)};
      if (s.sse) {
        qn::msg_shse_direct_snapshot q;
        q.data_timestamp = atMs(ms);
        q.shse_code = std::stoull(s.code);
        q.pre_close_price = 1700.0;
        q.open_price = 1700.0;
        q.last_price = price;
        q.close_price = closing ? price : 0.0;
        q.total_volume_traded = volume;
        q.total_value_traded = value;
        q.total_bid_qty = 5000 + volume % 700;
        q.total_ask_qty = 6000 + volume % 500;
        q.limit_up = 1870.0;
        q.limit_down = 1530.0;
        for (int l = 0; l < 3; ++l) {
          q.bid[l].price = price - tick * (l + 1);
          q.bid[l].size = 100 * (l + 1);
          q.bid[l].num_orders = queues[0] + l;
          q.ask[l].price = price + tick * (l + 1);
          q.ask[l].size = 200 * (l + 1);
          q.ask[l].num_orders = queues[1] + l;
        }
        q.index_seq = seq;
        q.trading_phase_code.strncpy(closing ? "E111" : "T111", 4);
        add(q, ms);
        qn::msg_shse_direct_snapshot_olist o;
        o.data_timestamp = atMs(ms);
        o.shse_code = q.shse_code;
        o.index_seq = seq;
        o.prices[0] = q.bid[0].price;
        o.prices[1] = q.ask[0].price;
        o.num_order_queues[0] = queues[0];
        o.num_order_queues[1] = queues[1];
        for (int i = 0; i < queues[0]; ++i) o.bid_olist[size_t(i)] = 100 * (i + 1);
        for (int i = 0; i < queues[1]; ++i) o.ask_olist[size_t(i)] = 200 * (i + 1);
        add(o, ms);
      } else {
        qn::msg_szse_snapshot q;
        q.data_timestamp = atMs(ms);
        q.prev_close_px = 9.5;
        q.num_trades = trades;
        q.total_volume_trade = volume;
        q.total_value_trade = value;
        q.security_id.strncpy(s.code, 6);
        q.trading_phase_code[0] = closing ? 'E' : 'T';
        q.latest_price = price;
        q.open_price = 9.5;
        q.bid_stat_total_vol = 7000 + volume % 300;
        q.ask_stat_total_vol = 8000 + volume % 900;
        q.limit_up_price = 10.45;
        q.limit_down_price = 8.55;
        q.num_price_levels[0] = q.num_price_levels[1] = 3;
        q.index_seq = seq;
        for (int l = 0; l < 3; ++l) {
          q.bid[l].price = price - tick * (l + 1);
          q.bid[l].size = 100 * (l + 1);
          q.bid[l].num_orders = queues[0] + l;
          q.ask[l].price = price + tick * (l + 1);
          q.ask[l].size = 200 * (l + 1);
          q.ask[l].num_orders = queues[1] + l;
        }
        add(q, ms);
        qn::msg_szse_snapshot_olist o;
        o.data_timestamp = atMs(ms);
        o.security_id.strncpy(s.code, 6);
        o.index_seq = seq;
        o.prices[0] = q.bid[0].price;
        o.prices[1] = q.ask[0].price;
        o.num_order_queues[0] = queues[0];
        o.num_order_queues[1] = queues[1];
        for (int i = 0; i < queues[0]; ++i) o.bid_olist[size_t(i)] = 100 * (i + 1);
        for (int i = 0; i < queues[1]; ++i) o.ask_olist[size_t(i)] = 200 * (i + 1);
        add(o, ms);
      }
    }
  }
  return out.bytes();
}

// The damaged data of the futures (month archives of zstd members) and of the stocks (gzip day
// files); every kind of damage sits in a file of its own so that what one does stays visible.
void writeDamagedData(const std::string& root) {
  namespace dw = qn::datawriter;
  for (int i = 0; i < kProducts; ++i) {
    const std::map<int, std::string> quotes = symbolQuotes(i, {3, 4, 5});
    std::map<int, std::vector<std::string>> days;
    for (const auto& d : quotes) days[d.first] = splitRecords(d.second);
    std::map<int, std::string> members;  // zstd bytes by day; a day left out has no member
    if (i == 0) {
      // Receipt and exchange times backwards across bar ends of one and five minutes, the end of
      // the morning's first session with its closing quotes, and a bar end of the afternoon.
      std::vector<std::string>& d3 = days[3];
      reverseBetween(d3, localMs(3, 9 * 3600000 + 4 * 60000 + 20000), localMs(3, 9 * 3600000 + 5 * 60000 + 40000));
      reverseBetween(d3, localMs(3, 10 * 3600000 + 14 * 60000), localMs(3, 10 * 3600000 + 15 * 60000 + 900));
      reverseBetween(d3, localMs(3, 13 * 3600000 + 59 * 60000), localMs(3, 14 * 3600000 + 60000));
      // Late quotes around 19:00, when the trading day changes: at the end of the day's file,
      // and among the night's quotes of the next file.
      const std::string last = d3.back();
      d3.push_back(quoteAt(last, localMs(3, 19 * 3600000 + 2000), localMs(3, 19 * 3600000 + 2000)));
      d3.push_back(quoteAt(last, localMs(3, 18 * 3600000 + 59 * 60000 + 57000), localMs(3, 18 * 3600000 + 59 * 60000)));
      d3.push_back(quoteAt(last, localMs(3, 19 * 3600000), localMs(3, 19 * 3600000)));
      std::vector<std::string>& d4 = days[4];
      const std::string night = d4[3];
      const int64_t late[][2] = {{18 * 3600000 + 59 * 60000 + 58000, 18 * 3600000 + 59 * 60000 + 58000},
                                 {19 * 3600000 + 1000, 19 * 3600000 + 1000},
                                 {18 * 3600000 + 59 * 60000 + 59500, 18 * 3600000 + 59 * 60000 + 59500},
                                 {21 * 3600000 + 30000, 18 * 3600000 + 30000}};
      std::vector<std::string> inserted;
      for (const auto& t : late) inserted.push_back(quoteAt(night, localMs(3, t[0]), localMs(3, t[1])));
      d4.insert(d4.begin() + 5, inserted.begin(), inserted.end());
    }
    if (i == 1) {
      // Exchange times backwards, receipt in order: across the 10:00 bar end and, among the first
      // night quotes, back before 19:00.
      reverseExchangeTimes(days[3], localMs(3, 9 * 3600000 + 59 * 60000), localMs(3, 10 * 3600000 + 60000));
      std::vector<std::string>& d4 = days[4];
      for (size_t k = 0; k < 4; ++k) {
        const int64_t receipt = msOf(headerOf(d4[k]).time_sent);
        d4[k] = quoteAt(d4[k], receipt, localMs(3, 18 * 3600000 + 59 * 60000 + 59000 - int64_t(k) * 700));
      }
    }
    if (i == 4) {
      // A quote whose header (and body) is shorter than a quote; a header claiming more than the
      // rest of the file holds; the day's last record cut short.
      std::vector<std::string>& d3 = days[3];
      const size_t at = d3.size() / 3;
      d3.insert(d3.begin() + long(at), shortened(d3[at], 120));
      const size_t rest = (d3.size() - 2 * d3.size() / 3) * kQuoteRecord;
      d3.insert(d3.begin() + long(2 * d3.size() / 3), claimingMore(d3[at], uint32_t(rest + 4096)));
      days[4].back().resize(days[4].back().size() - 100);
    }
    for (const auto& d : days) {
      dw::RecordStream raw;
      raw.addRaw(joinRecords(d.second));
      if (i == 2 && d.first == 4) {
        // Garbage of odd length in the middle of the day: the records after it are misaligned.
        std::vector<std::string> tail(d.second.begin() + long(d.second.size() / 2), d.second.end());
        raw.truncate(joinRecords(tail).size());
        raw.garbage(37, 5);
        raw.addRaw(joinRecords(tail));
      }
      std::string member = dw::zstdBytes(raw.bytes());
      if (i == 1 && d.first == 4) member.resize(member.size() * 55 / 100);  // ends inside its frame
      if (i == 2 && d.first != 4) {
        // 32 bytes of the compressed day altered: without a checksum in the frame (day 3) what
        // they decode to passes for records; with one (day 5) the frame's end tells.
        if (d.first == 5) member = replay::zstdFrame(raw.bytes(), true);
        for (size_t k = member.size() * 45 / 100, n = 0; n < 32; ++k, ++n) member[k] = char(member[k] ^ 0xa5);
      }
      if (i == 3) {
        // One frame with a content size in its header, which claims more than it holds (day 3),
        // half of it (day 4) or one byte (day 5).
        member = replay::zstdFrame(raw.bytes(), false);
        const uint64_t claims[] = {raw.size() + 5000, raw.size() / 2, 1};
        replay::setFrameContentSize(member, claims[d.first - 3]);
      }
      if (i == 5 && d.first == 4) continue;  // no file for the day
      members[d.first] = member;
    }
    std::vector<dw::TarMember> tar;
    for (const auto& m : members) tar.push_back(dw::TarMember{dw::dayMemberName(m.first, kTableName), m.second, false});
    dw::writeFile(dw::monthArchivePath(root + "/md", 2024, 1, symbolId(i), kTableName), dw::tarBytes(tar));
  }
  for (const Stock& s : kStocks) {
    for (int day : kDamagedDays) {
      std::vector<std::string> records = splitRecords(stockDay(s, day));
      if (s.sse && day == 3) {
        reverseBetween(records, localMs(3, 9 * 3600000 + 59 * 60000 + 30000), localMs(3, 10 * 3600000 + 30000));
        reverseBetween(records, localMs(3, 13 * 3600000 + 4 * 60000), localMs(3, 13 * 3600000 + 6 * 60000));
      }
      if (s.sse && day == 4) continue;  // no file for the day
      if (s.sse && day == 5) {
        // A snapshot and an order shorter than their types.
        for (size_t k = 200; k < records.size(); ++k) {
          const uint32_t mtype = headerOf(records[k]).mtype;
          if (mtype == qn::MSG_SHSE_DIRECT_SNAPSHOT) {
            records.insert(records.begin() + long(k), shortened(records[k], 300));
            break;
          }
        }
        for (size_t k = 400; k < records.size(); ++k) {
          if (headerOf(records[k]).mtype == qn::MSG_SHSE_MARKET_TBT) {
            records[k] = shortened(records[k], 40);
            break;
          }
        }
      }
      if (!s.sse && day == 3) {
        reverseBetween(records, localMs(3, 13 * 3600000 + 59 * 60000), localMs(3, 14 * 3600000 + 60000));
      }
      if (!s.sse && day == 3) records.back().resize(records.back().size() / 2);  // claims more than is left
      std::string file = dw::gzipBytes(joinRecords(records));
      if (!s.sse && day == 4) file.resize(file.size() * 6 / 10);  // the day file ends early
      dw::writeFile(dw::dayFilePath(root + "/gz/{year}{month}{day}/{symbol}.gz", 2024, 1, day, s.instrument().sym,
                                    s.name),
                    file);
    }
  }
}

Outcome replayDamaged() {
  TempDir dir("delivered-damaged");
  writeDamagedData(dir.path());

  Json::Value c = commonConfig(dir, kDamagedDb);
  c["start_time"] = "2024-01-03 09:00:00";
  c["end_time"] = "2024-01-05 15:00:00";
  // Every contract has 1-minute bars; each has two further periods.
  const char* const periods[][2] = {{"3", "15"}, {"5", "30"}, {"7", "60"}};
  int n = 0;
  for (const Contract& k : contracts()) {
    c["instruments"].append(k.text());
    c["kline"]["1"].append(k.text());
    for (const char* p : periods[n++ % 3]) c["kline"][p].append(k.text());
  }
  for (const Stock& s : kStocks) {
    c["instruments"].append(s.text);
    c["kline"]["1"].append(s.text);
    c["kline"]["5"].append(s.text);
    c["marketdata_instr_map"]["stockdata"].append(s.text);
  }
  c["marketdata"]["data_source"] = "qndatasource";
  c["marketdata"]["qndatasource"]["data_path"] = dir.file("md");
  c["marketdata"]["qndatasource"]["table_name"] = kTableName;
  c["marketdata"]["qndatasource"]["skip_missing_file"] = true;
  c["marketdata"]["qndatasource"]["log_missing_file"] = true;
  c["stockdata"]["data_source"] = "qn";
  c["stockdata"]["qn"]["data_path"] = dir.file("gz/{year}{month}{day}/{symbol}.gz");
  c["stockdata"]["qn"]["skip_missing_file"] = true;
  c["stockdata"]["qn"]["log_missing_file"] = true;
  return fingerprintReplay(dir, c,
                {qn::MSG_SHFE_QD, qn::MSG_SHSE_DIRECT_SNAPSHOT, qn::MSG_SHSE_DIRECT_SNAPSHOT_OLIST,
                 qn::MSG_SHSE_TRANSACTION_TBT, qn::MSG_SHSE_MARKET_TBT, qn::MSG_SZSE_SNAPSHOT,
                 qn::MSG_SZSE_SNAPSHOT_OLIST, qn::MSG_SZSE_MARKET_TBT, qn::MSG_SZSE_TICK_TBT, qn::MSG_QN_SNAPSHOT_DATA,
                 qn::MSG_QN_SNAPSHOT_DATA_OLIST, qn::MSG_QN_MARKET_TBT, qn::MSG_QN_TICK_TBT, qn::MSG_DATA_KLINE,
                 qn::MSG_OMS_STATUS_CHANGE, qn::MSG_OMS_FILL_NEW, qn::MSG_OMS_CANCEL_REJECT},
                qn::timeval_t::make_time(2024, 1, 3, 9, 0, 0), qn::timeval_t::make_time(2024, 1, 5, 15, 0, 0));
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

// What one kind of message must be in a replay.
struct Expected {
  uint32_t mtype;  // 0: the host's timer callbacks
  size_t count;
  uint64_t hash;   // 0 for the timer callbacks (part of the whole stream only)
};

// Every kind of message is there, and each kind is exactly as it was.
void expectKinds(const Outcome& o, const std::vector<Expected>& expected) {
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.mtype);
    EXPECT_EQ(o.counts.count(e.mtype) ? o.counts.at(e.mtype) : 0u, e.count);
    if (e.hash != 0) {
      EXPECT_EQ(o.byType.count(e.mtype) ? o.byType.at(e.mtype) : 0u, e.hash);
    }
  }
  EXPECT_EQ(o.counts.size(), expected.size());
}

// The fingerprints of the stream as the engine delivered it when this test was written. A change
// of the engine that moves one of them changes what researchers receive: that must be a
// deliberate correction, made together with the new values (printed by the failing test).
// Moved on purpose since it was written: an order still open at its instrument's after-close
// time ends with a status change (one here; the fills' sequence numbers follow it).
TEST(DeliveredStream, MultiSymbolReplayWithBarsSnapshotsAndMatchingIsUnchanged) {
  ASSERT_NO_THROW(loadReferenceData());
  const Outcome o = replayOnce();
  SCOPED_TRACE(describe(o));
  const std::vector<Expected> expected = {
      {0, 180, 0},
      {qn::MSG_SHFE_QD, 16419, 0x7f183266bae3b31eull},
      {qn::MSG_QN_SNAPSHOT_DATA, 16419, 0xe42c58ba28ecd434ull},
      {qn::MSG_OMS_STATUS_CHANGE, 98, 0xfdb86bb17f565996ull},
      {qn::MSG_OMS_FILL_NEW, 16, 0xcda198c91db19cc4ull},
      {qn::MSG_DATA_KLINE, 4008, 0x130a512611d8e5e8ull},
  };
  expectKinds(o, expected);
  // The order of all of them, the report files and the log lines. The quotes moved back onto a
  // minute keep the day total of their later receipt, so a few bar builders meet a total below
  // the one their bar opened with: one line per builder and day counts them. Moved on purpose
  // since it was written: a quote whose exchange time lags its receipt by 1.5 s, behind another
  // product's time, was discarded from its own instrument's bars (with a line); it now counts in
  // them. And the bars that the window's end (15:00:00) reached and no quote closed (the 7-minute
  // bars 14:55-15:02) are delivered at the end of the run instead of never. The order still open at
  // its instrument's after-close time ends with a status change of its own.
  EXPECT_EQ(o.stream, 0xcfc422f59e810d59ull);
  EXPECT_EQ(o.reports, 0xaced325c717a429cull);
  EXPECT_EQ(o.logs, 0xc24934690983761aull);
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

// The same for a replay from data files that are out of order, damaged and lying, with every
// exchange-neutral stream subscribed besides the raw records, bars of several periods on every
// instrument and snapshot matching. What the damage lets through, what it costs and the lines
// that say so are all part of the fingerprints. Moved on purpose since it was written: a record
// earlier than the clock no longer sets the clock back (the host's time at each delivery is part
// of the fingerprint), records stamped far later than their neighbours are dropped, and totals
// below the one a bar opened with (the altered bytes of PB among them) no longer give four bars a
// negative volume increment and the next ones the day's totals anew; orders still open at their
// instrument's after-close time end with a status change (four here); records behind another
// product's exchange time count in their own instrument's bars, and the last bar that no record
// closes comes at the day's after-close time or the end of the run; the days on which the damage
// left an instrument no record at all are named at the end (three lines). And every bar of a day
// that no record closes comes at the day's after-close time, flat: the bars of 000001 after its
// cut file of the 4th ends (13:23 to 14:59: 96 one-minute and 19 five-minute bars), and those of
// 600519 on the 4th, whose missing file left the SSE snapshots no record that day (240 and 48,
// flat at 0), where they were never delivered before. And in the member of PB whose altered bytes
// decode to times from all over the day, a record that came back far before the last kept one is
// no longer what the next records are measured against: 4 of its records are dropped instead of
// 5 (one quote more, and its snapshot, reaches the host). And the header of SN's 3rd that claims
// more than the rest of the day holds is skipped as damaged: the 221 whole quotes behind it (and
// their snapshots) reach the host, and SN's bars of the day take them, where the rest of the day
// was given up before. And AL's first night quotes of the 4th, whose exchange times went back
// before 19:00 of the 3rd, belong to no bar of the 4th: they are left out of the bars (one line,
// and the day's count), where they opened the night's first bar before. And the four files cut
// short (two whole gzip and zstd streams ending inside their last record, a zstd member and a gzip
// file ending inside their compressed data) are each named in an error line with what was decoded,
// where an information line gave the bytes ignored at their end, and are counted among the files
// that could not be read whole (8 where 4 were): the lines' fingerprint alone moved.
TEST(DeliveredStream, ReplayOfDamagedOutOfOrderDataIsUnchanged) {
  ASSERT_NO_THROW(loadReferenceData(kDamagedDb));
  const Outcome o = replayDamaged();
  SCOPED_TRACE(describe(o));
  const std::vector<Expected> expected = {
      {0, 324, 0},
      {qn::MSG_SHFE_QD, 21654, 0xbb53ced773499889ull},
      {qn::MSG_QN_SNAPSHOT_DATA, 26070, 0x6b04963ee10a50f8ull},
      {qn::MSG_QN_SNAPSHOT_DATA_OLIST, 4415, 0x1ecdc684606b0793ull},
      {qn::MSG_QN_MARKET_TBT, 13242, 0xd409ba367d13fdf6ull},
      {qn::MSG_QN_TICK_TBT, 6621, 0xdde3a0ba0495fe79ull},
      {qn::MSG_SZSE_MARKET_TBT, 5613, 0x60d03b13fb7a7ac0ull},
      {qn::MSG_SZSE_TICK_TBT, 5611, 0x9bc069cee6db53acull},
      {qn::MSG_SHSE_DIRECT_SNAPSHOT, 1921, 0x89e7b068159b8757ull},
      {qn::MSG_SHSE_DIRECT_SNAPSHOT_OLIST, 1921, 0xbc3d3fca41de09d1ull},
      {qn::MSG_SHSE_TRANSACTION_TBT, 2880, 0xdcc443bceb9027dfull},
      {qn::MSG_SHSE_MARKET_TBT, 5759, 0xe25338da91e35df6ull},
      {qn::MSG_SZSE_SNAPSHOT, 2495, 0x1ced07ae482db572ull},
      {qn::MSG_SZSE_SNAPSHOT_OLIST, 2494, 0xa0312d2f54d288d7ull},
      {qn::MSG_OMS_STATUS_CHANGE, 166, 0x6b25335ecf0dd941ull},
      {qn::MSG_OMS_FILL_NEW, 21, 0x58666b94477c4a7dull},
      {qn::MSG_DATA_KLINE, 9057, 0xb3ead7ff9e8f4b0aull},
  };
  expectKinds(o, expected);
  // Every damage left its trace (the fingerprint of the lines holds them all, in order; these
  // say which line belongs to which damage when it moves).
  const char* const traces[] = {
      // The header claiming more than the rest of the day (SN, the 3rd): it is skipped, and the
      // records behind it are read on.
      "E skipped a damaged record header at byte 140960 of the decompressed data of "
      "<dir>/md/2024/01/1023/datafile.snapshot.tar member 03/datafile.snapshot.zst: its record of 74856 bytes is "
      "cut by the end of the data; the records after it are read on (further damaged headers of this file are "
      "skipped without a line)",
      // No member (AU) and no gzip file (600519) for the 4th.
      "I file missing: 04/datafile.snapshot.zst",
      "I file missing: <dir>/gz/20240104/SHSE_600519.gz",
      // Cut files: the last record of 000001 on the 3rd and of SN on the 4th; the member of AL
      // and the gzip file of 000001 of the 4th cut short inside their compressed data.
      "E data file <dir>/gz/20240103/SZSE_000001.gz is cut: its decompressed data ends inside a record, 444 byte(s) "
      "of which are there; 2178492 byte(s) were decoded, 6241 whole record(s), the last stamped 2024-01-03 "
      "15:00:00.001000; the rest of the file is missing",
      "E data file <dir>/md/2024/01/1023/datafile.snapshot.tar member 04/datafile.snapshot.zst is cut: its "
      "decompressed data ends inside a record, 220 byte(s) of which are there; 226460 byte(s) were decoded, 707 "
      "whole record(s), the last stamped 2024-01-04 15:00:00.000000; the rest of the file is missing",
      "E data file <dir>/md/2024/01/1012/datafile.snapshot.tar member 04/datafile.snapshot.zst is cut: its zstd data "
      "ends inside the frame at byte 0; 262144 byte(s) were decoded, 819 whole record(s), the last stamped "
      "2024-01-04 09:19:28.637000; the rest of the file is missing",
      "E data file <dir>/gz/20240104/SZSE_000001.gz is cut: its gzip data ends inside the member at byte 0; "
      "1302088 byte(s) were decoded, 3732 whole record(s), the last stamped 2024-01-04 13:23:30.338000; the rest "
      "of the file is missing",
      // The files that could not be read whole, the cut ones among them.
      "E 8 data file(s) could not be read during the replay: <dir>/md/2024/01/1022/datafile.snapshot.tar member "
      "03/datafile.snapshot.zst (damaged), <dir>/gz/20240103/SZSE_000001.gz (cut short), "
      "<dir>/md/2024/01/1012/datafile.snapshot.tar member 04/datafile.snapshot.zst (cut short), ...",
      // Records shorter than their types.
      "E market data record shorter than the body of its type, dropped. mtype: 300 size: 120, a whole body is 280 "
      "bytes, in <dir>/md/2024/01/1023/datafile.snapshot.tar member 03/datafile.snapshot.zst",
      "E market data record shorter than the body of its type, dropped. mtype: 954 size: 300, a whole body is 664 "
      "bytes, in <dir>/gz/20240105/SHSE_600519.gz",
      "E market data record shorter than the body of its type, dropped. mtype: 991 size: 40, a whole body is 104 "
      "bytes, in <dir>/gz/20240105/SHSE_600519.gz",
      // Frames whose content size lies (NI), altered bytes in a frame with a checksum (PB). A
      // frame that holds less than it claims (the 3rd) keeps its records; until this was
      // mended its last block (26 quotes) was lost as "damaged at byte 22312".
      "E the zstd frame at byte 0 in <dir>/md/2024/01/1022/datafile.snapshot.tar member 03/datafile.snapshot.zst "
      "holds 270400 bytes, less than the 275400 bytes its header gives; its records are kept",
      "E get next message fail. [ZstdDataViewer.cpp] caught error in zstd! error name is Data "
      "corruption detected in <dir>/md/2024/01/1022/datafile.snapshot.tar member 04/datafile.snapshot.zst: damaged "
      "at byte 11185 (the frame at byte 0 holds more than the 135200 bytes its header gives)",
      "E get next message fail. [ZstdDataViewer.cpp] caught error in zstd! error name is Data "
      "corruption detected in <dir>/md/2024/01/1022/datafile.snapshot.tar member 05/datafile.snapshot.zst: damaged "
      "at byte 13 (the frame at byte 0 holds more than the 1 bytes its header gives)",
      "E get next message fail. [ZstdDataViewer.cpp] caught error in zstd! error name is Data "
      "corruption detected in <dir>/md/2024/01/1021/datafile.snapshot.tar member 05/datafile.snapshot.zst: damaged "
      "at byte 12216",
      // What the altered bytes of PB's 3rd decode to passes for records whose times are taken from
      // all over the day: those stamped far later than the records around them are dropped
      // instead of holding the rest of the member back.
      "E 4 record(s) of 1 data file(s) dropped for a time out of place: <dir>/md/2024/01/1021/datafile.snapshot.tar "
      "member 03/datafile.snapshot.zst",
      // Quotes stamped outside the sessions: CU's late quotes around 19:00 (counted with the
      // trading day in progress when they come out of order), PB's lying times in the lunch break;
      // too few of their days' records for a line of the day, they are counted in the run's line.
      "I market data outside the trading sessions in small numbers, not named day by day: 11 of 4740 records on 2 "
      "instrument trading day(s) where fewer than 1 in 20 records lay outside, the first of pb2402.SHFE "
      "(FUT_SHFE_PB:202402) on trading day 2024-01-03 at 2024-01-03 12:32:21.774000 (sound recordings hold such "
      "records: quotes before the opening auction, in the lunch break, settlement ticks after the close)",
      // AL's night quotes of the 4th whose exchange times went back before 19:00 of the 3rd.
      "E exchTime: 1704279599.000000 of a record of FUT_SHFE_AL:202402 lies on a trading day before that of its "
      "receipt at 1704286800.000000, left out of the bars",
      "E bar builders on trading day 20240104 left out 5 records whose exchange time lies on a trading day before "
      "that of their receipt",
      // The days left without a single record of an instrument: the missing member and file of
      // the 4th, NI's member of the 5th lost whole.
      "E no market data of ni2402.SHFE (FUT_SHFE_NI:202402) on trading day 2024-01-05 of the window: its bars stay "
      "flat there; check the data path, the instrument code and the window",
      "E no market data of au2402.SHFE (FUT_SHFE_AU:202402) on trading day 2024-01-04 of the window: its bars stay "
      "flat there; check the data path, the instrument code and the window",
      "E no market data of 600519.SHSE (SHSE_600519) on trading day 2024-01-04 of the window: its bars stay flat "
      "there; check the data path, the instrument code and the window",
  };
  for (const char* t : traces) {
    EXPECT_NE(std::find(o.lines.begin(), o.lines.end(), t), o.lines.end()) << t;
  }
  EXPECT_EQ(o.stream, 0x71a76700fe1d2f19ull);
  EXPECT_EQ(o.reports, 0xd3b110bf69903856ull);
  EXPECT_EQ(o.logs, 0x94e2ca21f7acde76ull);
}

}  // namespace
}  // namespace qnbt::test
