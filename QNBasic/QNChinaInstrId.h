// qn::ChinaInstrParser converts between the Chinese exchanges' own contract codes
// ("cu2401", "SR401C5000", "IO2401-C-3500", "510050C2403M02500", "SP m2405&m2409") and
// instrument keys, in both directions, and remembers every answer. One parser per thread;
// its caches live as long as the object. Conversions hand out copies, never references.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include <boost/container/flat_map.hpp>

#include "QNBasic/QNDate.h"
#include "QNBasic/QNEnums.h"
#include "QNBasic/QNInstrument.h"

namespace qn {

constexpr char KV_PROD_FUTURE_PREFIX[] = "FUT_";
constexpr char KV_PROD_OPTION_PREFIX[] = "OPT_";
constexpr char KV_INST_TAS_POSTFIX[] = "TAS";
constexpr char KV_INST_TAS_POSTFIX_LOWER[] = "_tas";
constexpr char KV_INST_F_POSTFIX[] = "F";
constexpr char KV_INST_F_POSTFIX_LOWER[] = "_f";
constexpr char KV_MS_OPTION_CODE[] = "MS";

// The contract indicator of an exchange ETF option code.
enum ContractIndicator : char {
  CONTRACT_STANDARD = 'M',
  CONTRACT_ADJUSTED = 'A',
};

// Per-exchange constants of the futures exchanges: the exchange word of symbol names and
// the separator around the right letter of option codes (' ' means none).
template <mktdest_t MKT>
struct ExchIdTrait;
template <> struct ExchIdTrait<MKT_SHFE> { static constexpr const char* EXCH_CODE = "SHFE"; static constexpr char SEP = ' '; };
template <> struct ExchIdTrait<MKT_INE> { static constexpr const char* EXCH_CODE = "INE"; static constexpr char SEP = ' '; };
template <> struct ExchIdTrait<MKT_CZCE> { static constexpr const char* EXCH_CODE = "CZCE"; static constexpr char SEP = ' '; };
template <> struct ExchIdTrait<MKT_DCE> { static constexpr const char* EXCH_CODE = "DCE"; static constexpr char SEP = '-'; };
template <> struct ExchIdTrait<MKT_CFFEX> { static constexpr const char* EXCH_CODE = "CFFEX"; static constexpr char SEP = '-'; };
template <> struct ExchIdTrait<MKT_GFEX> { static constexpr const char* EXCH_CODE = "GFEX"; static constexpr char SEP = '-'; };

// Spread code prefix and leg separator per exchange, detail type (1 calendar,
// 2 inter-product) and form (only CZCE has an alternative form).
template <mktdest_t MKT, unsigned DetailType, bool AltForm>
struct ExchSpreadTrait;
template <> struct ExchSpreadTrait<MKT_DCE, 1, false> { static constexpr const char* PREFIX = "SP "; static constexpr char SEP_CONTRACT = '&'; };
template <> struct ExchSpreadTrait<MKT_DCE, 2, false> { static constexpr const char* PREFIX = "SPC "; static constexpr char SEP_CONTRACT = '&'; };
template <> struct ExchSpreadTrait<MKT_GFEX, 1, false> { static constexpr const char* PREFIX = "SP "; static constexpr char SEP_CONTRACT = '&'; };
template <> struct ExchSpreadTrait<MKT_GFEX, 2, false> { static constexpr const char* PREFIX = "SPC "; static constexpr char SEP_CONTRACT = '&'; };
template <> struct ExchSpreadTrait<MKT_CZCE, 1, false> { static constexpr const char* PREFIX = "SPD "; static constexpr char SEP_CONTRACT = '&'; };
template <> struct ExchSpreadTrait<MKT_CZCE, 2, false> { static constexpr const char* PREFIX = "IPS "; static constexpr char SEP_CONTRACT = '&'; };
template <> struct ExchSpreadTrait<MKT_CZCE, 1, true> { static constexpr const char* PREFIX = "SPD-"; static constexpr char SEP_CONTRACT = '/'; };
template <> struct ExchSpreadTrait<MKT_CZCE, 2, true> { static constexpr const char* PREFIX = "IPS-"; static constexpr char SEP_CONTRACT = '/'; };

// Strike texts of exchange codes.
struct ExchIdTraitDefault {
  // The leading number of the text (std::stod: throws std::invalid_argument or
  // std::out_of_range "stod"); 0 when anything but ' ' follows the number.
  static float fromExchStrike(const char* text);
  // Up to six significant digits, no trailing zeros: "68000", "3.5", "0.25".
  static std::string toExchStrike(float strike);
};

// The text without trailing " \n\r\t\f\v".
std::string removeTrailingSpaces(const std::string& s);

// The exchange code of an instrument, or "" when it cannot be written (the reason goes to
// standard output, or standard error for an unsupported market).
std::string instr2ExchIdImpl(const instrument_t& instr, bool altSpreadForm, unsigned czceExpiryLen);

class ChinaInstrParser {
 public:
  // A code together with its market: the unit of conversion.
  struct ExchId {
    char exchIdStr[81];  // at most 80 characters; every byte behind the code is zero
    mktdest_t mkt;

