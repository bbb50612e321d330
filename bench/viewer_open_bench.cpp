// A replay of a large universe opens one zstd viewer per symbol and day; what the decoding
// memory costs to map, fault in and give back is paid once per viewer and day. This benchmark
// opens QNBT_BENCH_VIEWERS viewers (default 1024) on one small day each (QNBT_BENCH_KB, default
// 160 KB decompressed), reads them through and destroys them, and prints the CPU time of each phase
// per viewer, best of five rounds.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/cpu_time.h"
#include "dfview/ZstdDataViewer.h"
#include "tools/datawriter/DataWriter.h"

namespace dw = qn::datawriter;

namespace {

using qnbt::bench::cpuSeconds;

// Quote-like records of 200 to 400 bytes whose fields move a little from one to the next.
std::string day(std::size_t rawBytes) {
  dw::RecordStream raw;
  std::uint32_t x = 12345;
  std::string body(400, '\0');
  for (std::uint32_t i = 0; raw.size() < rawBytes; ++i) {
    x = x * 1664525u + 1013904223u;
    body.resize(200 + (x >> 8) % 200);
    for (std::size_t k = 0; k < body.size(); k += 16) body[k] = char(body[k] + (x >> (k % 24)) % 3);
    raw.add(qn::message_hdr_t(0, 1001, qn::MSG_SHFE_QD, qn::timeval_t(1700000000 + int(i / 100), 0), 0, i), body);
  }
  return dw::zstdBytes(raw.bytes(), 3);
}

}  // namespace

int main() {
  const char* env = std::getenv("QNBT_BENCH_VIEWERS");
  const std::size_t n = env ? std::strtoull(env, nullptr, 10) : 1024;
  const char* kb = std::getenv("QNBT_BENCH_KB");
  const std::string bytes = day((kb ? std::strtoull(kb, nullptr, 10) : 160) * 1024);
  double best[3] = {1e9, 1e9, 1e9};
  std::size_t records = 0;
  for (int round = 0; round < 5; ++round) {
    std::vector<std::istringstream> in(n);
    for (auto& s : in) s.str(bytes);
    std::vector<std::unique_ptr<qn::ZstdDataStreamViewer>> viewers(n);
    double t0 = cpuSeconds();
    for (std::size_t i = 0; i < n; ++i) {
      viewers[i] = std::make_unique<qn::ZstdDataStreamViewer>();
      viewers[i]->open(in[i]);
    }
    double t1 = cpuSeconds();
    records = 0;
    for (auto& v : viewers) {
      while (v->next()) ++records;
    }
    double t2 = cpuSeconds();
    viewers.clear();
    double t3 = cpuSeconds();
    const double phase[3] = {t1 - t0, t2 - t1, t3 - t2};
    for (int p = 0; p < 3; ++p) best[p] = std::min(best[p], phase[p]);
  }
  std::printf("%zu viewers, %zu bytes compressed, %zu records each\n", n, bytes.size(), records / n);
  std::printf("open (map, touch):  %8.1f us/viewer\n", best[0] * 1e6 / double(n));
  std::printf("read through:       %8.1f us/viewer\n", best[1] * 1e6 / double(n));
  std::printf("destroy (unmap):    %8.1f us/viewer\n", best[2] * 1e6 / double(n));
  std::printf("all:                %8.1f us/viewer\n", (best[0] + best[1] + best[2]) * 1e6 / double(n));
  return 0;
}
