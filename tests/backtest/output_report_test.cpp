// The report files: the exact order, fill and performance lines, and the performance figures
// gathered from futures quotes for algo parent orders.
#include "backtest/OutputReport.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "QNBasic/QNError.h"
#include "QNBasic/QNSymbol.h"
#include "backtest/DFStream.h"
#include "backtest/HistMStreamManager.h"
#include "backtest/TradingCalendar.h"
#include "refdata_fixture.h"
#include "support/log_lines.h"

namespace qn {
namespace backtest {
namespace {

// Local (Shanghai) times on 2024-01-02.
constexpr int kMidnight = 1704124800;
// Seconds after kMidnight plus microseconds; for example, at(9, 30, 0) = 1704124800 + 9*3600 +
// 30*60 = 1704159000, which the reports print as 1704159000.000000.
timeval_t at(int h, int m, int s, int usec = 0) { return timeval_t(kMidnight + h * 3600 + m * 60 + s, usec); }

// The SHFE copper future with expiry exp. For example, cu(202402) is written as cu2402 in the
// reports, while cu(999) serves as the continuous instrument in ReportContinuous.
instrument_t cu(int exp) {
  return instrument_t(stringToSym("FUT_SHFE_cu"), MKT_SHFE, PROD_FUTURE, exp, 0.0f, RT_NONE, CNY);
}

// Returns everything the file holds at the moment of the call, so the tests see only lines the
// writer has already flushed.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// mkdtemp needs a writable, NUL-terminated template ending in XXXXXX, hence the copy into a
// vector; EXPECT_NE records a failure without stopping the test.
std::string makeTempDir() {
  std::string tmpl = ::testing::TempDir() + "qnbt_report_XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  EXPECT_NE(nullptr, mkdtemp(buf.data()));
  return buf.data();
}

// A complete direct order: account 88 sells 3 at 70010.5 with orderid 501. Its fields give the
// columns of the expected order line in the first test, where SELL is written as 1 and the close
// flag as open/close code 2.
common::CompactMsg<msg_oms_order_new> order(const timeval_t& t, const instrument_t& instr) {
  common::CompactMsg<msg_oms_order_new> m;
  m.hdr.time_sent = t;
  m.body.account = 88;
  m.body.instr = instr;
  m.body.dest = instr.mkt;
  m.body.px = 70010.5;
  m.body.size = 3;
  m.body.dir = SELL;
  m.body.orderid = 501;
  m.body.tif = TIF_DAY;
  m.body.front_end_id = 2;
  m.body.client_oid = 1;
  m.body.oflags = OFLAG_SHFE_CLOSEPOSITION;
  m.body.cover_flag = CFLAG_COVER;
  std::strcpy(m.body.investor, "inv01");
  std::strcpy(m.body.algo_type, "direct");
  std::strcpy(m.body.oms_oid, "backtest#strategy#1");
  return m;
}

// The fill of that order: tradeid {88, 501} is written as 88#501, left 0 and pos 3, and fill_flags
// 1 gives open/close code 2 for a future.
common::CompactMsg<msg_oms_fill_new> fill(const timeval_t& t, const instrument_t& instr) {
  common::CompactMsg<msg_oms_fill_new> m;
  m.hdr.time_sent = t;
  m.body.tradeid = tid_t{88, 501};
  m.body.instr = instr;
  m.body.dest = instr.mkt;
  m.body.contra_broker = instr.mkt;
  m.body.px = 70010.5;
  m.body.size = 3;
  m.body.dir = SELL;
  m.body.orderid = 501;
  m.body.left = 0;
  m.body.pos = 3;
  m.body.exch_time = t;
  m.body.fill_flags = 1;
  m.body.exch_ref = 1;
  std::strcpy(m.body.exch_trade_ref, "backtest#1");
  std::strcpy(m.body.investor, "inv01");
  std::strcpy(m.body.oms_oid, "backtest#strategy#1");
  return m;
}

// Trading days are calendar days here; only continuous instruments would ask.
class PlainDays final : public TradingTimeManager {
 public:
  // No calendar and no contract source: the fixture pairs it with a contract manager that lists no
  // continuous instruments.
  PlainDays() : TradingTimeManager(nullptr, nullptr) {}
};

// Each test gets a new temporary directory and a distributor over an empty quote window from 00:00
// to 23:00. Messages are pushed straight into dist->onMessage, and the tests read the files right
// after each push.
struct Report : ::testing::Test {
  std::string dir = makeTempDir();
  std::shared_ptr<EventDistributor> dist = std::make_shared<EventDistributor>(
      std::make_shared<HistMStreamManager>(std::make_shared<DFStreamMplex>(), at(0, 0, 0), at(23, 0, 0)));
  ChinaInstrParser parser{date_t(20240102, date_t::LOCAL)};
  // A live writer holds its three files, and a second writer on them is refused, so tests that
  // need a fresh writer on the same files reset this one first.
  std::unique_ptr<OutputReport> report;

  void SetUp() override { report = make(std::make_shared<PlainDays>(), nullptr); }

