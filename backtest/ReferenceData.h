// Pieces shared by the reference-data holders (calendar, sessions, product data, main contracts)
// and the date walks of the engine: the day key that their tables are indexed by and the date
// text the collections store. The query builders are in qnMongoDB/BsonQuery.h.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "QNBasic/QNDate.h"
#include "QNBasic/QNTime.h"

namespace qn {
struct BsonView;  // a document of a query's result (qnMongoDB/QNMongoDB.h)

namespace backtest {

// year * 10000 + month * 100 + day of the date's own calendar fields: 2024-01-05 is 20240105.
inline unsigned dayKey(const qn::date_t& date) {
  return date.year * 10000u + date.month * 100u + date.day;
}

// The local date of a time as the collections store it: "2024-01-05".
std::string dayText(const qn::timeval_t& t);

// The day key of a date as a collection stores it ("2024-01-05", a time may follow). Throws
// std::runtime_error when the text is no date, or names a day no month has ("2024-02-30", which
// the time parser would carry over into March).
unsigned storedDayKey(const std::string& text);

// The moment a collection stores as a date and a time ("2024-01-05 21:00:00"). Throws
// std::runtime_error when the text is none, is a time of day alone (which the time parser would
// date today) or names a day no month has. A time of day past 23:59:59 is read over into the
// next day, as night sessions are sometimes written ("2024-01-05 25:00:00").
qn::timeval_t storedTime(const std::string& text);

// The faults of one collection's documents, counted while it loads and named once after: one
// error line per field and fault, with the first document that has it, how many have it and what
// the engine does with them. A collection of many bad documents gives a few lines, not one each.
class DocumentFaults {
 public:
  // collection: "<db>.<collection>", as the lines name it.
  explicit DocumentFaults(std::string collection) : collection_(std::move(collection)) {}

  // field: "Multiplier"; fault: "is text"; document: "FUT_CFFEX_IF on 2021-01-04"; value: the
  // field's value as valueText gives it ("" for none); action: what the engine does with it.
  void note(const std::string& field, const std::string& fault, const std::string& document,
            const std::string& value, const std::string& action);
  // Logs one line per field and fault, in the order they were first met, and forgets them.
  void report();

 private:
  struct Fault {
    std::string field, fault, document, value, action;
    size_t count;
  };
  std::string collection_;
  std::vector<Fault> faults_;
};

// A document as the lines name it: "FUT_CFFEX_IF on 2021-01-04", or the parts it has.
std::string documentName(const std::string& what, const std::string& day);

// Whether each field (a dotted path) holds text, read into its string in order; the first that
// is missing or of another type is noted in faults with action, and the answer is false.
bool textFieldsOf(const qn::BsonView& view, const std::vector<std::pair<const char*, std::string*>>& fields,
                  const std::string& document, DocumentFaults& faults, const std::string& action);

}  // namespace backtest
}  // namespace qn
