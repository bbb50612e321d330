// qn::shared_field_t<A, B, N>: two arrays of different element structs packed into one byte
// area of an exchange message whose two lists share a fixed budget. The area lives inside the
// message body that holds it; elements sit unaligned and are read out by copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "QNBasic/QNError.h"

namespace qn {

// Layout (alignment 2, N + 4 bytes): `first_end` and `second_end` are byte offsets within
// `data` where the first array ends (and the second begins) and where the second ends.
// Valid data has first_end <= second_end <= N. The counts never reach outside `data`, even
// for damaged end offsets: an end beyond N counts as N, and a second end below the first
// leaves the second array empty.
template <typename A, typename B, std::size_t N>
struct shared_field_t {
  std::uint16_t first_end;
  std::uint16_t second_end;
  unsigned char data[N];

  // Number of first-array elements: first_end / sizeof(A).
  std::uint16_t first_count() const {
    return static_cast<std::uint16_t>(first_limit() / sizeof(A));
  }

  // Number of second-array elements: (second_end - first_end) / sizeof(B).
  std::uint16_t second_count() const {
    const std::size_t lo = first_limit();
    const std::size_t hi = second_end < N ? second_end : N;
    return static_cast<std::uint16_t>(hi > lo ? (hi - lo) / sizeof(B) : 0);
  }

  // Element i (from 0) of the first array; throws std::runtime_error when i >= first_count().
  A first_at(std::size_t i) const {
    if (i >= first_count()) QN_RUNTIME_ERROR("attempt to access an out-of-bound element");
    A elem;
    std::memcpy(static_cast<void*>(&elem), data + i * sizeof(A), sizeof(A));
    return elem;
  }

  // Element i (from 0) of the second array; throws std::runtime_error when i >= second_count().
  B second_at(std::size_t i) const {
    if (i >= second_count()) QN_RUNTIME_ERROR("attempt to access an out-of-bound element");
    B elem;
    std::memcpy(static_cast<void*>(&elem), data + first_limit() + i * sizeof(B), sizeof(B));
    return elem;
  }

 private:
  std::size_t first_limit() const { return first_end < N ? first_end : N; }
};

}  // namespace qn
