// Bars: the classification of record times against the bar starts of a day, the bar values built
// from running day totals, the bar streams over the sessions of the reference data (night
// session, lunch break, session end, stock day) and a comparison with bars of another service.
#include "backtest/KlineMessageGenerator.h"
#include "backtest/KlineStream.h"
#include "backtest/KlineTimeGuard.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "QNBasic/QNSymbol.h"
#include "derived_rig.h"
#include "support/real_data.h"

namespace qn {
namespace backtest {
namespace {

using qnbt::test::derived::DerivedRig;
using qnbt::test::logTexts;
typedef KlineMessageGenerator::Bar Bar;

timeval_t t(const char* text) { return timeval_t::make_time(text); }

ChinaInstrParser& parser() {
  static ChinaInstrParser p(date_t(20240103, date_t::LOCAL));
  return p;
}

instrument_t cu(int expiry) {
  return instrument_t(stringToSym("FUT_SHFE_cu"), MKT_SHFE, PROD_FUTURE, expiry, 0.0f, RT_NONE, CNY);
}

// One-minute bar starts from..to (inclusive) of 2024-01-03, as the trading-time manager lists them.
void appendStarts(std::deque<timeval_t>& out, const char* from, const char* to, int period = 60) {
  for (timeval_t s = t(from); s <= t(to); s = s + timeval_t(period)) out.push_back(s);
}

struct Generator {
  explicit Generator(const std::deque<timeval_t>& starts, int period = 60, int multiplier = 0)
      : gen(cu(202402), period, parser()) {
    gen.initForTradingDay(date_t(20240103, date_t::LOCAL), starts);
    gen.multiplier = multiplier;
    emit = [this](Bar& bar) { bars.push_back(bar.body); };
  }
  void record(const char* time, double price, unsigned long volume, double turnover = 0, unsigned long oi = 0,
              const instrument_t& instr = cu(202402)) {
    gen.processMarketData(emit, instr, t(time), price, volume, turnover, oi);
  }
  KlineMessageGenerator gen;
  KlineMessageGenerator::EmitFn emit;
  std::vector<msg_data_kline> bars;
};

TEST(KlineGenerator, ClassifiesRecordTimesAroundABreak) {
  std::deque<timeval_t> starts;
  appendStarts(starts, "2024-01-03 11:28:00", "2024-01-03 11:29:00");  // indexes 0, 1; lunch after
  appendStarts(starts, "2024-01-03 13:30:00", "2024-01-03 13:31:00");  // indexes 2, 3; the day's end after
  KlineMessageGenerator gen(cu(202402), 60, parser());
  gen.initForTradingDay(date_t(20240103, date_t::LOCAL), starts);
  const int R = KlineMessageGenerator::PERIOD_RUNNING, C = KlineMessageGenerator::PERIOD_COMPLETE;
  struct Case {
    const char* time;  // ascending: the classification remembers the last time
    int index;
    int status;
  } cases[] = {
      {"2024-01-03 11:20:00", 0, R},         // before the first start: the first bar
      {"2024-01-03 11:28:59.999999", 0, R},  //
      {"2024-01-03 11:29:00", 1, R},         //
      {"2024-01-03 11:30:00", 1, C},         // the end of the last bar before the lunch
      {"2024-01-03 13:28:59", 1, C},         // less than 7200 s after 11:29: still that bar
      {"2024-01-03 13:29:00", 2, R},         // exactly 7200 s: the next session's first bar
      {"2024-01-03 13:30:00", 2, R},         //
      {"2024-01-03 13:31:30", 3, R},         //
      {"2024-01-03 13:32:00", 3, C},         // the last start completes at its end ...
      {"2024-01-03 23:00:00", 3, C},         // ... and keeps every later record
  };
  for (const Case& c : cases) {
    const int64_t packed = gen.getPeriodIdx(t(c.time));
    EXPECT_EQ(KlineMessageGenerator::indexOf(packed), c.index) << c.time;
    EXPECT_EQ(KlineMessageGenerator::statusOf(packed), c.status) << c.time;
  }
}

TEST(KlineGenerator, DiscardsRecordsOutOfTimeOrderWithALogLine) {
  std::deque<timeval_t> starts;
  appendStarts(starts, "2024-01-03 09:00:00", "2024-01-03 09:05:00");
  Generator g(starts);
  g.record("2024-01-03 09:01:10", 100, 10);
  testing::internal::CaptureStderr();
  g.record("2024-01-03 09:00:50", 90, 12, 0, 0, cu(202403));  // another instrument's earlier time: nothing
  EXPECT_TRUE(logTexts(testing::internal::GetCapturedStderr()).empty());
  testing::internal::CaptureStderr();
  g.record("2024-01-03 09:00:50", 90, 12);  // earlier than the instrument's own last record
  const auto lines = logTexts(testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "exchTime: " + t("2024-01-03 09:00:50").toString() +
                          " is less than lastTickTime: " + t("2024-01-03 09:01:10").toString() +
                          ", discard the msg");
  EXPECT_EQ(g.gen.lastTickTime, t("2024-01-03 09:01:10"));
  ASSERT_EQ(g.bars.size(), 1u);  // the 09:00 bar, passed before any record: flat at 0
  EXPECT_DOUBLE_EQ(g.bars[0].close, 0);
  // No bar starts (no sessions that day): every record is ignored.
  Generator none({});
  none.record("2024-01-03 09:01:10", 100, 10);
  none.record("2024-01-03 19:01:10", 100, 20);
  EXPECT_TRUE(none.bars.empty());
}

// A data file out of order must not write a line per record: the first is logged as it comes,
// the count follows when the day ends (the next day's start or the builder's end).
TEST(KlineGenerator, RecordsOutOfTimeOrderAreLoggedOncePerDayWithACount) {
  struct Case {
    int outOfOrder;
    size_t linesAtDayEnd;  // after the first line
  };
  for (const Case& c : {Case{0, 0}, Case{1, 0}, Case{2, 1}, Case{1000, 1}}) {
    SCOPED_TRACE(c.outOfOrder);
    std::deque<timeval_t> starts;
    appendStarts(starts, "2024-01-03 09:00:00", "2024-01-03 09:05:00");
    std::vector<std::string> lines;
    {
      Generator g(starts);
      testing::internal::CaptureStderr();
      g.record("2024-01-03 09:01:10", 100, 10);
      for (int i = 0; i < c.outOfOrder; ++i) g.record("2024-01-03 09:00:50", 90, 12);
      lines = logTexts(testing::internal::GetCapturedStderr());
      EXPECT_EQ(lines.size(), c.outOfOrder > 0 ? 1u : 0u);
      testing::internal::CaptureStderr();
      g.gen.initForTradingDay(date_t(20240104, date_t::LOCAL), starts);
      lines = logTexts(testing::internal::GetCapturedStderr());
      ASSERT_EQ(lines.size(), c.linesAtDayEnd);
      if (c.linesAtDayEnd != 0) {
        std::ostringstream instr;
        instr << g.gen.instrument;
        EXPECT_EQ(lines[0], "bar builder " + instr.str() +
                                " period 60 on trading day 20240103 discarded " + std::to_string(c.outOfOrder) +
                                " records earlier than the record before them");
      }
      // The next day starts counting afresh; its builder's end says the count.
      g.record("2024-01-03 09:01:10", 100, 10);
      testing::internal::CaptureStderr();
      g.record("2024-01-03 09:00:50", 90, 12);
      g.record("2024-01-03 09:00:50", 90, 12);
      EXPECT_EQ(logTexts(testing::internal::GetCapturedStderr()).size(), 1u);
      testing::internal::CaptureStderr();
    }
    lines = logTexts(testing::internal::GetCapturedStderr());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("on trading day 20240104 discarded 2 records"), std::string::npos) << lines[0];
  }
}

// The classification as the rule states it, in whole timeval_t arithmetic: the index of the last
// bar start not later than the record, the next one when the record lies a gap limit or more
// behind that start, complete from the start's end on; discarded when earlier than the last record.
int64_t classifiedByTheRule(const std::deque<timeval_t>& starts, const timeval_t& last, const timeval_t& t,
                            int period) {
  auto pack = [](int32_t index, int32_t status) {
    return (int64_t(status) << 32) | int64_t(uint32_t(index));
  };
  if (t < last) return pack(-1, KlineMessageGenerator::PERIOD_DISCARDED);
  if (starts.empty()) return pack(-1, KlineMessageGenerator::PERIOD_RUNNING);
  if (t < starts.front()) return pack(0, KlineMessageGenerator::PERIOD_RUNNING);
  size_t j = 0;
  while (j + 1 < starts.size() && !(t < starts[j + 1])) ++j;
  const bool lastStart = j + 1 == starts.size();
  if (lastStart || t - starts[j] < timeval_t(7200)) {
    return pack(int32_t(j), starts[j] + timeval_t(period) <= t ? KlineMessageGenerator::PERIOD_COMPLETE
                                                               : KlineMessageGenerator::PERIOD_RUNNING);
  }
  return pack(int32_t(j + 1), KlineMessageGenerator::PERIOD_RUNNING);
}

// Records near every bar start, end and gap limit, and now and then an earlier one, classified
// while the builder passes its bars: whatever shortcut the classification takes, it says what
// the rule says, and the starts it keeps are the ones the rule leaves.
TEST(KlineGenerator, ClassificationFollowsTheRuleAcrossBarsBreaksAndDays) {
  testing::internal::CaptureStderr();  // the records sent back are discarded with a log line
  std::srand(7);
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    const int period = round % 3 == 0 ? 300 : 60;
    std::deque<timeval_t> starts;
    const int sessions = 1 + round % 3;
    timeval_t at = t("2024-01-03 09:00:00");
    for (int s = 0; s < sessions; ++s) {
      const int bars = 1 + std::rand() % 6;
      for (int b = 0; b < bars; ++b) starts.push_back(at + timeval_t(b * period));
      at = starts.back() + timeval_t(period + (std::rand() % 2 ? 600 : 9000));
    }
    Generator g(starts, period);
    std::deque<timeval_t> expectedStarts = starts;
    timeval_t last = timeval_t::earliest;
    timeval_t now = starts.front() - timeval_t(30);
    const int64_t steps[] = {0, 1, 999, 1000, 59999999999, 60000000000, 30000000000};
    while (now < at + timeval_t(3 * period)) {
      const int64_t step = steps[std::rand() % 7];
      timeval_t next = now + timeval_t(int(step / 1000000000), int(step / 1000 % 1000000), int(step % 1000));
      // Now and then land exactly on (or just before) the current or the next start, its end or
      // its gap limit, or go back a little.
      const int pick = std::rand() % 16;
      const timeval_t& s = expectedStarts[expectedStarts.size() > 1 && pick % 2 ? 1 : 0];
      const timeval_t marks[] = {s, s + timeval_t(period), s + timeval_t(7200), s + timeval_t(7200) - timeval_t(0, 0, 1)};
      if (pick < 8 && now < marks[pick / 2]) next = marks[pick / 2];
      if (pick == 8 && now.sec > 1) next = now - timeval_t(0, 1);
      const int64_t rule = classifiedByTheRule(expectedStarts, last, next, period);
      const int64_t got = g.gen.getPeriodIdx(next);
      ASSERT_EQ(got, rule) << next.toString() << " after " << last.toString();
      const int32_t k = KlineMessageGenerator::indexOf(rule);
      if (k >= 0) last = next;
      for (int32_t i = 0; i < k; ++i) expectedStarts.pop_front();
      // Pass the bars the way a record does, so that the next classification starts from there.
      if (k >= 0) {
        g.gen.lastTickTime = timeval_t::earliest;
        g.gen.processMarketData(g.emit, cu(202403), next, 90, 12, 0, 0);
        ASSERT_EQ(g.gen.lastTickTime, last);
      }
      ASSERT_EQ(std::deque<timeval_t>(g.gen.barStarts()), expectedStarts) << next.toString();
      if (!(next < now)) now = next;
    }
  }
  testing::internal::GetCapturedStderr();
}

// The bar router skips a builder for records of other instruments until its wake time, so
// wakeTime() and getPeriodIdx() must agree: a record just before the wake time stays in the
// current bar and changes nothing else; one at the wake time does more.
TEST(KlineGenerator, WakeTimeIsTheFirstTimeAtWhichAnotherInstrumentsRecordMatters) {
  struct Case {
    const char* name;
    std::vector<const char*> starts;
    const char* ownRecord;  // nullptr: none yet
    const char* wake;       // nullptr: never
  };
  const Case cases[] = {
      {"fresh day", {"2024-01-03 09:00:00", "2024-01-03 09:01:00", "2024-01-03 09:02:00"}, nullptr,
       "2024-01-03 09:01:00"},
      {"inside a bar", {"2024-01-03 09:00:00", "2024-01-03 09:01:00", "2024-01-03 09:02:00"},
       "2024-01-03 09:00:10", "2024-01-03 09:01:00"},
      {"bar before a break", {"2024-01-03 11:29:00", "2024-01-03 13:30:00"}, "2024-01-03 11:29:10",
       "2024-01-03 11:30:00"},
      {"last bar of the day", {"2024-01-03 14:59:00"}, "2024-01-03 14:59:10", "2024-01-03 15:00:00"},
      {"no bar left", {}, nullptr, nullptr},
  };
  auto make = [](const Case& c) {
    std::deque<timeval_t> starts;
    for (const char* s : c.starts) starts.push_back(t(s));
    auto g = std::make_unique<Generator>(starts);
    if (c.ownRecord != nullptr) g->record(c.ownRecord, 100, 10);
    return g;
  };
  auto fromNanos = [](int64_t ns) {
    return timeval_t(static_cast<int>(ns / KlineMessageGenerator::kNanosPerSec),
                     static_cast<int>(ns % KlineMessageGenerator::kNanosPerSec / 1000), static_cast<int>(ns % 1000));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = make(c);
    const int64_t wake = g->gen.wakeTime();
    if (c.wake == nullptr) {
      EXPECT_EQ(wake, KlineMessageGenerator::kNever);
      continue;
    }
    ASSERT_EQ(wake, KlineMessageGenerator::nanos(t(c.wake)));
    const size_t bars = g->bars.size();
    const size_t starts = g->gen.barStarts().size();
    const int64_t running = g->gen.getPeriodIdx(fromNanos(wake - 1));
    EXPECT_EQ(KlineMessageGenerator::indexOf(running), 0);
    EXPECT_EQ(KlineMessageGenerator::statusOf(running), KlineMessageGenerator::PERIOD_RUNNING);
    g->gen.processMarketData(g->emit, cu(202403), fromNanos(wake - 1), 90, 12, 0, 0);
    EXPECT_EQ(g->bars.size(), bars);
    EXPECT_EQ(g->gen.barStarts().size(), starts);
    // At the wake time the classification changes: the bar completes or a later bar begins.
    auto later = make(c);
    const int64_t due = later->gen.getPeriodIdx(fromNanos(wake));
    EXPECT_TRUE(KlineMessageGenerator::indexOf(due) != 0 ||
                KlineMessageGenerator::statusOf(due) == KlineMessageGenerator::PERIOD_COMPLETE);
  }
}

// The router's stock code index parses each code once; what it keeps must be what the parser says
// each time.
TEST(StockCodeIndex, EachCodeIsParsedOnceIntoWhatTheParserGives) {
  StockCodeIndex codes(parser());
  for (uint64_t code : {600000ull, 510050ull, 688981ull, 600000ull}) {
    SCOPED_TRACE(code);
    const instrument_t& kept = codes.shse(code);
    EXPECT_EQ(kept, shseInstrument(code, parser()));
    EXPECT_EQ(&codes.shse(code), &kept);
  }
  for (const char* id : {"000001", "300750", "159915", "000001"}) {
    SCOPED_TRACE(id);
    cstr_array<8> securityId;
    std::memset(securityId.buf, 0, sizeof securityId.buf);
    std::memcpy(securityId.buf, id, std::strlen(id));
    const instrument_t& kept = codes.szse(securityId);
    EXPECT_EQ(kept, szseInstrument(securityId, parser()));
    EXPECT_EQ(&codes.szse(securityId), &kept);
  }
}

struct ExpectedBar {
  const char* bob;
  double open, high, low, close;
  int64_t volume, deltaVolume, deltaOi;
};

void expectBars(const std::vector<msg_data_kline>& bars, const std::vector<ExpectedBar>& expected) {
  ASSERT_EQ(bars.size(), expected.size());
  for (size_t i = 0; i < bars.size(); ++i) {
    const msg_data_kline& b = bars[i];
    const ExpectedBar& e = expected[i];
    SCOPED_TRACE(e.bob);
    EXPECT_EQ(b.bob, t(e.bob));
    EXPECT_EQ(b.eob, t(e.bob) + timeval_t(b.period));
    EXPECT_DOUBLE_EQ(b.open, e.open);
    EXPECT_DOUBLE_EQ(b.high, e.high);
    EXPECT_DOUBLE_EQ(b.low, e.low);
    EXPECT_DOUBLE_EQ(b.close, e.close);
    EXPECT_EQ(b.volume, e.volume);
    EXPECT_EQ(b.delta_volume, e.deltaVolume);
    EXPECT_EQ(b.delta_open_interest, e.deltaOi);
  }
}

TEST(KlineGenerator, BarsCarryRunningTotalsAndTheirIncrements) {
  std::deque<timeval_t> starts;
  appendStarts(starts, "2024-01-03 09:00:00", "2024-01-03 09:05:00");
  Generator g(starts);
  g.record("2024-01-03 08:59:00", 100, 10, 1000, 500);   // pre-open: the first bar
  g.record("2024-01-03 09:00:30", 102, 12, 1200, 502);   //
  g.record("2024-01-03 09:00:40", 99, 0, 0, 0);          // volume 0: nothing new, bar unchanged
  g.record("2024-01-03 09:00:50", 102, 12, 1200, 509);   // same volume and price: nothing new
  EXPECT_TRUE(g.bars.empty());
  g.record("2024-01-03 09:01:00", 101, 15, 1500, 503);   // passes 09:00: emits it
  g.record("2024-01-03 09:03:10", 999, 99, 0, 0, cu(202403));  // another instrument passes 09:01, 09:02
  g.record("2024-01-03 09:04:00", 104, 20, 2000, 510);   // passes 09:03, which had no record
  expectBars(g.bars, {
                         {"2024-01-03 09:00:00", 100, 102, 100, 102, 12, 12, 2},
                         {"2024-01-03 09:01:00", 101, 101, 101, 101, 15, 3, 0},
                         {"2024-01-03 09:02:00", 101, 101, 101, 101, 15, 0, 0},  // flat at the last close
                         {"2024-01-03 09:03:00", 101, 101, 101, 101, 15, 0, 0},
                     });
  for (const msg_data_kline& b : g.bars) {
    EXPECT_EQ(b.trading_day.str(), "20240103");
    EXPECT_EQ(b.instr_str.str(), "cu2402.SHFE");
    EXPECT_EQ(b.period, 60);
    EXPECT_EQ(b.instr, cu(202402));
  }
}

TEST(KlineGenerator, RecordAtTheEndOfItsBarEmitsItOnceAndLaterOnesStillUpdateIt) {
  std::deque<timeval_t> starts;
  appendStarts(starts, "2024-01-03 10:14:00", "2024-01-03 10:14:00");
  appendStarts(starts, "2024-01-03 10:30:00", "2024-01-03 10:31:00");
  Generator g(starts);
  g.record("2024-01-03 10:14:10", 100, 10);
  g.record("2024-01-03 10:15:00.5", 103, 20);  // completes 10:14: emitted at once
  ASSERT_EQ(g.bars.size(), 1u);
  EXPECT_DOUBLE_EQ(g.bars[0].close, 103);
  g.record("2024-01-03 10:29:59", 104, 22);    // still the 10:14 bar: updated, not emitted again
  g.record("2024-01-03 10:30:00.5", 105, 25);  // starts 10:30
  g.record("2024-01-03 10:31:00", 106, 26);    // emits 10:30
  ASSERT_EQ(g.bars.size(), 2u);
  // The 10:30 bar counts from the 10:14 bar's last totals, the update after its emission included.
  EXPECT_EQ(g.bars[1].bob, t("2024-01-03 10:30:00"));
  EXPECT_EQ(g.bars[1].delta_volume, 3);
  EXPECT_DOUBLE_EQ(g.bars[1].open, 105);
}

// A continuous contract's quotes are copies of the dated contract's, each delivered right behind
// its original: the continuous bar is the contract's bar, the quote that closes the session (at or
// after the end of its last bar) included. Quotes of another product still close it.
TEST(KlineGenerator, ContinuousContractsBarTakesTheCopyOfTheQuoteThatClosesItsSession) {
  struct Case {
    const char* name;
    instrument_t closer;      // the instrument of the record before the copy at the session's end
    double close;             // of the continuous bar
    int64_t volume;
  };
  const instrument_t al(stringToSym("FUT_SHFE_al"), MKT_SHFE, PROD_FUTURE, 202402, 0.0f, RT_NONE, CNY);
  const Case cases[] = {
      {"TheOriginalOfTheCopy", cu(202402), 103, 20},
      {"AnotherContractOfTheProduct", cu(202403), 103, 20},
      {"AnotherProductsQuoteClosesItFirst", al, 100, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::deque<timeval_t> starts;
    appendStarts(starts, "2024-01-03 10:14:00", "2024-01-03 10:14:00");
    appendStarts(starts, "2024-01-03 10:30:00", "2024-01-03 10:31:00");
    KlineMessageGenerator gen(cu(209999), 60, parser());
    gen.initForTradingDay(date_t(20240103, date_t::LOCAL), starts);
    std::vector<msg_data_kline> bars;
    const KlineMessageGenerator::EmitFn emit = [&](Bar& bar) { bars.push_back(bar.body); };
    gen.processMarketData(emit, cu(202402), t("2024-01-03 10:13:50"), 100, 10, 0, 0);
    gen.processMarketData(emit, cu(209999), t("2024-01-03 10:13:50"), 100, 10, 0, 0);
    gen.processMarketData(emit, c.closer, t("2024-01-03 10:15:00"), 103, 20, 0, 0);
    gen.processMarketData(emit, cu(209999), t("2024-01-03 10:15:00"), 103, 20, 0, 0);
    ASSERT_EQ(bars.size(), 1u);
    EXPECT_EQ(bars[0].bob, t("2024-01-03 10:14:00"));
    EXPECT_DOUBLE_EQ(bars[0].close, c.close);
    EXPECT_EQ(bars[0].volume, c.volume);
  }
}

TEST(KlineGenerator, VwapNeedsTwoRecordsVolumeAndAMultiplier) {
  struct Case {
    const char* name;
    int multiplier;
    int records;  // records inside the bar
    double expected;
  } cases[] = {
      {"two records, multiplier 10", 10, 2, 10000},  // delta turnover 500000 / delta volume 5 / 10
      {"a single record", 10, 1, 0},
      {"no multiplier", 0, 2, 0},
  };
  for (const Case& c : cases) {
    std::deque<timeval_t> starts;
    // 09:01 is the last bar, so the closing record of another instrument emits it as it is.
    appendStarts(starts, "2024-01-03 09:00:00", "2024-01-03 09:01:00");
    Generator g(starts, 60, c.multiplier);
    g.record("2024-01-03 08:59:00", 100, 100, 1000000);  // sets the totals before the bar
    if (c.records == 2) g.record("2024-01-03 09:01:10", 100, 102, 1200000);
    g.record("2024-01-03 09:01:20", 100, 105, 1500000);
    g.record("2024-01-03 09:02:00", 1, 1, 1, 0, cu(202403));  // another instrument completes 09:01
    ASSERT_EQ(g.bars.size(), 2u) << c.name;
    EXPECT_DOUBLE_EQ(g.bars[1].vwap, c.expected) << c.name;
  }
}

// A record with volume 0 reports no totals: delivered with the bar that opened the day's totals
// (the first record after a break, before any other instrument's), it leaves them as they are,
// where it set the bar's volume and increment to 0 before; its price counts. Inside the bar it
// brings nothing new.
TEST(KlineGenerator, VolumeZeroKeepsTheTotalsOfTheBarThatOpenedTheDay) {
  for (const auto& [zeroAt, close] : {std::pair<const char*, double>{"09:01:30", 101}, {"09:02:00", 102}}) {
    SCOPED_TRACE(zeroAt);
    std::deque<timeval_t> starts;
    appendStarts(starts, "2024-01-03 09:00:00", "2024-01-03 09:01:00");
    appendStarts(starts, "2024-01-03 10:30:00", "2024-01-03 10:31:00");
    Generator g(starts);
    g.record("2024-01-03 09:00:10", 100, 0, 0);        // no trade yet
    g.record("2024-01-03 09:01:10", 101, 5, 500);      // the day's first totals
    g.record((std::string("2024-01-03 ") + zeroAt).c_str(), 102, 0, 0);
    g.record("2024-01-03 09:02:30", 1, 1, 1, 0, cu(202403));  // another instrument ends 09:01
    ASSERT_EQ(g.bars.size(), 2u);
    const msg_data_kline& b = g.bars[1];
    EXPECT_EQ(b.volume, 5);
    EXPECT_EQ(b.delta_volume, 5);
    EXPECT_DOUBLE_EQ(b.turnover, 500);
    EXPECT_DOUBLE_EQ(b.delta_turnover, 500);
    EXPECT_DOUBLE_EQ(b.close, close);
  }
}

// Running totals that go back (another day's data, a damaged record) never give a bar a negative
// increment: a record whose volume is below the total the bar opened with keeps the totals where
// they are (its price still counts), and the next sound record brings what the bar missed. Inside
// a bar, a record between the opening total and the last one is taken as it comes. One line per
// builder and day gives the count.
TEST(KlineGenerator, VolumeBelowTheBarsOpeningTotalKeepsTheTotals) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, unsigned long>> records;  // time in the 09:01 bar, volume
    int64_t volume, deltaVolume;  // of the 09:01 bar
    double turnover;
    size_t kept;  // records whose totals were ignored
  } cases[] = {
      {"sound totals", {{"09:01:10", 14}, {"09:01:40", 16}}, 16, 4, 1600, 0},
      {"first record of the bar below", {{"09:01:10", 3}, {"09:01:40", 16}}, 16, 4, 1600, 1},
      {"last record of the bar below", {{"09:01:10", 14}, {"09:01:40", 5}}, 14, 2, 1400, 1},
      {"volume 0 closing the bar", {{"09:01:10", 14}, {"09:02:00", 0}}, 14, 2, 1400, 0},
      {"above the opening, below the last", {{"09:01:10", 15}, {"09:01:40", 13}}, 13, 1, 1300, 0},
      {"every record below", {{"09:01:10", 2}, {"09:01:40", 1}}, 12, 0, 1200, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 09:01 is the last bar before a break: a record at 09:02 completes it.
    std::deque<timeval_t> starts;
    appendStarts(starts, "2024-01-03 09:00:00", "2024-01-03 09:01:00");
    appendStarts(starts, "2024-01-03 10:30:00", "2024-01-03 10:31:00");
    std::vector<std::string> lines;
    {
      Generator g(starts);
      g.record("2024-01-03 09:00:10", 100, 10, 1000);
      g.record("2024-01-03 09:00:50", 101, 12, 1200);  // the 09:01 bar opens at 12
      const double prices[] = {102, 99};
      for (size_t i = 0; i < c.records.size(); ++i) {
        const unsigned long v = c.records[i].second;
        g.record(("2024-01-03 " + std::string(c.records[i].first)).c_str(), prices[i], v, 100.0 * double(v));
      }
      g.record("2024-01-03 09:02:30", 1, 1, 1, 0, cu(202403));  // another instrument ends 09:01
      ASSERT_EQ(g.bars.size(), 2u);
      const msg_data_kline& b = g.bars[1];
      EXPECT_EQ(b.volume, c.volume);
      EXPECT_EQ(b.delta_volume, c.deltaVolume);
      EXPECT_DOUBLE_EQ(b.turnover, c.turnover);
      EXPECT_DOUBLE_EQ(b.delta_turnover, c.turnover - 1200);
      EXPECT_DOUBLE_EQ(b.close, 99);  // the prices count
      EXPECT_DOUBLE_EQ(b.open, 102);
      testing::internal::CaptureStderr();
    }
    lines = logTexts(testing::internal::GetCapturedStderr());
    ASSERT_EQ(lines.size(), c.kept == 0 ? 0u : 1u);
    if (c.kept != 0) {
      std::ostringstream instr;
      instr << cu(202402);
      EXPECT_EQ(lines[0], "bar builder " + instr.str() + " period 60 on trading day 20240103 ignored the totals of " +
                              std::to_string(c.kept) + (c.kept == 1 ? " record whose volume is" : " records whose volume is") +
                              " below the total of the bar before");
    }
  }
}

// A damaged exchange time whole days from its receipt but decades away (whose shift to the
// receipt's day overflows an int) is read on its receipt's day like any other: no error ends the
// replay.
TEST(KlineTimeGuard, AnExchangeTimeDecadesFromItsReceiptIsReadOnItsReceiptsDay) {
  for (const int64_t days : {-25938, -30000}) {
    SCOPED_TRACE(days);
    KlineRecord r;
    r.received = t("2024-01-03 10:00:00");
    r.time = r.received;
    r.time.sec = static_cast<int32_t>(int64_t(r.received.sec) + days * 86400 + 5);
    KlineTimeGuard guard;
    guard.startDay(date_t(20240103, date_t::LOCAL));
    bool admitted = false;
    EXPECT_NO_THROW(admitted = guard.admits(r));
    EXPECT_TRUE(admitted);
    EXPECT_EQ(r.time.sec, r.received.sec + 5);
  }
}

// The guard in front of the builders: a record stamped more than ten minutes after its receipt
// reaches none of them, unless the exchange dated it with the trading day (a night session's
// record a whole number of days ahead, not past the trading day's date); nor does one stamped
// before the last 19:00 before its receipt (another session's record), unless it lies whole days
// before it (then read on its receipt's day, as one dated ahead is). Other times behind the
// receipt are the builders' own business.
TEST(KlineTimeGuard, AdmitsExchangeTimesUpToTheLimitAfterReceiptOrDatedWithTheTradingDay) {
  enum Verdict { kAdmitted, kAhead, kBehind };
  struct Case {
    const char* name;
    const char* tradingDay;  // yyyymmdd
    const char* received;
    const char* exchange;
    Verdict verdict;
  } cases[] = {
      {"the same time", "20240103", "2024-01-03 10:00:00", "2024-01-03 10:00:00", kAdmitted},
      {"an hour behind the receipt", "20240103", "2024-01-03 10:00:00", "2024-01-03 09:00:00", kAdmitted},
      {"behind, since the night session's start", "20240104", "2024-01-04 01:00:00", "2024-01-03 19:00:01", kAdmitted},
      {"ten minutes ahead", "20240103", "2024-01-03 10:00:00", "2024-01-03 10:10:00", kAdmitted},
      {"a second more", "20240103", "2024-01-03 10:00:00", "2024-01-03 10:10:01", kAhead},
      {"68 minutes ahead", "20240103", "2024-01-03 10:00:00", "2024-01-03 11:08:00", kAhead},
      {"a day ahead in the day session", "20240103", "2024-01-03 10:00:00", "2024-01-04 10:00:00", kAhead},
      {"night dated with the trading day", "20240104", "2024-01-03 21:30:00", "2024-01-04 21:30:01", kAdmitted},
      {"night after midnight", "20240104", "2024-01-04 00:30:00", "2024-01-04 00:30:00", kAdmitted},
      {"Friday night dated Monday", "20240108", "2024-01-05 22:59:59", "2024-01-08 23:00:05", kAdmitted},
      {"night, a day and an hour ahead", "20240104", "2024-01-03 21:30:00", "2024-01-04 22:30:00", kAhead},
      {"night, past the trading day's date", "20240104", "2024-01-03 21:30:00", "2024-01-05 21:30:00", kAhead},
      {"a day behind the receipt", "20240103", "2024-01-03 10:00:00", "2024-01-02 10:00:00", kAdmitted},
      {"two days and a minute behind", "20240103", "2024-01-03 10:00:00", "2024-01-01 09:59:00", kAdmitted},
      {"a day and an hour behind", "20240103", "2024-01-03 10:00:00", "2024-01-02 09:00:00", kBehind},
      {"the day's close at the night's open", "20240104", "2024-01-03 20:59:00", "2024-01-03 15:00:00", kBehind},
      {"receipt damaged past 19:00", "20240103", "2024-01-02 19:53:19", "2024-01-02 10:54:59", kBehind},
      {"at the switch's last instant", "20240103", "2024-01-02 19:30:00", "2024-01-02 19:00:00.999999", kBehind},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KlineRecord r;
    r.instr = cu(202402);
    r.received = t(c.received);
    r.time = t(c.exchange);
    std::vector<std::string> lines;
    {
      KlineTimeGuard guard;
      guard.startDay(date_t(std::atoi(c.tradingDay), date_t::LOCAL));
      testing::internal::CaptureStderr();
      const bool admitted = c.verdict == kAdmitted;
      const timeval_t exchange = r.time;
      EXPECT_EQ(guard.admits(r), admitted);
      // Whole days from its receipt, a record is read on its receipt's calendar day.
      if (admitted && std::abs(exchange.sec - r.received.sec) > 43200) {
        EXPECT_EQ(date_t(r.time, date_t::LOCAL).day, date_t(r.received, date_t::LOCAL).day);
        EXPECT_LE(std::abs(r.time.sec - r.received.sec), KlineTimeGuard::kAheadLimitSeconds);
      }
      r.time = exchange;
      EXPECT_EQ(guard.admits(r), admitted);  // the second is counted, not logged
      EXPECT_EQ(guard.leftOut(), admitted ? 0u : 2u);
      lines = logTexts(testing::internal::GetCapturedStderr());
      ASSERT_EQ(lines.size(), admitted ? 0u : 1u);
      std::ostringstream instr;
      instr << r.instr;
      const std::string why = c.verdict == kAhead ? " is more than 600 s after its receipt at "
                                                  : " lies on a trading day before that of its receipt at ";
      if (!admitted) {
        EXPECT_EQ(lines[0], "exchTime: " + r.time.toString() + " of a record of " + instr.str() + why +
                                r.received.toString() + ", left out of the bars");
      }
      testing::internal::CaptureStderr();
    }
    lines = logTexts(testing::internal::GetCapturedStderr());
    ASSERT_EQ(lines.size(), c.verdict == kAdmitted ? 0u : 1u);
    if (c.verdict != kAdmitted) {
      EXPECT_EQ(lines[0], std::string("bar builders on trading day ") + c.tradingDay + " left out 2 records" +
                              (c.verdict == kAhead ? " whose exchange time is more than 600 s after their receipt"
                                                   : " whose exchange time lies on a trading day before that of their receipt"));
    }
  }
}

// ---- bar streams over the reference data ----

class KlineStreamTest : public DerivedRig {
 protected:
  std::shared_ptr<KlineStream> stream(const instrument_t& instr, unsigned period = 60) {
    return std::make_shared<KlineStream>(instr, period, parser, tradingTime, staticInfo, clock, manager, dist, timer);
  }
  std::vector<msg_data_kline> bars() const {
    std::vector<msg_data_kline> out;
    for (const auto* d : ofType(MSG_DATA_KLINE)) out.push_back(d->body<msg_data_kline>());
    return out;
  }
  // The bars of trading days first..last ("YYYYMMDD"): the days of a window after its records
  // still get their bars, flat, at their after-close times.
  std::vector<msg_data_kline> bars(const std::string& first, const std::string& last) const {
    std::vector<msg_data_kline> out;
    for (const msg_data_kline& b : bars()) {
      const std::string day = b.trading_day.str();
      if (first <= day && day <= last) out.push_back(b);
    }
    return out;
  }
};

// A stream that starts after its day began gets no empty bars for the bar starts before it, and
// counts its first bar from the first record's running totals (what traded before it is no part
// of that bar); one that starts before the open counts from the day's zero.
TEST_F(KlineStreamTest, StreamStartingInsideTheDayBeginsWithTheBarContainingItsStart) {
  struct Case {
    const char* windowStart;
    const char* records[3];  // volumes 1000, 1010, 1012; the third completes the first bar
    const char* firstBob;
    int64_t deltaVolume;
    size_t bars;  // from the first to the day's last, 14:55
  };
  const Case cases[] = {
      {"2024-01-02", {"2024-01-02 09:01:00", "2024-01-02 09:02:00", "2024-01-02 09:06:00"}, "2024-01-02 09:00:00",
       1010, 45},
      {"2024-01-02 13:30:00", {"2024-01-02 13:31:00", "2024-01-02 13:32:00", "2024-01-02 13:36:00"},
       "2024-01-02 13:30:00", 10, 18},
      {"2024-01-02 13:32:00", {"2024-01-02 13:32:30", "2024-01-02 13:33:00", "2024-01-02 13:36:00"},
       "2024-01-02 13:30:00", 10, 18},
      {"2024-01-02 12:00:00", {"2024-01-02 13:31:00", "2024-01-02 13:32:00", "2024-01-02 13:36:00"},
       "2024-01-02 13:30:00", 10, 18},  // inside the lunch break
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.windowStart);
    seen.clear();
    build(c.windowStart, "2024-01-05");
    auto bars5m = stream(cu(202402), 300);
    const int volumes[] = {1000, 1010, 1012};
    std::vector<std::vector<char>> raw;
    for (int i = 0; i < 3; ++i) raw.push_back(quote(cu(202402), c.records[i], 100 + i, volumes[i], 10.0 * volumes[i]));
    addReader(raw);
    run();
    const std::vector<msg_data_kline> b = bars("20240102", "20240102");
    // And the bar of the third record, with the day's bars after it, at the day's after-close time.
    ASSERT_EQ(b.size(), c.bars);
    EXPECT_EQ(b[0].bob, t(c.firstBob));
    EXPECT_EQ(b[0].delta_volume, c.deltaVolume);
    EXPECT_DOUBLE_EQ(b[0].delta_turnover, 10.0 * c.deltaVolume);
    EXPECT_DOUBLE_EQ(b[0].close, 101);
  }
}