  // Builds a writer on dir's orders.csv, fills.csv and perf.txt. Without a contract manager it
  // uses one with no continuous instruments. Each successful call empties the three files.
  std::unique_ptr<OutputReport> make(std::shared_ptr<TradingTimeManager> days,
                                     std::shared_ptr<ActiveContractManager> contracts) {
    if (!contracts) {
      contracts = std::make_shared<ActiveContractManager>("", "", "", std::set<instrument_t>{},
                                                          at(0, 0, 0), at(23, 0, 0));
    }
    return std::make_unique<OutputReport>(dist, days, contracts, parser, dir + "/orders.csv",
                                          dir + "/fills.csv", dir + "/perf.txt");
  }
  template <typename M>
  void deliver(const M& msg) {
    // The distributor reads the raw bytes of a whole CompactMsg, header first, so msg must be the
    // message object itself and not its body.
    dist->onMessage(reinterpret_cast<const char*>(&msg));
  }
  // Only the last price and the cumulative volume are set. The benchmarks use the time between
  // quotes and the growth of total_volume, and a price of 0 counts as no price.
  void quote(const timeval_t& t, double price, int32_t volume, const instrument_t& instr = cu(202402)) {
    common::CompactMsg<msg_shfe_qd> q;
    q.hdr.time_sent = t;
    q.body.instr = instr;
    q.body.exchange_time = t;
    q.body.last_trade_price = price;
    q.body.total_volume = volume;
    deliver(q);
  }
  // A twap parent order. Its oms_oid keys the performance record, and its algo_args appear quoted
  // in the perf line.
  void parent(const char* omsOid, const timeval_t& t, int32_t size, dir_t dir) {
    auto o = order(t, cu(202402));
    std::strcpy(o.body.oms_oid, omsOid);
    std::strcpy(o.body.algo_type, "twap");
    std::strcpy(o.body.algo_args, "{\"duration\":60}");
    o.body.size = size;
    o.body.dir = dir;
    deliver(o);
  }
  // A fill tied to its parent only through parent_oms_oid. Such fills build the parent's fill_qty
  // and avg_fill_price; for example, 3 at 100 and 2 at 101 give 502 / 5 = 100.4.
  void childFill(const char* parentOid, const timeval_t& t, uint32_t size, double px) {
    auto f = fill(t, cu(202402));
    std::strcpy(f.body.oms_oid, "child");
    std::strcpy(f.body.parent_oms_oid, parentOid);
    f.body.size = size;
    f.body.px = px;
    deliver(f);
  }
  // With no parentOid this closes a parent and writes its perf line; a DONE that names a parent is
  // a child's status and writes nothing.
  void done(const char* omsOid, const timeval_t& t, const char* parentOid = "") {
    common::CompactMsg<msg_oms_status_change> s;
    s.hdr.time_sent = t;
    s.body.newstatus = STAT_DONE;
    std::strcpy(s.body.oms_oid, omsOid);
    std::strcpy(s.body.parent_oms_oid, parentOid);
    deliver(s);
  }
  std::string orders() { return readFile(dir + "/orders.csv"); }
  std::string fills() { return readFile(dir + "/fills.csv"); }
  std::string perf() { return readFile(dir + "/perf.txt"); }
  // Uses the instrument's own operator<<, so the expected perf line does not hardcode the instr
  // text.
  static std::string instrText(const instrument_t& i) {
    std::ostringstream s;
    s << i;
    return s.str();
  }
};

// An order of algo type direct opens no performance record, so its DONE leaves perf.txt empty,
// unlike the twap orders below.
TEST_F(Report, DirectOrderAndItsFillGiveOneLineEachAndNoPerfLine) {
  deliver(order(at(9, 30, 0), cu(202402)));
  deliver(fill(at(9, 30, 0), cu(202402)));
  done("backtest#strategy#1", at(9, 30, 0));
  // Column 2 is at(9, 30, 0) written with six digits of microseconds.
  EXPECT_EQ("88,1704159000.000000,cu2402,MKT_SHFE,70010.5,3,1,501,3,2,0,1,2,1,inv01,direct,,"
            "backtest#strategy#1,,0\n",
            orders());
  EXPECT_EQ("88#501,cu2402,MKT_SHFE,MKT_SHFE,70010.5,3,1,501,0,0,3,1704159000.000000,0,2,1,,"
            "backtest#1,0,,,inv01,backtest#strategy#1,\n",
            fills());
  EXPECT_EQ("", perf());
}

TEST_F(Report, FilesAreTruncatedAndLinesFlushedAsTheyHappen) {
  deliver(order(at(9, 30, 0), cu(202402)));
  report.reset();  // a live writer holds its files
  // Making a new writer on the same paths empties them, so the earlier order is gone.
  report = make(std::make_shared<PlainDays>(), nullptr);
  EXPECT_EQ("", orders());
  deliver(order(at(9, 30, 0), cu(202402)));
  deliver(order(at(9, 31, 0), cu(202402)));
  const std::string text = orders();
  // Both orders are in the file while the writer is still open, so each line is flushed when it is
  // written.
  EXPECT_EQ(2, std::count(text.begin(), text.end(), '\n'));
}

// Expected open/close codes: flags 0 give 0, MANUAL_OPENCLOSE alone gives 1, CLOSEPOSITION with
// MANUAL_OPENCLOSE gives 2, and CLOSEPOSITIONTODAY with CLOSEPOSITION gives 3. The code is the
// field just before ",1,inv01".
TEST_F(Report, OrderOpenCloseCodeFollowsTheOrderFlags) {
  struct Case {
    uint32_t oflags;
    const char* code;
  } cases[] = {
      {0, ",0,1,inv01"},
      {OFLAG_SHFE_MANUAL_OPENCLOSE, ",1,1,inv01"},
      {OFLAG_SHFE_CLOSEPOSITION | OFLAG_SHFE_MANUAL_OPENCLOSE, ",2,1,inv01"},
      {OFLAG_SHFE_CLOSEPOSITIONTODAY | OFLAG_SHFE_CLOSEPOSITION, ",3,1,inv01"},
  };
  for (const Case& c : cases) {
    auto o = order(at(9, 30, 0), cu(202402));
    o.body.oflags = c.oflags;
    deliver(o);
  }
  std::istringstream lines(orders());
  std::string line;
  // Lines are read back in delivery order, one per case.
  for (const Case& c : cases) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_NE(std::string::npos, line.find(c.code)) << c.oflags << ": " << line;
  }
}

// For the future, fill_flags 2 and 3 give code 3, 1 gives 2 and 0 gives 1; the stock with flags 0
// gives 0, so the product also decides the code.
TEST_F(Report, FillOpenCloseCodeFollowsFillFlagsAndProduct) {
  struct Case {
    int32_t flags;
    instrument_t instr;
    const char* expected;  // code column and the fields around it
  } cases[] = {
      {2, cu(202402), ",0,3,1,"},
      {3, cu(202402), ",0,3,1,"},
      {1, cu(202402), ",0,2,1,"},
      {0, cu(202402), ",0,1,1,"},
      {0, instrument_t::fromString("SHSE_600000"), ",0,0,1,"},
  };
  for (const Case& c : cases) {
    auto f = fill(at(9, 30, 0), c.instr);
    f.body.fill_flags = c.flags;
    deliver(f);
  }
  std::istringstream lines(fills());
  std::string line;
  for (const Case& c : cases) {
    ASSERT_TRUE(std::getline(lines, line));
    // Takes the text after the 17 characters of the exchange time; the expected fields must start
    // at index 0 of it.
    const std::string afterTime = line.substr(line.find("1704159000.000000") + 17);
    EXPECT_EQ(0u, afterTime.find(c.expected)) << c.flags << ": " << line;
  }
}

// The extremes show how numbers are formatted: DBL_MAX is written as 1.79769e+308 and 1234567.5 as
// 1.23457e+06, both with six significant digits.
TEST_F(Report, NumbersUseSixSignificantDigitsAndTextsStopAtTheirWidth) {
  // 250 microseconds are written as .000250 after the seconds.
  auto o = order(at(9, 30, 0, 250), cu(202402));
  o.body.px = std::numeric_limits<double>::max();
  o.body.market_price = 1234567.5;
  std::memset(o.body.oms_oid, 'x', sizeof o.body.oms_oid);  // full width, no terminator
  deliver(o);
  const std::string line = orders();
  EXPECT_EQ(0u, line.find("88,1704159000.000250,cu2402,MKT_SHFE,1.79769e+308,3,")) << line;
  // The oms_oid column holds exactly the 64 bytes of the field. It is followed by the empty field
  // and the market price that ends the line.
  EXPECT_NE(std::string::npos, line.find("," + std::string(64, 'x') + ",,1.23457e+06\n")) << line;
}

// The records of a CSV text read as RFC 4180 says: quoted fields may hold commas, doubled
// quotes and line breaks.
std::vector<std::vector<std::string>> readCsv(const std::string& text) {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> record;
  std::string field;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c != '"') {
        field += c;
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else {
        quoted = false;
      }
    } else if (c == '"') {
      EXPECT_TRUE(field.empty()) << "a quote inside an unquoted field at " << i;
      quoted = true;
    } else if (c == ',') {
      record.push_back(field);
      field.clear();
    } else if (c == '\n') {
      record.push_back(field);
      field.clear();
      records.push_back(record);
      record.clear();
    } else {
      field += c;
    }
  }
  EXPECT_FALSE(quoted) << "unterminated quoted field";
  // Every record must end in a newline; text left over at the end would be a line the writer did
  // not finish.
  EXPECT_TRUE(record.empty() && field.empty()) << "last line without its newline";
  return records;
}

