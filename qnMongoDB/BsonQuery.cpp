/*
 * Builds query conditions into libbson documents, reads fields back by dotted path, formats field
 * values for log lines, and turns a failed query into an exception. The append helpers always
 * close every subdocument they open, even when an inner append fails, and report the failure
 * through their result.
 */
#include "qnMongoDB/BsonQuery.h"

#include <algorithm>
#include <iomanip>
#include <sstream>
#include <stdexcept>

namespace qn {

bool appendIn(bson_t* doc, const char* field, const std::vector<std::string>& values) {
  bson_t cond, array;
  if (!bson_append_document_begin(doc, field, -1, &cond)) return false;
  bool ok = bson_append_array_begin(&cond, "$in", -1, &array);
  // Once an append fails, the remaining values are skipped.
  for (size_t i = 0; ok && i < values.size(); ++i) {
    const std::string key = std::to_string(i);
    ok = bson_append_utf8(&array, key.c_str(), -1, values[i].c_str(), -1);
  }
  // The end call comes first in the && so that the array is closed even after a failed element.
  ok = bson_append_array_end(&cond, &array) && ok;
  return bson_append_document_end(doc, &cond) && ok;
}

bool appendTextRange(bson_t* doc, const char* field, const std::string& from,
                     const std::string& to) {
  bson_t cond;
  if (!bson_append_document_begin(doc, field, -1, &cond)) return false;
  // Both bounds are inclusive and are compared as text, for example "2021-01-04" to "2021-01-31".
  bool ok = bson_append_utf8(&cond, "$gte", -1, from.c_str(), -1) &&
            bson_append_utf8(&cond, "$lte", -1, to.c_str(), -1);
  return bson_append_document_end(doc, &cond) && ok;
}

bool findField(const bson_t* doc, const char* path, bson_iter_t& out) {
  bson_iter_t root;
  // A null document, or one that cannot be iterated, counts as a missing field.
  return doc != nullptr && bson_iter_init(&root, doc) && bson_iter_find_descendant(&root, path, &out);
}

FieldFound findText(const bson_t* doc, const char* path, std::string& out) {
  bson_iter_t it;
  if (!findField(doc, path, it)) return FieldFound::kMissing;
  if (!BSON_ITER_HOLDS_UTF8(&it)) return FieldFound::kOtherType;
  uint32_t len = 0;
  const char* text = bson_iter_utf8(&it, &len);
  // The length from the iterator is used, so embedded NUL bytes are kept.
  out.assign(text, len);
  return FieldFound::kValue;
}

std::string valueText(const bson_iter_t& it) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_UTF8: {
      uint32_t len = 0;
      const char* text = bson_iter_utf8(&it, &len);
      // Only the first 60 bytes are shown. A 75-byte text prints as those 60 bytes followed by
      // ...".
      std::string value(text, std::min<uint32_t>(len, 60));
      return "\"" + value + (len > 60 ? "...\"" : "\"");
    }
    case BSON_TYPE_INT32:
      return std::to_string(bson_iter_int32(&it));
    case BSON_TYPE_INT64:
      return std::to_string(bson_iter_int64(&it));
    case BSON_TYPE_DOUBLE: {
      std::ostringstream out;
      out << std::setprecision(15) << bson_iter_double(&it);
      return out.str();
    }
    case BSON_TYPE_BOOL:
      return bson_iter_bool(&it) ? "true" : "false";
    case BSON_TYPE_NULL:
      return "null";
    case BSON_TYPE_ARRAY:
      return "an array";
    case BSON_TYPE_DOCUMENT:
      return "a document";
    default:
      // Other types are named by their numeric BSON type code.
      return "a value of BSON type " + std::to_string(int(bson_iter_type(&it)));
  }
}

void runQuery(QNMongoDB& db, const bson_t* filter, const bson_t* opts,
              const QNMongoDB::Callback& callback) {
  // query logs the cause and returns false. The callback may already have run for documents
  // received before a cursor error.
  if (!db.query(filter, opts, callback)) {
    throw std::runtime_error("reference data query failed");
  }
}

}  // namespace qn