TEST_F(KlineStreamTest, FuturesBarsFollowTheSessionsThroughBreaksAndIntoTheNightSession) {
  build("2024-01-02", "2024-01-05");
  auto bars1m = stream(cu(202402));
  EXPECT_LT(bars1m->streamSeq(), 0);
  // 2024-01-02: 09:00-10:15, 10:30-11:30, 13:30-15:00 (no night before it); 225 one-minute bars.
  EXPECT_EQ(bars1m->generator().barStarts().size(), 225u);
  addReader({
      quote(cu(202402), "2024-01-02 08:59:00", 100, 10),
      quote(cu(202402), "2024-01-02 09:01:00", 101, 15),
      quote(cu(202402), "2024-01-02 10:15:30", 103, 20),    // completes 10:14, the last bar before the break
      quote(cu(202402), "2024-01-02 10:30:00.5", 105, 25),  // the first bar after the break
      quote(cu(202402), "2024-01-02 11:31:00", 106, 26),    // lunch: completes 11:29
      quote(cu(202402), "2024-01-02 13:30:10", 107, 27),
      quote(cu(202402), "2024-01-02 15:00:00.5", 108, 28),  // completes 14:59, the day's last bar
      quote(cu(202402), "2024-01-02 21:00:00.5", 110, 3),   // night session of 2024-01-03
      quote(cu(202402), "2024-01-02 21:01:00", 111, 5),
  });
  run();
  const std::vector<msg_data_kline> b = bars("20240102", "20240103");
  // 2024-01-03: a night session 21:00-01:00 and the day's sessions, 465 one-minute bars.
  ASSERT_EQ(b.size(), 225u + 465u);
  // Every bar start of each day once, in order.
  for (size_t i = 1; i < b.size(); ++i) EXPECT_LT(b[i - 1].bob, b[i].bob);
  EXPECT_EQ(b[0].bob, t("2024-01-02 09:00:00"));
  EXPECT_EQ(b[74].bob, t("2024-01-02 10:14:00"));
  EXPECT_DOUBLE_EQ(b[74].close, 103);
  EXPECT_EQ(b[75].bob, t("2024-01-02 10:30:00"));
  EXPECT_EQ(b[134].bob, t("2024-01-02 11:29:00"));
  EXPECT_DOUBLE_EQ(b[134].close, 106);
  EXPECT_EQ(b[135].bob, t("2024-01-02 13:30:00"));
  EXPECT_EQ(b[224].bob, t("2024-01-02 14:59:00"));
  EXPECT_EQ(b[224].eob, t("2024-01-02 15:00:00"));
  EXPECT_EQ(b[224].trading_day.str(), "20240102");
  // The night bar belongs to the next trading day and counts from that day's zero totals.
  EXPECT_EQ(b[225].bob, t("2024-01-02 21:00:00"));
  EXPECT_EQ(b[225].trading_day.str(), "20240103");
  EXPECT_EQ(b[225].delta_volume, 3);
  // No record comes after 21:01: the bars from 21:01 to the day's last, 14:59, flat from 21:01's
  // close on.
  EXPECT_EQ(b[226].bob, t("2024-01-02 21:01:00"));
  EXPECT_EQ(b[226].delta_volume, 2);
  for (size_t i = 227; i < b.size(); ++i) {
    EXPECT_DOUBLE_EQ(b[i].close, 111) << b[i].bob;
    EXPECT_EQ(b[i].delta_volume, 0) << b[i].bob;
    EXPECT_EQ(b[i].trading_day.str(), "20240103") << b[i].bob;
  }
  EXPECT_EQ(b.back().bob, t("2024-01-03 14:59:00"));

  // Each bar up to 21:00 is delivered right after the raw record that completed it, stamped with
  // its time; the others of 2024-01-03, which no record completed, at the after-close time of
  // their day.
  const auto& seen = this->seen;
  size_t bar = 0;
  for (size_t i = 0; i < seen.size(); ++i) {
    if (seen[i].hdr().mtype != MSG_DATA_KLINE || seen[i].body<msg_data_kline>().trading_day.str() > "20240103") {
      continue;
    }
    size_t raw = i;
    while (seen[raw].hdr().mtype == MSG_DATA_KLINE) --raw;
    EXPECT_EQ(seen[i].hdr().time_sent, bar++ < 226 ? seen[raw].hdr().time_sent : t("2024-01-03 18:00:00"));
    EXPECT_EQ(seen[i].hdr().symbol, cu(202402).sym);
    EXPECT_EQ(seen[i].hdr().size, sizeof(msg_data_kline));
  }
  EXPECT_FALSE(bars1m->inManager);
}