// Stores text into a fixed-width field as far as it fits; returns what the field holds.
template <size_t N>
std::string put(char (&field)[N], const std::string& text) {
  // Text longer than the field fills it with no terminator, and shorter text is followed by zeros.
  // The returned substring is what the report should print, so the expectation never includes
  // characters the field cut off.
  const size_t n = std::min(N, text.size());
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), n);
  return text.substr(0, n);
}

TEST_F(Report, TextFieldsWithCommasQuotesOrLineBreaksAreQuotedAndReadBackWhole) {
  // Each text needs quoting or escaping for a different reason (commas, quotes, a line feed, a
  // carriage return, a lone quote), and "plain" needs none.
  const std::string texts[] = {
      "{\"d\":30,\"slices\":[1,2]}",  // JSON algo arguments
      "a,b", "say \"hi\"", "two\nlines", "cr\rhere", "\"", "plain",
  };
  struct Expected {
    std::vector<std::pair<size_t, std::string>> orderFields, fillFields, perfFields;
  };
  std::vector<Expected> expected;
  for (const std::string& t : texts) {
    Expected e;
    auto o = order(at(9, 30, 0), cu(202402));
    std::strcpy(o.body.algo_type, "twap");
    // Field numbers in the 20-field order record: 14 investor, 16 algo_args, 17 oms_oid, 18 an
    // empty field and 19 the market price 0.
    e.orderFields = {{14, put(o.body.investor, t)}, {16, put(o.body.algo_args, t)},
                     {17, put(o.body.oms_oid, t)}, {18, ""}, {19, "0"}};
    deliver(o);
    auto f = fill(at(9, 30, 1), cu(202402));
    // Field numbers in the 23-field fill record; field 22 stays empty.
    e.fillFields = {{15, put(f.body.fee_code, t)}, {16, put(f.body.exch_trade_ref, t)},
                    {18, put(f.body.user, t)},     {19, put(f.body.gateway, t)},
                    {20, put(f.body.investor, t)}, {21, put(f.body.oms_oid, t)},
                    {22, ""}};
    deliver(f);
    // The twap order has this text as its oms_oid, so its DONE writes a perf line.
    done(t.c_str(), at(9, 31, 0));
    // The perf line separates fields by ", ", so each field read back keeps its leading space. A
    // field that needs quoting is quoted together with that space, as in the algo_args of the next
    // test. avg_fill_price is 0 because no child fill names this parent.
    e.perfFields = {{0, "oms_oid:" + t}, {12, " algo_args:" + t}, {17, " avg_fill_price:0"}};
    expected.push_back(e);
  }
  const auto orderRecords = readCsv(orders());
  const auto fillRecords = readCsv(fills());
  const auto perfRecords = readCsv(perf());
  ASSERT_EQ(orderRecords.size(), expected.size());
  ASSERT_EQ(fillRecords.size(), expected.size());
  ASSERT_EQ(perfRecords.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    // The field counts also check that no comma or line break inside a text split a record.
    ASSERT_EQ(orderRecords[i].size(), 20u);
    for (const auto& f : expected[i].orderFields) EXPECT_EQ(orderRecords[i][f.first], f.second) << f.first;
    ASSERT_EQ(fillRecords[i].size(), 23u);
    for (const auto& f : expected[i].fillFields) EXPECT_EQ(fillRecords[i][f.first], f.second) << f.first;
    ASSERT_EQ(perfRecords[i].size(), 18u);
    for (const auto& f : expected[i].perfFields) EXPECT_EQ(perfRecords[i][f.first], f.second) << f.first;
  }
}

