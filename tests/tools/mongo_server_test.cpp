// The tests' database fixture (tools/mongo-server behind tests/support/mongo_server.h): a shared
// server that an earlier test killed or stopped is noticed and replaced, with the collections
// loaded into it, before the next test uses it; a server of a test's own leaves it alone.
#include "support/mongo_server.h"

#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qnMongoDB/QNMongoDB.h"

namespace {

using qnbt::test::MongoServer;

const char* const kDb = "mongo_server_test";

// The trading days in the calendar collection of uri, in server order.
std::vector<std::string> days(const std::string& uri) {
  std::vector<std::string> out;
  qn::QNMongoDB db(uri, kDb, "calendar");
  db.query("{}", R"({"sort": {"trading_day": 1}, "projection": {"_id": 0}})", [&](const qn::BsonView& v) { out.push_back(v.toJsonStr()); });
  return out;
}

const std::vector<std::string> kDays = {R"({ "trading_day" : "2024-01-02" })", R"({ "trading_day" : "2024-01-03" })"};

struct Breakage {
  const char* name;
  int signal;          // sent to the shared server between two tests
  const char* logged;  // what the replacement line says of the old server (the JVM ends on SIGTERM with 128 + 15)
};

class SharedServer : public testing::TestWithParam<Breakage> {};

TEST_P(SharedServer, BrokenServerIsReplacedWithItsCollectionsBeforeTheNextTest) {
  const Breakage& b = GetParam();
  MongoServer* first = nullptr;
  ASSERT_NO_THROW(first = &MongoServer::instance());
  first->loadText(kDb, "calendar", "{\"trading_day\": \"2024-01-03\"}\n{\"trading_day\": \"2024-01-02\"}\n");
  ASSERT_EQ(days(first->uri()), kDays);
  const std::string oldUri = first->uri();
  const pid_t oldPid = first->pid();
  const int starts = MongoServer::startCount();

  ASSERT_EQ(kill(oldPid, b.signal), 0);
  // Until the signal has taken effect (left for the fixture to reap).
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(oldPid), &info, (b.signal == SIGSTOP ? WSTOPPED : WEXITED) | WNOWAIT), 0);
  // The check the fixture makes before every test.
  testing::internal::CaptureStderr();
  MongoServer* next = nullptr;
  EXPECT_NO_THROW(next = &MongoServer::instance());
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(next, nullptr);

  EXPECT_EQ(MongoServer::startCount(), starts + 1);
  EXPECT_NE(next->pid(), oldPid);
  EXPECT_NE(next->uri(), oldUri);
  EXPECT_EQ(next->fault(), "");
  EXPECT_NE(err.find("mongo test server: the shared server " + oldUri + " (pid " + std::to_string(oldPid) + ") " +
                     b.logged),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("starting a new one"), std::string::npos) << err;
  EXPECT_EQ(days(next->uri()), kDays);
  // A working server is kept.
  EXPECT_EQ(&MongoServer::instance(), next);
  EXPECT_EQ(MongoServer::startCount(), starts + 1);
}

INSTANTIATE_TEST_SUITE_P(Breakages, SharedServer,
                         testing::Values(Breakage{"Killed", SIGKILL, "was killed by signal 9"},
                                         Breakage{"Stopped", SIGSTOP, "is stopped"},
                                         Breakage{"Terminated", SIGTERM, "has exited with status 143"}),
                         [](const testing::TestParamInfo<Breakage>& i) { return std::string(i.param.name); });

TEST(OwnServer, PausingItLeavesTheSharedServerServing) {
  MongoServer* shared = nullptr;
  ASSERT_NO_THROW(shared = &MongoServer::instance());
  const int starts = MongoServer::startCount();
  {
    std::unique_ptr<MongoServer> own;
    ASSERT_NO_THROW(own = MongoServer::startOwn());
    EXPECT_NE(own->uri(), shared->uri());
    EXPECT_EQ(MongoServer::startCount(), starts);
    own->loadText(kDb, "calendar", "{\"trading_day\": \"2024-01-02\"}\n");
    own->pause();
    EXPECT_EQ(own->fault(), "is stopped");
    EXPECT_EQ(shared->fault(), "");
  }  // a paused server of one's own is stopped all the same
  EXPECT_EQ(&MongoServer::instance(), shared);
  EXPECT_EQ(MongoServer::startCount(), starts);
}

}  // namespace
