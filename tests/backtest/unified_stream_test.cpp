// The exchange-neutral streams in the replay: trading day switching at 19:00, the header of a
// converted message, its place right after its raw message, the stream numbers, the split of
// SZSE trade-or-cancel records between the two tick-by-tick streams and the stream's lifetime.
#include "backtest/UnifiedMessageStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backtest/KlineStream.h"
#include "backtest/UnifiedMessageConverters.h"
#include "derived_rig.h"
#include "support/log_lines.h"

namespace qn {
namespace backtest {
namespace {

class UnifiedStreamTest : public qnbt::test::derived::DerivedRig {
 protected:
  template <typename S>
  std::shared_ptr<S> stream() {
    return std::make_shared<S>(parser, tradingTime, staticInfo, clock, manager, dist, timer);
  }
  std::vector<std::string> tradingDays() const {
    std::vector<std::string> out;
    for (const auto* d : ofType(MSG_QN_SNAPSHOT_DATA)) out.push_back(d->body<msg_qn_snapshot_data>().trading_day);
    return out;
  }
  std::vector<uint32_t> types() const {
    std::vector<uint32_t> out;
    for (const auto& d : seen) out.push_back(d.hdr().mtype);
    return out;
  }
};

TEST_F(UnifiedStreamTest, TradingDaySwitchesToTheNextTradingDayAtSevenPm) {
  build("2024-01-02", "2024-01-09");
  auto s = stream<UnifiedSnapshotDataStream>();
  EXPECT_EQ(s->currentTradingDay(), "20240102");
  addReader({
      quote(cu(202402), "2024-01-02 14:00:00", 1, 1),
      quote(cu(202402), "2024-01-02 18:59:59", 1, 1),
      quote(cu(202402), "2024-01-02 21:00:00", 1, 1),  // night session of the next trading day
      quote(cu(202402), "2024-01-03 10:00:00", 1, 1),
      quote(cu(202402), "2024-01-05 21:00:00", 1, 1),  // Friday night: Monday's trading day
      quote(cu(202402), "2024-01-06 10:00:00", 1, 1),  // Saturday
  });
  run();
  EXPECT_EQ(tradingDays(),
            (std::vector<std::string>{"20240102", "20240102", "20240103", "20240103", "20240108", "20240108"}));
}

TEST_F(UnifiedStreamTest, ReplayStartingAfterSevenPmCarriesTheNextTradingDayAtOnce) {
  build("2024-01-02 20:00:00", "2024-01-09");
  auto s = stream<UnifiedSnapshotDataStream>();
  addReader({
      quote(cu(202402), "2024-01-02 21:00:00", 1, 1),
      quote(cu(202402), "2024-01-03 10:00:00", 1, 1),
      quote(cu(202402), "2024-01-03 21:00:00", 1, 1),
  });
  run();
  EXPECT_EQ(tradingDays(), (std::vector<std::string>{"20240103", "20240103", "20240104"}));
}

// 19:00:00 and its fraction of a second belong to their own trading day, as the calendar has it:
// a replay starting there carries that day until the calendar moves on, before 19:00:01 (the
// day's 19:00:00 timer lies before the start), and switches at 19:00:00 on the days after.
TEST_F(UnifiedStreamTest, ReplayStartingInTheSecondOfTheSwitchCarriesItsOwnDayUntilTheCalendarMovesOn) {
  struct Case {
    const char* start;
    std::vector<std::string> days;  // of the quotes below that lie after the start
  };
  const std::vector<Case> cases = {
      {"2024-01-02 19:00:00", {"20240103", "20240103", "20240103", "20240104"}},
      {"2024-01-02 19:00:00.5", {"20240102", "20240103", "20240103", "20240104"}},
      {"2024-01-02 19:00:00.999999", {"20240103", "20240103", "20240104"}},
      {"2024-01-02 19:00:01", {"20240103", "20240103", "20240104"}},
  };
  for (const Case& c : cases) {
    build(c.start, "2024-01-09");
    seen.clear();
    auto s = stream<UnifiedSnapshotDataStream>();
    EXPECT_EQ(s->currentTradingDay(), tradingTime->getTradingDay(at(c.start)).strftime("%Y%m%d")) << c.start;
    std::vector<std::vector<char>> quotes;
    for (const char* t : {"2024-01-02 19:00:00.7", "2024-01-02 19:00:01", "2024-01-02 21:00:00",
                          "2024-01-03 19:00:00.5"}) {
      if (!(at(t) < at(c.start))) quotes.push_back(quote(cu(202402), t, 1, 1));
    }
    addReader(quotes);
    run();
    EXPECT_EQ(tradingDays(), c.days) << c.start;
  }
}

TEST_F(UnifiedStreamTest, ReplayStartingOnAWeekendCarriesTheFirstTradingDayAfterIt) {
  build("2024-01-06", "2024-01-09");
  EXPECT_EQ(stream<UnifiedSnapshotDataStream>()->currentTradingDay(), "20240108");
}

TEST_F(UnifiedStreamTest, ConvertedMessageKeepsTheRawHeaderAndFollowsItsRawMessageAtOnce) {
  build("2024-01-02", "2024-01-05");
  auto snapshots = stream<UnifiedSnapshotDataStream>();
  auto bars = std::make_shared<KlineStream>(cu(202402), 60, parser, tradingTime, staticInfo, clock, manager, dist,
                                            timer);
  EXPECT_EQ(bars->streamSeq(), snapshots->streamSeq() + 1);
  EXPECT_LT(bars->streamSeq(), 0);
  addReader({
      quote(cu(202402), "2024-01-02 09:00:30", 10, 1, 0, 0, 11),
      quote(cu(202402), "2024-01-02 09:01:00", 11, 2, 0, 0, 12),  // completes the 09:00 bar
      quote(cu(202403), "2024-01-02 09:01:00", 12, 3, 0, 0, 13),  // same time, later in the merge
  });
  run();
  // Then the bars from 09:01 on, which no later record completes, at the day's after-close time.
  const std::vector<uint32_t> kinds = types();
  ASSERT_GT(kinds.size(), 8u);
  EXPECT_EQ(std::vector<uint32_t>(kinds.begin(), kinds.begin() + 8),
            (std::vector<uint32_t>{MSG_SHFE_QD, MSG_QN_SNAPSHOT_DATA, MSG_SHFE_QD, MSG_QN_SNAPSHOT_DATA, MSG_DATA_KLINE,
                                   MSG_SHFE_QD, MSG_QN_SNAPSHOT_DATA, MSG_DATA_KLINE}));
  for (size_t i = 8; i < kinds.size(); ++i) EXPECT_EQ(kinds[i], MSG_DATA_KLINE) << i;
  for (size_t i = 1; i < seen.size(); i += 1) {
    if (seen[i].hdr().mtype != MSG_QN_SNAPSHOT_DATA) continue;
    const message_hdr_t& raw = seen[i - (seen[i - 1].hdr().mtype == MSG_DATA_KLINE ? 2 : 1)].hdr();
    const message_hdr_t& out = seen[i].hdr();
    EXPECT_EQ(out.time_sent, raw.time_sent);
    EXPECT_EQ(out.source, raw.source);
    EXPECT_EQ(out.seq, raw.seq);
    EXPECT_EQ(out.symbol, seen[i].body<msg_qn_snapshot_data>().instr.sym);
    EXPECT_EQ(out.size, sizeof(msg_qn_snapshot_data));
    EXPECT_EQ(out.reserved, 0u);
    EXPECT_EQ(out.magic, message_hdr_t::kMagic);
  }
  // Each stream left the merge whenever its queue ran dry and came back under its own number.
  EXPECT_FALSE(snapshots->inManager);
  EXPECT_FALSE(bars->inManager);
}

// A derived message (a conversion, a bar) carries no later time than the clock when it is made and
// passes the clock by: at every delivery, raw or derived, whatever order the records come in,
// the clock the strategy reads is the latest time delivered so far.
TEST_F(UnifiedStreamTest, ClockAtEveryDeliveryIsTheLatestTimeDeliveredSoFar) {
  build("2024-01-02", "2024-01-05");
  auto snapshots = stream<UnifiedSnapshotDataStream>();
  auto orders = stream<UnifiedMarketTbtStream>();
  auto trades = stream<UnifiedTickTbtStream>();
  auto bars = std::make_shared<KlineStream>(cu(202402), 60, parser, tradingTime, staticInfo, clock, manager, dist,
                                            timer);
  std::vector<std::pair<timeval_t, timeval_t>> sentAndClock;
  dist->subscribeAllEvents(2, [&](const char* msg) {
    sentAndClock.emplace_back(reinterpret_cast<const message_hdr_t*>(msg)->time_sent, clock->getTime());
  });
  addReader({
      quote(cu(202402), "2024-01-02 09:00:30", 10, 1),
      quote(cu(202402), "2024-01-02 09:01:10", 11, 2),
      quote(cu(202402), "2024-01-02 09:00:50", 12, 3),  // out of its file's order: behind the clock
      quote(cu(202402), "2024-01-02 09:02:00", 13, 4),
  });
  std::vector<std::vector<char>> tape;
  const char* const times[] = {"2024-01-02 09:00:40", "2024-01-02 09:01:10", "2024-01-02 09:00:20",
                               "2024-01-02 09:01:30"};
  for (unsigned i = 0; i < 4; ++i) {
    msg_szse_tick_tbt m;
    m.appl_seq_num = 100 + i;
    m.transact_time = at(times[i]);
    m.security_id = "000001";
    m.exec_type[0] = i % 2 ? '4' : 'F';
    tape.push_back(message(m, 0, m.transact_time, i));
  }
  addReader(tape);
  run();
  size_t derived = 0;
  ASSERT_FALSE(sentAndClock.empty());
  timeval_t latest;  // every record lies after the clock's start, midnight of the first day
  for (size_t i = 0; i < sentAndClock.size(); ++i) {
    if (latest < sentAndClock[i].first) latest = sentAndClock[i].first;
    EXPECT_EQ(sentAndClock[i].second, latest) << i;
  }
  for (const auto& d : seen) derived += d.hdr().mtype == MSG_QN_SNAPSHOT_DATA || d.hdr().mtype == MSG_QN_MARKET_TBT ||
                                        d.hdr().mtype == MSG_QN_TICK_TBT || d.hdr().mtype == MSG_DATA_KLINE;
  EXPECT_GE(derived, 10u);
}

TEST_F(UnifiedStreamTest, EveryEngineNumbersItsDerivedStreamsAfresh) {
  // Earlier engines of the same process (a parameter sweep) created many derived streams.
  for (int engine = 0; engine < 2; ++engine) {
    build("2024-01-02", "2024-01-05");
    for (int i = 0; i < 150; ++i) stream<UnifiedSnapshotDataStream>();
  }
  build("2024-01-02", "2024-01-05");
  auto snapshots = stream<UnifiedSnapshotDataStream>();
  auto bars = std::make_shared<KlineStream>(cu(202402), 60, parser, tradingTime, staticInfo, clock, manager, dist,
                                            timer);
  EXPECT_EQ(snapshots->streamSeq(), kFirstDerivedStreamSeq);
  EXPECT_EQ(bars->streamSeq(), kFirstDerivedStreamSeq + 1);
  // Two readers at equal times: each raw quote is followed by its own derived messages before
  // the next reader's quote.
  addReader({quote(cu(202402), "2024-01-02 09:00:30", 10, 1), quote(cu(202402), "2024-01-02 09:01:00", 11, 2)});
  addReader({quote(cu(202403), "2024-01-02 09:00:30", 12, 3), quote(cu(202403), "2024-01-02 09:01:00", 13, 4)});
  run();
  std::vector<std::string> order;
  for (const auto& d : seen) {
    const uint32_t type = d.hdr().mtype;
    const char* kind = type == MSG_SHFE_QD ? "raw" : type == MSG_DATA_KLINE ? "bar" : "snap";
    const int exp = type == MSG_SHFE_QD      ? d.body<msg_shfe_qd>().instr.exp
                    : type == MSG_DATA_KLINE ? d.body<msg_data_kline>().instr.exp
                                             : d.body<msg_qn_snapshot_data>().instr.exp;
    order.push_back(std::string(kind) + (exp == 202402 ? "-02" : "-03"));
  }
  // Then the bars from 09:01 on at the day's after-close time.
  ASSERT_GT(order.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 10),
            (std::vector<std::string>{"raw-02", "snap-02", "raw-03", "snap-03", "raw-02", "snap-02", "bar-02", "raw-03",
                                      "snap-03", "bar-02"}));
  for (size_t i = 10; i < order.size(); ++i) EXPECT_EQ(order[i], "bar-02") << i;
}

TEST_F(UnifiedStreamTest, DerivedStreamsPastTheFirst256StillFollowTheirRawMessageAtOnce) {
  // Bars of every instrument of a wide universe make hundreds of derived streams, and their
  // numbers run past 0, the first number of the readers.
  // The readers come first, as in an engine, and are numbered 0 and 1; the stream numbered 2
  // would come after both at equal times if it were taken for an ordinary stream.
  build("2024-01-02", "2024-01-05");
  addReader({quote(cu(202402), "2024-01-02 09:00:30", 10, 1), quote(cu(202402), "2024-01-02 09:01:00", 11, 2)});
  addReader({quote(cu(202403), "2024-01-02 09:00:30", 12, 3), quote(cu(202403), "2024-01-02 09:01:00", 13, 4)});
  std::vector<std::shared_ptr<UnifiedSnapshotDataOlistStream>> idle;
  for (int i = 0; i < 258; ++i) idle.push_back(stream<UnifiedSnapshotDataOlistStream>());
  auto snapshots = stream<UnifiedSnapshotDataStream>();
  ASSERT_EQ(snapshots->streamSeq(), 2);
  run();
  std::vector<std::string> order;
  for (const auto& d : seen) {
    const uint32_t type = d.hdr().mtype;
    const int exp = type == MSG_SHFE_QD ? d.body<msg_shfe_qd>().instr.exp : d.body<msg_qn_snapshot_data>().instr.exp;
    order.push_back(std::string(type == MSG_SHFE_QD ? "raw" : "snap") + (exp == 202402 ? "-02" : "-03"));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"raw-02", "snap-02", "raw-03", "snap-03", "raw-02", "snap-02", "raw-03",
                                             "snap-03"}));
  // Between its messages the stream rested in the merge; at the end the merge let go of it.
  EXPECT_FALSE(snapshots->inManager);
  EXPECT_EQ(manager->mplex->restingStreams(), 0u);
  EXPECT_EQ(snapshots.use_count(), 1);
}

