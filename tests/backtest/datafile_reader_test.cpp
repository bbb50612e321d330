// The per-symbol data-file readers of both layouts, replayed through the real merge over day
// files and monthly archives written into a temporary directory: the replay window, the
// instrument filter and the continuous-contract copies (quote types 300 and 308 only), missing
// and damaged files, and ranges over several months.
#include "backtest/QNMarketDataFileStreamManager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "datafile_fixture.h"

namespace {

using qn::backtest::IHistMStream;
using qn::backtest::QNSymbolDFStreamGzReader;
using qn::backtest::QNSymbolDFStreamSettings;
using qn::backtest::QNSymbolDFStreamTarReader;
namespace dw = qn::datawriter;

enum class Layout { Gz, Tar };

std::string layoutName(Layout l) { return l == Layout::Gz ? "Gz" : "Tar"; }
void PrintTo(Layout l, std::ostream* os) { *os << layoutName(l); }

class Reader : public qnbt::test::ReaderFixture {
 protected:
  unsigned cuSym() const { return qn::stringToSym("FUT_SHFE_cu"); }

  // Writes the days (yyyymmdd -> record stream) in the layout.
  void write(Layout layout, const std::map<int, std::string>& days) const {
    if (layout == Layout::Gz) {
      for (const auto& d : days) writeGz(d.first, cuSym(), d.second);
    } else {
      writeTar(days, cuSym());
    }
  }

  std::shared_ptr<IHistMStream> make(Layout layout, const std::set<qn::instrument_t>& instruments,
                                     const qn::timeval_t& start, const qn::timeval_t& end,
                                     bool skip = true, bool log = true, bool filter = true) const {
    QNSymbolDFStreamSettings s;
    s.skipMissingFile = skip;
    s.logMissingFile = log;
    s.filterInstrument = filter;
    if (layout == Layout::Gz) {
      s.dataPath = gzTemplate();
      return std::make_shared<QNSymbolDFStreamGzReader>(tradingTime(), contracts(instruments), s,
                                                        instruments, start, end);
    }
    s.dataPath = tarRoot();
    return std::make_shared<QNSymbolDFStreamTarReader>(tradingTime(), contracts(instruments), s,
                                                       kTable, instruments, start, end);
  }

  // The name the lines of a day's file give it.
  std::string dayName(Layout layout, int yyyymmdd) const {
    if (layout == Layout::Gz) return gzPath(yyyymmdd, cuSym());
    return tarPath(yyyymmdd / 100, cuSym()) + " member " + dw::dayMemberName(yyyymmdd % 100, kTable);
  }

  // What a missing day is called in the information line.
  std::string missingDay(Layout layout, int yyyymmdd) const {
    if (layout == Layout::Gz) return "file missing: " + gzPath(yyyymmdd, cuSym());
    return "file missing: " + dw::dayMemberName(yyyymmdd % 100, kTable);
  }

