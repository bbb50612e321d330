// The reference-data loader's command line: asked for help it shows its usage and succeeds, as
// the test-data writer does; a command line it cannot use shows the usage and fails.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

struct Outcome {
  int status = -1;
  std::string out;  // standard output alone: the usage of a help request belongs there
};

Outcome run(const std::string& arguments) {
  const std::string tool = std::string(QNBT_BINARY_DIR) + "/tools/qnbt_mongo_load";
  Outcome o;
  FILE* p = popen(("'" + tool + "' " + arguments + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return o;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) o.out.append(buf, n);
  const int raw = pclose(p);
  o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return o;
}

TEST(MongoLoad, HelpShowsTheUsageAndSucceeds) {
  struct Case {
    const char* arguments;
    int status;
    bool usageOnStdout;
  } cases[] = {
      {"--help", 0, true},
      {"-h", 0, true},
      {"--drop --help", 0, true},
      {"", 1, false},                                // the usage goes to standard error
      {"--drop mongodb://127.0.0.1:1 db", 1, false},  // too few arguments
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const Outcome o = run(c.arguments);
    EXPECT_EQ(c.status, o.status);
    EXPECT_EQ(c.usageOnStdout, o.out.find("[--drop] URI DB COLLECTION FILE...") != std::string::npos) << o.out;
  }
}

}  // namespace
