// The keys each configuration section declares beside its reader: what the unknown-key check
// accepts is what the readers read, and a reader cannot read a key its section leaves out.
#include <gtest/gtest.h>

#include <json/json.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "backtest/ConfigKeys.h"
#include "backtest/ConfigMarketData.h"
#include "backtest/ConfigOrderExec.h"
#include "backtest/ConfigReport.h"
#include "backtest/ConfigTopLevel.h"
#include "backtest/ConfigValues.h"

namespace {

using namespace qn::backtest;

Json::Value parse(const std::string& text) {
  Json::Value v;
  std::istringstream in(text);
  in >> v;
  return v;
}

TEST(ConfigSectionKeys, ReadingAKeyTheSectionDoesNotDeclareIsAFaultOfTheEngine) {
  const Json::Value obj = parse(R"({"order_file": "o.csv"})");
  const SectionReader report(obj, "report", reportKeys());
  EXPECT_EQ("o.csv", report.text("order_file"));
  EXPECT_EQ("report.fill_file", report.path("fill_file"));
  EXPECT_THROW(report.text("orders_file"), std::logic_error);
  EXPECT_THROW(report.object("order_file"), std::logic_error);  // declared, but no object of keys
}

TEST(ConfigSectionKeys, EveryDeclaredKeyIsAcceptedAndReadWithoutFault) {
  // Each source and model with every key of its detail: nothing is unknown, and each reads whole.
  const char* const sources[] = {
      R"({"data_source": "qn", "qn": {"data_path": "/d", "skip_missing_file": true, "log_missing_file": true,
          "filter_instrument": true}})",
      R"({"data_source": "qndatasource", "qndatasource": {"data_path": "/d", "skip_missing_file": true,
          "log_missing_file": true, "filter_instrument": true, "table_name": "md"}})",
      R"({"data_source": "client_parquet", "client_parquet": {"data_path": "/d", "skip_missing_file": true,
          "log_missing_file": true, "filter_instrument": true}})",
  };
  for (const char* source : sources) {
    SCOPED_TRACE(source);
    Json::Value root;
    root["marketdata"] = parse(source);
    EXPECT_EQ(0u, reportUnknownKeys(root));
    const auto conf = readMarketData(root["marketdata"], "marketdata");
    ASSERT_TRUE(conf);
    const MarketDataFileConf* file = conf->fileDetail.get();
    if (conf->dataSourceDetail) file = conf->dataSourceDetail.get();
    if (conf->parquetDetail) file = conf->parquetDetail.get();
    ASSERT_NE(nullptr, file);
    EXPECT_EQ("/d", file->dataPath);
    EXPECT_TRUE(file->skipMissingFile && file->logMissingFile && file->filterInstrument);
  }
  const char* const models[] = {
      R"({"type": "direct", "direct": {"execution_probability": 50}})",
      R"({"type": "tick_match", "tick_match": {"orderbook_influence": true}})",
      R"({"type": "snapshot_match", "snapshot_match": {}})",
      R"({"type": "none"})",
  };
  for (const char* model : models) {
    SCOPED_TRACE(model);
    Json::Value root;
    root["orderexec"] = parse(model);
    EXPECT_EQ(0u, reportUnknownKeys(root));
    EXPECT_TRUE(readOrderExec(root["orderexec"], "orderexec"));
  }
  // The top level names every section whose object has keys of its own.
  for (const char* section : {"reference_data", "report", "marketdata", "orderexec"}) {
    EXPECT_TRUE(topLevelKeys().declares(section)) << section;
    EXPECT_NE(nullptr, topLevelKeys().keysOf(section)) << section;
  }
}

}  // namespace
