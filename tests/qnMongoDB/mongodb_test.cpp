// qn::QNMongoDB against the in-memory server: the query shapes the reference-data holders use
// must come back exactly as MongoDB returns them, and every failure is logged, never thrown.
#include "qnMongoDB/QNMongoDB.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/log_lines.h"
#include "support/mongo_server.h"

namespace {

using qnbt::test::logTexts;
using qnbt::test::MongoServer;

// Every test here uses this one database name, whether on the shared in-memory server or an
// unreachable URI, so the collections that loadOnce fills are the ones the queries read.
const char* kDb = "qnmongodb_test";

// Runs a JSON query and collects each document's canonical extended JSON.
struct Result {
  // The return value of query; on a failure the reason is logged rather than thrown.
  bool ok = false;
  // Canonical extended JSON of each delivered document, in callback order, so comparing with an
  // expected vector also checks the order.
  std::vector<std::string> docs;
  // Text of each log line written to stderr while the query ran.
  std::vector<std::string> errors;
};

// A fresh qn::QNMongoDB is built for each call, so no cursor or state carries over between cases.
// Stderr is captured only after construction, so only lines logged by query are counted.
Result runQuery(const std::string& uri, const std::string& collection, const std::string& filter,
                const std::string& opts) {
  Result r;
  qn::QNMongoDB db(uri, kDb, collection);
  testing::internal::CaptureStderr();
  r.ok = db.query(filter, opts, [&](const qn::BsonView& v) { r.docs.push_back(v.toJsonStr()); });
  r.errors = logTexts(testing::internal::GetCapturedStderr());
  return r;
}

class MongoDBQuery : public testing::Test {
 protected:
  // In SetUp, not SetUpTestSuite: a fixture that cannot be loaded must fail the tests, not skip them.
  void SetUp() override { ASSERT_NO_THROW(loadOnce()); }

  // The static flag loads the fixture data once per program. If loadText throws, the flag stays
  // false, so each later SetUp tries again and fails too.
  static void loadOnce() {
    static bool loaded = false;
    if (loaded) return;
    const MongoServer& server = MongoServer::instance();
    // Multiplier is stored as int32, int64 and double across the products, so the shape cases can
    // check that each BSON type comes back unchanged. The Extra field lets the projection case
    // show that unlisted fields are dropped.
    server.loadText(kDb, "product", R"(
{"_id": {"ProductID": "cu", "TradeDate": "2024-01-02"}, "Multiplier": {"$numberInt": "5"}, "Extra": "x"}
{"_id": {"ProductID": "cu", "TradeDate": "2024-01-04"}, "Multiplier": {"$numberInt": "5"}}
{"_id": {"ProductID": "al", "TradeDate": "2024-01-03"}, "Multiplier": {"$numberLong": "5"}}
{"_id": {"ProductID": "zn", "TradeDate": "2024-01-03"}, "Multiplier": {"$numberDouble": "5.0"}}
{"_id": {"ProductID": "ni", "TradeDate": "2024-01-03"}, "Multiplier": {"$numberInt": "1"}}
)");
    // Enough days for the cursor to fetch several batches from the server.
    std::string days;
    // This builds 12 months × 28 days = 336 documents. Days are written in descending order within
    // each month, so only the sort option can give the ascending order the cursor test expects.
    for (int m = 1; m <= 12; ++m) {
      for (int d = 28; d >= 1; --d) {
        char line[64];
        std::snprintf(line, sizeof line, "{\"trading_day\": \"2023-%02d-%02d\"}\n", m, d);
        days += line;
      }
    }
    server.loadText(kDb, "calendar", days);
    loaded = true;
  }
};

struct QueryCase {
  const char* name;
  const char* collection;
  const char* filter;
  const char* opts;
  std::vector<std::string> expected;
};

// Makes gtest print the case name instead of the raw bytes of the struct.
void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.name; }

class MongoDBQueryShapes : public MongoDBQuery, public testing::WithParamInterface<QueryCase> {};

TEST_P(MongoDBQueryShapes, ReturnWhatMongoDBReturns) {
  const QueryCase& c = GetParam();
  Result r = runQuery(MongoServer::instance().uri(), c.collection, c.filter, c.opts);
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_EQ(r.docs, c.expected);
}

