/*
 * Loads each configured product's contract multiplier per trading day. The constructor collects
 * the instruments' symbol ids, widens the time span by a margin of days on both sides and runs one
 * query, and onData checks each returned document and files it under its day key and symbol id.
 * Documents with a missing or malformed date, product or multiplier are noted in faults and
 * skipped, and faults are reported once the query is done. The multiplier reader accepts int32,
 * int64, whole-number doubles and text holding a whole number, and gives every other case its own
 * reason.
 */
#include "backtest/SymbolStaticInfo.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include "QNBasic/QNLog.h"
#include "QNBasic/QNSymbol.h"
#include "qnMongoDB/BsonQuery.h"
#include "qnMongoDB/QNMongoDB.h"

namespace qn {
namespace backtest {
namespace {

// These are the whole days the query range reaches past each end of the requested span.
const unsigned long MARGIN_DAYS = 10;

// How a stored multiplier reads. Loaders do not always keep int32: an int64 or a double holding
// a whole number in range is the same multiplier, and so is a text that holds one ("300"), which
// is read with a line. Anything else is not a multiplier.
enum class MultiplierRead { kNumber, kFromText, kNotWholeNumber, kOutOfRange, kTextNotANumber, kNotANumber };

MultiplierRead fromDouble(double v, int32_t& out) {
  // NaN and infinities fail this test as well; 300.0 passes, while 300.5 is kNotWholeNumber.
  if (!std::isfinite(v) || std::trunc(v) != v) return MultiplierRead::kNotWholeNumber;
  // The range is checked before the cast, so 3e10 reads as out of range instead of overflowing
  // int32.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    return MultiplierRead::kOutOfRange;
  }
  out = static_cast<int32_t>(v);
  return MultiplierRead::kNumber;
}

MultiplierRead readMultiplier(const bson_iter_t& it, int32_t& out) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_INT32:
      out = bson_iter_int32(&it);
      return MultiplierRead::kNumber;
    case BSON_TYPE_INT64: {
      const int64_t v = bson_iter_int64(&it);
      // An int64 outside int32, such as 3000000000, is reported as out of range rather than
      // truncated.
      if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
        return MultiplierRead::kOutOfRange;
      }
      out = static_cast<int32_t>(v);
      return MultiplierRead::kNumber;
    }
    case BSON_TYPE_DOUBLE:
      return fromDouble(bson_iter_double(&it), out);
    case BSON_TYPE_UTF8: {
      const char* text = bson_iter_utf8(&it, nullptr);
      char* end = nullptr;
      // errno is cleared so that ERANGE from this strtod can be told apart from a value left by an
      // earlier call.
      errno = 0;
      const double v = std::strtod(text, &end);
      while (end != nullptr && *end == ' ') ++end;
      // Trailing spaces are accepted but nothing else is: "300 " reads, while "300x" and an empty
      // text are kTextNotANumber. Leading whitespace is skipped by strtod itself.
      if (end == text || end == nullptr || *end != '\0' || errno == ERANGE) return MultiplierRead::kTextNotANumber;
      const MultiplierRead r = fromDouble(v, out);
      // A whole number read from text becomes kFromText so the caller notes it, while fromDouble's
      // other results pass through unchanged.
      return r == MultiplierRead::kNumber ? MultiplierRead::kFromText : r;
    }
    default:
      return MultiplierRead::kNotANumber;
  }
}

const char* const SKIPPED = "the document is skipped: the product's multiplier is 0 that day, so are its bars' vwap";

}  // namespace

