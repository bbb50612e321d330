/*
 * Escapes a byte string for error text. NUL and the control bytes 0x07 to 0x0D get their C
 * escapes, and the backslash is doubled. Printable ASCII 0x20 to 0x7E stays as is, and every other
 * byte becomes \x with two uppercase hex digits.
 */
#include "dfview/MaskNonPrint.h"

namespace io_tools {

std::string mask_non_print(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case 0x00: out += "\\0"; continue;
      case 0x07: out += "\\a"; continue;
      case 0x08: out += "\\b"; continue;
      case 0x09: out += "\\t"; continue;
      case 0x0A: out += "\\n"; continue;
      case 0x0B: out += "\\v"; continue;
      case 0x0C: out += "\\f"; continue;
      case 0x0D: out += "\\r"; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    if (c >= 0x20 && c <= 0x7E) {
      out += ch;
    } else {
      // High nibble first: byte 0xE9 gives kHex[14] 'E' then kHex[9] '9', so "\xE9".
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace io_tools
