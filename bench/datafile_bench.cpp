// Decompression is the floor of every replay: this benchmark scans one generated market-data
// stream (about 1 GB decompressed; QNBT_BENCH_MB to change) with the viewers, and times the plain
// `zstd -dc` and `gzip -dc` on the very same files, then prints the ratio viewer / plain tool.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "QNBasic/QNMessage.h"
#include "dfview/DataFileViewer.h"
#include "dfview/TarReader.h"
#include "dfview/ZstdDataViewer.h"
#include "tools/datawriter/DataWriter.h"

namespace dw = qn::datawriter;

namespace {

// Paths of the generated streams and the totals generate() wrote. rawBytes counts record bytes
// before compression and records counts messages; check() compares every scan against both, and
// note() divides by them.
struct Files {
  std::string dir, zst, gz, tar, member;
  std::size_t rawBytes = 0;
  std::size_t records = 0;
};

Files g_files;
// Smallest iteration time per benchmark name, filled by note() and read by summary(). A name that
// never ran reads as 0, which summary() takes as absent.
std::map<std::string, double> g_bestSeconds;

// Quote-like records: bodies of 100 to 700 bytes whose fields move a little from one record to
// the next, so that they compress about as well as recorded exchange data.
void generate() {
  std::string tmpl = (boost::filesystem::temp_directory_path() / "qnbt-bench-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX inside the string's own buffer, so tmpl holds the created
  // directory's name afterwards.
  if (!mkdtemp(&tmpl[0])) std::abort();
  g_files.dir = tmpl;
  g_files.zst = tmpl + "/day.zst";
  g_files.gz = tmpl + "/day.gz";
  g_files.tar = tmpl + "/datafile.snapshot.tar";
  g_files.member = "05/datafile.snapshot.zst";
  const char* mb = std::getenv("QNBT_BENCH_MB");
  // Megabytes to bytes by a shift of 20: QNBT_BENCH_MB=16 gives 16 << 20 = 16777216. A value
  // strtoull reads as 0 gives a target of 0 and empty files.
  const std::size_t target = (mb ? std::strtoull(mb, nullptr, 10) : 1024) << 20;

  dw::CompressedFileWriter zst(g_files.zst, dw::Codec::Zstd, 3);
  // Both writers get exactly the same chunks, so the zstd and gzip runs decompress identical data.
  dw::CompressedFileWriter gz(g_files.gz, dw::Codec::Gzip, 1);
  std::string chunk;
  std::uint32_t x = 12345;
  // Word w of a body is fields[w]. A record uses the first 25 to 174 of them, so 175 entries cover
  // the longest body.
  std::vector<std::uint32_t> fields(175, 1000);
  std::uint64_t usec = 1700000000ull * 1000000;
  while (g_files.rawBytes < target) {
    chunk.clear();
    // rawBytes is tested only after a whole chunk of 4096 records, so the total can pass the
    // target by up to one chunk.
    for (int i = 0; i < 4096; ++i) {
      x = x * 1664525u + 1013904223u;
      // Bodies are 25 to 174 words, that is 100 to 696 bytes.
      const std::size_t words = 25 + (x >> 8) % 150;
      for (std::size_t w = 0; w < words; ++w) {
        x = x * 1664525u + 1013904223u;
        // About 5 in 16 words move, by (x >> 12) % 7 - 3. In unsigned arithmetic the values below
        // 3 wrap, and adding the wrapped value subtracts modulo 2^32, so a field steps by -3 to
        // +3.
        if ((x >> 28) < 5) fields[w] += (x >> 12) % 7 - 3;
      }
      // Each record lies 500 to 1499 microseconds after the one before it.
      usec += 500 + (x >> 20) % 1000;
      const qn::message_hdr_t h(0, 1001 + (x >> 16) % 4, qn::MSG_SHFE_QD,
                                qn::timeval_t(int(usec / 1000000), int(usec % 1000000)),
                                unsigned(words * 4), unsigned(g_files.records));
      // The header goes in as its raw in-memory bytes, followed directly by the body.
      chunk.append(reinterpret_cast<const char*>(&h), sizeof(h));
      chunk.append(reinterpret_cast<const char*>(fields.data()), words * 4);
      ++g_files.records;
    }
    zst.write(chunk);
    gz.write(chunk);
    g_files.rawBytes += chunk.size();
  }
  // Both files must be complete before the tar copies day.zst.
  zst.close();
  gz.close();
  dw::TarFileWriter tar(g_files.tar);
  // The member is a copy of day.zst, so both zstd viewers decompress identical bytes.
  tar.addFile(g_files.member, g_files.zst);
  tar.close();
}

void note(benchmark::State& state, const std::string& name, double seconds, std::size_t records) {
  auto& best = g_bestSeconds[name];
  // A new name starts at 0 through operator[], so its first run always sets the best.
  if (best == 0 || seconds < best) best = seconds;
  state.SetIterationTime(seconds);
  // Throughput is measured against decompressed bytes for every benchmark, including the plain
  // tools, so the figures compare directly.
  state.counters["MB/s"] = benchmark::Counter(double(g_files.rawBytes) / 1e6 / seconds);
  if (records) state.counters["ns/record"] = benchmark::Counter(seconds * 1e9 / double(records));
}

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

template <typename Viewer>
std::size_t scan(Viewer& v, std::size_t& bytes) {
  std::size_t n = 0;
  while (const char* p = v.next()) {
    std::uint32_t size;
    // The body length is the 32-bit value at byte 24 of each record. The sum equals rawBytes only
    // when each record is 40 bytes beyond that length, so check() catches misread records as well
    // as lost ones.
    std::memcpy(&size, p + 24, sizeof(size));
    bytes += 40 + size;
    ++n;
  }
  return n;
}

void check(std::size_t records, std::size_t bytes, benchmark::State& state) {
  if (records != g_files.records || bytes != g_files.rawBytes) state.SkipWithError("records lost");
}

void BM_ZstdFileViewer(benchmark::State& state) {
  qn::ZstdDataFileViewer v;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // Opening happens inside the timed span, so its cost counts; the viewer object is reused
    // across iterations.
    v.open(g_files.zst);
    std::size_t bytes = 0;
    const std::size_t n = scan(v, bytes);
    note(state, "zstd viewer", since(t0), n);
    check(n, bytes, state);
  }
}

void BM_ZstdTarMemberViewer(benchmark::State& state) {
  tar::tar_reader r;
  qn::ZstdDataStreamViewer v;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    r.open(g_files.tar);
    r.init();
    io_tools::isubstream& member = r.get(g_files.member);
    member.seekg(0);
    v.open(member);
    std::size_t bytes = 0;
    const std::size_t n = scan(v, bytes);
    note(state, "zstd tar member viewer", since(t0), n);
    check(n, bytes, state);
  }
}

