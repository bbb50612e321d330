// qn::backtest::TradingSession: the trading sessions of each configured futures contract per trade
// date (read from the session collection by one query in the constructor) and the fixed sessions
// of the two stock exchanges. Read-only after construction; it shares the trading calendar and the
// main-contract manager with the configuration and is owned by the trading time manager.
// The parameter is the holder type of the calendar (std::shared_ptr<TradingCalendar>).
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "QNBasic/QNDate.h"
#include "QNBasic/QNEnums.h"
#include "QNBasic/QNInstrument.h"
#include "QNBasic/QNTime.h"
#include "backtest/ActiveContractManager.h"
#include "backtest/ReferenceData.h"
#include "backtest/TradingCalendar.h"

namespace qn {
class QNMongoDB;  // the reference-data client (qnMongoDB/QNMongoDB.h)
struct BsonView;

namespace backtest {

// SHFE, CZCE, DCE, CFFEX, INE, GFEX: sessions come from the session collection.
bool isFuturesMarket(qn::mktdest_t market);
// SHSE, SZSE: fixed sessions 09:30-11:30 and 13:00-15:00.
bool isStockMarket(qn::mktdest_t market);

// Where a time lies against the session list of one trade date.
enum class SessionPos { INSIDE = 0, BEFORE_FIRST = 1, AFTER_LAST = 2, OTHER = 3 };

template <typename CalendarHolder>
class TradingSession {
 public:
  // (start, end) of each session of one trade date in time order; the first may begin the
  // evening before the trade date (night trading).
  using SessionList = std::vector<std::pair<qn::timeval_t, qn::timeval_t>>;
  using DateSessions = std::map<unsigned, SessionList>;  // day key -> sessions

  static constexpr const char* ID_FIELD = "_id";
  static constexpr const char* INSTR_FIELD = "_id.InstrumentID";
  static constexpr const char* TRADEDATE_FIELD = "_id.TradeDate";
  static constexpr const char* SESSION_FIELD = "TradingSession";
  static constexpr int STOCK_SESSION_FIRST_START = 93000;
  static constexpr int STOCK_SESSION_FIRST_END = 113000;
  static constexpr int STOCK_SESSION_SECOND_START = 130000;
  static constexpr int STOCK_SESSION_SECOND_END = 150000;

  // Loads the sessions of the futures among `instruments` (the contracts a continuous instrument
  // stands for over the run included) from five days before start to five days after end. A
  // connection or query that throws is logged ("connection reference data db fail.
  // <db>.<collection>") and the exception passes on to the caller; bad documents are logged and
  // skipped.
  TradingSession(const CalendarHolder& calendar,
                 const std::shared_ptr<ActiveContractManager>& contracts, const std::string& uri,
                 const std::string& dbName, const std::string& collection,
                 const std::set<qn::instrument_t>& instruments, const qn::timeval_t& start,
                 const qn::timeval_t& end);

  void dataQuery(qn::QNMongoDB& db, const std::set<qn::instrument_t>& instruments,
                 const qn::timeval_t& from, const qn::timeval_t& to);
  void onData(const qn::BsonView& view);
  // False, after a line naming the first one, when a session of the loaded documents does not
  // end after its start: such reference data cannot be right, and the configuration refuses it.
  bool sound() const;

  // The sessions of the instrument (a continuous one resolved for the date) on that trade date,
  // or null.
  const SessionList* getFuturesSessions(const qn::date_t& date,
                                        const qn::instrument_t& instrument) const;

  SessionPos compareTradingSession(const qn::timeval_t& t, typename DateSessions::const_iterator entry,
                                   typename DateSessions::const_iterator end) const;

  // Whether t lies inside a session (both ends included), looking across evenings, midnight and
  // weekends.
  bool isFuturesTradingTime(const qn::instrument_t& instrument, const qn::timeval_t& t) const;
  // Whether any trade date holds sessions of the instrument (a continuous one resolved for the
  // date): false tells an instrument the reference data does not know from a time outside its
  // sessions.
  bool hasFuturesSessions(const qn::instrument_t& instrument, const qn::date_t& date) const;
  // Appends the sessions that may hold t or lie next to it: those of the trade dates before, at
  // and after t's own date (a continuous instrument resolved for that date), in time order.
  void appendFuturesSessionsAround(const qn::instrument_t& instrument, const qn::timeval_t& t,
                                   SessionList& out) const;

  // Bar period start points of the date: each session starts a new run of points.
  void getFuturesPeriodTimePoints(const qn::instrument_t& instrument, const qn::date_t& date,
                                  unsigned period, std::deque<qn::timeval_t>& out) const;
  void getStockPeriodTimePoints(const qn::instrument_t& instrument, const qn::date_t& date,
                                unsigned period, std::deque<qn::timeval_t>& out) const;

  // (start, end) as HHMMSS; empty unless a stock instrument was configured.
  const std::vector<std::pair<int, int>>& getStockSessions() const { return stockSessions; }
  const CalendarHolder& getCalendar() const { return calendar; }

 private:
  qn::instrument_t actual(const qn::instrument_t& instrument, const qn::date_t& date) const;
  bool checkPeriod(const qn::instrument_t& instrument, unsigned period) const;

  CalendarHolder calendar;
  std::shared_ptr<ActiveContractManager> contracts;
  std::map<qn::instrument_t, DateSessions> sessions;
  std::unordered_map<std::string, qn::instrument_t> instrumentIndex;
  std::vector<std::pair<int, int>> stockSessions;
  std::string collection_;  // "<db>.<collection>", for the lines about its documents
  DocumentFaults faults;    // of the documents being loaded, named when the load ends
  size_t invertedCount = 0;  // sessions whose end is not after their start
  std::string invertedFirst;
};

extern template class TradingSession<std::shared_ptr<TradingCalendar>>;

}  // namespace backtest
}  // namespace qn
