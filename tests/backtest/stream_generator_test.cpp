// qn::backtest::MarketDataStreamGenerator: one reader per market-data group, numbered from the
// merge's counter, with the reader class chosen by the data source.
#include "backtest/MarketDataStreamGenerator.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "QNBasic/QNError.h"
#include "datafile_fixture.h"

namespace {

using qn::backtest::Config;
using qn::backtest::DFStreamMplex;
using qn::backtest::HistMStreamManager;
using qn::backtest::MarketDataConf;
using qn::backtest::MarketDataStreamGenerator;
namespace dw = qn::datawriter;

// Fixture that builds market-data configurations and runs the stream generator over them;
// streamCounter holds how many reader numbers the last generateAndRun took from its merge.
class Generator : public qnbt::test::ReaderFixture {
 protected:
  // A gzip-day-file configuration over the fixture's path template; with skip true a reader starts
  // at the first trading day that has a file (GeneratorFirstDay), with skip false that missing day
  // refuses the group, and filter sets filterInstrument.
  std::shared_ptr<MarketDataConf> gzConf(bool skip, bool filter) const {
    auto conf = std::make_shared<MarketDataConf>();
    conf->dataSource = MarketDataConf::DS_QN;
    conf->fileDetail = std::make_shared<qn::backtest::QNDataFileDetailConf>();
    conf->fileDetail->dataPath = gzTemplate();
    conf->fileDetail->skipMissingFile = skip;
    conf->fileDetail->filterInstrument = filter;
    return conf;
  }
  // A monthly-tar configuration under tarRoot for table kTable, with filterInstrument always on,
  // so records of instruments outside the group are not delivered.
  std::shared_ptr<MarketDataConf> tarConf() const {
    auto conf = std::make_shared<MarketDataConf>();
    conf->dataSource = MarketDataConf::DS_QNDATASOURCE;
    conf->dataSourceDetail = std::make_shared<qn::backtest::QNDataSourceFileDetailConf>();
    conf->dataSourceDetail->dataPath = tarRoot();
    conf->dataSourceDetail->tableName = kTable;
    conf->dataSourceDetail->filterInstrument = true;
    return conf;
  }

  // Generates every group in the order the engine does (ascending symbol id) and replays.
  qnbt::test::ReplayResult generateAndRun(const Config::MarketDataGroups& groups,
                                          const qn::timeval_t& start, const qn::timeval_t& end,
                                          std::vector<bool>* results) {
    // Every group's reader is handed to the one manager over this one merge, so the replay
    // interleaves all readers by time within start and end.
    auto mplex = std::make_shared<DFStreamMplex>();
    auto manager = std::make_shared<HistMStreamManager>(mplex, start, end);
    // The instruments of all groups are gathered once, so every generateDataStream call gets the
    // same mainContracts built from the whole set.
    std::set<qn::instrument_t> all;
    for (const auto& g : groups) all.insert(g.second.second.begin(), g.second.second.end());
    auto mainContracts = contracts(all);
    qnbt::test::ReplayResult r = qnbt::test::replayWith(
        [&] {
          // Groups are visited in their container's order; the ordering test inserts al before cu
          // and still expects cu's reader to be numbered first.
          for (const auto& g : groups) {
            // One result per group, in visiting order; false is a refusal, as for an unsupported
            // source or a symbol with no file at all.
            results->push_back(MarketDataStreamGenerator::generateDataStream(
                g.second.first, g.second.second, manager, tradingTime(), mainContracts, start, end));
          }
        },
        mplex, start, end);
    // Read after the replay; it counts numbers taken, which includes a reader the merge did not
    // queue (see FirstTradingDayWithoutFile).
    streamCounter = mplex->streamsNumbered();
    return r;
  }

