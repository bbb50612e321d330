// Replay kernel throughput: the time-ordered merge of N synthetic streams of ~300-byte market
// data messages, delivered through the event distributor to two subscribers (the simulated clock
// on all messages and one type subscriber), against the plain baseline of handing the same
// messages to the same two callbacks without merge or dispatch.
//
//   build/bench/replay_bench
//
// items_per_second is messages per second; per_msg is the time per message.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "QNBasic/QNMessage.h"
#include "QNBasic/QNTime.h"
#include "backtest/DFStream.h"
#include "backtest/EventDist.h"
#include "backtest/HistClientTimer.h"
#include "backtest/HistMStreamManager.h"

namespace {

using namespace qn;
using namespace qn::backtest;

constexpr size_t kMessageBytes = 300;
constexpr int64_t kTotalMessages = 1 << 20;
constexpr int kStartSec = 1704159000;  // 2024-01-02 09:30:00 in Shanghai
constexpr mtype_t kQuote = static_cast<mtype_t>(300);

// A reader-like stream: one message buffer rewritten in place for each message, with times that
// advance by a pseudo-random step so that streams interleave irregularly.
class SyntheticStream final : public IHistMStream {
 public:
  SyntheticStream(uint32_t symbol, int64_t count, uint32_t seed, uint32_t maxStep)
      : remaining_(count), seed_(seed), maxStep_(maxStep), buf_(kMessageBytes, 0) {
    message_hdr_t hdr(0, symbol, kQuote, timeval_t(kStartSec), kMessageBytes - sizeof(message_hdr_t), 0);
    std::memcpy(buf_.data(), &hdr, sizeof hdr);
    micros_ = seed % maxStep;
  }
  const char* next() override {
    if (remaining_ == 0) return nullptr;
    --remaining_;
    seed_ = seed_ * 1664525u + 1013904223u;
    micros_ += 1 + (seed_ >> 8) % maxStep_;
    timeval_t t(kStartSec + static_cast<int>(micros_ / 1000000), static_cast<int>(micros_ % 1000000));
    std::memcpy(buf_.data() + 16, &t, sizeof t);
    return buf_.data();
  }
  bool advance() override { return remaining_ > 0; }

 private:
  int64_t remaining_;
  uint32_t seed_;
  uint32_t maxStep_;
  int64_t micros_;
  std::vector<char> buf_;
};

// What the two subscribers do with a message: the clock keeps its time, the strategy reads a field.
struct Sink {
  int64_t sum = 0;
  void quote(const char* msg) { sum += reinterpret_cast<const message_hdr_t*>(msg)->symbol; }
};

void addStreams(DFStreamMplex& merge, int streams) {
  const int64_t each = kTotalMessages / streams;
  for (int i = 0; i < streams; ++i) {
    merge.add(std::make_shared<SyntheticStream>(static_cast<uint32_t>(i + 1), each, 2654435761u * (i + 1),
                                                2 * static_cast<uint32_t>(streams)));
  }
}

void setCounters(benchmark::State& state, int64_t messages) {
  state.SetItemsProcessed(state.iterations() * messages);
  // Seconds per message, printed with its SI prefix (e.g. 12.3ns).
  state.counters["per_msg"] = benchmark::Counter(
      static_cast<double>(messages), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Baseline: the same messages from one stream handed straight to the two callbacks.
void BM_PlainBaseline(benchmark::State& state) {
  Sink sink;
  timeval_t clock;
  for (auto _ : state) {
    SyntheticStream s(1, kTotalMessages, 12345, 2);
    while (const char* m = s.next()) {
      clock = reinterpret_cast<const message_hdr_t*>(m)->time_sent;
      sink.quote(m);
    }
    benchmark::DoNotOptimize(clock);
    benchmark::DoNotOptimize(sink.sum);
  }
  setCounters(state, kTotalMessages);
}
BENCHMARK(BM_PlainBaseline)->Unit(benchmark::kMillisecond);

// The merge alone: N streams, one heap step per message.
void BM_MergeOnly(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  int64_t delivered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    DFStreamMplex merge;
    addStreams(merge, streams);
    state.ResumeTiming();
    merge.advance();
    delivered = 0;
    while (const char* m = merge.next()) {
      benchmark::DoNotOptimize(m);
      ++delivered;
    }
  }
  setCounters(state, delivered);
}
BENCHMARK(BM_MergeOnly)->Arg(1)->Arg(16)->Arg(256)->Arg(4096)->Unit(benchmark::kMillisecond);

// The whole replay kernel as the engine wires it: manager loop, merge, distributor, clock at
// priority 5 on all messages and a strategy subscriber at priority 2 on the quote type.
void BM_Replay(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  Sink sink;
  int64_t delivered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto merge = std::make_shared<DFStreamMplex>();
    auto manager = std::make_shared<HistMStreamManager>(merge, timeval_t(kStartSec), timeval_t(kStartSec + 86400));
    auto dist = std::make_shared<EventDistributor>(manager);
    auto clock = std::make_shared<ClockMonitor>(dist, timeval_t(kStartSec));
    dist->subscribeMTypeEvents(kQuote, 2, [&sink](const char* m) { sink.quote(m); });
    addStreams(*merge, streams);
    state.ResumeTiming();
    manager->run(dist.get());
    state.PauseTiming();
    delivered = (kTotalMessages / streams) * streams;
    benchmark::DoNotOptimize(clock->getTime());
    clock.reset();
    dist.reset();
    state.ResumeTiming();
  }
  benchmark::DoNotOptimize(sink.sum);
  setCounters(state, delivered);
}
BENCHMARK(BM_Replay)->Arg(1)->Arg(16)->Arg(256)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
