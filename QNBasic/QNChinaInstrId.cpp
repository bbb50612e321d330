/*
 * Turns exchange contract codes of the Chinese futures exchanges and the two stock exchanges into
 * instrument_t values, and writes instruments back as codes. Reading runs exchId2Instr → readCode
 * → readFuturesCode or readSecuritiesCode, which walk the code left to right with readLetters and
 * readDigits, both moving one shared position. Writing runs instr2ExchId → instr2ExchIdImpl →
 * writeCode and its per-market writers. Each direction stores its results in one of the parser's
 * two caches, and each successful read or write also fills the other cache with the reverse
 * mapping. A static table from product letters to market lets a bare code be read without naming
 * its market; it is rebuilt whenever the symbol table version changes.
 */
#include "QNBasic/QNChinaInstrId.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <unordered_set>

#include <boost/tokenizer.hpp>

#include "QNBasic/QNError.h"
#include "QNBasic/QNInstrumentProdSpread.h"
#include "QNBasic/QNSymbol.h"

namespace qn {

using ExchId = ChinaInstrParser::ExchId;
using ProductSpread::detail::DetailTypePolicy;

// Maps a product code (the third part of a symbol name) to its market. It is shared by every
// parser and filled by initFutOptSymbolsMap.
std::unordered_map<std::string, mktdest_t> ChinaInstrParser::m_mktdest_table;
// Set once the table has been built; together with mktdestTableVersion it decides whether
// initFutOptSymbolsMap rebuilds.
bool ChinaInstrParser::m_initSym2MktMap = false;

namespace {

// The kind of futures contract a product code carries, as codeWithSuffixRule finds it;
// writeFuturesCode uses it to choose the postfix it appends.
enum ContractType { CONTRACT_PLAIN = 0, CONTRACT_TAS = 1, CONTRACT_F = 2 };

std::string upper(std::string s) {
  // Casts through unsigned char because toupper on a negative char value is undefined.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// compare throws std::out_of_range when pos is past the end. Callers pass positions no further
// than the end, where any non-empty p gives false.
bool startsWith(const std::string& s, std::size_t pos, const char* p) {
  return s.compare(pos, std::strlen(p), p) == 0;
}

// The run of letters at pos, upper-cased; pos moves behind it.
std::string readLetters(const std::string& code, std::size_t& pos) {
  // Upper-cases the letters, so table lookups and symbol names do not depend on how the code was
  // written: "cu2409" gives "CU" and leaves pos at 2.
  std::string out;
  while (pos < code.size() && std::isalpha(static_cast<unsigned char>(code[pos]))) {
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(code[pos])));
    ++pos;
  }
  return out;
}

std::string readDigits(const std::string& code, std::size_t& pos) {
  // Takes ASCII digits only; pos stops at the first other character, so "2409C" gives "2409" with
  // pos at the C.
  std::string out;
  while (pos < code.size() && code[pos] >= '0' && code[pos] <= '9') out += code[pos++];
  return out;
}

// Returns NUL at or past the end, so the grammars can test the next character without a bounds
// check.
char charAt(const std::string& s, std::size_t pos) { return pos < s.size() ? s[pos] : '\0'; }

// A character for a failure text; the end of the code shows as nothing.
std::string shown(char c) { return c == '\0' ? std::string() : std::string(1, c); }

// Three-digit CZCE years: the first digit is the year's last digit. The contract is the
// first one of that pattern not before the parser's month.
int czceDecadeExpiry(unsigned threeDigits, const date_t& date) {
  // Worked example: a parser date of 2024-05 gives d 202405 and a base of 202000. Digits 501 give
  // 202501, which is kept; digits 401 give 202401, which is before d and so becomes 203401.
  const int d = static_cast<int>(date.year) * 100 + static_cast<int>(date.month);
  int candidate = (d / 1000) * 1000 + static_cast<int>(threeDigits);
  if (candidate < d) candidate += 1000;
  return candidate;
}

// The month digits of a code name a calendar month, or, with the year digit 9 in front, the
// main (99) or second (98) contract of a continuous instrument. Anything else (cu2413, SR400)
// is no contract: read as it stands it would name an expiry no exchange lists.
bool isCodeMonth(int exp) {
  // Both tests run on the YYYYMM value: 202413 fails (month 13, tail 413), while 202499 passes
  // through its 999 tail.
  const int month = exp % 100;
  const int rest = exp % 1000;
  return (month >= 1 && month <= 12) || rest == 998 || rest == 999;
}

void checkExpiryMonth(int exp, const std::string& code) {
  if (isCodeMonth(exp)) return;
  const int month = exp % 100;
  char digits[4];
  // Two digits plus the NUL fill the buffer; month is always 0 to 99 here, so it fits.
  std::snprintf(digits, sizeof digits, "%02d", month);
  QN_RUNTIME_ERROR("invalid expiry month " << digits << " in " << code << ", expected 01 to 12");
}

// The expiry of the digits read from code; 0 when their count gives none.
int expiryFromDigits(const std::string& digits, mktdest_t mkt, const date_t& date, const std::string& code) {
  int exp = 0;
  // Four digits are YYMM in 2000 to 2099: "2409" gives 202409. Three digits count only on CZCE.
  // Any other count leaves 0, which a spread leg refuses and a futures code keeps as no expiry.
  if (digits.size() == 4) exp = 200000 + std::stoi(digits);
  if (digits.size() == 3 && mkt == MKT_CZCE) exp = czceDecadeExpiry(std::stoul(digits), date);
  if (exp != 0) checkExpiryMonth(exp, code);
  return exp;
}

// Exchanges write strikes as plain decimals ("68000", "3.5", "02500"). A sign, an exponent,
// a hexadecimal or blank start would read as another strike than written, or as a negative
// one no exchange lists.
bool isPlainDecimal(const std::string& text) {
  // Digits before and after one optional dot are counted together, and only trailing blanks may
  // follow: "3.5" and "12 " pass, while ".", " 12" and "1e3" fail.
  std::size_t i = 0, digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  }
  while (i < text.size() && text[i] == ' ') ++i;
  return digits > 0 && i == text.size();
}

