// The whole replay at a real universe, side by side with plain decompression, in one process run.
//
// It writes generated futures quotes (type 300) of made-up SHFE products over two trading days in
// both layouts the engine reads (monthly tar archives of zstd days, gzip day files): dense data,
// one quote a second per symbol, and sparse data, one quote every 16 s, for the wide cases. Then,
// interleaved over the repetitions, for every symbol count it measures the CPU time of
//   - `zstd -dc` and `gzip -dc` of the same compressed bytes (CPU time of the child process),
//   - the engine's viewers alone (decompression and record scan), one file after the other,
//   - the same viewers all open at once and read one record each in turn, the order in which the
//     merge reads dense data: the decoding cost of the replay's own access pattern, each stream's
//     decoding memory long out of the cache by its next turn,
//   - the replay through QNOMSApi::CreateOMSApi, Init and run to a strategy that only looks at the
//     message type: quotes only; with the exchange-neutral snapshots (308); with 1-minute bars of
//     every symbol; with the snapshot_match model on every instrument; and everything together,
// and prints CPU nanoseconds per quote (min and median over the repetitions), the ratios
// researchers compare, and the peak resident memory of each replay (its rise per symbol held to
// the largest zstd window of the files it replayed, as their frame headers give it, + 256 kB).
//
// Beside it, the tick-by-tick table: generated stock order flow (half the stocks Shanghai's 991
// orders and 986 trades, half Shenzhen's 948 orders and 949 trades and cancels, whose 120- and
// 72-byte bodies take turns) in both layouts, dense (an event every 200 ms per stock) and
// sparse (one every 4 s) as the futures are, and for each symbol count the viewers alone (one
// file after the other, and all open and read in turn), the raw replay to a strategy that only
// looks at the type, the replay with the exchange-neutral order and trade streams (310, 311),
// and tick_match on every stock with a resting strategy order in each book; CPU ns per record.
//
//   build/bench/universe_bench                          # 8, 16, 64 dense; 256, 1024 sparse; 3 reps
//   build/bench/universe_bench --symbols=8,64 --reps=1  # a quick look
//   build/bench/universe_bench --data-dir=/tmp/qnbt-universe   # keep the files for the next run
//   build/bench/universe_bench --tables=stocks --symbols=16,1024 --layouts=tar --reps=5
//
// Options: --symbols=LIST, --reps=N, --sparse-from=N (symbol counts from N on use sparse data; a
// large N measures every count on dense data), --variants=LIST (of zstd,gzip,viewers,interleaved,
// quotes,308,bars,snapshot,all; of the stock table: viewers,interleaved,raw,310,tick), --layouts=tar,gz,
// --tables=futures,stocks (the stock table at 16 and 1,024 stocks unless --symbols says otherwise),
// --tick-max=N (tick_match measured at up to N stocks, to leave the slowest variant out of a quick
// look; every count by default),
// --data-dir=DIR (reused when it holds the same data), --jobs=N (threads writing the data files).
#include <json/json.h>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "QNBasic/QNInstrument.h"
#include "QNBasic/QNMessage.h"
#include "QNBasic/QNSymbol.h"
#include "QNBasic/QNTime.h"
#include "backtest/QNOMSApi.h"
#include "backtest/backtest_autogen.h"
#include "bench/support/cpu_time.h"
#include "bench/support/exchange_zone.h"
#include "bench/support/made_up_stocks.h"
#include "bench/support/made_up_universe.h"
#include "dfview/DataFileViewer.h"
#include "dfview/MirrorRing.h"
#if __has_include("dfview/RecordExpectation.h")
#include "dfview/RecordExpectation.h"
#define QNBT_BENCH_EXPECT 1
#endif
#include "dfview/TarReader.h"
#include "dfview/ZstdDataViewer.h"
#include "support/mongo_server.h"
#include "support/server_cores.h"
#include "support/temp_dir.h"
#include "tools/datawriter/CsvRecords.h"
#include "tools/datawriter/DataWriter.h"

namespace dw = qn::datawriter;
using qnbt::bench::contractText;
using qnbt::bench::dayQuotes;
using qnbt::bench::loadReferenceData;
using qnbt::bench::symbolId;
using qnbt::bench::symbolName;
using qnbt::bench::stockContractText;
using qnbt::bench::stockId;
using qnbt::bench::stockIsSse;
using qnbt::bench::stockName;

namespace {

const int kDays[] = {3, 4};  // 3 and 4 January 2024, a Wednesday and a Thursday
const char* const kDb = "universe_bench";
const char* const kTable = "snapshot";
const int kDenseMs = 1000;
const int kSparseMs = 16000;
const char* const kStockDb = "universe_bench_stocks";
const char* const kStockTable = "tbt";
const int kStockDenseMs = 200;
const int kStockSparseMs = 4000;

// ---------------------------------------------------------------------------------------------
// Options

struct Options {
  std::vector<int> symbols = {8, 16, 64, 256, 1024};
  int reps = 3;
  int sparseFrom = 256;
  std::set<std::string> variants = {"zstd", "gzip",     "viewers", "interleaved", "quotes", "308", "bars",
                                    "snapshot", "all", "raw", "310", "tick"};
  std::set<std::string> layouts = {"tar", "gz"};
  std::set<std::string> tables = {"futures", "stocks"};
  std::vector<int> stocks = {16, 1024};  // the stock table's symbol counts
  int tickMax = 1 << 30;                   // tick_match is measured at up to this many stocks
  // The scale row: raw and tick_match on sparse data at each of these stock counts.
  std::vector<int> scale = {16, 64, 256, 1024};
  // The folder of recordings whose stock_l2/ may hold the recorded Shanghai day.
  std::string realData;
  std::string dataDir;
  int jobs = 3;
};

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

Options parseOptions(int argc, char** argv) {
  Options o;
  if (const char* env = std::getenv("QNBT_REALDATA")) o.realData = env;
#ifdef QNBT_SOURCE_DIR
  if (o.realData.empty()) o.realData = std::string(QNBT_SOURCE_DIR) + "/../shared/realdata";
#endif
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    const std::string key = arg.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    if (key == "--symbols") {
      o.symbols.clear();
      for (const std::string& s : splitList(value)) o.symbols.push_back(std::max(1, std::atoi(s.c_str())));
      std::sort(o.symbols.begin(), o.symbols.end());
      o.symbols.erase(std::unique(o.symbols.begin(), o.symbols.end()), o.symbols.end());
      o.stocks = o.symbols;
    } else if (key == "--reps") {
      o.reps = std::max(1, std::atoi(value.c_str()));
    } else if (key == "--sparse-from") {
      o.sparseFrom = std::atoi(value.c_str());
    } else if (key == "--variants") {
      const std::vector<std::string> list = splitList(value);
      o.variants = std::set<std::string>(list.begin(), list.end());
    } else if (key == "--layouts") {
      const std::vector<std::string> list = splitList(value);
      o.layouts = std::set<std::string>(list.begin(), list.end());
    } else if (key == "--scale") {
      o.scale.clear();
      for (const std::string& s : splitList(value)) o.scale.push_back(std::max(1, std::atoi(s.c_str())));
      std::sort(o.scale.begin(), o.scale.end());
      o.scale.erase(std::unique(o.scale.begin(), o.scale.end()), o.scale.end());
    } else if (key == "--realdata") {
      o.realData = value;
    } else if (key == "--tick-max") {
      o.tickMax = std::atoi(value.c_str());
    } else if (key == "--tables") {
      const std::vector<std::string> list = splitList(value);
      o.tables = std::set<std::string>(list.begin(), list.end());
    } else if (key == "--data-dir") {
      o.dataDir = value;
    } else if (key == "--jobs") {
      o.jobs = std::max(1, std::atoi(value.c_str()));
    } else {
      std::fprintf(stderr,
                   "usage: %s [--symbols=8,16,64,256,1024] [--reps=3] [--sparse-from=256]\n"
                   "          [--variants=zstd,gzip,viewers,interleaved,quotes,308,bars,snapshot,all,raw,310,tick]\n"
                   "          [--layouts=tar,gz] [--tables=futures,stocks] [--tick-max=N] [--scale=16,64,256,1024]\n"
                   "          [--realdata=DIR] [--data-dir=DIR] [--jobs=3]\n",
                   argv[0]);
      std::exit(2);
    }
  }
  return o;
}

