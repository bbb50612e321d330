// The 20-byte spread detail carried inside every instrument key, its checked one-byte
// kind, and the small pieces shared by all spread kinds. The detail is a plain part of
// the key (no ownership); the spread operations themselves live in QNInstrumentProdSpread.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>

#include "QNBasic/QNExport.h"

namespace qn {

// A one-byte enumeration whose values are checked by its policy when narrowed from raw
// bytes; the stored byte is copied unchecked, since keys travel inside message bodies.
template <class Policy>
class SafeEnum {
 public:
  using value_type = typename Policy::_EnumVals;

  constexpr SafeEnum() : m_val(0) {}
  constexpr SafeEnum(value_type v) : m_val(static_cast<std::uint8_t>(v)) {}  // NOLINT

  // Checked conversion from a raw byte.
  static SafeEnum narrow(std::uint8_t raw) { return SafeEnum(Policy::narrow(raw)); }

  constexpr value_type get() const { return static_cast<value_type>(m_val); }
  constexpr std::uint8_t raw() const { return m_val; }
  constexpr operator value_type() const { return get(); }  // NOLINT

 private:
  std::uint8_t m_val;
};

namespace ProductSpread {
namespace detail {

struct DetailTypePolicy {
  enum _EnumVals : std::uint8_t {
    NONE = 0,
    CALENDAR_1_1 = 1,
    INTERPRODUCT_1_1 = 2,
    CALENDAR_1_1_EQ = 3,
  };
  // Refuses bytes above CALENDAR_1_1_EQ with a std::runtime_error.
  static _EnumVals narrow(std::uint8_t raw);
  static bool is_supported(unsigned v) { return v < 4; }
};

using DetailType = SafeEnum<DetailTypePolicy>;

// The kind text: its name (or "Unknown ") followed by "(value)", e.g. CALENDAR_1_1(1).
std::ostream& operator<<(std::ostream& os, DetailTypePolicy::_EnumVals v);

struct QN_HIDDEN Prefixes {
  static const char* const spreadprefix;  // "sprd:"
};

// Raw storage of the detail: the kind byte, three zero bytes and four 32-bit words whose
// meaning the kind defines. The concrete layouts overlay it (QNInstrumentProdSpread.h).
struct SpreadDetail {
  DetailType detail_type;
  std::uint8_t reserved[3];
  std::uint32_t words[4];
};
static_assert(sizeof(SpreadDetail) == 20, "spread detail is 20 bytes");
static_assert(alignof(SpreadDetail) == 4, "spread detail aligns to 4");

// Every spread kind has two legs; refuses larger leg numbers with a std::runtime_error.
QN_HIDDEN void checkLegIndex(std::uint64_t idx, std::uint64_t numLegs);

}  // namespace detail
}  // namespace ProductSpread
}  // namespace qn
