// qn::backtest::Config: the run as one JSON file describes it (replay window, instruments,
// reference data, report files, configured orders, market-data, bar and execution settings).
// Filled once by init() and then shared read-only, through shared pointers, by every component
// of the run; it owns the reference-data holders it builds and the records below.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <json/json.h>

#include "QNBasic/QNChinaInstrId.h"
#include "QNBasic/QNInstrument.h"
#include "QNBasic/QNMessage.h"
#include "QNBasic/QNTime.h"
#include "backtest/ActiveContractManager.h"
#include "backtest/SymbolStaticInfo.h"
#include "backtest/TradingTimeManager.h"
#include "backtest/backtest_autogen.h"

namespace qn {
namespace backtest {

// A value of a type or range its key does not take. Its line (the key, the value as written and
// what the key takes) is logged where the value is read, and init ends there with false.
class ConfigRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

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

// "direct": orders fill at once.
struct OrderExecNoMatchingConf {
  double executionProbability = 0.0;
};

// "tick_match": orders match against the rebuilt exchange order book.
struct OrderExecTickMatchingConf {
  bool orderbookInfluence = false;
};

// "snapshot_match": orders match against snapshots; nothing to configure.
struct OrderExecSnapshotMatchingConf {};

// How the orders of an instrument are executed; exactly the detail of execType is set.
struct OrderExecConf {
  static constexpr int32_t EXEC_NONE = 0;
  static constexpr int32_t EXEC_DIRECT = 1;
  static constexpr int32_t EXEC_SNAPSHOT_MATCH = 2;
  static constexpr int32_t EXEC_TICK_MATCH = 3;

  int32_t execType = EXEC_NONE;
  std::string key;  // the top-level key the object was read from ("orderexec"), for its lines
  std::shared_ptr<OrderExecNoMatchingConf> noMatchingConf;
  std::shared_ptr<OrderExecTickMatchingConf> tickMatchingConf;
  std::shared_ptr<OrderExecSnapshotMatchingConf> snapshotMatchingConf;
};

// A configured order, made once while the file is read and copied by its replay stream.
using FileOrderMsg = qn::common::CompactMsg<qn::msg_oms_order_new>;
using FileOrderPtr = std::shared_ptr<FileOrderMsg>;
using FileOrderList = std::vector<FileOrderPtr>;

class Config {
 public:
  // symbol id -> (its market-data source, the configured instruments of that symbol id)
  using MarketDataGroup = std::pair<std::shared_ptr<MarketDataConf>, std::set<qn::instrument_t>>;
  using MarketDataGroups = std::map<uint32_t, MarketDataGroup>;

  Config();

  // Reads the file at path; true only when every section is valid. A failure is logged and the
  // object must then be discarded. Called once.
  bool init(const std::string& path);

  timeval_t startTime;
  timeval_t endTime;
  std::shared_ptr<TradingTimeManager> tradingTimeManager;
  std::shared_ptr<SymbolStaticInfo> symbolStaticInfo;
  std::shared_ptr<ActiveContractManager> activeContractManager;
  // Dated with the start date as written, so three-digit CZCE years read as the run means them.
  qn::ChinaInstrParser parser;
  std::set<qn::instrument_t> instruments;
  MarketDataGroups marketDataGroups;
  // (instrument, bar period in seconds) in the order of the file.
  std::vector<std::pair<qn::instrument_t, uint32_t>> klineConfs;
  int32_t orderDelay;  // microseconds added to every strategy order
  std::map<qn::instrument_t, std::shared_ptr<OrderExecConf>> orderExecConfs;
  bool allOrderExecNone;
  std::string orderFile;
  std::string fillFile;
  std::string perfFile;
  std::string dbUri;
  std::string dbName;
  std::string tradingCalendarCollection;
  std::string tradingSessionCollection;
  std::string productInfoCollection;
  std::string mainContractCollection;
  Json::StreamWriterBuilder paramsWriter;
  // Orders sent once at their time, in the order of the file.
  FileOrderList fixedTimeOrders;
  // Orders sent every day of the run at their time of day, per instrument in the order of the file.
  std::map<qn::instrument_t, FileOrderList> repeatedTimeOrders;
  // Each configured order as the file wrote it, for the lines about it: "orders[3] (cu2402.SHFE
  // at 12:00:00)" (the instrument as written, with Symbol and SecurityExchange joined by ".").
  std::map<const FileOrderMsg*, std::string> writtenOrders;

  // The instrument as the user wrote it in this file ("IF2101.CFFEX"); for one the file does not
  // name, its exchange code and exchange word, or else its internal name.
  std::string userCode(const qn::instrument_t& instrument) const;
  // The user's code beside the internal name, for log lines: "IF2101.CFFEX (FUT_CFFEX_IF:202101)".
  std::string describe(const qn::instrument_t& instrument) const;

  // The first code text of each configured instrument, as written.
  std::map<qn::instrument_t, std::string> codeTexts;

  // The steps of init, each logging its own errors.
  // Reads start_time or end_time into *bound; false after a line naming the key and the forms.
  bool readBound(const char* key, const Json::Value& value, qn::timeval_t* bound);
  // Sessions and bars are computed in local time: a process outside UTC+08:00 gets a line saying so.
  void warnIfNotExchangeTime(const qn::timeval_t& first) const;
  bool updateInstrumentsFromOrders(const Json::Value& orders);
  // Refuses a window without a trading day; logs each futures instrument without sessions in it.
  bool checkReplayWindow(const TradingCalendar& calendar, const TradingTimeManager::Sessions& sessions) const;
  void updateStartAndEndTime(bool startIsDate, bool endIsDate);
  // A weekday of the window that the calendar lacks while a data file of the run exists for it
  // gets one line: that day's data is not replayed. One look per such weekday, none per record.
  void warnDaysMissingFromTheCalendar() const;
  bool parseOrders(const Json::Value& orders);

  // key: the top-level key obj was read from, which the lines about its values name.
  std::shared_ptr<MarketDataConf> parseMarketDataConf(const Json::Value& obj, const std::string& key = "marketdata");
  bool parseQNMarketDataDetail(const Json::Value& detail, const std::shared_ptr<MarketDataConf>& conf);
  bool parseQNDataSourceMarketDataDetail(const Json::Value& detail,
                                         const std::shared_ptr<MarketDataConf>& conf);
  bool parseCliParquetDataDetail(const Json::Value& detail, const std::shared_ptr<MarketDataConf>& conf);
  bool parseTopMarketDataConf(const Json::Value& root);

  bool parseKlineConf(const Json::Value& root);

  std::shared_ptr<OrderExecConf> parseOrderExecConf(const Json::Value& obj, const std::string& key = "orderexec");
  bool parseNoMatchOrderExecDetail(const Json::Value& detail, const std::shared_ptr<OrderExecConf>& conf);
  bool parseTickMatchOrderExecDetail(const Json::Value& detail,
                                     const std::shared_ptr<OrderExecConf>& conf);
  bool parseSnapshotMatchOrderExecDetail(const Json::Value& detail,
                                         const std::shared_ptr<OrderExecConf>& conf);
  // Refuses a model that cannot fill the instrument from the data its market records.
  bool modelHasItsData(const OrderExecConf& conf, const qn::instrument_t& instrument) const;
  bool parseTopOrderExecConf(const Json::Value& root);
};

}  // namespace backtest
}  // namespace qn
