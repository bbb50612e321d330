#include "QNBasic/QNMType.h"

#include <array>
#include <cstring>
#include <locale>

#include <boost/lexical_cast.hpp>

#include "QNBasic/QNError.h"

namespace qn {
namespace {

constexpr const char* kUnknownMtype = "UNKNOWN MTYPE";

struct NamedMtype {
  mtype_t value;
  const char* name;
};

constexpr NamedMtype kNamed[] = {
#define QN_MTYPE_ROW(name, NAME, value) {MSG_##NAME, #name},
    QN_MTYPE_LIST(QN_MTYPE_ROW)
#undef QN_MTYPE_ROW
};
constexpr size_t kNamedCount = sizeof(kNamed) / sizeof(kNamed[0]);
static_assert(kNamedCount == 61, "61 named message types");

// The 65551-slot table holds, per code, 0 for "UNKNOWN MTYPE" or 1 + the row of its name.
// One byte a slot instead of a pointer: 64 KiB of read-only data and no load-time
// relocations in the shared library, where a pointer table would need 65551 of them.
using NameIndex = std::array<uint8_t, MAX_VALID_MTYPE_LEN>;

constexpr NameIndex makeNameIndex() {
  NameIndex t{};
  for (size_t i = 0; i < kNamedCount; ++i) t[kNamed[i].value] = static_cast<uint8_t>(i + 1);
  return t;
}

// Built by the compiler: a lookup is one bounds check and two loads.
constexpr NameIndex kNameIndex = makeNameIndex();
static_assert(kNameIndex[MSG_NONE] == 1 && kNameIndex[MSG_DATA_KLINE] == kNamedCount,
              "named slots");
static_assert(kNameIndex[2] == 0 && kNameIndex[65541] == 0, "unnamed slots");

}  // namespace

const char* mtype2str(mtype_t m) {
  if (m >= MAX_VALID_MTYPE_LEN) return kUnknownMtype;
  const uint8_t row = kNameIndex[m];
  return row == 0 ? kUnknownMtype : kNamed[row - 1].name;
}

std::string mtypeToString(mtype_t m) { return mtype2str(m); }

std::ostream& operator<<(std::ostream& os, const mtype_t& m) { return os << mtype2str(m); }

mtype_t str2mtype(const char* name, bool* found) {
  if (found) *found = true;
  if (name) {
    for (const NamedMtype& n : kNamed) {
      if (std::strcmp(name, n.name) == 0) return n.value;
    }
  }
  if (found) *found = false;
  return MSG_NONE;
}

mtype_t parseMtype(std::string text) {
  const std::locale loc;
  for (char& c : text) c = std::tolower(c, loc);
  if (text.size() > 4 && text.compare(0, 4, "msg_") == 0) text.erase(0, 4);

  bool found = false;
  const mtype_t named = str2mtype(text.c_str(), &found);
  if (found) return named;

  // Numbers name codes that have no name yet; a negative int keeps its bit pattern.
  int number = 0;
  if (boost::conversion::try_lexical_convert(text, number)) {
    return static_cast<mtype_t>(static_cast<uint32_t>(number));
  }
  QN_RUNTIME_ERROR("unknown mtype: " << text);
}

std::istream& operator>>(std::istream& is, mtype_t& m) {
  std::string word;
  if (!(is >> word)) return is;
  try {
    m = parseMtype(word);
  } catch (const std::exception&) {
    is.setstate(std::ios::failbit);
  }
  return is;
}

}  // namespace qn
