#include "backtest/ActiveContractManager.h"

#include <exception>
#include <iterator>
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
  // Documents of one day in the order they were stored, so that the first of a day is always the
  // same one.
  BsonDoc opts(BCON_NEW("projection", "{", TRADINGDAY_FIELD, BCON_INT32(1), SYMBOL_FIELD,
                        BCON_INT32(1), TOP1_FIELD, BCON_INT32(1), TOP2_FIELD, BCON_INT32(1), "}",
                        "sort", "{", TRADINGDAY_FIELD, BCON_INT32(1), "_id", BCON_INT32(1), "}"));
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
  // A text that names no dated contract of the product (the exchange's code, another product's
  // contract, a continuous instrument) names no records of the product's data files: in force,
  // it would leave the continuous instrument without data or sessions, and nobody told why.
  const struct {
    const char* field;
    const std::string& text;
    const qn::instrument_t& contract;
  } named[] = {{TOP1_FIELD, top1, info.top1}, {TOP2_FIELD, top2, info.top2}};
  for (const auto& n : named) {
    if (isDatedContractOf(id, n.contract)) continue;
    faults.note(n.field, "is not a dated contract of the product", documentName(symbol, day), "\"" + n.text + "\"",
                "the document is skipped: the main and second contracts stay as the document before has them");
    return;
  }
  std::map<unsigned, MainContractInfo>& entries = mainContractTable[id];
  // The first document of a product's day decides that day. A later one of the same day (a roll
  // loaded again beside the old documents) is no change of the pair: compared with the entries
  // as one, it would make the contract switch back and forth from one day to the next.
  if (!daysRead_[id].insert(key).second) {
    auto inForce = entries.upper_bound(key);
    if (inForce != entries.begin() && !samePair(std::prev(inForce)->second, info)) {
      faults.note("top1 and top2", "differ from those of an earlier document of the same product and day",
                  documentName(symbol, day), top1 + ", " + top2,
                  "the document is skipped: the first document of the day stays in force");
    }
    return;
  }
  if (!entries.empty() && samePair(entries.rbegin()->second, info)) return;  // the pair did not change
  entries.emplace(key, info);
}

bool ActiveContractManager::isDatedContractOf(unsigned symbolId, const qn::instrument_t& contract) {
  return contract.prod == qn::PROD_FUTURE && contract.sym == symbolId && contract.is_valid() &&
         !isContinuous(contract);
}

bool ActiveContractManager::samePair(const MainContractInfo& a, const MainContractInfo& b) {
  return a.top1 == b.top1 && a.top2 == b.top2;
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
