// qn::backtest::TradingTimeManager: the one place the engine asks calendar and session questions
// (trading days, the trading day of a time, daily reference times, settlement times, trading-time
// checks, bar period points). It holds no data of its own: it shares the trading calendar and the
// session table built by the configuration, and every component receives it as a shared pointer.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "QNBasic/QNDate.h"
#include "QNBasic/QNInstrument.h"
#include "QNBasic/QNTime.h"
#include "backtest/TimePolicy.h"
#include "backtest/TradingCalendar.h"
#include "backtest/TradingSession.h"

namespace qn {
namespace backtest {

// A daily reference time of an instrument on a trading day.
enum MarketTimeEnum : uint32_t {
  MT_BEFORE_OPEN = 0,    // start of the first session minus 3 hours
  MT_OPEN = 1,           // start of the first session
  MT_CLOSE = 2,          // end of the last session
  MT_AFTER_CLOSE = 3,    // end of the last session plus 3 hours
  MT_NEXT_MIDNIGHT = 4,  // local midnight at the start of the next calendar day
};

// Why a time is not trading time for an instrument, for the lines about what was refused.
enum class OffTradingTime {
  kNone,                  // it is trading time
  kOutsideSessions,       // the instrument has sessions, none of which holds the time
  kNoSessions,            // the reference data holds no session of the instrument (or its market)
  kUnreadableInstrument,  // the instrument is no valid key
};

// "outside trading time", "no sessions for the instrument", "unreadable instrument".
const char* offTradingTimeText(OffTradingTime why);

class TradingTimeManager {
 public:
  using SessionList = std::vector<std::pair<qn::timeval_t, qn::timeval_t>>;

  using Calendar = std::shared_ptr<TradingCalendar>;
  using Sessions = TradingSession<Calendar>;

  // The daily settlement time, 19:00 local, in seconds after midnight: the trading-day switch.
  static constexpr int SETTLEMENT_SECONDS = timepolicy::kTradingDaySwitchSeconds;
  // Offset of MT_BEFORE_OPEN and MT_AFTER_CLOSE from the first and last session.
  static constexpr int OPEN_CLOSE_MARGIN_SECONDS = 10800;
  // How many calendar days past a window's end its last trading day may lie: a Friday night's
  // records belong to Monday. The data readers visit the files up to that many days past the end.
  static constexpr int WINDOW_DAYS_PAST_END = 3;

  TradingTimeManager(const Calendar& calendar, const std::shared_ptr<Sessions>& sessions);
  // Tests and tools replace single questions in a derived class and own it through this one.
  virtual ~TradingTimeManager() = default;

  virtual bool isTradingDay(const qn::date_t& date) const;
  // Local midnight of the trading day a time belongs to: its own calendar day up to 19:00:00
  // (whether or not that is a trading day), the next trading day after it.
  virtual qn::date_t getTradingDay(const qn::timeval_t& t) const;
  // The day key (see dayKey) of the last day a window ending at `end` reaches: the trading day
  // the end belongs to, but never past WINDOW_DAYS_PAST_END calendar days after the end (a
  // calendar without a later trading day names none) nor before the end's own calendar day.
  // Every walk over a window's days stops here.
  unsigned lastWindowDayKey(const qn::timeval_t& end) const;
  // The first trading day strictly after the date, at local midnight; qn::date_t::latest when
  // the loaded calendar holds none.
  virtual qn::date_t getNextTradingDay(const qn::date_t& date) const;
  // qn::timeval_t::earliest when the date is not a trading day or the instrument has no sessions;
  // a selector above MT_NEXT_MIDNIGHT throws qn::Error.
  virtual qn::timeval_t getTradingTime(const qn::date_t& date, const qn::instrument_t& instrument,
                                       MarketTimeEnum which) const;
  // The times of every day from `from` to `to` (both included) and selector, ascending.
  virtual std::vector<qn::timeval_t> getTradingTime(const qn::date_t& from, const qn::date_t& to,
                                                    const qn::instrument_t& instrument,
                                                    const std::set<MarketTimeEnum>& which) const;
  // 19:00 local of every trading day within [start, end], ascending; the instruments are unused.
  virtual std::vector<qn::timeval_t> getSettlementTime(
      const qn::timeval_t& start, const qn::timeval_t& end,
      const std::set<qn::instrument_t>& instruments) const;
  virtual bool isTradingTime(const qn::instrument_t& instrument, const qn::timeval_t& t) const;
  // Why isTradingTime is false (kNone when it is true).
  OffTradingTime whyNotTradingTime(const qn::instrument_t& instrument, const qn::timeval_t& t) const;
  // Replaces `out` with the sessions that may hold t or lie next to it, in time order: a futures
  // instrument's of the trade dates around t's date, a stock's of t's date when it is a trading
  // day; none for other markets. A sequence of times asks once per session or gap, not per time.
  virtual void sessionsAround(const qn::instrument_t& instrument, const qn::timeval_t& t,
                              SessionList& out) const;
  // Bar period start points of the date; for a market outside futures and stocks `out` is left
  // as it is.
  virtual void getPeriodTimePoints(const qn::instrument_t& instrument, const qn::date_t& date,
                                   unsigned period, std::deque<qn::timeval_t>& out) const;

 private:
  // The first trading day at or after `date` whose day key is at most `lastKey`, or latest.
  qn::date_t firstTradingDayFrom(qn::date_t date, unsigned lastKey) const;

  Calendar calendar;
  std::shared_ptr<Sessions> sessions;
};

}  // namespace backtest
}  // namespace qn