// ---------------------------------------------------------------------------------------------
// Generated data

const size_t kRecordBytes = sizeof(qn::message_hdr_t) + sizeof(qn::msg_shfe_qd);

// How the files of a data set are named: the futures products' or the stocks'.
struct Naming {
  std::uint32_t (*id)(int);
  std::string (*name)(int);
  const char* table;  // of the monthly archives
};
const Naming kFutureFiles{symbolId, symbolName, kTable};
const Naming kStockFiles{stockId, stockName, kStockTable};

// The files of one data set (one density) of the first `symbols` symbols.
struct DataSet {
  std::string root;
  Naming naming = kFutureFiles;
  int intervalMs = 0;
  int symbols = 0;
  std::vector<std::size_t> quotesUpTo;  // records of the first i symbols, i = 0..symbols
  std::vector<std::size_t> sseUpTo;     // stocks: records of the Shanghai stocks among them
  // The largest zstd window (bytes) among the tar files of the first i symbols: what a stock's
  // decoding needs at the least, and so the base of the memory target.
  std::vector<std::uint64_t> windowUpTo;
  std::vector<double> restPrice;        // stocks: a buy price below every replayed bid

  std::string gzTemplate() const { return root + "/gz/{year}{month}{day}/{symbol}.gz"; }
  std::string tarRoot() const { return root + "/tar"; }
  std::string gzFile(int sym, int day) const {
    return dw::dayFilePath(gzTemplate(), 2024, 1, day, naming.id(sym), naming.name(sym));
  }
  // The zstd members of the archives also as files of their own, for `zstd -dc`.
  std::string zstFile(int sym, int day) const {
    return root + "/zst/" + std::to_string(naming.id(sym)) + "-" + std::to_string(day) + ".zst";
  }
  std::string tarFile(int sym) const {
    return dw::monthArchivePath(tarRoot(), 2024, 1, naming.id(sym), naming.table);
  }
};

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The largest window any zstd frame of the tar archive at `path` asks of its decoder
// (ZSTD_getFrameHeader's windowSize: the frame's whole content for a single-segment frame), over
// every frame of every member; skippable frames ask none.
std::uint64_t largestZstdWindow(const std::string& path) {
  tar::tar_reader r;
  if (!r.open(path)) throw std::runtime_error("cannot open " + path + " to read its zstd windows");
  r.init();
  std::uint64_t window = 0;
  for (const auto& entry : r.members()) {
    io_tools::isubstream& member = r.get(entry.first);
    member.seekg(0);
    const std::string bytes((std::istreambuf_iterator<char>(member)), std::istreambuf_iterator<char>());
    for (std::size_t at = 0; at < bytes.size();) {
      const char* frame = bytes.data() + at;
      const std::size_t left = bytes.size() - at;
      ZSTD_frameHeader header;
      const std::size_t size = ZSTD_findFrameCompressedSize(frame, left);
      if (ZSTD_getFrameHeader(&header, frame, left) != 0 || ZSTD_isError(size)) {
        throw std::runtime_error("no whole zstd frame at byte " + std::to_string(at) + " of " + entry.first +
                                 " in " + path);
      }
      if (header.frameType == ZSTD_frame) window = std::max<std::uint64_t>(window, header.windowSize);
      at += size;
    }
  }
  return window;
}

// One symbol's day as the generators make it.
struct GeneratedDay {
  std::string bytes;
  std::size_t records = 0;
  double restPrice = 0;
};
using DayGenerator = GeneratedDay (*)(int sym, int day, int intervalMs, std::uint32_t& seed);

GeneratedDay futuresDay(int sym, int day, int intervalMs, std::uint32_t& seed) {
  GeneratedDay g;
  g.bytes = dayQuotes(sym, day, intervalMs, seed);
  g.records = g.bytes.size() / kRecordBytes;
  return g;
}

GeneratedDay stockDay(int sym, int day, int intervalMs, std::uint32_t& seed) {
  qnbt::bench::StockDay d = qnbt::bench::dayOrderFlow(sym, day, intervalMs, seed);
  GeneratedDay g;
  g.bytes = std::move(d.bytes);
  g.records = d.records;
  g.restPrice = std::max(0.01, d.lowestBid - 0.05);
  return g;
}

// Writes (or finds from an earlier run) the files of `symbols` symbols at one density.
DataSet makeDataSet(const std::string& root, const Naming& naming, DayGenerator generate, int intervalMs, int symbols,
                    int jobs) {
  DataSet d;
  d.root = root;
  d.naming = naming;
  d.intervalMs = intervalMs;
  d.symbols = symbols;
  const std::string stamp = root + "/stamp";
  const std::string stampText = std::string(naming.table) + " data v1 interval " + std::to_string(intervalMs) +
                                " symbols " + std::to_string(symbols) + "\n";
  const bool reuse = readText(stamp) == stampText;
  std::vector<std::size_t> records(symbols, 0);
  std::vector<double> rest(symbols, 1e9);
  std::atomic<int> nextSymbol{0};
  auto work = [&] {
    for (int i; (i = nextSymbol.fetch_add(1)) < symbols;) {
      std::uint32_t seed = 77u + unsigned(i);
      std::vector<dw::TarMember> members;
      for (int day : kDays) {
        GeneratedDay g = generate(i, day, intervalMs, seed);
        records[i] += g.records;
        rest[i] = std::min(rest[i], g.restPrice);
        if (reuse) continue;
        dw::writeFile(d.gzFile(i, day), dw::gzipBytes(g.bytes));
        std::string zst = dw::zstdBytes(g.bytes);
        dw::writeFile(d.zstFile(i, day), zst);
        members.push_back(dw::TarMember{dw::dayMemberName(day, naming.table), std::move(zst)});
      }
      if (!reuse) dw::writeFile(d.tarFile(i), dw::tarBytes(members));
    }
  };
  std::vector<std::thread> threads;
  for (int j = 1; j < jobs; ++j) threads.emplace_back(work);
  work();
  for (std::thread& t : threads) t.join();
  if (!reuse) dw::writeFile(stamp, stampText);
  d.quotesUpTo.assign(1, 0);
  d.sseUpTo.assign(1, 0);
  d.windowUpTo.assign(1, 0);
  for (int i = 0; i < symbols; ++i) {
    d.quotesUpTo.push_back(d.quotesUpTo.back() + records[i]);
    d.sseUpTo.push_back(d.sseUpTo.back() + (stockIsSse(i) ? records[i] : 0));
    d.windowUpTo.push_back(std::max(d.windowUpTo.back(), largestZstdWindow(d.tarFile(i))));
  }
  d.restPrice = rest;
  return d;
}

// The recorded Shanghai day: 600519 on 1 February 2023, its orders and trades (81,870 records),
// converted from the recording's CSV tables as the tools documentation shows (the exchange's
// columns under the catalogue's names, the exchange's times as time_sent, the exchange's
// sequence within a time) and written as the tar layout. It takes the id of the made-up stock
// of the same code, so that one symbol table names both.
const int kRecordedStock = 1038;  // stockName(1038) is "SHSE_600519"
const int kRecordedYear = 2023, kRecordedMonth = 2, kRecordedDay = 1;
const char* const kRecordedDb = "universe_bench_recorded";

std::uint32_t recordedId(int) { return stockId(kRecordedStock); }
std::string recordedName(int) { return stockName(kRecordedStock); }
std::string recordedContract(int) { return stockContractText(kRecordedStock); }

struct RecordedDay {
  DataSet data;  // one stock, the tar layout
  bool present = false;
};

// A member of the recording's zip archive, through the unzip tool; empty when it cannot be read.
std::string zipMember(const std::string& archive, const std::string& member) {
  const std::string command = "unzip -p '" + archive + "' '" + member + "' 2>/dev/null";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string text;
  char buf[1 << 16];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) text.append(buf, n);
  return pclose(pipe) == 0 ? text : "";
}