  qnbt::test::ReplayResult run(const std::shared_ptr<IHistMStream>& reader, const qn::timeval_t& start,
                               const qn::timeval_t& end, bool* added = nullptr) {
    std::vector<bool> ok;
    qnbt::test::ReplayResult r = qnbt::test::replay({reader}, start, end, &ok);
    if (added) *added = ok.at(0);
    return r;
  }
};

class ReaderByLayout : public Reader, public ::testing::WithParamInterface<Layout> {};

INSTANTIATE_TEST_SUITE_P(Layouts, ReaderByLayout, ::testing::Values(Layout::Gz, Layout::Tar),
                         [](const ::testing::TestParamInfo<Layout>& i) { return layoutName(i.param); });

// Tuesday 2 to Friday 5 January 2024, then the weekend and Monday 8.
TEST_P(ReaderByLayout, DeliversTheWindowWithBothBoundsIncludedAndStopsAtTheFirstLaterRecord) {
  const Layout layout = GetParam();
  const auto instr = cu(202402);
  qnbt::test::DayRecords d2, d3, d4, d5, d6, d8;
  d2.qd(instr, at("2024-01-02 09:00:00"), 1).qd(instr, at("2024-01-02 10:00:00"), 2);
  d3.qd(instr, at("2024-01-03 10:00:00"), 3);
  d4.qd(instr, at("2024-01-04 10:00:00"), 4);
  d5.qd(instr, at("2024-01-05 14:59:59.999999"), 5).qd(instr, at("2024-01-05 15:00:00"), 6);
  d6.qd(instr, at("2024-01-05 15:00:00"), 66);  // Saturday: not a trading day, never opened
  d8.qd(instr, at("2024-01-05 15:00:00.000001"), 7).qd(instr, at("2024-01-05 14:00:00"), 8);
  write(layout, {{20240102, d2.bytes()}, {20240103, d3.bytes()}, {20240104, d4.bytes()},
                 {20240105, d5.bytes()}, {20240106, d6.bytes()}, {20240108, d8.bytes()}});

  const auto start = at("2024-01-02 10:00:00");
  const auto end = at("2024-01-05 15:00:00");
  auto r = run(make(layout, {instr}, start, end), start, end);
  EXPECT_EQ(r.prices(), (std::vector<double>{2, 3, 4, 5, 6}));
  EXPECT_TRUE(r.errors.empty());
}

TEST_P(ReaderByLayout, EndDateIsThreeDaysPastTheEnd) {
  // Friday's file ends before the end time: the reader looks for Monday's file (missing here;
  // not reported, since Monday lies past the window) and for no later one.
  const Layout layout = GetParam();
  const auto instr = cu(202402);
  qnbt::test::DayRecords d5, d9;
  d5.qd(instr, at("2024-01-05 10:00:00"), 1);
  d9.qd(instr, at("2024-01-09 10:00:00"), 2);
  write(layout, {{20240105, d5.bytes()}, {20240109, d9.bytes()}});
  const auto start = at("2024-01-05 09:00:00");
  const auto end = at("2024-01-05 15:00:00");
  auto r = run(make(layout, {instr}, start, end), start, end);
  EXPECT_EQ(r.prices(), (std::vector<double>{1}));
  EXPECT_FALSE(r.hasInfo(missingDay(layout, 20240108)));
  EXPECT_FALSE(r.hasInfo(missingDay(layout, 20240109)));
}

// The day of 3 January 2024: main contract cu2402, second cu2403. The last quote carries a blank
// instrument, which matches no main or second contract even when the group has none.
struct FilterCase {
  const char* name;
  std::vector<int> instruments;  // expiries of copper instruments
  bool filter;
  // Delivered, in order: price tag and expiry of the instrument field (0 for the trade).
  std::vector<std::pair<double, int>> expected;
};

const FilterCase kFilterCases[] = {
    {"ConfiguredContractOnly", {202403}, true, {{2, 202403}, {5, 0}}},
    {"FilterOffPassesAll", {202403}, false, {{1, 202402}, {2, 202403}, {3, 202405}, {4, 202402}, {5, 0}, {6, 0}}},
    {"MainCopiesReplaceTheActualContract", {999}, true, {{1, 999}, {4, 999}, {5, 0}}},
    {"MainCopiesFollowTheRecordWithFilterOff",
     {999},
     false,
     {{1, 202402}, {1, 999}, {2, 202403}, {3, 202405}, {4, 202402}, {4, 999}, {5, 0}, {6, 0}}},
    {"MainAndSecond", {999, 998}, true, {{1, 999}, {2, 998}, {4, 999}, {5, 0}}},
    {"MainAndItsActualContract", {999, 202402}, true, {{1, 202402}, {1, 999}, {4, 202402}, {4, 999}, {5, 0}}},
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class ReaderFilter : public Reader,
                     public ::testing::WithParamInterface<std::tuple<Layout, FilterCase>> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderFilter,
    ::testing::Combine(::testing::Values(Layout::Gz, Layout::Tar), ::testing::ValuesIn(kFilterCases)),
    [](const ::testing::TestParamInfo<std::tuple<Layout, FilterCase>>& i) {
      return layoutName(std::get<0>(i.param)) + "_" + std::get<1>(i.param).name;
    });

TEST_P(ReaderFilter, FiltersAndCopiesOnlyQuoteTypes) {
  const Layout layout = std::get<0>(GetParam());
  const FilterCase& c = std::get<1>(GetParam());
  qnbt::test::DayRecords d3;
  d3.qd(cu(202402), at("2024-01-03 10:00:00"), 1)
      .qd(cu(202403), at("2024-01-03 10:00:01"), 2)
      .qd(cu(202405), at("2024-01-03 10:00:02"), 3)
      .snapshot(cu(202402), at("2024-01-03 10:00:03"), 4)
      .trade(cuSym(), at("2024-01-03 10:00:04"), 5)
      .qd(qn::instrument_t(), at("2024-01-03 10:00:05"), 6);
  write(layout, {{20240103, d3.bytes()}});
  std::set<qn::instrument_t> instruments;
  for (int e : c.instruments) instruments.insert(cu(e));
  const auto start = at("2024-01-03 00:00:00");
  const auto end = at("2024-01-03 23:00:00");
  auto r = run(make(layout, instruments, start, end, true, false, c.filter), start, end);

  std::vector<std::pair<double, int>> got;
  for (const auto& m : r.messages) {
    got.emplace_back(m.price, m.instr.exp);
  }
  EXPECT_EQ(got, c.expected);
  EXPECT_TRUE(r.errors.empty());
}

// A symbol's file holds that symbol's records only: a record whose header or instrument names
// another symbol (damage) is dropped, never read as that symbol's (it would reach the other
// symbol's bars and strategy), with one line a file. A blank instrument names no symbol.
TEST_P(ReaderByLayout, RecordsNamingAnotherSymbolAreDroppedWithOneLineAFile) {
  const Layout layout = GetParam();
  qn::msg_shfe_qd alBody;
  alBody.instr = al(202402);
  alBody.last_trade_price = 3;
  const std::string alUnderCuHeader(reinterpret_cast<const char*>(&alBody), sizeof alBody);
  qnbt::test::DayRecords d3, d4;
  d3.qd(cu(202402), at("2024-01-03 10:00:00"), 1)
      .qd(al(202402), at("2024-01-03 10:00:01"), 2)
      .raw(qn::message_hdr_t(0, cuSym(), qn::MSG_SHFE_QD, at("2024-01-03 10:00:02"), 0, 0), alUnderCuHeader)
      .trade(al(202402).sym, at("2024-01-03 10:00:03"), 4)
      .qd(qn::instrument_t(), at("2024-01-03 10:00:04"), 5)
      .qd(cu(202402), at("2024-01-03 10:00:05"), 6);
  d4.qd(al(202402), at("2024-01-04 10:00:00"), 7).qd(cu(202402), at("2024-01-04 10:00:01"), 8);
  write(layout, {{20240103, d3.bytes()}, {20240104, d4.bytes()}});
  const auto start = at("2024-01-03 09:00:00");
  const auto end = at("2024-01-04 15:00:00");
  // The instrument filter off: it would hide the quotes of other instruments anyway.
  auto r = run(make(layout, {cu(202402)}, start, end, true, true, false), start, end);
  EXPECT_EQ(r.prices(), (std::vector<double>{1, 5, 6, 8}));
  const std::string prefix = "dropped the records naming symbol id " + std::to_string(al(202402).sym) +
                             " (FUT_SHFE_al) in ";
  const std::string rest = ", the data file of symbol id " + std::to_string(cuSym()) +
                           " (FUT_SHFE_cu), the first stamped 2024-01-0";
  std::vector<std::string> lines;
  for (const std::string& e : r.errors) {
    if (e.compare(0, prefix.size(), prefix) == 0) lines.push_back(e);
  }
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(r.errors);
  for (const auto& [line, first] : {std::pair<std::string, std::string>{lines[0], "3 10:00:01.000000"},
                                    {lines[1], "4 10:00:00.000000"}}) {
    EXPECT_NE(line.find(rest + first + ": a symbol's data file holds that symbol's records only"),
              std::string::npos)
        << line;
  }
}

// Records naming another symbol are dropped for that alone: they say nothing of the times of the
// records around them. Here a stretch of them, damaged to earlier times, follows a sound session
// opening after a gap, and the opening outnumbered would be taken for a run damaged to a later
// time: a few of them (the reader reads ahead to decide) and more than the reader decides with
// where the records lie.
TEST_P(ReaderByLayout, RecordsOfAnotherSymbolSayNothingOfTheTimesAroundThem) {
  const Layout layout = GetParam();
  qn::msg_shfe_qd alBody;
  alBody.instr = al(202402);
  for (const bool byHeader : {true, false})
  for (const int foreign : {5, 70}) {
    SCOPED_TRACE(std::string(byHeader ? "header" : "instrument") + " " + std::to_string(foreign));
    qnbt::test::DayRecords d3, d4;
    d3.qd(cu(202402), at("2024-01-03 10:00:00"), 1)
        .qd(cu(202402), at("2024-01-03 10:30:00"), 2)
        .qd(cu(202402), at("2024-01-03 10:30:01"), 3);
    for (int k = 0; k < foreign; ++k) {
      const qn::timeval_t t(at("2024-01-03 10:00:01").sec + k);
      if (byHeader) {
        d3.qd(al(202402), t, 100 + k);
      } else {
        // Its exchange time agrees with its receipt: only its instrument tells.
        qn::msg_shfe_qd body = alBody;
        body.exchange_time = t;
        d3.raw(qn::message_hdr_t(0, cuSym(), qn::MSG_SHFE_QD, t, 0, 0),
               std::string(reinterpret_cast<const char*>(&body), sizeof body));
      }
    }
    d4.qd(cu(202402), at("2024-01-04 10:00:00"), 4);
    write(layout, {{20240103, d3.bytes()}, {20240104, d4.bytes()}});
    const auto start = at("2024-01-03 09:00:00");
    const auto end = at("2024-01-04 15:00:00");
    auto r = run(make(layout, {cu(202402)}, start, end, true, true, false), start, end);
    EXPECT_EQ(r.prices(), (std::vector<double>{1, 2, 3, 4})) << ::testing::PrintToString(r.errors);
  }
}

TEST_P(ReaderByLayout, CopyIsTheRecordByteForByteExceptItsInstrument) {
  const Layout layout = GetParam();
  qnbt::test::DayRecords d3;
  d3.qd(cu(202402), at("2024-01-03 10:00:00"), 1).snapshot(cu(202402), at("2024-01-03 10:00:01"), 2);
  write(layout, {{20240103, d3.bytes()}});
  const auto start = at("2024-01-03 00:00:00");
  const auto end = at("2024-01-03 23:00:00");
  auto r = run(make(layout, {cu(999)}, start, end, true, false, false), start, end);
  ASSERT_EQ(r.messages.size(), 4u);
  for (size_t i : {0u, 2u}) {
    const std::string& original = r.messages[i].bytes;
    const std::string& copy = r.messages[i + 1].bytes;
    const size_t at = 40 + (r.messages[i].mtype == qn::MSG_SHFE_QD ? 0 : 448);
    ASSERT_EQ(original.size(), copy.size());
    EXPECT_EQ(original.substr(0, at), copy.substr(0, at));
    EXPECT_EQ(original.substr(at + 48), copy.substr(at + 48));
    qn::instrument_t label;
    std::memcpy(&label, copy.data() + at, sizeof(label));
    EXPECT_EQ(label, cu(999));
  }
}

TEST_P(ReaderByLayout, ActualMainChangesFromOneDayToTheNext) {
  // The main contract rolls from cu2402 to cu2403 on 4 January.
  const Layout layout = GetParam();
  qnbt::test::DayRecords d3, d4;
  d3.qd(cu(202402), at("2024-01-03 10:00:00"), 1).qd(cu(202403), at("2024-01-03 10:00:01"), 2);
  d4.qd(cu(202402), at("2024-01-04 10:00:00"), 3)
      .qd(cu(202403), at("2024-01-04 10:00:01"), 4)
      .qd(cu(202404), at("2024-01-04 10:00:02"), 5);
  write(layout, {{20240103, d3.bytes()}, {20240104, d4.bytes()}});
  const auto start = at("2024-01-03 00:00:00");
  const auto end = at("2024-01-04 23:00:00");
  auto r = run(make(layout, {cu(999), cu(998)}, start, end), start, end);
  std::vector<std::pair<double, int>> got;
  for (const auto& m : r.messages) got.emplace_back(m.price, m.instr.exp);
  EXPECT_EQ(got, (std::vector<std::pair<double, int>>{{1, 999}, {2, 998}, {4, 999}, {5, 998}}));
}

// Files for 2 and 4 January; 3 January (a trading day) has none.
struct MissingCase {
  const char* name;
  bool skip;
  bool log;
  std::vector<double> expected;
};

const MissingCase kMissingCases[] = {
    {"EndsTheStreamAndIsLogged", false, true, {1}},
    {"SkippedAndLogged", true, true, {1, 2}},
    {"SkippedSilently", true, false, {1, 2}},
    {"EndsTheStreamSilently", false, false, {1}},
};

void PrintTo(const MissingCase& c, std::ostream* os) { *os << c.name; }

class ReaderMissing : public Reader,
                      public ::testing::WithParamInterface<std::tuple<Layout, MissingCase>> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderMissing,
    ::testing::Combine(::testing::Values(Layout::Gz, Layout::Tar), ::testing::ValuesIn(kMissingCases)),
    [](const ::testing::TestParamInfo<std::tuple<Layout, MissingCase>>& i) {
      return layoutName(std::get<0>(i.param)) + "_" + std::get<1>(i.param).name;
    });