TEST_F(UnifiedStreamTest, StreamCreatedDuringTheReplayStartsOnTheTradingDayOfTheClock) {
  build("2024-01-03", "2024-01-09");
  // The strategy subscribes at 2024-01-05 09:30, the third trading day of the window.
  std::shared_ptr<UnifiedSnapshotDataStream> snapshots;
  std::shared_ptr<KlineStream> bars;
  dist->subscribeMTypeEvents(MSG_SHFE_QD, 2, [&](const char*) {
    if (snapshots || clock->getTime() < at("2024-01-05 09:30:00")) return;
    snapshots = stream<UnifiedSnapshotDataStream>();
    bars = std::make_shared<KlineStream>(cu(202402), 60, parser, tradingTime, staticInfo, clock, manager, dist,
                                         timer);
  });
  addReader({
      quote(cu(202402), "2024-01-03 10:00:00", 10, 1),
      quote(cu(202402), "2024-01-05 09:30:00", 11, 2),
      quote(cu(202402), "2024-01-05 10:00:00", 12, 3),
      quote(cu(202402), "2024-01-05 10:01:00", 13, 5),  // completes the 10:00 bar
      quote(cu(202402), "2024-01-05 21:00:00", 14, 1),  // Friday night: Monday's trading day
  });
  run();
  ASSERT_TRUE(snapshots);
  EXPECT_EQ(tradingDays(), (std::vector<std::string>{"20240105", "20240105", "20240108"}));
  // The bars of 2024-01-05 from the one that contains the subscription time on (none of the
  // earlier ones, which would come out empty), and the 10:00 bar holding the data. Then, at the
  // after-close times (no later record completes them), the 10:01 bar and the day's bars after it,
  // and Monday's bars from its first night bar on.
  std::vector<msg_data_kline> friday, monday;
  for (const auto* k : ofType(MSG_DATA_KLINE)) {
    const msg_data_kline& bar = k->body<msg_data_kline>();
    (bar.trading_day.str() == "20240105" ? friday : monday).push_back(bar);
  }
  ASSERT_FALSE(friday.empty());
  ASSERT_FALSE(monday.empty());
  EXPECT_EQ(friday.front().bob, at("2024-01-05 09:30:00"));
  EXPECT_EQ(friday.back().bob, at("2024-01-05 14:59:00"));
  EXPECT_EQ(monday.front().bob, at("2024-01-05 21:00:00"));
  EXPECT_DOUBLE_EQ(monday.front().close, 14);
  for (const msg_data_kline& bar : monday) EXPECT_EQ(bar.trading_day.str(), "20240108") << bar.bob;
  size_t withData = 0;
  for (const msg_data_kline& bar : friday) {
    if (bar.close == 0) continue;
    if (withData++ == 0) {
      EXPECT_EQ(bar.bob, at("2024-01-05 10:00:00"));
      EXPECT_DOUBLE_EQ(bar.close, 12);
      EXPECT_EQ(bar.delta_volume, 0);  // its only record's total is what traded before the subscription
    } else {
      EXPECT_DOUBLE_EQ(bar.close, 13) << bar.bob;  // 10:01 and flat after it
      EXPECT_EQ(bar.delta_volume, bar.bob == at("2024-01-05 10:01:00") ? 2 : 0) << bar.bob;
    }
  }
  EXPECT_EQ(withData, 1u + 14u + 60u + 90u);  // 10:00; 10:01-10:14, 10:30-11:29, 13:30-14:59
}