void BM_GzipFileViewer(benchmark::State& state) {
  qn::DataFileViewer v(true);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    v.open(g_files.gz);
    std::size_t bytes = 0;
    const std::size_t n = scan(v, bytes);
    note(state, "gzip viewer", since(t0), n);
    check(n, bytes, state);
  }
}

void runTool(benchmark::State& state, const std::string& name, const std::string& command) {
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // A nonzero status marks the benchmark as errored, but the time is still noted and counted.
    if (std::system(command.c_str()) != 0) state.SkipWithError(("failed: " + command).c_str());
    note(state, name, since(t0), g_files.records);
  }
}

void BM_ZstdDc(benchmark::State& state) {
  // Output goes to /dev/null. Shell and process start-up fall inside the measured time.
  runTool(state, "zstd -dc", "zstd -q -dc '" + g_files.zst + "' > /dev/null");
}

void BM_GzipDc(benchmark::State& state) {
  runTool(state, "gzip -dc", "gzip -dc '" + g_files.gz + "' > /dev/null");
}

// Each benchmark makes exactly three timed iterations, and summary() reports the fastest.
BENCHMARK(BM_ZstdDc)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZstdFileViewer)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZstdTarMemberViewer)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GzipDc)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GzipFileViewer)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void summary() {
  const auto ratio = [](const char* viewer, const char* tool) {
    const double v = g_bestSeconds[viewer], t = g_bestSeconds[tool];
    // A pair is printed only when both sides ran. A ratio of 2.00 means the viewer took twice as
    // long, for example 2.4 s against 1.2 s.
    if (v > 0 && t > 0) {
      std::printf("%-24s %8.3f s   %-9s %8.3f s   ratio %.2f\n", viewer, v, tool, t, v / t);
    }
  };
  std::printf("\n%zu records, %.1f MB decompressed (best of the runs)\n", g_files.records,
              double(g_files.rawBytes) / 1e6);
  ratio("zstd viewer", "zstd -dc");
  ratio("zstd tar member viewer", "zstd -dc");
  ratio("gzip viewer", "gzip -dc");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The files are generated after flag parsing and before any benchmark, so every benchmark reads
  // the same data.
  generate();
  benchmark::RunSpecifiedBenchmarks();
  summary();
  benchmark::Shutdown();
  // The error_code overload keeps a failed cleanup from throwing at exit.
  boost::system::error_code ec;
  boost::filesystem::remove_all(g_files.dir, ec);
  return 0;
}
