/*
 * Wraps one MongoDB collection. It checks the database and collection names, opens a client whose
 * time-outs default to a few seconds unless the URI sets them, and runs find queries that hand
 * each result document to a callback as a BsonView. The driver is initialised once through the
 * MongoDBInitor singleton, which URI checks and the constructor touch before they call the driver.
 * Queries arrive as libbson documents, or as JSON text parsed into them first.
 */
#include "qnMongoDB/QNMongoDB.h"

#include <memory>
#include <utility>

#include "QNBasic/QNError.h"
#include "QNBasic/QNLog.h"
#include "dfview/MaskNonPrint.h"

namespace qn {
namespace {

// Owns a document parsed from JSON text (bson_t is over-aligned, which unique_ptr would warn about).
class BsonPtr {
 public:
  explicit BsonPtr(bson_t* doc = nullptr) : doc_(doc) {}
  BsonPtr(BsonPtr&& o) noexcept : doc_(o.doc_) { o.doc_ = nullptr; }
  // Swapping hands the target's old document to o, which destroys it when o goes away.
  BsonPtr& operator=(BsonPtr&& o) noexcept {
    std::swap(doc_, o.doc_);
    return *this;
  }
  ~BsonPtr() {
    if (doc_ != nullptr) bson_destroy(doc_);
  }
  bson_t* get() const { return doc_; }