// A damaged futures quote whose prev_open_interest no 64-bit integer holds: the snapshot carries
// 0 there, and one line per data file (symbol and trading day) says so at its first such record.
TEST_F(UnifiedStreamTest, UnheldPrevOpenInterestIsZeroWithOneLinePerSymbolAndTradingDay) {
  build("2024-01-02", "2024-01-05");
  auto s = stream<UnifiedSnapshotDataStream>();
  auto withPrevOi = [this](const instrument_t& instr, const char* t, double prevOi) {
    std::vector<char> m = quote(instr, t, 10, 1);
    msg_shfe_qd q;
    std::memcpy(static_cast<void*>(&q), m.data() + sizeof(message_hdr_t), sizeof q);
    q.prev_open_interest = prevOi;
    std::memcpy(m.data() + sizeof(message_hdr_t), &q, sizeof q);
    return m;
  };
  const instrument_t cu2402 = cu(202402);
  const instrument_t other = al(202402);
  addReader({
      withPrevOi(cu2402, "2024-01-02 10:00:00", 7.8e180),
      withPrevOi(cu2402, "2024-01-02 10:00:01", 1234.9),
      withPrevOi(cu2402, "2024-01-02 10:00:02", -1e300),  // the same file again: no second line
      withPrevOi(other, "2024-01-02 10:00:03", 1e19),     // another symbol's file
      withPrevOi(cu2402, "2024-01-03 10:00:00", 1e19),    // the next trading day's file
  });
  testing::internal::CaptureStderr();
  run();
  const std::string err = testing::internal::GetCapturedStderr();
  std::vector<int64_t> prevOi;
  for (const auto* d : ofType(MSG_QN_SNAPSHOT_DATA)) {
    prevOi.push_back(d->body<msg_qn_snapshot_data>().prev_open_interest);
  }
  EXPECT_EQ(prevOi, (std::vector<int64_t>{0, 1234, 0, 0, 0}));
  auto line = [](const instrument_t& instr, const char* day, const char* value) {
    return "data of symbol " + std::to_string(instr.sym) + " for trading day " + day +
           ": a shfe_qd record's prev_open_interest " + value +
           " does not fit the 64-bit prev_open_interest of qn_snapshot_data; 0 is delivered instead (said once per "
           "symbol and trading day)";
  };
  EXPECT_EQ(qnbt::test::logTexts(err), (std::vector<std::string>{
                                           line(cu2402, "20240102", "7.8e+180"),
                                           line(other, "20240102", "1e+19"),
                                           line(cu2402, "20240103", "1e+19"),
            }));
}

