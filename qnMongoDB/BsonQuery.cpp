#include "qnMongoDB/BsonQuery.h"

#include <stdexcept>

namespace qn {

bool appendIn(bson_t* doc, const char* field, const std::vector<std::string>& values) {
  bson_t cond, array;
  if (!bson_append_document_begin(doc, field, -1, &cond)) return false;
  bool ok = bson_append_array_begin(&cond, "$in", -1, &array);
  for (size_t i = 0; ok && i < values.size(); ++i) {
    const std::string key = std::to_string(i);
    ok = bson_append_utf8(&array, key.c_str(), -1, values[i].c_str(), -1);
  }
  ok = bson_append_array_end(&cond, &array) && ok;
  return bson_append_document_end(doc, &cond) && ok;
}

bool appendTextRange(bson_t* doc, const char* field, const std::string& from,
                     const std::string& to) {
  bson_t cond;
  if (!bson_append_document_begin(doc, field, -1, &cond)) return false;
  bool ok = bson_append_utf8(&cond, "$gte", -1, from.c_str(), -1) &&
            bson_append_utf8(&cond, "$lte", -1, to.c_str(), -1);
  return bson_append_document_end(doc, &cond) && ok;
}

bool findText(const bson_t* doc, const char* path, std::string& out) {
  bson_iter_t it;
  if (!BsonView{doc}.find(path, it) || !BSON_ITER_HOLDS_UTF8(&it)) return false;
  uint32_t len = 0;
  const char* text = bson_iter_utf8(&it, &len);
  out.assign(text, len);
  return true;
}

void runQuery(QNMongoDB& db, const bson_t* filter, const bson_t* opts,
              const QNMongoDB::Callback& callback) {
  if (!db.query(filter, opts, callback)) {
    throw std::runtime_error("reference data query failed");
  }
}

}  // namespace qn
