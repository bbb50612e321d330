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
static_assert(sizeof(kNamed) / sizeof(kNamed[0]) == 61, "61 named message types");

using NameTable = std::array<const char*, MAX_VALID_MTYPE_LEN>;

constexpr NameTable makeNameTable() {
  NameTable t{};
  for (auto& slot : t) slot = kUnknownMtype;
  for (const NamedMtype& n : kNamed) t[n.value] = n.name;
  return t;
}

// Built by the compiler: a lookup is one bounds check and one load.
constexpr NameTable kNameTable = makeNameTable();
static_assert(kNameTable[MSG_TIMEOUT][0] == 't', "named slot");
static_assert(kNameTable[2] == kUnknownMtype, "unnamed slot");

}  // namespace

const char* mtype2str(mtype_t m) {
  return m < MAX_VALID_MTYPE_LEN ? kNameTable[m] : kUnknownMtype;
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

bool isValidMtype(mtype_t m) { return m != MSG_NONE && m != MSG_ALL; }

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
