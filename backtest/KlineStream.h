// The bar stream of one configured (instrument, period): a derived replay stream that watches
// the raw snapshot records of the instrument's exchange, builds bars with its
// KlineMessageGenerator and feeds every finished bar (65550) back into the replay. Created by the
// engine's Init through a shared pointer and kept for the engine's life; it owns its generator
// and borrows the configuration's exchange-code parser. The engine's bar streams share one
// KlineRouter, which hands each raw record only to the builders it concerns; a stream made
// without one subscribes the raw records itself.
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "QNBasic/QNChinaInstrId.h"
#include "QNBasic/QNInstrument.h"
#include "QNBasic/QNMessage.h"
#include "backtest/HistClientTimer.h"
#include "backtest/KlineMessageGenerator.h"
#include "backtest/KlineRouter.h"
#include "backtest/KlineTimeGuard.h"
#include "backtest/MarketDataProceedStream.h"
#include "backtest/SymbolStaticInfo.h"
#include "backtest/TradingTimeManager.h"

namespace qn {
namespace backtest {

class KlineStream final : public MarketDataProceedStream<common::CompactMsg<msg_data_kline>, KlineStream> {
 public:
  // period: bar length in seconds. Subscribes the raw quotes of the instrument's market (futures
  // 300, SSE 954, SZSE 1012; any other market is logged and never builds a bar) and the daily
  // timer at 19:00 of every trading day of the replay window.
  KlineStream(const instrument_t& instrument, unsigned period, ChinaInstrParser& parser,
              std::shared_ptr<TradingTimeManager> tradingTime, std::shared_ptr<SymbolStaticInfo> staticInfo,
              std::shared_ptr<ClockMonitor> clock, std::shared_ptr<HistMStreamManager> manager,
              std::shared_ptr<EventDistributor> distributor, std::shared_ptr<HistClientTimer> timer,
              std::shared_ptr<KlineRouter> router = nullptr);
  ~KlineStream();

  // Handler of the raw subscription: every record of the subscribed type, of any instrument.
  void onMarketData(const char* msg);
  void onRawMessage(const char* msg) { onMarketData(msg); }
  // At the after-close time of a trading day and at the end of the run (when it comes before
  // that day's after-close time): the bars that ended by then, and the bar the records reached,
  // that no record closed are delivered, whether or not any record of the type came that day. At
  // 19:00 of a trading day besides: the next trading day's bar starts and multiplier.
  void onDailyTimer();

  const KlineMessageGenerator& generator() const { return *generator_; }

 private:
  // from: when the stream starts, for its first day (earliest for the days after it).
  void startTradingDay(const date_t& day, const timeval_t& from);

  const instrument_t instrument;
  const unsigned period;
  ChinaInstrParser& parser;
  std::shared_ptr<TradingTimeManager> tradingTime;
  std::shared_ptr<SymbolStaticInfo> staticInfo;
  std::shared_ptr<ClockMonitor> clock;
  std::shared_ptr<KlineMessageGenerator> generator_;
  KlineMessageGenerator::EmitFn emit_;  // built once: nothing is allocated per record
  std::shared_ptr<KlineRouter> router_;
  unsigned routerHandle_ = 0;
  KlineTimeGuard guard_;  // of the records it subscribes itself (the router has its own)
  std::deque<timeval_t> startsScratch_;  // a day's bar starts while they are worked out
  std::vector<timeval_t> switches_;      // the 19:00 times among the timer's times
  size_t nextSwitch_ = 0;
};

}  // namespace backtest
}  // namespace qn
