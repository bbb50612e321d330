// The whole replay as a researcher runs it: generated futures quotes (type 300) of 8 and 64
// symbols over two trading days, as gzip day files and as monthly tar archives of zstd days,
// replayed through an engine made by QNOMSApi::CreateOMSApi against reference data in the
// in-memory database server, to a strategy subscribed to 300 (and, in the second set-up, also to
// the exchange-neutral snapshots 308 and to 1-minute bars). Beside each replay the same files are
// only decompressed through the viewers, so the engine's own cost per message shows.
// QNBT_BENCH_QUOTE_MS sets the interval between two quotes of a symbol (default 1000 ms).
#include <benchmark/benchmark.h>

#include <json/json.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QNBasic/QNInstrument.h"
#include "QNBasic/QNMessage.h"
#include "QNBasic/QNSymbol.h"
#include "QNBasic/QNTime.h"
#include "backtest/QNOMSApi.h"
#include "backtest/backtest_autogen.h"
#include "bench/support/exchange_zone.h"
#include "bench/support/made_up_universe.h"
#include "dfview/DataFileViewer.h"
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

// Files are made for all 64 symbols. The 8-symbol set-ups use symbols 0 to 7 of the same files.
const int kMaxSymbols = 64;
const int kDays[] = {3, 4};  // 3 and 4 January 2024, a Wednesday and a Thursday
const char* const kDb = "engine_bench";
const char* const kTable = "snapshot";

struct Data {
  std::unique_ptr<qnbt::test::TempDir> dir;
  std::string symbolTable;
  std::string gzTemplate() const { return dir->path() + "/gz/{year}{month}{day}/{symbol}.gz"; }
  std::string tarRoot() const { return dir->path() + "/tar"; }
  // Cumulative totals over the first N symbols, kept only for N = 8 and 64. They are the counts
  // every scan and replay is checked against.
  std::map<int, std::size_t> records;  // number of symbols -> quotes in their files
  std::map<int, std::size_t> rawBytes;
};

Data g_data;
std::map<std::string, double> g_bestSeconds;
std::map<std::string, std::size_t> g_records;

void generate() {
  g_data.dir.reset(new qnbt::test::TempDir("engine-bench"));
  // The directory and everything in it are removed when main resets dir.
  g_data.symbolTable = g_data.dir->file("QNSymbol.table");
  {
    std::ofstream table(g_data.symbolTable);
    for (int i = 0; i < kMaxSymbols; ++i) table << symbolName(i) << ' ' << symbolId(i) << '\n';
  }
  // Both symbol maps are called with the table just written, before any day file is produced.
  qn::getSymId2StrMap(g_data.symbolTable);
  qn::getStr2SymIdMap(g_data.symbolTable);

  const char* ms = std::getenv("QNBT_BENCH_QUOTE_MS");
  // std::max makes 0, a negative or an unparsable value 1 ms; "250" gives 250.
  const int intervalMs = ms ? std::max(1, std::atoi(ms)) : 1000;
  std::size_t records = 0, bytes = 0;
  for (int i = 0; i < kMaxSymbols; ++i) {
    // Each symbol has its own seed, so adding symbols leaves the first eight symbols' quotes
    // unchanged.
    std::uint32_t seed = 77u + unsigned(i);
    std::map<int, std::string> byDay;
    for (int day : kDays) {
      const std::string raw = dayQuotes(i, day, intervalMs, seed);
      // Counts quotes on the assumption that each one is a header plus an msg_shfe_qd body.
      records += raw.size() / (sizeof(qn::message_hdr_t) + sizeof(qn::msg_shfe_qd));
      bytes += raw.size();
      dw::writeGzDayFile(g_data.gzTemplate(), 2024, 1, day, symbolId(i), symbolName(i), raw);
      byDay[day] = raw;
    }
    // The same day strings go into both the gz files and the month archive, so both layouts hold
    // identical quotes.
    dw::writeMonthArchive(g_data.tarRoot(), kTable, 2024, 1, symbolId(i), byDay);
    // Snapshots the running totals after the 8th and the 64th symbol.
    if (i + 1 == 8 || i + 1 == 64) {
      g_data.records[i + 1] = records;
      g_data.rawBytes[i + 1] = bytes;
    }
  }
  loadReferenceData(kDb, kMaxSymbols);
}

enum class Layout { Gz, Tar };
const char* layoutName(Layout l) { return l == Layout::Gz ? "gz" : "tar"; }

struct Setup {
  Layout layout;
  int symbols;
  bool snapshotsAndBars;  // also 308 and 1-minute bars
};

