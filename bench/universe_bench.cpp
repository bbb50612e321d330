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
// researchers compare, and the peak resident memory of each replay.
//
//   build/bench/universe_bench                          # 8, 16, 64 dense; 256, 1024 sparse; 3 reps
//   build/bench/universe_bench --symbols=8,64 --reps=1  # a quick look
//   build/bench/universe_bench --data-dir=/tmp/qnbt-universe   # keep the files for the next run
//
// Options: --symbols=LIST, --reps=N, --sparse-from=N (symbol counts from N on use sparse data; a
// large N measures every count on dense data), --variants=LIST (of zstd,gzip,viewers,interleaved,
// quotes,308,bars,snapshot,all), --layouts=tar,gz, --data-dir=DIR (reused when it holds the same data),
// --jobs=N (threads writing the data files).
#include <json/json.h>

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
#include "bench/support/made_up_universe.h"
#include "dfview/DataFileViewer.h"
#include "dfview/MirrorRing.h"
#include "dfview/TarReader.h"
#include "dfview/ZstdDataViewer.h"
#include "support/mongo_server.h"
#include "support/server_cores.h"
#include "support/temp_dir.h"
#include "tools/datawriter/DataWriter.h"

namespace dw = qn::datawriter;
using qnbt::bench::contractText;
using qnbt::bench::dayQuotes;
using qnbt::bench::loadReferenceData;
using qnbt::bench::symbolId;
using qnbt::bench::symbolName;

namespace {

const int kDays[] = {3, 4};  // 3 and 4 January 2024, a Wednesday and a Thursday
const char* const kDb = "universe_bench";
const char* const kTable = "snapshot";
const int kDenseMs = 1000;
const int kSparseMs = 16000;

// ---------------------------------------------------------------------------------------------
// Options

struct Options {
  std::vector<int> symbols = {8, 16, 64, 256, 1024};
  int reps = 3;
  int sparseFrom = 256;
  std::set<std::string> variants = {"zstd",     "gzip", "viewers", "interleaved", "quotes",
                                    "308",      "bars", "snapshot", "all"};
  std::set<std::string> layouts = {"tar", "gz"};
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
    } else if (key == "--data-dir") {
      o.dataDir = value;
    } else if (key == "--jobs") {
      o.jobs = std::max(1, std::atoi(value.c_str()));
    } else {
      std::fprintf(stderr,
                   "usage: %s [--symbols=8,16,64,256,1024] [--reps=3] [--sparse-from=256]\n"
                   "          [--variants=zstd,gzip,viewers,interleaved,quotes,308,bars,snapshot,all] [--layouts=tar,gz]\n"
                   "          [--data-dir=DIR] [--jobs=3]\n",
                   argv[0]);
      std::exit(2);
    }
  }
  return o;
}

// ---------------------------------------------------------------------------------------------
// Generated data

const size_t kRecordBytes = sizeof(qn::message_hdr_t) + sizeof(qn::msg_shfe_qd);

// The files of one data set (one density) of the first `symbols` symbols.
struct DataSet {
  std::string root;
  int intervalMs = 0;
  int symbols = 0;
  std::vector<std::size_t> quotesUpTo;  // quotes of the first i symbols, i = 0..symbols

  std::string gzTemplate() const { return root + "/gz/{year}{month}{day}/{symbol}.gz"; }
  std::string tarRoot() const { return root + "/tar"; }
  std::string gzFile(int sym, int day) const {
    return dw::dayFilePath(gzTemplate(), 2024, 1, day, symbolId(sym), symbolName(sym));
  }
  // The zstd members of the archives also as files of their own, for `zstd -dc`.
  std::string zstFile(int sym, int day) const {
    return root + "/zst/" + std::to_string(symbolId(sym)) + "-" + std::to_string(day) + ".zst";
  }
  std::string tarFile(int sym) const { return dw::monthArchivePath(tarRoot(), 2024, 1, symbolId(sym), kTable); }
};