// A strike that is no plain positive number reads as 0, which the grammars refuse as an
// invalid strike: a damaged code is reported, it never ends the caller.
float readStrike(const std::string& text) {
  if (!isPlainDecimal(text)) return 0.0f;
  try {
    // fromExchStrike may throw from std::stod, for instance on an out-of-range value; that failure
    // and a non-finite result both map to 0.
    const float s = ExchIdTraitDefault::fromExchStrike(text.c_str());
    return std::isfinite(s) ? s : 0.0f;
  } catch (const std::exception&) {
    return 0.0f;
  }
}

// Markets without a trait here give an empty exchange text.
const char* exchCode(mktdest_t mkt) {
  switch (mkt) {
    case MKT_SHFE: return ExchIdTrait<MKT_SHFE>::EXCH_CODE;
    case MKT_INE: return ExchIdTrait<MKT_INE>::EXCH_CODE;
    case MKT_CZCE: return ExchIdTrait<MKT_CZCE>::EXCH_CODE;
    case MKT_DCE: return ExchIdTrait<MKT_DCE>::EXCH_CODE;
    case MKT_CFFEX: return ExchIdTrait<MKT_CFFEX>::EXCH_CODE;
    case MKT_GFEX: return ExchIdTrait<MKT_GFEX>::EXCH_CODE;
    default: return "";
  }
}

// Markets without a separator trait get a blank, which readFuturesCode and writeFuturesCode treat
// as the joined form.
char exchSep(mktdest_t mkt) {
  switch (mkt) {
    case MKT_DCE: return ExchIdTrait<MKT_DCE>::SEP;
    case MKT_CFFEX: return ExchIdTrait<MKT_CFFEX>::SEP;
    case MKT_GFEX: return ExchIdTrait<MKT_GFEX>::SEP;
    default: return ' ';
  }
}

// Spread prefix and leg separator of a market; only CZCE honours the alternative form.
std::string getSpreadPrefix(mktdest_t mkt, unsigned kind, bool alt) {
  // Kind 1 is read and written as the calendar spread, kind 2 as the inter-product spread; any
  // other kind throws before the market is looked at. Markets other than DCE, GFEX and CZCE get an
  // empty prefix.
  if (kind != 1 && kind != 2) {
    QN_RUNTIME_ERROR(static_cast<DetailTypePolicy::_EnumVals>(kind) << " is not a supported spread");
  }
  switch (mkt) {
    case MKT_DCE: return kind == 1 ? ExchSpreadTrait<MKT_DCE, 1, false>::PREFIX : ExchSpreadTrait<MKT_DCE, 2, false>::PREFIX;
    case MKT_GFEX: return kind == 1 ? ExchSpreadTrait<MKT_GFEX, 1, false>::PREFIX : ExchSpreadTrait<MKT_GFEX, 2, false>::PREFIX;
    case MKT_CZCE:
      if (alt) return kind == 1 ? ExchSpreadTrait<MKT_CZCE, 1, true>::PREFIX : ExchSpreadTrait<MKT_CZCE, 2, true>::PREFIX;
      return kind == 1 ? ExchSpreadTrait<MKT_CZCE, 1, false>::PREFIX : ExchSpreadTrait<MKT_CZCE, 2, false>::PREFIX;
    default: return "";
  }
}

char getSpreadSepContract(mktdest_t mkt, unsigned kind, bool alt) {
  if (kind != 1 && kind != 2) {
    QN_RUNTIME_ERROR(static_cast<DetailTypePolicy::_EnumVals>(kind) << " is not a supported spread");
  }
  // Every market except CZCE in its alternative form uses the DCE separator; the kind only has to
  // pass the check above.
  return mkt == MKT_CZCE && alt ? ExchSpreadTrait<MKT_CZCE, 1, true>::SEP_CONTRACT
                                : ExchSpreadTrait<MKT_DCE, 1, false>::SEP_CONTRACT;
}

// The markets whose codes may start with a spread prefix; readFuturesCode and writeCode look for
// spreads only on these.
bool hasSpreads(mktdest_t mkt) { return mkt == MKT_DCE || mkt == MKT_GFEX || mkt == MKT_CZCE; }

struct Leg {
  // Symbol id of name, from stringToSym.
  unsigned sym;
  // YYYYMM of the leg, or 0 when its digits gave none.
  int exp;
  std::string name;  // the symbol name the leg's code gives
};

// One futures leg of a spread code, from pos; pos moves behind it.
Leg readSpreadLeg(const std::string& code, std::size_t& pos, mktdest_t mkt, const date_t& date) {
  const std::string letters = readLetters(code, pos);
  // CZCE legs need exactly two letters; DCE and GFEX legs need one or two.
  const bool sizeOk = mkt == MKT_CZCE ? letters.size() == 2 : (letters.size() == 1 || letters.size() == 2);
  if (!sizeOk) QN_RUNTIME_ERROR("unexpected symCode " << letters << ", size() is wrong");
  std::string name = std::string(KV_PROD_FUTURE_PREFIX) + exchCode(mkt) + "_" + letters;
  const int exp = expiryFromDigits(readDigits(code, pos), mkt, date, code);
  // Only DCE legs may carry the F postfix, in its letter form or its lower-case form; either form
  // adds "_F", so the leg takes the symbol of the _F name.
  if (mkt == MKT_DCE) {
    if (charAt(code, pos) == 'F') {
      ++pos;
      name += "_F";
    } else if (startsWith(code, pos, KV_INST_F_POSTFIX_LOWER)) {
      pos += 2;
      name += "_F";
    }
  }
  return Leg{stringToSym(name), exp, name};
}

