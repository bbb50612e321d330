// The engine end to end on a real recorded Shanghai level-2 day: 600519 on 1 February 2023
// (order events, trades and ten-level snapshots as recorded by others). At test time the CSV
// tables are read out of their zip archive, converted into the exchange's records (991 orders,
// 986 trades, 954 snapshots), written as a gzip day file and replayed through the public API to
// a strategy subscribed to the exchange-neutral streams 308, 310 and 311; the tick matching
// model rebuilds the book from the same tape. Skipped when the recordings are absent.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <json/json.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "QNBasic/QNEnums.h"
#include "QNBasic/QNInstrument.h"
#include "QNBasic/QNMessage.h"
#include "QNBasic/QNSymbol.h"
#include "QNBasic/QNTime.h"
#include "backtest/DFStream.h"
#include "backtest/EventDist.h"
#include "backtest/HistClientTimer.h"
#include "backtest/HistMStreamManager.h"
#include "backtest/QNOMSApi.h"
#include "backtest/TickMatching.h"
#include "backtest/TradingTimeManager.h"
#include "backtest/backtest_autogen.h"
#include "refdata_fixture.h"
#include "support/log_lines.h"
#include "support/mongo_server.h"
#include "support/real_data.h"
#include "support/temp_dir.h"
#include "tools/datawriter/DataWriter.h"

namespace qnbt::test {
namespace {

std::string archive() { return realDataPath("stock_l2/sse_600519_20230201.zip"); }
const char* const kDb = "realdata_sse_test";
const int kYear = 2023, kMonth = 2, kDay = 1;

// ---------------------------------------------------------------------------------------------
// The recording: three CSV tables in one zip archive.

// One CSV table: columns by name, rows of cells.
struct CsvTable {
  std::map<std::string, size_t> column;
  std::vector<std::vector<std::string>> rows;

  const std::string& text(size_t row, const char* name) const { return rows[row].at(column.at(name)); }
  // An empty cell (levels the book does not have) reads as 0.
  double num(size_t row, const char* name) const { return std::strtod(text(row, name).c_str(), nullptr); }
  int64_t integer(size_t row, const char* name) const { return std::strtoll(text(row, name).c_str(), nullptr, 10); }
};

std::vector<std::string> splitCsvLine(const std::string& line) {
  std::vector<std::string> cells(1);
  for (char c : line) {
    if (c == ',') {
      cells.emplace_back();
    } else if (c != '\r') {
      cells.back() += c;
    }
  }
  return cells;
}

// A member of the archive, through the unzip tool (installed by scripts/setup.sh).
CsvTable readZipMember(const std::string& member) {
  const std::string command = "unzip -p '" + archive() + "' '" + member + "'";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run: " + command);
  std::string text;
  char buf[1 << 16];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) text.append(buf, n);
  if (pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
  CsvTable t;
  size_t pos = 0;
  bool header = true;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::vector<std::string> cells = splitCsvLine(text.substr(pos, eol - pos));
    pos = eol + 1;
    if (header) {
      for (size_t i = 0; i < cells.size(); ++i) t.column[cells[i]] = i;
      header = false;
    } else if (cells.size() == t.column.size()) {
      t.rows.push_back(std::move(cells));
    } else if (!(cells.size() == 1 && cells[0].empty())) {
      throw std::runtime_error(member + ": a row of " + std::to_string(cells.size()) + " cells");
    }
  }
  return t;
}

// "HH:MM:SS.mmm" of the recorded day.
qn::timeval_t timeOfDay(const std::string& text) {
  int h = 0, m = 0, s = 0, ms = 0;
  if (std::sscanf(text.c_str(), "%d:%d:%d.%d", &h, &m, &s, &ms) != 4) throw std::runtime_error("bad time " + text);
  return qn::timeval_t::make_time(kYear, kMonth, kDay, h, m, s, ms * 1000);
}

qn::timeval_t at(const char* hhmmss) { return timeOfDay(std::string(hhmmss) + ".000"); }

// A text field of the exchange: as many characters as fit, NUL-padded only when shorter.
void copyText(char* out, size_t n, const std::string& text) { std::memcpy(out, text.data(), std::min(n, text.size())); }

qn::instrument_t moutai() { return qn::instrument_t::fromString("SHSE_600519"); }

// The recorded day converted into the exchange's records, each with its time and tape position.
struct SseDay {
  std::vector<qn::msg_shse_market_tbt> orders;    // in tape (BizIndex) order
  std::vector<qn::msg_shse_transaction_tbt> trades;
  std::vector<qn::msg_shse_direct_snapshot> snapshots;

