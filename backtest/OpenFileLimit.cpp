#include "backtest/OpenFileLimit.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "QNBasic/QNLog.h"

namespace qn {
namespace backtest {

namespace {

// Raise by a margin rather than one descriptor at a time, so that a growing universe logs a
// raise once, not once per symbol; still capped by the hard limit.
constexpr rlim_t kMinRaisedLimit = 8192;

std::string limitValue(rlim_t v) {
  return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(static_cast<unsigned long long>(v));
}

}  // namespace

bool reserveOpenFiles(size_t wanted) {
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  const rlim_t want = static_cast<rlim_t>(wanted);
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= want) return true;
  if (lim.rlim_cur >= lim.rlim_max) return false;
  rlim_t target = want * 2 > kMinRaisedLimit ? want * 2 : kMinRaisedLimit;
  if (lim.rlim_max != RLIM_INFINITY && target > lim.rlim_max) target = lim.rlim_max;
  struct rlimit raised = lim;
  raised.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    // An unlimited hard limit still stops at the kernel's per-process maximum.
    if (target == want) return false;
    raised.rlim_cur = want;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return false;
  }
  QN_LOG_INFO("raised the soft open-file limit (RLIMIT_NOFILE) from " << limitValue(lim.rlim_cur) << " to "
              << limitValue(raised.rlim_cur) << " (hard limit " << limitValue(lim.rlim_max)
              << "): the replay keeps one data file open per symbol");
  return raised.rlim_cur >= want;
}

int tryOpenForReading(const std::string& path) {
  for (int attempt = 0;; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      // A directory opens, and fails at its first read: it is no data file.
      struct stat st;
      const bool directory = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
      ::close(fd);
      return directory ? EISDIR : 0;
    }
    const int err = errno;
    if (err != EMFILE || attempt > 0) {
      // Out of descriptors the kernel does not look for the file: ask whether it is there at all,
      // so that a day without a file stays a missing file.
      struct stat st;
      if (err == EMFILE || err == ENFILE) {
        if (::stat(path.c_str(), &st) != 0 && meansNoFile(errno)) return errno;
      }
      return err;
    }
    struct rlimit lim;
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return err;
    if (!reserveOpenFiles(static_cast<size_t>(lim.rlim_cur) + 1)) return err;
  }
}

bool meansNoFile(int err) { return err == ENOENT || err == ENOTDIR; }

std::string openFileLimitText() {
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return "open-file limit unknown";
  std::ostringstream out;
  out << "open-file limit " << limitValue(lim.rlim_cur) << " (hard " << limitValue(lim.rlim_max) << ")";
  return out.str();
}

}  // namespace backtest
}  // namespace qn
