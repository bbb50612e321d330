/*
 * Loads the set of trading days around a run from one collection and answers day lookups from that
 * set. The constructor widens the run by MARGIN_DAYS on each side, opens the client, runs
 * dataQuery and then reports the collected document faults. dataQuery filters on a text range of
 * the day field and hands each returned document to onData, which turns the day text into a key
 * and inserts it into days. isTradingDay then only tests membership of the date's key.
 */
#include "backtest/TradingCalendar.h"

#include <exception>
#include <stdexcept>

#include "QNBasic/QNLog.h"
#include "backtest/ReferenceData.h"
#include "qnMongoDB/BsonQuery.h"
#include "qnMongoDB/QNMongoDB.h"

namespace qn {
namespace backtest {
namespace {
const char* const TRADING_TIME_FIELD = "trading_day";
}  // namespace

TradingCalendar::TradingCalendar(const std::string& uri, const std::string& dbName,
                                 const std::string& collection, const qn::timeval_t& start,
                                 const qn::timeval_t& end)
    : faults(dbName + "." + collection) {
  try {
    qn::QNMongoDB db(uri, dbName, collection);
    // Both ends are local dates, so the range is widened by whole days on each side.
    qn::date_t from = qn::date_t(start, qn::date_t::LOCAL).prevDay(MARGIN_DAYS);
    qn::date_t to = qn::date_t(end, qn::date_t::LOCAL).nextDay(MARGIN_DAYS);
    dataQuery(db, from.tv, to.tv);
    // Faults are reported once, after every document has been seen.
    faults.report();
  } catch (const std::exception&) {
    // A library must not end its host: the configuration turns this into a failed start-up.
    QN_LOG_ERROR("connection reference data db fail. " << dbName << "." << collection);
    throw;
  }
}

void TradingCalendar::dataQuery(qn::QNMongoDB& db, const qn::timeval_t& from,
                                const qn::timeval_t& to) {
  BsonDoc filter;
  // If the filter cannot be built, days stays empty and isTradingDay answers false for every date.
  if (!appendTextRange(filter.get(), TRADING_TIME_FIELD, dayText(from), dayText(to))) {
    QN_LOG_ERROR("Failed to create BSON object when query calendar");
    return;
  }
  runQuery(db, filter.get(), nullptr, [this](const qn::BsonView& view) { onData(view); });
}

void TradingCalendar::onData(const qn::BsonView& view) {
  static const std::string skipped = "the document is skipped: it names no trading day";
  std::string day;
  if (!textFieldsOf(view, {{TRADING_TIME_FIELD, &day}}, "", faults, skipped)) return;
  try {
    // The set keeps one key per day, so a day listed in several documents is stored once.
    days.insert(storedDayKey(day));
  } catch (const std::exception&) {
    faults.note(TRADING_TIME_FIELD, "is not a date", "", "\"" + day + "\"", skipped);
  }
}

bool TradingCalendar::isTradingDay(const qn::date_t& date) const {
  return days.count(dayKey(date)) != 0;
}

}  // namespace backtest
}  // namespace qn