// arrival_price is the first quote after the parent. The 10 s up to the second quote are weighed
// at its price of 100, and its 10 lots at 100, so both twap and vwap are 100. For BUY, slippage is
// (100.4 - 100) / 100 * 10000 = 40 bps against each benchmark. start_time and end_time come from
// the parent and its DONE.
TEST_F(Report, ParentPerformanceAgainstTwapVwapAndArrival) {
  parent("algo#1", at(9, 30, 0), 5, BUY);
  quote(at(9, 30, 0), 100.0, 1000);   // arrival
  quote(at(9, 30, 10), 100.0, 1010);  // 10 s at 100, 10 lots at 100
  childFill("algo#1", at(9, 30, 10), 3, 100.0);
  childFill("algo#1", at(9, 30, 11), 2, 101.0);
  done("algo#1", at(9, 31, 0));
  EXPECT_EQ("oms_oid:algo#1, symbol:FUT_SHFE_cu, instr:" + instrText(cu(202402)) +
                ", size:5, fill_qty:5, fill_rate:100%, twap_bps:40, vwap_bps:40, arrival_px_bps:40, "
                "date:2024-01-02, start_time:09:30, end_time:09:31,\" algo_args:{\"\"duration\"\":60}\", dir:0, "
                "twap:100, vwap:100, arrival_price:100, avg_fill_price:100.4\n",
            perf());
  // The record is gone: a second DONE writes nothing.
  done("algo#1", at(9, 32, 0));
  const std::string text = perf();
  // Still a single line after the second DONE.
  EXPECT_EQ(1, std::count(text.begin(), text.end(), '\n'));
}

