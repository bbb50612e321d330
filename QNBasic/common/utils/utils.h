// Small parsing helpers shared by the basic library's text readers.
#pragma once

#include <string>

#include "QNBasic/QNError.h"

namespace qn {

// Value of the N-character decimal field at p: an optional leading '+' or '-', then digits up
// to the first non-digit ("7:" is 7, "ab" is 0). A digit after a stray character is refused.
template <typename T, int N, typename C>
T fixedstr2num(const C* p) {
  static_assert(N > 0, "a field has at least one character");
  int i = 0;
  bool negative = false;
  if (p[0] == C('+') || p[0] == C('-')) {
    negative = p[0] == C('-');
    i = 1;
  }
  T value = 0;
  for (; i < N && p[i] >= C('0') && p[i] <= C('9'); ++i) value = value * 10 + T(p[i] - C('0'));
  for (int j = i; j < N; ++j) {
    if (p[j] >= C('0') && p[j] <= C('9')) {
      QN_RUNTIME_ERROR("invalid numeric string: " << std::string(p, p + N));
    }
  }
  return negative ? T(-value) : value;
}

}  // namespace qn
