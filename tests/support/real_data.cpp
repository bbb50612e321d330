/*
 * Finds the folder of recorded exchange data and decides, from environment variables, whether a
 * missing recording fails a test; paths are checked with stat.
 */
#include "real_data.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace qnbt::test {
namespace {

bool envIs(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, value) == 0;
}

}  // namespace

std::string realDataDir() {
  const char* env = std::getenv("QNBT_REALDATA");
  // An unset or empty QNBT_REALDATA falls back to the default; trailing slashes are then trimmed,
  // though a lone "/" is kept.
  std::string dir = env != nullptr && *env != '\0' ? env : std::string(QNBT_SOURCE_DIR) + "/../shared/realdata";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string realDataPath(const std::string& relative) { return realDataDir() + "/" + relative; }

bool realDataRequired() { return envIs("CI", "true") || envIs("QNBT_REQUIRE_REALDATA", "1"); }

bool pathExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

}  // namespace qnbt::test
