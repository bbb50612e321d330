// qn::backtest::ActiveContractManager loaded from the test server: copper's main contract rolls
// from cu2402 to cu2403 on 2024-01-04.
#include "backtest/ActiveContractManager.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "QNBasic/QNDate.h"
#include "refdata_fixture.h"

namespace {

using qn::backtest::ActiveContractManager;
using qnbt::test::kMainContract;
using qnbt::test::kRefDb;

// Fixture whose lookups run against managers built from the test server's reference database;
// errorsOf gives back the lines logged while its lambda runs, and the tests compare them whole.
class MainContracts : public qnbt::test::RefDataTest {
 protected:
  // Builds a manager for `instruments` over 2024-01-02 to 2024-01-05 from the main-contract
  // collection. When `errors` is given it receives the lines logged during construction; otherwise
  // those lines are collected and dropped.
  std::unique_ptr<ActiveContractManager> load(std::set<qn::instrument_t> instruments,
                                              std::vector<std::string>* errors = nullptr) {
    // Declared outside the lambda so the manager outlives it; the constructor runs inside errorsOf
    // so that its log is captured.
    std::unique_ptr<ActiveContractManager> m;
    auto logged = errorsOf([&] {
      m.reset(new ActiveContractManager(uri(), kRefDb, kMainContract, instruments,
                                        at("2024-01-02"), at("2024-01-05")));
    });
    if (errors) *errors = logged;
    return m;
  }
  // day(20240104) gives the date the single-day lookup takes; the range lookup takes the same kind
  // of dates.
  static qn::date_t day(int yyyymmdd) { return qn::date_t(yyyymmdd, qn::date_t::LOCAL); }
};

// Expiry 999 resolves to the document's top1 and 998 to its top2. Up to 2024-01-03 that pair is
// cu2402 and cu2403; from 2024-01-04 it is cu2403 and cu2404. A day after the last document
// (2024-01-10) keeps the last pair in force.
TEST_F(MainContracts, ContinuousInstrumentResolvesToTheContractInForce) {
  // Aluminium is loaded as well, so its documents are read beside copper's without changing
  // copper's answers.
  auto m = load({cu(999), al(999)});
  struct Case {
    int day;
    int exp;       // continuous expiry asked for
    int expected;  // contract expiry given back
  } cases[] = {{20240102, 999, 202402}, {20240103, 999, 202402}, {20240103, 998, 202403},
               {20240104, 999, 202403}, {20240104, 998, 202404}, {20240110, 999, 202403},
               {20240103, 202405, 202405}};  // a dated future stays as it is
  // Each case starts from cu(exp), because getActualInstrument rewrites the instrument in place.
  for (const Case& c : cases) {
    qn::instrument_t instrument = cu(c.exp);
    // A dated expiry such as 202405 still returns true and comes back unchanged.
    EXPECT_TRUE(m->getActualInstrument(day(c.day), instrument)) << c.day;
    EXPECT_EQ(instrument, cu(c.expected)) << c.day << " " << c.exp;
  }
}

// A failed lookup returns false, leaves the instrument as it was and logs exactly one line. The
// two cases are a day before copper's first document and a symbol with no documents at all.
TEST_F(MainContracts, LookupWithoutEntryLogsAndKeepsTheInstrument) {
  auto m = load({cu(999)});
  struct Case {
    qn::instrument_t instrument;
    int day;
    std::string logged;
  } cases[] = {
      {cu(999), 20240101,
       "MainContractManager::getActualInstrument: no main contract info before 20240101 for "
       "symbol 1001"},
      {qn::instrument_t(1003, qn::MKT_SHFE, qn::PROD_FUTURE, 999, 0.0f, qn::RT_NONE, qn::CNY),
       20240103, "MainContractManager::getActualInstrument: no main contract info for symbol 1003"},
  };
  // Each case gets its own copy, so the comparison with c.instrument shows nothing was rewritten.
  for (const Case& c : cases) {
    qn::instrument_t instrument = c.instrument;
    // Starts as true so EXPECT_FALSE proves the call itself returned false.
    bool found = true;
    auto errors = errorsOf([&] { found = m->getActualInstrument(day(c.day), instrument); });
    EXPECT_FALSE(found);
    EXPECT_EQ(instrument, c.instrument);
    EXPECT_EQ(errors, std::vector<std::string>{c.logged});
  }
}

// The range lookup gives the set of dated contracts in force on any day from `from` to `to`. For
// 2024-01-03 to 2024-01-04 on expiry 999 that is cu2402 and cu2403. A range with from after to,
// and a dated expiry, both give an empty set.
TEST_F(MainContracts, RangeGivesEveryContractInForce) {
  auto m = load({cu(999)});
  struct Case {
    int exp, from, to;
    std::set<qn::instrument_t> expected;
  } cases[] = {
      {999, 20240103, 20240104, {cu(202402), cu(202403)}},
      {998, 20240103, 20240104, {cu(202403), cu(202404)}},
      {999, 20231201, 20240103, {cu(202402)}},             // starts at the first entry
      {999, 20240105, 20240131, {cu(202403)}},             // the entry in force on `from`
      {999, 20240104, 20240103, {}},                       // empty range
      {202402, 20240102, 20240105, {}},                    // not continuous
  };
  for (const Case& c : cases) {
    EXPECT_EQ(m->getActualInstrument(cu(c.exp), day(c.from), day(c.to)), c.expected)
        << c.exp << " " << c.from << "-" << c.to;
  }
}

// The aluminium documents of 2024-01-03 (no top2) and 2024-01-04 (numeric top1) are dropped, so
// the 2024-01-05 document is the first entry. A lookup on 2024-01-04 therefore finds nothing.
TEST_F(MainContracts, DocumentsMissingAFieldOrWithANumberAreSkipped) {
  std::vector<std::string> errors;
  auto m = load({al(999)}, &errors);
  // The aluminium document without top2 and the one whose top1 is a number are named once each;
  // only the complete 2024-01-05 document makes an entry.
  const std::string skipped = ": the document is skipped: the main and second contracts stay as the document before has them";
  // Each line counts the documents with one fault, names the first by product and day, and for a
  // wrong type shows the value in brackets.
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "refdata_test.maincontract: top2 is missing in 1 document, the first FUT_SHFE_al on 2024-01-03" +
                            skipped,
                        "refdata_test.maincontract: top1 is not text in 1 document, the first FUT_SHFE_al on "
                        "2024-01-04 (202402)" + skipped}));
  qn::instrument_t instrument = al(999);
  EXPECT_TRUE(m->getActualInstrument(day(20240105), instrument));
  EXPECT_EQ(instrument, al(202403));
  instrument = al(999);
  // errorsOf collects the line the failed lookup logs, so it is not left among the test's output.
  errorsOf([&] { EXPECT_FALSE(m->getActualInstrument(day(20240104), instrument)); });
}

