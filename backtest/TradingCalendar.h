// qn::backtest::TradingCalendar: the trading days around a run, read from the trading-day
// collection by one query in the constructor and read-only afterwards. Owned through a shared
// pointer by the configuration, the session table and the trading time manager.
#pragma once

#include <set>
#include <string>

#include "QNBasic/QNDate.h"
#include "QNBasic/QNTime.h"
#include "backtest/ReferenceData.h"

namespace qn {
class QNMongoDB;  // the reference-data client (qnMongoDB/QNMongoDB.h)
struct BsonView;

namespace backtest {

class TradingCalendar {
 public:
  // Days loaded on each side of the run. The next trading day after the run's last day, or after
  // any day in it, must be known across the longest exchange closures (Spring Festival and
  // National Day close for up to 11 calendar days).
  static constexpr unsigned long MARGIN_DAYS = 30;

  // Loads the trading days from MARGIN_DAYS before start to MARGIN_DAYS after end. A connection
  // or query that throws is logged ("connection reference data db fail. <db>.<collection>") and
  // the exception passes on to the caller; a bad document is logged and skipped.
  TradingCalendar(const std::string& uri, const std::string& dbName, const std::string& collection,
                  const qn::timeval_t& start, const qn::timeval_t& end);

  // Runs the calendar query over the local dates of from and to.
  void dataQuery(qn::QNMongoDB& db, const qn::timeval_t& from, const qn::timeval_t& to);

  bool isTradingDay(const qn::date_t& date) const;

  // Day keys (year * 10000 + month * 100 + day) in ascending order.
  const std::set<unsigned>& tradingDays() const { return days; }

 private:
  void onData(const qn::BsonView& view);

  std::set<unsigned> days;
  DocumentFaults faults;  // of the documents being loaded, named when the load ends
};

}  // namespace backtest
}  // namespace qn