instrument_t readSpreadCode(const std::string& code, std::size_t prefixLen, unsigned kind, mktdest_t mkt,
                            bool alt, const date_t& date) {
  // The code is prefix, first leg, separator, second leg; each readSpreadLeg call moves pos past
  // its leg. Characters after the second leg are not checked.
  std::size_t pos = prefixLen;
  const Leg first = readSpreadLeg(code, pos, mkt, date);
  const char sep = charAt(code, pos);
  if (sep != getSpreadSepContract(mkt, kind, alt)) {
    QN_RUNTIME_ERROR("unexpected separator " << shown(sep) << " between contracts");
  }
  ++pos;
  const Leg second = readSpreadLeg(code, pos, mkt, date);
  // A leg with no four digits (or three on CZCE) has exp 0 and is refused here.
  if (first.exp == 0 || second.exp == 0) QN_RUNTIME_ERROR("Invalid expiry in legs");
  if (kind == 1) {
    // A calendar spread keeps one symbol for both legs: a second product would be dropped.
    if (second.name != first.name) {
      QN_RUNTIME_ERROR("calendar spread " << code << " has legs of two products, " << first.name << " and "
                                          << second.name << ", expected the same product in both legs");
    }
    return ProductSpread::Calendar_1_1::make(mkt, first.sym, first.sym, first.exp, second.exp, CNY);
  }
  // Kind 2 is built from both legs' symbols and expiries, in CNY.
  return ProductSpread::InterProduct_1_1::make(mkt, first.sym, first.sym, first.exp, second.sym, second.exp,
                                               CNY);
}

struct LetterRange {
  std::size_t min, max;
};

// The number of letters allowed in a futures or option product code: SHFE 2 to 4, INE and CZCE
// exactly 2, every other market 1 or 2.
LetterRange letterRange(mktdest_t mkt) {
  switch (mkt) {
    case MKT_SHFE: return {2, 4};
    case MKT_INE:
    case MKT_CZCE: return {2, 2};
    default: return {1, 2};
  }
}

instrument_t readFuturesCode(const std::string& original, mktdest_t mkt, bool alt, const date_t& date) {
  std::string code = original;
  // Where the market's separator is '-', every hyphen is dropped first, so the hyphenated form
  // written by writeFuturesCode and the joined form read the same.
  if (exchSep(mkt) == '-') code.erase(std::remove(code.begin(), code.end(), '-'), code.end());

  if (hasSpreads(mkt)) {
    // Spread prefixes are tried before the product letters; when both prefixes match, the calendar
    // one wins.
    const std::string cal = getSpreadPrefix(mkt, 1, alt);
    const std::string ip = getSpreadPrefix(mkt, 2, alt);
    if (startsWith(code, 0, cal.c_str())) return readSpreadCode(code, cal.size(), 1, mkt, alt, date);
    if (startsWith(code, 0, ip.c_str())) return readSpreadCode(code, ip.size(), 2, mkt, alt, date);
  }

  std::size_t pos = 0;
  // The letters come back upper-cased, so every name built below uses upper-case product letters.
  const std::string letters = readLetters(code, pos);
  const LetterRange range = letterRange(mkt);
  if (letters.size() < range.min || letters.size() > range.max) {
    QN_RUNTIME_ERROR("unexpected symCode " << letters << ", size() is wrong");
  }
  const std::string digits = readDigits(code, pos);
  // The index codes name no contract month: their digits are not read as one.
  if (mkt == MKT_SHFE && code.compare(0, 4, "IMCI") == 0) return instrument_t::fromString("SHFE_" + letters);
  const int exp = expiryFromDigits(digits, mkt, date, code);

  const std::string futName = std::string(KV_PROD_FUTURE_PREFIX) + exchCode(mkt) + "_" + letters;
  // The postfix right after the expiry digits picks the variant: INE TAS and DCE F become their
  // own future symbols. Nothing after the digits gives the plain future.
  if (mkt == MKT_INE && (startsWith(code, pos, KV_INST_TAS_POSTFIX) || startsWith(code, pos, KV_INST_TAS_POSTFIX_LOWER))) {
    return instrument_t(stringToSym(futName + "_TAS"), mkt, PROD_FUTURE, exp, 0.0f, RT_NONE, CNY);
  }
  if (mkt == MKT_DCE && (charAt(code, pos) == 'F' || startsWith(code, pos, KV_INST_F_POSTFIX_LOWER))) {
    return instrument_t(stringToSym(futName + "_F"), mkt, PROD_FUTURE, exp, 0.0f, RT_NONE, CNY);
  }
  if (pos >= code.size()) return instrument_t(stringToSym(futName), mkt, PROD_FUTURE, exp, 0.0f, RT_NONE, CNY);

  bool ms = false;
  // The MS mark, on CZCE and DCE only, comes before the right flag and turns calls and puts into
  // their MS rights; pos skips its two characters.
  if ((mkt == MKT_CZCE || mkt == MKT_DCE) && startsWith(code, pos, KV_MS_OPTION_CODE)) {
    ms = true;
    pos += 2;
  }
  const char c = charAt(code, pos);
  if (c != 'C' && c != 'P') QN_RUNTIME_ERROR("invalid right flag : [" << shown(c) << "]" << ", exchId:" << code);
  const right_t right = c == 'C' ? (ms ? RT_MS_CALL : RT_CALL) : (ms ? RT_MS_PUT : RT_PUT);
  // Everything after the flag is the strike: on SHFE "cu2409C68000" gives flag C and strike 68000.
  // An empty or non-plain strike reads as 0 and throws.
  const std::size_t strikePos = pos + 1;
  const std::string strikeText = code.substr(strikePos);
  const float strike = strikeText.empty() ? 0.0f : readStrike(strikeText);
  if (strike == 0.0f) QN_RUNTIME_ERROR("invalid strike while parsing " << code << " idx:" << strikePos);
  // An option uses the option prefix with the same exchange and letters as the future.
  const std::string optName = std::string(KV_PROD_OPTION_PREFIX) + exchCode(mkt) + "_" + letters;
  return instrument_t(stringToSym(optName), mkt, PROD_OPTION, exp, strike, right, CNY);
}

