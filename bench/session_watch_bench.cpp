// What the watch of market data against the trading sessions costs a replayed record: one
// day of quotes of one instrument, every 500 ms, through SessionWatch::check, against the plain
// baseline of reading each record's time as the merge does. The trading-time manager holds no
// reference data, so the whole day is one gap: every record is counted as outside, the dearer
// of the two paths of check().
//
//   build/bench/session_watch_bench
//
// per_record is the time per record; the difference to BM_ReadTimeOnly is the watch's own.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "QNBasic/QNEnums.h"
#include "QNBasic/QNInstrument.h"
#include "QNBasic/QNMessage.h"
#include "QNBasic/QNTime.h"
#include "backtest/DFStream.h"
#include "backtest/SessionWatch.h"
#include "backtest/TradingTimeManager.h"

namespace {

using namespace qn;
using namespace qn::backtest;

constexpr size_t kRecordBytes = 320;
constexpr int kStartSec = 1704243600;  // 2024-01-03 09:00:00 in Shanghai
constexpr int kRecords = 6 * 3600 * 2;  // six hours, every 500 ms

// Records laid out as a reader's buffer holds them: header and body one after the other.
std::vector<char> dayOfRecords() {
  std::vector<char> bytes(size_t(kRecords) * kRecordBytes, 0);
  for (int i = 0; i < kRecords; ++i) {
    message_hdr_t hdr(0, 1011, static_cast<mtype_t>(300), timeval_t(kStartSec + i / 2, (i % 2) * 500000),
                      kRecordBytes - sizeof(message_hdr_t), static_cast<unsigned>(i));
    std::memcpy(&bytes[size_t(i) * kRecordBytes], &hdr, sizeof hdr);
  }
  return bytes;
}

// A trading-time manager without reference data whose trading day is the calendar day.
class NoSessions final : public TradingTimeManager {
 public:
  NoSessions() : TradingTimeManager(nullptr, nullptr) {}
  qn::date_t getTradingDay(const qn::timeval_t& t) const override {
    return qn::date_t(qn::date_t(t, qn::date_t::LOCAL).getMidnight(), qn::date_t::LOCAL);
  }
};

void BM_ReadTimeOnly(benchmark::State& state) {
  const std::vector<char> bytes = dayOfRecords();
  for (auto _ : state) {
    int64_t sum = 0;
    for (int i = 0; i < kRecords; ++i) sum += mergeKeyOf(&bytes[size_t(i) * kRecordBytes]);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.counters["per_record"] =
      benchmark::Counter(double(state.iterations()) * kRecords, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_SessionWatch(benchmark::State& state) {
  const std::vector<char> bytes = dayOfRecords();
  auto tally = std::make_shared<SessionWatchTally>();
  auto tradingTime = std::make_shared<NoSessions>();
  const qn::instrument_t instrument(1011, MKT_SHFE, PROD_FUTURE, 202402, 0.0f, RT_NONE, CNY);
  for (auto _ : state) {
    SessionWatch watch(tradingTime, instrument, "cu2402.SHFE", tally);
    for (int i = 0; i < kRecords; ++i) watch.check(&bytes[size_t(i) * kRecordBytes]);
    benchmark::DoNotOptimize(&watch);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.counters["per_record"] =
      benchmark::Counter(double(state.iterations()) * kRecords, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_ReadTimeOnly);
BENCHMARK(BM_SessionWatch);

}  // namespace

BENCHMARK_MAIN();
