// The set-up and test scripts: which Python interpreters the build and the tests use with and
// without pyenv, and that a test run under CI=true cannot pass without running its suites.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qnbt::test {
namespace {

struct Result {
  int status;
  std::string out;  // standard output and error
};

// Runs a shell command line and collects its output.
Result sh(const std::string& command) {
  Result r{-1, ""};
  FILE* p = popen(("(" + command + ") 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string q(const std::string& s) { return "'" + s + "'"; }

void writeFile(const std::string& path, const std::string& text, bool executable = false) {
  ASSERT_EQ(sh("mkdir -p " + q(path.substr(0, path.rfind('/')))).status, 0);
  std::ofstream(path) << text;
  if (executable) chmod(path.c_str(), 0755);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const std::string kSource = QNBT_SOURCE_DIR;

// A copy of scripts/ in a scratch checkout, so that its .deps can be made up freely.
class ScratchCheckout : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sh("cp -r " + q(kSource + "/scripts") + " " + q(dir.path())).status, 0); }

  // A stand-in interpreter that records its arguments and answers the version questions the
  // scripts ask; "-m venv DIR" makes DIR/bin/python3, a copy of itself.
  void fakePython(const std::string& path) {
    writeFile(path,
              "#!/bin/sh\n"
              "echo \"$0 $*\" >> " + q(dir.file("python-calls")) + "\n"
              "if [ \"$1\" = -m ] && [ \"$2\" = venv ]; then mkdir -p \"$3/bin\" && cp \"$0\" \"$3/bin/python3\"; exit 0; fi\n"
              "if [ \"$1\" = -V ]; then echo 'Python 3.11.2'; exit 0; fi\n"
              "exit 0\n",
              true);
  }

  TempDir dir{"scripts"};
};

TEST_F(ScratchCheckout, PythonsListPyenvInterpretersElseTheVirtualEnvironment) {
  const std::string pyenv = dir.file("pyenv");
  const std::string venv = dir.file(".deps/python/bin/python3");
  const std::string run = "bash " + q(dir.file("scripts/pythons.sh"));
  // pyenv keeps 3.8, two 3.11 releases, a development build and versions outside 3.8-3.13.
  for (const char* v : {"3.7.16", "3.8.18", "3.11.7", "3.11.9", "3.12.1-dev", "3.14.0"}) {
    fakePython(pyenv + "/versions/" + v + "/bin/python3");
  }
  const std::string listed = pyenv + "/versions/3.8.18/bin/python3\n" + pyenv + "/versions/3.11.7/bin/python3\n";
  struct Case {
    const char* name;
    std::string root;  // PYENV_ROOT
    bool venvThere;
    const char* args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"pyenv, no venv", pyenv, false, "", listed},
      {"pyenv wins over the venv", pyenv, true, "", listed},
      {"pyenv hidden, venv there", dir.file("nowhere"), true, "", venv + "\n"},
      {"pyenv hidden, only pyenv asked for", dir.file("nowhere"), true, "--pyenv", ""},
      {"neither", dir.file("nowhere"), false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.venvThere) {
      fakePython(venv);
    } else {
      sh("rm -rf " + q(dir.file(".deps")));
    }
    const Result r = sh("HOME=" + q(dir.path()) + " PYENV_ROOT=" + q(c.root) + " " + run + " " + c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.want);
  }
}

// Without pyenv, setup makes the virtual environment from the system's python3 and checks its
// packages with it; a second run leaves it alone.
TEST_F(ScratchCheckout, SetupWithoutPyenvMakesTheVirtualEnvironment) {
  const std::string bin = dir.file("bin");
  fakePython(bin + "/python3");
  // Debian's python3-dev and python3-venv are reported installed.
  writeFile(bin + "/dpkg-query", "#!/bin/sh\necho 'install ok installed'\n", true);
  const std::string env = "HOME=" + q(dir.path()) + " PYENV_ROOT=" + q(dir.file("nowhere")) + " PATH=" + q(bin) +
                          ":$PATH QNBT_SYSTEM_PYTHON=" + q(bin + "/python3") + " ";
  const Result first = sh(env + "bash " + q(dir.file("scripts/setup.d/python.sh")));
  ASSERT_EQ(first.status, 0) << first.out;
  EXPECT_NE(first.out.find("making a virtual environment of Python 3.11.2 in .deps/python"), std::string::npos)
      << first.out;
  const std::string venv = dir.file(".deps/python/bin/python3");
  const std::string calls = readFile(dir.file("python-calls"));
  EXPECT_NE(calls.find(bin + "/python3 -m venv .deps/python\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find(venv + " -c import pybind11, pytest"), std::string::npos) << calls;

  const Result second = sh(env + "bash " + q(dir.file("scripts/setup.d/python.sh")));
  ASSERT_EQ(second.status, 0) << second.out;
  EXPECT_EQ(second.out, "");
}

// The Python suite with nothing it can run: a skip with its reason outside CI, a failure under it.
TEST_F(ScratchCheckout, PythonTestsCannotPassUnrunUnderCi) {
  const std::string build = dir.file("build");
  const std::string fakePy = dir.file("bin/python3");
  fakePython(fakePy);  // answers every question with nothing: tag "" matches no module
  struct Case {
    const char* name;
    bool module;  // a module for CPython 3.11 in the build
    const char* ci;
    int status;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"no module", false, "", 0, "python tests: skipped: no qnbacktestpy module in " + build + "/python"},
      {"no module under CI", false, "true", 1, "python tests: FAILED: no qnbacktestpy module in " + build + "/python"},
      {"no interpreter", true, "", 0, "python tests: skipped: no interpreter of the build (" + fakePy + ")"},
      {"no interpreter under CI", true, "true", 1, "python tests: FAILED: no interpreter of the build (" + fakePy + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sh("rm -rf " + q(build));
    writeFile(build + "/CMakeCache.txt", "QNBT_PYTHONS:STRING=" + fakePy + "\n");
    if (c.module) writeFile(build + "/python/qnbacktestpy.cpython-311-x86_64-linux-gnu.so", "");
    const std::string summary = dir.file("summary");
    sh("rm -f " + q(summary));
    const Result r = sh(std::string("CI=") + c.ci + " QNBT_TEST_SUMMARY=" + q(summary) + " BUILD_DIR=" + q(build) +
                        " bash " + q(dir.file("scripts/test.d/python.sh")));
    EXPECT_EQ(r.status, c.status) << r.out;
    const std::string written = readFile(summary);
    EXPECT_EQ(written.rfind(c.line, 0), 0u) << written;
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;
  }
}

}  // namespace
}  // namespace qnbt::test
