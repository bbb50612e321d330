#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backtest/DFStream.h"
#include "backtest/HistMStreamManager.h"
#include "replay_fakes.h"

namespace qn {
namespace backtest {
namespace {

using testing_fakes::FakeStream;
using testing_fakes::hdrOf;
using testing_fakes::logTexts;
using testing_fakes::makeMsg;
using testing_fakes::tagOf;

struct At {
  int sec;
  int nsec;
};
struct StreamSpec {
  int number;
  std::vector<At> times;
};
struct OrderCase {
  const char* name;
  std::vector<StreamSpec> streams;
  std::vector<uint64_t> expected;  // stream index * 100 + message index
};

std::shared_ptr<FakeStream> makeStream(size_t index, const std::vector<At>& times) {
  std::vector<std::vector<char>> msgs;
  for (size_t i = 0; i < times.size(); ++i) {
    msgs.push_back(makeMsg(timeval_t(times[i].sec, 0, times[i].nsec), 700, index * 100 + i));
  }
  return std::make_shared<FakeStream>(std::move(msgs));
}

std::vector<uint64_t> drain(DFStreamMplex& merge) {
  std::vector<uint64_t> out;
  merge.advance();
  while (const char* m = merge.next()) out.push_back(tagOf(m));
  return out;
}

TEST(Merge, DeliversByTimeThenBySmallerSignedStreamNumber) {
  const std::vector<OrderCase> cases = {
      {"earlier time first", {{0, {{10, 0}, {30, 0}}}, {1, {{20, 0}}}}, {0, 100, 1}},
      {"equal times by smaller number", {{5, {{10, 0}}}, {2, {{10, 0}}}}, {100, 0}},
      {"derived stream before ordinary", {{0, {{10, 0}}}, {-256, {{10, 0}}}}, {100, 0}},
      {"signed comparison of numbers", {{3, {{10, 0}}}, {-1, {{10, 0}}}, {-300, {{10, 0}}}}, {200, 100, 0}},
      {"derived streams joining latest number first", {{-1, {{10, 0}}}, {-2, {{10, 0}}}, {-3, {{10, 0}}}},
       {200, 100, 0}},
      {"derived streams taking turns",
       {{-5, {{10, 0}, {30, 0}}}, {-9, {{20, 0}}}, {-7, {{10, 0}, {20, 0}, {30, 0}}}, {0, {{20, 0}}}},
       {200, 0, 100, 201, 300, 202, 1}},
      {"nanoseconds decide", {{0, {{10, 8}}}, {1, {{10, 7}}}}, {100, 0}},
      {"a message earlier than the last delivered goes next",
       {{0, {{10, 0}, {5, 0}, {40, 0}}}, {1, {{20, 0}, {30, 0}}}},
       {0, 1, 100, 101, 2}},
      {"equal times within one stream keep stream order", {{0, {{10, 0}, {10, 0}}}, {1, {{10, 0}}}}, {0, 1, 100}},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    DFStreamMplex merge;
    for (size_t i = 0; i < c.streams.size(); ++i) {
      ASSERT_TRUE(merge.add(makeStream(i, c.streams[i].times), c.streams[i].number));
    }
    EXPECT_EQ(drain(merge), c.expected);
  }
}

// A universe of more than 256 bar streams numbers derived streams past 0: among derived
// messages of one time the smaller signed number still goes first, on either side of 0, and any
// derived message before an ordinary one of its time.
TEST(Merge, DerivedStreamsNumberedPastZeroKeepSignedOrder) {
  struct Case {
    const char* name;
    std::vector<int> derived;  // numbers, in the order the streams join
    std::vector<uint64_t> expected;
  };
  const Case cases[] = {
      {"joining upwards", {-2, -1, 0, 1}, {100, 200, 300, 400, 0}},
      {"joining downwards", {1, 0, -1, -2}, {400, 300, 200, 100, 0}},
      {"far apart", {2000000000, -2000000000, -1, 0}, {200, 300, 400, 100, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DFStreamMplex merge;
    ASSERT_TRUE(merge.add(makeStream(0, {{10, 0}})));
    for (size_t i = 0; i < c.derived.size(); ++i) {
      ASSERT_TRUE(merge.addDerived(makeStream(i + 1, {{10, 0}, {20, 0}}), c.derived[i]));
    }
    std::vector<uint64_t> out = drain(merge);
    out.resize(std::min(out.size(), c.expected.size()));
    EXPECT_EQ(out, c.expected);
  }
}

// The order the merge must give: the earliest head of all streams by (time, number), every time.
std::vector<uint64_t> earliestHeadsOrder(const std::vector<std::vector<At>>& times, const std::vector<int>& numbers) {
  std::vector<size_t> next(times.size(), 0);
  std::vector<uint64_t> order;
  for (;;) {
    size_t best = times.size();
    for (size_t i = 0; i < times.size(); ++i) {
      if (next[i] >= times[i].size()) continue;
      if (best == times.size()) {
        best = i;
        continue;
      }
      const At& a = times[i][next[i]];
      const At& b = times[best][next[best]];
      if (a.sec != b.sec ? a.sec < b.sec : a.nsec != b.nsec ? a.nsec < b.nsec : numbers[i] < numbers[best]) best = i;
    }
    if (best == times.size()) return order;
    order.push_back(uint64_t(best) * 100000 + next[best]++);
  }
}

std::vector<uint64_t> mergedOrder(const std::vector<std::vector<At>>& times, const std::vector<int>& numbers) {
  DFStreamMplex merge;
  for (size_t i = 0; i < times.size(); ++i) {
    if (times[i].empty()) continue;
    std::vector<std::vector<char>> msgs;
    for (size_t k = 0; k < times[i].size(); ++k) {
      msgs.push_back(makeMsg(timeval_t(times[i][k].sec, 0, times[i][k].nsec), 700, i * 100000 + k));
    }
    EXPECT_TRUE(merge.add(std::make_shared<FakeStream>(std::move(msgs)), numbers[i]));
  }
  std::vector<uint64_t> out = drain(merge);
  EXPECT_EQ(merge.liveStreams(), 0u);
  return out;
}

// Exchange data come in rounds (each instrument's next quote later than every other one's
// current), with jitter, ties, instruments that skip a round, files out of time order and timers
// far ahead of the data. Whatever the mix, the merge hands out the earliest head of all streams
// by (time, number) every time.
TEST(Merge, HandsOutTheEarliestHeadOfAllStreamsWhateverTheOrderOfArrival) {
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const int streams = pick(1, 40);
    const int period = pick(1, 4);
    std::vector<int> numbers(static_cast<size_t>(streams));
    for (int i = 0; i < streams; ++i) numbers[size_t(i)] = i * 3 + pick(0, 2) - (pick(0, 9) == 0 ? 300 : 0);
    std::shuffle(numbers.begin(), numbers.end(), rng);
    std::vector<std::vector<At>> times(static_cast<size_t>(streams));
    for (int i = 0; i < streams; ++i) {
      int sec = 1000 + pick(0, 2 * period);
      const int count = pick(0, 30);
      // Some streams are daily timers: a message or two far ahead of everything else.
      const bool timer = pick(0, 7) == 0;
      for (int k = 0; k < count; ++k) {
        const int roll = pick(0, 19);
        if (timer) {
          sec += 40 * period + pick(0, 60);
        } else if (roll == 0) {
          sec -= pick(1, 3 * period);  // a file out of time order
        } else if (roll < 3) {
          sec += 2 * period;  // skips a round
        } else if (roll < 5) {
          sec += 0;  // another message of the same time
        } else {
          sec += period;
        }
        times[size_t(i)].push_back({sec, roll < 8 ? 0 : pick(0, 2) * 100});
      }
    }
    ASSERT_EQ(mergedOrder(times, numbers), earliestHeadsOrder(times, numbers));
  }
}

// A derived stream fed during the replay: messages queued by the test, the one handed out kept
// alive until the next call. It rests in the merge when dry and is woken when fed again.
class FedStream final : public IHistMStream {
 public:
  const char* next() override {
    if (queue_.empty()) return nullptr;
    out_ = std::move(queue_.front());
    queue_.erase(queue_.begin());
    return out_.data();
  }
  bool advance() override { return !queue_.empty(); }
  void outOfManagerControl() override { inMerge = false; }
  void feed(std::vector<char> msg) { queue_.push_back(std::move(msg)); }
  bool inMerge = false;

 private:
  std::vector<std::vector<char>> queue_;
  std::vector<char> out_;
};

// The ordinary streams' messages in the order of their earliest heads, and after any of them the
// derived messages made while it was delivered, at its time: by the derived streams' numbers. Over
// many seeds: few streams and many, in rounds and in bursts of one stream, ties, streams running
// out, derived streams resting between their messages and woken again, several at one delivery.
TEST(Merge, DerivedMessagesFollowTheirSourceInAnyMixOfStreams) {
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const int streams = pick(1, 40);
    const bool bursts = pick(0, 1) == 0;
    std::vector<int> numbers(static_cast<size_t>(streams));
    for (int i = 0; i < streams; ++i) numbers[size_t(i)] = i;
    std::shuffle(numbers.begin(), numbers.end(), rng);
    std::vector<std::vector<At>> times(static_cast<size_t>(streams));
    for (int i = 0; i < streams; ++i) {
      int sec = 1000 + pick(0, 3);
      const int count = pick(0, 40);
      for (int k = 0; k < count; ++k) {
        // In bursts a stream's next message often comes before every other stream's.
        sec += bursts ? (pick(0, 3) == 0 ? pick(1, 20) : 0) : pick(0, 2);
        times[size_t(i)].push_back({sec, bursts ? k : pick(0, 1)});
      }
      // In time order, so that what a message makes goes before its stream's next one.
      std::sort(times[size_t(i)].begin(), times[size_t(i)].end(),
                [](const At& a, const At& b) { return a.sec != b.sec ? a.sec < b.sec : a.nsec < b.nsec; });
    }
    const std::vector<uint64_t> plain = earliestHeadsOrder(times, numbers);

    DFStreamMplex merge;
    for (size_t i = 0; i < times.size(); ++i) {
      if (times[i].empty()) continue;
      std::vector<std::vector<char>> msgs;
      for (size_t k = 0; k < times[i].size(); ++k) {
        msgs.push_back(makeMsg(timeval_t(times[i][k].sec, 0, times[i][k].nsec), 700, i * 100000 + k));
      }
      merge.add(std::make_shared<FakeStream>(std::move(msgs)), numbers[i]);
    }
    std::vector<std::shared_ptr<FedStream>> derived;
    std::vector<int> derivedNumbers;
    for (int d = pick(1, 4); d > 0; --d) {
      derived.push_back(std::make_shared<FedStream>());
      derivedNumbers.push_back(merge.takeDerivedNumber());
    }
    std::vector<uint64_t> expected;
    std::vector<uint64_t> got;
    uint64_t made = 0;
    merge.advance();
    while (const char* m = merge.next()) {
      const uint64_t tag = tagOf(m);
      got.push_back(tag);
      if (tag >= 90000000) continue;  // a derived message
      expected.push_back(tag);
      // Each derived stream makes a message of this one's time, or not; the lower numbers first.
      std::vector<uint64_t> fed;
      for (size_t d = 0; d < derived.size(); ++d) {
        if (pick(0, 2) != 0) continue;
        const uint64_t mine = 90000000 + made++;
        derived[d]->feed(makeMsg(hdrOf(m).time_sent, 701, mine));
        fed.push_back(mine);
        if (!derived[d]->inMerge) {
          if (!merge.wake(derivedNumbers[d])) merge.addDerived(derived[d], derivedNumbers[d]);
          derived[d]->inMerge = true;
        }
      }
      expected.insert(expected.end(), fed.begin(), fed.end());
    }
    ASSERT_EQ(got, expected);
    EXPECT_EQ(got.size(), plain.size() + made);
    std::vector<uint64_t> plainGot;
    for (uint64_t t : got) {
      if (t < 90000000) plainGot.push_back(t);
    }
    ASSERT_EQ(plainGot, plain);
  }
}

// A long replay that changes its nature: stretches of clean rounds and stretches of disorder, long
// enough for the merge to give up ordering by rounds and to take it up again, more than once.
TEST(Merge, KeepsTheOrderThroughLongStretchesOfRoundsAndOfDisorder) {
  std::mt19937 rng(7);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const size_t streams = 40;
  std::vector<int> numbers(streams);
  for (size_t i = 0; i < streams; ++i) numbers[i] = static_cast<int>(i);
  std::shuffle(numbers.begin(), numbers.end(), rng);
  std::vector<std::vector<At>> times(streams);
  for (size_t i = 0; i < streams; ++i) {
    int sec = 1000;
    for (int k = 0; k < 6000; ++k) {
      const bool rounds = (k / 1500) % 2 == 0;
      sec += rounds ? 1 : pick(0, 2);
      times[i].push_back({sec, rounds ? int(i) * 7 : pick(0, 999)});
    }
  }
  EXPECT_EQ(mergedOrder(times, numbers), earliestHeadsOrder(times, numbers));
}

// `streams` streams of 1 to 40 messages each, in rounds (seeds other than 3) or in disorder (seed
// 3), every seventh one derived: the streams, their numbers in the merge and their message counts.
std::vector<std::shared_ptr<FakeStream>> mixedStreams(int streams, uint32_t seed, std::vector<int>& numbers,
                                                      std::vector<size_t>& total) {
  std::mt19937 random(seed);
  std::vector<std::shared_ptr<FakeStream>> all;
  for (int i = 0; i < streams; ++i) {
    const bool rounds = seed != 3;
    std::vector<At> times;
    const int n = 1 + int(random() % 40);
    for (int k = 0; k < n; ++k) {
      times.push_back({rounds ? 100 + 10 * k : 100 + int(random() % 200), int(random() % 3)});
    }
    std::sort(times.begin(), times.end(), [](const At& a, const At& b) { return a.sec < b.sec; });
    all.push_back(makeStream(size_t(i), times));
    numbers.push_back(i % 7 == 5 ? kFirstDerivedStreamSeq + i : i);
    total.push_back(size_t(n));
  }
  return all;
}

// Once the merge has run dry, the next of `all` not yet added joins it; false when none is left.
bool joinNext(DFStreamMplex& merge, const std::vector<std::shared_ptr<FakeStream>>& all,
              const std::vector<int>& numbers, size_t& added) {
  if (added == all.size()) return false;
  merge.add(all[added], numbers[added]);
  ++added;
  merge.advance();
  return true;
}

// The memo handed out with a message is its own stream's: what was written with a stream's last
// message is there at its next one, and a stream that takes the place of one that ran out finds
// it blank. Streams in rounds and in disorder, few and many, ordinary and derived, and streams
// joining half-way while others have left.
TEST(Merge, HandedOutMemoIsTheStreamsOwnAndBlankForANewcomer) {
  for (const int streams : {3, 40}) {
    for (const uint32_t seed : {1u, 2u, 3u}) {
      std::vector<int> numbers;
      std::vector<size_t> total;
      const std::vector<std::shared_ptr<FakeStream>> all = mixedStreams(streams, seed, numbers, total);
      DFStreamMplex merge;
      const size_t firstBatch = all.size() / 2;
      for (size_t i = 0; i < firstBatch; ++i) merge.add(all[i], numbers[i]);
      std::vector<bool> met(all.size(), false);
      size_t delivered = 0;
      size_t added = firstBatch;
      merge.advance();
      EXPECT_EQ(merge.handedOutMemo(), nullptr);
      for (;;) {
        const char* m = merge.next();
        if (m == nullptr) {
          EXPECT_EQ(merge.handedOutMemo(), nullptr);
          if (!joinNext(merge, all, numbers, added)) break;
          continue;
        }
        const size_t stream = size_t(tagOf(m) / 100);
        StreamMemo* memo = merge.handedOutMemo();
        ASSERT_NE(memo, nullptr);
        if (met[stream]) {
          EXPECT_EQ(memo->owner, 7u) << "stream " << stream;
          EXPECT_EQ(memo->key, stream) << "stream " << stream;
        } else {
          EXPECT_EQ(memo->owner, 0u) << "stream " << stream;
        }
        met[stream] = true;
        memo->owner = 7;
        memo->key = stream;
        // The rest join one by one, some after streams have run out and left their places.
        if (++delivered % 8 == 0 && added < all.size()) {
          merge.add(all[added], numbers[added]);
          ++added;
        }
      }
      EXPECT_EQ(std::count(met.begin(), met.end(), true), streams);
    }
  }
}

// A consumer's hints are fetched while the message before its stream's next one is delivered:
// at each step, the hints of the stream whose message comes next (the top's own next aside). A
// stream that has not written any has none fetched; a merge whose consumers never asked fetches
// none at all, and one with fewer streams holding a message than hintsFrom() takes none.
TEST(Merge, HintsFetchedAheadAreThoseOfTheStreamHandedOutNext) {
  struct Case {
    size_t from;  // hintsFrom(); 0 for the default
    bool taken;
  };
  for (const Case c : {Case{1, true}, Case{4, false}, Case{0, false}}) {
    const std::string where = "hints from " + std::to_string(c.from);
    DFStreamMplex merge;
    if (c.from != 0) merge.hintsFrom(c.from);
    merge.add(makeStream(0, {{10, 0}, {30, 0}, {50, 0}}), 0);
    merge.add(makeStream(1, {{20, 0}, {40, 0}}), 1);
    merge.add(makeStream(2, {{25, 0}, {45, 0}, {60, 0}}), 2);
    // The stream delivered at each step and the one whose hints are fetched meanwhile (-1: none).
    const std::vector<std::pair<int, int>> steps = {{0, 1}, {1, 2}, {2, 0}, {0, 1},
                                                    {1, 2}, {2, 0}, {0, 2}, {2, -1}};
    char marker[3] = {};
    std::vector<bool> wrote(3, false);
    merge.advance();
    for (size_t i = 0; i < steps.size(); ++i) {
      const char* m = merge.next();
      ASSERT_NE(m, nullptr) << "step " << i << ", " << where;
      const int stream = int(tagOf(m) / 100);
      EXPECT_EQ(stream, steps[i].first) << "step " << i << ", " << where;
      const StreamHints* fetched = merge.hintsFetchedAhead();
      if (i == 0 || !c.taken || steps[i].second < 0) {
        EXPECT_EQ(fetched, nullptr) << "step " << i << ", " << where;
      } else {
        ASSERT_NE(fetched, nullptr) << "step " << i << ", " << where;
        const int next = steps[i].second;
        EXPECT_EQ(fetched->lines[0], wrote[size_t(next)] ? &marker[next] : nullptr) << "step " << i;
      }
      StreamHints* mine = merge.handedOutHints(5);
      if (!c.taken) {
        EXPECT_EQ(mine, nullptr) << "step " << i << ", " << where;
        continue;
      }
      ASSERT_NE(mine, nullptr);
      mine->lines[0] = &marker[stream];
      wrote[size_t(stream)] = true;
    }
    EXPECT_EQ(merge.next(), nullptr);
    EXPECT_EQ(merge.handedOutHints(5), nullptr);
    EXPECT_EQ(merge.hintsFetchedAhead(), nullptr);
  }
}

// The rules of the hints: a stream's hints are its own, kept from one of its messages to the
// next; the first writer holds them and another writer is refused; a stream that takes the place
// of one that ran out starts without any; and what is fetched ahead is always the hints of a
// stream still holding a message, written by that stream's writer. Few streams and many (in
// rounds and in disorder), ordinary and derived, streams joining half-way while others have left.
TEST(Merge, HintsAreTheirStreamsOwnHeldByTheirFirstWriterAndBlankForANewcomer) {
  constexpr uint32_t kWriter = 3;
  constexpr uint32_t kOther = 9;
  for (const int streams : {3, 40}) {
    for (const uint32_t seed : {1u, 2u, 3u}) {
      std::vector<int> numbers;
      std::vector<size_t> total;
      const std::vector<std::shared_ptr<FakeStream>> all = mixedStreams(streams, seed, numbers, total);
      // Every fourth stream's hints are the other writer's.
      auto writerOf = [](size_t stream) { return stream % 4 == 1 ? kOther : kWriter; };
      auto otherOf = [&](size_t stream) { return writerOf(stream) == kWriter ? kOther : kWriter; };
      std::vector<char> marker(all.size());
      std::vector<size_t> delivered(all.size(), 0);
      DFStreamMplex merge;
      merge.hintsFrom(1);
      const size_t firstBatch = all.size() / 2;
      for (size_t i = 0; i < firstBatch; ++i) merge.add(all[i], numbers[i]);
      size_t added = firstBatch;
      size_t steps = 0;
      size_t fetchedOwned = 0;
      merge.advance();
      for (;;) {
        const char* m = merge.next();
        if (m == nullptr) {
          if (!joinNext(merge, all, numbers, added)) break;
          continue;
        }
        const size_t stream = size_t(tagOf(m) / 100);
        const std::string where = "stream " + std::to_string(stream) + ", seed " + std::to_string(seed);
        if (const StreamHints* fetched = merge.hintsFetchedAhead()) {
          if (fetched->lines[0] != nullptr) {
            ++fetchedOwned;
            const size_t of = size_t(static_cast<const char*>(fetched->lines[0]) - marker.data());
            ASSERT_LT(of, all.size()) << where;
            EXPECT_NE(of, stream) << where;
            EXPECT_LT(delivered[of], total[of]) << "hints of a stream without a message, " << where;
            EXPECT_EQ(fetched->owner, writerOf(of)) << where;
          }
        }
        StreamHints* hints = merge.handedOutHints(writerOf(stream));
        ASSERT_NE(hints, nullptr) << where;
        EXPECT_EQ(hints->owner, writerOf(stream)) << where;
        if (delivered[stream] == 0) {
          for (const void* line : hints->lines) EXPECT_EQ(line, nullptr) << "a newcomer's hints, " << where;
          hints->lines[0] = &marker[stream];
          hints->lines[StreamHints::kLines - 1] = &marker[stream];
        } else {
          EXPECT_EQ(hints->lines[0], &marker[stream]) << where;
          EXPECT_EQ(hints->lines[StreamHints::kLines - 1], &marker[stream]) << where;
        }
        EXPECT_EQ(merge.handedOutHints(otherOf(stream)), nullptr) << where;
        ++delivered[stream];
        // The rest join one by one, some after streams have run out and left their places.
        if (++steps % 8 == 0 && added < all.size()) {
          merge.add(all[added], numbers[added]);
          ++added;
        }
      }
      EXPECT_EQ(delivered, total);
      EXPECT_GT(fetchedOwned, steps / 4) << "seed " << seed;
    }
  }
}

TEST(Merge, FirstNextHandsOutEarliestWithoutRetiringIt) {
  DFStreamMplex merge;
  auto s = makeStream(0, {{10, 0}, {20, 0}});
  merge.add(s, 0);
  ASSERT_TRUE(merge.advance());
  EXPECT_EQ(s->nextCalls, 1);
  const char* first = merge.next();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(tagOf(first), 0u);
  EXPECT_EQ(s->nextCalls, 1);
  EXPECT_EQ(tagOf(merge.next()), 1u);
  EXPECT_EQ(s->nextCalls, 2);
}

TEST(Merge, StreamThatRunsOutIsToldExactlyOnce) {
  DFStreamMplex merge;
  auto a = makeStream(0, {{10, 0}, {30, 0}});
  auto b = makeStream(1, {{20, 0}});
  merge.add(a, 0);
  merge.add(b, 1);
  EXPECT_EQ(drain(merge).size(), 3u);
  EXPECT_EQ(merge.next(), nullptr);
  EXPECT_EQ(a->outCalls, 1);
  EXPECT_EQ(b->outCalls, 1);
  EXPECT_EQ(merge.liveStreams(), 0u);
}

TEST(Merge, AddRefusesStreamWithoutDataWithErrorLine) {
  DFStreamMplex merge;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(merge.add(makeStream(0, {}), 0));
  EXPECT_EQ(logTexts(testing::internal::GetCapturedStderr()), std::vector<std::string>{"create stream fail. "});
  EXPECT_FALSE(merge.advance());
  EXPECT_EQ(merge.next(), nullptr);
}

// A stream that claims data but has none on its first fetch.
class EmptyOnFetch final : public IHistMStream {
 public:
  const char* next() override { return nullptr; }
  bool advance() override { return true; }
  void outOfManagerControl() override { ++outCalls; }
  int outCalls = 0;
};

TEST(Merge, StreamEmptyOnFirstFetchIsDroppedSilently) {
  DFStreamMplex merge;
  auto s = std::make_shared<EmptyOnFetch>();
  EXPECT_TRUE(merge.add(s, 0));
  EXPECT_FALSE(merge.advance());
  EXPECT_EQ(s->outCalls, 0);
  EXPECT_EQ(s.use_count(), 1);
}

class Recorder final : public IMStreamCallback {
 public:
  void onMessage(const char* msg) override {
    tags.push_back(tagOf(msg));
    if (hook) hook(msg);
  }
  void onDerived(const char* msg) override {
    derivedTags.push_back(tagOf(msg));
    onMessage(msg);
  }
  std::vector<uint64_t> tags;
  std::vector<uint64_t> derivedTags;  // of the messages delivered as derived ones
  std::function<void(const char*)> hook;
};

struct ManagerFixture : testing::Test {
  std::shared_ptr<DFStreamMplex> merge = std::make_shared<DFStreamMplex>();
  HistMStreamManager manager{merge, timeval_t(1), timeval_t(1000)};
  Recorder rec;