instrument_t readSecuritiesCode(const std::string& code, mktdest_t mkt) {
  // Called only for SHSE and SZSE, so any market other than SHSE is named SZSE here.
  const std::string w = mkt == MKT_SHSE ? "SHSE" : "SZSE";
  std::size_t pos = 0;
  // Exactly six leading digits name the security. With nothing after them the code is the stock
  // itself: "600000" on SHSE gives the SHSE_600000 instrument.
  const std::string digits = readDigits(code, pos);
  if (digits.size() != 6) QN_RUNTIME_ERROR("unexpected symCode " << w << "_" << digits << ", size() is wrong");
  if (pos >= code.size()) return instrument_t::fromString(w + "_" + digits);

  // An option code continues with C or P, four expiry digits, one contract indicator and the
  // strike in thousandths.
  const char c = code[pos++];
  if (c != 'P' && c != 'C') QN_RUNTIME_ERROR("invalid right flag : [" << c << "]" << ", exchId:" << code);
  const std::string ym = readDigits(code, pos);
  // A digit count other than four leaves the expiry at 0 without an error.
  const int exp = ym.size() == 4 ? 200000 + std::stoi(ym) : 0;
  if (exp != 0) checkExpiryMonth(exp, code);
  const char indicator = charAt(code, pos);
  std::string name = std::string(KV_PROD_OPTION_PREFIX) + w + "_" + digits;
  // The adjusted indicator adds "_A" to the option name. Any indicator other than the adjusted or
  // standard one is logged and read as unknown rather than thrown, and exchId2Instr then caches it
  // as unknown.
  if (indicator == CONTRACT_ADJUSTED) {
    name += "_A";
  } else if (indicator != CONTRACT_STANDARD) {
    std::cerr << "got unknown contract indicator: " << shown(indicator) << ", exchInstrId:" << code << std::endl;
    return instrument_t::unknown();
  }
  // When the indicator is the last character, pos + 1 is past the end; the strike text is then
  // empty, reads as 0 and throws.
  const std::string strikeText = pos + 1 <= code.size() ? code.substr(pos + 1) : std::string();
  // Strikes are written in thousandths: "03000" gives 3.0.
  const float strike = readStrike(strikeText) / 1000;
  if (strike == 0.0f) QN_RUNTIME_ERROR("invalid strike while parsing " << code);
  return instrument_t(stringToSym(name), mkt, PROD_OPTION, exp, strike, c == 'C' ? RT_CALL : RT_PUT, CNY);
}

// ---- writing ----

// The expiries a code can carry are those its reader gives: years 2000 to 2099 and the code
// months. Any other would be written as the code of another contract (2401 as 202401's).
void checkWritableExpiry(int expiry) {
  // Worked example: 2401 is below 200000 and refused; 202413 is in range but is no code month;
  // 202409 passes.
  if (expiry <= 0) QN_RUNTIME_ERROR("expiry is not valid");
  if (expiry < 200000 || expiry > 209999 || !isCodeMonth(expiry)) {
    QN_RUNTIME_ERROR("expiry is not valid: " << expiry << ", expected YYYYMM from 200001 to 209912");
  }
}

std::string expiry2cstr(int expiry) {
  checkWritableExpiry(expiry);
  char buf[16];
  // 202409 gives "2409": the year modulo 100 and the month, two digits each.
  std::snprintf(buf, sizeof buf, "%02u%02u", static_cast<unsigned>((expiry / 100) % 100),
                static_cast<unsigned>(expiry % 100));
  return buf;
}

std::string czceExpiry2cstr(int expiry, unsigned len) {
  // The three-digit form keeps only the year's last digit, so 202409 gives "409". Reading it back
  // relies on czceDecadeExpiry and the parser's date to restore the decade.
  checkWritableExpiry(expiry);
  if (len == 4) return expiry2cstr(expiry);
  if (len != 3) QN_RUNTIME_ERROR("at expiry2cstr<CZCE>, czceExpiryLen unexpected:" << len);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%01u%02u", static_cast<unsigned>((expiry / 100) % 10),
                static_cast<unsigned>(expiry % 100));
  return buf;
}

std::string lastPart(const std::string& name) {
  // Returns everything after the last underscore, or an empty text when there is none.
  const std::size_t p = name.rfind('_');
  return p == std::string::npos ? std::string() : name.substr(p + 1);
}