// With 2 of 4 lots filled, fill_rate is 50%. The 40 s in the denominator run from the parent at
// 09:30:00 to the last quote, so the first 10 s and the interval with no price pull the twap down
// to 57.5.
TEST_F(Report, QuotesWeighIntervalsByTheLaterPriceAndVolumeByItsGrowth) {
  parent("algo#1", at(9, 30, 0), 4, SELL);
  quote(at(9, 30, 10), 100.0, 1000);  // first quote: arrival only; 10 s count in the denominator
  quote(at(9, 30, 10), 200.0, 1000);  // same time, same volume: adds nothing
  quote(at(9, 30, 20), 110.0, 1000);  // volume did not grow: time only
  quote(at(9, 30, 30), 0.0, 1050);    // no price: nothing, the traded volume stays 0
  quote(at(9, 30, 40), 120.0, 1040);  // 40 lots over the base volume, all at 120
  childFill("algo#1", at(9, 30, 40), 2, 100.0);
  done("algo#1", at(9, 31, 0));
  // time-weighted: 10*110 + 10*120 = 2300 over 40 s; volume-weighted: 120*40 over 40.
  const std::string line = perf();
  EXPECT_NE(std::string::npos, line.find(", fill_qty:2, fill_rate:50%,")) << line;
  EXPECT_NE(std::string::npos, line.find(", dir:1, twap:57.5, vwap:120, arrival_price:100, avg_fill_price:100\n"))
      << line;
  // For SELL, slippage is (benchmark - price) / benchmark * 10000: (57.5 - 100) / 57.5 gives
  // -7391.3, (120 - 100) / 120 gives 1666.67, and the arrival price equal to the fill price gives
  // 0.
  EXPECT_NE(std::string::npos, line.find("twap_bps:-7391.3, vwap_bps:1666.67, arrival_px_bps:0,")) << line;
}

// With no quotes every benchmark is 0. When something was filled, each of the three bps figures
// logs one error and is written as the largest double; with no fill the figures are 0 and nothing
// is logged.
TEST_F(Report, ParentWithoutQuotesShowsInvalidBenchmarksOnlyWhenFilled) {
  struct Case {
    bool filled;
    const char* figures;
    size_t errorLines;
  } cases[] = {
      {true, "twap_bps:1.79769e+308, vwap_bps:1.79769e+308, arrival_px_bps:1.79769e+308,", 3},
      {false, "fill_qty:0, fill_rate:0%, twap_bps:0, vwap_bps:0, arrival_px_bps:0,", 0},
  };
  for (const Case& c : cases) {
    report.reset();  // a live writer holds its files
    report = make(std::make_shared<PlainDays>(), nullptr);
    parent("algo#1", at(9, 30, 0), 5, BUY);
    if (c.filled) childFill("algo#1", at(9, 30, 1), 5, 100.0);
    testing::internal::CaptureStderr();
    done("algo#1", at(9, 31, 0));
    // The captured stderr is reduced to the texts of its log lines, so exactly the expected error
    // lines are counted.
    std::vector<std::string> errors = qnbt::test::logTexts(testing::internal::GetCapturedStderr());
    ASSERT_EQ(c.errorLines, errors.size());
    for (const std::string& e : errors) EXPECT_EQ("Invalid benchmark value 0 in OutputReport::Perf::calcBps", e);
    EXPECT_NE(std::string::npos, perf().find(c.figures)) << perf();
  }
}

// A DONE naming a parent, a DONE for an oms_oid with no record and an OPEN status all write
// nothing. The parent's record outlives them, so the final DONE writes exactly one line.
TEST_F(Report, ChildStatusAndUnknownParentDoneWriteNoPerfLine) {
  parent("algo#1", at(9, 30, 0), 5, BUY);
  done("child", at(9, 30, 5), "algo#1");
  done("algo#9", at(9, 30, 6));
  common::CompactMsg<msg_oms_status_change> open;
  open.hdr.time_sent = at(9, 30, 7);
  open.body.newstatus = STAT_OPEN;
  std::strcpy(open.body.oms_oid, "algo#1");
  deliver(open);
  EXPECT_EQ("", perf());
  done("algo#1", at(9, 31, 0));
  const std::string text = perf();
  EXPECT_EQ(1, std::count(text.begin(), text.end(), '\n'));
}

// BUY gives (price - benchmark) / benchmark * 10000 and SELL the opposite sign; any other
// direction, here SHORT, gives the largest double. The figures are stated to four decimals and
// compared within a few ULPs, so calcBps must return them at that precision. For example, 100
// against 3 when selling gives (3 - 100) / 3 * 10000 = -323333.3333.
TEST(PerfCalcBps, SignedSlippageInBasisPoints) {
  struct Case {
    double price, benchmark;
    dir_t dir;
    double bps;
  } cases[] = {
      {101, 100, BUY, 100},
      {101, 100, SELL, -100},
      {100.4, 100, BUY, 40},
      {100, 101, BUY, -99.0099},
      {100, 3, SELL, -323333.3333},
      {100, 100, SHORT, std::numeric_limits<double>::max()},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(c.bps, Perf::calcBps(c.price, c.benchmark, c.dir)) << c.price << " " << c.benchmark;
  }
  testing::internal::CaptureStderr();
  // A zero benchmark gives the largest double and exactly one logged line.
  EXPECT_EQ(1.7976931348623157e308, Perf::calcBps(100, 0, BUY));
  EXPECT_EQ(std::vector<std::string>{"Invalid benchmark value 0 in OutputReport::Perf::calcBps"},
            qnbt::test::logTexts(testing::internal::GetCapturedStderr()));
}