  // Read once per test program: the conversion is the same for every test.
  static const SseDay& get() {
    static const SseDay day = load();
    return day;
  }

  // The day file's decompressed content: all records in time order; at equal times the tape
  // keeps its own order (BizIndex) and a snapshot follows the orders and trades it summarises.
  std::string records() const {
    struct Item {
      int64_t time;
      int rank;  // 0 tape, 1 snapshot
      int64_t pos;
      qn::mtype_t mtype;
      const void* body;
      size_t size;
    };
    std::vector<Item> items;
    for (const auto& o : orders) {
      items.push_back({o.order_time.to_microsec(), 0, o.biz_index, qn::MSG_SHSE_MARKET_TBT, &o, sizeof o});
    }
    for (const auto& t : trades) {
      const auto& x = t.details;
      items.push_back({x.trade_time.to_microsec(), 0, x.biz_index, qn::MSG_SHSE_TRANSACTION_TBT, &t, sizeof t});
    }
    for (size_t i = 0; i < snapshots.size(); ++i) {
      items.push_back({snapshots[i].data_timestamp.to_microsec(), 1, int64_t(i), qn::MSG_SHSE_DIRECT_SNAPSHOT,
                       &snapshots[i], sizeof snapshots[i]});
    }
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
      return std::tie(a.time, a.rank, a.pos) < std::tie(b.time, b.rank, b.pos);
    });
    qn::datawriter::RecordStream day;
    for (const Item& i : items) {
      day.add(qn::message_hdr_t(0, moutai().sym, i.mtype, qn::timeval_t::from_microsec(long(i.time)), 0,
                                uint32_t(i.pos)),
              i.body, i.size);
    }
    return day.bytes();
  }

 private:
  static SseDay load() {
    SseDay d;
    const CsvTable e = readZipMember("20230201/entrust.csv");
    for (size_t r = 0; r < e.rows.size(); ++r) {
      qn::msg_shse_market_tbt o;
      o.shse_code = uint64_t(e.integer(r, "SecurityID"));
      o.order_index = int32_t(e.integer(r, "OrderIndex"));
      o.order_channel = int32_t(e.integer(r, "OrderChannel"));
      o.order_time = timeOfDay(e.text(r, "OrderTime"));
      o.order_type = e.text(r, "OrderType").at(0);
      o.order_no = e.integer(r, "OrderNO");
      o.order_price = e.num(r, "OrderPrice");
      o.balance = e.integer(r, "Balance");
      copyText(o.order_bsflag, sizeof o.order_bsflag, e.text(r, "OrderBSFlag"));
      o.biz_index = e.integer(r, "BizIndex");
      d.orders.push_back(o);
    }
    const CsvTable t = readZipMember("20230201/trade.csv");
    for (size_t r = 0; r < t.rows.size(); ++r) {
      qn::msg_shse_transaction_tbt m;
      m.shse_code = uint64_t(t.integer(r, "SecurityID"));
      qn::shse_transaction_details_extension& x = m.details;
      x.trade_index = int32_t(t.integer(r, "TradeIndex"));
      x.trade_channel = int32_t(t.integer(r, "TradeChan"));
      x.trade_time = timeOfDay(t.text(r, "TradTime"));
      x.trade_price = t.num(r, "TradPrice");
      x.trade_qty = t.integer(r, "TradVolume");
      x.trade_value = t.num(r, "TradeMoney");
      x.trade_buy_no = t.integer(r, "TradeBuyNo");
      x.trade_sell_no = t.integer(r, "TradeSellNo");
      x.trade_bsflag = t.text(r, "TradeBSFlag").at(0);
      x.biz_index = t.integer(r, "BizIndex");
      d.trades.push_back(m);
    }
    const CsvTable s = readZipMember("20230201/snapshot.csv");
    for (size_t r = 0; r < s.rows.size(); ++r) {
      qn::msg_shse_direct_snapshot m;
      m.data_timestamp = timeOfDay(s.text(r, "UpdateTime"));
      copyText(m.instrument_status, sizeof m.instrument_status, s.text(r, "InstruStatus"));
      m.image_status = uint16_t(s.integer(r, "ImageStatus"));
      m.shse_code = uint64_t(s.integer(r, "SecurityID"));
      m.pre_close_price = s.num(r, "PreCloPrice");
      m.open_price = s.num(r, "OpenPrice");
      m.high_price = s.num(r, "HighPrice");
      m.low_price = s.num(r, "LowPrice");
      m.last_price = s.num(r, "LastPrice");
      m.close_price = s.num(r, "ClosePrice");
      m.total_volume_traded = s.integer(r, "TradVolume");
      m.total_value_traded = s.num(r, "Turnover");
      m.total_bid_qty = s.integer(r, "TotalBidVol");
      m.wavg_bid_price = s.num(r, "WAvgBidPri");
      m.total_ask_qty = s.integer(r, "TotalAskVol");
      m.wavg_ask_price = s.num(r, "WAvgAskPri");
      m.num_trades = int32_t(s.integer(r, "TradNumber"));
      m.num_bid_orders = int32_t(s.integer(r, "BidNum"));
      m.num_ask_orders = int32_t(s.integer(r, "SellNum"));
      for (int j = 0; j < 10; ++j) {
        const std::string n = std::to_string(j + 1);
        m.bid[j].price = s.num(r, ("BidPrice" + n).c_str());
        m.bid[j].size = int32_t(s.integer(r, ("BidVolume" + n).c_str()));
        m.bid[j].num_orders = int32_t(s.integer(r, ("NumOrdersB" + n).c_str()));
        m.ask[j].price = s.num(r, ("AskPrice" + n).c_str());
        m.ask[j].size = int32_t(s.integer(r, ("AskVolume" + n).c_str()));
        m.ask[j].num_orders = int32_t(s.integer(r, ("NumOrdersS" + n).c_str()));
      }
      m.index_seq = uint64_t(s.integer(r, "SeqNo"));
      d.snapshots.push_back(m);
    }
    return d;
  }
};