TEST_F(KlineStreamTest, StockBarsCoverTheMorningAndAfternoonSessions) {
  build("2024-01-03", "2024-01-04");
  const instrument_t stock = parser.exchId2Instr("600000", MKT_SHSE);
  auto s = stream(stock);
  EXPECT_EQ(s->generator().barStarts().size(), 240u);
  EXPECT_EQ(s->generator().multiplier, 1);
  addReader({
      sseSnapshot(600000, "2024-01-03 09:25:00", 10.0, 1000, 10000),  // call auction: the first bar
      sseSnapshot(600000, "2024-01-03 09:30:30", 10.1, 1500, 15050),
      sseSnapshot(600001, "2024-01-03 11:30:00", 5.0, 10, 50),        // another stock closes 11:29
      sseSnapshot(600000, "2024-01-03 13:00:00.5", 10.2, 1600, 16070),
      sseSnapshot(600000, "2024-01-03 13:01:00", 10.3, 1700, 17100),
  });
  testing::internal::CaptureStdout();  // the parser may mention an unknown code
  testing::internal::CaptureStderr();
  run();
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  const std::vector<msg_data_kline> b = bars();
  // From 13:01 on, which no record completes, at the day's after-close time.
  ASSERT_EQ(b.size(), 240u);
  EXPECT_EQ(b[0].bob, t("2024-01-03 09:30:00"));
  EXPECT_DOUBLE_EQ(b[0].open, 10.0);
  EXPECT_DOUBLE_EQ(b[0].close, 10.1);
  EXPECT_EQ(b[0].delta_volume, 1500);
  EXPECT_DOUBLE_EQ(b[0].vwap, 15050.0 / 1500);  // the day totals so far: nothing before the bar
  EXPECT_EQ(b[119].bob, t("2024-01-03 11:29:00"));
  EXPECT_EQ(b[119].delta_volume, 0);
  EXPECT_EQ(b[120].bob, t("2024-01-03 13:00:00"));
  EXPECT_EQ(b[120].delta_volume, 100);
  EXPECT_EQ(b[120].instr_str.str(), "600000.SHSE");
  EXPECT_EQ(b[121].delta_volume, 100);
  EXPECT_DOUBLE_EQ(b[239].close, 10.3);
  EXPECT_EQ(b[239].delta_volume, 0);
}