// In the first case, cu of 2024-01-02 falls below $gte and ni is not in $in, leaving three rows in
// stored order. The sort case orders by TradeDate, then ProductID: cu 01-02, ni 01-03, cu 01-04.
// NothingMatches passes an empty opts string and still expects success with no documents.
INSTANTIATE_TEST_SUITE_P(
    Shapes, MongoDBQueryShapes,
    testing::Values(
        QueryCase{"InAndStringRangeOnDottedIdKeepBsonTypes", "product",
                  R"({"_id.ProductID": {"$in": ["cu", "al", "zn"]},
                      "_id.TradeDate": {"$gte": "2024-01-03", "$lte": "2024-01-04"}})",
                  R"({"projection": {"_id": 1, "Multiplier": 1}})",
                  {R"({ "_id" : { "ProductID" : "cu", "TradeDate" : "2024-01-04" }, "Multiplier" : { "$numberInt" : "5" } })",
                   R"({ "_id" : { "ProductID" : "al", "TradeDate" : "2024-01-03" }, "Multiplier" : { "$numberLong" : "5" } })",
                   R"({ "_id" : { "ProductID" : "zn", "TradeDate" : "2024-01-03" }, "Multiplier" : { "$numberDouble" : "5.0" } })"}},
        QueryCase{"ProjectionDropsOtherFields", "product",
                  R"({"_id.ProductID": {"$in": ["cu"]}, "_id.TradeDate": {"$gte": "2024-01-02", "$lte": "2024-01-02"}})",
                  R"({"projection": {"_id": 1, "Multiplier": 1}})",
                  {R"({ "_id" : { "ProductID" : "cu", "TradeDate" : "2024-01-02" }, "Multiplier" : { "$numberInt" : "5" } })"}},
        QueryCase{"AscendingSortOnText", "product",
                  R"({"_id.TradeDate": {"$gte": "2024-01-01", "$lte": "2024-12-31"}, "_id.ProductID": {"$in": ["cu", "ni"]}})",
                  R"({"projection": {"_id": 1}, "sort": {"_id.TradeDate": 1, "_id.ProductID": 1}})",
                  {R"({ "_id" : { "ProductID" : "cu", "TradeDate" : "2024-01-02" } })",
                   R"({ "_id" : { "ProductID" : "ni", "TradeDate" : "2024-01-03" } })",
                   R"({ "_id" : { "ProductID" : "cu", "TradeDate" : "2024-01-04" } })"}},
        QueryCase{"NothingMatches", "product", R"({"_id.ProductID": {"$in": []}})", "", {}}),
    [](const testing::TestParamInfo<QueryCase>& i) { return std::string(i.param.name); });

// The range 2023-02-27..2023-12-31 covers Feb 27 and 28 plus 10 months × 28 days, giving 282
// documents. Index 2 is therefore March 1, and the last is December 28 because no day goes past
// 28. The first pass uses batchSize 7, which forces about 41 batches; the second uses the driver's
// default.
TEST_F(MongoDBQuery, CursorSpanningSeveralBatchesDeliversEveryDocumentInOrder) {
  for (const char* opts : {R"({"projection": {"_id": 0, "trading_day": 1}, "sort": {"trading_day": 1}, "batchSize": 7})",
                           R"({"projection": {"_id": 0, "trading_day": 1}, "sort": {"trading_day": 1}})"}) {
    Result r = runQuery(MongoServer::instance().uri(), "calendar",
                        R"({"trading_day": {"$gte": "2023-02-27", "$lte": "2023-12-31"}})", opts);
    EXPECT_TRUE(r.ok);
    // ASSERT stops the loop before front(), back() or [2] could read an empty or short vector.
    ASSERT_EQ(r.docs.size(), 2u + 10 * 28) << opts;
    EXPECT_EQ(r.docs.front(), R"({ "trading_day" : "2023-02-27" })");
    EXPECT_EQ(r.docs[2], R"({ "trading_day" : "2023-03-01" })");
    EXPECT_EQ(r.docs.back(), R"({ "trading_day" : "2023-12-28" })");
  }
}

// The program starts one server, whichever of its tests come first and however many use it.
TEST_F(MongoDBQuery, OneServerServesEveryTestOfTheProgram) {
  const MongoServer* first = &MongoServer::instance();
  EXPECT_EQ(&MongoServer::instance(), first);
  EXPECT_EQ(MongoServer::startCount(), 1);
}

TEST(MongoDB, ConstructorRejectsUriTheDriverDoesNotAccept) {
  // Each URI must throw a runtime_error of the form "[<source path with qnMongoDB/QNMongoDB>...]
  // mongoc_client_new failed. uri: <uri>". For "" the message ends in "uri: ".
  for (const std::string uri : {"", "localhost:27017", "http://127.0.0.1:27017", "mongodb://"}) {
    try {
      qn::QNMongoDB db(uri, kDb, "c");
      ADD_FAILURE() << "no exception for [" << uri << "]";
    } catch (const std::runtime_error& e) {
      std::string what = e.what();
      std::string tail = "] mongoc_client_new failed. uri: " + uri;
      EXPECT_EQ(what.substr(0, 1), "[");
      EXPECT_NE(what.find("qnMongoDB/QNMongoDB"), std::string::npos) << what;
      // Guards the substr below, which would throw out_of_range on a message shorter than the
      // tail.
      ASSERT_GE(what.size(), tail.size());
      EXPECT_EQ(what.substr(what.size() - tail.size()), tail);
    }
  }
}

