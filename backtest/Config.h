// qn::backtest::Config: the run as one JSON file describes it (replay window, instruments,
// reference data, report files, configured orders, market-data, bar and execution settings).
// Filled once by init() and then shared read-only, through shared pointers, by every component
// of the run; it owns the reference-data holders it builds and the records below. Each section
// of the file has a reader of its own (Config*.h beside this one, with the keys it takes); init
// reads them in the order of the run's dependencies and joins them per instrument.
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
#include "backtest/ConfigKline.h"
#include "backtest/ConfigMarketData.h"
#include "backtest/ConfigOrderExec.h"
#include "backtest/ConfigOrders.h"
#include "backtest/ConfigValues.h"
#include "backtest/SymbolStaticInfo.h"
#include "backtest/TradingTimeManager.h"

namespace qn {
namespace backtest {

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

  // The steps of init that join a section to the instruments, each logging its own errors; a
  // value of another type throws ConfigRefused, which init reports as a failure.
  // The configured orders into fixedTimeOrders, repeatedTimeOrders and writtenOrders.
  bool parseOrders(const Json::Value& orders);
  // key: the top-level key obj was read from, which the lines about its values name.
  std::shared_ptr<MarketDataConf> parseMarketDataConf(const Json::Value& obj, const std::string& key = "marketdata");
  // Each instrument's market-data source ("marketdata", or the group marketdata_instr_map gives
  // it) into marketDataGroups.
  bool parseTopMarketDataConf(const Json::Value& root);
  // The bars of kline into klineConfs.
  bool parseKlineConf(const Json::Value& root);
  // Each instrument's execution model ("orderexec", or the group exec_instr_map gives it) into
  // orderExecConfs, refusing one that cannot fill it.
  bool parseTopOrderExecConf(const Json::Value& root);

 private:
  bool updateInstrumentsFromOrders(const Json::Value& orders);
  // Refuses a window without a trading day; logs each futures instrument without sessions in it.
  bool checkReplayWindow(const TradingCalendar& calendar, const TradingTimeManager::Sessions& sessions) const;
  void updateStartAndEndTime(bool startIsDate, bool endIsDate);
  // A weekday of the window that the calendar lacks while a data file of the run exists for it
  // gets one line: that day's data is not replayed. One look per such weekday, none per record.
  void warnDaysMissingFromTheCalendar() const;
  // Configured orders with every execution type none get one line: nothing would send them.
  void warnOrdersWithoutExecution() const;
};

}  // namespace backtest
}  // namespace qn
