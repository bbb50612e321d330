#include "QNBasic/QNSymbol.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "QNBasic/QNLog.h"

namespace qn {
namespace {

constexpr unsigned kShseBase = static_cast<unsigned>(MKT_SHSE) << 24;
constexpr unsigned kSzseBase = static_cast<unsigned>(MKT_SZSE) << 24;
constexpr unsigned kMaxStockCode = 999999;
constexpr size_t kMaxMarketWordLen = 60;

// Reads the table lines and hands each (name, id) pair that reads as one to `put`.
template <typename Put>
void readTable(std::istream& in, Put put) {
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string name;
    unsigned id = 0;
    if (words >> name >> id) put(name, id);
  }
}

// Opens the table file for one of the maps. The lookups fall back to computed names when
// the table is missing, so a wrong path would otherwise go unnoticed until ids print as
// SYM_UNKNOWN deep inside a run; say so once, naming the path.
void openTable(std::ifstream& in, const std::string& path) {
  in.open(path);
  const char* problem = nullptr;
  struct stat st;
  if (!in.is_open()) {
    problem = "cannot open symbol table file: ";
  } else if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    problem = "cannot read symbol table file: ";
    in.setstate(std::ios::failbit);
  }
  if (!problem) return;
  // Both maps usually name the same file: one line for it is enough.
  static std::string lastReported;
  static bool reported = false;
  if (reported && lastReported == path) return;
  reported = true;
  lastReported = path;
  QN_LOG_ERROR(problem << path);
}

bool startsWith(const std::string& s, const char* prefix, size_t n) {
  return s.size() >= n && s.compare(0, n, prefix) == 0;
}

std::string stockName(const char* prefix, unsigned code) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%06u", code);
  return std::string(prefix) + digits;
}

struct ProductPrefix {
  const char* text;
  size_t len;
  product_t product;
};
constexpr ProductPrefix kProductPrefixes[] = {
    {"FUT_", 4, PROD_FUTURE},
    {"OPT_", 4, PROD_OPTION},
    {"ADX_", 4, PROD_ACRINDEX},
    {"FX_", 3, PROD_FX},
};

template <typename T>
bool byId(const detail::SymbolMapPair<T>& a, unsigned id) {
  return a.id < id;
}

template <typename T>
const detail::SymbolMapPair<T>* findById(const std::vector<detail::SymbolMapPair<T>>& v,
                                         unsigned id) {
  auto it = std::lower_bound(v.begin(), v.end(), id, byId<T>);
  return (it != v.end() && it->id == id) ? &*it : nullptr;
}

}  // namespace

namespace detail {

void readSymId2StrMap(std::istream& in, SymId2StrMap& out) {
  readTable(in, [&out](const std::string& name, unsigned id) { out[id] = name; });
}

void readStr2SymIdMap(std::istream& in, Str2SymIdMap& out) {
  readTable(in, [&out](const std::string& name, unsigned id) { out.emplace(name, id); });
}

void updateDomesticStockSymInfo(unsigned id, const std::string& name, mktdest_t /*market*/) {
  getSymId2StrMap(DEFAULT_SYM_TABLE_PATH).emplace(id, name);
  getStr2SymIdMap(DEFAULT_SYM_TABLE_PATH).emplace(name, id);
}

SymbolRelatedMaps initializeSymbolRelatedMaps() {
  SymbolRelatedMaps maps;
  for (const auto& entry : getSymId2StrMap(DEFAULT_SYM_TABLE_PATH)) {
    const unsigned id = entry.first;
    const std::string& name = entry.second;
    if (id == SYM_UNKNOWN) continue;
    size_t start = 0;
    for (const ProductPrefix& p : kProductPrefixes) {
      if (startsWith(name, p.text, p.len)) {
        maps.first.push_back({id, p.product});
        start = p.len;
        break;
      }
    }
    const size_t underscore = name.find('_', start);
    if (underscore == std::string::npos) continue;
    const std::string word =
        name.substr(start, std::min(underscore - start, kMaxMarketWordLen));
    maps.second.push_back({id, str2mktdest("MKT_" + word)});
  }
  auto order = [](const auto& a, const auto& b) { return a.id < b.id; };
  std::sort(maps.first.begin(), maps.first.end(), order);
  std::sort(maps.second.begin(), maps.second.end(), order);
  return maps;
}

const SymbolRelatedMaps& getSymbolRelatedMaps() {
  static const SymbolRelatedMaps maps = initializeSymbolRelatedMaps();
  return maps;
}

}  // namespace detail

