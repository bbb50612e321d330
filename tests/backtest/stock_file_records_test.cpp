// The records of a stock's day file that name another stock by their exchange code: an SSE or
// SZSE order, trade or snapshot whose code is not the file's stock is dropped and named, as a
// futures quote of another contract is, so that the tick model's book and the strategy see the
// same records and, with filter_instrument, no stock outside `instruments` reaches the strategy.
// Whole runs through CreateOMSApi, Init and run, with and without the tick model.
#include <gtest/gtest.h>

#include <json/json.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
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

const char* const kDb = "stock_file_records_test";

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

uint32_t shseSym(unsigned code) { return (uint32_t(qn::MKT_SHSE) << 24) | code; }
uint32_t szseSym(unsigned code) { return (uint32_t(qn::MKT_SZSE) << 24) | code; }

// The instruments of the exchange-neutral messages the strategy received, by type and the
// instrument's symbol id.
class CountingSpi : public QNOMSSpi {
 public:
  std::map<std::pair<unsigned, uint32_t>, int> seen;

  void onEvent(const char* msg, int) override {
    const auto& hdr = *reinterpret_cast<const qn::message_hdr_t*>(msg);
    const char* body = msg + sizeof(qn::message_hdr_t);
    uint32_t sym = 0;
    if (hdr.mtype == qn::MSG_QN_MARKET_TBT) sym = reinterpret_cast<const qn::msg_qn_market_tbt*>(body)->instr.sym;
    if (hdr.mtype == qn::MSG_QN_TICK_TBT) sym = reinterpret_cast<const qn::msg_qn_tick_tbt*>(body)->instr.sym;
    if (hdr.mtype == qn::MSG_QN_SNAPSHOT_DATA) sym = reinterpret_cast<const qn::msg_qn_snapshot_data*>(body)->instr.sym;
    if (hdr.mtype == qn::MSG_QN_SNAPSHOT_DATA_OLIST) {
      sym = reinterpret_cast<const qn::msg_qn_snapshot_data_olist*>(body)->instr.sym;
    }
    ++seen[{hdr.mtype, sym}];
  }
};

struct ReleaseApi {
  void operator()(QNOMSApi* api) const {
    if (api != nullptr) api->Release();
  }
};

// One stock's day file of 2024-01-03, each record under the code `codeOf` gives for its number.
struct Day {
  uint32_t fileSym;
  bool szse;
  int orders;  // from 09:30:10, ten seconds apart; a trade, a snapshot and an order list follow each fifth
  std::function<unsigned(int)> codeOf;
};

std::string writeDay(const TempDir& dir, const Day& d) {
  qn::datawriter::RecordStream day;
  uint32_t seq = 0;
  for (int i = 0; i < d.orders; ++i) {
    const qn::timeval_t t = at("2024-01-03 09:30:10") + qn::timeval_t(10 * i);
    const unsigned code = d.codeOf(i);
    const bool buy = i % 2 == 0;
    if (!d.szse) {
      qn::msg_shse_market_tbt m;
      m.shse_code = code;
      m.order_channel = 1;
      m.order_time = t;
      m.order_type = 'A';
      m.order_no = i + 1;
      m.order_price = buy ? 9.0 : 11.0;
      m.balance = 100;
      std::memcpy(&m.order_bsflag, buy ? "B" : "S", 1);
      day.add(qn::message_hdr_t(0, d.fileSym, qn::MSG_SHSE_MARKET_TBT, t, 0, ++seq), &m, sizeof m);
      if (i % 5 == 4) {
        qn::msg_shse_transaction_tbt trade;
        trade.shse_code = code;
        trade.details.trade_index = i;
        trade.details.trade_channel = 1;
        trade.details.trade_time = t;
        trade.details.trade_price = 10.0;
        trade.details.trade_qty = 1;
        trade.details.trade_buy_no = i;
        trade.details.trade_sell_no = i + 1;
        trade.details.trade_bsflag = 'N';
        day.add(qn::message_hdr_t(0, d.fileSym, qn::MSG_SHSE_TRANSACTION_TBT, t, 0, ++seq), &trade, sizeof trade);
      }
      if (i % 5 == 4) {
        qn::msg_shse_direct_snapshot s;
        s.shse_code = code;
        s.data_timestamp = t;
        s.last_price = 10.0;
        day.add(qn::message_hdr_t(0, d.fileSym, qn::MSG_SHSE_DIRECT_SNAPSHOT, t, 0, ++seq), &s, sizeof s);
        qn::msg_shse_direct_snapshot_olist queue;
        queue.shse_code = code;
        queue.data_timestamp = t;
        day.add(qn::message_hdr_t(0, d.fileSym, qn::MSG_SHSE_DIRECT_SNAPSHOT_OLIST, t, 0, ++seq), &queue,
                sizeof queue);
      }
    } else {
      char text[16];
      std::snprintf(text, sizeof text, "%06u", code);
      qn::msg_szse_market_tbt m;
      m.channel_no = 2011;
      m.appl_seq_num = i + 1;
      m.security_id.strncpy(text, 6);
      m.side[0] = buy ? '1' : '2';
      m.order_type[0] = '2';
      m.price = buy ? 9.0 : 11.0;
      m.order_qty = 100;
      m.transact_time = t;
      day.add(qn::message_hdr_t(0, d.fileSym, qn::MSG_SZSE_MARKET_TBT, t, 0, ++seq), &m, sizeof m);
      if (i % 5 == 4) {
        qn::msg_szse_tick_tbt trade;
        trade.channel_no = 2011;
        trade.appl_seq_num = 10000 + i;
        trade.security_id.strncpy(text, 6);
        trade.exec_type[0] = 'F';
        trade.bid_appl_seq_num = i;
        trade.offer_appl_seq_num = i + 1;
        trade.last_price = 10.0;
        trade.last_qty = 1;
        trade.transact_time = t;
        day.add(qn::message_hdr_t(0, d.fileSym, qn::MSG_SZSE_TICK_TBT, t, 0, ++seq), &trade, sizeof trade);
      }
      if (i % 5 == 4) {
        qn::msg_szse_snapshot s;
        s.security_id.strncpy(text, 6);
        s.data_timestamp = t;
        s.latest_price = 10.0;
        day.add(qn::message_hdr_t(0, d.fileSym, qn::MSG_SZSE_SNAPSHOT, t, 0, ++seq), &s, sizeof s);
        qn::msg_szse_snapshot_olist queue;
        queue.security_id.strncpy(text, 6);
        queue.data_timestamp = t;
        day.add(qn::message_hdr_t(0, d.fileSym, qn::MSG_SZSE_SNAPSHOT_OLIST, t, 0, ++seq), &queue, sizeof queue);
      }
    }
  }
  const std::string name = qn::symToString(d.fileSym);
  qn::datawriter::writeGzDayFile(dir.file("md") + "/{year}{month}{day}/{symbol}.gz", 2024, 1, 3, d.fileSym, name,
                                 day.bytes());
  return "<dir>/md/20240103/" + name + ".gz";
}

