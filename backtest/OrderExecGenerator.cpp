/*
 * Builds one execution model per configured instrument according to its execution type and hands
 * them all to the order manager. Models of one kind share a message dispatch, made only when the
 * first such model appears. A missing snapshot market-data config aborts the whole build and
 * returns false before any model reaches the order manager. Unknown types are logged and skipped,
 * and EXEC_NONE builds nothing.
 */
#include "backtest/OrderExecGenerator.h"

#include <map>

#include "QNBasic/QNError.h"
#include "QNBasic/QNLog.h"
#include "backtest/Config.h"
#include "backtest/NoMatching.h"
#include "backtest/OrderManager.h"
#include "backtest/SnapshotMatching.h"
#include "backtest/SymbolDispatch.h"
#include "backtest/TickMatching.h"

namespace qn {
namespace backtest {

bool OrderExecGenerator::generate(const std::shared_ptr<Config>& config,
                                  const std::shared_ptr<OrderManager>& orderManager, ChinaInstrParser& parser,
                                  const std::shared_ptr<HistMStreamManager>& streamManager,
                                  const std::shared_ptr<EventDistributor>& distributor,
                                  const std::shared_ptr<HistClientTimer>& timer,
                                  const std::shared_ptr<ClockMonitor>& clock,
                                  const std::shared_ptr<TradingTimeManager>& tradingTime,
                                  const std::shared_ptr<StockCodeIndex>& stocks) {
  if (config->orderExecConfs.empty()) return true;
  // The order manager's shared pointer is stored weakly here (OrderExecComponents holds a
  // weak_ptr).
  const OrderExecComponents components{streamManager, distributor, timer, clock, tradingTime, orderManager};
  // Models built so far; should a later entry fail, they are destroyed with this map and take
  // their subscriptions and timers with them.
  std::map<instrument_t, std::shared_ptr<OrderExecBase>> models;
  // Snapshot models see only their own symbol's snapshots: one dispatch per snapshot type
  // instead of every model asked about every snapshot.
  std::shared_ptr<SymbolDispatch> quotes, snapshots;
  // Tick models likewise see only their own security's order flow.
  TickMatching::TapeDispatches tape;
  for (const auto& entry : config->orderExecConfs) {
    const instrument_t& instr = entry.first;
    const OrderExecConf& conf = *entry.second;
    switch (conf.execType) {
      case OrderExecConf::EXEC_SNAPSHOT_MATCH: {
        // Market-data groups are keyed by symbol; an entry without a first config counts as
        // missing.
        auto md = config->marketDataGroups.find(instr.sym);
        if (md == config->marketDataGroups.end() || !md->second.first) {
          QN_LOG_ERROR("no market data config for the snapshot_match instrument " << instr.toString());
          return false;
        }
        // Sources up to DS_QNDATASOURCE replay MSG_SHFE_QD quotes, and the later ones replay
        // MSG_QN_SNAPSHOT_DATA. Each type gets its own dispatch keyed by the symbol in the message
        // body.
        if (md->second.first->dataSource <= MarketDataConf::DS_QNDATASOURCE) {
          auto model = std::make_shared<SnapshotMatching<msg_shfe_qd>>(components, instr, parser);
          if (!quotes) {
            quotes = OrderExecBase::makeDispatch(distributor, MSG_SHFE_QD,
                                                 &SymbolDispatch::bodyInstrumentSymbol<msg_shfe_qd>);
          }
          model->subscribeMarketData(quotes);
          models[instr] = model;
        } else {
          auto model = std::make_shared<SnapshotMatching<msg_qn_snapshot_data>>(components, instr, parser);
          if (!snapshots) {
            snapshots = OrderExecBase::makeDispatch(distributor, MSG_QN_SNAPSHOT_DATA,
                                                    &SymbolDispatch::bodyInstrumentSymbol<msg_qn_snapshot_data>);
          }
          model->subscribeMarketData(snapshots);
          models[instr] = model;
        }
        break;
      }
      case OrderExecConf::EXEC_TICK_MATCH: {
        auto model = std::make_shared<TickMatching>(components, instr, parser);
        // A null tape.keys means the tape dispatches are not yet made. The caller's stock index is
        // used when given; otherwise a new one is built from the parser.
        if (!tape.keys) {
          tape = TickMatching::makeTapeDispatches(distributor,
                                                  stocks ? stocks : std::make_shared<StockCodeIndex>(parser));
        }
        model->subscribeTape(tape);
        models[instr] = model;
        break;
      }
      case OrderExecConf::EXEC_DIRECT: {
        // Without a no-matching config the execution probability is 0.0.
        const double probability = conf.noMatchingConf ? conf.noMatchingConf->executionProbability : 0.0;
        models[instr] = std::make_shared<NoMatching>(components, instr, probability);
        break;
      }
      case OrderExecConf::EXEC_NONE:
        // No model: the order manager rejects the instrument's orders, the others trade.
        break;
      default:
        // Logged and skipped rather than failing, so the other instruments still get their models.
        QN_LOG_ERROR("unknown order exec type " << conf.execType << " of instr " << instr << ", no model built");
        break;
    }
  }
  // Models are handed over only after every entry succeeded; models[instr] keeps the last model
  // built for an instrument.
  for (auto& entry : models) orderManager->addOrderExec(entry.first, entry.second);
  return true;
}

}  // namespace backtest
}  // namespace qn
