#include "backtest/KlineStream.h"

#include <algorithm>
#include <deque>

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
  const timeval_t& end = this->manager->endTime;
  switches_ = derivedSwitchTimes(*this->tradingTime, start, end);
  while (nextSwitch_ < switches_.size() && switches_[nextSwitch_] < start) ++nextSwitch_;
  // A day's bars are closed by later records of the type; when none come (damaged or missing
  // records, the end of the data) the bars left are delivered at the day's after-close time, or at
  // the end of the run when that comes first: also a run that ends in a night session, after the
  // last after-close time of its window. One timer for both kinds of times.
  std::vector<timeval_t> times = this->tradingTime->getTradingTime(
      date_t(start, date_t::LOCAL), date_t(end, date_t::LOCAL), instrument, {MT_AFTER_CLOSE});
  times.push_back(end);
  times.insert(times.end(), switches_.begin(), switches_.end());
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  subscribeTimer(times);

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
  if (day.tv != date_t::latest.tv) startTradingDay(day, start);
}

KlineStream::~KlineStream() {
  if (router_) router_->leave(routerHandle_);
}

void KlineStream::startTradingDay(const date_t& day, const timeval_t& from) {
  generator_->multiplier = staticInfo ? staticInfo->getSymbolInfo(instrument.sym, day).multiplier : 0;
  std::deque<timeval_t>& starts = startsScratch_;
  starts.clear();
  tradingTime->getPeriodTimePoints(instrument, day, period, starts);
  // A stream that starts inside the day (a window opening mid-session, a subscription made
  // mid-run) knows nothing of the bars that ended before it: they would come out empty. Its
  // first bar is the one that contains its start, and the day's running totals it meets first
  // are what traded before it, not part of that bar.
  const bool late = !starts.empty() && starts.front() < from;
  while (!starts.empty() && starts.front() + timeval_t(static_cast<int>(period)) <= from) starts.pop_front();
  generator_->initForTradingDay(day, starts);
  generator_->totalsFromFirstRecord = late;
  if (router_) {
    router_->restarted(routerHandle_);
  } else {
    guard_.startDay(day);
  }
}

void KlineStream::onDailyTimer() {
  const timeval_t now = clock->getTime();
  if (router_) {
    router_->closeReached(routerHandle_, now);
  } else {
    generator_->closeReached(emit_, now);
  }
  if (nextSwitch_ >= switches_.size() || now < switches_[nextSwitch_]) return;
  while (nextSwitch_ < switches_.size() && !(now < switches_[nextSwitch_])) ++nextSwitch_;
  const date_t next = nextDerivedTradingDay(*tradingTime, clock->getTime());
  if (next.tv == date_t::latest.tv) {
    // No trading day left in the calendar: nothing more to build.
    generator_->clearBarStarts();
    if (router_) router_->changed(routerHandle_);
    return;
  }
  startTradingDay(next, timeval_t::earliest);
}

void KlineStream::onMarketData(const char* msg) {
  KlineRecord r;
  if (!readKlineRecord(msg, parser, r) || !guard_.admits(r)) return;
  const timeval_t t = r.instr == instrument ? r.time : KlineTimeGuard::closingTime(r);
  generator_->processMarketData(emit_, r.instr, t, r.price, r.volume, r.turnover, r.openInterest);
}

}  // namespace backtest
}  // namespace qn