TEST_P(ReaderMissing, MissingDayFile) {
  const Layout layout = std::get<0>(GetParam());
  const MissingCase& c = std::get<1>(GetParam());
  qnbt::test::DayRecords d2, d4;
  d2.qd(cu(202402), at("2024-01-02 10:00:00"), 1);
  d4.qd(cu(202402), at("2024-01-04 10:00:00"), 2);
  write(layout, {{20240102, d2.bytes()}, {20240104, d4.bytes()}});
  const auto start = at("2024-01-02 00:00:00");
  const auto end = at("2024-01-04 23:00:00");
  auto r = run(make(layout, {cu(202402)}, start, end, c.skip, c.log), start, end);
  EXPECT_EQ(r.prices(), c.expected);
  EXPECT_EQ(r.hasInfo(missingDay(layout, 20240103)), c.log);
  EXPECT_TRUE(r.errors.empty());
}

TEST_P(ReaderByLayout, FirstDayMissingWithoutSkipIsRefusedByTheMerge) {
  const Layout layout = GetParam();
  qnbt::test::DayRecords d3;
  d3.qd(cu(202402), at("2024-01-03 10:00:00"), 1);
  write(layout, {{20240103, d3.bytes()}});
  const auto start = at("2024-01-02 00:00:00");
  const auto end = at("2024-01-03 23:00:00");
  bool added = true;
  auto r = run(make(layout, {cu(202402)}, start, end, false, true), start, end, &added);
  EXPECT_FALSE(added);
  const std::string first = layout == Layout::Gz ? gzPath(20240102, cuSym())
                                                 : tarPath(202401, cuSym()) + " member " +
                                                       dw::dayMemberName(2, kTable);
  EXPECT_TRUE(r.hasError("create stream fail. symbol " + std::to_string(cuSym()) + ", path " + first +
                         ": file missing"))
      << ::testing::PrintToString(r.errors);
  EXPECT_TRUE(r.messages.empty());

  // With skip set the reader starts at the first day that has a file.
  r = run(make(layout, {cu(202402)}, start, end, true, false), start, end, &added);
  EXPECT_TRUE(added);
  EXPECT_EQ(r.prices(), (std::vector<double>{1}));
}