// ---------------------------------------------------------------------------------------------
// The host: keeps what the strategy receives.

class Strategy : public QNOMSSpi {
 public:
  QNOMSApi* api = nullptr;
  std::vector<qn::msg_qn_snapshot_data> snapshots;
  std::vector<qn::msg_qn_market_tbt> orders;
  std::vector<qn::msg_qn_tick_tbt> trades;
  std::vector<qn::msg_oms_fill_new> fills;
  std::vector<qn::msg_oms_status_change> changes;
  size_t timeMovedBack = 0;       // deliveries earlier than the one before
  size_t headerNotEngineTime = 0;  // deliveries whose header time is not the engine's time
  std::function<void()> onTimerHook;

  void onEvent(const char* msg, int len) override {
    const auto* hdr = reinterpret_cast<const qn::message_hdr_t*>(msg);
    const char* body = msg + sizeof(qn::message_hdr_t);
    const qn::timeval_t now = api->GetCurrentTime();
    timeMovedBack += now < last;
    headerNotEngineTime += !(hdr->time_sent == now);
    last = now;
    switch (static_cast<uint32_t>(hdr->mtype)) {
      case qn::MSG_QN_SNAPSHOT_DATA: take(snapshots, body, len); break;
      case qn::MSG_QN_MARKET_TBT: take(orders, body, len); break;
      case qn::MSG_QN_TICK_TBT: take(trades, body, len); break;
      case qn::MSG_OMS_FILL_NEW: take(fills, body, len); break;
      case qn::MSG_OMS_STATUS_CHANGE: take(changes, body, len); break;
      default: break;
    }
  }
  void onTimer(unsigned) override {
    if (onTimerHook) onTimerHook();
  }

