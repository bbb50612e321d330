#include "backtest/KlineStream.h"

#include "QNBasic/QNDate.h"
#include "QNBasic/QNLog.h"

namespace qn {
namespace backtest {

KlineStream::KlineStream(const instrument_t& instrument, unsigned period, ChinaInstrParser& parser,
                         std::shared_ptr<TradingTimeManager> tradingTime, std::shared_ptr<SymbolStaticInfo> staticInfo,
                         std::shared_ptr<ClockMonitor> clock, std::shared_ptr<HistMStreamManager> manager,
                         std::shared_ptr<EventDistributor> distributor, std::shared_ptr<HistClientTimer> timer,
                         std::shared_ptr<KlineRouter> router)
    : MarketDataProceedStream(std::move(manager), std::move(distributor), std::move(timer)),
      instrument(instrument),
      period(period),
      parser(parser),
      tradingTime(std::move(tradingTime)),
      staticInfo(std::move(staticInfo)),
      clock(std::move(clock)),
      generator_(std::make_shared<KlineMessageGenerator>(instrument, static_cast<int>(period), parser)),
      emit_([this](KlineMessageGenerator::Bar& bar) {
        bar.hdr.time_sent = this->clock->getTime();
        enqueue(bar);
      }),
      router_(std::move(router)) {
  const timeval_t start = derivedStreamStart(this->manager->startTime, this->clock->getTime());
  subscribeTimer(this->tradingTime->getSettlementTime(start, this->manager->endTime, {instrument}));

  mtype_t raw = MSG_NONE;
  switch (instrument.mkt) {
    case MKT_SHFE:
    case MKT_CZCE:
    case MKT_DCE:
    case MKT_CFFEX:
    case MKT_INE:
    case MKT_GFEX:
      raw = MSG_SHFE_QD;
      break;
    case MKT_SHSE:
      raw = MSG_SHSE_DIRECT_SNAPSHOT;
      break;
    case MKT_SZSE:
      raw = MSG_SZSE_SNAPSHOT;
      break;
    default:
      QN_LOG_ERROR("unknown market type of instr: " << instrument);
      break;
  }
  if (raw != MSG_NONE) {
    if (router_) {
      routerHandle_ = router_->join(raw, *generator_, emit_);
    } else {
      subscribeMarketData(raw);
    }
  } else {
    router_.reset();
  }

  // When the loaded calendar holds no trading day there are no bars.
  const date_t day = firstDerivedTradingDay(*this->tradingTime, start);
  if (day.tv != date_t::latest.tv) startTradingDay(day);
}

KlineStream::~KlineStream() {
  if (router_) router_->leave(routerHandle_);
}

void KlineStream::startTradingDay(const date_t& day) {
  generator_->multiplier = staticInfo ? staticInfo->getSymbolInfo(instrument.sym, day).multiplier : 0;
  generator_->barStarts.clear();
  tradingTime->getPeriodTimePoints(instrument, day, period, generator_->barStarts);
  generator_->initForTradingDay(day, generator_->barStarts);
  if (router_) router_->restarted(routerHandle_);
}

void KlineStream::onDailyTimer() {
  const date_t next = nextDerivedTradingDay(*tradingTime, clock->getTime());
  if (next.tv == date_t::latest.tv) {
    // No trading day left in the calendar: nothing more to build.
    generator_->barStarts.clear();
    if (router_) router_->changed(routerHandle_);
    return;
  }
  startTradingDay(next);
}

void KlineStream::onMarketData(const char* msg) {
  KlineRecord r;
  if (!readKlineRecord(msg, parser, r)) return;
  generator_->processMarketData(emit_, r.instr, r.time, r.price, r.volume, r.turnover, r.openInterest);
}

}  // namespace backtest
}  // namespace qn