// The exchange's CSV table under the catalogue's header, without its first and last columns.
std::string catalogueCsv(const std::string& exchangeCsv, const std::string& header, std::size_t& rows) {
  std::string out = header + "\n";
  rows = 0;
  std::size_t pos = exchangeCsv.find('\n');  // past the exchange's header
  while (pos != std::string::npos && pos + 1 < exchangeCsv.size()) {
    const std::size_t begin = pos + 1;
    std::size_t end = exchangeCsv.find('\n', begin);
    if (end == std::string::npos) end = exchangeCsv.size();
    std::string line = exchangeCsv.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t first = line.find(',');
    const std::size_t last = line.rfind(',');
    if (first != std::string::npos && last > first) {
      out += line.substr(first + 1, last - first - 1) + "\n";
      ++rows;
    }
    pos = end;
  }
  return out;
}

// Writes (or finds from an earlier run) the recorded day under root; not present when the
// recording is not in the folder of recordings.
RecordedDay makeRecordedDay(const std::string& root, const std::string& realData) {
  RecordedDay r;
  const std::string archive = realData + "/stock_l2/sse_600519_20230201.zip";
  if (realData.empty() || access(archive.c_str(), R_OK) != 0) return r;
  DataSet& d = r.data;
  d.root = root;
  d.naming = Naming{recordedId, recordedName, kStockTable};
  d.symbols = 1;
  d.restPrice.assign(1, 1000.0);  // far below the day's bids (about 1,800)
  const std::string stamp = root + "/stamp";
  const std::string stampText = "recorded 600519 20230201 v1 records ";
  const std::string stamped = readText(stamp);
  const std::string tarPath =
      dw::monthArchivePath(d.tarRoot(), kRecordedYear, kRecordedMonth, recordedId(0), kStockTable);
  std::size_t records = 0;
  if (stamped.compare(0, stampText.size(), stampText) == 0) {
    records = std::strtoull(stamped.c_str() + stampText.size(), nullptr, 10);
  }
  if (records == 0) {
    std::size_t orders = 0, trades = 0;
    const std::string orderCsv = catalogueCsv(
        zipMember(archive, "20230201/entrust.csv"),
        "order_index,order_channel,shse_code,order_time,order_type,order_no,order_price,balance,order_bsflag,"
        "biz_index,recv_time",
        orders);
    const std::string tradeCsv = catalogueCsv(
        zipMember(archive, "20230201/trade.csv"),
        "trade_index,trade_channel,shse_code,trade_time,trade_price,trade_qty,trade_value,trade_buy_no,"
        "trade_sell_no,trade_bsflag,biz_index,recv_time",
        trades);
    if (orders == 0 || trades == 0) throw std::runtime_error("cannot read the recorded day in " + archive);
    dw::writeFile(root + "/sse-orders.csv", orderCsv);
    dw::writeFile(root + "/sse-trades.csv", tradeCsv);
    dw::CsvOptions options;
    options.symbol = recordedId(0);
    options.date = kRecordedYear * 10000 + kRecordedMonth * 100 + kRecordedDay;
    options.timeSent = {"order_time", "trade_time"};
    options.sequence = "biz_index";
    const std::string raw = dw::csvRecords({{qn::MSG_SHSE_MARKET_TBT, root + "/sse-orders.csv"},
                                            {qn::MSG_SHSE_TRANSACTION_TBT, root + "/sse-trades.csv"}},
                                           options);
    records = orders + trades;
    const std::vector<dw::TarMember> members = {
        dw::TarMember{dw::dayMemberName(kRecordedDay, kStockTable), dw::zstdBytes(raw)}};
    dw::writeFile(tarPath, dw::tarBytes(members));
    dw::writeFile(stamp, stampText + std::to_string(records) + "\n");
  }
  d.quotesUpTo = {0, records};
  d.sseUpTo = {0, records};
  d.windowUpTo = {0, largestZstdWindow(tarPath)};
  r.present = true;
  return r;
}

// The calendar around the recorded day and its stock's multiplier.
void loadRecordedReferenceData(const char* db) {
  qnbt::bench::loadReferenceData(db, {"2023-01-30", "2023-01-31", "2023-02-01", "2023-02-02", "2023-02-03"},
                                 {recordedName(0)});
}

// ---------------------------------------------------------------------------------------------
// Measurements

using qnbt::bench::cpuSeconds;

// Resident memory from /proc/self/status, in kB: "VmRSS" now, "VmHWM" the peak.
long statusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
  }
  return -1;
}

// Starts a new peak-memory window (Linux resets VmHWM to the current RSS on "5"); false where
// the reset is refused or has no effect, and no peak of one replay can be told.
bool resetPeakRss() {
  {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    if (!out) return false;
  }
  const long hwm = statusKb("VmHWM"), rss = statusKb("VmRSS");
  return hwm > 0 && rss > 0 && hwm <= rss + rss / 16 + 1024;
}

// CPU seconds (user and system) of a child process running the command, its output thrown away.
double childCpuSeconds(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("command failed: " + argv[0]);
  }
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

template <typename Viewer>
std::size_t scan(Viewer& v) {
  std::size_t n = 0;
  while (v.next()) ++n;
  return n;
}

// What the replay tells each viewer of the records of the day file it attaches (the symbol and
// the day's seconds), so that the viewers alone check what the replay's check.
template <typename Viewer>
void expectDay(Viewer& v, const DataSet& d, int sym, int day) {
#ifdef QNBT_BENCH_EXPECT
  qn::RecordExpectation e;
  e.symbol = d.naming.id(sym);
  const qn::timeval_t midnight = qn::timeval_t::make_time(2024, 1, day, 0, 0, 0);
  e.firstSecond = std::int32_t(midnight.sec - 6 * 3600);
  e.lastSecond = std::int32_t(midnight.sec + 24 * 3600);
  e.outOfPlaceSeconds = 60;
  v.expect(e);
#else
  (void)v, (void)d, (void)sym, (void)day;
#endif
}

// Which symbols' files a measurement reads: all, or the stocks of one exchange.
enum class Which { kAll, kSse, kSzse };
bool reads(Which w, int sym) { return w == Which::kAll || (w == Which::kSse) == stockIsSse(sym); }

std::size_t viewGz(const DataSet& d, int symbols, Which which = Which::kAll) {
  std::size_t n = 0;
  qn::DataFileViewer v(true);
  for (int i = 0; i < symbols; ++i) {
    if (!reads(which, i)) continue;
    for (int day : kDays) {
      v.open(d.gzFile(i, day));
      expectDay(v, d, i, day);
      n += scan(v);
    }
  }
  return n;
}

std::size_t viewTar(const DataSet& d, int symbols, Which which = Which::kAll) {
  std::size_t n = 0;
  tar::tar_reader r;
  qn::ZstdDataStreamViewer v;
  for (int i = 0; i < symbols; ++i) {
    if (!reads(which, i)) continue;
    r.open(d.tarFile(i));
    r.init();
    for (int day : kDays) {
      io_tools::isubstream& member = r.get(dw::dayMemberName(day, d.naming.table));
      member.seekg(0);
      v.open(member);
      expectDay(v, d, i, day);
      n += scan(v);
    }
  }
  return n;
}

// Reads every viewer one record at a time in turn until all have ended; the records seen.
template <typename Viewer>
std::size_t scanInTurn(std::vector<std::unique_ptr<Viewer>>& viewers) {
  std::size_t n = 0;
  std::vector<Viewer*> live;
  for (auto& v : viewers) live.push_back(v.get());
  while (!live.empty()) {
    std::size_t kept = 0;
    for (Viewer* v : live) {
      if (v->next()) {
        ++n;
        live[kept++] = v;
      }
    }
    live.resize(kept);
  }
  return n;
}

std::size_t viewGzInTurn(const DataSet& d, int symbols) {
  std::size_t n = 0;
  std::vector<std::unique_ptr<qn::DataFileViewer>> viewers;
  for (int i = 0; i < symbols; ++i) viewers.emplace_back(new qn::DataFileViewer(true));
  for (int day : kDays) {
    for (int i = 0; i < symbols; ++i) {
      viewers[i]->open(d.gzFile(i, day));
      expectDay(*viewers[i], d, i, day);
    }
    n += scanInTurn(viewers);
  }
  return n;
}