TEST_P(ReaderByLayout, RecordLongerThanTheCopyBufferPassesWithoutItsCopy) {
  const Layout layout = GetParam();
  qnbt::test::DayRecords d3;
  const std::size_t extra = 2100 - 40 - sizeof(qn::msg_shfe_qd);
  d3.qd(cu(202402), at("2024-01-03 10:00:00"), 1, extra).qd(cu(202402), at("2024-01-03 10:00:01"), 2);
  write(layout, {{20240103, d3.bytes()}});
  const auto start = at("2024-01-03 00:00:00");
  const auto end = at("2024-01-03 23:00:00");
  auto r = run(make(layout, {cu(999)}, start, end, true, false, false), start, end);
  std::vector<std::pair<double, int>> got;
  for (const auto& m : r.messages) got.emplace_back(m.price, m.instr.exp);
  EXPECT_EQ(got, (std::vector<std::pair<double, int>>{{1, 202402}, {2, 202402}, {2, 999}}));
  EXPECT_EQ(r.errors, (std::vector<std::string>{"market data size 2100 exceeds max size 2048"}));
}

TEST_P(ReaderByLayout, QuoteTooShortToHoldItsInstrumentIsDroppedAndLogged) {
  const Layout layout = GetParam();
  qnbt::test::DayRecords d3;
  double tag = 7;
  std::string shortBody(reinterpret_cast<const char*>(&tag), sizeof(tag));
  d3.raw(qn::message_hdr_t(0, cuSym(), qn::MSG_SHFE_QD, at("2024-01-03 10:00:00"), 0, 0), shortBody)
      .qd(cu(202402), at("2024-01-03 10:00:01"), 1);
  write(layout, {{20240103, d3.bytes()}});
  const auto start = at("2024-01-03 00:00:00");
  const auto end = at("2024-01-03 23:00:00");
  auto r = run(make(layout, {cu(999)}, start, end, true, false, false), start, end);
  EXPECT_EQ(r.prices(), (std::vector<double>{1, 1}));
  EXPECT_EQ(r.errors,
            (std::vector<std::string>{"market data record too short for its instrument, dropped. "
                                      "mtype: 300 size: 8, in " +
                                      dayName(layout, 20240103)}));
}