// Also from within the second after 19:00:00, which still belongs to the day before the night:
// the stream moves on to the next trading day before the night session opens.
TEST_F(KlineStreamTest, ReplayStartingAfterSevenPmBuildsTheNightBarsOfTheNextTradingDay) {
  for (const char* start : {"2024-01-02 20:00:00", "2024-01-02 19:00:00.5"}) {
    SCOPED_TRACE(start);
    build(start, "2024-01-05");
    seen.clear();
    auto s = stream(cu(202402));
    if (std::string(start).find("20:00") != std::string::npos) {
      ASSERT_FALSE(s->generator().barStarts().empty());
      EXPECT_EQ(s->generator().barStarts().front(), t("2024-01-02 21:00:00"));
    }
    addReader({quote(cu(202402), "2024-01-02 21:00:10", 110, 3), quote(cu(202402), "2024-01-02 21:01:00", 111, 5)});
    run();
    const std::vector<msg_data_kline> b = bars("20240103", "20240103");
    // The second, 21:01, and the rest of the trading day at the day's after-close time.
    ASSERT_EQ(b.size(), 465u);
    EXPECT_EQ(b[0].bob, t("2024-01-02 21:00:00"));
    EXPECT_EQ(b[0].trading_day.str(), "20240103");
    EXPECT_EQ(b.back().bob, t("2024-01-03 14:59:00"));
  }
}