 private:
  template <typename T>
  static void take(std::vector<T>& out, const char* body, int len) {
    ASSERT_EQ(size_t(len), sizeof(qn::message_hdr_t) + sizeof(T));
    out.emplace_back();
    std::memcpy(static_cast<void*>(&out.back()), body, sizeof(T));
  }
  qn::timeval_t last = qn::timeval_t::earliest;
};

struct ReleaseApi {
  void operator()(QNOMSApi* api) const {
    if (api != nullptr) api->Release();
  }
};

// Reference data of the recorded week: SSE trading days 30 January to 3 February 2023 (the
// Spring Festival closure ends on the 27th), the stock's multiplier; stocks need no session
// documents and no main contracts.
void loadReferenceData() {
  static bool loaded = false;
  if (loaded) return;
  const MongoServer& db = MongoServer::instance();
  std::string calendar;
  for (int d = 30; d <= 31; ++d) calendar += "{\"trading_day\": \"2023-01-" + std::to_string(d) + "\"}\n";
  for (int d = 1; d <= 3; ++d) calendar += "{\"trading_day\": \"2023-02-0" + std::to_string(d) + "\"}\n";
  db.loadText(kDb, kCalendar, calendar);
  std::string products;
  for (const char* day : {"2023-01-31", "2023-02-01", "2023-02-02"}) {
    products += std::string("{\"_id\": {\"ProductID\": \"SHSE_600519\", \"TradeDate\": \"") + day +
                "\"}, \"Multiplier\": {\"$numberInt\": \"1\"}}\n";
  }
  db.loadText(kDb, kProducts, products);
  db.loadText(kDb, kSessions, "");
  db.loadText(kDb, kMainContract, "");
  loaded = true;
}

class RealSseDay : public ::testing::Test {
 protected:
  void SetUp() override {
    QNBT_NEED_REAL_DATA(archive());
    ASSERT_NO_THROW(loadReferenceData());
    ASSERT_NO_THROW(day = &SseDay::get());
    qn::datawriter::writeGzDayFile(dir.path() + "/md/{year}{month}{day}/{symbol}.gz", kYear, kMonth, kDay,
                                   moutai().sym, "SHSE_600519", day->records());
  }

  Json::Value config(const char* start, const char* end, const char* execType) const {
    Json::Value c;
    Json::Value& ref = c["reference_data"];
    ref["symbol_file_path"] = std::string(QNBT_TEST_DATA_DIR) + "/refdata/QNSymbol.table";
    ref["db"]["uri"] = MongoServer::instance().uri();
    ref["db"]["dbName"] = kDb;
    ref["db"]["tradingCalendar"] = kCalendar;
    ref["db"]["tradingSession"] = kSessions;
    ref["db"]["productInfo"] = kProducts;
    ref["db"]["mainContract"] = kMainContract;
    c["start_time"] = std::string("2023-02-01 ") + start;
    c["end_time"] = std::string("2023-02-01 ") + end;
    c["instruments"].append("600519.SHSE");
    c["report"]["order_file"] = dir.file("orders.csv");
    c["report"]["fill_file"] = dir.file("fills.csv");
    c["report"]["perf_file"] = dir.file("perf.csv");
    c["marketdata"]["data_source"] = "qn";
    c["marketdata"]["qn"]["data_path"] = dir.path() + "/md/{year}{month}{day}/{symbol}.gz";
    c["orderexec"]["type"] = execType;
    c["orderexec"]["tick_match"]["orderbook_influence"] = true;
    return c;
  }

