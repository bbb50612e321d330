// The data-file readers over recorded exchange data: three days of CFFEX IF ticks (January 2021),
// converted at test time from their recorded layout into futures quotes written with the
// test-data writer, replayed through the merge and compared with an independent CSV decoding of
// the same ticks. Skipped when the recordings are absent.
#include <gtest/gtest.h>

#include <zstd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include <json/json.h>

#include "QNBasic/QNSymbol.h"
#include "backtest/QNMarketDataFileStreamManager.h"
#include "backtest/QNOMSApi.h"
#include "datafile_fixture.h"
#include "support/log_lines.h"
#include "support/mongo_server.h"
#include "support/real_data.h"

namespace {

namespace dw = qn::datawriter;
using qn::backtest::QNSymbolDFStreamSettings;

// Converts three recorded days of IF ticks from their packed zstd-compressed layout into futures
// quote messages, writes them as gzip day files or a month archive, and checks what the engine
// does with them. readDsb, tickTime, ifContract and toQuote turn each 402-byte record into a
// quote. readCsv gives the reference values that replayed quotes are compared with. exampleRun and
// runEngine write the same days, load reference data into the test database, and drive the whole
// engine from a JSON configuration. The engine tests then inspect its logs, its fill file or the
// bars it publishes.
const int kDays[] = {20210104, 20210105, 20210106};

// Each day's recording is read from here as CFFEX.IF.HOT_tick_<day>.dsb, with its CSV decoding as
// CFFEX.IF.HOT_tick_<day>.decoded.csv.zst.
std::string ticksDir() { return qnbt::test::realDataPath("futures_ticks"); }

// Reads the whole file as bytes, with no newline translation, and throws if it cannot be opened,
// so a missing day fails the test instead of yielding no ticks.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

// One whole zstd stream (frames of unknown content size included).
std::string unzstd(const char* data, std::size_t n) {
  // The decoder is owned by the unique_ptr, so it is freed by ZSTD_freeDStream even when a
  // decoding error throws below.
  std::unique_ptr<ZSTD_DStream, size_t (*)(ZSTD_DStream*)> ds(ZSTD_createDStream(), ZSTD_freeDStream);
  ZSTD_initDStream(ds.get());
  std::string out;
  // ZSTD_DStreamOutSize is the library's recommended output size; each call fills at most this
  // much, and the loop appends it before the next call reuses the buffer.
  std::vector<char> chunk(ZSTD_DStreamOutSize());
  ZSTD_inBuffer in{data, n, 0};
  // Loops until all input is consumed; the streaming decoder moves from one frame to the next on
  // its own, so concatenated frames come out as one string.
  while (in.pos < in.size) {
    ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
    const size_t rc = ZSTD_decompressStream(ds.get(), &o, &in);
    if (ZSTD_isError(rc)) throw std::runtime_error(ZSTD_getErrorName(rc));
    out.append(chunk.data(), o.pos);
  }
  return out;
}

// The recorded tick layout: packed little-endian 402-byte records.
struct Tick {
  // Taken from a 32-byte field at offset 10, cut at the first NUL or after 32 bytes, whichever
  // comes first.
  std::string code;
  double price, open, high, low, settle, upperLimit, lowerLimit;
  uint32_t totalVolume;
  double totalTurnover;
  uint32_t openInterest;
  uint32_t actionDate, actionTime;  // YYYYMMDD, HHMMSSmmm
  double preClose, preSettle;
  int32_t preInterest;
  double bid, ask;
  uint32_t bidQty, askQty;
};

// Reads a T at a byte offset with memcpy, so unaligned offsets such as 42 or 98 are read without
// an alignment fault; bytes keep host order, which matches the recorded little-endian layout only
// on little-endian hosts.
template <typename T>
T at(const char* rec, std::size_t offset) {
  T v;
  std::memcpy(&v, rec + offset, sizeof(v));
  return v;
}

// The first 20 bytes of the file are skipped as a header, and the rest is one zstd stream of
// fixed-size records; for example, 1206 decoded bytes give three ticks, while 1207 throws. Only
// the fields the quote and the comparison need are read.
std::vector<Tick> readDsb(const std::string& path) {
  constexpr std::size_t kBlockHeader = 20, kRecord = 402;
  const std::string file = readFile(path);
  if (file.size() < kBlockHeader) throw std::runtime_error("short block: " + path);
  const std::string raw = unzstd(file.data() + kBlockHeader, file.size() - kBlockHeader);
  if (raw.size() % kRecord != 0) throw std::runtime_error("partial tick record in " + path);
  std::vector<Tick> ticks;
  for (std::size_t off = 0; off < raw.size(); off += kRecord) {
    const char* r = raw.data() + off;
    Tick t;
    t.code.assign(r + 10, strnlen(r + 10, 32));
    t.price = at<double>(r, 42);
    t.open = at<double>(r, 50);
    t.high = at<double>(r, 58);
    t.low = at<double>(r, 66);
    t.settle = at<double>(r, 74);
    t.upperLimit = at<double>(r, 82);
    t.lowerLimit = at<double>(r, 90);
    t.totalVolume = at<uint32_t>(r, 98);
    t.totalTurnover = at<double>(r, 106);
    t.openInterest = at<uint32_t>(r, 122);
    t.actionDate = at<uint32_t>(r, 134);
    t.actionTime = at<uint32_t>(r, 138);
    t.preClose = at<double>(r, 142);
    t.preSettle = at<double>(r, 150);
    t.preInterest = at<int32_t>(r, 158);
    t.bid = at<double>(r, 162);
    t.ask = at<double>(r, 242);
    t.bidQty = at<uint32_t>(r, 322);
    t.askQty = at<uint32_t>(r, 362);
    ticks.push_back(t);
  }
  return ticks;
}

// Splits a packed time into fields; for example, date 20210104 and time 93000400 give ms 400 and
// hhmmss 93000, so the result is 2021-01-04 09:30:00 with 400000 microseconds.
qn::timeval_t tickTime(uint32_t date, uint32_t hhmmssmmm) {
  const int ms = hhmmssmmm % 1000, hhmmss = hhmmssmmm / 1000;
  return qn::timeval_t::make_time(date / 10000, date / 100 % 100, date % 100, hhmmss / 10000,
                                  hhmmss / 100 % 100, hhmmss % 100, ms * 1000);
}

// The two digits after "IF" and what follows them are parsed as a number, so "IF2101" gives yymm
// 2101 and the instrument is built with 202101. Quotes and the reader's requested instrument both
// go through here, so they compare equal.
qn::instrument_t ifContract(const std::string& code) {
  // "IF2101": two-digit year and month.
  const int yymm = std::atoi(code.c_str() + 2);
  return qn::instrument_t(qn::stringToSym("FUT_CFFEX_IF"), qn::MKT_CFFEX, qn::PROD_FUTURE,
                          200000 + yymm, 0.0f, qn::RT_NONE, qn::CNY);
}

// Maps one recorded tick onto the quote message field by field; the unsigned counts are cast to
// int32_t, and action_day is the tick's date at midnight.
qn::msg_shfe_qd toQuote(const Tick& t) {
  qn::msg_shfe_qd q;
  q.instr = ifContract(t.code);
  q.exchange_time = tickTime(t.actionDate, t.actionTime);
  q.total_volume = static_cast<int32_t>(t.totalVolume);
  q.bid = t.bid;
  q.ask = t.ask;
  q.bid_size = static_cast<int32_t>(t.bidQty);
  q.ask_size = static_cast<int32_t>(t.askQty);
  q.last_trade_price = t.price;
  q.open_price = t.open;
  q.high_price = t.high;
  q.low_price = t.low;
  q.prev_settlement_price = t.preSettle;
  q.limit_up = t.upperLimit;
  q.limit_down = t.lowerLimit;
  q.prev_open_interest = t.preInterest;
  q.open_interest = static_cast<int32_t>(t.openInterest);
  q.turnover = t.totalTurnover;
  q.instr_str = t.code.c_str();
  q.prev_close_price = t.preClose;
  q.settlement_price = t.settle;
  q.action_day = tickTime(t.actionDate, 0);
  return q;
}

// The same ticks as decoded by someone else, one CSV row each.
struct CsvTick {
  qn::timeval_t time;
  double price, bid, ask;
  long totalVolume, openInterest;
};

// Uses the header row to find columns by name, so column order in the CSV does not matter. A
// missing column, or a row with too few cells, throws std::out_of_range from at(). A cell that is
// not a number reads as 0 through strtod.
std::vector<CsvTick> readCsv(const std::string& path) {
  const std::string file = readFile(path);
  std::istringstream text(unzstd(file.data(), file.size()));
  std::string line;
  std::getline(text, line);
  std::map<std::string, std::size_t> column;
  {
    std::istringstream h(line);
    std::string name;
    // If a header name repeats, the later column index wins.
    for (std::size_t i = 0; std::getline(h, name, ','); ++i) column[name] = i;
  }
  std::vector<CsvTick> rows;
  while (std::getline(text, line)) {
    std::vector<std::string> f;
    std::istringstream l(line);
    std::string cell;
    while (std::getline(l, cell, ',')) f.push_back(cell);
    auto num = [&](const char* name) { return std::strtod(f.at(column.at(name)).c_str(), nullptr); };
    CsvTick t;
    // The date and time cells go through tickTime, the same function used for quotes, so both
    // sides are compared with the same time conversion.
    t.time = tickTime(static_cast<uint32_t>(num("action_date")), static_cast<uint32_t>(num("action_time")));
    t.price = num("price");
    t.bid = num("bid_price_0");
    t.ask = num("ask_price_0");
    t.totalVolume = static_cast<long>(num("total_volume"));
    t.openInterest = static_cast<long>(num("open_interest"));
    rows.push_back(t);
  }
  return rows;
}

// Weekdays are trading days: 4 to 6 January 2021 lie outside the fixture calendar.
class WeekdayTradingTime : public qn::backtest::TradingTimeManager {
 public:
  // Both collaborators passed to the base are null; only isTradingDay is overridden here.
  WeekdayTradingTime() : TradingTimeManager(nullptr, nullptr) {}
  // Treats every date whose wday is 1 to 5 as a trading day, with no holiday lookup.
  bool isTradingDay(const qn::date_t& date) const override { return date.wday >= 1 && date.wday <= 5; }
};

enum class Layout { Gz, Tar };
// Lets googletest print the parameter by name in failure messages instead of as raw bytes.
void PrintTo(Layout l, std::ostream* os) { *os << (l == Layout::Gz ? "Gz" : "Tar"); }

class RealTicks : public ::testing::TestWithParam<Layout> {
 protected:
  // Runs before each parameterised test and stops it through QNBT_NEED_REAL_DATA when the tick
  // directory is absent.
  void SetUp() override {
    QNBT_NEED_REAL_DATA(ticksDir());
  }
  // Each test instance gets its own temporary directory for the data files it writes.
  qnbt::test::TempDir dir{"readers"};
};

// Runs every RealTicks test once per layout, with the suffix Gz or Tar in the test name.
INSTANTIATE_TEST_SUITE_P(Layouts, RealTicks, ::testing::Values(Layout::Gz, Layout::Tar),
                         [](const ::testing::TestParamInfo<Layout>& i) {
                           return std::string(i.param == Layout::Gz ? "Gz" : "Tar");
                         });

TEST_P(RealTicks, ReplayMatchesTheRecordedTicksInTheWindow) {
  const unsigned sym = qn::stringToSym("FUT_CFFEX_IF");
  // A zero symbol would make every header and quote below refer to nothing, so the test stops
  // here.
  ASSERT_NE(sym, 0u) << "FUT_CFFEX_IF missing from the test symbol table";
  // The Gz layout writes one file per day under this template, and its reader is given the same
  // template to find them.
  const std::string tmpl = dir.path() + "/{year}{month}{day}/{symbol}.gz";
  std::map<int, std::string> archiveDays;
  std::vector<CsvTick> expected;
  const qn::timeval_t start = qn::timeval_t::make_time("2021-01-04 09:30:00");
  const qn::timeval_t end = qn::timeval_t::make_time("2021-01-06 11:30:00");
  for (int day : kDays) {
    const std::string base = ticksDir() + "/CFFEX.IF.HOT_tick_" + std::to_string(day);
    dw::RecordStream records;
    // Sequence numbers restart at 0 for each day, since each day goes to its own file or archive
    // entry.
    uint32_t seq = 0;
    for (const Tick& t : readDsb(base + ".dsb")) {
      const qn::msg_shfe_qd q = toQuote(t);
      records.add(qn::message_hdr_t(0, sym, qn::MSG_SHFE_QD, q.exchange_time, 0, seq++), &q, sizeof(q));
    }
    if (GetParam() == Layout::Gz) {
      dw::writeGzDayFile(tmpl, day / 10000, day / 100 % 100, day % 100, sym, "FUT_CFFEX_IF", records.bytes());
    } else {
      // Keyed by day of month (4, 5, 6); the archive for the whole month is written once, after
      // all days are collected.
      archiveDays[day % 100] = records.bytes();
    }
    for (const CsvTick& c : readCsv(base + ".decoded.csv.zst")) {
      // Both ends of the window are inclusive, matching the tick stamped exactly at end that the
      // assertions below expect last.
      if (c.time >= start && c.time <= end) expected.push_back(c);
    }
  }
  if (GetParam() == Layout::Tar) dw::writeMonthArchive(dir.path(), "tick", 2021, 1, sym, archiveDays);

  QNSymbolDFStreamSettings settings;
  // The Gz reader takes the file template; the Tar reader takes the directory holding the month
  // archive.
  settings.dataPath = GetParam() == Layout::Gz ? tmpl : dir.path();
  // Instrument filtering is on, with IF2101 as the only instrument requested from the readers and
  // the contract manager.
  settings.filterInstrument = true;
  const std::set<qn::instrument_t> instruments{ifContract("IF2101")};
  auto tradingTime = std::make_shared<WeekdayTradingTime>();
  auto contracts = std::make_shared<qn::backtest::ActiveContractManager>("", "", "", instruments, start, end);
  std::shared_ptr<qn::backtest::IHistMStream> reader;
  if (GetParam() == Layout::Gz) {
    reader = std::make_shared<qn::backtest::QNSymbolDFStreamGzReader>(tradingTime, contracts, settings,
                                                                      instruments, start, end);
  } else {
    reader = std::make_shared<qn::backtest::QNSymbolDFStreamTarReader>(tradingTime, contracts, settings, "tick",
                                                                       instruments, start, end);
  }
  const qnbt::test::ReplayResult r = qnbt::test::replay({reader}, start, end);
  EXPECT_TRUE(r.errors.empty()) << testing::PrintToString(r.errors);

  // 70450 ticks from the first after 09:30 on the 4th to the one stamped exactly 11:30:00 on the 6th.
  ASSERT_EQ(expected.size(), 70450u);
  // Equal counts are asserted before the loop, which indexes r.messages by the positions of
  // expected.
  ASSERT_EQ(r.messages.size(), expected.size());
  EXPECT_EQ(r.messages.front().time, qn::timeval_t::make_time("2021-01-04 09:30:00.400"));
  EXPECT_EQ(r.messages.front().price, 5230.8);
  EXPECT_EQ(r.messages.back().time, end);
  EXPECT_EQ(r.messages.back().price, 5360);
  size_t mismatches = 0;
  // Stops after five differing ticks, so a systematic difference does not flood the output.
  for (size_t i = 0; i < expected.size() && mismatches < 5; ++i) {
    qn::msg_shfe_qd q;
    // Each replayed message is a header followed by the quote; the quote is copied out instead of
    // cast, which avoids alignment assumptions.
    std::memcpy(&q, r.messages[i].bytes.data() + sizeof(qn::message_hdr_t), sizeof(q));
    const CsvTick& c = expected[i];
    const bool same = r.messages[i].time == c.time && q.last_trade_price == c.price && q.bid == c.bid &&
                      q.ask == c.ask && q.total_volume == c.totalVolume && q.open_interest == c.openInterest &&
                      q.instr == ifContract("IF2101");
    if (!same) {
      ++mismatches;
      ADD_FAILURE() << "tick " << i << " differs: time " << r.messages[i].time << " vs " << c.time << ", price "
                    << q.last_trade_price << " vs " << c.price;
    }
  }
}

// The three recorded days as gzip day files under dir, and a configuration of the whole engine
// over them with the example's reference data (IF sessions 09:30-11:30 and 13:00-15:00), loaded
// into database db.
Json::Value exampleRun(const qnbt::test::TempDir& dir, const char* db) {
  // Writes the same quotes as the Gz branch of the replay test, without filtering by time.
  const unsigned sym = qn::stringToSym("FUT_CFFEX_IF");
  const std::string tmpl = dir.path() + "/{year}{month}{day}/{symbol}.gz";
  for (int day : kDays) {
    dw::RecordStream records;
    uint32_t seq = 0;
    for (const Tick& t : readDsb(ticksDir() + "/CFFEX.IF.HOT_tick_" + std::to_string(day) + ".dsb")) {
      const qn::msg_shfe_qd q = toQuote(t);
      records.add(qn::message_hdr_t(0, sym, qn::MSG_SHFE_QD, q.exchange_time, 0, seq++), &q, sizeof(q));
    }
    dw::writeGzDayFile(tmpl, day / 10000, day / 100 % 100, day % 100, sym, "FUT_CFFEX_IF", records.bytes());
  }
  const std::string refdata = std::string(QNBT_SOURCE_DIR) + "/examples/refdata/";
  const auto& server = qnbt::test::MongoServer::instance();
  // Loads four reference collections into database db; each test passes its own name, so tests do
  // not share the loaded data.
  for (const char* c : {"calendar", "sessions", "products", "maincontract"}) server.load(db, c, refdata + c + ".json");
  Json::Value c;
  c["reference_data"]["symbol_file_path"] = refdata + "QNSymbol.table";
  Json::Value& ref = c["reference_data"]["db"];
  ref["uri"] = server.uri();
  ref["dbName"] = db;
  ref["tradingCalendar"] = "calendar";
  ref["tradingSession"] = "sessions";
  ref["productInfo"] = "products";
  ref["mainContract"] = "maincontract";
  c["start_time"] = "2021-01-04";
  c["end_time"] = "2021-01-06";
  // Only IF2101 is configured here; callers that need more instruments append to this list.
  c["instruments"].append("IF2101.CFFEX");
  c["marketdata"]["data_source"] = "qn";
  c["marketdata"]["qn"]["data_path"] = tmpl;
  c["marketdata"]["qn"]["filter_instrument"] = true;
  // No order execution by default; the settlement test replaces this with snapshot matching.
  c["orderexec"]["type"] = "none";
  return c;
}

// Runs the engine on the configuration; returns the result of Init and every log text.
int runEngine(const qnbt::test::TempDir& dir, const Json::Value& c, std::vector<std::string>& logs) {
  const std::string path = dir.path() + "/config.json";
  // The configuration is written to disk because CreateOMSApi takes a file path.
  std::ofstream(path) << c;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // If creation fails, Init never runs and the function returns -1. If it succeeds, Release is
  // called whether or not Init succeeds, and run happens only after a successful Init.
  QNOMSApi* api = QNOMSApi::CreateOMSApi(path.c_str(), nullptr);
  int init = -1;
  if (api != nullptr) {
    init = api->Init();
    if (init == QNOMS_SUCC) api->run();
    api->Release();
  }
  // Stdout texts come first and stderr texts are appended after them, so the order between the two
  // streams is lost.
  logs = qnbt::test::logTexts(testing::internal::GetCapturedStdout());
  const std::vector<std::string> errors = qnbt::test::logTexts(testing::internal::GetCapturedStderr());
  logs.insert(logs.end(), errors.begin(), errors.end());
  return init;
}

// The recording's post-close settlement ticks (15:30, 15:35) are outside the sessions on every
// day, and still no day is named for them, only the run's count.
TEST(RealTicksSessions, SettlementTicksOfASoundRecordingAreNotNamedDayByDay) {
  QNBT_NEED_REAL_DATA(ticksDir());
  qnbt::test::TempDir dir("sessions");
  Json::Value c;
  ASSERT_NO_THROW(c = exampleRun(dir, "realdata_sessions_test"));
  std::vector<std::string> logs;
  ASSERT_EQ(runEngine(dir, c, logs), QNOMS_SUCC) << testing::PrintToString(logs);
  size_t total = 0;
  for (const std::string& line : logs) {
    // rfind(prefix, 0) == 0 tests whether the line starts with prefix; neither per-day message
    // prefix may start any line.
    EXPECT_NE(line.rfind("market data of", 0), 0u) << line;
    EXPECT_NE(line.rfind("most market data of", 0), 0u) << line;
    // Counts the lines that start with the run summary, which must appear exactly once across the
    // three days.
    total += line.rfind("market data outside the trading sessions in small numbers", 0) == 0;
  }
  EXPECT_EQ(total, 1u) << testing::PrintToString(logs);
}

// A sell of 20 lots sent at 14:59:59.950 (arriving at 14:59:59.970) at the day's last bid rests
// after what it takes on arrival. The quote of the close (15:00:00.x, within a second of the
// session's end) still fills it; the settlement ticks that repeat that quote half an hour later
// (15:27 to 15:44) fill nothing.
TEST(RealTicksSessions, SettlementTicksFillNothing) {
  QNBT_NEED_REAL_DATA(ticksDir());
  qnbt::test::TempDir dir("settlement");
  Json::Value c;
  ASSERT_NO_THROW(c = exampleRun(dir, "realdata_settlement_test"));
  // The expected fills at .970 show each order arriving 20 ms after its .950 send time.
  c["order_delay"] = 20000;
  c["orderexec"]["type"] = "snapshot_match";
  c["orderexec"]["snapshot_match"] = Json::Value(Json::objectValue);
  c["report"]["order_file"] = dir.path() + "/orders.csv";
  c["report"]["fill_file"] = dir.path() + "/fills.csv";
  c["report"]["perf_file"] = dir.path() + "/perf.csv";
  const std::pair<const char*, double> sells[] = {
      {"2021-01-04 14:59:59.950", 5259.2}, {"2021-01-05 14:59:59.950", 5359.8}, {"2021-01-06 14:59:59.950", 5408.4}};
  for (const auto& sell : sells) {
    Json::Value o;
    o["Instrument"] = "IF2101.CFFEX";
    o["Side"] = 1;
    o["OrderQty"] = 20;
    // Each price is that day's last bid, so on arrival the order takes what the book offers at it
    // and then rests.
    o["Price"] = sell.second;
    o["TimeInForce"] = 3;
    o["OpenClose"] = 2;
    o["StrategyType"] = "direct";
    o["SendTime"] = sell.first;
    c["orders"].append(o);
  }
  std::vector<std::string> logs;
  ASSERT_EQ(runEngine(dir, c, logs), QNOMS_SUCC) << testing::PrintToString(logs);
  // Each fill as "<local time to the millisecond> <price> <size>".
  std::vector<std::string> fills;
  std::ifstream in(dir.path() + "/fills.csv");
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string cell; std::getline(fields, cell, ',');) f.push_back(cell);
    ASSERT_GE(f.size(), 12u) << line;
    // Field 11 holds seconds with a fraction; for example, 100.9704 becomes 100 seconds and 970400
    // microseconds, and the first three microsecond digits give ".970".
    const double t = std::strtod(f[11].c_str(), nullptr);
    const qn::timeval_t when(int(t), int((t - int(t)) * 1e6 + 0.5));
    // Fields 4 and 5 are taken as the fill's price and size, per the format described above.
    fills.push_back(when.strftime("%Y-%m-%d %H:%M:%S.") + when.microSecStr().substr(0, 3) + " " + f[4] + " " + f[5]);
  }
  EXPECT_EQ(fills, (std::vector<std::string>{
                       // The 4th: the bid of 14:59:59.900 (5260 x 2) on arrival, then the close's.
                       "2021-01-04 14:59:59.970 5260 2",
                       "2021-01-04 15:00:00.400 5259.2 5",
                       "2021-01-05 14:59:59.970 5359.8 5",
                       "2021-01-05 15:00:00.200 5359.8 5",
                       "2021-01-06 14:59:59.970 5408.4 4",
                       "2021-01-06 15:00:00.000 5408.4 4",
                   }))
      << testing::PrintToString(logs);
}