struct Replay {
  std::vector<std::string> errors;
  std::string stderrText;  // all of it, the parser's own lines among them
  std::map<std::pair<unsigned, uint32_t>, int> seen;
};

Replay run(const TempDir& dir, const char* instrument, const char* model, bool filterInstrument) {
  Json::Value c;
  c["reference_data"] = referenceDataConfig(kDb);
  c["start_time"] = "2024-01-03 09:00:00";
  c["end_time"] = "2024-01-03 15:00:00";
  c["instruments"].append(instrument);
  c["marketdata"]["data_source"] = "qn";
  c["marketdata"]["qn"]["data_path"] = dir.file("md") + "/{year}{month}{day}/{symbol}.gz";
  c["marketdata"]["qn"]["filter_instrument"] = filterInstrument;
  c["orderexec"]["type"] = model;
  if (std::strcmp(model, "none") != 0) c["orderexec"][model] = Json::Value(Json::objectValue);
  const std::string config = dir.file("config.json");
  std::ofstream(config) << c;

  Replay r;
  CountingSpi spi;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  {
    std::unique_ptr<QNOMSApi, ReleaseApi> api(QNOMSApi::CreateOMSApi(config.c_str(), nullptr));
    if (api) {
      api->RegisterSpi(&spi);
      for (unsigned t : {qn::MSG_QN_MARKET_TBT, qn::MSG_QN_TICK_TBT, qn::MSG_QN_SNAPSHOT_DATA,
                         qn::MSG_QN_SNAPSHOT_DATA_OLIST}) {
        api->SubscribeEvent(t);
      }
      if (api->Init() == QNOMS_SUCC) api->run();
    }
  }
  testing::internal::GetCapturedStdout();
  r.stderrText = testing::internal::GetCapturedStderr();
  r.errors = logTexts(r.stderrText);
  for (std::string& t : r.errors) {
    for (size_t p; (p = t.find(dir.path())) != std::string::npos;) t.replace(p, dir.path().size(), "<dir>");
  }
  r.seen = spi.seen;
  return r;
}

std::string symText(uint32_t sym) { return std::to_string(sym) + " (" + qn::symToString(sym) + ")"; }