// The product code of INE and DCE names, whose last part may be the contract-type word.
std::string codeWithSuffixRule(const std::string& name, const char* word, ContractType type,
                               ContractType& typeOut) {
  // Worked example for a word W: a name ending "_xx" gives "xx" and CONTRACT_PLAIN; a name ending
  // "_XX_W" gives "xx" and type. A name with no product part before the word gives an empty code.
  typeOut = CONTRACT_PLAIN;
  const std::size_t last = name.rfind('_');
  if (last == std::string::npos) return std::string();
  const std::string tail = name.substr(last + 1);
  if (tail != word) return lower(tail);
  typeOut = type;
  if (last == 0) return std::string();
  const std::size_t prev = name.rfind('_', last - 1);
  if (prev == std::string::npos) return std::string();
  return lower(name.substr(prev + 1, last - prev - 1));
}

// Product code of a futures-exchange instrument and its contract type.
std::string futuresProductCode(const instrument_t& instr, ContractType& type) {
  // The product code comes from the symbol's name, not from the instrument's other fields.
  const std::string name = symToString(instr.sym);
  type = CONTRACT_PLAIN;
  switch (instr.mkt) {
    case MKT_SHFE: {
      const std::string code = lastPart(name);
      // SHFE index codes keep their upper case. Other SHFE products are written lower-case, as are
      // INE, DCE and GFEX ones.
      return code.compare(0, 4, "IMCI") == 0 ? code : lower(code);
    }
    case MKT_INE: return codeWithSuffixRule(name, KV_INST_TAS_POSTFIX, CONTRACT_TAS, type);
    case MKT_DCE: return codeWithSuffixRule(name, KV_INST_F_POSTFIX, CONTRACT_F, type);
    case MKT_GFEX: return lower(lastPart(name));
    default: return lastPart(name);  // CZCE, CFFEX keep the case of the table
  }
}

std::string futuresExpiry(const instrument_t& instr, int exp, unsigned czceLen) {
  // CZCE expiries use the given length, 3 or 4; every other market uses the four-digit form.
  return instr.mkt == MKT_CZCE ? czceExpiry2cstr(exp, czceLen) : expiry2cstr(exp);
}

std::string writeFuturesCode(const instrument_t& instr, unsigned czceLen) {
  ContractType type = CONTRACT_PLAIN;
  std::string out = futuresProductCode(instr, type);
  // With an expiry, the upper-case postfix follows the digits. With none, the lower-case postfix
  // goes directly after the product code.
  if (instr.exp > 0) {
    out += futuresExpiry(instr, instr.exp, czceLen);
    if (type == CONTRACT_TAS) out += KV_INST_TAS_POSTFIX;
    if (type == CONTRACT_F) out += KV_INST_F_POSTFIX;
  } else {
    if (type == CONTRACT_TAS) out += KV_INST_TAS_POSTFIX_LOWER;
    if (type == CONTRACT_F) out += KV_INST_F_POSTFIX_LOWER;
  }
  if (instr.prod == PROD_OPTION) {
    const bool ms = instr.right == RT_MS_PUT || instr.right == RT_MS_CALL;
    const char letter = instr.right == RT_CALL || instr.right == RT_MS_CALL ? 'C' : 'P';
    // In the hyphenated form a '-' comes before the MS mark, before the right letter and before
    // the strike; readFuturesCode removes those hyphens again. Any right other than the two call
    // rights is written as P.
    const std::string strike = ExchIdTraitDefault::toExchStrike(instr.strike);
    if (exchSep(instr.mkt) == '-') {
      out += "-";
      if (ms) out += std::string(KV_MS_OPTION_CODE) + "-";
      out += letter;
      out += "-" + strike;
    } else {
      if (ms) out += KV_MS_OPTION_CODE;
      out += letter;
      out += strike;
    }
  }
  return out;
}

std::string writeSpreadLeg(const instrument_t& leg, unsigned czceLen) {
  // A leg without an expiry writes as nothing, so the code keeps only its prefix and separator
  // there.
  if (leg.exp <= 0) return std::string();
  ContractType type = CONTRACT_PLAIN;
  std::string out = futuresProductCode(leg, type);
  out += futuresExpiry(leg, leg.exp, czceLen);
  if (type == CONTRACT_F) out += KV_INST_F_POSTFIX;
  return out;
}

std::string writeSpreadCode(const instrument_t& instr, bool alt, unsigned czceLen) {
  // The spread's detail type is the kind passed to getSpreadPrefix. A kind other than 1 or 2
  // throws there, and the whole write fails.
  const unsigned kind = instr.spread.detail_type.raw();
  const std::string prefix = getSpreadPrefix(instr.mkt, kind, alt);
  const char sep = getSpreadSepContract(instr.mkt, kind, alt);
  return prefix + writeSpreadLeg(ProductSpread::getLeg(instr, 0), czceLen) + sep +
         writeSpreadLeg(ProductSpread::getLeg(instr, 1), czceLen);
}

std::string securityCodeOfName(const std::string& name) {
  // A name without an underscore counts only when it is six characters long, the bare security
  // code.
  const std::size_t p = name.rfind('_');
  if (p == std::string::npos) return name.size() == 6 ? name : std::string();
  return name.substr(p + 1);
}