// The fill path lies under a directory that does not exist, so the constructor must throw
// qn::Error naming it.
TEST_F(Report, UnopenableReportFileIsAnError) {
  const std::string missing = dir + "/no/such/dir/fills.csv";
  try {
    OutputReport r(dist, std::make_shared<PlainDays>(),
                   std::make_shared<ActiveContractManager>("", "", "", std::set<instrument_t>{},
                                                           at(0, 0, 0), at(23, 0, 0)),
                   parser, dir + "/o.csv", missing, dir + "/p.txt");
    FAIL() << "no error";
  } catch (const qn::Error& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find("cannot open report file " + missing)) << e.what();
  }
  // Nothing was left subscribed by the failed writer.
  deliver(order(at(9, 30, 0), cu(202402)));
}

// A report path that cannot be opened is refused with one line naming its configuration key, the
// path as written and why, and what would do instead.
TEST_F(Report, UnopenableReportFileNamesItsKeyAndPath) {
  // A regular file, so a path that runs through it fails with "Not a directory".
  std::ofstream(dir + "/plain") << "a file\n";
  struct Case {
    int key;  // 0 order_file, 1 fill_file, 2 perf_file
    std::string path;
    const char* reason;
  };
  const Case cases[] = {
      {0, dir + "/no such dir/orders.csv", "No such file or directory"},
      {1, dir, "Is a directory"},
      {2, dir + "/plain/perf.txt", "Not a directory"},
  };
  const char* keys[] = {"report.order_file", "report.fill_file", "report.perf_file"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Only the case's key gets the bad path; the other two are valid, so the error can only come
    // from that key.
    std::string paths[3] = {dir + "/o.csv", dir + "/f.csv", dir + "/p.txt"};
    paths[c.key] = c.path;
    try {
      OutputReport r(dist, std::make_shared<PlainDays>(),
                     std::make_shared<ActiveContractManager>("", "", "", std::set<instrument_t>{}, at(0, 0, 0),
                                                             at(23, 0, 0)),
                     parser, paths[0], paths[1], paths[2]);
      ADD_FAILURE() << "no error";
    } catch (const qn::Error& e) {
      // After the "[file:line] " of the statement that raised it.
      const std::string what = e.what();
      const std::string want = std::string(keys[c.key]) + ": cannot open report file " + c.path + ": " + c.reason +
                               "; name a file in an existing directory that this process can write";
      // After the location prefix, the message must match exactly: the key, the path as given, the
      // system's reason and what to do instead.
      EXPECT_EQ(what.substr(what.find("] ") + 2), want);
    }
  }
}

// A second writer of a file that a live writer holds, in this process or another, is refused
// with a line naming the file, and the first writer's lines stay whole; once the first is closed
// the file is free again.
TEST_F(Report, AReportFileHeldByAnotherRunIsRefusedAndLeftWhole) {
  deliver(order(at(9, 30, 0), cu(202402)));
  const std::string before = orders();
  ASSERT_FALSE(before.empty());
  // The fixture's report still holds orders.csv, so a second writer on the same paths must be
  // refused.
  const std::string want = "report file " + dir + "/orders.csv is being written by another run";
  try {
    make(std::make_shared<PlainDays>(), nullptr);
    FAIL() << "a second writer of the same files was accepted";
  } catch (const qn::Error& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find(want)) << e.what();
  }
  // The refused writer must not have emptied or written to orders.csv.
  EXPECT_EQ(before, orders());

  // Another process: the child tries the same files and says by its exit code what it met.
  fflush(nullptr);
  // fflush(nullptr) above keeps buffered output from being written twice. The child's exit code
  // reports what it met: 0 if refused with the expected message, 1 if accepted, 2 for another
  // error.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 3;
    try {
      OutputReport r(dist, std::make_shared<PlainDays>(),
                     std::make_shared<ActiveContractManager>("", "", "", std::set<instrument_t>{}, at(0, 0, 0),
                                                             at(23, 0, 0)),
                     parser, dir + "/o2.csv", dir + "/fills.csv", dir + "/p2.txt");
      code = 1;
    } catch (const qn::Error& e) {
      code = std::string(e.what()).find("report file " + dir + "/fills.csv is being written by another run") !=
                     std::string::npos
                 ? 0
                 : 2;
    }
    // _exit ends the child without running the parent's fixture teardown or flushing shared stdio
    // buffers a second time.
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "1: accepted, 2: another error";
  EXPECT_EQ(before, orders());

  // Files of its own are no one else's business; a closed writer lets go of its files.
  OutputReport own(dist, std::make_shared<PlainDays>(),
                   std::make_shared<ActiveContractManager>("", "", "", std::set<instrument_t>{}, at(0, 0, 0),
                                                           at(23, 0, 0)),
                   parser, dir + "/o3.csv", dir + "/f3.csv", "");
  // Close releases the fixture's files, so a new writer on the same paths is accepted.
  report->Close();
  EXPECT_NO_THROW(make(std::make_shared<PlainDays>(), nullptr));
}

// Replaces the report lock for one test.
class LockReplaced {
 public:
  explicit LockReplaced(OutputReport::LockFunction lock) : previous_(OutputReport::setLockFunction(lock)) {}
  ~LockReplaced() { OutputReport::setLockFunction(previous_); }

 private:
  OutputReport::LockFunction previous_;
};