  // Creates the engine, subscribes the strategy to 308, 310, 311 and its order answers, runs the
  // replay; returns the log texts. beforeRun may subscribe timers.
  std::vector<std::string> run(const Json::Value& c, const std::function<void()>& beforeRun = {}) {
    const std::string path = dir.file("config.json");
    std::ofstream(path) << c;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    api.reset(QNOMSApi::CreateOMSApi(path.c_str(), nullptr));
    int init = -1;
    if (api) {
      strategy.api = api.get();
      api->RegisterSpi(&strategy);
      init = api->Init();
      for (unsigned mtype : {qn::MSG_QN_SNAPSHOT_DATA, qn::MSG_QN_MARKET_TBT, qn::MSG_QN_TICK_TBT,
                             qn::MSG_OMS_FILL_NEW, qn::MSG_OMS_STATUS_CHANGE}) {
        api->SubscribeEvent(mtype);
      }
      if (beforeRun) beforeRun();
      if (init == QNOMS_SUCC) api->run();
    }
    std::vector<std::string> logs = logTexts(testing::internal::GetCapturedStdout());
    const std::vector<std::string> errors = logTexts(testing::internal::GetCapturedStderr());
    logs.insert(logs.end(), errors.begin(), errors.end());
    EXPECT_NE(api.get(), nullptr) << testing::PrintToString(logs);
    EXPECT_EQ(init, QNOMS_SUCC) << testing::PrintToString(logs);
    return logs;
  }

  TempDir dir{"realdata-sse"};
  const SseDay* day = nullptr;
  Strategy strategy;
  std::unique_ptr<QNOMSApi, ReleaseApi> api;
};

// ---------------------------------------------------------------------------------------------

// The recording is what its notes say it is; everything below relies on it.
TEST_F(RealSseDay, RecordingHoldsTheWholeDay) {
  EXPECT_EQ(day->orders.size(), 54735u);
  EXPECT_EQ(day->trades.size(), 27135u);
  EXPECT_EQ(day->snapshots.size(), 5109u);
  EXPECT_EQ(day->snapshots.back().num_trades, 27135);
}

// Every order event and trade of the window reaches the strategy once, converted field for field
// and in tape order, with the engine's clock at its exchange time.
TEST_F(RealSseDay, OrdersAndTradesOfTheWindowArriveConvertedInTapeOrder) {
  struct Case {
    const char* start;
    const char* end;
  };
  const std::vector<Case> cases = {
      {"08:30:00", "16:00:00"},  // the whole day: call auctions, continuous trading, closing
      {"09:25:00", "09:30:00"},  // the opening auction's trades and the quiet minutes after it
      {"13:00:00", "13:00:05"},  // the afternoon's first seconds
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.start) + " to " + k.end);
    strategy = Strategy();
    const qn::timeval_t start = at(k.start), end = at(k.end);
    std::vector<const qn::msg_shse_market_tbt*> orders;
    for (const auto& o : day->orders) {
      if (start <= o.order_time && o.order_time <= end) orders.push_back(&o);
    }
    std::vector<const qn::msg_shse_transaction_tbt*> trades;
    for (const auto& t : day->trades) {
      if (start <= t.details.trade_time && t.details.trade_time <= end) trades.push_back(&t);
    }
    size_t snapshots = 0;
    for (const auto& s : day->snapshots) snapshots += start <= s.data_timestamp && s.data_timestamp <= end;
    ASSERT_FALSE(trades.empty());

    run(config(k.start, k.end, "none"));
    EXPECT_EQ(strategy.timeMovedBack, 0u);
    EXPECT_EQ(strategy.headerNotEngineTime, 0u);
    EXPECT_EQ(strategy.snapshots.size(), snapshots);
    ASSERT_EQ(strategy.orders.size(), orders.size());
    ASSERT_EQ(strategy.trades.size(), trades.size());

    size_t differing = 0;
    for (size_t i = 0; i < orders.size() && differing < 5; ++i) {
      const qn::msg_shse_market_tbt& raw = *orders[i];
      const qn::msg_qn_market_tbt& got = strategy.orders[i];
      const qn::dir_t side = raw.order_bsflag[0] == 'B' ? qn::BUY : qn::SELL;
      if (got.order_no != raw.order_no || got.order_price != raw.order_price || got.order_qty != raw.balance ||
          got.side != side || got.order_type != raw.order_type || got.price_type != '2' ||
          !(got.transact_time == raw.order_time) || !(got.instr == moutai()) ||
          got.instr_str.str() != "600519.SHSE" || std::string(got.trading_day) != "20230201") {
        ++differing;
        ADD_FAILURE() << "order event " << i << " (OrderNO " << raw.order_no << ") converted as order_no "
                      << got.order_no << " price " << got.order_price << " qty " << got.order_qty << " side "
                      << got.side << " type " << got.order_type << " at " << got.transact_time;
      }
    }
    for (size_t i = 0; i < trades.size() && differing < 5; ++i) {
      const qn::shse_transaction_details_extension& raw = trades[i]->details;
      const qn::msg_qn_tick_tbt& got = strategy.trades[i];
      if (got.buy_order_no != raw.trade_buy_no || got.sell_order_no != raw.trade_sell_no ||
          got.fill_price != raw.trade_price || got.fill_qty != raw.trade_qty || got.bs_flag != raw.trade_bsflag ||
          !(got.transact_time == raw.trade_time) || !(got.instr == moutai()) ||
          got.instr_str.str() != "600519.SHSE" || std::string(got.trading_day) != "20230201") {
        ++differing;
        ADD_FAILURE() << "trade " << i << " (TradeIndex " << raw.trade_index << ") converted as buy "
                      << got.buy_order_no << " sell " << got.sell_order_no << " " << got.fill_qty << " at "
                      << got.fill_price << " flag " << got.bs_flag << " at " << got.transact_time;
      }
    }
    api.reset();
  }
}

