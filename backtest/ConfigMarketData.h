// A market-data section of a run configuration ("marketdata", or a group object that
// "marketdata_instr_map" names): where the records of its instruments come from.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <json/json.h>

#include "backtest/ConfigKeys.h"

namespace qn {
namespace backtest {

// Where the files of a market-data source are and what to do when one is missing: the members
// every file-based source opens with.
struct MarketDataFileConf {
  std::string dataPath;
  bool skipMissingFile = false;
  bool logMissingFile = false;
  bool filterInstrument = false;
};

// Gzip day files found by a path template ("qn").
struct QNDataFileDetailConf : MarketDataFileConf {};

// Monthly tar archives of zstd day files under a root directory ("qndatasource").
struct QNDataSourceFileDetailConf : MarketDataFileConf {
  std::string tableName;  // name part of the archive and member names; never empty
};

// Accepted by the configuration, but no reader exists for it ("client_parquet").
struct CliParquetDataFileConf : MarketDataFileConf {};

// Where the market data of a group of instruments comes from; exactly the detail of dataSource
// is set.
struct MarketDataConf {
  static constexpr int32_t DS_QN = 0;
  static constexpr int32_t DS_QNDATASOURCE = 1;
  static constexpr int32_t DS_CLIENT_PARQUET = 2;

  int32_t dataSource = DS_QN;
  std::string key;  // the top-level key the object was read from ("marketdata"), for its lines
  std::shared_ptr<QNDataFileDetailConf> fileDetail;
  std::shared_ptr<QNDataSourceFileDetailConf> dataSourceDetail;
  std::shared_ptr<CliParquetDataFileConf> parquetDetail;
};

// The keys of a market-data object and of its detail objects.
const SectionKeys& marketDataKeys();

// Reads the object under the top-level key `key`; null when it is absent or no object, or after
// the line of its refusal (an unknown source, a missing detail). A value of another type throws
// ConfigRefused.
std::shared_ptr<MarketDataConf> readMarketData(const Json::Value& obj, const std::string& key);

}  // namespace backtest
}  // namespace qn