  int streamCounter = 0;
};

TEST_F(Generator, ReadersAreNumberedInAscendingSymbolOrderSoEqualTimesGoBySymbol) {
  // The expected order below relies on cu's symbol id being the smaller one.
  const unsigned cuSym = cu(202402).sym, alSym = al(202402).sym;
  ASSERT_LT(cuSym, alSym);
  for (unsigned sym : {cuSym, alSym}) {
    qnbt::test::DayRecords d;
    const qn::instrument_t instr = sym == cuSym ? cu(202402) : al(202402);
    // Prices are the symbol id plus a fraction, so each replayed price shows which reader
    // delivered it and in what order.
    d.qd(instr, at("2024-01-03 10:00:00"), sym + 0.1).qd(instr, at("2024-01-03 10:00:01"), sym + 0.2);
    writeGz(20240103, sym, d.bytes());
  }
  Config::MarketDataGroups groups;
  auto conf = gzConf(false, true);
  // al goes in first, so the order in which groups are added cannot explain cu's reader coming
  // first.
  groups[alSym] = {conf, {al(202402)}};
  groups[cuSym] = {conf, {cu(202402)}};
  std::vector<bool> results;
  const auto start = at("2024-01-03 00:00:00");
  const auto end = at("2024-01-03 23:00:00");
  auto r = generateAndRun(groups, start, end, &results);
  EXPECT_EQ(results, (std::vector<bool>{true, true}));
  EXPECT_EQ(streamCounter, 2);
  // Both readers have a record at 10:00:00 and another at 10:00:01; at each tie cu's record comes
  // first, as its reader holds the lower number.
  EXPECT_EQ(r.prices(), (std::vector<double>{cuSym + 0.1, alSym + 0.1, cuSym + 0.2, alSym + 0.2}));
}

TEST_F(Generator, TarSourceReadsArchivesNamedAfterTheTable) {
  qnbt::test::DayRecords d;
  d.qd(cu(202402), at("2024-01-03 10:00:00"), 1).qd(cu(202403), at("2024-01-03 10:00:01"), 2);
  // The day file carries one quote of cu(202402) and one of cu(202403), both at the group symbol's
  // archive.
  writeTar({{20240103, d.bytes()}}, cu(202402).sym);
  // Checks that the archive is where the table-named reader will look before the replay depends on
  // it.
  ASSERT_TRUE(boost::filesystem::exists(tarRoot() + "/2024/01/1001/datafile.snapshot.tar"));
  std::vector<bool> results;
  const auto start = at("2024-01-03 00:00:00");
  const auto end = at("2024-01-03 23:00:00");
  auto r = generateAndRun({{cu(202402).sym, {tarConf(), {cu(202402)}}}}, start, end, &results);
  EXPECT_EQ(results, (std::vector<bool>{true}));
  // Only price 1 arrives: the cu(202403) quote is filtered out, since tarConf always filters and
  // the group lists cu(202402) alone.
  EXPECT_EQ(r.prices(), (std::vector<double>{1}));
}

// The configuration accepts "client_parquet", which has no reader: the refusal names the key as the
// file writes it and the sources that can be read.
TEST_F(Generator, UnsupportedDataSourceIsLoggedAndRefused) {
  // key is the configuration section named in the refusal, so one case checks the top-level key
  // and the other a group key.
  const struct {
    const char* key;
    const char* line;
  } cases[] = {
      {"marketdata",
       "unsupported datasource type 2: marketdata.data_source \"client_parquet\" has no reader; use \"qn\" (gzip "
       "day files) or \"qndatasource\" (monthly tar archives)"},
      {"md_cu",
       "unsupported datasource type 2: md_cu.data_source \"client_parquet\" has no reader; use \"qn\" (gzip day "
       "files) or \"qndatasource\" (monthly tar archives)"},
  };
  for (const auto& c : cases) {
    auto conf = std::make_shared<MarketDataConf>();
    conf->key = c.key;
    conf->dataSource = MarketDataConf::DS_CLIENT_PARQUET;
    conf->parquetDetail = std::make_shared<qn::backtest::CliParquetDataFileConf>();
    std::vector<bool> results;
    const auto start = at("2024-01-03 00:00:00");
    const auto end = at("2024-01-03 23:00:00");
    auto r = generateAndRun({{cu(202402).sym, {conf, {cu(202402)}}}}, start, end, &results);
    EXPECT_EQ(results, (std::vector<bool>{false}));
    EXPECT_EQ(r.errors, (std::vector<std::string>{c.line}));
    // A refused source takes no reader number, unlike a missing first-day file, which still takes
    // one.
    EXPECT_EQ(streamCounter, 0);
  }
}

TEST_F(Generator, MissingDetailRecordThrows) {
  struct Case {
    int32_t source;
    const char* text;
  } cases[] = {{MarketDataConf::DS_QN, "the QNDataFileDetailConf not valid"},
               {MarketDataConf::DS_QNDATASOURCE, "the detail conf should be QNDataSourceFileDetailConf"}};
  // Generation throws before any replay, so a bare manager over a fresh merge is enough and
  // mainContracts is null.
  auto manager = std::make_shared<HistMStreamManager>(std::make_shared<DFStreamMplex>(),
                                                      at("2024-01-03"), at("2024-01-04"));
  for (const Case& c : cases) {
    auto conf = std::make_shared<MarketDataConf>();
    conf->dataSource = c.source;
    // The source is set but its detail object is left unset, which is what each case's message
    // reports.
    try {
      MarketDataStreamGenerator::generateDataStream(conf, {cu(202402)}, manager, tradingTime(), nullptr,
                                                    at("2024-01-03"), at("2024-01-04"));
      ADD_FAILURE() << "no exception for " << c.text;
    } catch (const qn::Error& e) {
      const std::string what = e.what();
      // The message opens with "[", names the generator's source file and ends with the case's
      // text.
      EXPECT_EQ(what.rfind("["), 0u) << what;
      EXPECT_NE(what.find("backtest/MarketDataStreamGenerator"), std::string::npos) << what;
      EXPECT_EQ(what.substr(what.size() - std::strlen(c.text)), c.text) << what;
    }
  }
}

// skip is the skipMissingFile flag, queued the generator's expected result, expected the prices
// replayed.
struct FirstDayCase {
  const char* name;
  bool skip;
  bool queued;
  std::vector<double> expected;
};

// Lets gtest print a parameter by its name instead of its bytes.
void PrintTo(const FirstDayCase& c, std::ostream* os) { *os << c.name; }

class GeneratorFirstDay : public Generator, public ::testing::WithParamInterface<FirstDayCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, GeneratorFirstDay,
                         ::testing::Values(FirstDayCase{"SkipStartsAtTheFirstDayWithAFile", true, true, {4}},
                                           FirstDayCase{"NoSkipIsRefused", false, false, {}}),
                         [](const ::testing::TestParamInfo<FirstDayCase>& i) { return std::string(i.param.name); });

