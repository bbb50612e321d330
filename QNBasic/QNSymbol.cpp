#include "QNBasic/QNSymbol.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <type_traits>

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
    if (!(words >> name >> std::ws)) continue;
    // Formatted input takes "-5" as 2^32 - 5: a negative id is out of range like one above
    // 4294967295, not another symbol's id.
    if (words.peek() == '-') continue;
    if (words >> id) put(name, id);
  }
}

// Says once per path that a table file named by a caller cannot be read. The lookups fall back
// to computed names when the table is missing, so a wrong path would otherwise go unnoticed
// until ids print as SYM_UNKNOWN deep inside a run.
void reportUnreadable(const std::string& path, const char* problem) {
  // Both maps usually name the same file: one line for it is enough.
  static std::string lastReported;
  static bool reported = false;
  if (reported && lastReported == path) return;
  reported = true;
  lastReported = path;
  QN_LOG_ERROR(problem << path);
}

// Opens the table file for one of the maps; a directory leaves the stream failed. Returns
// what is wrong with the file, or nullptr.
const char* openTable(std::ifstream& in, const std::string& path) {
  in.open(path);
  struct stat st;
  if (!in.is_open()) return "cannot open symbol table file: ";
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    in.setstate(std::ios::failbit);
    return "cannot read symbol table file: ";
  }
  return nullptr;
}

// Bumped each time the id -> name map is read (or read again); the tables derived from it
// rebuild when it moves.
std::atomic<unsigned> idMapVersion{0};

// Where the content of a map came from.
enum class Origin : int {
  kUnread,   // nothing yet
  kDefault,  // a lookup read the default file before anyone named a table: a named file
             // replaces it, so that converting a symbol early (printing a message, say)
             // cannot decide the table of an engine configured afterwards
  kNamed,    // a caller named the file or stream: kept for the life of the process
};

// One of the two process-wide maps, the file it was read from and where that came from.
// Loading is serialised; once loaded, readers look at `origin` alone.
template <typename Map>
struct Table {
  std::mutex loading;
  std::atomic<Origin> origin{Origin::kUnread};
  Map map;
  std::ifstream file;  // open until the process ends; never read again
  std::string defaultProblem;  // what was wrong with the default file, when a lookup read it
};

Table<SymId2StrMap>& idTable() {
  static Table<SymId2StrMap> table;
  return table;
}

Table<Str2SymIdMap>& nameTable() {
  static Table<Str2SymIdMap> table;
  return table;
}

void read(std::istream& in, SymId2StrMap& out) { detail::readSymId2StrMap(in, out); }
void read(std::istream& in, Str2SymIdMap& out) { detail::readStr2SymIdMap(in, out); }

template <typename Map>
void markRead(Table<Map>& t, Origin origin) {
  t.origin.store(origin, std::memory_order_release);
  if constexpr (std::is_same<Map, SymId2StrMap>::value) {
    idMapVersion.fetch_add(1, std::memory_order_acq_rel);
  }
}

// The map as the lookups see it: when no table has been read, the default file is read,
// silently (nobody named it; a table named later takes its place).
template <typename Map>
Map& lookupMap(Table<Map>& t) {
  if (t.origin.load(std::memory_order_acquire) != Origin::kUnread) return t.map;
  std::lock_guard<std::mutex> lock(t.loading);
  if (t.origin.load(std::memory_order_relaxed) == Origin::kUnread) {
    const char* problem = openTable(t.file, DEFAULT_SYM_TABLE_PATH);
    if (problem) t.defaultProblem = problem;
    read(t.file, t.map);
    markRead(t, Origin::kDefault);
  }
  return t.map;
}

