/*
 * Reads one market-data object into a MarketDataConf. readMarketData reads data_source and
 * dispatches to that source's reader. The reader sets dataSource, requires the detail object of
 * the same name and fills a detail struct, with readFileConf supplying the shared members. The
 * detail goes into its source's pointer, and the other two pointers stay null. marketDataKeys
 * lists these same key names for the SectionReader and the unknown-key check.
 */
#include "backtest/ConfigMarketData.h"

#include <utility>

#include "QNBasic/QNLog.h"
#include "backtest/ConfigValues.h"

namespace qn {
namespace backtest {

namespace {

// The members every file-based source shares.
void readFileConf(const SectionReader& detail, MarketDataFileConf& conf) {
  // These four members are read the same way for every file-based source, so all three detail
  // types hold them.
  conf.dataPath = detail.text("data_path");
  conf.skipMissingFile = detail.flag("skip_missing_file");
  conf.logMissingFile = detail.flag("log_missing_file");
  conf.filterInstrument = detail.flag("filter_instrument");
}

bool readQn(const SectionReader& section, MarketDataConf& conf) {
  // dataSource is set before the detail is checked; on refusal, readMarketData drops the conf
  // anyway.
  conf.dataSource = MarketDataConf::DS_QN;
  if (!detailPresent(section.at("qn"), "market data detail has no config")) return false;
  auto detail = std::make_shared<QNDataFileDetailConf>();
  readFileConf(section.object("qn"), *detail);
  conf.fileDetail = std::move(detail);
  return true;
}

bool readQnDataSource(const SectionReader& section, MarketDataConf& conf) {
  conf.dataSource = MarketDataConf::DS_QNDATASOURCE;
  if (!detailPresent(section.at("qndatasource"), "datasource market data detail has no config")) return false;
  const SectionReader reader = section.object("qndatasource");
  auto detail = std::make_shared<QNDataSourceFileDetailConf>();
  detail->tableName = reader.text("table_name");
  // An empty table_name is refused before any file member is read, so the detail is never stored
  // without one.
  if (detail->tableName.empty()) {
    QN_LOG_ERROR("table_name in datasource file detail conf must not empty");
    return false;
  }
  readFileConf(reader, *detail);
  conf.dataSourceDetail = std::move(detail);
  return true;
}

bool readClientParquet(const SectionReader& section, MarketDataConf& conf) {
  conf.dataSource = MarketDataConf::DS_CLIENT_PARQUET;
  if (!detailPresent(section.at("client_parquet"), "client parquet market data detail has no config")) return false;
  auto detail = std::make_shared<CliParquetDataFileConf>();
  readFileConf(section.object("client_parquet"), *detail);
  conf.parquetDetail = std::move(detail);
  return true;
}

}  // namespace

const SectionKeys& marketDataKeys() {
  // qn and client_parquet share one key set, and qndatasource adds table_name to it.
  static const SectionKeys file = {{"data_path", "skip_missing_file", "log_missing_file", "filter_instrument"}, {}};
  static const SectionKeys table = {
      {"data_path", "skip_missing_file", "log_missing_file", "filter_instrument", "table_name"}, {}};
  // The detail names are listed among the top-level names as well, since each detail is itself a
  // member of the object.
  static const SectionKeys keys = {{"data_source", "qn", "qndatasource", "client_parquet"},
                                   {{"qn", &file}, {"qndatasource", &table}, {"client_parquet", &file}}};
  return keys;
}

std::shared_ptr<MarketDataConf> readMarketData(const Json::Value& obj, const std::string& key) {
  // Absent: the instruments it would serve get their line where they are checked.
  if (objectAt(obj, key).isNull()) return nullptr;
  const SectionReader section(obj, key, marketDataKeys());
  auto conf = std::make_shared<MarketDataConf>();
  conf->key = key;
  const std::string source = section.text("data_source");
  bool ok;
  // The source is compared exactly, so "QN" or " qn" falls through to the refusal below.
  if (source == "qn") {
    ok = readQn(section, *conf);
  } else if (source == "qndatasource") {
    ok = readQnDataSource(section, *conf);
  } else if (source == "client_parquet") {
    ok = readClientParquet(section, *conf);
  } else {
    // Named by the object that holds it: the default or a member of marketdata_instr_map.
    QN_LOG_ERROR("data_source in marketdata not valid. "
                 << source << "; " << key
                 << ".data_source takes \"qn\" (gzip day files) or \"qndatasource\" (monthly tar archives)");
    return nullptr;
  }
  // A reader's false means its line is already logged, and the partly filled conf is discarded.
  return ok ? conf : nullptr;
}

}  // namespace backtest
}  // namespace qn
