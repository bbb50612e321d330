// The database fixture of the test programs: one in-memory MongoDB-compatible server per test
// program (tools/mongo-server, fetched by scripts/setup.d/mongo.sh), started at first use on a free
// port of 127.0.0.1 and stopped when the program exits. Tests fill collections from small files of
// extended JSON documents through the reference-data loader (tools/mongo-load).
#pragma once

#include <string>
#include <sys/types.h>

namespace qnbt::test {

class MongoServer {
 public:
  // The running server, started on the first call; throws std::runtime_error when it cannot start
  // (for example when scripts/setup.sh has not fetched it).
  static MongoServer& instance();

  // "mongodb://127.0.0.1:<port>".
  const std::string& uri() const { return uri_; }

  // Replaces the documents of db.collection with those of a file of extended JSON documents
  // (canonical form keeps BSON types exact). Throws std::runtime_error when the loader fails.
  void load(const std::string& db, const std::string& collection, const std::string& path) const;

  // The same with the documents given as text (written to a temporary file first).
  void loadText(const std::string& db, const std::string& collection, const std::string& docs) const;

  MongoServer(const MongoServer&) = delete;
  MongoServer& operator=(const MongoServer&) = delete;
  ~MongoServer();

 private:
  MongoServer();
  void stop();

  pid_t pid_ = -1;
  int stdinFd_ = -1;  // closing it tells the server to shut down
  std::string uri_;
};

// A URI of the local machine on which no server listens, with a short server-selection time-out,
// for the tests of an unreachable database.
std::string unreachableMongoUri();

}  // namespace qnbt::test