// The set holds only a dated future and a stock, so construction with an unusable URI must not
// throw. The cu(999) lookup then fails because no entries were loaded.
TEST_F(MainContracts, WithoutContinuousInstrumentsTheDatabaseIsNotAsked) {
  // An unusable URI shows that no client is made.
  ActiveContractManager m(" bad uri", kRefDb, kMainContract, {cu(202402), stock()},
                          at("2024-01-02"), at("2024-01-05"));
  qn::instrument_t instrument = cu(999);
  errorsOf([&] { EXPECT_FALSE(m.getActualInstrument(day(20240103), instrument)); });
}

// With a continuous instrument in the set, the client is made, and its failure comes out of the
// constructor as std::runtime_error.
TEST_F(MainContracts, ClientFailureReachesTheCaller) {
  EXPECT_THROW(ActiveContractManager(" bad uri", kRefDb, kMainContract, {cu(999)},
                                     at("2024-01-02"), at("2024-01-05")),
               std::runtime_error);
}

// Both 2024-01-32 and 2024-01-31x are reported in one line as "2 documents". The first named is
// 2024-01-31x, because "2024-01-31x" sorts before "2024-01-32".
TEST_F(MainContracts, ADayNoMonthHasOrNoDateIsSkippedWithALine) {
  // The time parser carries 2024-01-32 over into February, where the roll would be dated February 1;
  // 2024-01-31x is no date at all, and used to end the whole load. Sorted as text, it comes first.
  qnbt::test::MongoServer::instance().loadText(
      kRefDb, "maincontract_no_such_day",
      "{\"symbol\": \"FUT_SHFE_cu\", \"next_trading_day\": \"2024-01-31\", \"top1\": \"FUT_SHFE_cu:202402\", "
      "\"top2\": \"FUT_SHFE_cu:202403\"}\n"
      "{\"symbol\": \"FUT_SHFE_cu\", \"next_trading_day\": \"2024-01-32\", \"top1\": \"FUT_SHFE_cu:202403\", "
      "\"top2\": \"FUT_SHFE_cu:202404\"}\n"
      "{\"symbol\": \"FUT_SHFE_cu\", \"next_trading_day\": \"2024-01-31x\", \"top1\": \"FUT_SHFE_cu:202404\", "
      "\"top2\": \"FUT_SHFE_cu:202405\"}\n");
  std::unique_ptr<ActiveContractManager> m;
  auto errors = errorsOf([&] {
    m.reset(new ActiveContractManager(uri(), kRefDb, "maincontract_no_such_day", {cu(999)}, at("2024-01-30"),
                                      at("2024-02-02")));
  });
  // After the load, 2024-02-01 still resolves to cu2402 from the 2024-01-31 document, which shows
  // the 2024-01-32 document made no roll.
  EXPECT_EQ(errors, std::vector<std::string>{
                        "refdata_test.maincontract_no_such_day: next_trading_day is not a date in 2 documents, the "
                        "first FUT_SHFE_cu on 2024-01-31x (\"2024-01-31x\"): the document is skipped: the main and "
                        "second contracts stay as the document before has them"});
  qn::instrument_t instrument = cu(999);
  EXPECT_TRUE(m->getActualInstrument(day(20240201), instrument));
  EXPECT_EQ(instrument, cu(202402));
}

