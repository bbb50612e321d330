// qn::QNMongoDB: one MongoDB client and one collection handle over the MongoDB C driver, used by
// a reference-data holder for the one query it runs in its constructor. The object owns the client
// and the collection; each result document is lent to a callback as a qn::BsonView that is valid
// only during that call. qn::MongoDBInitor initialises the driver once per process.
#pragma once

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <functional>
#include <string>

namespace qn {

// A borrowed, read-only BSON document.
struct BsonView {
  const bson_t* doc = nullptr;

  // The document as canonical extended JSON; "{}" when there is none.
  std::string toJsonStr() const;

  // Finds a dotted key path ("_id.TradeDate" descends into the sub-document "_id"). Logs
  // "bson row init fail." or "find node fail in one row. <path>" and returns false when absent.
  bool find(const char* path, bson_iter_t& out) const;
};

// Initialises the driver at first use and shuts it down at process exit.
class MongoDBInitor {
 public:
  static MongoDBInitor& getInstance();
  ~MongoDBInitor();
  MongoDBInitor(const MongoDBInitor&) = delete;
  MongoDBInitor& operator=(const MongoDBInitor&) = delete;

 private:
  MongoDBInitor();
};

class QNMongoDB {
 public:
  // Whether MongoDB accepts the text as a database or collection name. The driver aborts the
  // process on some names it does not accept (an empty one, for instance), so every name is
  // checked before the driver sees it. When the name is refused, `why` (if given) says why.
  static bool validDatabaseName(const std::string& name, std::string* why = nullptr);
  static bool validCollectionName(const std::string& name, std::string* why = nullptr);
  // Whether the driver accepts the text as a connection URI. `why` (if given) says why not in
  // words of its own: the driver's reason may quote the password the URI carries.
  static bool validUri(const std::string& uri, std::string* why = nullptr);

  // Nothing is sent to the server here; the driver connects at the first query, with the options
  // the URI carries. Connecting, choosing a server and each answer time out after a few seconds
  // unless the URI sets its own connectTimeoutMS, serverSelectionTimeoutMS or socketTimeoutMS.
  // Throws std::runtime_error when the URI or a name is not accepted.
  QNMongoDB(const std::string& uri, const std::string& dbName, const std::string& collection);
  ~QNMongoDB();
  QNMongoDB(const QNMongoDB&) = delete;
  QNMongoDB& operator=(const QNMongoDB&) = delete;

  using Callback = std::function<void(const BsonView&)>;

  // Hands every matching document to callback in server order; true when the cursor ended
  // without error. Connection and server errors are logged and give false after the documents
  // received so far. An exception from the callback passes on to the caller.
  bool query(const bson_t* filter, const bson_t* opts, Callback callback);
  // The same with filter and options as JSON text (options may be empty).
  bool query(const std::string& filterJson, const std::string& optsJson, Callback callback);

 private:
  mongoc_client_t* client = nullptr;
  mongoc_collection_t* collection = nullptr;
};

}  // namespace qn
