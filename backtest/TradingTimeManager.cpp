/*
 * Answers trading-day and trading-time questions by combining the calendar, which holds the
 * trading days, with the session table, which holds the futures sessions per contract and date and
 * the fixed stock sessions. Day questions go to the calendar, and futures time questions go to the
 * session table. Stock questions combine a calendar check with the HHMMSS sessions, offset from
 * local midnight. A time that cannot be found is returned as qn::timeval_t::earliest and a day
 * beyond the calendar as qn::date_t::latest, and the range methods skip or stop on these markers.
 */
#include "backtest/TradingTimeManager.h"

#include <algorithm>

#include "QNBasic/QNError.h"
#include "backtest/ReferenceData.h"
#include "backtest/TimePolicy.h"

namespace qn {
namespace backtest {
namespace {

int hhmmssToSeconds(int hhmmss) {
  return hhmmss / 10000 * 3600 + hhmmss / 100 % 100 * 60 + hhmmss % 100;
}

// Only the tv field is compared.
bool isLatest(const qn::date_t& date) { return date.tv == qn::date_t::latest.tv; }

}  // namespace

TradingTimeManager::TradingTimeManager(const Calendar& calendar_,
                                       const std::shared_ptr<Sessions>& sessions_)
    : calendar(calendar_), sessions(sessions_) {}

bool TradingTimeManager::isTradingDay(const qn::date_t& date) const {
  // Without a calendar, no day is a trading day.
  return calendar && calendar->isTradingDay(date);
}

qn::date_t TradingTimeManager::getTradingDay(const qn::timeval_t& t) const {
  qn::date_t date(t, qn::date_t::LOCAL);
  // Once the time of day is past the trading-day switch, the time belongs to the next trading day
  // after its date, as night trading does.
  if (!timepolicy::afterTradingDaySwitch(timepolicy::secondsOfDay(date))) {
    // Both branches give the day itself, not the time of day: users compare and key by it.
    return qn::date_t(date.getMidnight(), qn::date_t::LOCAL);
  }
  // Gives latest when the calendar holds no later day.
  return getNextTradingDay(date);
}

unsigned TradingTimeManager::lastWindowDayKey(const qn::timeval_t& end) const {
  const unsigned own = dayKey(qn::date_t(end, qn::date_t::LOCAL));
  // Computed in 64 bits and capped at latest, so a time near the end of the range cannot overflow.
  const int64_t reachSec = int64_t(end.sec) + int64_t(WINDOW_DAYS_PAST_END) * 86400;
  const unsigned reach = dayKey(qn::date_t(
      reachSec > qn::timeval_t::latest.sec ? qn::timeval_t::latest : qn::timeval_t(static_cast<int>(reachSec)),
      qn::date_t::LOCAL));
  unsigned tradingDay = reach;
  try {
    tradingDay = dayKey(getTradingDay(end));
  } catch (const std::exception&) {
    // A calendar that cannot answer leaves the reach of the readers.
  }
  // The result is clamped between the end's own day and the reach. A trading day past the reach,
  // including latest or a calendar that threw, gives the reach.
  return std::max(own, std::min(tradingDay, reach));
}

qn::date_t TradingTimeManager::getNextTradingDay(const qn::date_t& date) const {
  if (!calendar) return qn::date_t::latest;
  const std::set<unsigned>& days = calendar->tradingDays();
  // upper_bound gives the first trading day strictly after the date, even when the date itself is
  // a trading day.
  auto next = days.upper_bound(dayKey(date));
  if (next == days.end()) return qn::date_t::latest;
  return qn::date_t(static_cast<int>(*next), qn::date_t::LOCAL);
}

qn::timeval_t TradingTimeManager::getTradingTime(const qn::date_t& date,
                                                 const qn::instrument_t& instrument,
                                                 MarketTimeEnum which) const {
  // Selectors after MT_NEXT_MIDNIGHT in the enum are rejected with an exception.
  if (which > MT_NEXT_MIDNIGHT) {
    QN_THROW_ERROR("unknown market time enum " << static_cast<uint32_t>(which));
  }
  // The next midnight is given whether or not the date is a trading day.
  if (which == MT_NEXT_MIDNIGHT) return date.nextDay().getMidnight();
  if (!isTradingDay(date)) return qn::timeval_t::earliest;
  const bool first = which == MT_BEFORE_OPEN || which == MT_OPEN;
  qn::timeval_t t;
  if (isFuturesMarket(instrument.mkt)) {
    const auto* list = sessions ? sessions->getFuturesSessions(date, instrument) : nullptr;
    if (list == nullptr || list->empty()) return qn::timeval_t::earliest;
    // The first session may begin the evening before, so the open can fall on the previous
    // calendar day.
    t = first ? list->front().first : list->back().second;
  } else if (isStockMarket(instrument.mkt)) {
    if (!sessions || sessions->getStockSessions().empty()) return qn::timeval_t::earliest;
    const auto& stock = sessions->getStockSessions();
    t = date.getMidnight() +
        qn::timeval_t(hhmmssToSeconds(first ? stock.front().first : stock.back().second));
  } else {
    return qn::timeval_t::earliest;
  }
  if (which == MT_BEFORE_OPEN) t -= qn::timeval_t(OPEN_CLOSE_MARGIN_SECONDS);
  if (which == MT_AFTER_CLOSE) t += qn::timeval_t(OPEN_CLOSE_MARGIN_SECONDS);
  return t;
}

std::vector<qn::timeval_t> TradingTimeManager::getTradingTime(
    const qn::date_t& from, const qn::date_t& to, const qn::instrument_t& instrument,
    const std::set<MarketTimeEnum>& which) const {
  std::vector<qn::timeval_t> out;
  if (which.empty()) return out;
  const unsigned last = dayKey(to);
  // Both ends are included, stepping one calendar day at a time; days that yield only earliest add
  // nothing.
  for (qn::date_t day = from; dayKey(day) <= last; day = day.nextDay()) {
    for (MarketTimeEnum selector : which) {
      qn::timeval_t t = getTradingTime(day, instrument, selector);
      if (t != qn::timeval_t::earliest) out.push_back(t);
    }
  }
  // Each day's times are pushed in selector order, not time order, so the whole list is sorted.
  std::sort(out.begin(), out.end());
  return out;
}

// Gives latest when no trading day lies between date and lastKey.
qn::date_t TradingTimeManager::firstTradingDayFrom(qn::date_t date, unsigned lastKey) const {
  for (; dayKey(date) <= lastKey; date = date.nextDay()) {
    if (isTradingDay(date)) return date;
  }
  return qn::date_t::latest;
}

std::vector<qn::timeval_t> TradingTimeManager::getSettlementTime(
    const qn::timeval_t& start, const qn::timeval_t& end,
    const std::set<qn::instrument_t>& /*instruments*/) const {
  std::vector<qn::timeval_t> out;
  const unsigned last = dayKey(qn::date_t(end, qn::date_t::LOCAL));
  qn::date_t day = firstTradingDayFrom(qn::date_t(start, qn::date_t::LOCAL), last);
  while (!isLatest(day)) {
    qn::timeval_t settlement = day.getMidnight() + qn::timeval_t(SETTLEMENT_SECONDS);
    // Later trading days only give later settlement times, so the walk can stop.
    if (settlement > end) break;
    if (settlement >= start) out.push_back(settlement);
    day = firstTradingDayFrom(day.nextDay(), last);
  }
  return out;
}

bool TradingTimeManager::isTradingTime(const qn::instrument_t& instrument,
                                       const qn::timeval_t& t) const {
  if (isFuturesMarket(instrument.mkt)) {
    return sessions && sessions->isFuturesTradingTime(instrument, t);
  }
  if (!isStockMarket(instrument.mkt) || !sessions) return false;
  qn::date_t date(t, qn::date_t::LOCAL);
  if (!isTradingDay(date)) return false;
  // Built from the local date fields, e.g. 11:29:59 gives 112959.
  int hhmmss = date.hour * 10000 + date.minute * 100 + date.second;
  // The sessions end at their last whole second: 11:30:00.5 lies after the morning's end, as
  // 15:00:00.5 does for the futures' sessions.
  const bool fraction = t.getUSec() != 0 || t.getNSec() != 0;
  for (const auto& session : sessions->getStockSessions()) {
    // The sessions are in time order, so a time before a session's start cannot lie in a later
    // one. Example: 12:00 is past the morning session and before 130000, so it is outside.
    if (hhmmss < session.first) break;
    if (hhmmss < session.second || (hhmmss == session.second && !fraction)) return true;
  }
  return false;
}

const char* offTradingTimeText(OffTradingTime why) {
  switch (why) {
    case OffTradingTime::kNone:
      return "trading time";
    case OffTradingTime::kOutsideSessions:
      return "outside trading time";
    case OffTradingTime::kNoSessions:
      return "no sessions for the instrument";
    case OffTradingTime::kUnreadableInstrument:
      return "unreadable instrument";
  }
  return "unknown";
}

OffTradingTime TradingTimeManager::whyNotTradingTime(const qn::instrument_t& instrument,
                                                     const qn::timeval_t& t) const {
  // The checks run in order: unreadable instrument, trading time, no session table, then a futures
  // contract with no loaded sessions, or a stock market with no configured sessions.
  if (!instrument.is_valid()) return OffTradingTime::kUnreadableInstrument;
  if (isTradingTime(instrument, t)) return OffTradingTime::kNone;
  if (!sessions) return OffTradingTime::kNoSessions;
  if (isFuturesMarket(instrument.mkt)) {
    const qn::date_t date(t, qn::date_t::LOCAL);
    return sessions->hasFuturesSessions(instrument, date) ? OffTradingTime::kOutsideSessions
                                                          : OffTradingTime::kNoSessions;
  }
  if (isStockMarket(instrument.mkt) && !sessions->getStockSessions().empty()) {
    return OffTradingTime::kOutsideSessions;
  }
  return OffTradingTime::kNoSessions;
}

void TradingTimeManager::sessionsAround(const qn::instrument_t& instrument, const qn::timeval_t& t,
                                        SessionList& out) const {
  out.clear();
  if (!sessions) return;
  if (isFuturesMarket(instrument.mkt)) {
    sessions->appendFuturesSessionsAround(instrument, t, out);
  } else if (isStockMarket(instrument.mkt)) {
    const qn::date_t date(t, qn::date_t::LOCAL);
    // Stock sessions are only given for calendar trading days, as local times of that day.
    if (!isTradingDay(date)) return;
    const qn::timeval_t midnight = date.getMidnight();
    for (const auto& session : sessions->getStockSessions()) {
      out.emplace_back(midnight + qn::timeval_t(hhmmssToSeconds(session.first)),
                       midnight + qn::timeval_t(hhmmssToSeconds(session.second)));
    }
  }
}

void TradingTimeManager::getPeriodTimePoints(const qn::instrument_t& instrument,
                                             const qn::date_t& date, unsigned period,
                                             std::deque<qn::timeval_t>& out) const {
  // Without a session table, or for any other market, out is left as it was; the session table's
  // methods clear it first.
  if (!sessions) return;
  if (isFuturesMarket(instrument.mkt)) {
    sessions->getFuturesPeriodTimePoints(instrument, date, period, out);
  } else if (isStockMarket(instrument.mkt)) {
    sessions->getStockPeriodTimePoints(instrument, date, period, out);
  }
}

}  // namespace backtest
}  // namespace qn
