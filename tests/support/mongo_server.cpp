/*
 * Runs the MongoDB-compatible test server as a child Java process and keeps one shared instance
 * per test program. The constructor spawns the launcher with pipes on its standard input and
 * output, reads the port from its first output line and waits until that port accepts connections.
 * Closing the input pipe in stop() asks the launcher to exit. instance() hands out the shared
 * server, checks it with fault() and rebuilds a failed one from the texts kept in loaded_; a
 * listener calls it before each test, and an environment calls shutdown() at the end. PausingProxy
 * relays one connection at a time on its own thread and pauses the server after the first full
 * answer.
 */
#include "mongo_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace qnbt::test {
namespace {

// Bounds only the wait for the launcher's first line; the later port check in waitForPort has its
// own limit.
constexpr int kStartTimeoutMs = 60000;

std::runtime_error failure(const std::string& what) {
  return std::runtime_error("mongo test server: " + what);
}

// Runs argv, waits for it and returns its exit status (-1 when it could not run).
int runProgram(const std::vector<std::string>& args) {
  // The argument strings must outlive the spawn, since argv only points into them.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  // A signal arriving during the wait returns EINTR, so the wait is retried; any other error
  // counts as not having run.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads the launcher's first line ("listening 127.0.0.1:<port>") within the start time-out.
std::string readFirstLine(int fd) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  for (;;) {
    // The time left is recomputed on each pass, so repeated short polls and reads together never
    // exceed the 60 s from the first call.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) throw failure("no answer from the server within 60 s");
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    // A poll that timed out loops back and throws at the deadline check above.
    if (r <= 0) continue;
    char c;
    // Reads one byte at a time, so nothing after the newline is taken from the pipe.
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of file before a newline means the launcher closed its output, usually because it
    // exited.
    if (n <= 0) throw failure("the server ended before listening (is Java installed?)");
    if (c == '\n') return line;
    line += c;
  }
}

bool acceptsConnections(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(s);
  return ok;
}

// Waits until the port accepts connections.
void waitForPort(int port) {
  // 200 tries 50 ms apart give the port about 10 s to open after the launcher has announced it.
  for (int i = 0; i < 200; ++i) {
    if (acceptsConnections(port)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw failure("port " + std::to_string(port) + " does not accept connections");
}

}  // namespace

namespace {

// The program's shared server: started by the first test that needs it, replaced when it no
// longer serves, stopped by the environment below when the program's tests are over. A server
// that failed to start is not tried again: every later test fails at once with the same error.
std::unique_ptr<MongoServer> gServer;
// Set once a start fails; while the shared server is missing, instance() throws this text again
// without trying to start one.
std::string gStartError;

// Checks the shared server before each test, so a test that finds it broken by an earlier one
// gets a working replacement even when it only holds the server's address.
class MongoServerCheck : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override {
    // Only a server that already exists is checked, so the listener never starts the first one.
    if (!gServer) return;
    try {
      MongoServer::instance();
    } catch (const std::exception&) {
      // instance() said why on standard error and says it again to whoever calls it next.
    }
  }
};

class MongoServerEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { MongoServer::shutdown(); }
};

::testing::Environment* const gEnvironment = ::testing::AddGlobalTestEnvironment(new MongoServerEnvironment);

// The listener is registered during static initialisation, before any test runs; GoogleTest takes
// ownership of it, as it does of the environment above.
const bool gCheckInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new MongoServerCheck);
  return true;
}();

}  // namespace

MongoServer& MongoServer::instance() {
  if (gServer) {
    // The pid is read first because fault() may reap the process and reset pid_ to -1.
    const pid_t pid = gServer->pid();
    const std::string fault = gServer->fault();
    if (fault.empty()) return *gServer;
    std::fprintf(stderr, "mongo test server: the shared server %s (pid %d) %s; starting a new one with the %zu collections loaded into it\n",
                 gServer->uri().c_str(), static_cast<int>(pid), fault.c_str(), gServer->loaded_.size());
    std::fflush(stderr);
    // The old server is kept alive until the end of this scope, because its loaded_ map feeds the
    // replacement; its destructor then stops what is left of it.
    std::unique_ptr<MongoServer> old = std::move(gServer);
    try {
      gServer.reset(new MongoServer());
      ++startCount_;
      for (const auto& entry : old->loaded_) {
        // The key is "db.collection" and db is stored beside it, so the collection name is the
        // rest of the key after db and one dot: "ref.ticks" with db "ref" gives "ticks".
        gServer->loadText(entry.second.first, entry.first.substr(entry.second.first.size() + 1), entry.second.second);
      }
    } catch (const std::exception& e) {
      // A failed replacement leaves no shared server and records the error, so every later call
      // throws at once.
      gServer.reset();
      gStartError = std::string("replacing the shared server failed: ") + e.what();
      std::fprintf(stderr, "mongo test server: %s\n", gStartError.c_str());
      throw std::runtime_error(gStartError);
    }
    return *gServer;
  }
  if (!gStartError.empty()) throw std::runtime_error(gStartError);
  try {
    gServer.reset(new MongoServer());
  } catch (const std::exception& e) {
    gStartError = e.what();
    throw;
  }
  ++startCount_;
  return *gServer;
}

