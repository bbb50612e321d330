// qn::cstr_array<N>, a fixed text field of exactly N chars inside fixed-layout message bodies,
// and copyTextField / textOfField for the plain char[N] fields of the catalogue's bodies.
// The text runs to the first NUL, or over all N bytes when there is none (a text of exactly
// N characters carries no terminator). A plain aggregate: value-initialise it to zero-fill.
#pragma once

#include <cstddef>
#include <cstring>
#include <ostream>
#include <string>

namespace qn {

template <std::size_t N>
struct cstr_array {
  static_assert(N > 0, "a text field holds at least one byte");

  char buf[N];

  // Copies at most min(n, N) characters of src (C strncpy: zero-fills after a shorter src).
  // With n < N a NUL is written at position n and the bytes after it are left as they were;
  // with n >= N no terminator is added. Returns the first byte.
  char* strncpy(const char* src, std::size_t n) {
    if (src == nullptr) src = "";
    const std::size_t limit = n < N ? n : N;
    std::size_t i = 0;
    for (; i < limit && src[i] != '\0'; ++i) buf[i] = src[i];
    for (; i < limit; ++i) buf[i] = '\0';
    if (n < N) buf[n] = '\0';
    return buf;
  }

  // Assignment from a text copies at most N characters, NUL-terminated when shorter.
  cstr_array& operator=(const char* src) {
    strncpy(src, N);
    return *this;
  }

  // Length of the text: up to the first NUL, at most N.
  std::size_t length() const {
    const void* nul = std::memchr(buf, '\0', N);
    return nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - buf) : N;
  }
  std::string str() const { return std::string(buf, length()); }
  static constexpr std::size_t size() { return N; }
};

// Writes a text into a char[N] field: up to the text's first NUL or N characters, with the rest
// of the field zero-filled, so no bytes of an earlier text stay behind and a text of N or more
// characters fills the field without a terminator.
template <std::size_t N>
void copyTextField(char (&field)[N], const char* text, std::size_t len) {
  std::size_t n = 0;
  for (; n < len && n < N && text[n] != '\0'; ++n) field[n] = text[n];
  std::memset(field + n, 0, N - n);
}
template <std::size_t N>
void copyTextField(char (&field)[N], const std::string& text) {
  copyTextField(field, text.data(), text.size());
}

// The text of a char[N] field: up to its first NUL, at most N characters.
template <std::size_t N>
std::string textOfField(const char (&field)[N]) {
  const void* nul = std::memchr(field, '\0', N);
  return std::string(field, nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - field) : N);
}

template <std::size_t N>
std::ostream& operator<<(std::ostream& os, const cstr_array<N>& a) {
  return os.write(a.buf, static_cast<std::streamsize>(a.length()));
}

}  // namespace qn
