#include "instrument_symbols.h"

#include <fstream>
#include <sstream>
#include <string>

#include "QNBasic/QNSymbol.h"

namespace qnbt {

bool useInstrumentSymbols() {
  static const bool usable = [] {
    const std::string path = std::string(QNBT_TEST_DATA_DIR) + "/fixtures/instrument_symbols.table";
    auto& ids = qn::getSymId2StrMap(path);
    auto& names = qn::getStr2SymIdMap(path);
    // When another test of this process named the table first, add the fixture lines to
    // the maps it built; the product and market vectors must not have been built yet.
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string name;
      unsigned id = 0;
      if (!(ls >> name >> id)) continue;
      ids.emplace(id, name);
      names.emplace(name, id);
    }
    const unsigned cu = qn::stringToSym("FUT_SHFE_CU");
    return cu == 5001 && qn::sym2product(cu) == qn::PROD_FUTURE && qn::sym2mktdest(cu) == qn::MKT_SHFE;
  }();
  return usable;
}

}  // namespace qnbt