// Records that hold their instrument but not the rest of their struct: every consumer reads the
// struct whole, so they are dropped at the reader with a line saying what a whole body is.
TEST_P(ReaderByLayout, RecordShorterThanItsTypesBodyIsDroppedAndLogged) {
  const Layout layout = GetParam();
  struct Case {
    qn::mtype_t type;
    std::size_t size;
    std::size_t whole;
  };
  const Case cases[] = {
      {qn::MSG_SHFE_QD, offsetof(qn::msg_shfe_qd, instr) + sizeof(qn::instrument_t),
       sizeof(qn::msg_shfe_qd)},
      {qn::MSG_SHFE_QD, sizeof(qn::msg_shfe_qd) - 1, sizeof(qn::msg_shfe_qd)},
      {qn::MSG_SHSE_DIRECT_SNAPSHOT, 16, sizeof(qn::msg_shse_direct_snapshot)},
      {qn::MSG_SZSE_TICK_TBT, 8, sizeof(qn::msg_szse_tick_tbt)},
  };
  for (const Case& c : cases) {
    qn::msg_shfe_qd body;
    body.instr = cu(202402);
    body.last_trade_price = 7;
    std::string bytes(reinterpret_cast<const char*>(&body), sizeof body);
    bytes.resize(c.size);
    qnbt::test::DayRecords d3;
    d3.raw(qn::message_hdr_t(0, cuSym(), c.type, at("2024-01-03 10:00:00"), 0, 0), bytes)
        .qd(cu(202402), at("2024-01-03 10:00:01"), 1);
    write(layout, {{20240103, d3.bytes()}});
    const auto start = at("2024-01-03 00:00:00");
    const auto end = at("2024-01-03 23:00:00");
    auto r = run(make(layout, {cu(202402)}, start, end, true, false, false), start, end);
    EXPECT_EQ(r.prices(), (std::vector<double>{1})) << c.type << " " << c.size;
    EXPECT_EQ(r.errors, (std::vector<std::string>{
                            "market data record shorter than the body of its type, dropped. mtype: " +
                            std::to_string(c.type) + " size: " + std::to_string(c.size) +
                            ", a whole body is " + std::to_string(c.whole) + " bytes, in " + dayName(layout, 20240103)}))
        << c.type << " " << c.size;
  }
}

TEST_F(Reader, DamagedGzipDaysAreLoggedAndSkipped) {
  qnbt::test::DayRecords d2, d3, d4, d5;
  d2.qd(cu(202402), at("2024-01-02 10:00:00"), 1);
  d4.qd(cu(202402), at("2024-01-04 10:00:00"), 4).qd(cu(202402), at("2024-01-04 10:00:01"), 5);
  d5.qd(cu(202402), at("2024-01-05 10:00:00"), 6);
  writeGz(20240102, cuSym(), d2.bytes());
  // 3 January is not gzip at all; 4 January is cut in the middle of its second record.
  dw::writeFile(gzPath(20240103, cuSym()), std::string(300, 'x'));
  std::string cut = d4.bytes();
  cut.resize(cut.size() - 10);
  writeGz(20240104, cuSym(), cut);
  writeGz(20240105, cuSym(), d5.bytes());
  const auto start = at("2024-01-02 00:00:00");
  const auto end = at("2024-01-05 23:00:00");
  // Skip missing files off: damage is never "missing", so the stream goes on past it.
  auto r = run(make(Layout::Gz, {cu(202402)}, start, end, false, false), start, end);
  EXPECT_EQ(r.prices(), (std::vector<double>{1, 4, 6}));
  ASSERT_EQ(r.errors.size(), 2u) << testing::PrintToString(r.errors);
  EXPECT_EQ(r.errors[0].rfind("get next message fail. ", 0), 0u) << r.errors[0];
  EXPECT_NE(r.errors[0].find("inflate error"), std::string::npos) << r.errors[0];
  // The cut record is damage, named in an error line (an information line before).
  EXPECT_EQ(r.errors[1], "data file " + gzPath(20240104, cuSym()) +
                             " is cut: its decompressed data ends inside a record, " +
                             std::to_string(40 + sizeof(qn::msg_shfe_qd) - 10) + " byte(s) of which are there; " +
                             std::to_string(2 * (40 + sizeof(qn::msg_shfe_qd)) - 10) +
                             " byte(s) were decoded, 1 whole record(s), the last stamped 2024-01-04 "
                             "10:00:00.000000; the rest of the file is missing");
}

TEST_F(Reader, DamagedTarMonthsAndMembersAreLoggedAndSkipped) {
  const unsigned sym = cuSym();
  auto day = [&](const char* t, double p) {
    qnbt::test::DayRecords d;
    d.qd(cu(202402), at(t), p);
    return d.bytes();
  };
  // January: 29 is an empty member, 30 is not zstd, 31 is fine. February: a bad checksum in the
  // archive. March: 1 is fine.
  dw::writeFile(tarPath(202401, sym),
                dw::tarBytes({{dw::dayMemberName(29, kTable), ""},
                              {dw::dayMemberName(30, kTable), std::string(200, 'z')},
                              {dw::dayMemberName(31, kTable), dw::zstdBytes(day("2024-01-31 10:00:00", 31))}}));
  dw::TarMember bad{dw::dayMemberName(1, kTable), dw::zstdBytes(day("2024-02-01 10:00:00", 201))};
  bad.badChecksum = true;
  dw::writeFile(tarPath(202402, sym), dw::tarBytes({bad}));
  dw::writeFile(tarPath(202403, sym),
                dw::tarBytes({{dw::dayMemberName(1, kTable), dw::zstdBytes(day("2024-03-01 10:00:00", 301))}}));
  const auto start = at("2024-01-29 00:00:00");
  const auto end = at("2024-03-01 23:00:00");
  // Skip missing files off: damage is never "missing", so the stream goes on past all of it.
  auto r = run(make(Layout::Tar, {cu(202402)}, start, end, false, true), start, end);
  EXPECT_EQ(r.prices(), (std::vector<double>{31, 301}));
  ASSERT_EQ(r.errors.size(), 3u) << testing::PrintToString(r.errors);
  EXPECT_EQ(r.errors[0], "data file " + tarPath(202401, sym) + " member " + dw::dayMemberName(29, kTable) +
                            " is empty: it holds 0 bytes, so no record of it is replayed");
  EXPECT_EQ(r.errors[1].rfind("get next message fail. ", 0), 0u) << r.errors[1];
  EXPECT_NE(r.errors[1].find("caught error in zstd!"), std::string::npos) << r.errors[1];
  EXPECT_EQ(r.errors[2], "damaged archive " + tarPath(202402, sym) +
                            ": Tar: loaded file with wrong checksum; the 0 member(s) before the damage are replayed");
}