int lockAlwaysGranted(int) { return 0; }  // NFS: a process never meets its own lock
// The errno that lockUnsupported leaves behind; each case sets it before its writer is made.
int g_lockErrno = 0;
// Behaves like a file system without locks: every lock call fails with g_lockErrno.
int lockUnsupported(int) {
  errno = g_lockErrno;
  return -1;
}

// Runs of one process are kept apart by the registry of held files, whatever the file system's
// locks do: where a process passes its own lock, and where there are no locks at all (then one
// line per file says so and the reports are written as before).
TEST_F(Report, RunsOfThisProcessAreKeptApartWhateverTheFileSystemsLocks) {
  // Only the writers made in each case hold the files.
  report.reset();
  struct Case {
    const char* name;
    OutputReport::LockFunction lock;
    int err;
    bool lineAboutLocks;
  };
  // A lock that is always granted produces no log line; each errno that means no locks produces
  // one line per file, three in all.
  const Case cases[] = {{"lock never met by its own process", lockAlwaysGranted, 0, false},
                        {"ENOLCK", lockUnsupported, ENOLCK, true},
                        {"EOPNOTSUPP", lockUnsupported, EOPNOTSUPP, true},
                        {"ENOSYS", lockUnsupported, ENOSYS, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_lockErrno = c.err;
    LockReplaced replaced(c.lock);
    testing::internal::CaptureStderr();
    std::unique_ptr<OutputReport> first;
    EXPECT_NO_THROW(first = make(std::make_shared<PlainDays>(), nullptr));
    const std::vector<std::string> lines = qnbt::test::logTexts(testing::internal::GetCapturedStderr());
    if (c.lineAboutLocks) {
      ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(lines);
      EXPECT_EQ(lines[0], "report file " + dir + "/orders.csv cannot be locked (" + std::strerror(c.err) +
                              "): its file system has no locks, so only the runs of this process are kept off it; "
                              "give runs of other processes other files");
    } else {
      EXPECT_TRUE(lines.empty()) << testing::PrintToString(lines);
    }
    ASSERT_TRUE(first);
    deliver(order(at(9, 30, 0), cu(202402)));
    const std::string before = orders();
    ASSERT_FALSE(before.empty());
    testing::internal::CaptureStderr();
    try {
      // The in-process registry must refuse the second writer whether the lock call succeeded or
      // failed.
      make(std::make_shared<PlainDays>(), nullptr);
      ADD_FAILURE() << "a second run of this process took the same files";
    } catch (const qn::Error& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find("report file " + dir +
                                                              "/orders.csv is being written by another run of "
                                                              "this process"))
          << e.what();
    }
    // Discards what the refused writer may have logged about locks.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(before, orders());
    first.reset();  // lets go: the next case takes the files again
  }
}

