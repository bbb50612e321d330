// qn::backtest::SymbolStaticInfo loaded from the test server.
#include "backtest/SymbolStaticInfo.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "QNBasic/QNDate.h"
#include "refdata_fixture.h"

namespace {

using qn::backtest::SymbolStaticInfo;
using qnbt::test::kProducts;
using qnbt::test::kRefDb;

// A fixture with nothing of its own; each test runs against the reference-data test server through
// the RefDataTest base.
class ProductInfo : public qnbt::test::RefDataTest {};

TEST_F(ProductInfo, MultiplierPerProductAndTradeDate) {
  std::unique_ptr<SymbolStaticInfo> info;
  // The load runs inside errorsOf, so the returned lines are those logged while building; they are
  // checked only after the multiplier cases.
  auto errors = errorsOf([&] {
    info.reset(new SymbolStaticInfo(uri(), kRefDb, kProducts,
                                    {cu(202402), cu(999), al(202402), stock(),
                                     future("FUT_SHFE_zn", 202402)},
                                    at("2024-01-02"), at("2024-01-05")));
  });
  // Expected multiplier of one product on one local trade date, where 0 means no usable value was
  // loaded for that pair.
  struct Case {
    const char* product;
    int day;
    int multiplier;
  } cases[] = {
      {"FUT_SHFE_cu", 20240103, 5},  // the first of two documents for the day wins
      {"FUT_SHFE_cu", 20240104, 5},  // stored as int64
      {"FUT_SHFE_cu", 20240105, 5},  // stored as the double 5.0
      {"FUT_SHFE_cu", 20240102, 0},  // no document: no fallback to another day
      {"FUT_SHFE_cu", 20240301, 0},  // outside the loaded days
      {"FUT_SHFE_al", 20240103, 0},  // 5.5 is not a multiplier
      {"FUT_SHFE_al", 20240104, 0},  // beyond 32 bits
      {"FUT_SHFE_al", 20240105, 5},  // the text "5", read as its number with a line
      {"FUT_SHFE_al", 20240108, 5},  // after a document with an unreadable date
      {"SHSE_600000", 20240103, 1},  // stocks take part like futures
      {"FUT_SHFE_zn", 20240103, 0},  // no multiplier field
  };
  // Each lookup goes by the product's symbol id and a local date; a day with no accepted document
  // reads 0 rather than a neighbouring day's value.
  for (const Case& c : cases) {
    EXPECT_EQ(info->getSymbolInfo(qn::stringToSym(c.product), qn::date_t(c.day, qn::date_t::LOCAL))
                  .multiplier,
              c.multiplier)
        << c.product << " " << c.day;
  }
  // One line per field and fault when the collection has loaded, naming the first document, how
  // many have it and what becomes of them.
  const std::string skipped = ": the document is skipped: the product's multiplier is 0 that day, so are its bars' vwap";
  // The expected lines come one per field and fault, in this order: the rejected value in
  // brackets, then whether the document is skipped or its text is read as a number.
  EXPECT_EQ(errors,
            (std::vector<std::string>{
                "refdata_test.products: Multiplier is not a whole number in 1 document, the first FUT_SHFE_al on "
                "2024-01-03 (5.5)" + skipped,
                "refdata_test.products: Multiplier is out of range in 1 document, the first FUT_SHFE_al on 2024-01-04 "
                "(4294967296)" + skipped,
                "refdata_test.products: Multiplier is text in 1 document, the first FUT_SHFE_al on 2024-01-05 (\"5\"): "
                "read as its number",
                "refdata_test.products: _id.TradeDate is not a date in 1 document, the first FUT_SHFE_al on 2024-01-04x "
                "(\"2024-01-04x\")" + skipped,
                "refdata_test.products: Multiplier is missing in 1 document, the first FUT_SHFE_zn on 2024-01-03" +
                    skipped}));
}

// The leading space makes the URI unusable, so construction must throw std::runtime_error to the
// caller and log exactly one connect failure for the collection.
TEST_F(ProductInfo, ClientFailureIsLoggedAndReachesTheCallerInsteadOfEndingTheProcess) {
  auto errors = errorsOf([&] {
    EXPECT_THROW(SymbolStaticInfo(" bad uri", kRefDb, kProducts, {cu(202402)}, at("2024-01-02"),
                                  at("2024-01-05")),
                 std::runtime_error);
  });
  EXPECT_EQ(errors, std::vector<std::string>{"connect to reference data db failed. refdata_test.products"});
}

// Two lines are expected; only the first is checked for its prefix, because the cursor error's
// wording after it depends on the client.
TEST_F(ProductInfo, UnreachableServerFailsTheLoad) {
  std::vector<std::string> errors = errorsOf([&] {
    EXPECT_THROW(SymbolStaticInfo(qnbt::test::unreachableMongoUri(), kRefDb, kProducts,
                                  {cu(202402)}, at("2024-01-02"), at("2024-01-05")),
                 std::runtime_error);
  });
  ASSERT_EQ(errors.size(), 2u) << testing::PrintToString(errors);
  // rfind with start 0 returns 0 only when errors[0] begins with the prefix, making this a
  // starts-with check.
  EXPECT_EQ(errors[0].rfind("query: cursor error: ", 0), 0u) << errors[0];
}

// The URI is bad, yet construction does not throw: with an empty instrument list no connection is
// made, and every lookup reads 0.
TEST_F(ProductInfo, WithoutInstrumentsTheDatabaseIsNotAsked) {
  SymbolStaticInfo info(" bad uri", kRefDb, kProducts, {}, at("2024-01-02"), at("2024-01-05"));
  EXPECT_EQ(info.getSymbolInfo(1001, qn::date_t(20240103, qn::date_t::LOCAL)).multiplier, 0);
}

// The collection holds a valid 2024-01-31 document and one for 2024-01-32, a day January does not
// have.
TEST_F(ProductInfo, ATradeDateNoMonthHasIsSkippedInsteadOfBecomingTheNextDay) {
  qnbt::test::MongoServer::instance().loadText(
      kRefDb, "products_no_such_day",
      "{\"_id\": {\"ProductID\": \"FUT_SHFE_cu\", \"TradeDate\": \"2024-01-31\"}, \"Multiplier\": 5}\n"
      "{\"_id\": {\"ProductID\": \"FUT_SHFE_cu\", \"TradeDate\": \"2024-01-32\"}, \"Multiplier\": 7}\n");
  std::unique_ptr<SymbolStaticInfo> info;
  auto errors = errorsOf([&] {
    info.reset(new SymbolStaticInfo(uri(), kRefDb, "products_no_such_day", {cu(202402)}, at("2024-01-30"),
                                    at("2024-02-02")));
  });
  const unsigned sym = qn::stringToSym("FUT_SHFE_cu");
  // The valid day keeps its multiplier of 5.
  EXPECT_EQ(5, info->getSymbolInfo(sym, qn::date_t(20240131, qn::date_t::LOCAL)).multiplier);
  // The 2024-01-32 document was skipped, not rolled over, so 2024-02-01 reads 0 rather than 7.
  EXPECT_EQ(0, info->getSymbolInfo(sym, qn::date_t(20240201, qn::date_t::LOCAL)).multiplier);
  EXPECT_EQ(errors, std::vector<std::string>{
                        "refdata_test.products_no_such_day: _id.TradeDate is not a date in 1 document, the first "
                        "FUT_SHFE_cu on 2024-01-32 (\"2024-01-32\"): the document is skipped: the product's "
                        "multiplier is 0 that day, so are its bars' vwap"});
}

}  // namespace