std::unique_ptr<MongoServer> MongoServer::startOwn() { return std::unique_ptr<MongoServer>(new MongoServer()); }

void MongoServer::shutdown() { gServer.reset(); }

int MongoServer::startCount_ = 0;

// A constructor that throws runs no destructor, so each failure path below closes its own
// descriptors and calls stop() itself.
MongoServer::MongoServer() {
  const std::string deps = std::string(QNBT_SOURCE_DIR) + "/.deps/mongo-server";
  if (access((deps + "/classes/MongoServerLauncher.class").c_str(), R_OK) != 0) {
    throw failure("not installed in " + deps + "; run scripts/setup.sh");
  }
  int in[2], out[2];
  // O_CLOEXEC keeps these pipe ends out of other programs started later; the dup2 actions give the
  // child its own standard input and output without the flag.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw failure("pipe failed");

  // The launcher is given 0 for its port; the port it actually listens on is read from its first
  // line.
  std::vector<std::string> args = {"java", "-Xmx256m", "-XX:+UseSerialGC",
                                   "-XX:TieredStopAtLevel=1", "-cp",
                                   deps + "/lib/*:" + deps + "/classes", "MongoServerLauncher", "0"};
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  int rc = posix_spawnp(&pid_, "java", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Each parent closes the child's ends, so end of file on out[0] shows that the launcher's output
  // has closed.
  close(in[0]);
  close(out[1]);
  stdinFd_ = in[1];
  if (rc != 0) {
    close(out[0]);
    close(stdinFd_);
    pid_ = -1;
    throw failure(std::string("cannot start java: ") + std::strerror(rc));
  }
  std::string line;
  try {
    line = readFirstLine(out[0]);
  } catch (...) {
    close(out[0]);
    stop();
    throw;
  }
  close(out[0]);
  auto colon = line.rfind(':');
  int port = colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
  if (line.rfind("listening ", 0) != 0 || port <= 0) {
    stop();
    throw failure("unexpected first line: " + line);
  }
  waitForPort(port);
  uri_ = "mongodb://127.0.0.1:" + std::to_string(port);
}

MongoServer::~MongoServer() { stop(); }

// Checks in order: no process, a stopped process, a process that has ended, and a port that
// refuses connections.
std::string MongoServer::fault() {
  if (pid_ <= 0) return "has exited";
  // A stopped server still accepts connections (the kernel completes them) but answers nothing.
  std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name in /proc/<pid>/stat is in parentheses and may itself contain ')', so the
  // state letter is read two characters after the last one; an unreadable file yields 'X'.
  const size_t paren = text.rfind(')');
  const char state = paren != std::string::npos && paren + 2 < text.size() ? text[paren + 2] : 'X';
  if (state == 'T' || state == 't') return "is stopped";
  int status = 0;
  // A dead server is reaped at once; a living one is left alone.
  if (waitpid(pid_, &status, state == 'Z' || state == 'X' ? 0 : WNOHANG) == pid_) {
    pid_ = -1;
    if (WIFSIGNALED(status)) return std::string("was killed by signal ") + std::to_string(WTERMSIG(status));
    return "has exited with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  // The port is taken back from the uri_ built by the constructor.
  const int port = std::atoi(uri_.c_str() + uri_.rfind(':') + 1);
  if (!acceptsConnections(port)) return "refuses connections";
  return "";
}

void MongoServer::stop() {
  // Closing standard input first is what asks the launcher to exit; stdinFd_ is set to -1 so a
  // second stop() does not close it again.
  if (stdinFd_ >= 0) close(stdinFd_);
  stdinFd_ = -1;
  if (pid_ <= 0) return;
  // A paused server must run again to read the end of its input.
  kill(pid_, SIGCONT);
  // The launcher exits when its standard input closes; give it a moment, then insist.
  int status;
  // 100 checks 20 ms apart give the launcher about 2 s before SIGKILL.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

void MongoServer::load(const std::string& db, const std::string& collection,
                       const std::string& path) const {
  const std::string loader = std::string(QNBT_BINARY_DIR) + "/tools/qnbt_mongo_load";
  // --drop makes the loader replace the collection rather than add to it.
  int rc = runProgram({loader, "--drop", uri_, db, collection, path});
  if (rc != 0) {
    throw failure("loading " + path + " into " + db + "." + collection + " failed (status " +
                  std::to_string(rc) + ")");
  }
  // Kept as text: the file may be a test's temporary one, gone when a replacement needs it.
  std::ifstream f(path);
  // The file is read again after the loader succeeds, so only collections that loaded are replayed
  // into a replacement.
  record(db, collection, std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>()));
}

void MongoServer::record(const std::string& db, const std::string& collection, std::string docs) const {
  // A later load of the same db.collection overwrites the entry, as the loader's --drop does on
  // the server.
  loaded_[db + "." + collection] = std::make_pair(db, std::move(docs));
}

void MongoServer::loadText(const std::string& db, const std::string& collection,
                           const std::string& docs) const {
  // mkstemp creates the file under a unique name; the descriptor is closed and the file reopened
  // as a stream.
  char path[] = "/tmp/qnbt-mongo-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) throw failure("cannot create a temporary file");
  close(fd);
  {
    std::ofstream f(path);
    f << docs;
  }
  // The temporary file is removed whether the load succeeds or throws.
  try {
    load(db, collection, path);
  } catch (...) {
    unlink(path);
    throw;
  }
  unlink(path);
}

void MongoServer::pause() const {
  if (kill(pid_, SIGSTOP) != 0) throw failure("cannot stop the server");
  // Every thread of the server has stopped once the stop is reported.
  int status = 0;
  // WUNTRACED returns once the stop is reported; the loop only retries after EINTR.
  while (waitpid(pid_, &status, WUNTRACED) < 0 && errno == EINTR) {
  }
}

void MongoServer::resume() const {
  if (kill(pid_, SIGCONT) != 0) throw failure("cannot resume the server");
}

PausingProxy::PausingProxy(const MongoServer& server) : server_(server) {
  serverPort_ = std::atoi(server.uri().c_str() + server.uri().rfind(':') + 1);
  listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding port 0 lets the kernel pick a free port, which getsockname then reads back.
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd_, 8) != 0 || getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listenFd_ >= 0) close(listenFd_);
    throw failure("proxy cannot listen");
  }
  uri_ = "mongodb://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // The thread starts last, once every field it reads has been set.
  thread_ = std::thread([this] { serve(); });
}