// For example "tar/64sym/300+308+bars". It is the benchmark name and the key in g_bestSeconds, and
// summary() rebuilds the same strings, so the two must stay in step.
std::string setupName(const Setup& s) {
  return std::string(layoutName(s.layout)) + "/" + std::to_string(s.symbols) + "sym/" +
         (s.snapshotsAndBars ? "300+308+bars" : "300");
}

// A strategy that looks at every message's type, as any strategy must.
class CountingSpi : public QNOMSSpi {
 public:
  std::size_t events = 0;
  std::uint64_t typeSum = 0;
  void onEvent(const char* msg, int) override {
    std::uint32_t mtype;
    // The type is read through offsetof and memcpy, so no aligned access to msg is needed.
    std::memcpy(&mtype, msg + offsetof(qn::message_hdr_t, mtype), sizeof mtype);
    typeSum += mtype;
    ++events;
  }
};

struct ReleaseApi {
  // The engine is released through its own Release(), not through delete.
  void operator()(QNOMSApi* api) const {
    if (api) api->Release();
  }
};

// Overwrites the single config.json each time a replay benchmark starts; the engine reads it when
// it is created.
std::string writeConfig(const Setup& s) {
  Json::Value c;
  Json::Value& ref = c["reference_data"];
  ref["symbol_file_path"] = g_data.symbolTable;
  ref["db"]["uri"] = qnbt::test::MongoServer::instance().uri();
  ref["db"]["dbName"] = kDb;
  ref["db"]["tradingCalendar"] = "calendar";
  ref["db"]["tradingSession"] = "sessions";
  ref["db"]["productInfo"] = "products";
  ref["db"]["mainContract"] = "maincontract";
  // The window spans both generated days, from 3 January morning to 4 January afternoon.
  c["start_time"] = "2024-01-03 09:00:00";
  c["end_time"] = "2024-01-04 15:00:00";
  for (int i = 0; i < s.symbols; ++i) c["instruments"].append(contractText(i));
  if (s.snapshotsAndBars) {
    for (int i = 0; i < s.symbols; ++i) c["kline"]["1"].append(contractText(i));
  }
  c["report"]["order_file"] = g_data.dir->file("orders.csv");
  c["report"]["fill_file"] = g_data.dir->file("fills.csv");
  c["report"]["perf_file"] = g_data.dir->file("perf.csv");
  // The gz layout uses the "qn" source with a path template; the tar layout uses "qndatasource"
  // with a root and a table name.
  if (s.layout == Layout::Gz) {
    c["marketdata"]["data_source"] = "qn";
    c["marketdata"]["qn"]["data_path"] = g_data.gzTemplate();
    c["marketdata"]["qn"]["skip_missing_file"] = true;
  } else {
    c["marketdata"]["data_source"] = "qndatasource";
    c["marketdata"]["qndatasource"]["data_path"] = g_data.tarRoot();
    c["marketdata"]["qndatasource"]["table_name"] = kTable;
    c["marketdata"]["qndatasource"]["skip_missing_file"] = true;
  }
  c["orderexec"]["type"] = "direct";
  c["orderexec"]["direct"]["execution_probability"] = 100.0;
  const std::string path = g_data.dir->file("config.json");
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete before its path is returned.
  std::ofstream(path) << c;
  return path;
}

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void note(benchmark::State& state, const std::string& name, double seconds, std::size_t records) {
  auto& best = g_bestSeconds[name];
  if (best == 0 || seconds < best) best = seconds;
  // Records the expected quote count, not the events delivered. For the 300+308+bars set-ups,
  // msgs/s and ns/msg therefore count quotes only.
  g_records[name] = records;
  state.SetIterationTime(seconds);
  state.counters["msgs/s"] = benchmark::Counter(double(records) / seconds);
  state.counters["ns/msg"] = benchmark::Counter(seconds * 1e9 / double(records));
}

void BM_Replay(benchmark::State& state, Setup s) {
  const std::string config = writeConfig(s);
  std::size_t events = 0;
  for (auto _ : state) {
    // A fresh engine is made each iteration. Creation, Init and subscription stay outside the
    // timed span, which starts just before run().
    std::unique_ptr<QNOMSApi, ReleaseApi> api(QNOMSApi::CreateOMSApi(config.c_str(), nullptr));
    // A null engine ends the whole benchmark, not just this iteration.
    if (!api) {
      state.SkipWithError("engine refused the configuration");
      return;
    }
    CountingSpi spi;
    api->RegisterSpi(&spi);
    if (api->Init() != QNOMS_SUCC) {
      state.SkipWithError("Init failed");
      return;
    }
    // Subscriptions are made after Init() and before run().
    api->SubscribeEvent(qn::MSG_SHFE_QD);
    if (s.snapshotsAndBars) {
      api->SubscribeEvent(qn::MSG_QN_SNAPSHOT_DATA);
      api->SubscribeEvent(qn::MSG_DATA_KLINE);
    }
    const auto t0 = Clock::now();
    api->run();
    note(state, "replay " + setupName(s), since(t0), g_data.records[s.symbols]);
    // Only the last iteration's event count survives the loop.
    events = spi.events;
  }
  state.counters["events"] = benchmark::Counter(double(events));
  // Extra subscriptions raise the event count above the quote count, so only a shortfall is an
  // error.
  if (events < g_data.records[s.symbols]) state.SkipWithError("quotes lost");
}