// Six days carry the old pair and four of them carry a new pair too. The four later documents are
// reported in one line, and the old pair stays in force on every day.
TEST_F(MainContracts, ASecondDocumentOfADayWithAnotherPairIsSkippedWithALine) {
  // A roll corrected by loading new documents beside the old ones: from 2024-01-04 each day has
  // the old pair (cu2402, cu2403) and, after it, the new one (cu2403, cu2404). The first document of
  // a day is the one in force; the others of that day must not make the contract change from day
  // to day.
  std::string docs;
  // The old pair is written first for each day, so it is the first document of its day.
  for (const char* day : {"2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05", "2024-01-08", "2024-01-09"}) {
    docs += std::string("{\"symbol\": \"FUT_SHFE_cu\", \"next_trading_day\": \"") + day +
            "\", \"top1\": \"FUT_SHFE_cu:202402\", \"top2\": \"FUT_SHFE_cu:202403\"}\n";
  }
  for (const char* day : {"2024-01-04", "2024-01-05", "2024-01-08", "2024-01-09"}) {
    docs += std::string("{\"symbol\": \"FUT_SHFE_cu\", \"next_trading_day\": \"") + day +
            "\", \"top1\": \"FUT_SHFE_cu:202403\", \"top2\": \"FUT_SHFE_cu:202404\"}\n";
  }
  // The collection is loaded before the manager is built, which reads it in its constructor.
  qnbt::test::MongoServer::instance().loadText(kRefDb, "maincontract_twice_a_day", docs);
  std::unique_ptr<ActiveContractManager> m;
  auto errors = errorsOf([&] {
    m.reset(new ActiveContractManager(uri(), kRefDb, "maincontract_twice_a_day", {cu(999)}, at("2024-01-02"),
                                      at("2024-01-09")));
  });
  EXPECT_EQ(errors, std::vector<std::string>{
                        "refdata_test.maincontract_twice_a_day: top1 and top2 differ from those of an earlier document "
                        "of the same product and day in 4 documents, the first FUT_SHFE_cu on 2024-01-04 "
                        "(FUT_SHFE_cu:202403, FUT_SHFE_cu:202404): the document is skipped: the first document of "
                        "the day stays in force"});
  // 2024-01-10 lies past the last document and keeps that day's pair.
  for (int d : {20240102, 20240103, 20240104, 20240105, 20240108, 20240109, 20240110}) {
    // 999 asks for the main contract and 998 for the second.
    qn::instrument_t main = cu(999), second = cu(998);
    EXPECT_TRUE(m->getActualInstrument(day(d), main));
    EXPECT_TRUE(m->getActualInstrument(day(d), second));
    EXPECT_EQ(main, cu(202402)) << d;
    EXPECT_EQ(second, cu(202403)) << d;
  }
  // Over the whole span the range lookup gives only cu2402, so the skipped pairs never enter the
  // set either.
  EXPECT_EQ(m->getActualInstrument(cu(999), day(20240102), day(20240109)), std::set<qn::instrument_t>{cu(202402)});
}