// The converted trades add up to the exchange's own day totals in its last snapshot: volume,
// turnover to the cent, number of trades.
TEST_F(RealSseDay, ConvertedTradesAddUpToTheLastSnapshot) {
  run(config("08:30:00", "16:00:00", "none"));
  ASSERT_FALSE(strategy.snapshots.empty());
  const qn::msg_qn_snapshot_data& last = strategy.snapshots.back();
  EXPECT_EQ(last.exch_time, at("15:40:03"));
  EXPECT_EQ(last.volume, 3397389);
  EXPECT_EQ(std::llround(last.turnover * 100), 624467892461LL);
  EXPECT_EQ(last.close_price, 1844.97);

  int64_t volume = 0, cents = 0;
  for (const qn::msg_qn_tick_tbt& t : strategy.trades) {
    volume += t.fill_qty;
    cents += std::llround(t.fill_price * double(t.fill_qty) * 100.0);  // each trade's amount in cents
  }
  EXPECT_EQ(strategy.trades.size(), size_t(day->snapshots.back().num_trades));
  EXPECT_EQ(volume, last.volume);
  EXPECT_EQ(cents, std::llround(last.turnover * 100));
}

// A sound recording is not taken for data outside the sessions: the exchange's snapshots before
// the opening auction (from 08:45), through the lunch break and after the close (117 of the
// day's 5,109 lie outside the sessions widened by a quarter of an hour) get no line of the day
// and no end-of-run warning, only the run's one count.
TEST_F(RealSseDay, SnapshotsOutsideTheSessionsOfASoundDayAreNotNamedDayByDay) {
  const std::vector<std::string> logs = run(config("08:30:00", "16:00:00", "none"));
  for (const std::string& line : logs) {
    EXPECT_NE(line.rfind("market data of", 0), 0u) << line;
    EXPECT_NE(line.rfind("most market data of", 0), 0u) << line;
  }
  const std::string total = "market data outside the trading sessions in small numbers, not named day by day: 117 of ";
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(), [&](const std::string& l) { return l.rfind(total, 0) == 0; }), 1)
      << testing::PrintToString(logs);
}

