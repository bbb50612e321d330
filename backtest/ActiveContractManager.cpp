#include "backtest/ActiveContractManager.h"

#include <exception>
#include <vector>

#include "QNBasic/QNLog.h"
#include "QNBasic/QNSymbol.h"
#include "backtest/ReferenceData.h"
#include "qnMongoDB/BsonQuery.h"
#include "qnMongoDB/QNMongoDB.h"

namespace qn {
namespace backtest {
namespace {
// Days of main-contract entries loaded beyond the run on each side.
const unsigned long MARGIN_DAYS = 10;
}  // namespace

ActiveContractManager::ActiveContractManager(const std::string& uri, const std::string& dbName,
                                             const std::string& collection,
                                             const std::set<qn::instrument_t>& instruments,
                                             const qn::timeval_t& start, const qn::timeval_t& end)
    : faults(dbName + "." + collection) {
  std::set<unsigned> ids;
  for (const qn::instrument_t& instrument : instruments) {
    if (isContinuous(instrument)) ids.insert(instrument.sym);
  }
  if (ids.empty()) return;
  qn::QNMongoDB db(uri, dbName, collection);
  qn::date_t from = qn::date_t(start, qn::date_t::LOCAL).prevDay(MARGIN_DAYS);
  qn::date_t to = qn::date_t(end, qn::date_t::LOCAL).nextDay(MARGIN_DAYS);
  mainContractQuery(db, ids, from.tv, to.tv);
  faults.report();
}

bool ActiveContractManager::isContinuous(const qn::instrument_t& instrument) {
  if (instrument.prod != qn::PROD_FUTURE) return false;
  unsigned rest = static_cast<unsigned>(instrument.exp) % 1000;
  return rest == 998 || rest == 999;
}

void ActiveContractManager::mainContractQuery(qn::QNMongoDB& db,
                                              const std::set<unsigned>& symbolIds,
                                              const qn::timeval_t& from, const qn::timeval_t& to) {
  std::vector<std::string> names;
  for (unsigned id : symbolIds) names.push_back(qn::symToString(id));
  BsonDoc filter;
  appendIn(filter.get(), SYMBOL_FIELD, names);
  appendTextRange(filter.get(), TRADINGDAY_FIELD, dayText(from), dayText(to));
  BsonDoc opts(BCON_NEW("projection", "{", TRADINGDAY_FIELD, BCON_INT32(1), SYMBOL_FIELD,
                        BCON_INT32(1), TOP1_FIELD, BCON_INT32(1), TOP2_FIELD, BCON_INT32(1), "}",
                        "sort", "{", TRADINGDAY_FIELD, BCON_INT32(1), "}"));
  runQuery(db, filter.get(), opts.get(), [this](const qn::BsonView& view) { onData(view); });
}

void ActiveContractManager::onData(const qn::BsonView& view) {
  std::string day, symbol, top1, top2;
  findText(view.doc, TRADINGDAY_FIELD, day);
  findText(view.doc, SYMBOL_FIELD, symbol);
  if (!textFieldsOf(view, {{TRADINGDAY_FIELD, &day}, {SYMBOL_FIELD, &symbol}, {TOP1_FIELD, &top1}, {TOP2_FIELD, &top2}},
                    documentName(symbol, day), faults,
                    "the document is skipped: the main and second contracts stay as the document before has them")) {
    return;
  }
  unsigned key = 0;
  try {
    key = storedDayKey(day);
  } catch (const std::exception&) {
    faults.note(TRADINGDAY_FIELD, "is not a date", documentName(symbol, day), "\"" + day + "\"",
                "the document is skipped: the main and second contracts stay as the document before has them");
    return;
  }
  unsigned id = qn::stringToSym(symbol);
  MainContractInfo info{getInstrument(top1), getInstrument(top2)};
  std::map<unsigned, MainContractInfo>& entries = mainContractTable[id];
  if (!entries.empty()) {
    const MainContractInfo& last = entries.rbegin()->second;
    if (last.top1 == info.top1 && last.top2 == info.top2) return;  // the pair did not change
  }
  entries.emplace(key, info);
}

const qn::instrument_t& ActiveContractManager::getInstrument(const std::string& text) {
  auto it = instrumentCache.find(text);
  if (it == instrumentCache.end()) {
    it = instrumentCache.emplace(text, qn::instrument_t::fromString(text)).first;
  }
  return it->second;
}

bool ActiveContractManager::getActualInstrument(const qn::date_t& date,
                                                qn::instrument_t& instrument) const {
  auto table = mainContractTable.find(instrument.sym);
  if (table == mainContractTable.end() || table->second.empty()) {
    QN_LOG_ERROR("MainContractManager::getActualInstrument: no main contract info for symbol "
                 << instrument.sym);
    return false;
  }
  unsigned key = dayKey(date);
  auto entry = table->second.upper_bound(key);
  if (entry == table->second.begin()) {
    QN_LOG_ERROR("MainContractManager::getActualInstrument: no main contract info before "
                 << key << " for symbol " << instrument.sym);
    return false;
  }
  --entry;
  if (instrument.prod != qn::PROD_FUTURE) return true;
  switch (static_cast<unsigned>(instrument.exp) % 1000) {
    case 999:
      instrument = entry->second.top1;
      break;
    case 998:
      instrument = entry->second.top2;
      break;
    default:
      break;
  }
  return true;
}

std::set<qn::instrument_t> ActiveContractManager::getActualInstrument(
    const qn::instrument_t& instrument, const qn::date_t& from, const qn::date_t& to) const {
  std::set<qn::instrument_t> result;
  auto table = mainContractTable.find(instrument.sym);
  if (table == mainContractTable.end() || table->second.empty()) {
    QN_LOG_ERROR("MainContractManager::getActualInstrument: no main contract info for symbol "
                 << instrument.sym);
    return result;
  }
  const auto& entries = table->second;
  if (dayKey(from) > dayKey(to)) return result;  // an empty range, not a walk past the end
  auto first = entries.upper_bound(dayKey(from));
  if (first != entries.begin()) --first;  // the entry in force on `from`
  auto last = entries.upper_bound(dayKey(to));
  if (instrument.prod != qn::PROD_FUTURE) return result;
  unsigned which = static_cast<unsigned>(instrument.exp) % 1000;
  if (which != 998 && which != 999) return result;
  for (auto it = first; it != last; ++it) {
    result.insert(which == 999 ? it->second.top1 : it->second.top2);
  }
  return result;
}

}  // namespace backtest
}  // namespace qn