SymbolStaticInfo::SymbolStaticInfo(const std::string& uri, const std::string& dbName,
                                   const std::string& collection,
                                   const std::set<qn::instrument_t>& instruments,
                                   const qn::timeval_t& start, const qn::timeval_t& end)
    : faults(dbName + "." + collection) {
  // Instruments of one product share a symbol id, so the set keeps each id once; with no
  // instruments, nothing is queried.
  std::set<unsigned> ids;
  for (const qn::instrument_t& instrument : instruments) ids.insert(instrument.sym);
  if (ids.empty()) return;
  try {
    qn::QNMongoDB db(uri, dbName, collection);
    qn::date_t from = qn::date_t(start, qn::date_t::LOCAL).prevDay(MARGIN_DAYS);
    qn::date_t to = qn::date_t(end, qn::date_t::LOCAL).nextDay(MARGIN_DAYS);
    productQuery(db, ids, from.tv, to.tv);
    // Faults are reported only after a query that did not throw.
    faults.report();
  } catch (const std::exception&) {
    // A library must not end its host: the configuration turns this into a failed start-up.
    QN_LOG_ERROR("connect to reference data db failed. " << dbName << "." << collection);
    throw;
  }
}

void SymbolStaticInfo::productQuery(qn::QNMongoDB& db, const std::set<unsigned>& symbolIds,
                                    const qn::timeval_t& from, const qn::timeval_t& to) {
  std::vector<std::string> names;
  // Products are matched by their symbol names, and trade dates by a text range built from the day
  // texts of from and to.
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
  const FieldFound date = findText(view.doc, TRADEDATE_FIELD, tradeDate);
  const FieldFound name = findText(view.doc, PROD_FIELD, product);
  const std::string document = documentName(product, tradeDate);
  bson_iter_t it;
  // Both key fields must hold text. The first one that does not is noted and ends the document,
  // and its stored value is shown only when the field exists.
  for (const auto& field : {std::make_pair(TRADEDATE_FIELD, date), std::make_pair(PROD_FIELD, name)}) {
    if (field.second == FieldFound::kValue) continue;
    const bool missing = field.second == FieldFound::kMissing;
    faults.note(field.first, missing ? "is missing" : "is not text", document,
                missing || !findField(view.doc, field.first, it) ? "" : valueText(it), SKIPPED);
    return;
  }
  if (!findField(view.doc, MULTIPLIER_FIELD, it)) {
    faults.note(MULTIPLIER_FIELD, "is missing", document, "", SKIPPED);
    return;
  }
  // The multiplier starts at 0 and is set only by a successful read.
  SymbolInfo info{0};
  switch (readMultiplier(it, info.multiplier)) {
    case MultiplierRead::kNumber:
      break;
    case MultiplierRead::kFromText:
      // A number stored as text is plainly meant as the number: taken, and said once.
      faults.note(MULTIPLIER_FIELD, "is text", document, valueText(it), "read as its number");
      break;
    case MultiplierRead::kNotWholeNumber:
      faults.note(MULTIPLIER_FIELD, "is not a whole number", document, valueText(it), SKIPPED);
      return;
    case MultiplierRead::kOutOfRange:
      faults.note(MULTIPLIER_FIELD, "is out of range", document, valueText(it), SKIPPED);
      return;
    case MultiplierRead::kTextNotANumber:
      faults.note(MULTIPLIER_FIELD, "is text, not a number", document, valueText(it), SKIPPED);
      return;
    case MultiplierRead::kNotANumber:
      faults.note(MULTIPLIER_FIELD, "is not a number", document, valueText(it), SKIPPED);
      return;
  }
  // A read that succeeds but gives 0 or less, such as -5, is skipped like an unreadable one.
  if (info.multiplier <= 0) {
    faults.note(MULTIPLIER_FIELD, "is not above 0", document, valueText(it), SKIPPED);
    return;
  }
  unsigned key = 0;
  // storedDayKey throws on a date text it cannot read; the field is looked up again only to show
  // its value in the note.
  try {
    key = storedDayKey(tradeDate);
  } catch (const std::exception&) {
    findField(view.doc, TRADEDATE_FIELD, it);
    faults.note(TRADEDATE_FIELD, "is not a date", document, valueText(it), SKIPPED);
    return;
  }
  // emplace keeps the first document for a product and day, and a later duplicate is dropped
  // without a note.
  symbolInfoTable[key].emplace(qn::stringToSym(product), info);
}

}  // namespace backtest
}  // namespace qn