std::size_t viewTarInTurn(const DataSet& d, int symbols) {
  std::size_t n = 0;
  std::vector<std::unique_ptr<tar::tar_reader>> archives;
  std::vector<std::unique_ptr<qn::ZstdDataStreamViewer>> viewers;
  for (int i = 0; i < symbols; ++i) {
    archives.emplace_back(new tar::tar_reader);
    archives.back()->open(d.tarFile(i));
    archives.back()->init();
    viewers.emplace_back(new qn::ZstdDataStreamViewer);
  }
  for (int day : kDays) {
    for (int i = 0; i < symbols; ++i) {
      io_tools::isubstream& member = archives[i]->get(dw::dayMemberName(day, d.naming.table));
      member.seekg(0);
      viewers[i]->open(member);
      expectDay(*viewers[i], d, i, day);
    }
    n += scanInTurn(viewers);
  }
  return n;
}

// A no-op strategy that looks at every message's type, as any strategy must.
// It counts the records of up to four types (the replayed ones).
class CountingSpi : public QNOMSSpi {
 public:
  explicit CountingSpi(std::vector<std::uint32_t> counted) {
    for (size_t i = 0; i < counted.size() && i < 4; ++i) counted_[i] = counted[i];
  }
  QNOMSApi* api = nullptr;  // set by the replay
  std::size_t quotes = 0;   // records of the counted types
  std::size_t events = 0;
  void onEvent(const char* msg, int) override {
    std::uint32_t mtype;
    std::memcpy(&mtype, msg + offsetof(qn::message_hdr_t, mtype), sizeof mtype);
    ++events;
    if (mtype != counted_[0] && mtype != counted_[1] && mtype != counted_[2] && mtype != counted_[3]) return;
    ++quotes;
    onCounted(msg);
  }

 protected:
  virtual void onCounted(const char*) {}

 private:
  std::uint32_t counted_[4] = {};
};

// The stocks a tick_match replay places its strategy's orders in: `count` stocks of consecutive
// symbol ids from `firstId`, each with its instrument, exchange and a buy price below every bid.
struct RestingStocks {
  std::uint32_t firstId = 0;
  std::vector<qn::instrument_t> instruments;
  std::vector<bool> sse;
  std::vector<double> prices;
};

RestingStocks restingStocks(const DataSet& d, int stocks) {
  RestingStocks r;
  r.firstId = d.naming.id(0);
  for (int i = 0; i < stocks; ++i) {
    const std::string name = d.naming.name(i);
    r.instruments.push_back(qn::instrument_t::fromString(name));
    r.sse.push_back(name.compare(0, 5, "SHSE_") == 0);
    r.prices.push_back(d.restPrice[i]);
  }
  return r;
}

// The stock strategy of the tick_match replay: at its first record of each day from 09:31 on,
// it places a buy order of each stock below every bid of the day, which rests in the book.
class RestingOrderSpi : public CountingSpi {
 public:
  RestingOrderSpi(std::vector<std::uint32_t> counted, RestingStocks stocks)
      : CountingSpi(std::move(counted)), stocks_(std::move(stocks)), placedDay_(stocks_.instruments.size(), -1) {}
  std::size_t placed = 0;
  std::size_t refused = 0;

 protected:
  // A record at or after 09:31 local time places the stock's order of the day, once. What every
  // record reads is a few compares: the day and its 09:31 are worked out once a day, and the
  // placing lies out of the way.
  void onCounted(const char* msg) override {
    const qn::message_hdr_t& hdr = *reinterpret_cast<const qn::message_hdr_t*>(msg);
    const std::uint64_t i = std::uint64_t(std::int64_t(hdr.symbol) - stocks_.firstId);
    if (i >= placedDay_.size()) return;
    const std::int64_t local = std::int64_t(hdr.time_sent.sec) + 8 * 3600;
    if (std::uint64_t(local - dayStart_) >= 86400 && !startDay(local)) return;
    if (local < openAt_ || placedDay_[i] == day_) return;
    place(i, hdr);
  }

 private:
  // Takes the local day of `local`; false before the epoch's first day, never within the hours.
  [[gnu::noinline]] bool startDay(std::int64_t local) {
    if (local < 0) return false;
    day_ = local / 86400;
    dayStart_ = day_ * 86400;
    openAt_ = dayStart_ + 9 * 3600 + 31 * 60;
    return true;
  }

  [[gnu::noinline]] void place(std::size_t i, const qn::message_hdr_t& hdr) {
    placedDay_[i] = day_;
    qn::common::CompactMsg<qn::msg_oms_order_new> m;
    m.hdr.time_sent = hdr.time_sent;
    m.hdr.symbol = hdr.symbol;
    m.body.instr = stocks_.instruments[i];
    m.body.dest = stocks_.sse[i] ? qn::MKT_SHSE : qn::MKT_SZSE;
    m.body.px = stocks_.prices[i];
    m.body.size = 100;
    m.body.dir = qn::BUY;
    m.body.orderid = std::uint32_t(++placed);
    m.body.tif = qn::TIF_DAY;
    std::snprintf(m.body.algo_type, sizeof m.body.algo_type, "%s", "direct");
    if (api->PublishEvent(reinterpret_cast<const char*>(&m), sizeof m) != QNOMS_SUCC) ++refused;
  }

  RestingStocks stocks_;
  std::vector<std::int64_t> placedDay_;  // by stock: the local day its order was placed, or -1
  // The local day of the last record, its first second and 09:31 in local time; at first a day no
  // record's time lies in.
  std::int64_t day_ = -1;
  std::int64_t dayStart_ = std::numeric_limits<std::int64_t>::min() / 2;
  std::int64_t openAt_ = 0;
};

struct Variant {
  const char* name;
  bool snapshots;  // subscribe 308
  bool bars;       // 1-minute bars of every symbol
  bool matching;   // snapshot_match on every instrument
};
const Variant kVariants[] = {
    {"quotes", false, false, false}, {"308", true, false, false},     {"bars", false, true, false},
    {"snapshot", false, false, true}, {"all", true, true, true},
};

// The configuration of a replay of the first `symbols` symbols of `d` in one layout (reference
// data from the database `db`), orders handled by `execType`.
Json::Value baseConfig(const std::string& dir, const DataSet& d, const std::string& layout, int symbols, const char* db,
                       std::string (*contract)(int), const char* execType, const std::string& symbolTable) {
  Json::Value c;
  Json::Value& ref = c["reference_data"];
  ref["symbol_file_path"] = symbolTable;
  ref["db"]["uri"] = qnbt::test::MongoServer::instance().uri();
  ref["db"]["dbName"] = db;
  ref["db"]["tradingCalendar"] = "calendar";
  ref["db"]["tradingSession"] = "sessions";
  ref["db"]["productInfo"] = "products";
  ref["db"]["mainContract"] = "maincontract";
  c["start_time"] = "2024-01-03 09:00:00";
  c["end_time"] = "2024-01-04 15:00:00";
  for (int i = 0; i < symbols; ++i) c["instruments"].append(contract(i));
  c["report"]["order_file"] = dir + "/orders.csv";
  c["report"]["fill_file"] = dir + "/fills.csv";
  c["report"]["perf_file"] = dir + "/perf.csv";
  if (layout == "gz") {
    c["marketdata"]["data_source"] = "qn";
    c["marketdata"]["qn"]["data_path"] = d.gzTemplate();
    c["marketdata"]["qn"]["skip_missing_file"] = true;
  } else {
    c["marketdata"]["data_source"] = "qndatasource";
    c["marketdata"]["qndatasource"]["data_path"] = d.tarRoot();
    c["marketdata"]["qndatasource"]["table_name"] = d.naming.table;
    c["marketdata"]["qndatasource"]["skip_missing_file"] = true;
  }
  c["orderexec"]["type"] = execType;
  if (std::strcmp(execType, "none") != 0) c["orderexec"][execType] = Json::Value(Json::objectValue);
  return c;
}

std::string writeConfig(const std::string& dir, const Json::Value& c) {
  const std::string path = dir + "/config.json";
  std::ofstream(path) << c;
  return path;
}

