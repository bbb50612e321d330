// qn::backtest::MarketDataStreamGenerator: turns one market-data group of the configuration (one
// symbol id, its instruments and their data source) into a per-symbol data-file reader, handed to
// the merge (which numbers it and then owns it alone) and writing into the replay's facts.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "QNBasic/QNInstrument.h"
#include "QNBasic/QNTime.h"
#include "backtest/ActiveContractManager.h"
#include "backtest/Config.h"
#include "backtest/HistMStreamManager.h"
#include "backtest/SessionWatch.h"
#include "backtest/TradingTimeManager.h"

namespace qn {
namespace backtest {

class MarketDataStreamGenerator {
 public:
  // Builds the reader of conf's data source ("qn": gzip day files, "qndatasource": monthly tar
  // archives) and adds it to the merge. True when the merge queued it; false (logged) for a data
  // source without a reader or when the merge refuses the reader because its first trading day
  // has no data. A configuration without the detail record of its source throws qn::Error.
  // `label` names the instruments as the user wrote them in the lines about the reader.
  // With `sessions`, the reader's records are watched against the sessions of the group's first
  // instrument (SessionWatch) and counted there. The catch-all group of a run without instruments
  // (the unknown instrument alone) is added only when it has data, without a line of its own when
  // it has none: the configuration has named what is missing already. With `parser` (which
  // outlives the reader), a stock record whose code names another stock than its file's is
  // dropped as one naming another symbol.
  static bool generateDataStream(const std::shared_ptr<MarketDataConf>& conf,
                                 const std::set<qn::instrument_t>& instruments,
                                 const std::shared_ptr<HistMStreamManager>& manager,
                                 const std::shared_ptr<TradingTimeManager>& tradingTime,
                                 const std::shared_ptr<ActiveContractManager>& mainContracts,
                                 const qn::timeval_t& start, const qn::timeval_t& end,
                                 const std::string& label = std::string(),
                                 const std::shared_ptr<SessionWatchTally>& sessions = nullptr,
                                 ChinaInstrParser* parser = nullptr);

  // Whether the day-file template of every "qn" source names a file of its own for each trading
  // day from start to the trading day of end. A template without {day} (or without {month} over
  // a window of two months) would replay one day's file for every day; the first such pair of
  // days is logged, naming the key, the template and the two days. Archive roots
  // ("qndatasource") hold a member per day and are not looked at.
  static bool checkDayFilePaths(const Config::MarketDataGroups& groups, const TradingTimeManager& tradingTime,
                                const qn::timeval_t& start, const qn::timeval_t& end);
};

}  // namespace backtest
}  // namespace qn