TEST_F(KlineStreamTest, InstrumentOfAnotherMarketIsLoggedAndNeverBuildsBars) {
  build("2024-01-02", "2024-01-05");
  std::shared_ptr<KlineStream> s;
  const auto lines = errorsOf([&] { s = stream(hk()); });
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "unknown market type of instr: " + hk().toString());
  addReader({quote(cu(202402), "2024-01-02 09:00:10", 1, 1), quote(cu(202402), "2024-01-02 09:05:00", 1, 2)});
  run();
  EXPECT_TRUE(bars().empty());
}

// One product's records, sound or damaged, never change another product's bars: a record of al
// a few seconds or nine minutes ahead of its receipt, or al's night records dated with the trading
// day, leave cu's one-minute bars (built beside them through the engine's shared router) as they
// are beside al's sound records, and no record of cu is discarded.
TEST_F(KlineStreamTest, AnotherProductsTimesAheadNeverChangeABarOrDiscardARecord) {
  const instrument_t al = future("FUT_SHFE_al", 202402);
  struct Case {
    const char* name;
    int aheadSeconds;  // of al's record received at 21:30:58.8
    bool allDated;     // every al record dated with the trading day
  };
  const Case cases[] = {{"sound", 0, false},
                        {"three seconds ahead", 3, false},
                        {"540 s ahead", 540, false},
                        {"night dated with the trading day", 0, true}};
  std::vector<std::string> soundBars;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    build("2024-01-02 20:00:00", "2024-01-05");
    auto router = std::make_shared<KlineRouter>(dist, parser);
    auto s = std::make_shared<KlineStream>(cu(202402), 60, parser, tradingTime, staticInfo, clock, manager, dist,
                                           timer, router);
    std::vector<std::vector<char>> records;
    int volume = 0;
    char text[64];
    for (int minute = 0; minute < 60; ++minute) {
      for (const char* second : {"00.5", "20.5", "40.5", "59.5"}) {
        std::snprintf(text, sizeof text, "2024-01-02 21:%02d:%s", minute, second);
        records.push_back(quote(cu(202402), text, 100 + minute % 7, volume += 3));
        if (std::strcmp(second, "40.5") != 0) continue;
        std::snprintf(text, sizeof text, "2024-01-02 21:%02d:58.8", minute);
        std::vector<char> q = quote(al, text, 50, minute);
        auto* body = reinterpret_cast<msg_shfe_qd*>(q.data() + sizeof(message_hdr_t));
        if (c.allDated) body->exchange_time = body->exchange_time + timeval_t(86400);
        if (minute == 30) body->exchange_time = body->exchange_time + timeval_t(c.aheadSeconds);
        records.push_back(q);
      }
    }
    addReader(records);
    std::vector<std::string> errors;
    testing::internal::CaptureStderr();
    run();
    errors = logTexts(testing::internal::GetCapturedStderr());
    for (const std::string& e : errors) EXPECT_EQ(e.find("discard the msg"), std::string::npos) << e;
    std::vector<std::string> got;
    for (const msg_data_kline& b : bars()) got.emplace_back(reinterpret_cast<const char*>(&b), sizeof b);
    // From the 21:59 bar on, the rest of the trading day at its after-close time; and the days
    // after it, 2024-01-04 and the night of 2024-01-05 up to the window's end, flat.
    ASSERT_EQ(got.size(), 465u + 465u + 180u);
    if (soundBars.empty()) {
      soundBars = got;
      continue;
    }
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == soundBars[i]) << "bar " << i;
  }
}

