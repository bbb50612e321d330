// Helpers the basic-library tests share: catching the text a call throws, undoing a simulated
// clock, and local wall time through the C library rather than the code under test.
#pragma once

#include <ctime>
#include <functional>
#include <stdexcept>
#include <string>

#include "QNBasic/QNTime.h"

namespace qnbt::test {

// Restores the system clock whatever a test installs.
struct ProviderReset {
  ~ProviderReset() { qn::timeval_t::set_provider(nullptr); }
};

// Runs f and returns the message it throws as std::runtime_error (empty when it does not).
inline std::string failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// Message text after the "[file:line] " prefix.
inline std::string messageOf(const std::string& failure) {
  const auto pos = failure.find("] ");
  return pos == std::string::npos ? failure : failure.substr(pos + 2);
}

// Local wall time through the C library, independent of the code under test.
inline time_t localSeconds(int y, int m, int d, int H, int M, int S) {
  struct tm tm = {};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_hour = H;
  tm.tm_min = M;
  tm.tm_sec = S;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

}  // namespace qnbt::test
