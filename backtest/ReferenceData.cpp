/*
 * Turns the collections' date text into day keys and times, and throws when the parsers would
 * silently shift the text. It also collects the faults of loaded documents. textFieldsOf reads the
 * text fields of a query's document and notes the first bad one in a DocumentFaults.
 * DocumentFaults merges repeats by field and fault until report logs one line for each and forgets
 * them.
 */
#include "backtest/ReferenceData.h"

#include <stdexcept>

#include "QNBasic/QNLog.h"
#include "backtest/ConfigValues.h"
#include "qnMongoDB/BsonQuery.h"
#include "qnMongoDB/QNMongoDB.h"
#include "dfview/MaskNonPrint.h"

namespace qn {
namespace backtest {

std::string dayText(const qn::timeval_t& t) { return t.strftime("%Y-%m-%d"); }

unsigned storedDayKey(const std::string& text) {
  const unsigned key = dayKey(qn::date_t::make_date(text));
  // make_date rolls a day no month has over into the next month.
  const std::string why = impossibleTime(text);
  if (!why.empty()) throw std::runtime_error(why);
  return key;
}

qn::timeval_t storedTime(const std::string& text) {
  const qn::timeval_t t = qn::timeval_t::make_time(text);
  const std::string why = undatedTime(text);
  if (!why.empty()) throw std::runtime_error(why);
  return t;
}

void DocumentFaults::note(const std::string& field, const std::string& fault, const std::string& document,
                          const std::string& value, const std::string& action) {
  for (Fault& f : faults_) {
    // Matching is on field and fault only, so a later document just raises the count, and the
    // first document and value stay.
    if (f.field == field && f.fault == fault) {
      ++f.count;
      return;
    }
  }
  faults_.push_back(Fault{field, fault, document, value, action, 1});
}

void DocumentFaults::report() {
  for (const Fault& f : faults_) {
    const std::string value = io_tools::mask_non_print(f.value);
    // The first document is named by its name with its value in parentheses after it, or by
    // whichever of the two is not empty.
    const std::string first = f.document.empty() ? value
                              : value.empty()    ? io_tools::mask_non_print(f.document)
                                                 : io_tools::mask_non_print(f.document) + " (" + value + ")";
    QN_LOG_ERROR(collection_ << ": " << f.field << " " << f.fault << " in " << f.count
                             << (f.count == 1 ? " document" : " documents") << ", the first " << first << ": "
                             << f.action);
  }
  faults_.clear();
}

bool textFieldsOf(const qn::BsonView& view, const std::vector<std::pair<const char*, std::string*>>& fields,
                  const std::string& document, DocumentFaults& faults, const std::string& action) {
  for (const auto& field : fields) {
    const FieldFound found = findText(view.doc, field.first, *field.second);
    if (found == FieldFound::kValue) continue;
    bson_iter_t it;
    const bool missing = found == FieldFound::kMissing;
    // A document without the fields that name it is named by its text.
    std::string name = document;
    if (name.empty()) name = view.toJsonStr().substr(0, 100);
    faults.note(field.first, missing ? "is missing" : "is not text", name,
                missing || !findField(view.doc, field.first, it) ? std::string() : valueText(it), action);
    return false;
  }
  return true;
}

std::string documentName(const std::string& what, const std::string& day) {
  // documentName("", "2021-01-04") gives "of 2021-01-04", and two empty parts give an empty name.
  if (what.empty()) return day.empty() ? std::string() : "of " + day;
  return day.empty() ? what : what + " on " + day;
}

}  // namespace backtest
}  // namespace qn