// The day's last bar comes with a later record of the type; when none comes (the record after the
// close damaged or missing, the end of the data) it is delivered at the day's after-close time
// (the last session's end plus three hours), or at the end of the run when that comes first:
// flat when its instrument had no record in it.
TEST_F(KlineStreamTest, LastBarWithNoLaterRecordComesAtTheAfterCloseTimeOrTheRunsEnd) {
  const instrument_t al = future("FUT_SHFE_al", 202402);
  struct Case {
    const char* end;
    const char* delivered;
  };
  for (const Case& c : {Case{"2024-01-05", "2024-01-02 18:00:00"}, Case{"2024-01-02 14:59:45", "2024-01-02 14:59:45"}}) {
    SCOPED_TRACE(c.end);
    seen.clear();
    build("2024-01-02", c.end);
    auto router = std::make_shared<KlineRouter>(dist, parser);
    auto s = std::make_shared<KlineStream>(cu(202402), 60, parser, tradingTime, staticInfo, clock, manager, dist,
                                           timer, router);
    addReader({quote(cu(202402), "2024-01-02 14:57:30", 100, 10), quote(cu(202402), "2024-01-02 14:58:30", 101, 12),
               quote(al, "2024-01-02 14:59:30", 50, 1)});
    run();
    std::vector<const qnbt::test::derived::Delivered*> b;  // of 2024-01-02
    for (const auto* d : ofType(MSG_DATA_KLINE)) {
      if (d->body<msg_data_kline>().trading_day.str() == "20240102") b.push_back(d);
    }
    ASSERT_FALSE(b.empty());
    const msg_data_kline last = b.back()->body<msg_data_kline>();
    EXPECT_EQ(last.bob, t("2024-01-02 14:59:00"));
    EXPECT_DOUBLE_EQ(last.close, 101);
    EXPECT_EQ(last.delta_volume, 0);
    EXPECT_EQ(b.back()->hdr().time_sent, t(c.delivered));
    EXPECT_EQ(b[b.size() - 2]->body<msg_data_kline>().bob, t("2024-01-02 14:58:00"));
  }
}