// A strategy order for one instrument of the recording, published from a timer.
qn::common::CompactMsg<qn::msg_oms_order_new> strategyOrder(uint32_t orderid, qn::dir_t dir, double px, int size,
                                                            const qn::timeval_t& t) {
  qn::common::CompactMsg<qn::msg_oms_order_new> m;
  m.hdr.time_sent = t;
  m.hdr.symbol = moutai().sym;
  m.body.instr = moutai();
  m.body.dest = qn::MKT_SHSE;
  m.body.px = px;
  m.body.size = size;
  m.body.dir = dir;
  m.body.orderid = orderid;
  m.body.tif = qn::TIF_DAY;
  std::snprintf(m.body.algo_type, sizeof m.body.algo_type, "%s", "direct");
  return m;
}

double cents(double price) { return double(std::llround(price * 100)) / 100; }

// The tick matching model puts the strategy's orders into the book it rebuilds from the tape:
// an order the tape trades through is filled at its own price, one far from every trade of the
// day rests untouched.
TEST_F(RealSseDay, TickMatchFillsWhatTheTapeTradesThroughOnly) {
  const qn::timeval_t placed = at("10:00:00");
  // The book's best prices just before the orders go in, from the exchange's own snapshot.
  const qn::msg_shse_direct_snapshot* book = nullptr;
  for (const auto& s : day->snapshots) {
    if (s.data_timestamp <= placed) book = &s;
  }
  ASSERT_NE(book, nullptr);
  const double bid = cents(book->bid[0].price), ask = cents(book->ask[0].price);
  double low = 1e9, high = 0;
  for (const auto& t : day->trades) {
    low = std::min(low, t.details.trade_price);
    high = std::max(high, t.details.trade_price);
  }

  struct Case {
    uint32_t orderid;
    qn::dir_t dir;
    double px;
    bool filled;
  };
  const std::vector<Case> cases = {
      {1, qn::BUY, bid, true},                 // joins the best bid; sellers later trade below it
      {2, qn::SELL, ask, true},                // joins the best ask; buyers later trade above it
      {3, qn::BUY, cents(low - 50), false},    // below the day's lowest trade
      {4, qn::SELL, cents(high + 50), false},  // above the day's highest trade
  };
  // The first trade that goes through each order's price after it is placed.
  std::map<uint32_t, qn::timeval_t> through;
  for (const Case& k : cases) {
    for (const auto& t : day->trades) {
      const auto& x = t.details;
      if (x.trade_time < placed) continue;
      if (k.dir == qn::BUY ? x.trade_price < k.px : x.trade_price > k.px) {
        through.emplace(k.orderid, x.trade_time);
        break;
      }
    }
    ASSERT_EQ(through.count(k.orderid) != 0, k.filled) << "order " << k.orderid << " at " << k.px;
  }

  std::vector<int> published;
  strategy.onTimerHook = [&] {
    for (const Case& k : cases) {
      const auto m = strategyOrder(k.orderid, k.dir, k.px, 100, api->GetCurrentTime());
      published.push_back(api->PublishEvent(reinterpret_cast<const char*>(&m), sizeof m));
    }
  };
  const auto logs = run(config("08:30:00", "16:00:00", "tick_match"),
                        [&] { api->SubscribeSpecifiedTimer(placed); });
  ASSERT_EQ(published, std::vector<int>(cases.size(), QNOMS_SUCC)) << testing::PrintToString(logs);

  for (const Case& k : cases) {
    SCOPED_TRACE("order " + std::to_string(k.orderid) + " at " + std::to_string(k.px));
    int64_t filled = 0;
    qn::timeval_t lastFill = qn::timeval_t::earliest;
    for (const qn::msg_oms_fill_new& f : strategy.fills) {
      if (f.orderid != k.orderid) continue;
      filled += f.size;
      EXPECT_EQ(f.px, k.px);  // a resting order trades at its own price
      EXPECT_GE(f.exch_time, placed);
      lastFill = f.exch_time;
    }
    bool done = false;
    for (const qn::msg_oms_status_change& c : strategy.changes) {
      done |= c.orderid == k.orderid && c.newstatus == qn::STAT_DONE;
    }
    if (k.filled) {
      EXPECT_EQ(filled, 100);
      EXPECT_TRUE(done);
      EXPECT_LE(lastFill, through.at(k.orderid));
    } else {
      EXPECT_EQ(filled, 0);
    }
  }
}