std::string writeSecuritiesOption(const instrument_t& instr) {
  const std::string name = symToString(instr.sym);
  std::string last = securityCodeOfName(name);
  char indicator = CONTRACT_STANDARD;
  std::string underlying = last;
  // A one-character last part is the contract indicator. The underlying then comes from the name
  // with its final two characters, the underscore and the indicator, removed.
  if (last.size() == 1) {
    if (last[0] != CONTRACT_ADJUSTED && last[0] != CONTRACT_STANDARD) {
      QN_RUNTIME_ERROR("unexpected option contract indicator: " << last[0] << " for instr: " << instr);
    }
    indicator = last[0];
    underlying = securityCodeOfName(name.substr(0, name.size() >= 2 ? name.size() - 2 : 0));
  }
  std::ostringstream strike;
  // The strike is written in thousandths, rounded, then padded to five digits for SHSE and six
  // otherwise: 3.0 gives "03000" or "003000".
  strike << static_cast<double>(std::roundf(instr.strike * 1000.0f));
  std::string digits = strike.str();
  const std::size_t width = instr.mkt == MKT_SHSE ? 5 : 6;
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  // Builds underlying, right letter, YYMM, indicator and strike digits, the layout
  // readSecuritiesCode reads. Any right other than RT_CALL is written as P.
  return underlying + (instr.right == RT_CALL ? 'C' : 'P') + expiry2cstr(instr.exp) + indicator + digits;
}

bool isFuturesMarket(mktdest_t mkt) {
  return mkt == MKT_SHFE || mkt == MKT_INE || mkt == MKT_CZCE || mkt == MKT_DCE || mkt == MKT_CFFEX ||
         mkt == MKT_GFEX;
}

std::string writeCode(const instrument_t& instr, bool alt, unsigned czceLen) {
  const mktdest_t mkt = instr.mkt;
  const product_t prod = instr.prod;
  // On futures markets, a spread with a detail type goes to writeSpreadCode; a spread with detail
  // type 0, a stock, a future or an option goes to writeFuturesCode. A spread on a market without
  // spreads falls through to the error. Elsewhere, a stock writes as its six-digit code and an
  // option in the securities option layout.
  if (isFuturesMarket(mkt)) {
    if (prod == PROD_SPREAD && hasSpreads(mkt)) {
      if (instr.spread.detail_type.raw() != 0) return writeSpreadCode(instr, alt, czceLen);
      return writeFuturesCode(instr, czceLen);
    }
    if (prod == PROD_STOCK || prod == PROD_FUTURE || prod == PROD_OPTION) return writeFuturesCode(instr, czceLen);
  } else {
    if (prod == PROD_STOCK) return securityCodeOfName(symToString(instr.sym));
    if (prod == PROD_OPTION) return writeSecuritiesOption(instr);
  }
  QN_RUNTIME_ERROR("MKT:" << toString(mkt) << " unexpected product:" << instr);
}

}  // namespace

// ---- strike texts ----

float ExchIdTraitDefault::fromExchStrike(const char* text) {
  std::size_t used = 0;
  // std::stod throws std::invalid_argument when nothing converts. used marks where the number
  // ends, and any character after it other than a blank makes the strike 0.
  const double v = std::stod(text, &used);
  for (const char* p = text + used; *p; ++p) {
    if (*p != ' ') return 0.0f;
  }
  return static_cast<float>(v);
}

std::string ExchIdTraitDefault::toExchStrike(float strike) {
  std::ostringstream os;
  // Uses default stream formatting: 68000 gives "68000" and 3.5 gives "3.5".
  os << static_cast<double>(strike);
  return os.str();
}