// A run that ends inside a night session, in the evening or past midnight (also on a day that is
// no trading day), after the last after-close time of its window: the night's bars that ended by
// the run's end and that no record closed come at the end, as they would at any other end.
TEST_F(KlineStreamTest, NightBarsNoRecordClosedComeAtTheEndOfARunEndingInTheNight) {
  struct Case {
    const char* start;
    const char* end;
    const char* records[2];
    const char* tradingDay;
    size_t bars;
    const char* lastBob;
  };
  const Case cases[] = {
      {"2024-01-03", "2024-01-03 23:00:00", {"2024-01-03 21:00:30", "2024-01-03 21:01:10"}, "20240104", 120,
       "2024-01-03 22:59:00"},
      // Friday's night, past midnight into Saturday, belongs to Monday 2024-01-08.
      {"2024-01-05", "2024-01-06 00:30:00", {"2024-01-05 21:00:30", "2024-01-05 21:01:10"}, "20240108", 210,
       "2024-01-06 00:29:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end);
    seen.clear();
    build(c.start, c.end);
    auto router = std::make_shared<KlineRouter>(dist, parser);
    auto s = std::make_shared<KlineStream>(cu(202402), 60, parser, tradingTime, staticInfo, clock, manager, dist,
                                           timer, router);
    addReader({quote(cu(202402), c.records[0], 110, 3), quote(cu(202402), c.records[1], 111, 5)});
    run();
    std::vector<const qnbt::test::derived::Delivered*> b;
    for (const auto* d : ofType(MSG_DATA_KLINE)) {
      if (d->body<msg_data_kline>().trading_day.str() == c.tradingDay) b.push_back(d);
    }
    EXPECT_EQ(b.size(), c.bars);
    if (b.empty()) continue;
    EXPECT_EQ(b.back()->body<msg_data_kline>().bob, t(c.lastBob));
    for (size_t i = 1; i < b.size(); ++i) {
      const msg_data_kline& k = b[i]->body<msg_data_kline>();
      EXPECT_EQ(k.bob, b[i - 1]->body<msg_data_kline>().eob);
      EXPECT_DOUBLE_EQ(k.close, 111) << k.bob;
      EXPECT_EQ(b[i]->hdr().time_sent, t(c.end)) << k.bob;
    }
  }
}

// When the records of the type stop inside a day (the rest of the day's file damaged or missing,
// a product whose records end early), nothing closes the bars after them: at the day's
// after-close time, or at the end of the run when that comes first, every bar that has ended by
// then is delivered, flat at the last price of its instrument, for every product of the type
// alike. A day that no record of the type reached gets its bars too, flat at 0.
TEST_F(KlineStreamTest, BarsNoRecordClosedComeAtTheAfterCloseTimeOrTheRunsEnd) {
  const instrument_t other = cu(202403);
  struct Case {
    const char* end;
    const char* delivered;  // when the bars that no record closed come
    size_t bars;            // of each product
    const char* lastBob;
  };
  const Case cases[] = {
      // 09:00-10:15, 10:30-11:30, 13:30-15:00 on 2024-01-02; nothing on 2024-01-03 and 01-04.
      {"2024-01-05", "2024-01-02 18:00:00", 225, "2024-01-02 14:59:00"},
      // The run ends in the morning: the bars up to its end, 09:00-10:14 and 10:30-10:59.
      {"2024-01-02 11:00:00", "2024-01-02 11:00:00", 105, "2024-01-02 10:59:00"},
      // The run ends inside a bar: that bar ends after it and no record reached it.
      {"2024-01-02 10:59:30", "2024-01-02 10:59:30", 104, "2024-01-02 10:58:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end);
    seen.clear();
    build("2024-01-02", c.end);
    auto router = std::make_shared<KlineRouter>(dist, parser);
    auto cuBars = std::make_shared<KlineStream>(cu(202402), 60, parser, tradingTime, staticInfo, clock, manager, dist,
                                                timer, router);
    auto otherBars = std::make_shared<KlineStream>(other, 60, parser, tradingTime, staticInfo, clock, manager, dist,
                                                   timer, router);
    // The other's last record closes cu's bars up to 09:05; cu's own last record is at 09:02:10.
    addReader({quote(cu(202402), "2024-01-02 09:00:30", 100, 10), quote(other, "2024-01-02 09:01:10", 50, 4),
               quote(cu(202402), "2024-01-02 09:02:10", 101, 12), quote(other, "2024-01-02 09:05:00", 51, 6)});
    run();
    for (const instrument_t& instr : {cu(202402), other}) {
      SCOPED_TRACE(instr.toString());
      std::vector<const qnbt::test::derived::Delivered*> b, later;  // of 2024-01-02, of the days after it
      for (const auto* d : ofType(MSG_DATA_KLINE)) {
        const msg_data_kline& k = d->body<msg_data_kline>();
        if (k.instr == instr) (k.trading_day.str() == "20240102" ? b : later).push_back(d);
      }
      // 2024-01-03: the night 21:00-01:00 and the day's sessions, each bar at the day's after-close
      // time; 2024-01-04 the same; and the night of 2024-01-05 up to the window's end at midnight.
      for (const auto* d : later) {
        const msg_data_kline& k = d->body<msg_data_kline>();
        const std::string day = k.trading_day.str();
        const char* at = day == "20240103" ? "2024-01-03 18:00:00"
                         : day == "20240104" ? "2024-01-04 18:00:00"
                                             : "2024-01-05 00:00:00";
        EXPECT_EQ(d->hdr().time_sent, t(at)) << k.bob;
        EXPECT_DOUBLE_EQ(k.close, 0) << k.bob;
        EXPECT_EQ(k.volume, 0) << k.bob;
      }
      EXPECT_EQ(later.size(), c.bars == 225 ? 465u + 465u + 180u : 0u);
      ASSERT_EQ(b.size(), c.bars);
      EXPECT_EQ(b.back()->body<msg_data_kline>().bob, t(c.lastBob));
      const double close = instr == other ? 51 : 101;
      for (size_t i = 0; i < b.size(); ++i) {
        const msg_data_kline& k = b[i]->body<msg_data_kline>();
        if (i > 0) {
          // One after the other, over the breaks 10:15-10:30 and 11:30-13:30.
          const timeval_t gap(k.bob == t("2024-01-02 10:30:00") ? 900 : k.bob == t("2024-01-02 13:30:00") ? 7200 : 0);
          EXPECT_EQ(k.bob, b[i - 1]->body<msg_data_kline>().eob + gap);
        }
        if (k.bob < t("2024-01-02 09:05:00")) {
          EXPECT_LT(b[i]->hdr().time_sent, t("2024-01-02 09:06:00")) << k.bob;
          continue;
        }
        // The other's 09:05 bar holds its record; the rest are flat.
        EXPECT_DOUBLE_EQ(k.close, close) << k.bob;
        if (!(instr == other && k.bob == t("2024-01-02 09:05:00"))) {
          EXPECT_EQ(k.delta_volume, 0) << k.bob;
          EXPECT_DOUBLE_EQ(k.open, close) << k.bob;
        }
        EXPECT_EQ(b[i]->hdr().time_sent, t(c.delivered)) << k.bob;
      }
    }
  }
}

// ---- many bar streams sharing one router ----

// The engine's bar streams share a KlineRouter that wakes a builder only when a record concerns
// it. Whatever the records, the stream researchers receive and the log lines must be those of
// bar streams that each watch every record themselves.
class KlineRouterTest : public KlineStreamTest {
 protected:
  struct Outcome {
    std::vector<std::vector<char>> delivered;
    std::vector<std::string> errors;
  };

  // `crowd` more one-minute builders of one contract: all of them due at every minute end.
  Outcome replay(bool shared, int crowd = 0) {
    seen.clear();
    build("2024-01-02", "2024-01-05");
    std::shared_ptr<KlineRouter> router = shared ? std::make_shared<KlineRouter>(dist, parser) : nullptr;
    const instrument_t stock600000 = parser.exchId2Instr("600000", MKT_SHSE);
    const instrument_t stock600001 = parser.exchId2Instr("600001", MKT_SHSE);
    const instrument_t al = future("FUT_SHFE_al", 202402);  // no bars of its own
    std::vector<std::shared_ptr<KlineStream>> streams;
    auto make = [&](const instrument_t& instr, unsigned period) {
      streams.push_back(std::make_shared<KlineStream>(instr, period, parser, tradingTime, staticInfo, clock, manager,
                                                      dist, timer, router));
    };
    make(cu(202402), 60);
    make(cu(202403), 60);
    make(cu(202402), 300);
    make(stock600000, 60);
    make(cu(202403), 420);
    make(stock600001, 180);
    for (int i = 0; i < crowd; ++i) make(i % 2 ? cu(202403) : cu(202402), 60);
    // Futures: two contracts of one symbol; quotes on bar ends, in breaks, after the close, out of
    // exchange-time order, across the 19:00 switch into the night session and the next day.
    std::vector<std::vector<char>> futures = {
        quote(cu(202402), "2024-01-02 08:59:00", 100, 10),
        quote(cu(202402), "2024-01-02 09:00:00", 101, 12),
        quote(cu(202403), "2024-01-02 09:00:30", 200, 5),
        quote(cu(202402), "2024-01-02 09:01:00", 102, 15),
        quote(cu(202402), "2024-01-02 09:01:00.5", 102, 15),  // nothing new
        quote(cu(202403), "2024-01-02 09:04:59.999", 201, 7),
        quote(cu(202402), "2024-01-02 09:05:00", 103, 18),
        quote(cu(202403), "2024-01-02 09:06:10", 202, 9),
        quote(cu(202402), "2024-01-02 09:06:05", 104, 20),  // behind the other contract's time
        quote(cu(202402), "2024-01-02 09:07:00", 105, 21),
        quote(cu(202402), "2024-01-02 09:06:50", 105, 21),  // behind its own contract's time
        quote(cu(202403), "2024-01-02 10:14:30", 203, 11),
        quote(cu(202402), "2024-01-02 10:14:50", 106, 21),
        quote(al, "2024-01-02 10:15:00", 50, 1),             // another symbol ends both 10:14 bars
        quote(cu(202402), "2024-01-02 10:15:00.2", 106, 22),  // the session's closing quote
        quote(cu(202402), "2024-01-02 10:20:00", 106, 22),  // in the break
        quote(cu(202403), "2024-01-02 10:30:00", 204, 12),
        quote(cu(202402), "2024-01-02 11:29:40", 107, 30),
        quote(cu(202403), "2024-01-02 13:31:00", 205, 13),  // after lunch: closes 11:29
        quote(cu(202402), "2024-01-02 14:59:59", 108, 31),
        quote(cu(202403), "2024-01-02 15:00:00.5", 206, 14),
        quote(cu(202402), "2024-01-02 21:00:00.5", 110, 3),  // night session of 2024-01-03
        quote(cu(202403), "2024-01-02 21:03:00", 210, 2),
        quote(cu(202402), "2024-01-02 21:02:30", 111, 5),  // out of order again
        quote(cu(202402), "2024-01-03 09:00:00.5", 120, 9),
        quote(cu(202403), "2024-01-03 09:10:00", 220, 4),
        quote(cu(202402), "2024-01-03 13:30:00", 121, 12),
        quote(cu(202403), "2024-01-03 15:00:00", 221, 6),
    };
    // Header times in order as a reader delivers them; exchange times as recorded.
    for (size_t i = 0; i < futures.size(); ++i) {
      auto* hdr = reinterpret_cast<message_hdr_t*>(futures[i].data());
      hdr->time_sent = reinterpret_cast<const msg_shfe_qd*>(futures[i].data() + sizeof(message_hdr_t))->exchange_time;
      if (i > 0) {
        const auto* prev = reinterpret_cast<const message_hdr_t*>(futures[i - 1].data());
        if (hdr->time_sent < prev->time_sent) hdr->time_sent = prev->time_sent;
      }
    }
    addReader(futures);
    addReader({
        sseSnapshot(600000, "2024-01-02 09:25:00", 10.0, 1000, 10000),
        sseSnapshot(600001, "2024-01-02 09:30:30", 5.0, 10, 50),
        sseSnapshot(600000, "2024-01-02 09:33:00", 10.1, 1500, 15050),
        sseSnapshot(600001, "2024-01-02 11:30:00", 5.1, 20, 101),
        sseSnapshot(600000, "2024-01-02 13:00:00.5", 10.2, 1600, 16070),
        sseSnapshot(600001, "2024-01-02 14:57:00", 5.2, 30, 153),
        sseSnapshot(600000, "2024-01-03 09:31:00", 10.3, 1700, 17100),
    });
    Outcome out;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    run();
    out.errors = logTexts(testing::internal::GetCapturedStderr());
    testing::internal::GetCapturedStdout();
    for (const auto& d : seen) out.delivered.push_back(d.bytes);
    streams.clear();
    return out;
  }
};

TEST_F(KlineRouterTest, SharedRouterDeliversExactlyWhatSeparateSubscriptionsDeliver) {
  const Outcome own = replay(false);
  const Outcome shared = replay(true);
  size_t barCount = 0;
  for (const auto& m : own.delivered) barCount += reinterpret_cast<const message_hdr_t*>(m.data())->mtype == MSG_DATA_KLINE;
  ASSERT_GT(barCount, 400u);  // the set-up builds bars of every stream
  ASSERT_FALSE(own.errors.empty());  // and meets records out of time order
  EXPECT_EQ(shared.errors, own.errors);
  ASSERT_EQ(shared.delivered.size(), own.delivered.size());
  for (size_t i = 0; i < own.delivered.size(); ++i) {
    ASSERT_EQ(shared.delivered[i], own.delivered[i]) << "message " << i;
  }
}

// Builders of one symbol that leave, first, last or in between, get no more records; the ones
// still there keep getting every record of their symbol, in the order they joined.
TEST_F(KlineRouterTest, BuildersOfOneSymbolThatLeaveGetNoMoreRecordsAndTheOthersStillDo) {
  build("2024-01-02", "2024-01-05");
  KlineRouter router(dist, parser);
  std::vector<std::unique_ptr<KlineMessageGenerator>> gens;
  std::vector<unsigned> handles;
  std::vector<std::string> order;
  std::vector<KlineMessageGenerator::EmitFn> emits(8);  // the router keeps their addresses
  auto join = [&](const instrument_t& instr) {
    gens.push_back(std::make_unique<KlineMessageGenerator>(instr, 60, parser));
    handles.push_back(router.join(MSG_SHFE_QD, *gens.back(), emits[gens.size() - 1]));
  };
  // What each builder saw last: the time of the last record handed to it.
  auto seenAt = [&]() {
    std::vector<std::string> out;
    for (const auto& g : gens) out.push_back(g->lastTickTime == timeval_t::earliest ? "-" : g->lastTickTime.toString());
    return out;
  };
  auto send = [&](const instrument_t& instr, const char* t) { dist->onMessage(quote(instr, t, 100, 1).data()); };
  join(cu(202402));  // 0
  join(cu(202402));  // 1
  join(cu(202402));  // 2
  join(cu(202403));  // 3: the other contract of the symbol
  router.leave(handles[0]);
  send(cu(202402), "2024-01-02 09:00:01");
  const std::vector<std::string> first = seenAt();
  EXPECT_EQ("-", first[0]);
  EXPECT_NE("-", first[1]);
  EXPECT_EQ(first[1], first[2]);
  EXPECT_EQ(first[1], first[3]);
  router.leave(handles[3]);
  join(cu(202402));  // 4: joins behind 1 and 2
  router.leave(handles[1]);
  send(cu(202402), "2024-01-02 09:00:02");
  const std::vector<std::string> second = seenAt();
  EXPECT_EQ(first[1], second[1]);
  EXPECT_EQ(first[3], second[3]);
  EXPECT_NE(first[2], second[2]);
  EXPECT_EQ(second[2], second[4]);
  router.leave(handles[2]);
  router.leave(handles[4]);
  send(cu(202402), "2024-01-02 09:00:03");
  EXPECT_EQ(second, seenAt());
  join(cu(202402));  // 5: alone again
  send(cu(202402), "2024-01-02 09:00:04");
  EXPECT_NE("-", seenAt()[5]);
  EXPECT_EQ(second[4], seenAt()[4]);
}

// A hundred builders woken at one bar end, more than the router sorts one by one: every one of
// them is handed the record, and the stream is what their own subscriptions would deliver.
TEST_F(KlineRouterTest, CrowdWokenAtOneBarEndGetsWhatSeparateSubscriptionsGet) {
  const Outcome own = replay(false, 100);
  const Outcome shared = replay(true, 100);
  ASSERT_GT(own.delivered.size(), 5000u);
  EXPECT_EQ(shared.errors, own.errors);
  ASSERT_EQ(shared.delivered.size(), own.delivered.size());
  for (size_t i = 0; i < own.delivered.size(); ++i) {
    ASSERT_EQ(shared.delivered[i], own.delivered[i]) << "message " << i;
  }
}

// Builders may join and leave from inside an emit, while the router is handing out a record: the
// router's arrays neither grow nor shrink under that delivery. Builders that join (enough of them,
// and of a new raw type, to outgrow every array) see the records after it; one that leaves inside
// its own emit gets nothing more, and the others of its symbol go on.
TEST_F(KlineRouterTest, BuildersJoinAndLeaveInsideAnEmit) {
  build("2024-01-02", "2024-01-05");
  auto router = std::make_shared<KlineRouter>(dist, parser);
  std::deque<timeval_t> starts;
  appendStarts(starts, "2024-01-02 09:00:00", "2024-01-02 09:10:00");
  const date_t day(20240102, date_t::LOCAL);
  std::vector<std::unique_ptr<KlineMessageGenerator>> gens;
  std::deque<KlineMessageGenerator::EmitFn> emits;  // the router keeps their addresses
  std::vector<unsigned> handles;
  std::vector<int> emitted;
  auto join = [&](const instrument_t& instr, mtype_t mtype, const std::function<void()>& onEmit) {
    const size_t n = gens.size();
    gens.push_back(std::make_unique<KlineMessageGenerator>(instr, 60, parser));
    gens.back()->initForTradingDay(day, starts);
    emitted.push_back(0);
    emits.emplace_back([&, n, onEmit](Bar&) {
      ++emitted[n];
      if (onEmit) onEmit();
    });
    handles.push_back(router->join(mtype, *gens.back(), emits.back()));
    router->restarted(handles.back());
  };
  const instrument_t stock = parser.exchId2Instr("600000", MKT_SHSE);
  const size_t first = 3, joining = 200;
  // 0 leaves inside its first emit; 1 makes the others join inside its first; 2 stays.
  join(cu(202402), MSG_SHFE_QD, [&] { router->leave(handles[0]); });
  join(cu(202402), MSG_SHFE_QD, [&] {
    if (emitted[1] != 1) return;
    for (size_t i = 0; i < joining; ++i) join(i % 2 ? cu(202403) : stock, i % 2 ? MSG_SHFE_QD : MSG_SHSE_DIRECT_SNAPSHOT, {});
  });
  join(cu(202402), MSG_SHFE_QD, {});
  auto send = [&](const char* time, int volume) { dist->onMessage(quote(cu(202402), time, 100, volume).data()); };
  send("2024-01-02 09:00:10", 1);
  send("2024-01-02 09:01:10", 2);  // ends 09:00: every builder emits
  ASSERT_EQ(gens.size(), first + joining);
  EXPECT_EQ(emitted[0], 1);
  EXPECT_EQ(emitted[1], 1);
  EXPECT_EQ(emitted[2], 1);
  // The builders that joined saw nothing of the record that made them.
  for (size_t i = first; i < gens.size(); ++i) EXPECT_EQ(gens[i]->lastTickTime, timeval_t::earliest) << i;
  send("2024-01-02 09:02:10", 3);  // ends 09:01
  EXPECT_EQ(emitted[0], 1);  // left
  EXPECT_EQ(gens[0]->lastTickTime, t("2024-01-02 09:01:10"));
  EXPECT_EQ(emitted[1], 2);
  EXPECT_EQ(emitted[2], 2);
  EXPECT_EQ(gens[2]->lastTickTime, t("2024-01-02 09:02:10"));
  for (size_t i = first; i < gens.size(); i += 2) {
    EXPECT_EQ(gens[i]->lastTickTime, timeval_t::earliest) << i;  // stock builders: another raw type
  }
  for (size_t i = first + 1; i < gens.size(); i += 2) EXPECT_EQ(gens[i]->lastTickTime, t("2024-01-02 09:02:10")) << i;
  dist->onMessage(sseSnapshot(600000, "2024-01-02 09:03:10", 10.0, 100, 1000).data());
  for (size_t i = first; i < gens.size(); i += 2) EXPECT_EQ(gens[i]->lastTickTime, t("2024-01-02 09:03:10")) << i;
  for (size_t h : handles) router->leave(unsigned(h));
}

// ---- comparison with the bars of another market-data service ----

std::string zstdFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string packed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string out;
  ZSTD_DStream* ds = ZSTD_createDStream();
  ZSTD_initDStream(ds);
  ZSTD_inBuffer input{packed.data(), packed.size(), 0};
  std::vector<char> chunk(ZSTD_DStreamOutSize());
  while (input.pos < input.size) {
    ZSTD_outBuffer output{chunk.data(), chunk.size(), 0};
    const size_t rc = ZSTD_decompressStream(ds, &output, &input);
    if (ZSTD_isError(rc)) break;
    out.append(chunk.data(), output.pos);
  }
  ZSTD_freeDStream(ds);
  return out;
}

// Rows of a CSV text as column name -> text.
std::vector<std::map<std::string, std::string>> csvRows(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  std::vector<std::string> names;
  std::vector<std::map<std::string, std::string>> rows;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> cells;
    std::stringstream ls(line);
    std::string cell;
    while (std::getline(ls, cell, ',')) cells.push_back(cell);
    if (names.empty()) {
      names = cells;
      continue;
    }
    std::map<std::string, std::string> row;
    for (size_t i = 0; i < names.size() && i < cells.size(); ++i) row[names[i]] = cells[i];
    rows.push_back(row);
  }
  return rows;
}

