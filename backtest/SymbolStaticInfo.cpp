#include "backtest/SymbolStaticInfo.h"

#include <cmath>
#include <exception>
#include <limits>
#include <vector>

#include "QNBasic/QNLog.h"
#include "QNBasic/QNSymbol.h"
#include "qnMongoDB/BsonQuery.h"
#include "qnMongoDB/QNMongoDB.h"

namespace qn {
namespace backtest {
namespace {

const unsigned long MARGIN_DAYS = 10;

// The multiplier as a 32-bit integer. Loaders do not always keep int32: an int64 or a double
// holding a whole number in range is the same multiplier. Anything else is not a multiplier.
bool readMultiplier(const bson_iter_t& it, int32_t& out) {
  constexpr int64_t lo = std::numeric_limits<int32_t>::min();
  constexpr int64_t hi = std::numeric_limits<int32_t>::max();
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_INT32:
      out = bson_iter_int32(&it);
      return true;
    case BSON_TYPE_INT64: {
      int64_t v = bson_iter_int64(&it);
      if (v < lo || v > hi) return false;
      out = static_cast<int32_t>(v);
      return true;
    }
    case BSON_TYPE_DOUBLE: {
      double v = bson_iter_double(&it);
      if (!std::isfinite(v) || std::trunc(v) != v || v < lo || v > hi) return false;
      out = static_cast<int32_t>(v);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

SymbolStaticInfo::SymbolStaticInfo(const std::string& uri, const std::string& dbName,
                                   const std::string& collection,
                                   const std::set<qn::instrument_t>& instruments,
                                   const qn::timeval_t& start, const qn::timeval_t& end) {
  std::set<unsigned> ids;
  for (const qn::instrument_t& instrument : instruments) ids.insert(instrument.sym);
  if (ids.empty()) return;
  try {
    qn::QNMongoDB db(uri, dbName, collection);
    qn::date_t from = qn::date_t(start, qn::date_t::LOCAL).prevDay(MARGIN_DAYS);
    qn::date_t to = qn::date_t(end, qn::date_t::LOCAL).nextDay(MARGIN_DAYS);
    productQuery(db, ids, from.tv, to.tv);
  } catch (const std::exception&) {
    // A library must not end its host: the configuration turns this into a failed start-up.
    QN_LOG_ERROR("connect to reference data db failed. " << dbName << "." << collection);
    throw;
  }
}

void SymbolStaticInfo::productQuery(qn::QNMongoDB& db, const std::set<unsigned>& symbolIds,
                                    const qn::timeval_t& from, const qn::timeval_t& to) {
  std::vector<std::string> names;
  for (unsigned id : symbolIds) names.push_back(qn::symToString(id));
  BsonDoc filter;
  appendIn(filter.get(), PROD_FIELD, names);
  appendTextRange(filter.get(), TRADEDATE_FIELD, dayText(from), dayText(to));
  BsonDoc opts(BCON_NEW("projection", "{", ID_FIELD, BCON_INT32(1), MULTIPLIER_FIELD,
                        BCON_INT32(1), "}"));
  runQuery(db, filter.get(), opts.get(), [this](const qn::BsonView& view) { onData(view); });
}

void SymbolStaticInfo::onData(const qn::BsonView& view) {
  std::string tradeDate, product;
  bson_iter_t multiplier;
  if (!findText(view.doc, TRADEDATE_FIELD, tradeDate) || !findText(view.doc, PROD_FIELD, product) ||
      !view.find(MULTIPLIER_FIELD, multiplier)) {
    return;
  }
  SymbolInfo info{0};
  if (!readMultiplier(multiplier, info.multiplier)) return;
  unsigned key = 0;
  try {
    key = dayKey(qn::date_t::make_date(tradeDate));
  } catch (const std::exception& e) {
    QN_LOG_ERROR("skip bad product document " << view.toJsonStr() << ": " << e.what());
    return;
  }
  symbolInfoTable[key].emplace(qn::stringToSym(product), info);
}

}  // namespace backtest
}  // namespace qn