std::string removeTrailingSpaces(const std::string& s) {
  // Trims blanks, tabs and line ends from the right; an all-blank text gives an empty one.
  const std::size_t end = s.find_last_not_of(" \n\r\t\f\v");
  return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

std::string instr2ExchIdImpl(const instrument_t& instr, bool altSpreadForm, unsigned czceExpiryLen) {
  // Only the listed markets are written; any other market logs to std::cerr and gives an empty
  // text.
  switch (instr.mkt) {
    case MKT_SHFE:
    case MKT_INE:
    case MKT_CZCE:
    case MKT_DCE:
    case MKT_CFFEX:
    case MKT_GFEX:
    case MKT_SHSE:
    case MKT_SZSE:
      break;
    default:
      std::cerr << "instr2ExchId:" << instr << ", unsupported mkt:" << toString(instr.mkt) << std::endl;
      return std::string();
  }
  // Any std::exception from the writers is logged and turned into an empty text, so callers see a
  // failure only as an empty code.
  try {
    return writeCode(instr, altSpreadForm, czceExpiryLen);
  } catch (const std::exception& e) {
    std::cout << "instr2ExchId(" << instr << ") failed, " << e.what() << std::endl;
    return std::string();
  }
}

// ---- exchange ids ----

ExchId::ExchId() : exchIdStr(), mkt(MKT_UNKNOWN) {}

// exchIdStr is zero-filled by its initialiser, so a null code leaves an empty id of market m.
ExchId::ExchId(const char* code, mktdest_t m) : exchIdStr(), mkt(m) {
  if (code == nullptr) return;
  const std::size_t n = std::strlen(code);
  // Codes longer than 80 characters throw; the copy takes the terminator with it.
  if (n > 80) QN_RUNTIME_ERROR("too long exchIdStr: " << code);
  std::memcpy(exchIdStr, code, n + 1);
}

ExchId::ExchId(unsigned code, mktdest_t m) : exchIdStr(), mkt(m) {
  if (m != MKT_SHSE && m != MKT_SZSE) QN_RUNTIME_ERROR("market (" << toString(m) << ") not SHSE or SZSE");
  // Keeps only the last six decimal digits, zero-padded: 1 gives "000001" and 1234567 gives
  // "234567".
  std::snprintf(exchIdStr, sizeof exchIdStr, "%06u", code % 1000000u);
}

bool ExchId::less::operator()(const ExchId& a, const ExchId& b) const {
  // Orders by market first and then by the code text, so ids of different markets never compare
  // equal.
  const auto ma = static_cast<std::int32_t>(a.mkt);
  const auto mb = static_cast<std::int32_t>(b.mkt);
  if (ma != mb) return ma < mb;
  return std::strncmp(a.exchIdStr, b.exchIdStr, sizeof a.exchIdStr) < 0;
}

bool ChinaInstrParser::InstrCacheKey::operator<(const InstrCacheKey& o) const {
  // The same instrument written with different CZCE expiry lengths gets distinct keys.
  if (instr == o.instr) return czceExpiryLen < o.czceExpiryLen;
  return instr < o.instr;
}

// ---- parser ----

ChinaInstrParser::ChinaInstrParser(const date_t& date)
    : m_date(date), m_czceAltSpreadForm(false), m_czceExpiryLen(3) {}

ExchId ChinaInstrParser::getExchId(const std::string& code, const std::string& word) {
  static const std::unordered_map<std::string, mktdest_t> MarketQNMarketMap = {
      {"SH", MKT_SHSE},   {"SHSE", MKT_SHSE},  {"SZ", MKT_SZSE},    {"SZSE", MKT_SZSE},
      {"CF", MKT_CFFEX},  {"CFE", MKT_CFFEX},  {"CFFE", MKT_CFFEX}, {"CFFEX", MKT_CFFEX},
      {"SHF", MKT_SHFE},  {"SHFE", MKT_SHFE},  {"DCE", MKT_DCE},    {"CZC", MKT_CZCE},
      {"CZCE", MKT_CZCE}, {"INE", MKT_INE},    {"GFE", MKT_GFEX},   {"GFEX", MKT_GFEX},
  };
  // The market word is upper-cased before lookup; an unknown word gives the default id,
  // MKT_UNKNOWN with an empty code.
  const auto it = MarketQNMarketMap.find(upper(word));
  if (it == MarketQNMarketMap.end()) return ExchId();
  return ExchId(code.c_str(), it->second);
}

ExchId ChinaInstrParser::getExchId(const std::string& text) {
  // Splits at the first dot: "IF2409.CFE" gives the code "IF2409" and the word "CFE".
  const std::size_t dot = text.find('.');
  if (dot == std::string::npos) return ExchId();
  return getExchId(text.substr(0, dot), text.substr(dot + 1));
}

bool ChinaInstrParser::parseSymbolName(const std::string& name, std::string& type, std::string& word,
                                       std::string& code) {
  std::vector<std::string> pieces;
  // char_separator drops empty tokens, so doubled or edge underscores act as one separator; a name
  // must give exactly three parts.
  boost::char_separator<char> sep("_");
  boost::tokenizer<boost::char_separator<char>> tok(name, sep);
  for (const auto& t : tok) pieces.push_back(t);
  if (pieces.size() != 3) return false;
  type = pieces[0];
  word = pieces[1];
  code = pieces[2];
  return true;
}

mktdest_t ChinaInstrParser::getMktFromMktCodeStr(const std::string& word) {
  // Only exact, case-sensitive matches count; "SSE" is accepted besides "SHSE".
  if (word == "CFFEX") return MKT_CFFEX;
  if (word == "SHFE") return MKT_SHFE;
  if (word == "INE") return MKT_INE;
  if (word == "DCE") return MKT_DCE;
  if (word == "GFEX") return MKT_GFEX;
  if (word == "CZCE") return MKT_CZCE;
  if (word == "SSE" || word == "SHSE") return MKT_SHSE;
  if (word == "SZSE") return MKT_SZSE;
  return MKT_UNKNOWN;
}

namespace {

// The symbol table version m_mktdest_table was built from: a table named after an early
// conversion replaces what that conversion read, and the product markets follow it.
unsigned mktdestTableVersion = 0;

}  // namespace

void ChinaInstrParser::initFutOptSymbolsMap() {
  // Rebuilds when the table was never built or when the symbol table version has moved since the
  // last build.
  const unsigned version = detail::symbolTableVersion();
  if (m_initSym2MktMap && mktdestTableVersion == version) return;
  m_mktdest_table.clear();
  // Asked for as the conversions ask, so that an early code does not decide the table.
  const SymId2StrMap names = detail::currentSymId2StrMap();
  // Entries whose name does not split into three parts, or whose middle part names no known
  // market, are skipped. A code seen twice keeps the market of the later entry in iteration order.
  for (const auto& entry : names) {
    std::string type, word, code;
    if (!parseSymbolName(entry.second, type, word, code)) continue;
    const mktdest_t mkt = getMktFromMktCodeStr(word);
    if (mkt != MKT_UNKNOWN) m_mktdest_table[code] = mkt;
  }
  mktdestTableVersion = version;
  m_initSym2MktMap = true;
}

mktdest_t ChinaInstrParser::contract2Market(const std::string& code, bool altSpreadForm) {
  initFutOptSymbolsMap();
  // The prefix set is built once per process, on the first call, with that call's alternative
  // flag.
  static const std::unordered_set<std::string> spread_prefixes = [altSpreadForm] {
    std::unordered_set<std::string> s;
    for (unsigned kind = 1; kind <= 2; ++kind) {
      s.insert(getSpreadPrefix(MKT_DCE, kind, false));
      s.insert(getSpreadPrefix(MKT_GFEX, kind, false));
      s.insert(getSpreadPrefix(MKT_CZCE, kind, altSpreadForm));
    }
    return s;
  }();
  static bool logOnceLockerinUtils = false;

  // When several prefixes match, matched keeps the length of the last one in set order, and the
  // ambiguity is printed once per process.
  std::size_t matched = 0;
  bool any = false;
  for (const std::string& p : spread_prefixes) {
    if (code.compare(0, p.size(), p) != 0) continue;
    if (any && !logOnceLockerinUtils) {
      std::cout << "Contract: " << code << " has spread-like prefix being ambiguous, which matches both "
                << code.substr(0, matched) << " and " << p << std::endl;
      logOnceLockerinUtils = true;
    }
    matched = p.size();
    any = true;
  }
  std::size_t pos = matched;
  // The letters after any prefix are upper-cased before lookup, so only upper-case table keys can
  // match; no match gives MKT_UNKNOWN.
  const auto it = m_mktdest_table.find(readLetters(code, pos));
  return it == m_mktdest_table.end() ? MKT_UNKNOWN : it->second;
}

void ChinaInstrParser::setCzceExpiryLen(unsigned len) {
  // A length other than 3 or 4 throws and leaves the current length in place.
  if (len != 3 && len != 4) QN_RUNTIME_ERROR("setCzceExpiryLen invalid len(" << len << ") expected 3 or 4");
  m_czceExpiryLen = len;
}

instrument_t ChinaInstrParser::readCode(const ExchId& id) const {
  // The code is taken as a C string, up to the first NUL of exchIdStr.
  const std::string code = id.exchIdStr;
  try {
    if (isFuturesMarket(id.mkt)) return readFuturesCode(code, id.mkt, m_czceAltSpreadForm, m_date);
    if (id.mkt == MKT_SHSE || id.mkt == MKT_SZSE) return readSecuritiesCode(code, id.mkt);
    // A market that is neither a futures market nor SHSE/SZSE is logged and falls through to
    // unknown.
    std::cerr << "setInstrFromExchId( " << code << " ) failed: unsupported mkt:" << toString(id.mkt) << std::endl;
  } catch (const std::exception& e) {
    // Any damaged code is reported and read as unknown; nothing a code holds ends the caller.
    std::cerr << "setInstrFromExchId( " << code << ", " << toString(id.mkt) << " ) failed: " << e.what()
              << std::endl;
  }
  return instrument_t::unknown();
}

// A code read successfully is also the code the instrument is written as, unless the
// cache already holds a good code for it.
void ChinaInstrParser::primeCodeCache(const ExchId& id, const instrument_t& instr) {
  // n stays 0 outside CZCE, matching the key instr2ExchId builds there. On CZCE, n is the length
  // of the first digit run, so "SR409" fills the three-digit key and "SR2409" the four-digit one.
  unsigned n = 0;
  if (id.mkt == MKT_CZCE) {
    const std::string code = id.exchIdStr;
    std::size_t pos = code.find_first_of("0123456789");
    if (pos != std::string::npos) n = static_cast<unsigned>(readDigits(code, pos).size());
  }
  const InstrCacheKey key{instr, n};
  // A key already cached keeps its code. A write that fails, such as a CZCE digit run of another
  // length, leaves the cache unchanged.
  if (m_exchIdCache.count(key) != 0) return;
  const std::string text = instr2ExchIdImpl(instr, m_czceAltSpreadForm, n);
  if (text.empty()) return;
  m_exchIdCache.emplace(key, ExchId(text.c_str(), id.mkt));
}

instrument_t ChinaInstrParser::exchId2Instr(const ExchId& id) {
  // Cached by id, that is by market and code text.
  const auto it = m_instrCache.find(id);
  if (it != m_instrCache.end()) return it->second;

  instrument_t result = readCode(id);
  // A read that gives no symbol, or a market other than the id's, is stored as unknown. The
  // unknown result is cached too, so a bad code is read and logged only once.
  if (result.sym == 0 || result.mkt != id.mkt) result = instrument_t::unknown();
  m_instrCache.emplace(id, result);
  if (result.is_valid()) primeCodeCache(id, result);
  return result;
}

static const char* checkedCode(const char* code) {
  // A null code throws std::invalid_argument and is not read.
  if (code == nullptr) throw std::invalid_argument(QN_ERROR_TEXT("null contract code"));
  return code;
}

instrument_t ChinaInstrParser::exchId2Instr(const char* code) {
  checkedCode(code);
  // The market comes from the code's product letters; MKT_UNKNOWN makes readCode log and return
  // unknown.
  return exchId2Instr(ExchId(code, contract2Market(code, m_czceAltSpreadForm)));
}

instrument_t ChinaInstrParser::exchId2Instr(const char* code, const mktdest_t& mkt) {
  checkedCode(code);
  // MKT_UNKNOWN means the market is inferred from the code, as in the one-argument form.
  if (mkt == MKT_UNKNOWN) return exchId2Instr(code);
  return exchId2Instr(ExchId(code, mkt));
}

ExchId ChinaInstrParser::instr2ExchId(const instrument_t& instr) {
  // Non-CZCE keys use length 0, so changing m_czceExpiryLen affects only CZCE entries.
  const InstrCacheKey key{instr, instr.mkt == MKT_CZCE ? m_czceExpiryLen : 0u};
  const auto it = m_exchIdCache.find(key);
  if (it != m_exchIdCache.end()) return it->second;

  const std::string text = instr2ExchIdImpl(instr, m_czceAltSpreadForm, m_czceExpiryLen);
  const ExchId id(text.c_str(), instr.mkt);
  // The id is cached even when its text is empty, so an instrument that cannot be written is tried
  // and logged only once.
  m_exchIdCache.emplace(key, id);
  // Read-back entry for the written code; never for an empty code (every instrument that
  // cannot be written would claim it) and never over a code already known.
  if (!text.empty()) m_instrCache.emplace(id, instr);
  return id;
}

}  // namespace qn