    ExchId();
    // Null means the empty code; more than 80 characters throw std::runtime_error.
    ExchId(const char* code, mktdest_t mkt);
    // The last six digits of a stock or fund number; SHSE or SZSE only.
    ExchId(unsigned code, mktdest_t mkt);

    struct less {
      bool operator()(const ExchId& a, const ExchId& b) const;
    };
  };

  struct InstrCacheKey {
    instrument_t instr;
    std::uint32_t czceExpiryLen;  // 3 or 4 for CZCE instruments, 0 otherwise
    bool operator<(const InstrCacheKey& other) const;
  };

  explicit ChinaInstrParser(const date_t& date);

  // Code and market word ("cu2401", "shfe"); an unknown word gives the all-zero id.
  static ExchId getExchId(const std::string& code, const std::string& word);
  // "cu2401.SHFE": code, ".", market word; no "." gives the all-zero id.
  static ExchId getExchId(const std::string& text);
  // The market of a code without market word, from the product codes of the symbol table.
  static mktdest_t contract2Market(const std::string& code, bool altSpreadForm);

  static void initFutOptSymbolsMap();
  static bool parseSymbolName(const std::string& name, std::string& type, std::string& word,
                              std::string& code);
  static mktdest_t getMktFromMktCodeStr(const std::string& word);

  // Year digits (3 or 4) of the CZCE codes written from now on.
  void setCzceExpiryLen(unsigned len);
  unsigned czceExpiryLen() const { return m_czceExpiryLen; }

  // Code to instrument; the unknown instrument (reported once on standard error) when the
  // code cannot be read.
  instrument_t exchId2Instr(const ExchId& id);
  instrument_t exchId2Instr(const char* code);
  instrument_t exchId2Instr(const char* code, const mktdest_t& mkt);
  // Instrument to code; the code is empty when the instrument cannot be written.
  ExchId instr2ExchId(const instrument_t& instr);

  // Load the exchanges' ETF option reference files (QNChinaOptionStaticFile.h).
  void initShseOptionsFromStaticFile(const std::string& path);
  void initSzseOptionsFromStaticFile(const std::string& path);

  // Completes three-digit CZCE years. Set freely; answers already cached keep their meaning.
  date_t m_date;

 private:
  friend struct OptionStaticFileLoader;

  instrument_t readCode(const ExchId& id) const;
  void primeCodeCache(const ExchId& id, const instrument_t& instr);

  boost::container::flat_map<InstrCacheKey, ExchId> m_exchIdCache;
  boost::container::flat_map<ExchId, instrument_t, ExchId::less> m_instrCache;
  bool m_czceAltSpreadForm;
  std::uint32_t m_czceExpiryLen;

  static std::unordered_map<std::string, mktdest_t> m_mktdest_table;
  static bool m_initSym2MktMap;
};

}  // namespace qn