// Only 2024-01-04 has a file while the run starts on 2024-01-02, so the first trading day has
// none.
TEST_P(GeneratorFirstDay, FirstTradingDayWithoutFile) {
  qnbt::test::DayRecords d;
  d.qd(cu(202402), at("2024-01-04 10:00:00"), 4);
  writeGz(20240104, cu(202402).sym, d.bytes());
  std::vector<bool> results;
  const auto start = at("2024-01-02 00:00:00");
  const auto end = at("2024-01-04 23:00:00");
  auto r = generateAndRun({{cu(202402).sym, {gzConf(GetParam().skip, true), {cu(202402)}}}}, start, end,
                          &results);
  EXPECT_EQ(results, (std::vector<bool>{GetParam().queued}));
  EXPECT_EQ(r.prices(), GetParam().expected);
  // A refusal names the symbol, the first day's file and why it gave nothing.
  EXPECT_EQ(r.hasError("create stream fail. symbol " + std::to_string(cu(202402).sym) + ", path " +
                       gzPath(20240102, cu(202402).sym) + ": file missing"),
            !GetParam().queued)
      << ::testing::PrintToString(r.errors);
  EXPECT_EQ(streamCounter, 1);  // the number is taken whether or not the merge queues the reader
}

// With skip on and no file on any day the group is still refused; the refusal names the 2024-01-05
// path, a day past the end.
TEST_F(Generator, NoFileAtAllIsRefused) {
  std::vector<bool> results;
  const auto start = at("2024-01-02 00:00:00");
  const auto end = at("2024-01-04 23:00:00");
  auto r = generateAndRun({{cu(202402).sym, {gzConf(true, true), {cu(202402)}}}}, start, end, &results);
  EXPECT_EQ(results, (std::vector<bool>{false}));
  EXPECT_TRUE(r.hasError("create stream fail. symbol " + std::to_string(cu(202402).sym) + ", path " +
                         gzPath(20240105, cu(202402).sym) + ": file missing"))
      << ::testing::PrintToString(r.errors);
}

// The group lists only cu(999) while the file holds records of cu(202402) and cu(202403).
TEST_F(Generator, GroupOfOnlyAContinuousInstrumentDeliversCopiesAndOtherTypes) {
  qnbt::test::DayRecords d;
  d.qd(cu(202402), at("2024-01-03 10:00:00"), 1)
      .qd(cu(202403), at("2024-01-03 10:00:01"), 2)
      .snapshot(cu(202402), at("2024-01-03 10:00:02"), 3)
      .trade(cu(202402).sym, at("2024-01-03 10:00:03"), 4);
  writeGz(20240103, cu(202402).sym, d.bytes());
  std::vector<bool> results;
  const auto start = at("2024-01-03 00:00:00");
  const auto end = at("2024-01-03 23:00:00");
  auto r = generateAndRun({{cu(202402).sym, {gzConf(true, true), {cu(999)}}}}, start, end, &results);
  EXPECT_EQ(results, (std::vector<bool>{true}));
  // The cu(202403) quote at price 2 is not delivered; the cu(202402) quote, snapshot and trade
  // are.
  EXPECT_EQ(r.prices(), (std::vector<double>{1, 3, 4}));
  // The delivered quote and snapshot carry the group's instrument cu(999), not the one they were
  // written under.
  EXPECT_EQ(r.messages.at(0).instr, cu(999));
  EXPECT_EQ(r.messages.at(1).instr, cu(999));
}

}  // namespace