std::string writeConfig(const std::string& dir, const DataSet& d, const std::string& layout, int symbols,
                        const Variant& v, const std::string& symbolTable) {
  Json::Value c = baseConfig(dir, d, layout, symbols, kDb, contractText, v.matching ? "snapshot_match" : "none",
                             symbolTable);
  if (v.bars) {
    for (int i = 0; i < symbols; ++i) c["kline"]["1"].append(contractText(i));
  }
  return writeConfig(dir, c);
}

struct ReleaseApi {
  void operator()(QNOMSApi* api) const {
    if (api) api->Release();
  }
};

// Engine log lines go to standard output; they are kept out of the figures while a replay runs.
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = dup(1);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    close(devnull);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }

 private:
  int saved_;
};

struct ReplayResult {
  double seconds = 0;
  double initSeconds = 0;  // of which Init: opening the files, mapping the decoding memory
  long peakKb = -1;   // peak resident memory during Init and run
  long startKb = -1;  // resident memory before Init, without the kept decoding rings (see below)
  std::size_t quotes = 0;
};

// One replay: the engine is made outside the measurement (configuration, reference data);
// Init, the subscriptions and run are measured.
ReplayResult replay(const std::string& config, CountingSpi& spi, const std::vector<std::uint32_t>& subscribed) {
  ReplayResult r;
  std::unique_ptr<QNOMSApi, ReleaseApi> api(QNOMSApi::CreateOMSApi(config.c_str(), nullptr));
  if (!api) throw std::runtime_error("the engine refused the configuration " + config);
  spi.api = api.get();
  api->RegisterSpi(&spi);
  const bool peak = resetPeakRss();
  r.startKb = statusKb("VmRSS");
  const std::size_t keptBefore = qn::detail::MirrorRing::cachedBytes();
  std::size_t keptAfterInit = keptBefore;
  {
    QuietStdout quiet;
    const double t0 = cpuSeconds();
    if (api->Init() != QNOMS_SUCC) throw std::runtime_error("Init failed");
    r.initSeconds = cpuSeconds() - t0;
    keptAfterInit = qn::detail::MirrorRing::cachedBytes();
    for (std::uint32_t mtype : subscribed) api->SubscribeEvent(mtype);
    api->run();
    r.seconds = cpuSeconds() - t0;
  }
  // The decoding rings kept from the replay before were resident before it began: those it took
  // when it opened its files count as its memory. (Rings it gives back when a symbol's data end
  // are kept again at once, so the count after the run says nothing.)
  r.startKb -= long((keptBefore - keptAfterInit) / 1024);
  r.peakKb = peak ? statusKb("VmHWM") : -1;
  r.quotes = spi.quotes;
  return r;
}

// The futures replay of one variant.
ReplayResult replay(const std::string& config, const Variant& v) {
  CountingSpi spi({qn::MSG_SHFE_QD});
  std::vector<std::uint32_t> subscribed = {qn::MSG_SHFE_QD};
  if (v.snapshots) subscribed.push_back(qn::MSG_QN_SNAPSHOT_DATA);
  if (v.bars) subscribed.push_back(qn::MSG_DATA_KLINE);
  return replay(config, spi, subscribed);
}

// The stock replays: the raw records alone, with the exchange-neutral order and trade streams,
// and with tick_match on every stock.
struct StockVariant {
  const char* name;    // in the table
  const char* option;  // in --variants
  bool neutral;        // subscribe 310 and 311
  bool matching;       // tick_match, a resting strategy order in each book
};
const StockVariant kStockVariants[] = {
    {"raw", "raw", false, false}, {"310+311", "310", true, false}, {"tick_match", "tick", false, true}};

const std::vector<std::uint32_t> kTapeTypes = {qn::MSG_SHSE_MARKET_TBT, qn::MSG_SHSE_TRANSACTION_TBT,
                                               qn::MSG_SZSE_MARKET_TBT, qn::MSG_SZSE_TICK_TBT};

ReplayResult replayStocks(const std::string& config, const StockVariant& v, const RestingStocks& resting) {
  std::vector<std::uint32_t> subscribed = kTapeTypes;
  if (v.neutral) {
    subscribed.push_back(qn::MSG_QN_MARKET_TBT);
    subscribed.push_back(qn::MSG_QN_TICK_TBT);
  }
  if (!v.matching) {
    CountingSpi spi(kTapeTypes);
    return replay(config, spi, subscribed);
  }
  const std::size_t stocks = resting.instruments.size();
  RestingOrderSpi spi(kTapeTypes, resting);
  const ReplayResult r = replay(config, spi, subscribed);
  if (spi.refused != 0 || spi.placed < stocks) {
    throw std::runtime_error("tick_match: " + std::to_string(spi.refused) + " of " + std::to_string(spi.placed) +
                             " strategy orders refused, " + std::to_string(stocks) + " stocks");
  }
  return r;
}

// ---------------------------------------------------------------------------------------------
// Figures

double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Samples {
  std::vector<double> nsPerQuote;
  std::vector<double> initNsPerQuote;  // the part of each replay spent in Init
  long peakKb = -1;
  long growKb = -1;  // the largest rise of resident memory within one replay
  std::uint64_t zstdWindow = 0;  // the largest window of the zstd files replayed; 0 for gzip files
  double min() const { return *std::min_element(nsPerQuote.begin(), nsPerQuote.end()); }
  double median() const { return medianOf(nsPerQuote); }
  bool empty() const { return nsPerQuote.empty(); }
  // The replays' time without Init: their run alone.
  std::vector<double> runNsPerQuote() const {
    std::vector<double> run;
    for (size_t i = 0; i < initNsPerQuote.size() && i < nsPerQuote.size(); ++i) {
      run.push_back(nsPerQuote[i] - initNsPerQuote[i]);
    }
    return run;
  }
};

// Key: "<layout>/<symbols>/<what>", layout "tar" or "gz"; `zstd -dc` counts under tar.
std::map<std::string, Samples> g_samples;

std::string key(const std::string& layout, int symbols, const std::string& what) {
  return layout + "/" + std::to_string(symbols) + "/" + what;
}

const Samples* find(const std::string& k) {
  auto it = g_samples.find(k);
  return it == g_samples.end() || it->second.empty() ? nullptr : &it->second;
}

// The measurement under `k` without the replays' Init (a measurement without Init as it is),
// kept in its own entry "<k> run" so that the pointer stays valid; null when there is none.
const Samples* findRun(const std::string& k) {
  const Samples* s = find(k);
  if (!s || s->initNsPerQuote.empty()) return s;
  Samples& run = g_samples[k + " run"];
  run.nsPerQuote = s->runNsPerQuote();
  run.peakKb = s->peakKb;
  run.growKb = s->growKb;
  run.zstdWindow = s->zstdWindow;
  return &run;
}

// The ratio (or difference) of two measurements within each repetition, where they ran a few
// seconds apart, as the median over the repetitions. This machine's speed drifts over minutes:
// the minima of two measurements may come from phases of different speed, the two measurements
// of one repetition share theirs.
double pairedMedian(const Samples& num, const Samples& den, bool difference) {
  std::vector<double> v;
  for (size_t i = 0; i < num.nsPerQuote.size() && i < den.nsPerQuote.size(); ++i) {
    v.push_back(difference ? num.nsPerQuote[i] - den.nsPerQuote[i] : num.nsPerQuote[i] / den.nsPerQuote[i]);
  }
  return medianOf(v);
}

// One target: the measured ratio (or difference) by the minimum, by the median and paired within
// the repetitions, the bound, and whether the minimum meets it. A bound of 0 prints the figure
// without a target.
void printRatio(const std::string& label, const Samples* num, const Samples* den, double bound,
                const std::string& target = "") {
  if (!num || !den) return;
  const double r = num->min() / den->min();
  std::printf("    %-40s %6.2f / %6.2f / %6.2f", label.c_str(), r, num->median() / den->median(),
              pairedMedian(*num, *den, false));
  if (bound > 0) std::printf("   target <= %.2f%s  %s", bound, target.c_str(), r <= bound ? "met" : "MISSED");
  std::printf("\n");
}