// A month archive damaged at its end keeps every member before the damage, and a member cut by
// the end of the file gives its complete records, as a cut day file does.
TEST_F(Reader, TarMonthDamagedAtItsEndReplaysWhatIsIntact) {
  const unsigned sym = cuSym();
  auto day = [&](int d, double p) {
    qnbt::test::DayRecords r;
    r.qd(cu(202402), qn::timeval_t::make_time(2024, 1, d, 10, 0, 0), p);
    return dw::zstdBytes(r.bytes());
  };
  // Day 4 spans many compressed blocks, so that a cut through it leaves whole blocks before it.
  constexpr int kBig = 6000;
  qnbt::test::DayRecords big;
  for (int i = 0; i < kBig; ++i) {
    big.qd(cu(202402), qn::timeval_t::make_time(2024, 1, 4, 9, 0, 0) + qn::timeval_t(i / 10, i % 10 * 100000),
           1000 + i);
  }
  const std::vector<dw::TarMember> members = {{dw::dayMemberName(2, kTable), day(2, 2)},
                                              {dw::dayMemberName(3, kTable), day(3, 3)},
                                              {dw::dayMemberName(4, kTable), dw::zstdBytes(big.bytes(), 1)}};
  const std::string whole = dw::tarBytes(members, dw::TarEnd::None);
  struct Case {
    const char* name;
    std::string bytes;
    const char* damage;  // the error after the archive's path
    bool cutLast;
  } cases[] = {
      {"no_end_blocks", whole, ": read tar file error.", false},
      // The archive ends in the middle of the last member's data.
      {"last_member_cut", whole.substr(0, whole.size() - members[2].data.size() / 2),
       ": Tar filename-entry cut short: " , true},
  };
  const auto start = at("2024-01-02 00:00:00");
  const auto end = at("2024-01-04 23:00:00");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dw::writeFile(tarPath(202401, sym), c.bytes);
    auto r = run(make(Layout::Tar, {cu(202402)}, start, end), start, end);
    const std::vector<double> got = r.prices();
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[0], 2);
    EXPECT_EQ(got[1], 3);
    // Day 4: all of it, or a non-empty run of its first records, each whole.
    const size_t fromBig = got.size() - 2;
    if (c.cutLast) {
      EXPECT_LT(fromBig, size_t(kBig));
    } else {
      EXPECT_EQ(fromBig, size_t(kBig));
    }
    for (size_t i = 0; i < fromBig; ++i) ASSERT_EQ(got[2 + i], 1000.0 + double(i));
    size_t aboutArchive = 0;
    for (const std::string& e : r.errors) {
      if (e.find(tarPath(202401, sym)) == std::string::npos) continue;
      ++aboutArchive;
      EXPECT_EQ(e.rfind("damaged archive " + tarPath(202401, sym) + c.damage, 0), 0u) << e;
    }
    EXPECT_EQ(aboutArchive, 1u) << testing::PrintToString(r.errors);
  }
}

// A month archive damaged between its members keeps the members before the damage; the days
// behind it are lost to the damage, not missing, so the stream goes on past them (to the next
// month) whatever skip missing file says, and none of them is called missing.
TEST_F(Reader, TarMonthDamagedInTheMiddleGoesOnPastTheDamage) {
  const unsigned sym = cuSym();
  auto day = [&](int month, int d, double p) {
    qnbt::test::DayRecords r;
    r.qd(cu(202403), qn::timeval_t::make_time(2024, month, d, 10, 0, 0), p);
    return dw::zstdBytes(r.bytes());
  };
  dw::TarMember bad{dw::dayMemberName(3, kTable), day(1, 3, 3)};
  bad.badChecksum = true;
  dw::writeFile(tarPath(202401, sym), dw::tarBytes({{dw::dayMemberName(2, kTable), day(1, 2, 2)},
                                                    bad,
                                                    {dw::dayMemberName(4, kTable), day(1, 4, 4)}}));
  dw::writeFile(tarPath(202402, sym), dw::tarBytes({{dw::dayMemberName(1, kTable), day(2, 1, 201)}}));
  const auto start = at("2024-01-02 00:00:00");
  const auto end = at("2024-02-01 23:00:00");
  for (const bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "skip missing files" : "missing files end the stream");
    auto r = run(make(Layout::Tar, {cu(202403)}, start, end, skip, true), start, end);
    EXPECT_EQ(r.prices(), (std::vector<double>{2, 201})) << testing::PrintToString(r.errors);
    ASSERT_EQ(r.errors.size(), 1u) << testing::PrintToString(r.errors);
    EXPECT_EQ(r.errors[0], "damaged archive " + tarPath(202401, sym) +
                               ": Tar: loaded file with wrong checksum; the 1 member(s) before the damage are "
                               "replayed");
    for (int d : {20240103, 20240104, 20240105}) {
      EXPECT_FALSE(r.hasInfo(missingDay(Layout::Tar, d))) << d << testing::PrintToString(r.infos);
    }
  }
}

// An archive written by Python's tarfile carries a pax header of the same name before every day's
// member (for its mtime); they describe the member after them and are no damage.
TEST_F(Reader, TarMonthWithPaxHeadersReplaysEveryDay) {
  const unsigned sym = cuSym();
  auto day = [&](int d, double p) {
    qnbt::test::DayRecords r;
    r.qd(cu(202402), qn::timeval_t::make_time(2024, 1, d, 10, 0, 0), p);
    return dw::zstdBytes(r.bytes());
  };
  std::vector<dw::TarMember> members;
  for (int d : {2, 3, 4}) {
    members.push_back({"././@PaxHeader", "30 mtime=1700000000.123456789\n", false, 'x'});
    members.push_back({dw::dayMemberName(d, kTable), day(d, d)});
  }
  dw::writeFile(tarPath(202401, sym), dw::tarBytes(members));
  const auto start = at("2024-01-02 00:00:00");
  const auto end = at("2024-01-04 23:00:00");
  auto r = run(make(Layout::Tar, {cu(202402)}, start, end, false, true), start, end);
  EXPECT_EQ(r.prices(), (std::vector<double>{2, 3, 4}));
  EXPECT_TRUE(r.errors.empty()) << testing::PrintToString(r.errors);
}