// The tick matching model rebuilds the exchange's book from the tape alone: in continuous
// trading its best bid and ask agree with every snapshot the exchange published. A snapshot is
// placed on the tape by its count of trades (its time is only to the second); it agrees when the
// book shows its best prices at some point between that trade and the next.
TEST_F(RealSseDay, TickModelRebuildsTheBookTheExchangeSnapshotsShow) {
  using namespace qn::backtest;
  const qn::timeval_t start = at("08:00:00"), end = at("16:00:00");
  auto mplex = std::make_shared<DFStreamMplex>();
  auto manager = std::make_shared<HistMStreamManager>(mplex, start, end);
  auto distributor = std::make_shared<EventDistributor>(manager);
  auto clock = std::make_shared<ClockMonitor>(distributor, start);
  auto timer = std::make_shared<HistClientTimer>(manager, clock, distributor);
  auto tradingTime = std::make_shared<TradingTimeManager>(nullptr, nullptr);
  qn::ChinaInstrParser parser{qn::date_t(kYear, kMonth, kDay, qn::date_t::LOCAL)};
  testing::internal::CaptureStderr();
  auto model = std::make_shared<TickMatching>(
      OrderExecComponents{manager, distributor, timer, clock, tradingTime, {}}, moutai(), parser);
  for (qn::mtype_t t : {qn::MSG_SHSE_MARKET_TBT, qn::MSG_SHSE_TRANSACTION_TBT}) model->subscribeMarketData(t);

  // The book's best prices after each tape event, by the number of trades so far.
  std::map<int64_t, std::vector<std::pair<double, double>>> bests;
  int64_t tradesSoFar = 0;
  const std::string bytes = day->records();
  for (size_t pos = 0; pos < bytes.size();) {
    const char* msg = bytes.data() + pos;
    const auto* hdr = reinterpret_cast<const qn::message_hdr_t*>(msg);
    pos += sizeof(qn::message_hdr_t) + hdr->size;
    if (hdr->mtype == qn::MSG_SHSE_DIRECT_SNAPSHOT) continue;
    distributor->onMessage(msg);
    tradesSoFar += hdr->mtype == qn::MSG_SHSE_TRANSACTION_TBT;
    bests[tradesSoFar].emplace_back(cents(model->getMarketPrice(qn::BUY).second),
                                    cents(model->getMarketPrice(qn::SELL).second));
  }
  const std::vector<std::string> errors = logTexts(testing::internal::GetCapturedStderr());
  EXPECT_TRUE(errors.empty()) << testing::PrintToString(errors);

  size_t compared = 0, differing = 0;
  for (const qn::msg_shse_direct_snapshot& snap : day->snapshots) {
    const qn::timeval_t t = snap.data_timestamp;
    // Continuous trading, a few seconds clear of the auctions and the lunch break.
    if (t < at("09:30:05") || t > at("14:56:55") || (t > at("11:30:05") && t < at("13:00:05"))) continue;
    ++compared;
    const std::pair<double, double> shown(cents(snap.bid[0].price), cents(snap.ask[0].price));
    const auto& candidates = bests[snap.num_trades];
    if (std::find(candidates.begin(), candidates.end(), shown) == candidates.end() && ++differing <= 5) {
      ADD_FAILURE() << "snapshot at " << t << " after " << snap.num_trades << " trades shows " << shown.first
                    << "/" << shown.second << "; the rebuilt book never does there";
    }
  }
  EXPECT_EQ(compared, 4747u);
  EXPECT_EQ(differing, 0u);
}

}  // namespace
}  // namespace qnbt::test
