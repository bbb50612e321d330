// The symbol maps are read once per process and the first reader chooses the file. Every test of
// this program reads the reference-data test table, so load it before gtest registers any test:
// some parameterised cases print instruments while they are being generated.
#include <string>

#include "QNBasic/QNSymbol.h"

namespace {

const bool kSymbolTableLoaded = [] {
  const std::string path = std::string(QNBT_TEST_DATA_DIR) + "/refdata/QNSymbol.table";
  qn::getSymId2StrMap(path);
  qn::getStr2SymIdMap(path);
  return true;
}();

}  // namespace