  std::shared_ptr<FakeStream> addReader(const std::vector<int>& secs, uint64_t firstTag) {
    std::vector<std::vector<char>> msgs;
    for (size_t i = 0; i < secs.size(); ++i) msgs.push_back(makeMsg(timeval_t(secs[i]), 700, firstTag + i));
    auto s = std::make_shared<FakeStream>(std::move(msgs));
    merge->add(s);
    return s;
  }
  void inject(int sec, uint64_t tag) { manager.inject(makeMsg(timeval_t(sec), 65536, tag).data()); }
};

TEST_F(ManagerFixture, RunOnEmptyMergeLogsNoDataAndDeliversNothing) {
  testing::internal::CaptureStdout();
  manager.run(&rec);
  EXPECT_EQ(logTexts(testing::internal::GetCapturedStdout()), std::vector<std::string>{"there's no data"});
  EXPECT_TRUE(rec.tags.empty());
}

TEST_F(ManagerFixture, StreamAddedDuringDeliveryJoinsAfterIt) {
  addReader({10, 20}, 0);
  std::shared_ptr<FakeStream> late;
  rec.hook = [&](const char* msg) {
    if (tagOf(msg) != 0) return;
    late = std::make_shared<FakeStream>(std::vector<std::vector<char>>{makeMsg(timeval_t(5), 700, 50)});
    merge->add(late);
    EXPECT_EQ(rec.tags.size(), 1u);
  };
  manager.run(&rec);
  EXPECT_EQ(rec.tags, (std::vector<uint64_t>{0, 50, 1}));
}

TEST_F(ManagerFixture, ExceptionEndsReplayAndNextRunResumesAfterFailedMessage) {
  addReader({10, 20, 30}, 0);
  rec.hook = [](const char* msg) {
    if (tagOf(msg) == 1) throw std::runtime_error("boom");
  };
  testing::internal::CaptureStderr();
  manager.run(&rec);
  EXPECT_EQ(logTexts(testing::internal::GetCapturedStderr()),
            std::vector<std::string>{"stream run occur exception: boom"});
  EXPECT_EQ(rec.tags, (std::vector<uint64_t>{0, 1}));
  rec.hook = nullptr;
  manager.run(&rec);
  EXPECT_EQ(rec.tags, (std::vector<uint64_t>{0, 1, 2}));
}

// A reader that fails to read its next record leaves the merge; the next run starts with the
// message that was due next instead of dropping it unseen.
class FailingStream final : public IHistMStream {
 public:
  explicit FailingStream(std::vector<char> first) : first_(std::move(first)) {}
  const char* next() override {
    if (calls_++ == 0) return first_.data();
    throw std::runtime_error("read failed");
  }
  bool advance() override { return true; }