TEST_F(UnifiedStreamTest, SzseTradeOrCancelRecordFeedsExactlyOneTickByTickStream) {
  build("2024-01-03", "2024-01-05");
  auto orders = stream<UnifiedMarketTbtStream>();
  auto trades = stream<UnifiedTickTbtStream>();
  std::vector<std::vector<char>> raw;
  const char execTypes[] = {'F', '4', 'F'};
  for (unsigned i = 0; i < 3; ++i) {
    msg_szse_tick_tbt m;
    m.appl_seq_num = 100 + i;
    m.transact_time = at("2024-01-03 09:30:00") + timeval_t(i);
    m.security_id = "000001";
    m.exec_type[0] = execTypes[i];
    raw.push_back(message(m, 0, m.transact_time, i));
  }
  msg_shse_market_tbt sseOrder;
  sseOrder.shse_code = 600000;
  sseOrder.order_type = 'A';
  raw.push_back(message(sseOrder, 0, at("2024-01-03 09:30:05"), 9));
  addReader(raw);
  run();
  EXPECT_EQ(types(), (std::vector<uint32_t>{MSG_SZSE_TICK_TBT, MSG_QN_TICK_TBT, MSG_SZSE_TICK_TBT, MSG_QN_MARKET_TBT,
                                            MSG_SZSE_TICK_TBT, MSG_QN_TICK_TBT, MSG_SHSE_MARKET_TBT,
                                            MSG_QN_MARKET_TBT}));
  const auto cancels = ofType(MSG_QN_MARKET_TBT);
  ASSERT_EQ(cancels.size(), 2u);
  EXPECT_EQ(cancels[0]->body<msg_qn_market_tbt>().order_no, 101);
  EXPECT_STREQ(cancels[0]->body<msg_qn_market_tbt>().trading_day, "20240103");
}