// The bars of the continuous main contract IF9999, whose quotes are copies of IF2101's on these
// days, are IF2101's bars: the quotes that close the morning and the day (11:30:00.x, 15:00:00.x)
// included, though each copy reaches the bar builders right behind its original.
TEST(RealTicksBars, ContinuousMainContractsBarsAreItsContractsBars) {
  QNBT_NEED_REAL_DATA(ticksDir());
  qnbt::test::TempDir dir("continuous_bars");
  Json::Value c;
  ASSERT_NO_THROW(c = exampleRun(dir, "realdata_continuous_bars_test"));
  // IF9999 is added after the base instrument, and bars for both are requested at the "1" kline
  // setting.
  c["instruments"].append("IF9999.CFFEX");
  c["kline"]["1"].append("IF2101.CFFEX");
  c["kline"]["1"].append("IF9999.CFFEX");
  const std::string path = dir.path() + "/config.json";
  std::ofstream(path) << c;
  // Collects every published kline as text per instrument; other message types are ignored by
  // checking the header's mtype first.
  struct Bars : QNOMSSpi {
    // "<bob> <open> <high> <low> <close> <volume> <delta_volume> <turnover> <open interest>" by instrument.
    std::map<std::string, std::vector<std::string>> of;
    void onEvent(const char* msg, int) override {
      if (reinterpret_cast<const qn::message_hdr_t*>(msg)->mtype != qn::MSG_DATA_KLINE) return;
      const auto& k = *reinterpret_cast<const qn::msg_data_kline*>(msg + sizeof(qn::message_hdr_t));
      std::ostringstream os;
      // Fifteen significant digits, so two bars compare equal as text only when their values agree
      // to that precision.
      os.precision(15);
      os << k.bob << " " << k.open << " " << k.high << " " << k.low << " " << k.close << " " << k.volume << " "
         << k.delta_volume << " " << k.turnover << " " << k.open_interest;
      of[k.instr_str.str()].push_back(os.str());
    }
  } bars;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  QNOMSApi* api = QNOMSApi::CreateOMSApi(path.c_str(), nullptr);
  int init = -1;
  if (api != nullptr) {
    // The listener and the kline subscription are set before Init.
    api->RegisterSpi(&bars);
    api->SubscribeEvent(qn::MSG_DATA_KLINE);
    init = api->Init();
    if (init == QNOMS_SUCC) api->run();
    api->Release();
  }
  // Stdout is captured only to keep it out of the test output; stderr is kept for the failure
  // message.
  testing::internal::GetCapturedStdout();
  const std::string errors = testing::internal::GetCapturedStderr();
  ASSERT_EQ(init, QNOMS_SUCC) << errors;
  const std::vector<std::string>& contract = bars.of["IF2101.CFFEX"];
  const std::vector<std::string>& continuous = bars.of["IF9999.CFFEX"];
  // 720 is three days of 240 one-minute bars, so any bar missing at the morning or day close
  // changes this count.
  ASSERT_EQ(contract.size(), 720u);  // 240 one-minute bars a day
  ASSERT_EQ(continuous.size(), contract.size());
  // Bars are compared in publication order, one by one, so a bar that is shifted, split or missing
  // is reported by index.
  for (size_t i = 0; i < contract.size(); ++i) EXPECT_EQ(continuous[i], contract[i]) << "bar " << i;
}

}  // namespace
