// The exchange-neutral market-data streams (308 snapshots, 309 order queues, 310 order events,
// 311 trades): derived replay streams that convert every raw record of their source types, of
// every instrument, stamp the trading day they keep and feed the result back into the replay.
// The engine creates each at the strategy's first subscription of its type and owns it through
// a shared pointer; the stream borrows the configuration's exchange-code parser.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>

#include "QNBasic/QNCStrArray.h"
#include "QNBasic/QNChinaInstrId.h"
#include "QNBasic/QNDate.h"
#include "QNBasic/QNLog.h"
#include "QNBasic/QNMType.h"
#include "QNBasic/QNMessage.h"
#include "backtest/HistClientTimer.h"
#include "backtest/MarketDataProceedStream.h"
#include "backtest/SymbolStaticInfo.h"
#include "backtest/TradingTimeManager.h"
#include "backtest/UnifiedMessageConverters.h"

namespace qn {
namespace backtest {

// The "%Y%m%d" text of a trading day; empty for date_t::latest (no trading day left).
std::string tradingDayText(const date_t& day);

template <typename Converter, typename Final>
class UnifiedMessageStreamBase
    : public MarketDataProceedStream<common::CompactMsg<typename Converter::Output>, Final> {
 public:
  typedef typename Converter::Output Body;
  typedef common::CompactMsg<Body> Message;
  typedef MarketDataProceedStream<Message, Final> Base;

  // Raw subscriptions (priority 4) and the daily timer at 19:00 of every trading day from now to
  // the end of the replay window exist from here on; the stream joins the merge with its first message.
  // Stock records' codes go through `stocks`, the engine's index, when given.
  UnifiedMessageStreamBase(ChinaInstrParser& parser, std::shared_ptr<TradingTimeManager> tradingTime,
                           std::shared_ptr<SymbolStaticInfo> staticInfo, std::shared_ptr<ClockMonitor> clock,
                           std::shared_ptr<HistMStreamManager> manager, std::shared_ptr<EventDistributor> distributor,
                           std::shared_ptr<HistClientTimer> timer, std::shared_ptr<StockCodeIndex> stocks = nullptr)
      : Base(std::move(manager), std::move(distributor), std::move(timer)),
        parser(parser),
        codes(stocks ? ExchCodeCache(std::move(stocks)) : ExchCodeCache(parser)),
        tradingTime(std::move(tradingTime)),
        staticInfo(std::move(staticInfo)),
        clock(std::move(clock)) {
    const timeval_t start = derivedStreamStart(this->manager->startTime, this->clock->getTime());
    this->subscribeTimer(derivedSwitchTimes(*this->tradingTime, start, this->manager->endTime));
    setTradingDay(tradingDayText(firstDerivedTradingDay(*this->tradingTime, start)));
    for (mtype_t mtype : Converter::kSourceTypes) this->subscribeMarketData(mtype);
  }

  // Converts one delivered raw message right into the queue's next slot and queues it.
  void processMarketData(const char* msg) {
    const message_hdr_t* raw = reinterpret_cast<const message_hdr_t*>(msg);
    // A record of the other stream (an SZSE 949 trade or cancel) is passed over before a slot is taken.
    if (!Converter::takes(raw, msg + sizeof(message_hdr_t))) return;
    // Each raw type is converted by setting the same fields every time.
    Message& out = this->emplaceBack(static_cast<uint32_t>(raw->mtype));
    UnheldValue unheld;
    // The record comes from one of the merge's streams, which usually holds one stock's records:
    // the stock of its last record, kept beside it, answers the code without a lookup. (Any other
    // memo, of a raw message delivered otherwise, is trusted only for the code it was written for.)
    codes.useMemo(this->manager->mplex->handedOutMemo());
    const bool made = Converter::convert(raw, msg + sizeof(message_hdr_t), out, codes, &unheld);
    codes.useMemo(nullptr);
    // A conversion that produces nothing has written nothing: the slot keeps its shape.
    if (!made) return;
    if (unheld.field != nullptr) reportUnheld(*raw, unheld);
    out.hdr.time_sent = raw->time_sent;
    out.hdr.source = raw->source;
    out.hdr.seq = raw->seq;
    out.hdr.symbol = out.body.instr.sym;
    std::memcpy(out.body.trading_day, tradingDay, sizeof tradingDay);
    this->pushBack();
  }

  // From 19:00 of a trading day on, messages carry the next trading day (night sessions).
  void onDailyTimer() {
    setTradingDay(tradingDayText(nextDerivedTradingDay(*tradingTime, clock->getTime())));
    unheldReported_.clear();
  }
  void onRawMessage(const char* msg) { processMarketData(msg); }

  // The trading day written into every message, NUL-terminated when shorter than 9 characters.
  std::string currentTradingDay() const { return std::string(tradingDay, strnlen(tradingDay, sizeof tradingDay)); }

 private:
  void setTradingDay(const std::string& text) { copyTextField(tradingDay, text); }

  // A damaged record's value that its field cannot hold: one line per symbol and trading day,
  // that is per data file, at the first such record (the line carries its time).
  __attribute__((noinline, cold)) void reportUnheld(const message_hdr_t& raw, const UnheldValue& v) {
    if (!unheldReported_.insert(raw.symbol).second) return;
    QN_LOG_ERROR("data of symbol " << raw.symbol << " for trading day " << currentTradingDay() << ": a "
                                   << mtype2str(raw.mtype) << " record's " << v.field << " " << v.value
                                   << " does not fit the 64-bit " << v.field << " of " << mtype2str(Body::kMType)
                                   << "; 0 is delivered instead (said once per symbol and trading day)");
  }

  ChinaInstrParser& parser;
  ExchCodeCache codes;
  std::shared_ptr<TradingTimeManager> tradingTime;
  std::shared_ptr<SymbolStaticInfo> staticInfo;  // kept for the engine's uniform wiring; unused here
  std::shared_ptr<ClockMonitor> clock;
  char tradingDay[sizeof(Body::trading_day)] = {};
  std::unordered_set<uint32_t> unheldReported_;  // symbols whose unheld value was said this trading day
};

class UnifiedSnapshotDataStream final : public UnifiedMessageStreamBase<SnapshotDataConverter, UnifiedSnapshotDataStream> {
 public:
  using UnifiedMessageStreamBase::UnifiedMessageStreamBase;
};

class UnifiedSnapshotDataOlistStream final
    : public UnifiedMessageStreamBase<SnapshotDataOlistConverter, UnifiedSnapshotDataOlistStream> {
 public:
  using UnifiedMessageStreamBase::UnifiedMessageStreamBase;
};

class UnifiedMarketTbtStream final : public UnifiedMessageStreamBase<MarketTbtConverter, UnifiedMarketTbtStream> {
 public:
  using UnifiedMessageStreamBase::UnifiedMessageStreamBase;
};

class UnifiedTickTbtStream final : public UnifiedMessageStreamBase<TickTbtConverter, UnifiedTickTbtStream> {
 public:
  using UnifiedMessageStreamBase::UnifiedMessageStreamBase;
};

}  // namespace backtest
}  // namespace qn
