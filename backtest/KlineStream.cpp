#include "backtest/KlineStream.h"

#include "QNBasic/QNDate.h"
#include "QNBasic/QNLog.h"
#include "backtest/UnifiedMessageConverters.h"

namespace qn {
namespace backtest {

KlineStream::KlineStream(const instrument_t& instrument, unsigned period, ChinaInstrParser& parser,
                         std::shared_ptr<TradingTimeManager> tradingTime, std::shared_ptr<SymbolStaticInfo> staticInfo,
                         std::shared_ptr<ClockMonitor> clock, std::shared_ptr<HistMStreamManager> manager,
                         std::shared_ptr<EventDistributor> distributor, std::shared_ptr<HistClientTimer> timer)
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
      }) {
  const timeval_t start = derivedStreamStart(this->manager->startTime, this->clock->getTime());
  subscribeTimer(this->tradingTime->getSettlementTime(start, this->manager->endTime, {instrument}));

  switch (instrument.mkt) {
    case MKT_SHFE:
    case MKT_CZCE:
    case MKT_DCE:
    case MKT_CFFEX:
    case MKT_INE:
    case MKT_GFEX:
      subscribeMarketData(MSG_SHFE_QD);
      break;
    case MKT_SHSE:
      subscribeMarketData(MSG_SHSE_DIRECT_SNAPSHOT);
      break;
    case MKT_SZSE:
      subscribeMarketData(MSG_SZSE_SNAPSHOT);
      break;
    default:
      QN_LOG_ERROR("unknown market type of instr: " << instrument);
      break;
  }

  // When the loaded calendar holds no trading day there are no bars.
  const date_t day = firstDerivedTradingDay(*this->tradingTime, start);
  if (day.tv != date_t::latest.tv) startTradingDay(day);
}

void KlineStream::startTradingDay(const date_t& day) {
  generator_->multiplier = staticInfo ? staticInfo->getSymbolInfo(instrument.sym, day).multiplier : 0;
  generator_->barStarts.clear();
  tradingTime->getPeriodTimePoints(instrument, day, period, generator_->barStarts);
  generator_->initForTradingDay(day, generator_->barStarts);
}

void KlineStream::onDailyTimer() {
  const date_t next = nextDerivedTradingDay(*tradingTime, clock->getTime());
  if (next.tv == date_t::latest.tv) {
    // No trading day left in the calendar: nothing more to build.
    generator_->barStarts.clear();
    return;
  }
  startTradingDay(next);
}

void KlineStream::onMarketData(const char* msg) {
  const message_hdr_t* hdr = reinterpret_cast<const message_hdr_t*>(msg);
  const char* body = msg + sizeof(message_hdr_t);
  switch (hdr->mtype) {
    case MSG_SHFE_QD: {
      const auto& q = *reinterpret_cast<const msg_shfe_qd*>(body);
      const double price = q.close_price > 0 ? q.close_price : q.last_trade_price;
      generator_->processMarketData(emit_, q.instr, q.exchange_time, price,
                                    static_cast<unsigned long>(static_cast<long>(q.total_volume)), q.turnover,
                                    static_cast<unsigned long>(static_cast<long>(q.open_interest)));
      break;
    }
    case MSG_SHSE_DIRECT_SNAPSHOT: {
      const auto& s = *reinterpret_cast<const msg_shse_direct_snapshot*>(body);
      const double price = s.close_price > 0 ? s.close_price : s.last_price;
      generator_->processMarketData(emit_, shseInstrument(s.shse_code, parser), s.data_timestamp, price,
                                    static_cast<unsigned long>(s.total_volume_traded), s.total_value_traded, 0);
      break;
    }
    case MSG_SZSE_SNAPSHOT: {
      const auto& s = *reinterpret_cast<const msg_szse_snapshot*>(body);
      generator_->processMarketData(emit_, szseInstrument(s.security_id, parser), s.data_timestamp, s.latest_price,
                                    static_cast<unsigned long>(s.total_volume_trade), s.total_value_trade, 0);
      break;
    }
    default:
      break;
  }
}

}  // namespace backtest
}  // namespace qn