 private:
  std::vector<char> first_;
  int calls_ = 0;
};

TEST_F(ManagerFixture, StreamFailingToRefillLeavesAndTheNextRunMissesNothing) {
  merge->add(std::make_shared<FailingStream>(makeMsg(timeval_t(10), 700, 0)));
  addReader({20, 40}, 50);
  testing::internal::CaptureStderr();
  manager.run(&rec);
  EXPECT_EQ(logTexts(testing::internal::GetCapturedStderr()),
            std::vector<std::string>{"stream run occur exception: read failed"});
  EXPECT_EQ(rec.tags, (std::vector<uint64_t>{0}));
  manager.run(&rec);
  EXPECT_EQ(rec.tags, (std::vector<uint64_t>{0, 50, 51}));
}

TEST_F(ManagerFixture, ExceptionOfOtherTypePassesThroughRun) {
  addReader({10}, 0);
  rec.hook = [](const char*) { throw 42; };
  EXPECT_THROW(manager.run(&rec), int);
}

TEST_F(ManagerFixture, InjectAcceptsWindowBoundsAndRefusesOneMicrosecondOutside) {
  struct Case {
    timeval_t t;
    bool accepted;
  };
  const Case cases[] = {{timeval_t(1), true},
                        {timeval_t(1000), true},
                        {timeval_t(0, 999999), false},
                        {timeval_t(1000, 1), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t.toString());
    auto m = std::make_shared<DFStreamMplex>();
    HistMStreamManager mgr(m, timeval_t(1), timeval_t(1000));
    testing::internal::CaptureStderr();
    mgr.inject(makeMsg(c.t, 65536, 9).data());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(m->advance(), c.accepted);
    EXPECT_EQ(err.empty(), c.accepted);
  }
}

TEST(Inject, RefusalLogLineNamesTimeAndWindowInLocalTime) {
  // 2024-01-02 09:30:00 and 15:00:00 in Shanghai.
  const timeval_t start(1704159000), end(1704178800);
  auto m = std::make_shared<DFStreamMplex>();
  HistMStreamManager mgr(m, start, end);
  testing::internal::CaptureStderr();
  mgr.inject(makeMsg(timeval_t(1704178801), 65536, 9).data());
  EXPECT_EQ(logTexts(testing::internal::GetCapturedStderr()),
            std::vector<std::string>{"HistMStreamManager::inject: message timestamp 2024-01-02 15:00:01 not within "
                                     "start and end time range [2024-01-02 09:30:00,2024-01-02 15:00:00]"});
}

TEST_F(ManagerFixture, ReaderMessageOfSameTimeGoesBeforeInjectedOne) {
  addReader({10, 10, 20}, 0);
  rec.hook = [&](const char* msg) {
    if (tagOf(msg) == 0) inject(10, 100);
  };
  manager.run(&rec);
  EXPECT_EQ(rec.tags, (std::vector<uint64_t>{0, 1, 100, 2}));
}

TEST_F(ManagerFixture, SameTimeInjectionsOfOneDeliveryComeOutInInjectionOrder) {
  addReader({10, 20}, 0);
  rec.hook = [&](const char* msg) {
    if (tagOf(msg) != 0) return;
    inject(15, 101);
    inject(15, 102);
    inject(15, 103);
  };
  manager.run(&rec);
  EXPECT_EQ(rec.tags, (std::vector<uint64_t>{0, 101, 102, 103, 1}));
  // None had a stream to join: each waited for the merge in a stream of its own.
  EXPECT_EQ(merge->streamsNumbered(), 4);
}

TEST_F(ManagerFixture, LaterInjectionsJoinTheExistingInMemoryStream) {
  addReader({10, 11, 12, 30}, 0);
  rec.hook = [&](const char* msg) {
    switch (tagOf(msg)) {
      case 0: inject(20, 101); break;
      case 1: inject(20, 102); inject(25, 104); break;
      case 2: inject(20, 103); break;
      default: break;
    }
  };
  manager.run(&rec);
  EXPECT_EQ(rec.tags, (std::vector<uint64_t>{0, 1, 2, 101, 102, 103, 104, 3}));
  EXPECT_EQ(merge->streamsNumbered(), 2);
}

// Two in-memory streams whose order in the merge is the reverse of their numbers. P is injected
// at T while the newer stream leads the merge; Q at T once the older stream leads it. Whichever
// stream the merge happens to show first, injection order must stay delivery order.
TEST_F(ManagerFixture, EqualTimeInjectionsKeepInjectionOrderAcrossInMemoryStreams) {
  addReader({1, 2, 100}, 0);
  rec.hook = [&](const char* msg) {
    switch (tagOf(msg)) {
      case 0: inject(20, 201); inject(10, 202); break;  // streams numbered 1 (at 20) and 2 (at 10)
      case 1: inject(50, 203); break;                   // P
      case 201: inject(50, 204); break;                 // Q, while stream 1 leads the merge
      default: break;
    }
  };
  manager.run(&rec);
  EXPECT_EQ(rec.tags, (std::vector<uint64_t>{0, 1, 202, 201, 203, 204, 2}));
  EXPECT_EQ(merge->streamsNumbered(), 3);
}

// A stream that serves the messages queued into it, as the streams derived from raw market data
// do. One that leaves joins again with add() under its own number; one that rests in the merge
// between its messages comes back through wake() (addDerived the first time).
class SelfFeedingStream final : public IHistMStream {
 public:
  enum Join { kAdd, kRest };
  SelfFeedingStream(int number, Join join) : number(number), join(join) {}
  const char* next() override {
    if (failNext) {
      failNext = false;
      throw std::runtime_error("derived stream failed");
    }
    if (onFetch) onFetch();
    if (queue.empty()) return nullptr;
    current = queue.front();
    queue.erase(queue.begin());
    return current.data();
  }
  bool advance() override { return !queue.empty(); }
  void outOfManagerControl() override { inMerge = false; }
  void enqueue(DFStreamMplex& merge, const std::shared_ptr<SelfFeedingStream>& self, std::vector<char> msg) {
    queue.push_back(std::move(msg));
    if (inMerge) return;
    if (join == kAdd) {
      inMerge = merge.add(self, number);
    } else {
      if (!merge.wake(number)) merge.addDerived(self, number);
      inMerge = true;
    }
  }
  const int number;
  const Join join;
  bool inMerge = false;
  bool failNext = false;  // the next call of next() throws
  std::function<void()> onFetch;  // called at every next() that does not throw
  std::vector<std::vector<char>> queue;
  std::vector<char> current;
};

TEST_F(ManagerFixture, DerivedMessageOfSameTimeComesRightAfterItsSourceAgainAndAgain) {
  addReader({10, 10, 10}, 0);
  auto derived = std::make_shared<SelfFeedingStream>(-256, SelfFeedingStream::kAdd);
  rec.hook = [&](const char* msg) {
    if (tagOf(msg) < 100) derived->enqueue(*merge, derived, makeMsg(hdrOf(msg).time_sent, 308, 100 + tagOf(msg)));
  };
  manager.run(&rec);
  EXPECT_EQ(rec.tags, (std::vector<uint64_t>{0, 100, 1, 101, 2, 102}));
  EXPECT_FALSE(derived->inMerge);
}

// The messages of streams joined through addDerived reach the callback as derived ones, whichever
// way the merge hands them out: at once (one message made of the raw one) or from its list of
// derived streams (two). Every other stream's reach it as they are, a stream of a negative number
// joined with add() among them.
TEST_F(ManagerFixture, MessagesOfDerivedStreamsAloneAreDeliveredAsDerived) {
  addReader({10, 20}, 0);
  auto resting = std::make_shared<SelfFeedingStream>(-256, SelfFeedingStream::kRest);
  auto leaving = std::make_shared<SelfFeedingStream>(-255, SelfFeedingStream::kAdd);
  rec.hook = [&](const char* msg) {
    const uint64_t tag = tagOf(msg);
    if (tag >= 100) return;
    const timeval_t t = hdrOf(msg).time_sent;
    resting->enqueue(*merge, resting, makeMsg(t, 308, 100 + 10 * tag));
    if (tag == 1) resting->enqueue(*merge, resting, makeMsg(t, 308, 101 + 10 * tag));
    if (tag == 0) leaving->enqueue(*merge, leaving, makeMsg(t, 309, 200));
  };
  manager.run(&rec);
  EXPECT_EQ(rec.tags, (std::vector<uint64_t>{0, 100, 200, 1, 110, 111}));
  EXPECT_EQ(rec.derivedTags, (std::vector<uint64_t>{100, 110, 111}));
}

// One resting stream brought back by a raw message with what it made of it: its message goes
// where the merge order puts it, whether it is handed out at once or waits among the others, and
// while it is out it counts as a live stream, so that a replay ended by an exception in its
// delivery goes on with that stream at the next run.
TEST_F(ManagerFixture, ResumedStreamsMessageGoesWhereTheMergeOrderPutsIt) {
  constexpr uint64_t kNone = ~uint64_t(0);
  struct Case {
    const char* name;
    std::vector<int> secs;       // of the reader's messages, tagged from 0
    int after;                   // seconds from the raw message to what the stream makes of it
    int perRaw;                  // messages made of each raw one, tagged 100 + 10 * raw + k
    uint64_t failOn;             // the delivery of this tag throws once (kNone: none)
    std::vector<uint64_t> expected;
    std::vector<size_t> live;    // liveStreams() during each delivery of the first run (empty: unchecked)
  };
  const Case cases[] = {
      {"at the raw message's time", {10, 20, 30}, 0, 1, kNone, {0, 100, 1, 110, 2, 120}, {1, 2, 1, 2, 1, 1}},
      {"at the time of the next raw message", {10, 10, 10}, 0, 1, kNone, {0, 100, 1, 110, 2, 120}, {}},
      {"later than the next raw message", {10, 20, 30}, 15, 1, kNone, {0, 1, 100, 2, 110, 120}, {}},
      {"two at once", {10, 20}, 0, 2, kNone, {0, 100, 101, 1, 110, 111}, {1, 2, 2, 1, 1, 1}},
      {"the last one failing in its delivery", {10}, 0, 1, 100, {0, 100}, {}},
      {"one failing in its delivery with another behind it", {10, 20}, 0, 2, 100, {0, 100, 101, 1, 110, 111}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    merge = std::make_shared<DFStreamMplex>();
    HistMStreamManager mgr{merge, timeval_t(1), timeval_t(1000)};
    Recorder out;
    std::vector<size_t> live;
    std::vector<std::vector<char>> msgs;
    for (size_t i = 0; i < c.secs.size(); ++i) msgs.push_back(makeMsg(timeval_t(c.secs[i]), 700, i));
    merge->add(std::make_shared<FakeStream>(std::move(msgs)));
    auto derived = std::make_shared<SelfFeedingStream>(kFirstDerivedStreamSeq, SelfFeedingStream::kRest);
    bool failed = false;
    out.hook = [&](const char* msg) {
      live.push_back(merge->liveStreams());
      const uint64_t tag = tagOf(msg);
      if (tag < 100) {
        for (int k = 0; k < c.perRaw; ++k) {
          const timeval_t at(hdrOf(msg).time_sent.sec + c.after);
          derived->enqueue(*merge, derived, makeMsg(at, 1000, 100 + 10 * tag + uint64_t(k)));
        }
      }
      if (tag == c.failOn && !failed) {
        failed = true;
        throw std::runtime_error("delivery failed");
      }
    };
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    mgr.run(&out);
    if (!c.live.empty()) {
      EXPECT_EQ(live, c.live);
    }
    if (c.failOn != kNone) mgr.run(&out);
    EXPECT_EQ(logTexts(testing::internal::GetCapturedStdout()), std::vector<std::string>{});
    EXPECT_EQ(logTexts(testing::internal::GetCapturedStderr()),
              c.failOn != kNone ? std::vector<std::string>{"stream run occur exception: delivery failed"}
                                : std::vector<std::string>{});
    EXPECT_EQ(out.tags, c.expected);
    EXPECT_EQ(merge->liveStreams(), 0u);
    EXPECT_FALSE(derived->inMerge);
  }
}

// Derived streams brought back in one delivery, the second of which fails to produce its
// message: it leaves the merge and the replay ends with the line of its exception. The next run
// goes on with the others, each message delivered once, none lost.
TEST_F(ManagerFixture, DerivedStreamFailingOnItsReturnLeavesAndTheOthersGoOn) {
  addReader({10, 20, 30}, 0);
  std::vector<std::shared_ptr<SelfFeedingStream>> derived;
  for (int k = 0; k < 3; ++k) derived.push_back(std::make_shared<SelfFeedingStream>(kFirstDerivedStreamSeq + k, SelfFeedingStream::kRest));
  rec.hook = [&](const char* msg) {
    const uint64_t raw = tagOf(msg);
    if (raw >= 3) return;
    const int sec = hdrOf(msg).time_sent.sec;
    for (int k = 0; k < 3; ++k) {
      derived[size_t(k)]->enqueue(*merge, derived[size_t(k)], makeMsg(timeval_t(sec), 1000, 100 + raw * 10 + uint64_t(k)));
    }
    if (raw == 1) derived[1]->failNext = true;
  };
  testing::internal::CaptureStderr();
  manager.run(&rec);
  EXPECT_EQ(logTexts(testing::internal::GetCapturedStderr()),
            std::vector<std::string>{"stream run occur exception: derived stream failed"});
  manager.run(&rec);
  // Stream 1 is gone from its failure on; what it was handed later stays with it.
  EXPECT_EQ(rec.tags, (std::vector<uint64_t>{0, 100, 101, 102, 1, 110, 112, 2, 120, 122}));
}

// A stream that fails on its first fetch, as a reader whose first file cannot be read.
class FailsOnFirstFetch final : public IHistMStream {
 public:
  const char* next() override { throw std::runtime_error("first fetch failed"); }
  bool advance() override { return true; }
  void outOfManagerControl() override { ++outCalls; }
  int outCalls = 0;
};

// Streams that join the merge in one batch during a delivery (readers, a derived stream, an
// injected message), one of which fails on its first fetch wherever it stands in the batch: it
// leaves untold and the replay ends with its line; the others keep their place, so the next run
// delivers every one of their messages in merge order, and the derived stream, told when it runs
// dry, comes back with its next message.
TEST_F(ManagerFixture, StreamFailingOnItsFirstFetchCostsTheRestOfItsBatchNothing) {
  struct Case {
    const char* name;
    size_t failingAt;  // where the failing stream stands among the five joiners
  };
  const Case cases[] = {{"first", 0}, {"second", 1}, {"in the middle", 2}, {"last", 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("failing stream ") + c.name);
    merge = std::make_shared<DFStreamMplex>();
    HistMStreamManager mgr{merge, timeval_t(1), timeval_t(1000)};
    Recorder out;
    addReader({10, 20, 30}, 0);
    auto failing = std::make_shared<FailsOnFirstFetch>();
    auto derived = std::make_shared<SelfFeedingStream>(kFirstDerivedStreamSeq, SelfFeedingStream::kAdd);
    out.hook = [&](const char* msg) {
      if (tagOf(msg) == 1) derived->enqueue(*merge, derived, makeMsg(timeval_t(25), 1000, 71));
      if (tagOf(msg) != 0) return;
      const std::vector<std::function<void()>> joiners = {
          [&] { addReader({15, 35}, 50); },
          [&] { addReader({16}, 60); },
          [&] { derived->enqueue(*merge, derived, makeMsg(timeval_t(17), 1000, 70)); },
          [&] { mgr.inject(makeMsg(timeval_t(18), 65536, 80).data()); },
          [&] { addReader({19}, 90); },
      };
      for (size_t k = 0; k <= joiners.size(); ++k) {
        if (k == c.failingAt) merge->add(failing);
        if (k < joiners.size()) joiners[k]();
      }
    };
    testing::internal::CaptureStderr();
    mgr.run(&out);
    EXPECT_EQ(logTexts(testing::internal::GetCapturedStderr()),
              std::vector<std::string>{"stream run occur exception: first fetch failed"});
    mgr.run(&out);
    EXPECT_EQ(out.tags, (std::vector<uint64_t>{0, 50, 60, 70, 80, 90, 1, 71, 2, 51}));
    EXPECT_EQ(failing->outCalls, 0);
    EXPECT_EQ(failing.use_count(), 1);
    EXPECT_EQ(merge->liveStreams(), 0u);
  }
}

// Hundreds of derived streams come back in one delivery in random order, as the bars of a
// universe do at a bar end, at the raw message's time and up to two seconds later, among
// derived messages still waiting from earlier deliveries. The delivered order must be the merge
// order written plainly: the earliest derived message by (time, number) goes first while it is
// not later than the reader's next message.
TEST_F(ManagerFixture, DerivedStreamsComingBackTogetherKeepMergeOrder) {
  constexpr int kStreams = 300;
  constexpr int kRaw = 90;
  std::vector<int> secs;
  for (int i = 0; i < kRaw; ++i) secs.push_back(10 + i / 3);
  addReader(secs, 0);
  std::vector<std::shared_ptr<SelfFeedingStream>> derived;
  for (int k = 0; k < kStreams; ++k) derived.push_back(std::make_shared<SelfFeedingStream>(kFirstDerivedStreamSeq + k, SelfFeedingStream::kRest));

  struct Made {
    int stream;
    int sec;
  };
  std::vector<std::vector<Made>> made(kRaw);  // what the delivery of each raw message made
  std::mt19937 rng(20261214);
  rec.hook = [&](const char* msg) {
    const uint64_t raw = tagOf(msg);
    if (raw >= uint64_t(kRaw)) return;
    std::vector<int> order(kStreams);
    for (int k = 0; k < kStreams; ++k) order[size_t(k)] = k;
    std::shuffle(order.begin(), order.end(), rng);
    // Sometimes one stream, sometimes most of them.
    const size_t wanted = rng() % 3 == 0 ? 1 : size_t(rng() % kStreams);
    for (size_t n = 0; n < order.size() && made[raw].size() < wanted; ++n) {
      const int k = order[n];
      if (derived[size_t(k)]->inMerge) continue;
      const int sec = hdrOf(msg).time_sent.sec + int(rng() % 3);
      derived[size_t(k)]->enqueue(*merge, derived[size_t(k)], makeMsg(timeval_t(sec), 1000, 1000 + raw * 1000 + uint64_t(k)));
      made[raw].push_back(Made{k, sec});
    }
  };
  manager.run(&rec);

  // The same replay, written plainly.
  struct Waiting {
    int sec;
    int stream;
    uint64_t tag;
  };
  std::vector<Waiting> waiting;
  std::vector<uint64_t> expected;
  size_t nextRaw = 0;
  for (;;) {
    auto first = std::min_element(waiting.begin(), waiting.end(), [](const Waiting& a, const Waiting& b) {
      return a.sec != b.sec ? a.sec < b.sec : a.stream < b.stream;
    });
    if (first != waiting.end() && (nextRaw == secs.size() || first->sec <= secs[nextRaw])) {
      expected.push_back(first->tag);
      waiting.erase(first);
    } else if (nextRaw < secs.size()) {
      for (const Made& m : made[nextRaw]) {
        for (const Waiting& w : waiting) ASSERT_NE(w.stream, m.stream) << "a stream made a message while holding one";
        waiting.push_back(Waiting{m.sec, m.stream, 1000 + nextRaw * 1000 + uint64_t(m.stream)});
      }
      expected.push_back(nextRaw++);
    } else {
      break;
    }
  }
  size_t batches = 0;
  for (const auto& m : made) batches += m.size() > 1;
  EXPECT_GT(batches, size_t(kRaw / 3));
  EXPECT_EQ(rec.tags, expected);
  EXPECT_EQ(merge->liveStreams(), 0u);
}

// A resting derived stream brought back alone by a raw message, whose own fetch brings in other
// joiners: a reader added, another resting stream woken, or both. What the fetch brings waits for
// the merge's following step, and every message still comes out in merge order, once.
TEST_F(ManagerFixture, JoinersMadeWhileAWokenStreamIsFetchedKeepMergeOrder) {
  struct Case {
    const char* name;
    bool addReader;  // the fetch adds a reader with messages at 10 (tag 50) and 20 (tag 51)
    bool wakeOther;  // the fetch wakes the other derived stream with a message at 10 (tag 300)
    std::vector<uint64_t> expected;
  };
  const Case cases[] = {
      {"nothing", false, false, {0, 200, 1, 201}},
      {"a reader", true, false, {0, 200, 50, 1, 201, 51}},
      {"another derived stream", false, true, {0, 200, 300, 1, 201}},
      {"both", true, true, {0, 200, 300, 50, 1, 201, 51}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    merge = std::make_shared<DFStreamMplex>();
    HistMStreamManager mgr{merge, timeval_t(1), timeval_t(1000)};
    Recorder out;
    addReader({10, 20}, 0);
    auto first = std::make_shared<SelfFeedingStream>(kFirstDerivedStreamSeq, SelfFeedingStream::kRest);
    auto other = std::make_shared<SelfFeedingStream>(kFirstDerivedStreamSeq + 1, SelfFeedingStream::kRest);
    // Both rest in the merge before the replay's first raw message.
    for (const auto& s : {first, other}) s->enqueue(*merge, s, makeMsg(timeval_t(5), 1000, 90 + uint64_t(s->number & 1)));
    bool armed = false;  // from the raw message tagged 0 on, for one fetch
    first->onFetch = [&] {
      if (!armed) return;
      armed = false;
      if (c.addReader) addReader({10, 20}, 50);
      if (c.wakeOther) other->enqueue(*merge, other, makeMsg(timeval_t(10), 1000, 300));
    };
    out.hook = [&](const char* msg) {
      const uint64_t tag = tagOf(msg);
      if (tag < 2) first->enqueue(*merge, first, makeMsg(hdrOf(msg).time_sent, 1000, 200 + tag));
      if (tag == 0) armed = true;
    };
    mgr.run(&out);
    ASSERT_GE(out.tags.size(), 2u);
    EXPECT_EQ(std::vector<uint64_t>(out.tags.begin() + 2, out.tags.end()), c.expected);
    EXPECT_EQ(merge->liveStreams(), 0u);
  }
}

TEST_F(ManagerFixture, InjectedMessageEarlierThanClockIsDeliveredNext) {
  addReader({10, 20}, 0);
  auto other = addReader({15}, 50);
  rec.hook = [&](const char* msg) {
    if (tagOf(msg) == 0) inject(5, 100);
  };
  manager.run(&rec);
  EXPECT_EQ(rec.tags, (std::vector<uint64_t>{0, 100, 50, 1}));
}

}  // namespace
}  // namespace backtest
}  // namespace qn
