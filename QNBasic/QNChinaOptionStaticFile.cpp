/*
 * Loads an exchange's ETF option reference file with Boost property_tree and stores each accepted
 * record in the parser's two caches, so its security id and its instrument convert into each
 * other. The two loaders differ in root element, record filters and field paths; each rejected
 * record costs one line on standard error. Every std::exception is caught at the loader's end, so
 * a read, missing-path or conversion error stops the load while records stored before it stay. An
 * id the code cache already holds is skipped as repeated.
 */
#include "QNBasic/QNChinaOptionStaticFile.h"

#include <iostream>
#include <locale>
#include <sstream>
#include <stdexcept>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "QNBasic/QNSymbol.h"

namespace qn {

namespace {

// Any text but exactly "C" or "P" (case and spaces count) gives right value 2, which no row of the
// right-name table lists, so it prints as "RT_UNKNOWN".
right_t rightOf(const std::string& callOrPut) {
  if (callOrPut == "C") return RT_CALL;
  if (callOrPut == "P") return RT_PUT;
  return static_cast<right_t>(2);
}

// A number element read whole (surrounding white space allowed), as the property tree's
// own translator reads it; anything else ends the load.
template <class T>
T readNumber(const boost::property_tree::ptree& rec, const char* path) {
  // get throws when the path is missing, which ends the load; e.g. " 3.5 " reads 3.5, while "3.5x"
  // or an empty text throws.
  const std::string text = rec.get<std::string>(path);
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  T value{};
  in >> value;
  // Extraction has already skipped leading white space; when the number stops before the end, only
  // trailing white space may remain.
  if (!in.fail() && !in.eof()) in >> std::ws;
  if (in.fail() || !in.eof()) throw std::runtime_error(std::string("conversion of data failed: ") + path);
  return value;
}

}  // namespace

bool OptionStaticFileLoader::known(const ChinaInstrParser& parser, const ChinaInstrParser::ExchId& id) {
  return parser.m_instrCache.count(id) != 0;
}

// Reference files are the exchange's own word on these contracts: their security id
// becomes the code the instrument is written as.
void OptionStaticFileLoader::store(ChinaInstrParser& parser, const ChinaInstrParser::ExchId& id,
                                   const instrument_t& instr) {
  parser.m_instrCache[id] = instr;
  // Key length 0 is the one the key's field comment gives non-CZCE instruments, so a lookup of
  // this instrument under that key finds the security id; an invalid instrument is cached in the
  // code direction only.
  if (instr.is_valid()) parser.m_exchIdCache[ChinaInstrParser::InstrCacheKey{instr, 0}] = id;
}

void OptionStaticFileLoader::loadShse(ChinaInstrParser& parser, const std::string& path) {
  namespace pt = boost::property_tree;
  try {
    pt::ptree tree;
    pt::read_xml(path, tree);
    const pt::ptree& root = tree.get_child("OptionContract_Recs");
    for (const auto& child : root) {
      if (child.first != "OptionContract_Rec") continue;
      const pt::ptree& rec = child.second;
      const std::string streamId = rec.get<std::string>("RFStreamID");
      const std::string securityId = rec.get<std::string>("SecurityID");
      const std::string underlyingType = rec.get<std::string>("UnderlyingType");
      // Built before any check, so a security id over 80 characters throws and ends the whole
      // load, not just this record.
      const ChinaInstrParser::ExchId id(securityId.c_str(), MKT_SHSE);
      if (streamId != "R0301") {
        std::cerr << "Decode reff0302 static file " << path << ": Found invalid StreamID (" << streamId
                  << ") SecurityID: " << securityId << std::endl;
        continue;
      }
      if (known(parser, id)) {
        std::cerr << "Decode reff0302 static file " << path << ": Found repeated securityID (" << securityId
                  << "). Skip it." << std::endl;
        continue;
      }
      if (underlyingType != "EBS") {
        std::cerr << "Decode reff0302 static file " << path << ": Found non-ETF option (" << underlyingType
                  << "). Skip it." << std::endl;
        continue;
      }
      const std::string underlying = rec.get<std::string>("UnderlyingSecurityID");
      const right_t right = rightOf(rec.get<std::string>("CallOrPut"));
      // The first six characters of ExerciseDate as a number, e.g. "20240327" gives 202403; a
      // non-numeric start throws from std::stoi and ends the load.
      const int expiry = std::stoi(rec.get<std::string>("ExerciseDate").substr(0, 6));
      const float strike = static_cast<float>(readNumber<double>(rec, "ExercisePrice"));
      // The underlying id becomes part of the symbol name, e.g. "510050" gives "OPT_SHSE_510050".
      store(parser, id,
            instrument_t(stringToSym("OPT_SHSE_" + underlying), MKT_SHSE, PROD_OPTION, expiry, strike, right, CNY));
    }
    std::cout << "Decode shse reff0302 static file " << path << ": Successfully load " << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "initShseOptionsFromStaticFile fail. " << e.what() << std::endl;
  }
}

void OptionStaticFileLoader::loadSzse(ChinaInstrParser& parser, const std::string& path) {
  namespace pt = boost::property_tree;
  try {
    pt::ptree tree;
    pt::read_xml(path, tree);
    const pt::ptree& root = tree.get_child("Securities");
    for (const auto& child : root) {
      if (child.first != "Security") continue;
      const pt::ptree& rec = child.second;
      // Only Security records with an OptionParams child are options; the rest are passed over
      // without a message.
      if (!rec.get_child_optional("OptionParams")) continue;
      const std::string securityId = rec.get<std::string>("SecurityID");
      const ChinaInstrParser::ExchId id(securityId.c_str(), MKT_SZSE);
      // Here the repeat check comes before the type check, unlike the Shanghai order, so a
      // repeated id is reported as repeated whatever its type.
      if (known(parser, id)) {
        std::cerr << "repeated SecurityID is found: " << securityId << ". Skip it." << std::endl;
        continue;
      }
      const int securityType = readNumber<int>(rec, "SecurityType");
      // Records whose SecurityType is not 30 are skipped; a SecurityType that is not a number
      // throws instead and ends the load.
      if (securityType != 30) {
        std::cerr << "non-ETF Option is found: " << securityType << ". Skip it." << std::endl;
        continue;
      }
      const right_t right = rightOf(rec.get<std::string>("OptionParams.CallOrPut"));
      const float strike = static_cast<float>(readNumber<double>(rec, "OptionParams.ExercisePrice"));
      const int expiry = readNumber<int>(rec, "OptionParams.DeliveryMonth");
      // Trailing blanks are cut before the id enters the symbol name, e.g. "510300  " gives
      // "OPT_SZSE_510300".
      const std::string underlying = removeTrailingSpaces(rec.get<std::string>("UnderlyingSecurityID"));
      store(parser, id,
            instrument_t(stringToSym("OPT_SZSE_" + underlying), MKT_SZSE, PROD_OPTION, expiry, strike, right, CNY));
    }
    std::cout << "Decode szse securities static file " << path << ": Successfully load " << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "initSzseOptionsFromStaticFile fail. " << e.what() << std::endl;
  }
}

void ChinaInstrParser::initShseOptionsFromStaticFile(const std::string& path) {
  OptionStaticFileLoader::loadShse(*this, path);
}

void ChinaInstrParser::initSzseOptionsFromStaticFile(const std::string& path) {
  OptionStaticFileLoader::loadSzse(*this, path);
}

}  // namespace qn