TEST(MongoDB, UnreachableServerLogsCursorErrorAndReturnsFalse) {
  int calls = 0;
  // The failure only shows when the cursor is read. It produces exactly one log line starting with
  // the driver's server-selection error, and the callback is never called.
  qn::QNMongoDB db(qnbt::test::unreachableMongoUri(), kDb, "c");  // nothing is sent yet
  testing::internal::CaptureStderr();
  bool ok = db.query("{}", "", [&](const qn::BsonView&) { ++calls; });
  auto errors = logTexts(testing::internal::GetCapturedStderr());
  EXPECT_FALSE(ok);
  EXPECT_EQ(calls, 0);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("query: cursor error: No suitable servers found", 0), 0u) << errors[0];
}

TEST(MongoDB, BadJsonTextIsLoggedAndNothingIsQueried) {
  struct Case {
    const char* filter;
    const char* opts;
    const char* logged;  // start of the one error line
  } cases[] = {
      {"", "", "query: JSON query input empty string"},
      {"{not json", "", "query: JSON [{not json] parse error: "},
      {"{}", "[1, 2", "query: JSON [[1, 2] parse error: "},
  };
  // One object serves all three cases. Parsing fails before anything is sent, so no cursor error
  // is added to the single expected line.
  qn::QNMongoDB db(qnbt::test::unreachableMongoUri(), kDb, "c");
  for (const Case& c : cases) {
    int calls = 0;
    testing::internal::CaptureStderr();
    // The third case has a valid filter and invalid opts; the logged text names the opts string,
    // so opts are parsed as well. An empty filter is rejected, while an empty opts string passes,
    // as NothingMatches shows.
    bool ok = db.query(std::string(c.filter), std::string(c.opts),
                       [&](const qn::BsonView&) { ++calls; });
    auto errors = logTexts(testing::internal::GetCapturedStderr());
    EXPECT_FALSE(ok);
    EXPECT_EQ(calls, 0);
    ASSERT_EQ(errors.size(), 1u) << c.filter;
    EXPECT_EQ(errors[0].rfind(c.logged, 0), 0u) << errors[0];
    EXPECT_GT(errors[0].size(), std::string(c.logged).size() - 1);
  }
}

// The throw on the third document must propagate out of query. A second query on the same object
// must then succeed; its filter matches exactly one calendar day, which brings calls to 4.
TEST_F(MongoDBQuery, ExceptionFromCallbackReachesCaller) {
  qn::QNMongoDB db(MongoServer::instance().uri(), kDb, "calendar");
  int calls = 0;
  EXPECT_THROW(db.query("{}", "", [&](const qn::BsonView&) {
                 if (++calls == 3) throw std::runtime_error("stop");
               }),
               std::runtime_error);
  EXPECT_EQ(calls, 3);
  // The object stays usable after the cursor was abandoned.
  EXPECT_TRUE(db.query(R"({"trading_day": "2023-01-01"})", "", [&](const qn::BsonView&) { ++calls; }));
  EXPECT_EQ(calls, 4);
}

TEST(BsonView, ToJsonStrGivesCanonicalExtendedJson) {
  // A default BsonView prints as an empty document. Int32 and int64 keep their canonical wrappers,
  // $numberInt and $numberLong.
  EXPECT_EQ(qn::BsonView{}.toJsonStr(), "{}");
  bson_t* doc = BCON_NEW("a", BCON_INT32(1), "b", BCON_INT64(2), "c", "[", BCON_UTF8("x"), "]");
  EXPECT_EQ(qn::BsonView{doc}.toJsonStr(),
            R"({ "a" : { "$numberInt" : "1" }, "b" : { "$numberLong" : "2" }, "c" : [ "x" ] })");
  bson_destroy(doc);
}

// A dotted path descends into the _id subdocument. The successful lookup logs nothing. Each
// missing path logs one line naming it, and a default view logs the row-init line instead of a
// path.
TEST(BsonView, FindDescendsDottedPathsAndLogsWhatIsMissing) {
  bson_t* doc = BCON_NEW("_id", "{", "TradeDate", BCON_UTF8("2024-01-02"), "}");
  qn::BsonView view{doc};
  bson_iter_t it;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(view.find("_id.TradeDate", it));
  EXPECT_STREQ(bson_iter_utf8(&it, nullptr), "2024-01-02");
  EXPECT_FALSE(view.find("_id.ProductID", it));
  EXPECT_FALSE(view.find("Multiplier", it));
  EXPECT_FALSE(qn::BsonView{}.find("x", it));
  EXPECT_EQ(logTexts(testing::internal::GetCapturedStderr()),
            (std::vector<std::string>{"find node fail in one row. _id.ProductID",
                                      "find node fail in one row. Multiplier",
                                      "bson row init fail."}));
  bson_destroy(doc);
}

}  // namespace