// January and March archives; February's is missing.
struct WindowEndCase {
  const char* name;
  const char* end;
  std::vector<int> logged;  // the missing days that get a line
};

void PrintTo(const WindowEndCase& c, std::ostream* os) { *os << c.name; }

class ReaderMissingPastEnd : public Reader,
                             public ::testing::WithParamInterface<std::tuple<Layout, WindowEndCase>> {};

// Only 2024-01-02 has a file; the reader visits up to three days past the end's date.
const WindowEndCase kWindowEndCases[] = {
    {"EndOnTheFirstDayLogsNothing", "2024-01-02 15:00:00", {}},
    {"EndOnTheNextDayLogsThatDayOnly", "2024-01-03 15:00:00", {20240103}},
    {"EndInTheEveningLogsTheNightSessionsDay", "2024-01-03 21:00:00", {20240103, 20240104}},
};

INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderMissingPastEnd,
    ::testing::Combine(::testing::Values(Layout::Gz, Layout::Tar), ::testing::ValuesIn(kWindowEndCases)),
    [](const ::testing::TestParamInfo<std::tuple<Layout, WindowEndCase>>& i) {
      return layoutName(std::get<0>(i.param)) + "_" + std::get<1>(i.param).name;
    });

TEST_P(ReaderMissingPastEnd, DaysAfterTheWindowAreNotReportedMissing) {
  const Layout layout = std::get<0>(GetParam());
  const WindowEndCase& c = std::get<1>(GetParam());
  qnbt::test::DayRecords d2;
  d2.qd(cu(202402), at("2024-01-02 10:00:00"), 1);
  write(layout, {{20240102, d2.bytes()}});
  const auto start = at("2024-01-02 00:00:00");
  const auto end = at(c.end);
  auto r = run(make(layout, {cu(202402)}, start, end, true, true), start, end);
  EXPECT_EQ(r.prices(), std::vector<double>{1});
  std::vector<std::string> expected;
  for (int day : c.logged) expected.push_back(missingDay(layout, day));
  std::vector<std::string> missing;
  for (const std::string& line : r.infos) {
    if (line.rfind("file missing: ", 0) == 0) missing.push_back(line);
  }
  EXPECT_EQ(missing, expected);
  EXPECT_TRUE(r.errors.empty());
}

struct MonthCase {
  const char* name;
  bool skip;
  std::vector<double> expected;
};

void PrintTo(const MonthCase& c, std::ostream* os) { *os << c.name; }

class ReaderMissingMonth : public Reader, public ::testing::WithParamInterface<MonthCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, ReaderMissingMonth,
                         ::testing::Values(MonthCase{"Skipped", true, {131, 301}},
                                           MonthCase{"EndsTheStream", false, {131}}),
                         [](const ::testing::TestParamInfo<MonthCase>& i) { return std::string(i.param.name); });

TEST_P(ReaderMissingMonth, MissingArchive) {
  qnbt::test::DayRecords jan, mar;
  jan.qd(cu(202402), at("2024-01-31 10:00:00"), 131);
  mar.qd(cu(202402), at("2024-03-01 10:00:00"), 301);
  writeTar({{20240131, jan.bytes()}, {20240301, mar.bytes()}}, cuSym());
  const auto start = at("2024-01-31 00:00:00");
  const auto end = at("2024-03-01 23:00:00");
  auto r = run(make(Layout::Tar, {cu(202402)}, start, end, GetParam().skip, true), start, end);
  EXPECT_EQ(r.prices(), GetParam().expected);
  EXPECT_EQ(r.errors, (std::vector<std::string>{"file missing: " + tarPath(202402, cuSym())}));
}

TEST_P(ReaderByLayout, MultiMonthRangePassesOverTheSpringFestivalClosure) {
  // Trading stops after 8 February and resumes on 19 February; files inside the closure are
  // never opened even when they exist.
  const Layout layout = GetParam();
  std::map<int, std::string> days;
  std::vector<double> expected;
  for (int d : {20240130, 20240131, 20240201, 20240208, 20240212, 20240219, 20240301}) {
    qnbt::test::DayRecords r;
    char text[32];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02d 10:00:00", d / 10000, d / 100 % 100, d % 100);
    r.qd(cu(202404), at(text), d % 10000).trade(cuSym(), at(text), -(d % 10000));
    days[d] = r.bytes();
    if (d != 20240212) {
      expected.push_back(d % 10000);
      expected.push_back(-(d % 10000));
    }
  }
  write(layout, days);
  const auto start = at("2024-01-30 00:00:00");
  const auto end = at("2024-03-01 23:00:00");
  auto r = run(make(layout, {cu(202404)}, start, end, true, false), start, end);
  EXPECT_EQ(r.prices(), expected);
  EXPECT_TRUE(r.errors.empty()) << testing::PrintToString(r.errors);
}