// A child forked without exec holds nothing of its parent's report files: the parent's next run
// takes them while the child lives, and what the child's copy of the writer does never reaches
// them.
TEST_F(Report, AChildForkedWithoutExecKeepsNoReportFile) {
  deliver(order(at(9, 30, 0), cu(202402)));
  const std::string before = orders();
  // fromChild tells the parent that the child has delivered its order; toChild keeps the child
  // alive until the parent has taken the files again.
  int toChild[2], fromChild[2];
  ASSERT_EQ(0, pipe(toChild));
  ASSERT_EQ(0, pipe(fromChild));
  fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  char c;
  if (child == 0) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    // The child's copy of the writer is handed a line; it must not reach the parent's file.
    deliver(order(at(9, 31, 0), cu(202402)));
    if (write(fromChild[1], "r", 1) != 1) _exit(2);
    // Blocks until the parent writes or closes its end of the pipe, retrying after interrupts.
    while (read(toChild[0], &c, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  // The child lives on (forked, no exec) while the parent ends its run and starts the next.
  ASSERT_EQ(1, read(fromChild[0], &c, 1));
  ::close(fromChild[0]);
  report->Close();
  // The child's 09:31 order never reached the file.
  EXPECT_EQ(before, orders());
  std::unique_ptr<OutputReport> next;
  try {
    // This writer would be refused if the live child still held a lock or registry entry for these
    // files.
    next = make(std::make_shared<PlainDays>(), nullptr);
  } catch (const qn::Error& e) {
    ADD_FAILURE() << e.what();
  }
  EXPECT_EQ("", orders());  // taken and emptied by the parent's next run
  // Lets the child exit now that the parent has checked the files.
  ASSERT_EQ(1, write(toChild[1], "x", 1));
  ::close(toChild[1]);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Two report keys naming one regular file (however spelled) are refused at once, naming both
// keys, and the file keeps what it held; /dev/null may take any number of reports.
TEST_F(Report, TwoReportKeysNamingOneRegularFileAreRefusedNamingBoth) {
  report.reset();
  // one.csv holds "kept" and gains a hard link, so two paths name one regular file.
  std::ofstream(dir + "/one.csv") << "kept\n";
  ASSERT_EQ(0, link((dir + "/one.csv").c_str(), (dir + "/hard.csv").c_str()));
  struct Case {
    const char* name;
    std::string order, fill, perf;
    std::string refusal;  // "" when accepted
  };
  const std::string one = dir + "/one.csv";
  // Each refusal names the two keys in argument order and gives the file as spelled by each key,
  // or once when both spellings match. Three /dev/null paths are accepted.
  const std::vector<Case> cases = {
      {"order and fill one path", one, one, dir + "/p.txt",
       "report.order_file and report.fill_file name one file, " + one + "; give each report a file of its own"},
      {"fill and perf by another spelling", dir + "/o.csv", one, dir + "/./one.csv",
       "report.fill_file and report.perf_file name one file, " + one + " and " + dir +
           "/./one.csv; give each report a file of its own"},
      {"order and perf by a hard link", dir + "/hard.csv", dir + "/f.csv", one,
       "report.order_file and report.perf_file name one file, " + dir + "/hard.csv and " + one +
           "; give each report a file of its own"},
      {"all three /dev/null", "/dev/null", "/dev/null", "/dev/null", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      OutputReport r(dist, std::make_shared<PlainDays>(),
                     std::make_shared<ActiveContractManager>("", "", "", std::set<instrument_t>{}, at(0, 0, 0),
                                                             at(23, 0, 0)),
                     parser, c.order, c.fill, c.perf);
      EXPECT_EQ("", c.refusal) << "accepted";
    } catch (const qn::Error& e) {
      EXPECT_NE("", c.refusal) << e.what();
      EXPECT_NE(std::string::npos, std::string(e.what()).find(c.refusal)) << e.what();
    }
    // Neither a refusal nor the /dev/null run may empty one.csv.
    EXPECT_EQ("kept\n", readFile(one));
  }
}

// A refused run empties no report file: not the held one, and not the free ones it named
// before it.
TEST_F(Report, ARefusedRunEmptiesNoReportFile) {
  deliver(order(at(9, 30, 0), cu(202402)));
  const std::string before = orders();
  // o2.csv comes before the held orders.csv in the argument list; it must keep its line, so the
  // refusal comes before any file is emptied.
  std::ofstream(dir + "/o2.csv") << "an earlier run's order\n";
  try {
    OutputReport r(dist, std::make_shared<PlainDays>(),
                   std::make_shared<ActiveContractManager>("", "", "", std::set<instrument_t>{}, at(0, 0, 0),
                                                           at(23, 0, 0)),
                   parser, dir + "/o2.csv", dir + "/orders.csv", dir + "/p2.txt");
    FAIL() << "a file held by another run was taken";
  } catch (const qn::Error& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find("is being written by another run")) << e.what();
  }
  EXPECT_EQ(before, orders());
  EXPECT_EQ("an earlier run's order\n", readFile(dir + "/o2.csv"));
}

// Continuous instruments are written as the contract in force on the trading day.
class ReportContinuous : public qnbt::test::RefDataTest {};

TEST_F(ReportContinuous, OrdersOfTheMainContractUseTheContractOfTheirTradingDay) {
  const std::string dir = makeTempDir();
  const timeval_t start = at("2024-01-02"), end = at("2024-01-06");
  std::shared_ptr<TradingCalendar> calendar;
  errorsOf([&] {  // the fixture holds one broken calendar document on purpose
    calendar = std::make_shared<TradingCalendar>(uri(), qnbt::test::kRefDb, qnbt::test::kCalendar, start, end);
  });
  // This time trading days come from the calendar, so a night session belongs to the next trading
  // day.
  auto days = std::make_shared<TradingTimeManager>(calendar, nullptr);
  // cu(999) is the only continuous instrument; its actual contract on each day comes from the
  // main-contract data.
  auto contracts = std::make_shared<ActiveContractManager>(uri(), qnbt::test::kRefDb, qnbt::test::kMainContract,
                                                           std::set<instrument_t>{cu(999)}, start, end);
  auto dist = std::make_shared<EventDistributor>(
      std::make_shared<HistMStreamManager>(std::make_shared<DFStreamMplex>(), start, end));
  ChinaInstrParser parser(date_t(20240102, date_t::LOCAL));
  // A distributor and writer of their own for 2 to 6 January, separate from any fixture.
  OutputReport report(dist, days, contracts, parser, dir + "/o.csv", dir + "/f.csv", dir + "/p.txt");

  // 10:00 on 3 January is trading day 3 January, with cu2402; 21:00 on 3 January falls in the
  // night session of trading day 4 January, which already uses cu2403.
  struct Case {
    const char* time;
    const char* code;
  } cases[] = {
      {"2024-01-03 10:00:00", "cu2402"},
      {"2024-01-03 21:00:00", "cu2403"},  // night session: next trading day
      {"2024-01-04 10:00:00", "cu2403"},
  };
  for (const Case& c : cases) {
    // The order is on the continuous instrument and is written with the actual contract code.
    auto o = order(at(c.time), cu(999));
    dist->onMessage(reinterpret_cast<const char*>(&o));
  }
  std::istringstream lines(readFile(dir + "/o.csv"));
  std::string line;
  for (const Case& c : cases) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_NE(std::string::npos, line.find(std::string(",") + c.code + ",MKT_SHFE,")) << c.time << ": " << line;
  }
}

}  // namespace
}  // namespace backtest
}  // namespace qn