// A raw body whose every byte is set (differently for each seed), so that a byte of a converted
// message left over from an earlier one cannot pass for a zero.
template <typename T>
T patterned(unsigned seed) {
  T m;
  unsigned char* p = reinterpret_cast<unsigned char*>(static_cast<void*>(&m));
  for (size_t b = 0; b < sizeof m; ++b) p[b] = static_cast<unsigned char>(1 + (seed * 37 + b * 11) % 251);
  return m;
}

// The converted message a stream must deliver for `raw`: the one-off conversion into a blank
// message, stamped as the streams stamp theirs.
template <typename Converter>
std::vector<char> oneOff(const qnbt::test::derived::Delivered& raw, const qnbt::test::derived::Delivered& delivered,
                         ChinaInstrParser& parser) {
  using Output = typename Converter::Output;
  common::CompactMsg<Output> out;
  std::memset(static_cast<void*>(&out), 0, sizeof out);
  out.hdr.mtype = Output::kMType;
  out.hdr.size = sizeof(Output);
  out.hdr.magic = message_hdr_t::kMagic;
  EXPECT_TRUE(Converter::convert(&raw.hdr(), raw.bytes.data() + sizeof(message_hdr_t), out, parser));
  out.hdr.time_sent = raw.hdr().time_sent;
  out.hdr.source = raw.hdr().source;
  out.hdr.seq = raw.hdr().seq;
  out.hdr.symbol = out.body.instr.sym;
  std::memcpy(out.body.trading_day, delivered.body<Output>().trading_day, sizeof out.body.trading_day);
  const char* bytes = reinterpret_cast<const char*>(&out);
  return std::vector<char>(bytes, bytes + sizeof out);
}

