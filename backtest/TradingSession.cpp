/*
 * Loads the sessions of futures contracts per trade date from a session collection, and sets the
 * fixed stock sessions when any stock instrument is configured. The constructor sorts the
 * instruments by market, resolves continuous futures into their actual contracts over the widened
 * period and runs one query. onData checks each returned document and stores its sorted sessions
 * under the contract and the day key, counting inverted sessions so that sound() can report them.
 * Lookups resolve a continuous instrument for the date through actual() and then search the
 * per-date map. The time and neighbour lookups also read adjacent dates, because a night session
 * belongs to the next trade date. Bar points come from those lists, or from the stock sessions on
 * calendar trading days.
 */
#include "backtest/TradingSession.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <iterator>

#include "QNBasic/QNLog.h"
#include "dfview/MaskNonPrint.h"
#include "backtest/ReferenceData.h"
#include "qnMongoDB/BsonQuery.h"
#include "qnMongoDB/QNMongoDB.h"

namespace qn {
namespace backtest {
namespace {

// Days of sessions loaded beyond the run on each side.
const unsigned long MARGIN_DAYS = 5;

// Splits HHMMSS into parts: 93000 gives 9 * 3600 + 30 * 60 + 0 = 34200 seconds, and 113000 gives
// 41400.
int hhmmssToSeconds(int hhmmss) {
  return hhmmss / 10000 * 3600 + hhmmss / 100 % 100 * 60 + hhmmss % 100;
}

// The next item of an array element as text, or false.
bool nextText(bson_iter_t& it, const char*& text) {
  // Fails when the array has no further item or the item is not a UTF-8 string; text is then left
  // unchanged.
  if (!bson_iter_next(&it) || !BSON_ITER_HOLDS_UTF8(&it)) return false;
  text = bson_iter_utf8(&it, nullptr);
  return true;
}

}  // namespace

bool isFuturesMarket(qn::mktdest_t market) {
  switch (market) {
    case qn::MKT_SHFE:
    case qn::MKT_CZCE:
    case qn::MKT_DCE:
    case qn::MKT_CFFEX:
    case qn::MKT_INE:
    case qn::MKT_GFEX:
      return true;
    default:
      return false;
  }
}

bool isStockMarket(qn::mktdest_t market) {
  return market == qn::MKT_SHSE || market == qn::MKT_SZSE;
}

template <typename CalendarHolder>
TradingSession<CalendarHolder>::TradingSession(
    const CalendarHolder& calendar_, const std::shared_ptr<ActiveContractManager>& contracts_,
    const std::string& uri, const std::string& dbName, const std::string& collection,
    const std::set<qn::instrument_t>& instruments, const qn::timeval_t& start,
    const qn::timeval_t& end)
    : calendar(calendar_), contracts(contracts_), collection_(dbName + "." + collection), faults(collection_) {
  try {
    // The margin here is five days, while the calendar loads thirty on each side.
    qn::date_t from = qn::date_t(start, qn::date_t::LOCAL).prevDay(MARGIN_DAYS);
    qn::date_t to = qn::date_t(end, qn::date_t::LOCAL).nextDay(MARGIN_DAYS);
    qn::QNMongoDB db(uri, dbName, collection);
    std::set<qn::instrument_t> query;
    bool stocks = false;
    // An instrument of an unsupported market is only logged, so it gets no sessions and later
    // lookups for it find nothing.
    for (const qn::instrument_t& instrument : instruments) {
      if (isFuturesMarket(instrument.mkt)) {
        if (ActiveContractManager::isContinuous(instrument)) {
          // Without a contract manager, a continuous instrument adds nothing to the query.
          if (contracts) {
            // Every actual contract the continuous instrument stands for anywhere in from..to is
            // queried, so that lookups for any date of the range can resolve to a loaded contract.
            std::set<qn::instrument_t> actual = contracts->getActualInstrument(instrument, from, to);
            query.insert(actual.begin(), actual.end());
          }
        } else {
          query.insert(instrument);
        }
      } else if (isStockMarket(instrument.mkt)) {
        stocks = true;
      } else {
        QN_LOG_ERROR("unsupported market instr." << instrument.toString());
      }
    }
    if (stocks) {
      // The two fixed sessions are set once, however many stock instruments there are.
      stockSessions = {{STOCK_SESSION_FIRST_START, STOCK_SESSION_FIRST_END},
                       {STOCK_SESSION_SECOND_START, STOCK_SESSION_SECOND_END}};
    }
    // With no futures to load, no query runs, but faults.report still does.
    if (!query.empty()) dataQuery(db, query, from.tv, to.tv);
    faults.report();
  } catch (const std::exception&) {
    // A library must not end its host: the configuration turns this into a failed start-up.
    QN_LOG_ERROR("connection reference data db fail. " << dbName << "." << collection);
    throw;
  }
}

template <typename CalendarHolder>
void TradingSession<CalendarHolder>::dataQuery(qn::QNMongoDB& db,
                                               const std::set<qn::instrument_t>& instruments,
                                               const qn::timeval_t& from, const qn::timeval_t& to) {
  std::vector<std::string> texts;
  for (const qn::instrument_t& instrument : instruments) {
    texts.push_back(instrument.toString());
    // Documents name the instrument only as text, so onData maps that text back to the instrument
    // through this index.
    instrumentIndex.emplace(texts.back(), instrument);
  }
  BsonDoc filter;
  // The filter asks for the listed instruments and for trade dates within the local days of from
  // and to.
  appendIn(filter.get(), INSTR_FIELD, texts);
  appendTextRange(filter.get(), TRADEDATE_FIELD, dayText(from), dayText(to));
  // The projection limits each document to _id, which holds the instrument and trade date, and the
  // session array.
  BsonDoc opts(BCON_NEW("projection", "{", ID_FIELD, BCON_INT32(1), SESSION_FIELD, BCON_INT32(1),
                        "}"));
  runQuery(db, filter.get(), opts.get(), [this](const qn::BsonView& view) { onData(view); });
}

template <typename CalendarHolder>
void TradingSession<CalendarHolder>::onData(const qn::BsonView& view) {
  static const std::string skipped = "the document is skipped: the contract has no sessions that day";
  std::string tradeDate, text;
  // The two texts are read before they are checked, so that every fault line can name the
  // document.
  findText(view.doc, TRADEDATE_FIELD, tradeDate);
  findText(view.doc, INSTR_FIELD, text);
  const std::string document = documentName(text, tradeDate);
  if (!textFieldsOf(view, {{TRADEDATE_FIELD, &tradeDate}, {INSTR_FIELD, &text}}, document, faults, skipped)) return;
  bson_iter_t array;
  if (!findField(view.doc, SESSION_FIELD, array)) {
    faults.note(SESSION_FIELD, "is missing", document, "", skipped);
    return;
  }
  if (!BSON_ITER_HOLDS_ARRAY(&array)) {
    faults.note(SESSION_FIELD, "is not an array", document, valueText(array), skipped);
    return;
  }
  unsigned key = 0;
  try {
    key = storedDayKey(tradeDate);
  } catch (const std::exception&) {
    faults.note(TRADEDATE_FIELD, "is not a date", document, "\"" + tradeDate + "\"", skipped);
    return;
  }
  // A document for an instrument that was not queried is logged and dropped.
  auto instrument = instrumentIndex.find(text);
  if (instrument == instrumentIndex.end()) {
    QN_LOG_ERROR("instrument is invalid. " << text);
    return;
  }
  SessionList list;
  bson_iter_t element;
  bson_iter_recurse(&array, &element);
  // Only the first malformed element of a document is noted; later ones are skipped silently, and
  // the well-formed elements are still kept.
  bool badElement = false;  // counted once per document
  while (bson_iter_next(&element)) {
    bson_iter_t item;
    const char* first = nullptr;
    const char* second = nullptr;
    // An element must be an array whose first two items are texts; any further items are ignored.
    if (!BSON_ITER_HOLDS_ARRAY(&element) || !bson_iter_recurse(&element, &item) || !nextText(item, first) ||
        !nextText(item, second)) {
      if (!badElement) {
        faults.note(SESSION_FIELD, "holds an element that is not a pair of texts [start, end]", document,
                    valueText(element), "the element is skipped");
      }
      badElement = true;
      continue;
    }
    qn::timeval_t start, end;
    // A time that does not parse drops the whole document, not just the element.
    try {
      start = storedTime(first);
      end = storedTime(second);
    } catch (const std::exception&) {
      faults.note(SESSION_FIELD, "holds a time that is not a date and time", document,
                  std::string("[\"") + first + "\", \"" + second + "\"]", skipped);
      return;
    }
    // Such a session would hold no record of the day, and the run would only find that out at
    // its end ("most market data lay outside its trading sessions"): the load is refused.
    if (!(start < end)) {
      // Only the first inverted session is remembered; the rest are only counted, and sound()
      // names the first and gives the count.
      if (invertedCount++ == 0) {
        invertedFirst = std::string("[\"") + first + "\", \"" + second + "\"] of " + document;
      }
      return;
    }
    list.emplace_back(start, end);
  }
  // Reached when the array is empty or all of its elements were malformed.
  if (list.empty()) {
    faults.note(SESSION_FIELD, "holds no session", document, "", skipped);
    return;
  }
  // Whoever reads a day's sessions reads them in time order (bars, the trading-time points); a
  // document may list the night session last.
  std::sort(list.begin(), list.end());
  // On a second document for the same contract and day, emplace keeps the list already stored.
  sessions[instrument->second].emplace(key, std::move(list));
}

template <typename CalendarHolder>
bool TradingSession<CalendarHolder>::sound() const {
  // Meaningful only after construction, since invertedCount grows while onData runs.
  if (invertedCount == 0) return true;
  // The text comes from the documents, so it is passed through mask_non_print before it is logged.
  QN_LOG_ERROR(collection_ << ": the session " << io_tools::mask_non_print(invertedFirst)
                           << " does not end after its start"
                           << (invertedCount > 1 ? " (and " + std::to_string(invertedCount - 1) + " more sessions)"
                                                 : std::string())
                           << ": the reference data is refused; write each session as [start, end] with the end "
                              "after the start");
  return false;
}

template <typename CalendarHolder>
qn::instrument_t TradingSession<CalendarHolder>::actual(const qn::instrument_t& instrument,
                                                        const qn::date_t& date) const {
  qn::instrument_t result = instrument;
  // A continuous instrument is swapped for the contract that is active on the date; any other
  // instrument is looked up as it stands.
  if (contracts && ActiveContractManager::isContinuous(instrument)) {
    contracts->getActualInstrument(date, result);
  }
  return result;
}

template <typename CalendarHolder>
const typename TradingSession<CalendarHolder>::SessionList*
TradingSession<CalendarHolder>::getFuturesSessions(const qn::date_t& date,
                                                   const qn::instrument_t& instrument) const {
  auto table = sessions.find(actual(instrument, date));
  if (table == sessions.end()) return nullptr;
  auto entry = table->second.find(dayKey(date));
  return entry == table->second.end() ? nullptr : &entry->second;
}

template <typename CalendarHolder>
SessionPos TradingSession<CalendarHolder>::compareTradingSession(
    const qn::timeval_t& t, typename DateSessions::const_iterator entry,
    typename DateSessions::const_iterator end) const {
  // Both session ends count as inside. Example with sessions 21:00 (evening before) to 23:00,
  // 09:00 to 11:30 and 13:30 to 15:00: 20:00 of the evening before is BEFORE_FIRST, 12:00 is OTHER
  // and 15:30 is AFTER_LAST.
  if (entry == end) return SessionPos::OTHER;
  const SessionList& list = entry->second;
  if (list.empty()) return SessionPos::OTHER;
  if (t < list.front().first) return SessionPos::BEFORE_FIRST;
  if (t > list.back().second) return SessionPos::AFTER_LAST;
  for (const auto& session : list) {
    if (t >= session.first && t <= session.second) return SessionPos::INSIDE;
  }
  return SessionPos::OTHER;
}

template <typename CalendarHolder>
bool TradingSession<CalendarHolder>::isFuturesTradingTime(const qn::instrument_t& instrument,
                                                          const qn::timeval_t& t) const {
  qn::date_t date(t, qn::date_t::LOCAL);
  auto table = sessions.find(actual(instrument, date));
  if (table == sessions.end()) return false;
  const DateSessions& dates = table->second;
  if (dates.empty()) return false;
  auto inside = [&](typename DateSessions::const_iterator e) {
    return compareTradingSession(t, e, dates.end()) == SessionPos::INSIDE;
  };
  // A night session is stored under the next trade date, so the first entry at or after the
  // time's own date is the one to look at, with its neighbours for times beyond its sessions.
  auto entry = dates.lower_bound(dayKey(date));
  // No entry lies at or after the date, so only the last stored date can still hold t; dates is
  // not empty, so prev is valid.
  if (entry == dates.end()) return inside(std::prev(entry));
  switch (compareTradingSession(t, entry, dates.end())) {
    case SessionPos::INSIDE:
      return true;
    case SessionPos::BEFORE_FIRST:
      // A time before the entry's first session may still lie in the previous date's sessions.
      return entry != dates.begin() && inside(std::prev(entry));
    case SessionPos::AFTER_LAST:
      // Example: Thursday 21:30 comes after Thursday's last session at 15:00, and Friday's first
      // session starts Thursday 21:00, so the next entry holds it. If the next entry is end,
      // compareTradingSession gives OTHER.
      return inside(std::next(entry));
    default:
      return false;
  }
}

template <typename CalendarHolder>
bool TradingSession<CalendarHolder>::hasFuturesSessions(const qn::instrument_t& instrument,
                                                        const qn::date_t& date) const {
  auto table = sessions.find(actual(instrument, date));
  // True if the contract has sessions on any trade date; the date only picks the contract of a
  // continuous instrument.
  return table != sessions.end() && !table->second.empty();
}

template <typename CalendarHolder>
void TradingSession<CalendarHolder>::appendFuturesSessionsAround(const qn::instrument_t& instrument,
                                                                 const qn::timeval_t& t,
                                                                 SessionList& out) const {
  const qn::date_t date(t, qn::date_t::LOCAL);
  auto table = sessions.find(actual(instrument, date));
  if (table == sessions.end() || table->second.empty()) return;
  const DateSessions& dates = table->second;
  // As in isFuturesTradingTime: the entry at or after t's date, and its neighbours for the
  // night before and the evening after.
  auto entry = dates.lower_bound(dayKey(date));
  // At most three entries are used: the one before the entry, the entry and the one after it. If
  // the entry is end, only the last stored date remains. Each list is sorted and the keys ascend,
  // so out is appended in time order.
  auto first = entry == dates.begin() ? entry : std::prev(entry);
  auto last = entry;
  for (int i = 0; i < 2 && last != dates.end(); ++i) ++last;
  for (auto e = first; e != last; ++e) out.insert(out.end(), e->second.begin(), e->second.end());
}

template <typename CalendarHolder>
bool TradingSession<CalendarHolder>::checkPeriod(const qn::instrument_t& instrument,
                                                 unsigned period) const {
  // A zero period would never advance the point loops.
  if (period != 0) return true;
  QN_LOG_ERROR("Invalid kline period: 0 seconds for instrument "
               << instrument.toString() << ". Period must be at least 1 second.");
  return false;
}

template <typename CalendarHolder>
void TradingSession<CalendarHolder>::getFuturesPeriodTimePoints(
    const qn::instrument_t& instrument, const qn::date_t& date, unsigned period,
    std::deque<qn::timeval_t>& out) const {
  out.clear();
  if (!checkPeriod(instrument, period)) return;
  const SessionList* list = getFuturesSessions(date, instrument);
  if (list == nullptr) return;
  for (const auto& session : *list) {
    // Offsets are bounded by the session's length, so a huge period cannot overflow the time.
    const int64_t span = int64_t(session.second.sec) - session.first.sec;
    // Example: 09:00 to 10:15 with period 900 gives 09:00, 09:15, 09:30, 09:45 and 10:00; the
    // offset 4500 reaches 10:15, which the check below excludes because it is the session's end.
    for (int64_t offset = 0; offset <= span; offset += period) {
      qn::timeval_t t = session.first + qn::timeval_t(static_cast<int>(offset));
      if (!(t < session.second)) break;
      out.push_back(t);
    }
  }
}

template <typename CalendarHolder>
void TradingSession<CalendarHolder>::getStockPeriodTimePoints(
    const qn::instrument_t& instrument, const qn::date_t& date, unsigned period,
    std::deque<qn::timeval_t>& out) const {
  out.clear();
  if (!checkPeriod(instrument, period)) return;
  // Stock points exist only on calendar trading days, while futures points depend only on whether
  // sessions were loaded for the date.
  if (!calendar || !calendar->isTradingDay(date)) return;
  const qn::timeval_t midnight = date.getMidnight();
  for (const auto& session : stockSessions) {
    const int64_t end = hhmmssToSeconds(session.second);
    // Example: period 60 over 34200..41400 gives 120 points, 09:30:00 through 11:29:00.
    for (int64_t t = hhmmssToSeconds(session.first); t < end; t += period) {
      out.push_back(midnight + qn::timeval_t(static_cast<int>(t)));
    }
  }
}

// The member definitions live only in this file, so this instantiation is the one the extern
// declaration in the header relies on.
template class TradingSession<std::shared_ptr<TradingCalendar>>;

}  // namespace backtest
}  // namespace qn
