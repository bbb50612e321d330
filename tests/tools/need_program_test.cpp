// A test that drives gzip, zstd or tar and does not find them skips on a desktop but fails under
// CI=true: shown by running this program's own real-tools test again with a PATH that finds none.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace {

using qnbt::test::TempDir;

struct Outcome {
  int status = -1;
  std::string output;
};

// This program, run on one test with the given CI value and a PATH holding only an empty folder.
Outcome runAlone(const std::string& filter, const char* ci, const std::string& path) {
  TempDir dir("needprogram");
  const std::string out = dir.file("out.txt");
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string v = *e;
    // The shard this process belongs to would leave the one test out of the child.
    if (v.rfind("GTEST_", 0) == 0 || v.rfind("CI=", 0) == 0 || v.rfind("PATH=", 0) == 0) continue;
    env.push_back(v);
  }
  env.push_back("PATH=" + path);
  if (ci != nullptr) env.push_back(std::string("CI=") + ci);
  std::vector<char*> envp;
  for (std::string& v : env) envp.push_back(&v[0]);
  envp.push_back(nullptr);
  const std::string filterArg = "--gtest_filter=" + filter;
  Outcome o;
  const pid_t pid = fork();
  if (pid == 0) {
    if (std::freopen(out.c_str(), "w", stdout) == nullptr || dup2(fileno(stdout), 2) < 0) _exit(127);
    char* argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filterArg.c_str()), nullptr};
    execve("/proc/self/exe", argv, envp.data());
    _exit(127);
  }
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) o.status = WEXITSTATUS(status);
  std::ifstream f(out);
  o.output.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return o;
}

TEST(NeedProgram, MissingProgramFailsUnderCiAndSkipsOtherwise) {
  TempDir empty("nopath");
  struct Case {
    const char* ci;
    int status;
    const char* shown;
  } cases[] = {
      {nullptr, 0, "gzip not installed"},
      {"false", 0, "gzip not installed"},
      {"true", 1, "gzip not installed, and CI=true needs every test to run"},
  };
  for (const Case& c : cases) {
    const Outcome o = runAlone("DataWriter.RealToolsAcceptWhatItWrites", c.ci, empty.path());
    EXPECT_EQ(o.status, c.status) << "CI=" << (c.ci ? c.ci : "(unset)") << "\n" << o.output;
    EXPECT_NE(o.output.find(c.shown), std::string::npos) << o.output;
    EXPECT_NE(o.output.find(c.status == 0 ? "[  SKIPPED ]" : "[  FAILED  ]"), std::string::npos) << o.output;
  }
}

}  // namespace