template <typename Viewer>
std::size_t scan(Viewer& v) {
  std::size_t n = 0;
  while (v.next()) ++n;
  return n;
}

// The floor: the same files decompressed through the viewers, one after the other.
void BM_DecompressOnly(benchmark::State& state, Layout layout, int symbols) {
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::size_t n = 0;
    if (layout == Layout::Gz) {
      qn::DataFileViewer v(true);
      for (int i = 0; i < symbols; ++i) {
        for (int day : kDays) {
          v.open(dw::dayFilePath(g_data.gzTemplate(), 2024, 1, day, symbolId(i), symbolName(i)));
          n += scan(v);
        }
      }
    } else {
      tar::tar_reader r;
      qn::ZstdDataStreamViewer v;
      for (int i = 0; i < symbols; ++i) {
        r.open(dw::monthArchivePath(g_data.tarRoot(), 2024, 1, symbolId(i), kTable));
        r.init();
        for (int day : kDays) {
          io_tools::isubstream& member = r.get(dw::dayMemberName(day, kTable));
          // Positions the member at its first byte before the viewer reads it.
          member.seekg(0);
          v.open(member);
          n += scan(v);
        }
      }
    }
    note(state, std::string("decompress ") + layoutName(layout) + "/" + std::to_string(symbols) + "sym", since(t0),
         n);
    // The count must equal the quotes generate() wrote for these symbols.
    if (n != g_data.records[symbols]) state.SkipWithError("records lost");
  }
}

// Registers benchmarks at runtime so that Setup values can be bound. Each of the 2 layouts × 2
// symbol counts gets one decompress and two replays, 12 benchmarks in all.
void registerAll() {
  for (Layout layout : {Layout::Gz, Layout::Tar}) {
    for (int symbols : {8, 64}) {
      const std::string base = std::string(layoutName(layout)) + "/" + std::to_string(symbols) + "sym";
      benchmark::RegisterBenchmark(("BM_DecompressOnly/" + base).c_str(), BM_DecompressOnly, layout, symbols)
          ->UseManualTime()
          ->Iterations(3)
          ->Unit(benchmark::kMillisecond);
      for (bool more : {false, true}) {
        const Setup s{layout, symbols, more};
        benchmark::RegisterBenchmark(("BM_Replay/" + setupName(s)).c_str(), BM_Replay, s)
            ->UseManualTime()
            ->Iterations(3)
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
}

void summary() {
  std::printf("\n%-28s %10s %12s %10s %14s\n", "best of the runs", "messages", "msgs/s", "ns/msg",
              "over decompr.");
  for (Layout layout : {Layout::Gz, Layout::Tar}) {
    for (int symbols : {8, 64}) {
      const std::string base = std::string(layoutName(layout)) + "/" + std::to_string(symbols) + "sym";
      const std::string floorName = "decompress " + base;
      // Per-quote cost of the decompression floor. If that benchmark did not run, floorNs is 0 and
      // the difference column is left out.
      const double floorNs = g_bestSeconds[floorName] * 1e9 / double(g_data.records[symbols]);
      for (const std::string& name : {floorName, "replay " + base + "/300", "replay " + base + "/300+308+bars"}) {
        const double sec = g_bestSeconds[name];
        if (sec <= 0) continue;
        const double n = double(g_records[name]);
        const double ns = sec * 1e9 / n;
        std::printf("%-28s %10.0f %12.0f %10.1f", name.c_str(), n, n / sec, ns);
        // Engine cost beyond decompression: for example, 900 ns/msg for a replay against a 150 ns
        // floor prints +750.0.
        if (name != floorName && floorNs > 0) std::printf(" %+13.1f", ns - floorNs);
        std::printf("\n");
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Exits with 2 when inExchangeTimeZone returns false, before anything is generated.
  if (!qnbt::bench::inExchangeTimeZone("engine_bench")) return 2;
  // Runs before generate(), which ends by loading reference data into the database kDb.
  qnbt::bench::startServerOffOwnCores();
  generate();
  registerAll();
  benchmark::RunSpecifiedBenchmarks();
  summary();
  benchmark::Shutdown();
  // Deletes the temporary directory with all generated files and configs.
  g_data.dir.reset();
  return 0;
}