SymId2StrMap& getSymId2StrMap(std::istream& in) {
  static SymId2StrMap symbolMap = [&in] {
    SymId2StrMap m;
    detail::readSymId2StrMap(in, m);
    return m;
  }();
  return symbolMap;
}

SymId2StrMap& getSymId2StrMap(const std::string& path) {
  static std::ifstream ifstr;
  static const bool opened = (openTable(ifstr, path), true);
  (void)opened;
  return getSymId2StrMap(ifstr);
}

Str2SymIdMap& getStr2SymIdMap(std::istream& in) {
  static Str2SymIdMap symbolMap = [&in] {
    Str2SymIdMap m;
    detail::readStr2SymIdMap(in, m);
    return m;
  }();
  return symbolMap;
}

Str2SymIdMap& getStr2SymIdMap(const std::string& path) {
  static std::ifstream ifstr;
  static const bool opened = (openTable(ifstr, path), true);
  (void)opened;
  return getStr2SymIdMap(ifstr);
}

std::string symToString(unsigned id) {
  const SymId2StrMap& names = getSymId2StrMap(DEFAULT_SYM_TABLE_PATH);
  const auto it = names.find(id);
  if (it != names.end()) return it->second;

  const unsigned market = id >> 24;
  const unsigned code = id & 0xFFFFFF;
  if ((market == MKT_SHSE || market == MKT_SZSE) && code <= kMaxStockCode) {
    std::string name = stockName(market == MKT_SHSE ? SHSE_STOCK_EXCH : SZSE_STOCK_EXCH, code);
    detail::updateDomesticStockSymInfo(id, name, static_cast<mktdest_t>(market));
    return name;
  }
  return "SYM_UNKNOWN";
}

unsigned stringToSym(const std::string& name) {
  const Str2SymIdMap& ids = getStr2SymIdMap(DEFAULT_SYM_TABLE_PATH);
  const auto it = ids.find(name);
  if (it != ids.end()) return it->second;

  const size_t stockPrefixLen = sizeof(SHSE_STOCK_EXCH) - 1;
  const bool shse = startsWith(name, SHSE_STOCK_EXCH, stockPrefixLen);
  const bool szse = startsWith(name, SZSE_STOCK_EXCH, stockPrefixLen);
  if (shse || szse) {
    if (name.size() != stockPrefixLen + 6) return SYM_UNKNOWN;
    unsigned code = 0;
    for (size_t i = stockPrefixLen; i < name.size(); ++i) {
      if (name[i] < '0' || name[i] > '9') return SYM_UNKNOWN;
      code = code * 10 + static_cast<unsigned>(name[i] - '0');
    }
    const unsigned base = shse ? kShseBase : kSzseBase;
    const unsigned id = base | code;
    detail::updateDomesticStockSymInfo(id, name, static_cast<mktdest_t>(base >> 24));
    return id;
  }

  const size_t symidPrefixLen = sizeof(SYMID_PREFIX) - 1;
  if (startsWith(name, SYMID_PREFIX, symidPrefixLen) && name.size() > symidPrefixLen) {
    unsigned id = 0;  // wraps modulo 2^32 for overlong numbers, as the data has always read
    for (size_t i = symidPrefixLen; i < name.size(); ++i) {
      if (name[i] < '0' || name[i] > '9') return SYM_UNKNOWN;
      id = id * 10u + static_cast<unsigned>(name[i] - '0');
    }
    return id;
  }
  return SYM_UNKNOWN;
}

product_t sym2product(unsigned id) {
  const auto* e = findById(detail::getSymbolRelatedMaps().first, id);
  return e ? e->value : PROD_STOCK;
}

mktdest_t sym2mktdest(unsigned id) {
  const auto* e = findById(detail::getSymbolRelatedMaps().second, id);
  if (e) return e->value;
  const unsigned market = id >> 24;
  if (market == MKT_SHSE || market == MKT_SZSE) return static_cast<mktdest_t>(market);
  return MKT_UNKNOWN;
}

std::string tidToString(const tid_t& tid) {
  return std::to_string(tid.first) + "#" + std::to_string(tid.second);
}

}  // namespace qn
