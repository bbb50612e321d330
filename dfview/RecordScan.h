// Record framing shared by the gzip and zstd viewers: the header test that decides where a
// message record starts in a decompressed byte stream, and the record length. Internal to dfview.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "QNBasic/QNMType.h"
#include "QNBasic/QNMessage.h"

namespace qn {
namespace detail {

constexpr std::size_t kRecordHeaderSize = sizeof(message_hdr_t);
static_assert(kRecordHeaderSize == 40, "records are framed by the 40-byte message header");

inline std::uint32_t loadU32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// Whether the 40 bytes at p look like a record header: low half of the marker, reserved word,
// message type (when asked), a symbol id outside the range 3..99 that never names a symbol, and
// positive seconds. The upper half of the marker is not looked at.
inline bool isRecordHeader(const char* p, bool testMtype) {
  if (loadU32(p + 32) != 0x01020304u) return false;
  if (loadU32(p + 12) != 0) return false;
  if (testMtype && !isValidMtype(static_cast<mtype_t>(loadU32(p + 8)))) return false;
  const std::uint32_t symbol = loadU32(p + 4);
  if (symbol >= 3 && symbol <= 99) return false;
  return static_cast<std::int32_t>(loadU32(p + 16)) > 0;
}

// Header plus body, computed in size_t: a damaged size near 4 GiB must not wrap into a small
// record that looks complete.
inline std::size_t recordLength(const char* p) {
  return kRecordHeaderSize + static_cast<std::size_t>(loadU32(p + 24));
}

// First position in [from, fill) holding a whole 40-byte window that passes the header test, or
// null when none does.
inline const char* findRecordHeader(const char* from, const char* fill, bool testMtype) {
  for (const char* p = from; fill - p >= static_cast<std::ptrdiff_t>(kRecordHeaderSize); ++p) {
    if (isRecordHeader(p, testMtype)) return p;
  }
  return nullptr;
}

}  // namespace detail
}  // namespace qn