// The streams build each message in a slot of their queue that held an earlier one. Whatever the
// slot held (another raw type, a closing SZSE snapshot with its close price, a record that gave
// nothing), every converted message is byte for byte the conversion of its raw message alone.
TEST_F(UnifiedStreamTest, EveryConvertedMessageIsItsRawMessagesConversionAlone) {
  build("2024-01-03", "2024-01-05");
  auto snapshots = stream<UnifiedSnapshotDataStream>();
  auto olists = stream<UnifiedSnapshotDataOlistStream>();
  auto orders = stream<UnifiedMarketTbtStream>();
  auto trades = stream<UnifiedTickTbtStream>();
  // Raw records in a cycle of seven kinds, so that every slot of every queue meets them all.
  const std::vector<std::function<std::vector<char>(unsigned, const timeval_t&)>> kinds = {
      [](unsigned i, const timeval_t& t) {
        auto m = patterned<msg_szse_snapshot>(i);
        m.security_id = "000001";
        m.trading_phase_code[0] = i % 3 ? 'T' : 'E';  // trading, or closed for the day
        m.data_timestamp = t;
        return message(m, 0, t, i);
      },
      [](unsigned i, const timeval_t& t) {
        auto m = patterned<msg_shse_direct_snapshot>(i);
        m.shse_code = 600000;
        m.data_timestamp = t;
        return message(m, 0, t, i);
      },
      [this](unsigned i, const timeval_t& t) {
        auto m = patterned<msg_shfe_qd>(i);
        m.instr = cu(202402);
        m.exchange_time = t;
        return message(m, m.instr.sym, t, i);
      },
      [](unsigned i, const timeval_t& t) {
        auto m = patterned<msg_szse_tick_tbt>(i);
        m.security_id = "000002";
        m.exec_type[0] = i % 3 ? 'F' : '4';  // a trade, or a cancel
        m.transact_time = t;
        return message(m, 0, t, i);
      },
      [](unsigned i, const timeval_t& t) {
        auto m = patterned<msg_shse_market_tbt>(i);
        m.shse_code = 600001;
        m.order_time = t;
        return message(m, 0, t, i);
      },
      [](unsigned i, const timeval_t& t) {
        auto m = patterned<msg_shse_direct_snapshot_olist>(i);
        m.shse_code = 600002;
        m.data_timestamp = t;
        return message(m, 0, t, i);
      },
      [](unsigned i, const timeval_t& t) {
        auto m = patterned<msg_szse_snapshot_olist>(i);
        m.security_id = "000003";
        m.data_timestamp = t;
        return message(m, 0, t, i);
      },
  };
  // Kinds in turn, then runs of one kind: a slot meets other kinds, then its own again.
  std::vector<size_t> order;
  for (size_t i = 0; i < 63; ++i) order.push_back(i * 3 % kinds.size());
  for (size_t k = 0; k < kinds.size(); ++k) order.insert(order.end(), 9, k);
  std::vector<std::vector<char>> raw;
  for (unsigned i = 0; i < order.size(); ++i) {
    raw.push_back(kinds[order[i]](i, at("2024-01-03 09:30:00") + timeval_t(int(i))));
  }
  addReader(raw);
  run();
  std::map<uint32_t, int> converted;
  const qnbt::test::derived::Delivered* lastRaw = nullptr;
  for (const qnbt::test::derived::Delivered& d : seen) {
    std::vector<char> expected;
    switch (d.hdr().mtype) {
      case MSG_QN_SNAPSHOT_DATA: expected = oneOff<SnapshotDataConverter>(*lastRaw, d, parser); break;
      case MSG_QN_SNAPSHOT_DATA_OLIST: expected = oneOff<SnapshotDataOlistConverter>(*lastRaw, d, parser); break;
      case MSG_QN_MARKET_TBT: expected = oneOff<MarketTbtConverter>(*lastRaw, d, parser); break;
      case MSG_QN_TICK_TBT: expected = oneOff<TickTbtConverter>(*lastRaw, d, parser); break;
      default: lastRaw = &d; continue;
    }
    ++converted[d.hdr().mtype];
    EXPECT_TRUE(d.bytes == expected) << "type " << d.hdr().mtype << " after raw type " << lastRaw->hdr().mtype
                                     << " seq " << lastRaw->hdr().seq;
  }
  EXPECT_EQ(converted, (std::map<uint32_t, int>{{MSG_QN_SNAPSHOT_DATA, 54},
                                                {MSG_QN_SNAPSHOT_DATA_OLIST, 36},
                                                {MSG_QN_MARKET_TBT, 24},
                                                {MSG_QN_TICK_TBT, 12}}));
}

