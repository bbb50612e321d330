// Shared set-up of the reference-data tests: the test symbol table and the fixture collections
// of refdata/*.json in one database of the test server, loaded once per test program. The data
// cover copper futures with night sessions and a main contract rolling on 2024-01-04, awkward
// aluminium documents, a Shanghai stock, a Hong Kong stock (unsupported market) and the 2024
// Spring Festival closure.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "QNBasic/QNEnums.h"
#include "QNBasic/QNInstrument.h"
#include "QNBasic/QNSymbol.h"
#include "QNBasic/QNTime.h"
#include "support/log_lines.h"
#include "support/mongo_server.h"

namespace qnbt::test {

inline const char* const kRefDb = "refdata_test";
inline const char* const kCalendar = "calendar";
inline const char* const kSessions = "sessions";
inline const char* const kProducts = "products";
inline const char* const kMainContract = "maincontract";

// The reference_data section of an engine configuration: the test symbol table and the fixture
// collections in database `db` of the test server.
inline Json::Value referenceDataConfig(const char* db) {
  Json::Value ref;
  ref["symbol_file_path"] = std::string(QNBT_TEST_DATA_DIR) + "/refdata/QNSymbol.table";
  ref["db"]["uri"] = MongoServer::instance().uri();
  ref["db"]["dbName"] = db;
  ref["db"]["tradingCalendar"] = kCalendar;
  ref["db"]["tradingSession"] = kSessions;
  ref["db"]["productInfo"] = kProducts;
  ref["db"]["mainContract"] = kMainContract;
  return ref;
}

class RefDataTest : public ::testing::Test {
 protected:
  // In SetUp, not SetUpTestSuite: a fixture that cannot be loaded must fail the tests, not skip them.
  void SetUp() override { ASSERT_NO_THROW(loadOnce()); }

  static void loadOnce() {
    static bool loaded = false;
    if (loaded) return;
    const std::string dir = std::string(QNBT_TEST_DATA_DIR) + "/refdata/";
    qn::getSymId2StrMap(dir + "QNSymbol.table");
    qn::getStr2SymIdMap(dir + "QNSymbol.table");
    const MongoServer& server = MongoServer::instance();
    for (const char* c : {kCalendar, kSessions, kProducts, kMainContract}) {
      server.load(kRefDb, c, dir + c + ".json");
    }
    loaded = true;
  }

  static std::string uri() { return MongoServer::instance().uri(); }

  static qn::instrument_t future(const char* product, int exp) {
    return qn::instrument_t(qn::stringToSym(product), qn::MKT_SHFE, qn::PROD_FUTURE, exp, 0.0f,
                            qn::RT_NONE, qn::CNY);
  }
  static qn::instrument_t cu(int exp) { return future("FUT_SHFE_cu", exp); }
  static qn::instrument_t al(int exp) { return future("FUT_SHFE_al", exp); }
  static qn::instrument_t stock() { return qn::instrument_t::fromString("SHSE_600000"); }
  static qn::instrument_t hk() { return qn::instrument_t::fromString("HKEX_00700"); }

  static qn::timeval_t at(const std::string& text) { return qn::timeval_t::make_time(text); }

  // Captures standard error around f and returns the texts of the lines logged.
  template <typename F>
  static std::vector<std::string> errorsOf(F&& f) {
    testing::internal::CaptureStderr();
    try {
      f();
    } catch (...) {
      testing::internal::GetCapturedStderr();
      throw;
    }
    return logTexts(testing::internal::GetCapturedStderr());
  }
};

}  // namespace qnbt::test
