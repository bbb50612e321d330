// qn::LogErrorCapture: collects the error lines one thread logs during a call, so that a caller
// can hand the reasons of a failed call to its own caller (the Python module puts them into its
// exceptions). The capture owns its texts; the lines are still written as usual.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "QNBasic/QNLog.h"

namespace qn {

// Collects the texts (what follows "]: ") of the error lines this thread logs while it lives.
// Captures nest: an inner one takes the lines until it ends, then the outer one collects again.
// Not for hot paths: one is made around a whole API call.
class LogErrorCapture {
 public:
  LogErrorCapture();
  ~LogErrorCapture();
  LogErrorCapture(const LogErrorCapture&) = delete;
  LogErrorCapture& operator=(const LogErrorCapture&) = delete;

  const std::vector<std::string>& texts() const { return texts_; }
  // The texts one to a line, each after a newline; "" when none was logged.
  std::string joined() const;

 private:
  friend void detail::writeLogLine(std::ostream& os, const std::string& line);
  LogErrorCapture* outer_;
  std::vector<std::string> texts_;
};

}  // namespace qn
