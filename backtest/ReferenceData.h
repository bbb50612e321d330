// Pieces shared by the reference-data holders (calendar, sessions, product data, main contracts):
// the day key that their tables are indexed by, and the builders of their MongoDB query documents.
// Everything here is a plain function or a small owner of one BSON document.
#pragma once

#include <bson/bson.h>

#include <string>
#include <vector>

#include "QNBasic/QNDate.h"
#include "qnMongoDB/QNMongoDB.h"

namespace qn {
namespace backtest {

// year * 10000 + month * 100 + day of the date's own calendar fields: 2024-01-05 is 20240105.
inline unsigned dayKey(const qn::date_t& date) {
  return date.year * 10000u + date.month * 100u + date.day;
}

// The local date of a time as the collections store it: "2024-01-05".
std::string dayText(const qn::timeval_t& t);

// Owns one BSON document for the length of a query.
class BsonDoc {
 public:
  BsonDoc() : doc_(bson_new()) {}
  explicit BsonDoc(bson_t* doc) : doc_(doc) {}
  ~BsonDoc() {
    if (doc_ != nullptr) bson_destroy(doc_);
  }
  BsonDoc(const BsonDoc&) = delete;
  BsonDoc& operator=(const BsonDoc&) = delete;
  bson_t* get() const { return doc_; }

 private:
  bson_t* doc_;
};

// Appends {field: {"$in": [values...]}} (array keys "0", "1", ...); false when the document
// cannot take it.
bool appendIn(bson_t* doc, const char* field, const std::vector<std::string>& values);

// Appends {field: {"$gte": from, "$lte": to}}, a text range; false when the document cannot take it.
bool appendTextRange(bson_t* doc, const char* field, const std::string& from, const std::string& to);

// The text of a UTF-8 field found at a dotted path; false, and a logged line when the field is
// missing ("find node fail in one row. <path>"), false without a line when it is of another type.
bool findText(const bson_t* doc, const char* path, std::string& out);

// Runs one reference-data query. A query that fails (server unreachable, cursor error) throws
// instead of leaving the holder silently empty: a run without its calendar or sessions must not
// start as if every day were a holiday.
void runQuery(qn::QNMongoDB& db, const bson_t* filter, const bson_t* opts,
              const qn::QNMongoDB::Callback& callback);

}  // namespace backtest
}  // namespace qn