std::string stampText(int intervalMs, int symbols) {
  return "universe data v1 interval " + std::to_string(intervalMs) + " symbols " + std::to_string(symbols) + "\n";
}

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes (or finds from an earlier run) the files of `symbols` symbols at one density.
DataSet makeDataSet(const std::string& root, int intervalMs, int symbols, int jobs) {
  DataSet d;
  d.root = root;
  d.intervalMs = intervalMs;
  d.symbols = symbols;
  const std::string stamp = root + "/stamp";
  const bool reuse = readText(stamp) == stampText(intervalMs, symbols);
  std::vector<std::size_t> quotes(symbols, 0);
  std::atomic<int> nextSymbol{0};
  auto work = [&] {
    for (int i; (i = nextSymbol.fetch_add(1)) < symbols;) {
      std::uint32_t seed = 77u + unsigned(i);
      std::vector<dw::TarMember> members;
      for (int day : kDays) {
        const std::string raw = dayQuotes(i, day, intervalMs, seed);
        quotes[i] += raw.size() / kRecordBytes;
        if (reuse) continue;
        dw::writeFile(d.gzFile(i, day), dw::gzipBytes(raw));
        std::string zst = dw::zstdBytes(raw);
        dw::writeFile(d.zstFile(i, day), zst);
        members.push_back(dw::TarMember{dw::dayMemberName(day, kTable), std::move(zst)});
      }
      if (!reuse) dw::writeFile(d.tarFile(i), dw::tarBytes(members));
    }
  };
  std::vector<std::thread> threads;
  for (int j = 1; j < jobs; ++j) threads.emplace_back(work);
  work();
  for (std::thread& t : threads) t.join();
  if (!reuse) dw::writeFile(stamp, stampText(intervalMs, symbols));
  d.quotesUpTo.assign(1, 0);
  for (int i = 0; i < symbols; ++i) d.quotesUpTo.push_back(d.quotesUpTo.back() + quotes[i]);
  return d;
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

std::size_t viewGz(const DataSet& d, int symbols) {
  std::size_t n = 0;
  qn::DataFileViewer v(true);
  for (int i = 0; i < symbols; ++i) {
    for (int day : kDays) {
      v.open(d.gzFile(i, day));
      n += scan(v);
    }
  }
  return n;
}

std::size_t viewTar(const DataSet& d, int symbols) {
  std::size_t n = 0;
  tar::tar_reader r;
  qn::ZstdDataStreamViewer v;
  for (int i = 0; i < symbols; ++i) {
    r.open(d.tarFile(i));
    r.init();
    for (int day : kDays) {
      io_tools::isubstream& member = r.get(dw::dayMemberName(day, kTable));
      member.seekg(0);
      v.open(member);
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
    for (int i = 0; i < symbols; ++i) viewers[i]->open(d.gzFile(i, day));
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
      io_tools::isubstream& member = archives[i]->get(dw::dayMemberName(day, kTable));
      member.seekg(0);
      viewers[i]->open(member);
    }
    n += scanInTurn(viewers);
  }
  return n;
}

// A no-op strategy that looks at every message's type, as any strategy must.
class CountingSpi : public QNOMSSpi {
 public:
  std::size_t quotes = 0;
  std::size_t events = 0;
  void onEvent(const char* msg, int) override {
    std::uint32_t mtype;
    std::memcpy(&mtype, msg + offsetof(qn::message_hdr_t, mtype), sizeof mtype);
    quotes += mtype == qn::MSG_SHFE_QD;
    ++events;
  }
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

std::string writeConfig(const std::string& dir, const DataSet& d, const std::string& layout, int symbols,
                        const Variant& v, const std::string& symbolTable) {
  Json::Value c;
  Json::Value& ref = c["reference_data"];
  ref["symbol_file_path"] = symbolTable;
  ref["db"]["uri"] = qnbt::test::MongoServer::instance().uri();
  ref["db"]["dbName"] = kDb;
  ref["db"]["tradingCalendar"] = "calendar";
  ref["db"]["tradingSession"] = "sessions";
  ref["db"]["productInfo"] = "products";
  ref["db"]["mainContract"] = "maincontract";
  c["start_time"] = "2024-01-03 09:00:00";
  c["end_time"] = "2024-01-04 15:00:00";
  for (int i = 0; i < symbols; ++i) c["instruments"].append(contractText(i));
  if (v.bars) {
    for (int i = 0; i < symbols; ++i) c["kline"]["1"].append(contractText(i));
  }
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
    c["marketdata"]["qndatasource"]["table_name"] = kTable;
    c["marketdata"]["qndatasource"]["skip_missing_file"] = true;
  }
  if (v.matching) {
    c["orderexec"]["type"] = "snapshot_match";
    c["orderexec"]["snapshot_match"] = Json::Value(Json::objectValue);
  } else {
    c["orderexec"]["type"] = "none";
  }
  const std::string path = dir + "/config.json";
  std::ofstream(path) << c;
  return path;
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
ReplayResult replay(const std::string& config, const Variant& v) {
  ReplayResult r;
  std::unique_ptr<QNOMSApi, ReleaseApi> api(QNOMSApi::CreateOMSApi(config.c_str(), nullptr));
  if (!api) throw std::runtime_error("the engine refused the configuration " + config);
  CountingSpi spi;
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
    api->SubscribeEvent(qn::MSG_SHFE_QD);
    if (v.snapshots) api->SubscribeEvent(qn::MSG_QN_SNAPSHOT_DATA);
    if (v.bars) api->SubscribeEvent(qn::MSG_DATA_KLINE);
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

void report(const Options& o) {
  std::printf(
      "\nCPU ns per quote, min / median over %d repetition(s); peak RSS of the replay in MB; of the\n"
      "replay's time, the median part spent in Init (opening the files, mapping the decoding memory),\n"
      "and the replay without Init, min / median\n",
      o.reps);
  for (const std::string layout : {"tar", "gz"}) {
    if (!o.layouts.count(layout)) continue;
    std::printf("\n%s layout\n%-8s %-7s %-12s %12s %12s %10s %8s %10s %10s\n", layout.c_str(), "symbols", "data",
                "measured", "min", "median", "peak MB", "Init", "run min", "run med");
    for (int n : o.symbols) {
      const char* density = n >= o.sparseFrom ? "sparse" : "dense";
      for (const std::string what :
           {"zstd -dc", "gzip -dc", "viewers", "interleaved", "quotes", "308", "bars", "snapshot", "all"}) {
        const Samples* s = find(key(layout, n, what));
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
    if (const Samples* q = find(key("tar", n, "quotes"))) {
      if (q->growKb >= 0) {
        std::printf("    %-40s %8.0f kB per symbol (peak %.1f MB)  target <= zstd window + 256 kB\n",
                    "[tar] replay memory above the start", double(q->growKb) / n, double(q->peakKb) / 1024);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parseOptions(argc, argv);
  std::unique_ptr<qnbt::test::TempDir> temp;
  std::string dataDir = o.dataDir;
  if (dataDir.empty()) {
    temp.reset(new qnbt::test::TempDir("universe-bench"));
    dataDir = temp->path();
  }
  std::unique_ptr<qnbt::test::TempDir> work(new qnbt::test::TempDir("universe-bench-run"));

  int maxDense = 0, maxSparse = 0;
  for (int n : o.symbols) {
    int& largest = n >= o.sparseFrom ? maxSparse : maxDense;
    largest = std::max(largest, n);
  }
  const int maxSymbols = std::max(maxDense, maxSparse);
  if (maxSymbols > 26 * 676) {
    std::fprintf(stderr, "at most %d symbols\n", 26 * 676);
    return 2;
  }

  // The symbol maps are read once per process: the table comes before anything names a symbol.
  const std::string symbolTable = work->file("QNSymbol.table");
  {
    std::ofstream table(symbolTable);
    for (int i = 0; i < maxSymbols; ++i) table << symbolName(i) << ' ' << symbolId(i) << '\n';
  }
  qn::getSymId2StrMap(symbolTable);
  qn::getStr2SymIdMap(symbolTable);

  std::fprintf(stderr, "writing the data files under %s ...\n", dataDir.c_str());
  const double g0 = cpuSeconds();
  DataSet dense, sparse;
  if (maxDense > 0) dense = makeDataSet(dataDir + "/dense", kDenseMs, maxDense, o.jobs);
  if (maxSparse > 0) sparse = makeDataSet(dataDir + "/sparse", kSparseMs, maxSparse, o.jobs);
  qnbt::bench::startServerOffOwnCores();
  loadReferenceData(kDb, maxSymbols);
  std::fprintf(stderr, "data ready (%.0f s CPU)\n", cpuSeconds() - g0);

  try {
    for (int rep = 0; rep < o.reps; ++rep) {
      for (int n : o.symbols) {
        const DataSet& d = n >= o.sparseFrom ? sparse : dense;
        const double quotes = double(d.quotesUpTo[n]);
        auto add = [&](const std::string& k, double seconds) { g_samples[k].nsPerQuote.push_back(seconds * 1e9 / quotes); };
        std::fprintf(stderr, "repetition %d, %d symbols (%.0f quotes)\n", rep + 1, n, quotes);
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
            const std::string config = writeConfig(work->path(), d, layout, n, v, symbolTable);
            const ReplayResult r = replay(config, v);
            if (r.quotes != d.quotesUpTo[n]) {
              throw std::runtime_error("replay " + layout + "/" + std::to_string(n) + "/" + v.name + " delivered " +
                                       std::to_string(r.quotes) + " of " + std::to_string(d.quotesUpTo[n]) +
                                       " quotes");
            }
            Samples& s = g_samples[key(layout, n, v.name)];
            s.nsPerQuote.push_back(r.seconds * 1e9 / quotes);
            s.initNsPerQuote.push_back(r.initSeconds * 1e9 / quotes);
            s.peakKb = std::max(s.peakKb, r.peakKb);
            if (r.peakKb > 0 && r.startKb > 0) s.growKb = std::max(s.growKb, r.peakKb - r.startKb);
          }
        }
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