TEST(StockFileRecords, RecordsUnderAnotherStocksCodeAreDroppedAndNamed) {
  ASSERT_NO_THROW(loadRefData());
  struct Case {
    const char* name;
    const char* instrument;
    Day day;
    uint32_t other;
    const char* firstOther;  // the first record under the other code
    int dropped;             // records under the other code
    int own[4];              // orders, trades, snapshots and order lists the strategy receives
  };
  const Case cases[] = {
      // Every tenth order under another code, and the trade and snapshot after it.
      {"EveryTenthOrderUnderAnotherCode",
       "600000.SH",
       {shseSym(600000), false, 50, [](int i) { return i % 10 == 9 ? 600001u : 600000u; }},
       shseSym(600001),
       "2024-01-03 09:31:40.000000",
       5 + 5 + 5 + 5,
       {45, 5, 5, 5}},
      // Two stocks written into one stock's file, record by record.
      {"TwoStocksInOneFile",
       "000001.SZ",
       {szseSym(1), true, 40, [](int i) { return i / 5 % 2 == 0 ? 1u : 2u; }},
       szseSym(2),
       "2024-01-03 09:31:00.000000",
       20 + 4 + 4 + 4,
       {20, 4, 4, 4}},
  };
  for (const Case& k : cases) {
    for (const char* model : {"none", "tick_match"}) {
      for (const bool filter : {false, true}) {
        SCOPED_TRACE(std::string(k.name) + " " + model + (filter ? " filter_instrument" : ""));
        TempDir dir("stock-records");
        const std::string file = writeDay(dir, k.day);
        const Replay r = run(dir, k.instrument, model, filter);
        const std::string line = "dropped the records naming symbol id " + symText(k.other) + " in " + file +
                                 ", the data file of symbol id " + symText(k.day.fileSym) + ", the first stamped " +
                                 k.firstOther + ": a symbol's data file holds that symbol's records only";
        EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), line), 1) << testing::PrintToString(r.errors);
        const std::string tally = std::to_string(k.dropped) +
                                  " record(s) of 1 data file(s) dropped for naming another symbol than their file's: " +
                                  file;
        EXPECT_EQ(std::count(r.errors.begin(), r.errors.end(), tally), 1) << testing::PrintToString(r.errors);
        // The strategy receives the file's stock alone.
        std::map<std::pair<unsigned, uint32_t>, int> want;
        const unsigned types[4] = {qn::MSG_QN_MARKET_TBT, qn::MSG_QN_TICK_TBT, qn::MSG_QN_SNAPSHOT_DATA,
                                   qn::MSG_QN_SNAPSHOT_DATA_OLIST};
        for (int t = 0; t < 4; ++t) {
          if (k.own[t] != 0) want[{types[t], k.day.fileSym}] = k.own[t];
        }
        EXPECT_EQ(r.seen, want);
      }
    }
  }
}

// An SSE code has six digits: a number of more is damaged, and a blank one (0) is no code. Either
// names no stock, as an SZSE code the parser cannot read names none: the record is no other
// stock's (kept, no line of dropped records), its exchange-neutral message names no instrument,
// and the parser says once that it cannot read the code, as written. (The last six digits of
// 1600004 are another stock's, of 1600000 the file's own, of 0 "000000".)
TEST(StockFileRecords, RecordsUnderCodesNamingNoStockAreNoStocksRecords) {
  ASSERT_NO_THROW(loadRefData());
  struct Case {
    const char* name;
    unsigned code;         // of every tenth order, and the trade, snapshot and order list after it
    const char* reported;  // the start of the parser's line, said once
  };
  const Case cases[] = {
      {"SevenDigitsEndingInAnotherStocksCode", 1600004, "setInstrFromExchId( 1600004, MKT_SHSE ) failed: "},
      {"SevenDigitsEndingInTheFilesCode", 1600000, "setInstrFromExchId( 1600000, MKT_SHSE ) failed: "},
      {"Blank", 0, "setInstrFromExchId( 0, MKT_SHSE ) failed: "},
  };
  for (const Case& k : cases) {
    for (const char* model : {"none", "tick_match"}) {
      for (const bool filter : {false, true}) {
        SCOPED_TRACE(std::string(k.name) + " " + model + (filter ? " filter_instrument" : ""));
        TempDir dir("stock-records");
        const unsigned code = k.code;
        writeDay(dir, Day{shseSym(600000), false, 50, [code](int i) { return i % 10 == 9 ? code : 600000u; }});
        const Replay r = run(dir, "600000.SH", model, filter);
        for (const std::string& e : r.errors) EXPECT_EQ(e.find("dropped"), std::string::npos) << e;
        size_t said = 0;
        for (size_t p = 0; (p = r.stderrText.find(k.reported, p)) != std::string::npos; ++p) ++said;
        EXPECT_EQ(said, 1u) << r.stderrText;
        // The trade, snapshot and order list after an order under the code carry it too.
        const std::map<std::pair<unsigned, uint32_t>, int> want = {
            {{qn::MSG_QN_MARKET_TBT, shseSym(600000)}, 45},  {{qn::MSG_QN_MARKET_TBT, 0}, 5},
            {{qn::MSG_QN_TICK_TBT, shseSym(600000)}, 5},     {{qn::MSG_QN_TICK_TBT, 0}, 5},
            {{qn::MSG_QN_SNAPSHOT_DATA, shseSym(600000)}, 5}, {{qn::MSG_QN_SNAPSHOT_DATA, 0}, 5},
            {{qn::MSG_QN_SNAPSHOT_DATA_OLIST, shseSym(600000)}, 5}, {{qn::MSG_QN_SNAPSHOT_DATA_OLIST, 0}, 5}};
        EXPECT_EQ(r.seen, want);
      }
    }
  }
}

}  // namespace
}  // namespace qnbt::test
