/*
 * Writes log lines under the shared g_logLock and feeds per-thread error captures. writeLogLine
 * first copies error-stream lines to the calling thread's innermost live capture, then writes the
 * line under the lock. Captures form a per-thread stack linked through outer_, so they must end in
 * reverse order of creation.
 */
#include "QNBasic/QNLog.h"

#include "QNBasic/QNLogCapture.h"

#include <iostream>

qn::common::Spinlock g_logLock;

std::string getSource(const std::string& path) {
  // Look for the third '/' from the end, ignoring the last character.
  int found = 0;
  for (std::size_t i = path.size() >= 1 ? path.size() - 1 : 0; i > 0; --i) {
    if (path[i - 1] == '/' && ++found == 3) {
      const std::size_t slash = i - 1;
      // When the third slash from the end is the leading one, as in "/a/b/c", the whole path is
      // returned.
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

// The capture collecting this thread's error lines, if any.
thread_local LogErrorCapture* t_capture = nullptr;

}  // namespace

void writeLogLine(std::ostream& os, const std::string& line) {
  // t_capture is thread-local, so the capture is filled before taking the lock without racing
  // other threads.
  if (t_capture != nullptr && &os == &logErrorStream()) {
    const std::size_t text = line.find("]: ");
    t_capture->texts_.push_back(text == std::string::npos ? line : line.substr(text + 3));
  }
  // The guard releases the lock even if writing to os throws.
  LockGuard guard(g_logLock);
  os << line << std::endl;
}

std::ostream& logErrorStream() { return std::cerr; }
std::ostream& logInfoStream() { return std::cout; }

}  // namespace detail

LogErrorCapture::LogErrorCapture() : outer_(detail::t_capture) { detail::t_capture = this; }

// Restores the enclosing capture, which is only correct when captures end in reverse order of
// creation.
LogErrorCapture::~LogErrorCapture() { detail::t_capture = outer_; }

std::string LogErrorCapture::joined() const {
  std::string out;
  // Two texts "a" and "b" give "\na\nb".
  for (const std::string& text : texts_) out += "\n" + text;
  return out;
}

}  // namespace qn
