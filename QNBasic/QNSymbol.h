// Symbol ids: the symbol table file that names them, the process-wide maps read from it once,
// conversions between names and ids (Shanghai and Shenzhen stock ids computed from their
// codes on demand), and the product kind and market implied by table names. Also the trade
// id `qn::tid_t`. The maps belong to the process; the first caller names the file.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "QNBasic/QNEnums.h"
#include "QNBasic/QNExport.h"

namespace qn {

// Every failed lookup gives this id.
constexpr unsigned SYM_UNKNOWN = 0;

// Relative path: a program that converts a symbol before naming a table gets the one in
// the current directory (until it names one). A character array, so that it is usable during
// static start-up.
constexpr char DEFAULT_SYM_TABLE_PATH[] = "QNSymbol.table";

// Names of stock ids the table does not list: prefix and exactly six digits. The id is
// (market << 24) | code with market 80 (MKT_SHSE) or 81 (MKT_SZSE).
constexpr char SHSE_STOCK_EXCH[] = "SHSE_";
constexpr char SZSE_STOCK_EXCH[] = "SZSE_";
// A literal id written as a name: "SYMID_" and the decimal id.
constexpr char SYMID_PREFIX[] = "SYMID_";

using SymId2StrMap = std::unordered_map<unsigned, std::string>;
using Str2SymIdMap = std::unordered_map<std::string, unsigned>;

// The id -> name map. The first call of either overload fills it (from `in`, or from the file
// at `path`); later calls return the same map and ignore their argument. A file that cannot
// be read leaves the map empty and writes one error log line naming the path.
// A conversion made before any table was named reads DEFAULT_SYM_TABLE_PATH (silently when it
// is missing) without deciding the table: the first call here still fills the map from its own
// argument, in place of what the conversion read.
SymId2StrMap& getSymId2StrMap(std::istream& in);
SymId2StrMap& getSymId2StrMap(const std::string& path);
// The name -> id map, read on its own first use in the same way.
Str2SymIdMap& getStr2SymIdMap(std::istream& in);
Str2SymIdMap& getStr2SymIdMap(const std::string& path);

// Name of an id; "SYM_UNKNOWN" when it has none.
std::string symToString(unsigned id);
// Id of a name; 0 (SYM_UNKNOWN) when it has none.
unsigned stringToSym(const std::string& name);

// Product kind and market implied by the table name of an id ("FUT_SHFE_CU": future, SHFE).
// Ids without a table name give PROD_STOCK; sym2mktdest falls back to the top byte of an
// unlisted stock id.
product_t sym2product(unsigned id);
mktdest_t sym2mktdest(unsigned id);

// Trade id of the fill and status-change messages: two parts, first part first.
struct tid_t {
  uint32_t first;
  uint32_t second;
};
static_assert(sizeof(tid_t) == 8 && alignof(tid_t) == 4, "tid_t is part of message bodies");

// "<first>#<second>".
std::string tidToString(const tid_t& tid);

// Internal to the library (hidden): the tables' readers and caches behind the functions above.
namespace detail QN_HIDDEN {

// One table line after another: a name, white space and an unsigned 32-bit id; anything
// after the id is ignored and lines that do not read so are skipped. For the id -> name map a
// later line replaces the name of an id; for the name -> id map the first line of a name wins.
void readSymId2StrMap(std::istream& in, SymId2StrMap& out);
void readStr2SymIdMap(std::istream& in, Str2SymIdMap& out);

// Adds a computed stock id and its name to both process-wide maps, never replacing an entry.
// The market is not stored.
void updateDomesticStockSymInfo(unsigned id, const std::string& name, mktdest_t market);

template <typename T>
struct SymbolMapPair {
  uint32_t id;
  T value;
};
using SymbolRelatedMaps =
    std::pair<std::vector<SymbolMapPair<product_t>>, std::vector<SymbolMapPair<mktdest_t>>>;

// Product kinds and markets of the table names, each sorted by id; built from the id -> name
// map as it stands at the first call, and again only when a named table replaces what an early
// conversion read. Ids registered later do not reach them.
SymbolRelatedMaps initializeSymbolRelatedMaps();
const SymbolRelatedMaps& getSymbolRelatedMaps();

// The id -> name map as the conversions see it (reading the default file as they do when no
// table was named, without deciding the table), for tables built from it. Such a table is
// current while symbolTableVersion() gives the number it was built at; the number moves when
// the map is read again.
const SymId2StrMap& currentSymId2StrMap();
unsigned symbolTableVersion();

}  // namespace detail
}  // namespace qn