// The cost a derived stream adds per quote, against half the viewers' own cost per quote.
void printAdded(const std::string& label, const Samples* with, const Samples* without, const Samples* viewers) {
  if (!with || !without) return;
  const double added = with->min() - without->min();
  std::printf("    %-40s %+6.0f / %+6.0f / %+6.0f ns", label.c_str(), added, with->median() - without->median(),
              pairedMedian(*with, *without, true));
  if (viewers) {
    const double bound = viewers->min() / 2;
    std::printf("  target <= %.0f ns (half the viewers' %.0f)  %s", bound, viewers->min(),
                added <= bound ? "met" : "MISSED");
  }
  std::printf("\n");
}

// The rows of one layout's table: each measurement of `whats` at each symbol count; `keyLayout`
// names the layout in the sample keys ("tar", "stocks/tar").
void printTable(const Options& o, const std::vector<int>& symbols, const std::string& keyLayout,
                const std::vector<std::string>& whats, const char* data = nullptr) {
  for (int n : symbols) {
    const char* density = data ? data : n >= o.sparseFrom ? "sparse" : "dense";
    for (const std::string& what : whats) {
      const Samples* s = find(key(keyLayout, n, what));
      if (!s) continue;
      std::printf("%-8d %-7s %-12s %12.1f %12.1f", n, density, what.c_str(), s->min(), s->median());
      if (s->peakKb > 0) std::printf(" %10.1f", double(s->peakKb) / 1024);
      if (!s->initNsPerQuote.empty()) {
        std::vector<double> share;
        for (size_t i = 0; i < s->initNsPerQuote.size(); ++i) share.push_back(s->initNsPerQuote[i] / s->nsPerQuote[i]);
        std::printf(" %7.0f%%", 100 * medianOf(share));
        const std::vector<double> run = s->runNsPerQuote();
        std::printf(" %10.1f %10.1f", *std::min_element(run.begin(), run.end()), medianOf(run));
      }
      std::printf("\n");
    }
  }
}

void printTableHead(const char* what, const std::string& layout) {
  std::printf("\n%s%s layout\n%-8s %-7s %-12s %12s %12s %10s %8s %10s %10s\n", what, layout.c_str(), "symbols", "data",
              "measured", "min", "median", "peak MB", "Init", "run min", "run med");
}

// The replay's memory above its start, per symbol, against its bound: the largest zstd window of
// the files it replayed, read from their frame headers, and 256 kB. (Replays of gzip files have
// no zstd window: their line names no bound in kB and no verdict.)
void printMemory(const std::string& label, const Samples* s, int n) {
  if (!s || s->growKb < 0) return;
  const double perSymbol = double(s->growKb) / n;
  std::printf("    %-40s %8.0f kB per symbol (peak %.1f MB)", label.c_str(), perSymbol, double(s->peakKb) / 1024);
  if (s->zstdWindow == 0) {
    std::printf("  target <= zstd window + 256 kB\n");
    return;
  }
  const double window = double(s->zstdWindow) / 1024;
  const double bound = window + 256;
  std::printf("  target <= %.0f kB (zstd window %.0f kB + 256 kB)  %s\n", bound, window,
              perSymbol <= bound ? "met" : "MISSED");
}

// The tick-by-tick table: stock order flow, CPU ns per record.
void reportStocks(const Options& o) {
  std::printf(
      "\nTick-by-tick: CPU ns per record of stock order flow (Shanghai 991/986, Shenzhen 948/949), min / median\n"
      "over %d repetition(s); the viewers of each exchange's files per record of that exchange; peak RSS, Init\n"
      "and the replay without Init as above\n",
      o.reps);
  for (const std::string layout : {"tar", "gz"}) {
    if (!o.layouts.count(layout)) continue;
    printTableHead("stocks, ", layout);
    printTable(o, o.stocks, "stocks/" + layout,
               {"viewers", "viewers SSE", "viewers SZSE", "interleaved", "raw", "310+311", "tick_match"});
  }
  const std::string scaleLayout = o.layouts.count("tar") ? "tar" : "gz";
  if (!o.scale.empty()) {
    printTableHead("stocks scale, sparse data, ", scaleLayout);
    printTable(o, o.scale, "scale/" + scaleLayout, {"raw", "tick_match"}, "sparse");
  }
  if (find(key("recorded/tar", 1, "raw")) || find(key("recorded/tar", 1, "tick_match"))) {
    printTableHead("stocks recorded day (SSE 600519, 2023-02-01), ", "tar");
    printTable(o, {1}, "recorded/tar", {"raw", "tick_match"}, "600519");
  }
  std::printf(
      "\nTick-by-tick targets: ratios of CPU time per record of the replays without Init (the viewers as they\n"
      "are), min / median / paired; met or MISSED by the minimum\n");
  for (int n : o.stocks) {
    std::printf("  %d stocks (%s)%s\n", n, n >= o.sparseFrom ? "sparse" : "dense",
                n > o.tickMax && o.variants.count("tick") ? ", tick_match not measured (above --tick-max)" : "");
    for (const std::string layout : {"tar", "gz"}) {
      if (!o.layouts.count(layout)) continue;
      const std::string k = "stocks/" + layout;
      const std::string tag = "[" + layout + "] ";
      const Samples* raw = findRun(key(k, n, "raw"));
      printRatio(tag + "raw / interleaved viewers", raw, find(key(k, n, "interleaved")), 1.2);
      printRatio(tag + "raw / viewers", raw, find(key(k, n, "viewers")), 0);
      printAdded(tag + "310+311 - raw", findRun(key(k, n, "310+311")), raw, find(key(k, n, "viewers")));
      printRatio(tag + "tick_match / raw", findRun(key(k, n, "tick_match")), raw, 1.5);
      printRatio(tag + "interleaved / viewers", find(key(k, n, "interleaved")), find(key(k, n, "viewers")), 0);
      if (layout == "tar") {
        printMemory(tag + "raw replay memory above the start", find(key(k, n, "raw")), n);
        printMemory(tag + "tick_match memory above the start", find(key(k, n, "tick_match")), n);
      }
    }
  }
  if (!o.scale.empty()) {
    std::printf("  scale row (sparse): tick_match within 2 times the raw replay at every count\n");
    for (int n : o.scale) {
      const std::string k = "scale/" + scaleLayout;
      const Samples* raw = findRun(key(k, n, "raw"));
      printRatio("[" + scaleLayout + "] " + std::to_string(n) + " stocks: tick_match / raw",
                 findRun(key(k, n, "tick_match")), raw, 2.0);
      printMemory("[" + scaleLayout + "] " + std::to_string(n) + " stocks: tick_match memory",
                  find(key(k, n, "tick_match")), n);
    }
  }
  const Samples* recordedRaw = findRun(key("recorded/tar", 1, "raw"));
  const Samples* recordedTick = findRun(key("recorded/tar", 1, "tick_match"));
  if (recordedRaw && recordedTick) {
    std::printf("  recorded day (SSE 600519, 2023-02-01)\n");
    const double added = recordedTick->min() - recordedRaw->min();
    std::printf("    %-40s %+6.0f / %+6.0f / %+6.0f ns  target <= 75 ns  %s\n", "[tar] tick_match - raw", added,
                recordedTick->median() - recordedRaw->median(), pairedMedian(*recordedTick, *recordedRaw, true),
                added <= 75 ? "met" : "MISSED");
    printRatio("[tar] tick_match / raw", recordedTick, recordedRaw, 0);
  }
}

