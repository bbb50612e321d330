#include "programs.h"

#include <cstdlib>
#include <cstring>

namespace qnbt::test {

bool haveProgram(const std::string& name) {
  // The shell's own lookup, so the answer is the one the test's commands will get.
  return std::system(("command -v '" + name + "' >/dev/null 2>&1").c_str()) == 0;
}

bool programsRequired() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

}  // namespace qnbt::test
