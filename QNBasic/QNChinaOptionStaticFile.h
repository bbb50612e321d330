// Loaders of the Shanghai ("reff0302") and Shenzhen (securities) ETF option reference files,
// XML read with Boost property_tree. They put every ETF option of a file into a parser's
// caches, so its security id and its instrument convert into each other.
#pragma once

#include <string>

#include "QNBasic/QNChinaInstrId.h"

namespace qn {

struct OptionStaticFileLoader {
  // Never throw: a file that cannot be read ends the load with one line on standard error;
  // entries stored before that stay.
  static void loadShse(ChinaInstrParser& parser, const std::string& path);
  static void loadSzse(ChinaInstrParser& parser, const std::string& path);

 private:
  static bool known(const ChinaInstrParser& parser, const ChinaInstrParser::ExchId& id);
  static void store(ChinaInstrParser& parser, const ChinaInstrParser::ExchId& id, const instrument_t& instr);
};

}  // namespace qn
