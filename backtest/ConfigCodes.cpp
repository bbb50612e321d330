/*
 * Turns the exchange side of a written contract code into words for the user's lines. marketWord
 * maps a market back to the suffix a code ends in. unreadableReason walks a code the parser
 * refused through four checks in order (exchange word, product letters, the product's home
 * exchange, contract month) and returns the first one that fails. The one-argument form splits the
 * text and hands both parts on, and instrumentOf asks the parser for the instrument.
 */
#include "backtest/ConfigCodes.h"

#include <cctype>
#include <vector>

#include "backtest/ConfigKeys.h"
#include "dfview/MaskNonPrint.h"

namespace qn {
namespace backtest {

namespace {

// The exchange words a contract code may end in.
const std::vector<std::string>& marketWords() {
  // Candidates for closestWord only; the stock exchanges appear in both spellings, SH and SHSE, SZ
  // and SZSE.
  static const std::vector<std::string> words = {"SHFE", "INE", "DCE",  "CZCE", "CFFEX",
                                                 "GFEX", "SH",  "SHSE", "SZ",   "SZSE"};
  return words;
}

}  // namespace

// The stock exchanges give their short form, so a suggested code reads like "600000.SH".
const char* marketWord(qn::mktdest_t mkt) {
  switch (mkt) {
    case qn::MKT_SHFE: return "SHFE";
    case qn::MKT_INE: return "INE";
    case qn::MKT_DCE: return "DCE";
    case qn::MKT_CZCE: return "CZCE";
    case qn::MKT_CFFEX: return "CFFEX";
    case qn::MKT_GFEX: return "GFEX";
    case qn::MKT_SHSE: return "SH";
    case qn::MKT_SZSE: return "SZ";
    default: return "";
  }
}

std::string unreadableReason(const std::string& code, const std::string& word) {
  if (word.empty()) {
    return "no exchange after the code; write the code, \".\" and one of SHFE, INE, DCE, CZCE, CFFEX, GFEX, SH, SZ";
  }
  const qn::ChinaInstrParser::ExchId id = qn::ChinaInstrParser::getExchId(code, word);
  if (id.mkt == qn::MKT_UNKNOWN) {
    std::string upper = word;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // "SHEF" is at distance 2 from "SHFE", within the limit max(2, 4/3) = 2, so the line asks "did
    // you mean SHFE?". With nothing that near, it lists the known words instead.
    const std::string near = closestWord(upper, marketWords());
    return "unknown exchange " + io_tools::mask_non_print(word) +
           (near.empty() ? "; known: SHFE, INE, DCE, CZCE, CFFEX, GFEX, SH, SZ" : "; did you mean " + near + "?");
  }
  // A stock code has no product letters or month, so the checks below do not apply to it.
  if (id.mkt == qn::MKT_SHSE || id.mkt == qn::MKT_SZSE) {
    return "not a six-digit code (or an ETF option code) of " + std::string(marketWord(id.mkt)) +
           " in the symbol table";
  }
  // The product is the first run of letters after any leading non-letters: for "cu2402", begin is
  // 0, end is 2 and product is "CU".
  size_t begin = 0;
  while (begin < code.size() && !std::isalpha(static_cast<unsigned char>(code[begin]))) ++begin;
  size_t end = begin;
  while (end < code.size() && std::isalpha(static_cast<unsigned char>(code[end]))) ++end;
  std::string product = code.substr(begin, end - begin);
  for (char& c : product) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (product.empty()) return "no product letters at the start of the code";
  // The exchange the symbol table places the product on; if it places IF on CFFEX, "IF2101.SHFE"
  // gets "did you mean IF2101.CFFEX?".
  const qn::mktdest_t home = qn::ChinaInstrParser::contract2Market(code, false);
  if (home == qn::MKT_UNKNOWN) return "product " + product + " is not in the symbol table";
  if (home != id.mkt) {
    return "product " + product + " is traded on " + marketWord(home) + ", not " + marketWord(id.mkt) +
           "; did you mean " + code + "." + marketWord(home) + "?";
  }
  // A product without a year and month (cu, cu241, cu24011) is read as the product alone,
  // which the parser takes without a line of its own.
  size_t digitsEnd = end;
  while (digitsEnd < code.size() && std::isdigit(static_cast<unsigned char>(code[digitsEnd]))) ++digitsEnd;
  // Counts the digit run right after the letters: "cu241" gives 3 and "cu2402" gives 4.
  const size_t digits = digitsEnd - end;
  const bool czce = id.mkt == qn::MKT_CZCE;
  // A month is missing unless a space follows the letters or the run has four digits (three is
  // also accepted on CZCE). So "cu241" is told to write four digits, while a three-digit CZCE code
  // passes on.
  if ((end == code.size() || code[end] != ' ') && digits != 4 && !(czce && digits == 3)) {
    return "no contract month: write the year and month after the product as " +
           std::string(czce ? "three or four digits" : "four digits") + ", such as " + code.substr(begin, end - begin) +
           "2402";
  }
  // Every check found the code well formed, so the reason is left to the parser's own line.
  return "not a contract code of " + std::string(marketWord(id.mkt)) + " (see the parser's line above)";
}

std::string unreadableReason(const std::string& text) {
  const size_t dot = text.find('.');
  // With no dot, the word is empty, which gives the "no exchange" reason. Only the first dot
  // splits, so in "a.b.c" the word is "b.c".
  if (dot == std::string::npos) return unreadableReason(text, "");
  return unreadableReason(text.substr(0, dot), text.substr(dot + 1));
}

qn::instrument_t instrumentOf(qn::ChinaInstrParser& parser, const std::string& text) {
  return parser.exchId2Instr(qn::ChinaInstrParser::getExchId(text));
}

}  // namespace backtest
}  // namespace qn
