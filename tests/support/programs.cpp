#include "programs.h"

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace qnbt::test {

bool haveProgram(const std::string& name) {
  // The shell's own lookup, so the answer is the one the test's commands will get.
  return std::system(("command -v '" + name + "' >/dev/null 2>&1").c_str()) == 0;
}

bool programsRequired() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

std::string firstLineStartingWith(const std::string& path, const std::string& prefix) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) return line;
  }
  return std::string();
}

}  // namespace qnbt::test