void report(const Options& o) {
  if (o.tables.count("stocks")) reportStocks(o);
  if (!o.tables.count("futures")) return;
  std::printf(
      "\nCPU ns per quote, min / median over %d repetition(s); peak RSS of the replay in MB; of the\n"
      "replay's time, the median part spent in Init (opening the files, mapping the decoding memory),\n"
      "and the replay without Init, min / median\n",
      o.reps);
  for (const std::string layout : {"tar", "gz"}) {
    if (!o.layouts.count(layout)) continue;
    printTableHead("", layout);
    printTable(o, o.symbols, layout,
               {"zstd -dc", "gzip -dc", "viewers", "interleaved", "quotes", "308", "bars", "snapshot", "all"});
  }

  // The targets are set at 16 dense and 1,024 sparse symbols; other counts are held to the bound
  // of their density, for a view of the trend.
  std::printf(
      "\nTargets: ratios of CPU time per quote, min / median / paired (the median of the ratios within\n"
      "each repetition); met or MISSED by the minimum\n");
  for (int n : o.symbols) {
    const bool wide = n >= o.sparseFrom;
    std::printf("  %d symbols (%s)\n", n, wide ? "sparse" : "dense");
    printRatio("[tar] quotes / viewers", find(key("tar", n, "quotes")), find(key("tar", n, "viewers")),
               wide ? 2.0 : 1.5);
    printRatio("[gz]  quotes / viewers", find(key("gz", n, "quotes")), find(key("gz", n, "viewers")),
               wide ? 1.25 : 0);
    for (const std::string layout : {"tar", "gz"}) {
      if (!o.layouts.count(layout)) continue;
      const Samples* quotes = find(key(layout, n, "quotes"));
      const std::string tag = "[" + layout + "] ";
      if (layout == "gz") std::printf("    ------\n");
      printRatio(tag + "1-min bars / quotes", find(key(layout, n, "bars")), quotes, 1.3);
      printRatio(tag + "snapshot_match / quotes", find(key(layout, n, "snapshot")), quotes, 1.3);
      printAdded(tag + "308 - quotes", find(key(layout, n, "308")), quotes, find(key(layout, n, "viewers")));
      printRatio(tag + "all / quotes", find(key(layout, n, "all")), quotes, wide ? 2.0 : 0);
    }
    // What the merge and delivery add over decoding in the replay's own order, and what that
    // order costs the decoding itself.
    printRatio("[tar] quotes / interleaved viewers", find(key("tar", n, "quotes")),
               find(key("tar", n, "interleaved")), 0);
    printRatio("[tar] interleaved / viewers", find(key("tar", n, "interleaved")), find(key("tar", n, "viewers")), 0);
    printRatio("[gz]  quotes / interleaved viewers", find(key("gz", n, "quotes")), find(key("gz", n, "interleaved")),
               0);
    printRatio("[gz]  interleaved / viewers", find(key("gz", n, "interleaved")), find(key("gz", n, "viewers")), 0);
    printRatio("[tar] quotes / zstd -dc", find(key("tar", n, "quotes")), find(key("tar", n, "zstd -dc")), 0);
    printRatio("[tar] viewers / zstd -dc", find(key("tar", n, "viewers")), find(key("tar", n, "zstd -dc")), 0);
    printRatio("[gz]  quotes / gzip -dc", find(key("gz", n, "quotes")), find(key("gz", n, "gzip -dc")), 0);
    printRatio("[gz]  viewers / gzip -dc", find(key("gz", n, "viewers")), find(key("gz", n, "gzip -dc")), 0);
    printMemory("[tar] replay memory above the start", find(key("tar", n, "quotes")), n);
  }
}

// Adds one replay's figures to the samples under `k`; `zstdWindow` is the largest window of the
// files it replayed (0 for gzip files).
void addReplay(const std::string& k, const ReplayResult& r, double records, std::uint64_t zstdWindow) {
  Samples& s = g_samples[k];
  s.zstdWindow = zstdWindow;
  s.nsPerQuote.push_back(r.seconds * 1e9 / records);
  s.initNsPerQuote.push_back(r.initSeconds * 1e9 / records);
  s.peakKb = std::max(s.peakKb, r.peakKb);
  if (r.peakKb > 0 && r.startKb > 0) s.growKb = std::max(s.growKb, r.peakKb - r.startKb);
}

// One repetition of the futures measurements at `n` symbols of `d`.
void measureFutures(const Options& o, const DataSet& d, int n, const std::string& workDir,
                    const std::string& symbolTable) {
  const double quotes = double(d.quotesUpTo[n]);
  auto add = [&](const std::string& k, double seconds) { g_samples[k].nsPerQuote.push_back(seconds * 1e9 / quotes); };
  std::fprintf(stderr, "  %d symbols (%.0f quotes)\n", n, quotes);
  if (o.variants.count("zstd") && o.layouts.count("tar")) {
    std::vector<std::string> cmd = {"zstd", "-dcq"};
    for (int i = 0; i < n; ++i)
      for (int day : kDays) cmd.push_back(d.zstFile(i, day));
    add(key("tar", n, "zstd -dc"), childCpuSeconds(cmd));
  }
  if (o.variants.count("gzip") && o.layouts.count("gz")) {
    std::vector<std::string> cmd = {"gzip", "-dc"};
    for (int i = 0; i < n; ++i)
      for (int day : kDays) cmd.push_back(d.gzFile(i, day));
    add(key("gz", n, "gzip -dc"), childCpuSeconds(cmd));
  }
  for (const std::string layout : {"tar", "gz"}) {
    if (!o.layouts.count(layout)) continue;
    if (o.variants.count("viewers")) {
      const double t0 = cpuSeconds();
      const std::size_t seen = layout == "tar" ? viewTar(d, n) : viewGz(d, n);
      add(key(layout, n, "viewers"), cpuSeconds() - t0);
      if (seen != d.quotesUpTo[n]) throw std::runtime_error("the viewers lost records");
    }
    if (o.variants.count("interleaved")) {
      const double t0 = cpuSeconds();
      const std::size_t seen = layout == "tar" ? viewTarInTurn(d, n) : viewGzInTurn(d, n);
      add(key(layout, n, "interleaved"), cpuSeconds() - t0);
      if (seen != d.quotesUpTo[n]) throw std::runtime_error("the interleaved viewers lost records");
    }
    for (const Variant& v : kVariants) {
      if (!o.variants.count(v.name)) continue;
      const std::string config = writeConfig(workDir, d, layout, n, v, symbolTable);
      const ReplayResult r = replay(config, v);
      if (r.quotes != d.quotesUpTo[n]) {
        throw std::runtime_error("replay " + layout + "/" + std::to_string(n) + "/" + v.name + " delivered " +
                                 std::to_string(r.quotes) + " of " + std::to_string(d.quotesUpTo[n]) + " quotes");
      }
      addReplay(key(layout, n, v.name), r, quotes, layout == "tar" ? d.windowUpTo[n] : 0);
    }
  }
}

// One repetition of the tick-by-tick measurements at `n` stocks of `d`.
void measureStocks(const Options& o, const DataSet& d, int n, const std::string& workDir,
                   const std::string& symbolTable) {
  const double records = double(d.quotesUpTo[n]);
  const double sse = double(d.sseUpTo[n]);
  std::fprintf(stderr, "  %d stocks (%.0f records)\n", n, records);
  for (const std::string layout : {"tar", "gz"}) {
    if (!o.layouts.count(layout)) continue;
    const std::string k = "stocks/" + layout;
    const bool tar = layout == "tar";
    if (o.variants.count("viewers")) {
      // All the files, then each exchange's apart (per its own records).
      double t0 = cpuSeconds();
      std::size_t seen = tar ? viewTar(d, n) : viewGz(d, n);
      g_samples[key(k, n, "viewers")].nsPerQuote.push_back((cpuSeconds() - t0) * 1e9 / records);
      t0 = cpuSeconds();
      seen += tar ? viewTar(d, n, Which::kSse) : viewGz(d, n, Which::kSse);
      const double sseSeconds = cpuSeconds() - t0;
      t0 = cpuSeconds();
      seen += tar ? viewTar(d, n, Which::kSzse) : viewGz(d, n, Which::kSzse);
      const double szseSeconds = cpuSeconds() - t0;
      if (sse > 0) g_samples[key(k, n, "viewers SSE")].nsPerQuote.push_back(sseSeconds * 1e9 / sse);
      if (records > sse) g_samples[key(k, n, "viewers SZSE")].nsPerQuote.push_back(szseSeconds * 1e9 / (records - sse));
      if (seen != 2 * d.quotesUpTo[n]) throw std::runtime_error("the viewers lost records");
    }
    if (o.variants.count("interleaved")) {
      const double t0 = cpuSeconds();
      const std::size_t seen = tar ? viewTarInTurn(d, n) : viewGzInTurn(d, n);
      g_samples[key(k, n, "interleaved")].nsPerQuote.push_back((cpuSeconds() - t0) * 1e9 / records);
      if (seen != d.quotesUpTo[n]) throw std::runtime_error("the interleaved viewers lost records");
    }
    for (const StockVariant& v : kStockVariants) {
      if (!o.variants.count(v.option) || (v.matching && n > o.tickMax)) continue;
      const Json::Value c = baseConfig(workDir, d, layout, n, kStockDb, stockContractText,
                                       v.matching ? "tick_match" : "none", symbolTable);
      const ReplayResult r = replayStocks(writeConfig(workDir, c), v, restingStocks(d, n));
      if (r.quotes != d.quotesUpTo[n]) {
        throw std::runtime_error("replay " + k + "/" + std::to_string(n) + "/" + v.name + " delivered " +
                                 std::to_string(r.quotes) + " of " + std::to_string(d.quotesUpTo[n]) + " records");
      }
      addReplay(key(k, n, v.name), r, records, tar ? d.windowUpTo[n] : 0);
    }
  }
}

