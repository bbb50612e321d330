#include "QNBasic/QNLog.h"

#include <iostream>

qn::common::Spinlock g_logLock;

std::string getSource(const std::string& path) {
  // Look for the third '/' from the end, ignoring the last character.
  int found = 0;
  for (std::size_t i = path.size() >= 1 ? path.size() - 1 : 0; i > 0; --i) {
    if (path[i - 1] == '/' && ++found == 3) {
      const std::size_t slash = i - 1;
      return slash == 0 ? path : path.substr(slash + 1);
    }
  }
  return path;
}

namespace qn {
namespace detail {

namespace {
struct LockGuard {
  explicit LockGuard(common::Lock& l) : lock(l) { lock.lock(); }
  ~LockGuard() { lock.unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  common::Lock& lock;
};
}  // namespace

void writeLogLine(std::ostream& os, const std::string& line) {
  LockGuard guard(g_logLock);
  os << line << std::endl;
}

std::ostream& logErrorStream() { return std::cerr; }
std::ostream& logInfoStream() { return std::cout; }

}  // namespace detail
}  // namespace qn
