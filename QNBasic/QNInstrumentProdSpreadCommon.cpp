/*
 * Defines the spread text prefix and the checked handling of the one-byte detail kind: narrowing a
 * raw byte, printing a kind and checking a leg index, with each refusal thrown through
 * QN_RUNTIME_ERROR.
 */
#include "QNBasic/QNInstrumentProdSpreadCommon.h"

#include "QNBasic/QNError.h"

namespace qn {
namespace ProductSpread {
namespace detail {

const char* const Prefixes::spreadprefix = "sprd:";

DetailTypePolicy::_EnumVals DetailTypePolicy::narrow(std::uint8_t raw) {
  // Bytes 0 to 3 pass; anything from 4 up throws.
  if (!is_supported(raw)) {
    QN_RUNTIME_ERROR("Value must be either NONE, CALENDAR_1_1, INTERPRODUCT_1_1,CALENDAR_1_1_EQ : saw "
                     << static_cast<char>(raw));
  }
  return static_cast<_EnumVals>(raw);
}

std::ostream& operator<<(std::ostream& os, DetailTypePolicy::_EnumVals v) {
  switch (v) {
    case DetailTypePolicy::NONE: os << "NONE"; break;
    case DetailTypePolicy::CALENDAR_1_1: os << "CALENDAR_1_1"; break;
    case DetailTypePolicy::INTERPRODUCT_1_1: os << "INTERPRODUCT_1_1"; break;
    case DetailTypePolicy::CALENDAR_1_1_EQ: os << "CALENDAR_1_1_EQ"; break;
    default: os << "Unknown "; break;
  }
  // An unnamed value such as 7 prints as "Unknown (7)".
  return os << "(" << static_cast<unsigned>(v) << ")";
}

void checkLegIndex(std::uint64_t idx, std::uint64_t numLegs) {
  if (idx >= numLegs) {
    QN_RUNTIME_ERROR("get leg index [" << idx << "] too big for total legs [" << numLegs << "]");
  }
}

}  // namespace detail
}  // namespace ProductSpread
}  // namespace qn
