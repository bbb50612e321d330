// qn::backtest::OrderExecGenerator: builds the execution model of every configured instrument
// when the engine initialises and registers the models with the order manager, which owns
// them from then on.
#pragma once

#include <memory>

#include "QNBasic/QNChinaInstrId.h"

namespace qn {
namespace backtest {

class ClockMonitor;
class Config;
class EventDistributor;
class HistClientTimer;
class HistMStreamManager;
class OrderManager;
class StockCodeIndex;
class TradingTimeManager;

class OrderExecGenerator {
 public:
  // One model per instrument of the configuration's execution map, in instrument order:
  // "direct" NoMatching, "snapshot_match" SnapshotMatching on the futures quote (300) or, for
  // "client_parquet" data, on the exchange-neutral snapshot (308), "tick_match" TickMatching on
  // the four tick-by-tick types. Instruments of type "none" get no model. An instrument that
  // has a model in the order manager keeps it. The parser must outlive the models. The tick
  // models' routing finds the records' stocks in `stocks`, the engine's index, when given.
  // False, with an error line naming the instrument, when a "snapshot_match" instrument has no
  // market-data configuration; no model of the call is registered then, and none stays
  // subscribed.
  static bool generate(const std::shared_ptr<Config>& config, const std::shared_ptr<OrderManager>& orderManager,
                       ChinaInstrParser& parser, const std::shared_ptr<HistMStreamManager>& streamManager,
                       const std::shared_ptr<EventDistributor>& distributor,
                       const std::shared_ptr<HistClientTimer>& timer, const std::shared_ptr<ClockMonitor>& clock,
                       const std::shared_ptr<TradingTimeManager>& tradingTime,
                       const std::shared_ptr<StockCodeIndex>& stocks = nullptr);
};

}  // namespace backtest
}  // namespace qn