// Streams that share the engine's code index and take each record's stock from what its reader's
// last record named: every converted message still names its own record's stock, where a reader's
// stock changes, where readers interleave at equal times, and where an SZSE code's eight bytes
// read as the number of the SSE stock another reader brings.
TEST_F(UnifiedStreamTest, ConvertedRecordsNameTheirOwnStockWhateverTheirReadersLastOne) {
  build("2024-01-03", "2024-01-05");
  auto stocks = std::make_shared<StockCodeIndex>(parser);
  auto orders = std::make_shared<UnifiedMarketTbtStream>(parser, tradingTime, staticInfo, clock, manager, dist, timer,
                                                         stocks);
  auto trades = std::make_shared<UnifiedTickTbtStream>(parser, tradingTime, staticInfo, clock, manager, dist, timer,
                                                       stocks);
  cstr_array<8> sseNumberAsSzse;  // the bytes of the number 600000
  const uint64_t number = 600000;
  std::memcpy(sseNumberAsSzse.buf, &number, sizeof number);
  cstr_array<8> szse000001;
  szse000001 = "000001";
  const auto sseOrder = [](unsigned i, unsigned code, const timeval_t& t) {
    auto m = patterned<msg_shse_market_tbt>(i);
    m.shse_code = code;
    m.order_time = t;
    return message(m, 0, t, i);
  };
  const auto szseOrder = [](unsigned i, const cstr_array<8>& code, const timeval_t& t) {
    auto m = patterned<msg_szse_market_tbt>(i);
    m.security_id = code;
    m.transact_time = t;
    return message(m, 0, t, i);
  };
  const auto sseTrade = [](unsigned i, unsigned code, const timeval_t& t) {
    auto m = patterned<msg_shse_transaction_tbt>(i);
    m.shse_code = code;
    m.details.trade_time = t;
    return message(m, 0, t, i);
  };
  const auto szseTrade = [](unsigned i, const char* code, const timeval_t& t) {
    auto m = patterned<msg_szse_tick_tbt>(i);
    m.security_id = code;
    m.exec_type[0] = i % 4 ? 'F' : '4';  // a trade, or a cancel
    m.transact_time = t;
    return message(m, 0, t, i);
  };
  std::vector<std::vector<char>> a, b, c;
  for (unsigned i = 0; i < 60; ++i) {
    const timeval_t t = at("2024-01-03 09:30:00") + timeval_t(int(i / 2));  // pairs of equal times
    // One stock's orders, then another's, then its trades in between.
    a.push_back(i % 5 == 4 ? sseTrade(i, 600000, t) : sseOrder(i, i < 30 ? 600000 : 600004, t));
    // SZSE codes, one of them the bytes of 600000, in runs.
    b.push_back(szseOrder(1000 + i, (i / 7) % 2 ? sseNumberAsSzse : szse000001, t));
    c.push_back(i % 3 ? szseTrade(2000 + i, "000002", t) : sseTrade(2000 + i, 600000, t));
  }
  addReader(a);
  addReader(b);
  addReader(c);
  run();
  int converted = 0;
  const qnbt::test::derived::Delivered* lastRaw = nullptr;
  for (const qnbt::test::derived::Delivered& d : seen) {
    std::vector<char> expected;
    switch (d.hdr().mtype) {
      case MSG_QN_MARKET_TBT: expected = oneOff<MarketTbtConverter>(*lastRaw, d, parser); break;
      case MSG_QN_TICK_TBT: expected = oneOff<TickTbtConverter>(*lastRaw, d, parser); break;
      default: lastRaw = &d; continue;
    }
    ++converted;
    EXPECT_TRUE(d.bytes == expected) << "type " << d.hdr().mtype << " after raw type " << lastRaw->hdr().mtype
                                     << " seq " << lastRaw->hdr().seq;
  }
  EXPECT_EQ(converted, 180);
}

