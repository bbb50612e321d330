// Builders of the query documents the reference-data holders send (calendar, sessions, product
// data, main contracts), the reader of their text fields, and the query call they share. Only
// the holders' source files use these: no header outside this directory names a driver type.
#pragma once

#include <bson/bson.h>

#include <string>
#include <vector>

#include "qnMongoDB/QNMongoDB.h"

namespace qn {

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

// What the lookup of one field of a document found. The holders count what is missing or of
// another type and name it once per collection, so the lookups log nothing themselves.
enum class FieldFound { kValue, kMissing, kOtherType };

// The field at a dotted path ("_id.TradeDate" descends into "_id"); false when it is absent.
bool findField(const bson_t* doc, const char* path, bson_iter_t& out);

// The text of a UTF-8 field found at a dotted path, with what was found.
FieldFound findText(const bson_t* doc, const char* path, std::string& out);

// The value of a field as a line names it: a text in quotes, a number, or its kind ("an array").
std::string valueText(const bson_iter_t& it);

// Runs one reference-data query. A query that fails (server unreachable, cursor error) throws
// instead of leaving the holder silently empty: a run without its calendar or sessions must not
// start as if every day were a holiday.
void runQuery(QNMongoDB& db, const bson_t* filter, const bson_t* opts,
              const QNMongoDB::Callback& callback);

}  // namespace qn