PausingProxy::~PausingProxy() {
  // serve and relay poll with 100 ms time-outs and check stop_, so join returns shortly after
  // this.
  stop_ = true;
  thread_.join();
  close(listenFd_);
  // The server is resumed so that its owner can still talk to it or stop it.
  if (paused_) server_.resume();
}

void PausingProxy::serve() {
  // Connections are served one after another; a second client waits in the listen queue until the
  // current relay ends.
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const int client = accept(listenFd_, nullptr, nullptr);
    if (client < 0) continue;
    relay(client);
    close(client);
  }
}

void PausingProxy::relay(int client) {
  const int upstream = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(serverPort_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (upstream < 0 || connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (upstream >= 0) close(upstream);
    return;
  }
  // Every wire-protocol message starts with its whole length, 32 bits little-endian.
  std::vector<unsigned char> answer;
  char buf[65536];
  while (!stop_) {
    pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    if (poll(p, 2, 100) <= 0) continue;
    // Any event counts, including a hang-up; read then returns 0 and the relay ends.
    if (p[0].revents != 0) {
      const ssize_t n = read(client, buf, sizeof buf);
      if (n <= 0 || write(upstream, buf, size_t(n)) != n) break;
    }
    if (p[1].revents != 0) {
      const ssize_t n = read(upstream, buf, sizeof buf);
      if (n <= 0 || write(client, buf, size_t(n)) != n) break;
      // Only the server's replies before the first pause are collected; paused_ is never reset, so
      // the server is paused at most once per proxy.
      if (!paused_) {
        answer.insert(answer.end(), buf, buf + n);
        if (answer.size() >= 4) {
          // The first four bytes give the length of the whole message, least significant first:
          // bytes 0x10 0x01 0x00 0x00 give 272.
          const uint32_t length = answer[0] | answer[1] << 8 | answer[2] << 16 | uint32_t(answer[3]) << 24;
          // Once the first answer has arrived in full, the server is paused before any further
          // request can be answered.
          if (answer.size() >= length) {
            server_.pause();
            paused_ = true;
          }
        }
      }
    }
  }
  close(upstream);
}

std::string unreachableMongoUri() {
  // Bind a port and close it again: nothing listens there for the next moment.
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 1 is the fallback when no port could be bound.
  int port = 1;
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(s);
  // The 300 ms server-selection time-out makes a client give up quickly instead of waiting for its
  // default.
  return "mongodb://127.0.0.1:" + std::to_string(port) + "/?serverSelectionTimeoutMS=300";
}

}  // namespace qnbt::test
