// qn::Error, the exception for violated invariants, and the two throw macros of the library.
// An Error owns its message buffer; QN_RUNTIME_ERROR / QN_THROW_ERROR prefix the message with
// "[<file>:<line>] " so every failure names the statement that raised it.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <exception>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/throw_exception.hpp>

namespace qn {

class Error : public std::exception {
 public:
  // Size of the buffer formatted messages are written into (1023 characters and the NUL).
  static constexpr std::size_t MAX_LEN = 1024;

  Error() noexcept = default;
  // printf-style message, cut to MAX_LEN - 1 characters.
  explicit Error(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // The whole text, never interpreted as a format.
  explicit Error(const std::string& s);
  Error(const Error& e);
  Error& operator=(const Error&) = delete;
  ~Error() override;

  void set_error(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void set_error(const char* fmt, va_list args) __attribute__((format(printf, 2, 0)));
  void invalidate() noexcept;

  // The message, or "" when there is none; never null.
  const char* what() const noexcept override;

 private:
  char* msg_ = nullptr;
};

std::ostream& operator<<(std::ostream& os, const Error& e);

}  // namespace qn

// Text "[<file>:<line>] " followed by the stream pieces, e.g. QN_ERROR_TEXT("bad id: " << id).
#define QN_ERROR_TEXT(pieces)                                                \
  ([&]() {                                                                   \
    std::ostringstream qn_error_os_;                                         \
    qn_error_os_ << "[" << __FILE__ << ":" << __LINE__ << "] " << pieces;    \
    return qn_error_os_.str();                                               \
  }())

// Bad input to the basic library: throws std::runtime_error with the source-and-line text.
#define QN_RUNTIME_ERROR(pieces) throw std::runtime_error(QN_ERROR_TEXT(pieces))

// Violated invariant inside the engine: throws qn::Error (also a boost::exception).
#define QN_THROW_ERROR(pieces) ::boost::throw_exception(::qn::Error(QN_ERROR_TEXT(pieces)))