// Records earlier than the one before them are delivered ahead of the derived message the merge
// already holds, so the queues fill behind it and grow more than once before it is delivered.
TEST_F(UnifiedStreamTest, HeldMessageOutlivesQueueGrowthFromRecordsOutOfTimeOrder) {
  build("2024-01-02", "2024-01-05");
  auto snapshots = stream<UnifiedSnapshotDataStream>();
  auto bars = std::make_shared<KlineStream>(cu(202402), 60, parser, tradingTime, staticInfo, clock, manager, dist,
                                            timer);
  std::vector<std::vector<char>> raw = {quote(cu(202402), "2024-01-02 10:00:30", 99, 50)};
  const char* earlier[] = {"10:00:00", "10:00:01", "10:00:02", "10:00:03", "10:00:04", "10:00:05",
                           "10:00:06", "10:00:07", "10:00:08", "10:00:09", "10:00:10", "10:00:11",
                           "10:00:12", "10:00:13", "10:00:14", "10:00:15", "10:00:16", "10:00:17"};
  int volume = 1;
  for (const char* t : earlier) {
    raw.push_back(quote(cu(202402), (std::string("2024-01-02 ") + t).c_str(), 10 + volume, volume));
    raw.push_back(sseSnapshot(600000, (std::string("2024-01-02 ") + t).c_str(), 5, volume, 5.0 * volume));
    ++volume;
  }
  raw.push_back(quote(cu(202402), "2024-01-02 10:02:00", 7, 100));
  addReader(raw);
  errorsOf([&] { run(); });
  const auto converted = ofType(MSG_QN_SNAPSHOT_DATA);
  ASSERT_EQ(converted.size(), raw.size());
  // Every converted message in its raw message's order, with its own price.
  EXPECT_DOUBLE_EQ(converted.front()->body<msg_qn_snapshot_data>().latest_price, 99);
  EXPECT_DOUBLE_EQ(converted.back()->body<msg_qn_snapshot_data>().latest_price, 7);
}

TEST_F(UnifiedStreamTest, StreamNotOwnedBySharedPointerEndsTheReplayWithAnError) {
  build("2024-01-02", "2024-01-05");
  UnifiedSnapshotDataStream unowned(parser, tradingTime, staticInfo, clock, manager, dist, timer);
  addReader({quote(cu(202402), "2024-01-02 09:00:30", 10, 1), quote(cu(202402), "2024-01-02 09:00:40", 10, 2)});
  const auto lines = errorsOf([&] { run(); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "stream run occur exception: bad_weak_ptr");
}

TEST_F(UnifiedStreamTest, DestroyedStreamIsNoLongerCalled) {
  build("2024-01-02", "2024-01-05");
  stream<UnifiedSnapshotDataStream>().reset();  // its subscriptions and its timer end with it
  addReader({quote(cu(202402), "2024-01-02 09:00:30", 10, 1), quote(cu(202402), "2024-01-02 21:00:00", 10, 2)});
  run();
  EXPECT_EQ(types(), (std::vector<uint32_t>{MSG_SHFE_QD, MSG_SHFE_QD}));
}

}  // namespace
}  // namespace backtest
}  // namespace qn
