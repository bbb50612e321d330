// The small symbol table the instrument and contract-code tests share
// (fixtures/instrument_symbols.table), loaded into the process-wide symbol maps.
#pragma once

namespace qnbt {

// Loads the fixture table into the symbol maps; false when the maps of this process were
// built without it and cannot take it any more (the caller then skips).
bool useInstrumentSymbols();

}  // namespace qnbt

// Skips the current test when the fixture symbols cannot be used in this process.
#define QNBT_REQUIRE_INSTRUMENT_SYMBOLS()                                                        \
  do {                                                                                           \
    if (!::qnbt::useInstrumentSymbols())                                                         \
      GTEST_SKIP() << "symbol maps were built before the fixture table could be loaded";         \
  } while (0)