// Each case replaces the 2024-01-04 document with one holding a bad contract text. The line names
// the field and quotes its text, and the 2024-01-03 pair stays in force on 2024-01-04.
TEST_F(MainContracts, AContractTextThatNamesNoContractOfTheProductIsSkippedWithALine) {
  // The exchange's own code, another product's contract, the product without an expiry and a
  // continuous instrument name no contract whose records the product's data files carry.
  const std::string skipped = ": the document is skipped: the main and second contracts stay as the document before has them";
  struct Case {
    const char* top1;
    const char* top2;
    std::string logged;
  } cases[] = {
      {"cu2403", "FUT_SHFE_cu:202404",
       "top1 is not a dated contract of the product in 1 document, the first FUT_SHFE_cu on 2024-01-04 (\"cu2403\")"},
      {"FUT_SHFE_al:202403", "FUT_SHFE_cu:202404",
       "top1 is not a dated contract of the product in 1 document, the first FUT_SHFE_cu on 2024-01-04 "
       "(\"FUT_SHFE_al:202403\")"},
      {"FUT_SHFE_cu:202403", "FUT_SHFE_cu",
       "top2 is not a dated contract of the product in 1 document, the first FUT_SHFE_cu on 2024-01-04 "
       "(\"FUT_SHFE_cu\")"},
      {"FUT_SHFE_cu:202403", "FUT_SHFE_cu:202998",
       "top2 is not a dated contract of the product in 1 document, the first FUT_SHFE_cu on 2024-01-04 "
       "(\"FUT_SHFE_cu:202998\")"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // One collection per case, numbered by n, so one case's documents never reach another's
    // manager.
    const std::string collection = "maincontract_not_a_contract_" + std::to_string(n++);
    qnbt::test::MongoServer::instance().loadText(
        kRefDb, collection,
        "{\"symbol\": \"FUT_SHFE_cu\", \"next_trading_day\": \"2024-01-03\", \"top1\": \"FUT_SHFE_cu:202402\", "
        "\"top2\": \"FUT_SHFE_cu:202403\"}\n"
        "{\"symbol\": \"FUT_SHFE_cu\", \"next_trading_day\": \"2024-01-04\", \"top1\": \"" +
            std::string(c.top1) + "\", \"top2\": \"" + c.top2 + "\"}\n");
    std::unique_ptr<ActiveContractManager> m;
    auto errors = errorsOf([&] {
      m.reset(new ActiveContractManager(uri(), kRefDb, collection, {cu(999)}, at("2024-01-03"), at("2024-01-05")));
    });
    // The expected line is built from the collection name, the case's own text and the common
    // suffix, in that order.
    EXPECT_EQ(errors, std::vector<std::string>{"refdata_test." + collection + ": " + c.logged + skipped});
    qn::instrument_t main = cu(999), second = cu(998);
    EXPECT_TRUE(m->getActualInstrument(day(20240104), main));
    EXPECT_TRUE(m->getActualInstrument(day(20240104), second));
    // Streaming top1 and top2 names the case that failed.
    EXPECT_EQ(main, cu(202402)) << c.top1;
    EXPECT_EQ(second, cu(202403)) << c.top2;
  }
}

}  // namespace