// One repetition of the scale row at `n` stocks of the sparse data `d`: raw and tick_match.
void measureScale(const Options& o, const DataSet& d, int n, const std::string& workDir,
                  const std::string& symbolTable) {
  const std::string layout = o.layouts.count("tar") ? "tar" : "gz";
  const double records = double(d.quotesUpTo[n]);
  std::fprintf(stderr, "  scale: %d stocks (%.0f records)\n", n, records);
  for (const StockVariant& v : kStockVariants) {
    if (v.neutral || !o.variants.count(v.option)) continue;
    const Json::Value c = baseConfig(workDir, d, layout, n, kStockDb, stockContractText,
                                     v.matching ? "tick_match" : "none", symbolTable);
    const ReplayResult r = replayStocks(writeConfig(workDir, c), v, restingStocks(d, n));
    if (r.quotes != d.quotesUpTo[n]) {
      throw std::runtime_error("scale replay " + std::to_string(n) + "/" + v.name + " delivered " +
                               std::to_string(r.quotes) + " of " + std::to_string(d.quotesUpTo[n]) + " records");
    }
    addReplay(key("scale/" + layout, n, v.name), r, records, layout == "tar" ? d.windowUpTo[n] : 0);
  }
}

// One repetition of the recorded day: raw and tick_match.
void measureRecorded(const Options& o, const RecordedDay& day, const std::string& workDir,
                     const std::string& symbolTable) {
  const DataSet& d = day.data;
  const double records = double(d.quotesUpTo[1]);
  std::fprintf(stderr, "  recorded day (%.0f records)\n", records);
  for (const StockVariant& v : kStockVariants) {
    if (v.neutral || !o.variants.count(v.option)) continue;
    Json::Value c = baseConfig(workDir, d, "tar", 1, kRecordedDb, recordedContract,
                               v.matching ? "tick_match" : "none", symbolTable);
    c["start_time"] = "2023-02-01 09:00:00";
    c["end_time"] = "2023-02-01 15:30:00";
    const ReplayResult r = replayStocks(writeConfig(workDir, c), v, restingStocks(d, 1));
    if (r.quotes != d.quotesUpTo[1]) {
      throw std::runtime_error("recorded replay " + std::string(v.name) + " delivered " + std::to_string(r.quotes) +
                               " of " + std::to_string(d.quotesUpTo[1]) + " records");
    }
    addReplay(key("recorded/tar", 1, v.name), r, records, d.windowUpTo[1]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parseOptions(argc, argv);
  if (!qnbt::bench::inExchangeTimeZone("universe_bench")) return 2;
  std::unique_ptr<qnbt::test::TempDir> temp;
  std::string dataDir = o.dataDir;
  if (dataDir.empty()) {
    temp.reset(new qnbt::test::TempDir("universe-bench"));
    dataDir = temp->path();
  }
  std::unique_ptr<qnbt::test::TempDir> work(new qnbt::test::TempDir("universe-bench-run"));
  const bool futures = o.tables.count("futures") != 0;
  const bool stocks = o.tables.count("stocks") != 0;

  // The largest dense and sparse counts of one table.
  auto largest = [&o](const std::vector<int>& counts, bool wide) {
    int most = 0;
    for (int n : counts) {
      if ((n >= o.sparseFrom) == wide) most = std::max(most, n);
    }
    return most;
  };
  const int maxDense = futures ? largest(o.symbols, false) : 0;
  const int maxSparse = futures ? largest(o.symbols, true) : 0;
  const int maxSymbols = std::max(maxDense, maxSparse);
  const int denseStocks = stocks ? largest(o.stocks, false) : 0;
  const int scaleStocks = stocks && !o.scale.empty() ? o.scale.back() : 0;
  const int sparseStocks = stocks ? std::max(largest(o.stocks, true), scaleStocks) : 0;
  const int maxStocks = std::max(denseStocks, sparseStocks);
  if (maxSymbols > 26 * 676 || maxStocks > 20000) {
    std::fprintf(stderr, "at most %d symbols and 20000 stocks\n", 26 * 676);
    return 2;
  }

  // The symbol maps are read once per process: the table comes before anything names a symbol.
  const std::string symbolTable = work->file("QNSymbol.table");
  {
    std::ofstream table(symbolTable);
    for (int i = 0; i < maxSymbols; ++i) table << symbolName(i) << ' ' << symbolId(i) << '\n';
    for (int i = 0; i < maxStocks; ++i) table << stockName(i) << ' ' << stockId(i) << '\n';
    if (stocks && maxStocks <= kRecordedStock) table << recordedName(0) << ' ' << recordedId(0) << '\n';
  }
  qn::getSymId2StrMap(symbolTable);
  qn::getStr2SymIdMap(symbolTable);

  std::fprintf(stderr, "writing the data files under %s ...\n", dataDir.c_str());
  const double g0 = cpuSeconds();
  DataSet dense, sparse, denseTape, sparseTape;
  if (maxDense > 0) dense = makeDataSet(dataDir + "/dense", kFutureFiles, futuresDay, kDenseMs, maxDense, o.jobs);
  if (maxSparse > 0) sparse = makeDataSet(dataDir + "/sparse", kFutureFiles, futuresDay, kSparseMs, maxSparse, o.jobs);
  if (denseStocks > 0) {
    denseTape = makeDataSet(dataDir + "/stocks-dense", kStockFiles, stockDay, kStockDenseMs, denseStocks, o.jobs);
  }
  if (sparseStocks > 0) {
    sparseTape = makeDataSet(dataDir + "/stocks-sparse", kStockFiles, stockDay, kStockSparseMs, sparseStocks, o.jobs);
  }
  RecordedDay recorded;
  if (stocks) recorded = makeRecordedDay(dataDir + "/recorded", o.realData);
  if (stocks && !recorded.present) {
    std::fprintf(stderr, "no recorded day under %s/stock_l2: the recorded row is left out\n", o.realData.c_str());
  }
  qnbt::bench::startServerOffOwnCores();
  if (futures) loadReferenceData(kDb, maxSymbols);
  if (stocks) qnbt::bench::loadStockReferenceData(kStockDb, maxStocks);
  if (recorded.present) loadRecordedReferenceData(kRecordedDb);
  std::fprintf(stderr, "data ready (%.0f s CPU)\n", cpuSeconds() - g0);

  try {
    for (int rep = 0; rep < o.reps; ++rep) {
      std::fprintf(stderr, "repetition %d\n", rep + 1);
      if (futures) {
        for (int n : o.symbols) measureFutures(o, n >= o.sparseFrom ? sparse : dense, n, work->path(), symbolTable);
      }
      if (stocks) {
        for (int n : o.stocks) measureStocks(o, n >= o.sparseFrom ? sparseTape : denseTape, n, work->path(), symbolTable);
        for (int n : o.scale) measureScale(o, sparseTape, n, work->path(), symbolTable);
        if (recorded.present) measureRecorded(o, recorded, work->path(), symbolTable);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    report(o);
    return 1;
  }
  report(o);
  return 0;
}