 private:
  bson_t* doc_;
};

// Lets unique_ptr destroy the cursor on every return path of query.
struct CursorDeleter {
  void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};

// ok reports whether parsing succeeded. A failure logs the text together with the parser's
// message.
BsonPtr parseJson(const std::string& text, bool& ok) {
  bson_error_t error;
  BsonPtr doc(bson_new_from_json(reinterpret_cast<const uint8_t*>(text.data()),
                                 static_cast<ssize_t>(text.size()), &error));
  ok = doc.get() != nullptr;
  if (!ok) QN_LOG_ERROR("query: JSON [" << text << "] parse error: " << error.message);
  return doc;
}

// Time-outs of the connection unless the URI sets its own: connecting (the TCP connection and
// the handshake), choosing a server for an operation, and waiting for any one answer.
const std::pair<const char*, int32_t> kDefaultTimeoutsMs[] = {
    {MONGOC_URI_CONNECTTIMEOUTMS, 3000},
    {MONGOC_URI_SERVERSELECTIONTIMEOUTMS, 5000},
    {MONGOC_URI_SOCKETTIMEOUTMS, 10000},
};

// MongoDB's limit on a database name, in bytes.
constexpr size_t kMaxDatabaseNameLen = 63;

// The reason is stored only when why is given. It always returns false, so validators can write
// return refuse(...).
bool refuse(std::string* why, const char* reason) {
  if (why != nullptr) *why = reason;
  return false;
}

}  // namespace

bool QNMongoDB::validDatabaseName(const std::string& name, std::string* why) {
  if (name.empty()) return refuse(why, "empty");
  if (name.find('\0') != std::string::npos) return refuse(why, "holds a NUL byte");
  if (name.size() > kMaxDatabaseNameLen) return refuse(why, "longer than 63 bytes");
  // For example, "prod.db" is refused for its dot.
  if (name.find_first_of("/\\. \"$") != std::string::npos) {
    return refuse(why, "holds one of / \\ . space \" $");
  }
  return true;
}

bool QNMongoDB::validUri(const std::string& uri, std::string* why) {
  if (uri.empty()) return refuse(why, "empty");
  // The driver must be initialised before it parses a URI.
  MongoDBInitor::getInstance();
  bson_error_t error;
  mongoc_uri_t* parsed = mongoc_uri_new_with_error(uri.c_str(), &error);
  if (parsed == nullptr) return refuse(why, "not a connection URI the database client accepts");
  mongoc_uri_destroy(parsed);
  return true;
}

bool QNMongoDB::validCollectionName(const std::string& name, std::string* why) {
  if (name.empty()) return refuse(why, "empty");
  if (name.find('\0') != std::string::npos) return refuse(why, "holds a NUL byte");
  if (name.find('$') != std::string::npos) return refuse(why, "holds $");
  // A name shorter than seven bytes never matches, so "system" alone is accepted.
  if (name.compare(0, 7, "system.") == 0) return refuse(why, "begins with system.");
  return true;
}

std::string BsonView::toJsonStr() const {
  if (doc == nullptr) return "{}";
  // Canonical extended JSON keeps BSON types, for example an int64 as {"$numberLong": ...}. Both a
  // null document and a failed conversion give "{}".
  char* text = bson_as_canonical_extended_json(doc, nullptr);
  if (text == nullptr) return "{}";
  std::string out(text);
  bson_free(text);
  return out;
}

// Unlike findField in BsonQuery, this logs each failure.
bool BsonView::find(const char* path, bson_iter_t& out) const {
  bson_iter_t root;
  if (doc == nullptr || !bson_iter_init(&root, doc)) {
    QN_LOG_ERROR("bson row init fail.");
    return false;
  }
  if (!bson_iter_find_descendant(&root, path, &out)) {
    QN_LOG_ERROR("find node fail in one row. " << path);
    return false;
  }
  return true;
}

MongoDBInitor& MongoDBInitor::getInstance() {
  // The function-local static is built on the first call, and its destructor runs mongoc_cleanup
  // at process exit.
  static MongoDBInitor instance;
  return instance;
}

MongoDBInitor::MongoDBInitor() { mongoc_init(); }

MongoDBInitor::~MongoDBInitor() { mongoc_cleanup(); }

QNMongoDB::QNMongoDB(const std::string& uri, const std::string& dbName,
                     const std::string& collectionName) {
  std::string why;
  if (!validDatabaseName(dbName, &why)) {
    QN_RUNTIME_ERROR("not a valid database name (" << why << "): \"" << io_tools::mask_non_print(dbName) << "\"");
  }
  if (!validCollectionName(collectionName, &why)) {
    QN_RUNTIME_ERROR("not a valid collection name (" << why << "): \""
                                                     << io_tools::mask_non_print(collectionName) << "\"");
  }
  MongoDBInitor::getInstance();
  // A URI the driver refuses skips client creation and is reported just below.
  mongoc_uri_t* parsed = mongoc_uri_new_with_error(uri.c_str(), nullptr);
  if (parsed != nullptr) {
    // The driver's own defaults wait for a server that stopped answering for minutes (a socket
    // read never times out): a run is better refused in seconds. A URI that sets its own keeps it.
    for (const auto& option : kDefaultTimeoutsMs) {
      // A URI that sets connectTimeoutMS=100 keeps 100, while the other two options get 5000 and
      // 10000.
      if (!mongoc_uri_has_option(parsed, option.first)) {
        mongoc_uri_set_option_as_int32(parsed, option.first, option.second);
      }
    }
    client = mongoc_client_new_from_uri(parsed);
    mongoc_uri_destroy(parsed);
  }
  if (client == nullptr) QN_RUNTIME_ERROR("mongoc_client_new failed. uri: " << uri);
  collection = mongoc_client_get_collection(client, dbName.c_str(), collectionName.c_str());
  // A constructor that throws does not run the destructor, so the client is freed here.
  if (collection == nullptr) {
    mongoc_client_destroy(client);
    client = nullptr;
    QN_RUNTIME_ERROR("mongoc_client_get_collection failed. uri: " << uri << ", db: " << dbName
                                                                   << ", collection: "
                                                                   << collectionName);
  }
}

QNMongoDB::~QNMongoDB() {
  // The collection is released before the client it came from.
  if (collection != nullptr) mongoc_collection_destroy(collection);
  if (client != nullptr) mongoc_client_destroy(client);
}

bool QNMongoDB::query(const bson_t* filter, const bson_t* opts, Callback callback) {
  std::unique_ptr<mongoc_cursor_t, CursorDeleter> cursor(
      mongoc_collection_find_with_opts(collection, filter, opts, nullptr));
  if (!cursor) {
    QN_LOG_ERROR("query: mongoc_collection_find_with_opts(create cursor) failed");
    return false;
  }
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) callback(BsonView{doc});
  bson_error_t error;
  // mongoc_cursor_next returns false both at the end and on error, so only this check tells the
  // two apart.
  if (mongoc_cursor_error(cursor.get(), &error)) {
    QN_LOG_ERROR("query: cursor error: " << error.message);
    return false;
  }
  return true;
}

bool QNMongoDB::query(const std::string& filterJson, const std::string& optsJson,
                      Callback callback) {
  // An empty filter is refused, while empty options simply mean none.
  if (filterJson.empty()) {
    QN_LOG_ERROR("query: JSON query input empty string");
    return false;
  }
  bool ok = false;
  BsonPtr filter = parseJson(filterJson, ok);
  if (!ok) return false;
  BsonPtr opts;
  if (!optsJson.empty()) {
    opts = parseJson(optsJson, ok);
    if (!ok) return false;
  }
  // With no options, opts holds a null pointer and the find runs with defaults.
  return query(filter.get(), opts.get(), std::move(callback));
}

}  // namespace qn