timeval_t fromEpochNs(const std::string& ns) {
  const long long v = std::stoll(ns);
  return timeval_t::from_sec_nsec(static_cast<int>(v / 1000000000), static_cast<unsigned>(v % 1000000000));
}

// Copper 1909 on 2019-09-16 from 14:01:33: the other service's ticks and its 10-second bars
// (from 14:26:40), summed here into minutes. Both sides count a minute's volume as the growth of
// the day total over the ticks inside it and close at the minute's last tick, so volume and close
// must agree for every minute both have. Their bars open at the previous close and count it in
// high and low, ours open at the minute's first tick: open, high and low are not compared. Their
// last minute (14:59) has no later tick to complete ours, so ours is not emitted.
TEST(KlinePeerComparison, OneMinuteVolumeAndCloseMatchTheOtherServiceOnCopper) {
  const std::string dir = qnbt::test::realDataPath("peer_bars");
  QNBT_NEED_REAL_DATA(dir + "/SHFE.cu1909_ticks.csv.zst");
  const auto ticks = csvRows(zstdFile(dir + "/SHFE.cu1909_ticks.csv.zst"));
  const auto peer10s = csvRows(zstdFile(dir + "/SHFE.cu1909_10s.csv.zst"));
  ASSERT_GT(ticks.size(), 100u);
  ASSERT_GT(peer10s.size(), 100u);

  // The copper day sessions of that Monday (the Mid-Autumn holiday left no night session).
  std::deque<timeval_t> starts;
  appendStarts(starts, "2019-09-16 09:00:00", "2019-09-16 10:14:00");
  appendStarts(starts, "2019-09-16 10:30:00", "2019-09-16 11:29:00");
  appendStarts(starts, "2019-09-16 13:30:00", "2019-09-16 14:59:00");
  KlineMessageGenerator gen(cu(201909), 60, parser());
  gen.initForTradingDay(date_t(20190916, date_t::LOCAL), starts);
  std::map<int, msg_data_kline> ours;  // by bar start, seconds
  KlineMessageGenerator::EmitFn emit = [&](Bar& bar) { ours[bar.body.bob.sec] = bar.body; };
  for (const auto& tick : ticks) {
    gen.processMarketData(emit, cu(201909), fromEpochNs(tick.at("datetime")), std::stod(tick.at("last_price")),
                          std::stoul(tick.at("volume")), std::stod(tick.at("amount")),
                          std::stoul(tick.at("open_interest")));
  }

  struct Minute {
    long volume = 0;
    double close = 0;
    int parts = 0;
  };
  std::map<int, Minute> theirs;
  for (const auto& bar : peer10s) {
    const timeval_t start = fromEpochNs(bar.at("datetime_ns"));
    Minute& m = theirs[start.sec - start.sec % 60];
    m.volume += std::stol(bar.at("volume"));
    m.close = std::stod(bar.at("close"));
    ++m.parts;
  }
  int compared = 0;
  for (const auto& entry : theirs) {
    if (entry.second.parts != 6) continue;  // a minute they cover only in part
    const auto mine = ours.find(entry.first);
    if (mine == ours.end()) {
      EXPECT_EQ(entry.first, t("2019-09-16 14:59:00").sec) << "only the day's last bar stays open";
      continue;
    }
    EXPECT_EQ(mine->second.delta_volume, entry.second.volume) << timeval_t(entry.first).strftime("%H:%M");
    EXPECT_DOUBLE_EQ(mine->second.close, entry.second.close) << timeval_t(entry.first).strftime("%H:%M");
    ++compared;
  }
  EXPECT_GE(compared, 30);
}

}  // namespace
}  // namespace backtest
}  // namespace qn