// A reader hands out a file's records once a run: a trading day whose path names a file read
// before (the same file, whatever its spelling) has none of its own, for the window's days and
// the days looked ahead to alike. The records keep their own times.
TEST_F(Reader, AFileIsReadOnceWhateverItsSpelling) {
  qnbt::test::DayRecords d;
  d.qd(cu(202402), at("2024-01-02 10:00:00"), 1)
      .qd(cu(202402), at("2024-01-02 10:00:01"), 2)
      .qd(cu(202402), at("2024-01-02 10:00:02"), 3);
  const std::string fixed = dir.path() + "/always.gz";
  dw::writeFile(fixed, dw::gzipBytes(d.bytes()));
  // Days linked to one file: the 3rd a symbolic link, the 4th a hard link.
  const std::string linked = dir.path() + "/linked";
  dw::writeFile(linked + "/02.gz", dw::gzipBytes(d.bytes()));
  ASSERT_EQ(0, ::symlink((linked + "/02.gz").c_str(), (linked + "/03.gz").c_str()));
  ASSERT_EQ(0, ::link((linked + "/02.gz").c_str(), (linked + "/04.gz").c_str()));
  struct Case {
    const char* name;
    std::string path;
    const char* end;
    bool skip;
    std::vector<std::string> infos;
  } cases[] = {
      {"a fixed path, one Tuesday", fixed, "2024-01-02 15:00:00", true, {}},
      {"a fixed path, not skipping missing days", fixed, "2024-01-02 15:00:00", false, {}},
      // (Init refuses it; the reader names each day of the window.)
      {"a fixed path, four days", fixed, "2024-01-05 23:00:00", true,
       {fixed + " is the file " + fixed + " already replayed: trading day 2024-01-03 has no file of its own",
        fixed + " is the file " + fixed + " already replayed: trading day 2024-01-04 has no file of its own",
        fixed + " is the file " + fixed + " already replayed: trading day 2024-01-05 has no file of its own",
        fixed + " is the file " + fixed + " already replayed: trading day 2024-01-08 has no file of its own"}},
      {"linked days", linked + "/{day}.gz", "2024-01-03 15:00:00", true,
       {linked + "/03.gz is the file " + linked + "/02.gz already replayed: trading day 2024-01-03 has no file "
                                                  "of its own"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QNSymbolDFStreamSettings s;
    s.dataPath = c.path;
    s.skipMissingFile = c.skip;
    const auto start = at("2024-01-02 09:00:00");
    const auto end = at(c.end);
    auto reader = std::make_shared<QNSymbolDFStreamGzReader>(tradingTime(), contracts({cu(202402)}), s,
                                                             std::set<qn::instrument_t>{cu(202402)}, start, end);
    auto r = run(reader, start, end);
    EXPECT_EQ(r.prices(), (std::vector<double>{1, 2, 3}));
    std::vector<qn::timeval_t> times;
    for (const qnbt::test::Delivered& m : r.messages) times.push_back(m.time);
    EXPECT_EQ(times, (std::vector<qn::timeval_t>{at("2024-01-02 10:00:00"), at("2024-01-02 10:00:01"),
                                                 at("2024-01-02 10:00:02")}));
    EXPECT_TRUE(r.errors.empty()) << testing::PrintToString(r.errors);
    EXPECT_EQ(r.infos, c.infos);
  }
}

TEST(ReaderPaths, ReplaceAllContinuesAfterEachReplacement) {
  struct Case {
    const char* text;
    const char* key;
    const char* with;
    const char* expected;
  } cases[] = {
      {"{a}/{a}.x", "{a}", "1", "1/1.x"},
      {"aaa", "a", "aa", "aaaaaa"},
      {"abc", "", "x", "abc"},
      {"abc", "zz", "x", "abc"},
      {"{a}{a}", "{a}", "", ""},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    qn::backtest::QNSymbolDFStreamReader<qn::DataFileViewer>::replaceAll(text, c.key, c.with);
    EXPECT_EQ(text, c.expected) << c.text << " " << c.key;
  }
}

TEST_F(Reader, PathsOfBothLayouts) {
  QNSymbolDFStreamSettings s;
  s.dataPath = "/d/{year}/{month}/{day}/{symid}/{symbol}.{day}.gz";
  const std::set<qn::instrument_t> instruments{cu(202402)};
  QNSymbolDFStreamGzReader gz(tradingTime(), nullptr, s, instruments, at("2024-03-05"), at("2024-03-05"));
  const qn::date_t day(20240305, qn::date_t::LOCAL);
  EXPECT_EQ(gz.getDayFilePath(day), "/d/2024/03/05/1001/FUT_SHFE_cu.05.gz");
  s.dataPath = "/root";
  QNSymbolDFStreamTarReader tar(tradingTime(), nullptr, s, "snapshot", instruments, at("2024-03-05"),
                                at("2024-03-05"));
  EXPECT_EQ(tar.getTarPath(day), "/root/2024/03/1001/datafile.snapshot.tar");
  EXPECT_EQ(tar.getDayFilePath(day), "05/datafile.snapshot.zst");
}

TEST_F(Reader, ContinuousInstrumentsLeaveTheFilterSet) {
  QNSymbolDFStreamSettings s;
  const std::set<qn::instrument_t> instruments{cu(202402), cu(999), cu(998), cu(1999)};
  QNSymbolDFStreamGzReader gz(tradingTime(), nullptr, s, instruments, at("2024-03-05"), at("2024-03-05"));
  EXPECT_EQ(gz.symbolId(), cuSym());
  EXPECT_EQ(gz.instrumentFilter(), (std::set<qn::instrument_t>{cu(202402)}));
  // The last of several main instruments wins.
  EXPECT_EQ(gz.continuousContracts().continuousMain, cu(1999));
  EXPECT_EQ(gz.continuousContracts().continuousSecond, cu(998));
  EXPECT_FALSE(gz.continuousContracts().actualMain.is_valid());
}

TEST_F(Reader, EndNearTheLastRepresentableTimeDoesNotOverflow) {
  QNSymbolDFStreamSettings s;
  QNSymbolDFStreamGzReader gz(tradingTime(), nullptr, s, {cu(202402)}, at("2024-03-05"),
                              qn::timeval_t::latest);
  EXPECT_EQ(gz.endDate().tv, qn::timeval_t::latest);
}

}  // namespace
