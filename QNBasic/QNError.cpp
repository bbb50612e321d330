#include "QNBasic/QNError.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace qn {

namespace {

char* copyText(const char* text, std::size_t len, std::size_t capacity) {
  char* buf = static_cast<char*>(std::malloc(capacity));
  if (buf == nullptr) throw std::bad_alloc();
  std::memcpy(buf, text, len);
  buf[len] = '\0';
  return buf;
}

}  // namespace

Error::Error(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  set_error(fmt, args);
  va_end(args);
}

Error::Error(const std::string& s) {
  // The copy stops at an embedded NUL, like any C string would.
  const std::size_t len = std::strlen(s.c_str());
  msg_ = copyText(s.c_str(), len, len + 1);
}

Error::Error(const Error& e) : std::exception(e) {
  if (e.msg_ == nullptr) return;
  // Messages from the std::string constructor may exceed MAX_LEN: keep them whole rather
  // than overrun a fixed buffer.
  const std::size_t len = std::strlen(e.msg_);
  msg_ = copyText(e.msg_, len, len + 1 > MAX_LEN ? len + 1 : MAX_LEN);
}

Error::~Error() { invalidate(); }

void Error::set_error(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  set_error(fmt, args);
  va_end(args);
}

void Error::set_error(const char* fmt, va_list args) {
  invalidate();
  if (fmt == nullptr) return;
  char* buf = static_cast<char*>(std::malloc(MAX_LEN));
  if (buf == nullptr) throw std::bad_alloc();
  const int n = std::vsnprintf(buf, MAX_LEN, fmt, args);
  if (n <= 0) {
    std::free(buf);
    return;
  }
  msg_ = buf;
}

void Error::invalidate() noexcept {
  std::free(msg_);
  msg_ = nullptr;
}

const char* Error::what() const noexcept { return msg_ != nullptr ? msg_ : ""; }

std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.what(); }

}  // namespace qn
