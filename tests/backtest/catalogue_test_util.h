// Helpers shared by the catalogue tests: dumps into fresh streams, text-field setters and the
// expected text of repeated parts (book levels, order lists) built from their pieces.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "backtest/backtest_autogen.h"

namespace qn {
namespace catalogue_test {

template <typename T>
std::string dump(const T& body) {
  std::ostringstream os;
  msg_print(os, &body);
  return os.str();
}

template <typename E>
std::string dumpElem(const E& elem, const std::string& prefix) {
  std::ostringstream os;
  struct_print(os, &elem, prefix);
  return os.str();
}

// Text form of any value with a stream operator (instruments, time points).
template <typename V>
std::string textOf(const V& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

// Copies text into a text field of N bytes without a terminator when it fills the field.
template <std::size_t N>
void setText(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), text.size() < N ? text.size() : N);
}
template <std::size_t N>
void setText(cstr_array<N>& field, const std::string& text) {
  setText(field.buf, text);
}

// "F_1_... F_2_... F_n_..." for n repeated parts whose text for prefix P is make(P).
template <typename Make>
std::string repeat(const std::string& name, int from, int to, Make make) {
  std::string out;
  for (int i = from; i <= to; ++i) {
    if (!out.empty()) out += ' ';
    out += make(name + "_" + std::to_string(i));
  }
  return out;
}

// One golden-text case of a table: what it shows, the dump made, the text expected.
struct DumpCase {
  const char* what;
  std::string actual;
  std::string expected;
};

inline void PrintTo(const DumpCase& c, std::ostream* os) { *os << c.what; }

// Test names from the case descriptions ("two trades" -> two_trades).
inline std::string caseName(const testing::TestParamInfo<DumpCase>& info) {
  std::string name;
  for (const char* p = info.param.what; *p != '\0'; ++p) {
    name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  }
  return name;
}

}  // namespace catalogue_test
}  // namespace qn
