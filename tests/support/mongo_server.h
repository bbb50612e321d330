// The database fixture of the test programs: one in-memory MongoDB-compatible server per test
// program (tools/mongo-server, fetched by scripts/setup.d/mongo.sh), started by the first test
// that needs it on a free port of 127.0.0.1 and stopped by a GoogleTest environment when the
// program's tests are over. Tests fill collections from small files of extended JSON documents
// through the reference-data loader (tools/mongo-load). Each fixture keeps its documents in a
// database of its own, loaded once per server and only read after that, so tests sharing the
// server do not depend on one another or on their order.
//
// The shared server is checked before every test and at every instance() call: one that has
// exited, is stopped or refuses connections is replaced (with a line on standard error) by a
// new one holding every collection loaded into the old, so one test that breaks it cannot take
// the program's later tests down. A test that pauses, cuts or kills a database starts a server
// of its own (startOwn()) and never touches the shared one.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <thread>

namespace qnbt::test {

class MongoServer {
 public:
  // The running shared server, started on the first call and replaced when it no longer serves;
  // throws std::runtime_error when it cannot start (for example when scripts/setup.sh has not
  // fetched it), then and at every later call.
  static MongoServer& instance();

  // A server of the caller's own, empty, stopped when the pointer goes: for tests that pause, cut
  // or kill their database. Throws std::runtime_error when it cannot start.
  static std::unique_ptr<MongoServer> startOwn();

  // Stops the shared server (the environment does so after the last test); the next instance()
  // starts a new one.
  static void shutdown();

  // How many shared servers this program has started, replacements included.
  static int startCount() { return startCount_; }

  // "mongodb://127.0.0.1:<port>".
  const std::string& uri() const { return uri_; }

  // The server's process.
  pid_t pid() const { return pid_; }

  // Why this server no longer serves ("has exited", "is stopped", "refuses connections"), or an
  // empty text while it does.
  std::string fault();

  // Replaces the documents of db.collection with those of a file of extended JSON documents
  // (canonical form keeps BSON types exact). Throws std::runtime_error when the loader fails.
  void load(const std::string& db, const std::string& collection, const std::string& path) const;

  // The same with the documents given as text (written to a temporary file first).
  void loadText(const std::string& db, const std::string& collection, const std::string& docs) const;

  // Stops the server process (SIGSTOP) so that it accepts connections but answers nothing, and
  // lets it go on again (SIGCONT).
  void pause() const;
  void resume() const;

  MongoServer(const MongoServer&) = delete;
  MongoServer& operator=(const MongoServer&) = delete;
  ~MongoServer();

 private:
  MongoServer();
  void stop();
  void record(const std::string& db, const std::string& collection, std::string docs) const;

  static int startCount_;

  pid_t pid_ = -1;
  int stdinFd_ = -1;  // closing it tells the server to shut down
  std::string uri_;
  // Every collection loaded, by "db.collection": what a replacement of this server is given.
  mutable std::map<std::string, std::pair<std::string, std::string>> loaded_;
};

// A database that stops answering in the middle of a conversation: a TCP relay in front of a
// test server that pauses the server right after relaying its first answer on a connection
// (the connection handshake), so that whichever request comes next never gets one. The
// destructor resumes the server. One connection at a time, as the reference-data holders use
// them. Give it a server of the test's own (MongoServer::startOwn()), never the shared one.
class PausingProxy {
 public:
  explicit PausingProxy(const MongoServer& server);
  ~PausingProxy();
  PausingProxy(const PausingProxy&) = delete;
  PausingProxy& operator=(const PausingProxy&) = delete;

  // "mongodb://127.0.0.1:<proxy port>".
  const std::string& uri() const { return uri_; }
  bool paused() const { return paused_; }

 private:
  void serve();
  void relay(int client);

  const MongoServer& server_;
  int listenFd_ = -1;
  int serverPort_ = 0;
  std::string uri_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::thread thread_;
};

// A URI of the local machine on which no server listens, with a short server-selection time-out,
// for the tests of an unreachable database.
std::string unreachableMongoUri();

}  // namespace qnbt::test