// The map read from what a caller names. The first named source wins; a map that a lookup
// read from the default file gives way to it (the same default file is kept as it is, with
// the stock ids registered meanwhile). Replacing happens in place, so references handed out
// earlier stay valid; the process calls this from one thread, as it does every lookup.
template <typename Map, typename Load>
Map& namedMap(Table<Map>& t, const std::string* path, Load load) {
  if (t.origin.load(std::memory_order_acquire) == Origin::kNamed) return t.map;
  std::lock_guard<std::mutex> lock(t.loading);
  const Origin origin = t.origin.load(std::memory_order_relaxed);
  if (origin == Origin::kNamed) return t.map;
  if (origin == Origin::kDefault && path && *path == DEFAULT_SYM_TABLE_PATH) {
    if (!t.defaultProblem.empty()) reportUnreadable(*path, t.defaultProblem.c_str());
    t.origin.store(Origin::kNamed, std::memory_order_release);
    return t.map;
  }
  if (origin == Origin::kDefault) {
    t.map.clear();
    t.file.close();
    t.file.clear();
  }
  load(t);
  markRead(t, Origin::kNamed);
  return t.map;
}

template <typename Map>
Map& namedByPath(Table<Map>& t, const std::string& path) {
  return namedMap(t, &path, [&path](Table<Map>& table) {
    if (const char* problem = openTable(table.file, path)) reportUnreadable(path, problem);
    read(table.file, table.map);
  });
}

template <typename Map>
Map& namedByStream(Table<Map>& t, std::istream& in) {
  return namedMap(t, nullptr, [&in](Table<Map>& table) { read(in, table.map); });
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

// A damaged table that gives two symbols one id, or one name two ids, mixes the symbols up
// (one's instruments print and find their data files under the other's name): each such
// line is named, once by the map it bears on, and read as before.
void readSymId2StrMap(std::istream& in, SymId2StrMap& out) {
  readTable(in, [&out](const std::string& name, unsigned id) {
    const auto it = out.find(id);
    if (it != out.end() && it->second != name) {
      QN_LOG_ERROR("symbol table lists id " << id << " for " << it->second << " and again for " << name
                                            << ": the id prints as " << name
                                            << " while both names read as it; give each symbol an id of its own");
    }
    out[id] = name;
  });
}

void readStr2SymIdMap(std::istream& in, Str2SymIdMap& out) {
  readTable(in, [&out](const std::string& name, unsigned id) {
    const auto done = out.emplace(name, id);
    if (!done.second && done.first->second != id) {
      QN_LOG_ERROR("symbol table lists " << name << " with id " << done.first->second << " and again with id " << id
                                         << ": the name reads as " << done.first->second
                                         << " while both ids print as it; list each name once");
    }
  });
}

void updateDomesticStockSymInfo(unsigned id, const std::string& name, mktdest_t /*market*/) {
  lookupMap(idTable()).emplace(id, name);
  lookupMap(nameTable()).emplace(name, id);
}

SymbolRelatedMaps initializeSymbolRelatedMaps() {
  SymbolRelatedMaps maps;
  for (const auto& entry : lookupMap(idTable())) {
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

const SymId2StrMap& currentSymId2StrMap() { return lookupMap(idTable()); }

unsigned symbolTableVersion() {
  lookupMap(idTable());
  return idMapVersion.load(std::memory_order_acquire);
}

const SymbolRelatedMaps& getSymbolRelatedMaps() {
  static std::mutex building;
  static SymbolRelatedMaps maps;
  static std::atomic<unsigned> builtFrom{0};  // the map's version; 0: never built
  const unsigned version = symbolTableVersion();
  if (builtFrom.load(std::memory_order_acquire) == version) return maps;
  std::lock_guard<std::mutex> lock(building);
  if (builtFrom.load(std::memory_order_relaxed) != version) {
    maps = initializeSymbolRelatedMaps();
    builtFrom.store(version, std::memory_order_release);
  }
  return maps;
}

}  // namespace detail

SymId2StrMap& getSymId2StrMap(std::istream& in) { return namedByStream(idTable(), in); }

SymId2StrMap& getSymId2StrMap(const std::string& path) { return namedByPath(idTable(), path); }

Str2SymIdMap& getStr2SymIdMap(std::istream& in) { return namedByStream(nameTable(), in); }

Str2SymIdMap& getStr2SymIdMap(const std::string& path) { return namedByPath(nameTable(), path); }

std::string symToString(unsigned id) {
  const SymId2StrMap& names = lookupMap(idTable());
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
  const Str2SymIdMap& ids = lookupMap(nameTable());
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
