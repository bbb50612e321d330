// Exchange contract codes: exchange ids and markets, codes to instruments, instruments to
// codes, spread codes, the CZCE year rule and the caches.
#include "QNBasic/QNChinaInstrId.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "QNBasic/QNInstrumentProdSpread.h"
#include "QNBasic/QNSymbol.h"
#include "instrument_symbols.h"

namespace {

using qn::ChinaInstrParser;
using qn::instrument_t;
using ExchId = ChinaInstrParser::ExchId;

// Expected symbol ids under the instrument symbols these tests use. One product can have several
// ids: future, option, the TAS and F forms, and the E50_OPT_A series next to E50_OPT.
constexpr unsigned CU_FUT = 5001, CU_OPT = 5002, IMCI = 5004, LU_FUT = 5010, LU_TAS = 5011, SR_FUT = 5020,
                   SR_OPT = 5021, SF_FUT = 5022, SM_FUT = 5023, M_FUT = 5030, M_F = 5031, M_OPT = 5032,
                   Y_FUT = 5033, IF_FUT = 5040, IO_OPT = 5042, SI_FUT = 5050, SI_OPT = 5051, E50_OPT = 5060,
                   E50_OPT_A = 5061, E919_OPT = 5070, E50_STOCK = 5080;

// The parser date for most tests. It fixes the decade of a three-digit CZCE year, as
// ThreeDigitYearsFollowTheParserDate shows.
const qn::date_t kMay2024(2024, 5, 15, qn::date_t::LOCAL);

// gtest builds a new fixture for each test, so each test's parser starts with empty caches.
class ContractCodes : public ::testing::Test {
 protected:
  void SetUp() override { QNBT_REQUIRE_INSTRUMENT_SYMBOLS(); }
  // Reads `code` of `mkt`, expecting the unknown instrument and a line ending with `message`.
  void expectRefused(const char* code, qn::mktdest_t mkt, const std::string& message);
  ChinaInstrParser parser{kMay2024};
};

// Cuts the text up to and including the first "] ", so only the message is compared; a text
// without "] " is returned whole.
std::string failureText(const std::exception& e) {
  const std::string w = e.what();
  const std::size_t p = w.find("] ");
  return p == std::string::npos ? w : w.substr(p + 2);
}

// Builds an instrument in CNY; strike 0 and RT_NONE are the defaults, and they are what futures
// and stocks read as.
instrument_t key(unsigned sym, qn::mktdest_t mkt, qn::product_t prod, int exp, float strike = 0,
                 qn::right_t right = qn::RT_NONE) {
  return instrument_t(sym, mkt, prod, exp, strike, right, qn::CNY);
}

// Whole-object comparison, padding included, stricter than operator==. It is used where the result
// must be exactly instrument_t::unknown() or the very instrument written.
bool sameBytes(const instrument_t& a, const instrument_t& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Refusals are reported on stderr, not thrown. This helper therefore captures stderr and checks
// two things: the unknown instrument, and a final line equal to `message`.
void ContractCodes::expectRefused(const char* code, qn::mktdest_t mkt, const std::string& message) {
  testing::internal::CaptureStderr();
  const instrument_t k = parser.exchId2Instr(code, mkt);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(sameBytes(k, instrument_t::unknown())) << code << " read as " << k;
  const std::string tail = message + "\n";
  // An ASSERT in this void helper returns only from the helper. The calling test goes on with its
  // next case.
  ASSERT_GE(err.size(), tail.size()) << code << ": " << err;
  EXPECT_EQ(err.substr(err.size() - tail.size()), tail) << err;
}

// The market word follows the only dot and is matched without regard to case ("shfe", "cffe",
// "sh", "czc", "gfe"). No dot, an unknown word, a second dot or an empty word each give "" and
// MKT_UNKNOWN.
TEST_F(ContractCodes, ExchangeIdsFromMarketWords) {
  const struct {
    const char* text;
    const char* code;
    qn::mktdest_t mkt;
  } cases[] = {
      {"cu2401.SHFE", "cu2401", qn::MKT_SHFE}, {"cu2401.shfe", "cu2401", qn::MKT_SHFE},
      {"IF2401.cffe", "IF2401", qn::MKT_CFFEX}, {"510050.SH", "510050", qn::MKT_SHSE},
      {"159919.sz", "159919", qn::MKT_SZSE},   {"SR401.CZC", "SR401", qn::MKT_CZCE},
      {"si2405.GFE", "si2405", qn::MKT_GFEX},  {"lu2405.INE", "lu2405", qn::MKT_INE},
      {"m2405.dce", "m2405", qn::MKT_DCE},     {"IF2401", "", qn::MKT_UNKNOWN},
      {"IF2401.XX", "", qn::MKT_UNKNOWN},      {"a.b.SHFE", "", qn::MKT_UNKNOWN},
      {"IF2401.", "", qn::MKT_UNKNOWN},
  };
  for (const auto& c : cases) {
    const ExchId id = ChinaInstrParser::getExchId(c.text);
    EXPECT_STREQ(id.exchIdStr, c.code) << c.text;
    EXPECT_EQ(id.mkt, c.mkt) << c.text;
  }
  const ExchId two = ChinaInstrParser::getExchId("SR401", "czce");
  EXPECT_STREQ(two.exchIdStr, "SR401");
  EXPECT_EQ(two.mkt, qn::MKT_CZCE);
}

TEST_F(ContractCodes, ExchangeIdConstructorsBoundTheirText) {
  // The parser's record takes up to 80 characters, unlike the facade's 19. At 81, the error
  // message quotes the whole text.
  EXPECT_NO_THROW(ExchId(std::string(80, 'a').c_str(), qn::MKT_SHFE));
  try {
    ExchId(std::string(81, 'a').c_str(), qn::MKT_SHFE);
    ADD_FAILURE() << "81 characters accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(failureText(e), "too long exchIdStr: " + std::string(81, 'a'));
  }
  EXPECT_STREQ(ExchId(nullptr, qn::MKT_SHFE).exchIdStr, "");
  // The numeric form writes six digits, zero-padded and keeping only the last six: 1 gives
  // "000001" and 1234567 gives "234567". Only SHSE and SZSE accept numbers.
  EXPECT_STREQ(ExchId(600000u, qn::MKT_SHSE).exchIdStr, "600000");
  EXPECT_STREQ(ExchId(1u, qn::MKT_SZSE).exchIdStr, "000001");
  EXPECT_STREQ(ExchId(1234567u, qn::MKT_SZSE).exchIdStr, "234567");
  try {
    ExchId(1u, qn::MKT_DCE);
    ADD_FAILURE() << "DCE stock number accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(failureText(e), "market (MKT_DCE) not SHSE or SZSE");
  }
}

// The market comes from the product letters. A spread uses its prefix and first leg ("SP m…" is
// DCE, "SPD"/"IPS" are CZCE). Pure digits, an unknown product ("zz") and "" give MKT_UNKNOWN.
TEST_F(ContractCodes, MarketOfCodesWithoutMarketWord) {
  const struct {
    const char* code;
    qn::mktdest_t mkt;
  } cases[] = {
      {"cu2401", qn::MKT_SHFE},        {"CU2401C68000", qn::MKT_SHFE}, {"SP m2405&m2409", qn::MKT_DCE},
      {"SPD SR401&SR405", qn::MKT_CZCE}, {"IPS SF401&SM401", qn::MKT_CZCE}, {"SR401C5000", qn::MKT_CZCE},
      {"IO2401-C-3500", qn::MKT_CFFEX}, {"si2405", qn::MKT_GFEX},        {"lu2405TAS", qn::MKT_INE},
      {"600000", qn::MKT_UNKNOWN},     {"zz2401", qn::MKT_UNKNOWN},    {"", qn::MKT_UNKNOWN},
  };
  for (const auto& c : cases) EXPECT_EQ(ChinaInstrParser::contract2Market(c.code, false), c.mkt) << c.code;
}

// A name must split at underscores into exactly three non-empty pieces, and a doubled underscore
// adds no piece. "FUT_INE_LU_TAS" has four pieces and "SHSE_600000" has two, so both fail.
TEST_F(ContractCodes, SymbolNamesSplitIntoExactlyThreePieces) {
  const struct {
    const char* name;
    bool ok;
    const char* code;
  } cases[] = {{"FUT_SHFE_CU", true, "CU"},      {"FUT__SHFE_CU", true, "CU"}, {"OPT_SZSE_159919", true, "159919"},
               {"FUT_INE_LU_TAS", false, ""},    {"SHSE_600000", false, ""},  {"", false, ""}};
  for (const auto& c : cases) {
    std::string type, word, code;
    EXPECT_EQ(ChinaInstrParser::parseSymbolName(c.name, type, word, code), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(code, c.code);
    }
  }
  EXPECT_EQ(ChinaInstrParser::getMktFromMktCodeStr("SSE"), qn::MKT_SHSE);
  // This lookup recognises "SSE" but not the lower-case "shfe", unlike getExchId's market words.
  EXPECT_EQ(ChinaInstrParser::getMktFromMktCodeStr("shfe"), qn::MKT_UNKNOWN);
  EXPECT_EQ(ChinaInstrParser::contract2Market("159919", false), qn::MKT_UNKNOWN);  // digits have no letters
}

// Only 3 or 4 are accepted. The refused 5 leaves the length at 3, so SR 202401 is still written
// "SR401".
TEST_F(ContractCodes, CzceExpiryLengthIsThreeOrFour) {
  try {
    parser.setCzceExpiryLen(5);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(failureText(e), "setCzceExpiryLen invalid len(5) expected 3 or 4");
  }
  EXPECT_STREQ(parser.instr2ExchId(key(SR_FUT, qn::MKT_CZCE, qn::PROD_FUTURE, 202401)).exchIdStr, "SR401");
}

struct ReadCase {
  const char* code;
  qn::mktdest_t mkt;
  unsigned sym;
  qn::product_t prod;
  int exp;
  float strike;
  qn::right_t right;
};

// Each code must read without a word on stderr. "cu24011" has an extra digit and reads as the
// future with expiry 0. Text after TAS is ignored. "lu_tas" and "m_f" carry no expiry. An ETF
// strike is given in thousandths: "02500" is 2.5 and "004000" is 4. "A" in place of "M" selects
// E50_OPT_A. Stocks without their own symbol get 80 (SHSE) or 81 (SZSE) in the top byte above the
// number, while 510050 has E50_STOCK.
TEST_F(ContractCodes, ReadsEveryExchangesCodes) {
  const ReadCase cases[] = {
      {"cu2401", qn::MKT_SHFE, CU_FUT, qn::PROD_FUTURE, 202401, 0, qn::RT_NONE},
      {"CU2401", qn::MKT_SHFE, CU_FUT, qn::PROD_FUTURE, 202401, 0, qn::RT_NONE},
      {"cu24011", qn::MKT_SHFE, CU_FUT, qn::PROD_FUTURE, 0, 0, qn::RT_NONE},
      {"cu2401C68000", qn::MKT_SHFE, CU_OPT, qn::PROD_OPTION, 202401, 68000, qn::RT_CALL},
      {"cu2401P3.5", qn::MKT_SHFE, CU_OPT, qn::PROD_OPTION, 202401, 3.5f, qn::RT_PUT},
      {"lu2405", qn::MKT_INE, LU_FUT, qn::PROD_FUTURE, 202405, 0, qn::RT_NONE},
      {"lu2405TAS", qn::MKT_INE, LU_TAS, qn::PROD_FUTURE, 202405, 0, qn::RT_NONE},
      {"lu2405TASX", qn::MKT_INE, LU_TAS, qn::PROD_FUTURE, 202405, 0, qn::RT_NONE},
      {"lu_tas", qn::MKT_INE, LU_TAS, qn::PROD_FUTURE, 0, 0, qn::RT_NONE},
      {"SR405", qn::MKT_CZCE, SR_FUT, qn::PROD_FUTURE, 202405, 0, qn::RT_NONE},
      {"SR2401", qn::MKT_CZCE, SR_FUT, qn::PROD_FUTURE, 202401, 0, qn::RT_NONE},
      {"SR412C5000", qn::MKT_CZCE, SR_OPT, qn::PROD_OPTION, 202412, 5000, qn::RT_CALL},
      {"SR412MSP5000", qn::MKT_CZCE, SR_OPT, qn::PROD_OPTION, 202412, 5000, qn::RT_MS_PUT},
      {"m2405", qn::MKT_DCE, M_FUT, qn::PROD_FUTURE, 202405, 0, qn::RT_NONE},
      {"m2405F", qn::MKT_DCE, M_F, qn::PROD_FUTURE, 202405, 0, qn::RT_NONE},
      {"m_f", qn::MKT_DCE, M_F, qn::PROD_FUTURE, 0, 0, qn::RT_NONE},
      {"m2405-C-3000", qn::MKT_DCE, M_OPT, qn::PROD_OPTION, 202405, 3000, qn::RT_CALL},
      {"m2405-MS-C-3000", qn::MKT_DCE, M_OPT, qn::PROD_OPTION, 202405, 3000, qn::RT_MS_CALL},
      {"IF2401", qn::MKT_CFFEX, IF_FUT, qn::PROD_FUTURE, 202401, 0, qn::RT_NONE},
      {"IO2401-C-3500", qn::MKT_CFFEX, IO_OPT, qn::PROD_OPTION, 202401, 3500, qn::RT_CALL},
      {"IO2401C3500", qn::MKT_CFFEX, IO_OPT, qn::PROD_OPTION, 202401, 3500, qn::RT_CALL},
      {"si2405", qn::MKT_GFEX, SI_FUT, qn::PROD_FUTURE, 202405, 0, qn::RT_NONE},
      {"si2405-P-12000", qn::MKT_GFEX, SI_OPT, qn::PROD_OPTION, 202405, 12000, qn::RT_PUT},
      {"510050", qn::MKT_SHSE, E50_STOCK, qn::PROD_STOCK, 0, 0, qn::RT_NONE},
      {"600000", qn::MKT_SHSE, (80u << 24) | 600000, qn::PROD_STOCK, 0, 0, qn::RT_NONE},
      {"000001", qn::MKT_SZSE, (81u << 24) | 1, qn::PROD_STOCK, 0, 0, qn::RT_NONE},
      {"510050C2403M02500", qn::MKT_SHSE, E50_OPT, qn::PROD_OPTION, 202403, 2.5f, qn::RT_CALL},
      {"510050P2403A02450", qn::MKT_SHSE, E50_OPT_A, qn::PROD_OPTION, 202403, 2.45f, qn::RT_PUT},
      {"159919C2403M004000", qn::MKT_SZSE, E919_OPT, qn::PROD_OPTION, 202403, 4, qn::RT_CALL},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    const instrument_t k = parser.exchId2Instr(c.code, c.mkt);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.code;
    EXPECT_EQ(k.sym, c.sym) << c.code;
    EXPECT_EQ(k.mkt, c.mkt) << c.code;
    EXPECT_EQ(k.prod, c.prod) << c.code;
    EXPECT_EQ(k.exp, c.exp) << c.code;
    EXPECT_EQ(k.strike, c.strike) << c.code;
    EXPECT_EQ(k.right, c.right) << c.code;
    EXPECT_EQ(k.currency, qn::CNY) << c.code;
  }
  // Without a market the product code finds it.
  EXPECT_EQ(parser.exchId2Instr("cu2401"), key(CU_FUT, qn::MKT_SHFE, qn::PROD_FUTURE, 202401));
  // MKT_UNKNOWN is replaced by the market the product code names: IF gives CFFEX.
  EXPECT_EQ(parser.exchId2Instr("IF2401", qn::MKT_UNKNOWN), key(IF_FUT, qn::MKT_CFFEX, qn::PROD_FUTURE, 202401));
  EXPECT_EQ(parser.exchId2Instr("IMCI2401", qn::MKT_SHFE).sym, IMCI);
}

// Bad codes never throw; each reads as the unknown instrument. The first read writes
// "setInstrFromExchId( code, MKT ) failed: " and a reason. The second read of the same code is
// silent, because the failure is cached. Unknown product names such as "zz" are silent from the
// start.
TEST_F(ContractCodes, BadCodesAreReportedOnceAndReadAsUnknown) {
  const struct {
    const char* code;
    qn::mktdest_t mkt;
    const char* report;  // written directly to standard error, "" for silent
  } cases[] = {
      {"abcde2401", qn::MKT_SHFE, "setInstrFromExchId( abcde2401, MKT_SHFE ) failed: "},
      {"cu2401X100", qn::MKT_SHFE, "setInstrFromExchId( cu2401X100, MKT_SHFE ) failed: "},
      {"cu2401C", qn::MKT_SHFE, "setInstrFromExchId( cu2401C, MKT_SHFE ) failed: "},
      {"IO2401-MS-C-3500", qn::MKT_CFFEX, "setInstrFromExchId( IO2401-MS-C-3500, MKT_CFFEX ) failed: "},
      {"lu2405T1", qn::MKT_INE, "setInstrFromExchId( lu2405T1, MKT_INE ) failed: "},
      {"60000", qn::MKT_SHSE, "setInstrFromExchId( 60000, MKT_SHSE ) failed: "},
      {"zz2401", qn::MKT_SHFE, ""},  // unknown symbol name: silent
      {"510050C2403X02500", qn::MKT_SHSE, "got unknown contract indicator: X, exchInstrId:510050C2403X02500\n"},
      {"cu2401", qn::MKT_CME, "setInstrFromExchId( cu2401 ) failed: unsupported mkt:MKT_UNKNOWN\n"},
      // A strike that is no number is a bad code like any other: reported, unknown, cached.
      {"cu2401Cx", qn::MKT_SHFE, "setInstrFromExchId( cu2401Cx, MKT_SHFE ) failed: "},
      {"510050C2403M", qn::MKT_SHSE, "setInstrFromExchId( 510050C2403M, MKT_SHSE ) failed: "},
      {"cu2401C1e999", qn::MKT_SHFE, "setInstrFromExchId( cu2401C1e999, MKT_SHFE ) failed: "},
  };
  // Final line expected after the prefix. The dashes in "IO2401-MS-C-3500" are already gone when
  // the right flag is checked, so the message quotes "IO2401MSC3500". The five digits of "60000"
  // become symbol code SHSE_60000.
  const struct {
    const char* code;
    const char* message;
  } messages[] = {
      {"abcde2401", "unexpected symCode ABCDE, size() is wrong"},
      {"cu2401X100", "invalid right flag : [X], exchId:cu2401X100"},
      {"cu2401C", "invalid strike while parsing cu2401C idx:7"},
      {"IO2401-MS-C-3500", "invalid right flag : [M], exchId:IO2401MSC3500"},
      {"lu2405T1", "invalid right flag : [T], exchId:lu2405T1"},
      {"60000", "unexpected symCode SHSE_60000, size() is wrong"},
      {"cu2401Cx", "invalid strike while parsing cu2401Cx idx:7"},
      {"510050C2403M", "invalid strike while parsing 510050C2403M"},
  };
  const instrument_t unk = instrument_t::unknown();
  for (const auto& c : cases) {
    // Round 0 checks the report; round 1 checks that the cached failure is returned silently.
    for (int round = 0; round < 2; ++round) {
      testing::internal::CaptureStderr();
      instrument_t k;
      ASSERT_NO_THROW(k = parser.exchId2Instr(ExchId(c.code, c.mkt))) << c.code;
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_TRUE(sameBytes(k, unk)) << c.code;
      if (round == 1 || c.report[0] == '\0') {
        EXPECT_EQ(err, "") << c.code << " round " << round;
        continue;
      }
      // Only the prefix is fixed for every case. Codes without an entry in `messages` get no check
      // on the reason.
      EXPECT_EQ(err.compare(0, std::strlen(c.report), c.report), 0) << err;
      for (const auto& m : messages) {
        if (std::strcmp(m.code, c.code) == 0) {
          const std::string tail = std::string(m.message) + "\n";
          ASSERT_GE(err.size(), tail.size()) << err;
          EXPECT_EQ(err.substr(err.size() - tail.size()), tail) << err;
        }
      }
    }
  }
}

// "cu2401.XX" gives an empty code and MKT_UNKNOWN. The report then has nothing between its
// parentheses, only two blanks.
TEST_F(ContractCodes, EmptyExchangeIdIsAnUnsupportedMarket) {
  testing::internal::CaptureStderr();
  const instrument_t k = parser.exchId2Instr(ChinaInstrParser::getExchId("cu2401.XX"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "setInstrFromExchId(  ) failed: unsupported mkt:MKT_UNKNOWN\n");
  EXPECT_TRUE(sameBytes(k, instrument_t::unknown()));
}

// A plain test without the fixture, so it skips itself when the instrument symbols are not used.
// In each case here, the three-digit year becomes the earliest year ending in that digit whose
// month is not before the parser date's month. On 15 May 2024, SR405 is 202405 and SR401 is
// 203401. On 1 Nov 2029, SR001 is 203001. Four-digit years ignore the date, and a spread leg
// follows the same rule.
TEST(ContractCodesCzce, ThreeDigitYearsFollowTheParserDate) {
  if (!qnbt::useInstrumentSymbols()) GTEST_SKIP();
  const struct {
    qn::date_t date;
    const char* code;
    int exp;
  } cases[] = {
      {kMay2024, "SR405", 202405},
      {kMay2024, "SR412", 202412},
      {kMay2024, "SR401", 203401},
      {qn::date_t(2023, 12, 1, qn::date_t::LOCAL), "SR401", 202401},
      {qn::date_t(2029, 11, 1, qn::date_t::LOCAL), "SR001", 203001},
      {qn::date_t(2029, 11, 1, qn::date_t::LOCAL), "SR912", 202912},
      {kMay2024, "SR2401", 202401},
      {kMay2024, "SPD SR401&SR405", 203401},
  };
  for (const auto& c : cases) {
    ChinaInstrParser p(c.date);
    EXPECT_EQ(p.exchId2Instr(c.code, qn::MKT_CZCE).exp, c.exp) << c.code;
  }
  // A code already read keeps its meaning when the date changes.
  ChinaInstrParser p(kMay2024);
  EXPECT_EQ(p.exchId2Instr("SR401", qn::MKT_CZCE).exp, 203401);
  // Sets the date directly rather than through setDate. The cached SR401 keeps 203401; only the
  // unseen SR402 uses the new date.
  p.m_date = qn::date_t(2023, 12, 1, qn::date_t::LOCAL);
  EXPECT_EQ(p.exchId2Instr("SR401", qn::MKT_CZCE).exp, 203401);
  EXPECT_EQ(p.exchId2Instr("SR402", qn::MKT_CZCE).exp, 202402);
}

// Expiry 0 writes only the product ("cu"), or "lu_tas" and "m_f" for those forms. A stock-kind key
// of a future symbol writes like the future. Any right other than call writes "P" on SHSE. ETF
// strikes are written in thousandths: 2.5 gives "02500" and 123.5 gives "123500". The SZSE strike
// field has six digits.
TEST_F(ContractCodes, WritesEveryExchangesCodes) {
  instrument_t stockOnShfe = key(CU_FUT, qn::MKT_SHFE, qn::PROD_STOCK, 202401);
  const struct {
    instrument_t k;
    const char* code;
  } cases[] = {
      {key(CU_FUT, qn::MKT_SHFE, qn::PROD_FUTURE, 202401), "cu2401"},
      {key(CU_FUT, qn::MKT_SHFE, qn::PROD_FUTURE, 0), "cu"},
      {stockOnShfe, "cu2401"},
      {key(CU_OPT, qn::MKT_SHFE, qn::PROD_OPTION, 202401, 68000, qn::RT_CALL), "cu2401C68000"},
      {key(IMCI, qn::MKT_SHFE, qn::PROD_FUTURE, 202401), "IMCI2401"},
      {key(LU_TAS, qn::MKT_INE, qn::PROD_FUTURE, 202405), "lu2405TAS"},
      {key(LU_TAS, qn::MKT_INE, qn::PROD_FUTURE, 0), "lu_tas"},
      {key(LU_FUT, qn::MKT_INE, qn::PROD_FUTURE, 202405), "lu2405"},
      {key(SR_OPT, qn::MKT_CZCE, qn::PROD_OPTION, 202401, 5000, qn::RT_CALL), "SR401C5000"},
      {key(SR_OPT, qn::MKT_CZCE, qn::PROD_OPTION, 202401, 5000, qn::RT_MS_PUT), "SR401MSP5000"},
      {key(M_F, qn::MKT_DCE, qn::PROD_FUTURE, 202405), "m2405F"},
      {key(M_F, qn::MKT_DCE, qn::PROD_FUTURE, 0), "m_f"},
      {key(M_OPT, qn::MKT_DCE, qn::PROD_OPTION, 202405, 3000, qn::RT_MS_CALL), "m2405-MS-C-3000"},
      {key(IO_OPT, qn::MKT_CFFEX, qn::PROD_OPTION, 202401, 3500, qn::RT_PUT), "IO2401-P-3500"},
      {key(SI_OPT, qn::MKT_GFEX, qn::PROD_OPTION, 202405, 12000, qn::RT_PUT), "si2405-P-12000"},
      {key((80u << 24) | 600000, qn::MKT_SHSE, qn::PROD_STOCK, 0), "600000"},
      {key(E50_OPT, qn::MKT_SHSE, qn::PROD_OPTION, 202403, 2.5f, qn::RT_CALL), "510050C2403M02500"},
      {key(E50_OPT_A, qn::MKT_SHSE, qn::PROD_OPTION, 202403, 2.45f, qn::RT_PUT), "510050P2403A02450"},
      {key(E50_OPT, qn::MKT_SHSE, qn::PROD_OPTION, 202403, 2.5f, qn::RT_NONE), "510050P2403M02500"},
      {key(E50_OPT, qn::MKT_SHSE, qn::PROD_OPTION, 202403, 123.5f, qn::RT_CALL), "510050C2403M123500"},
      {key(E919_OPT, qn::MKT_SZSE, qn::PROD_OPTION, 202403, 4, qn::RT_CALL), "159919C2403M004000"},
  };
  for (const auto& c : cases) {
    const ExchId id = parser.instr2ExchId(c.k);
    EXPECT_STREQ(id.exchIdStr, c.code) << c.k;
    // The market of the result is always copied from the key.
    EXPECT_EQ(id.mkt, c.k.mkt) << c.k;
  }
  // The CZCE year length is part of the cache key: both forms live side by side.
  const instrument_t sr = key(SR_FUT, qn::MKT_CZCE, qn::PROD_FUTURE, 202401);
  EXPECT_STREQ(parser.instr2ExchId(sr).exchIdStr, "SR401");
  parser.setCzceExpiryLen(4);
  EXPECT_STREQ(parser.instr2ExchId(sr).exchIdStr, "SR2401");
  parser.setCzceExpiryLen(3);
  EXPECT_STREQ(parser.instr2ExchId(sr).exchIdStr, "SR401");
}

// A CME key is reported on stderr as MKT_UNKNOWN. The other failures print "instr2ExchId(key)
// failed, " and a reason on stdout: an index product on SHFE, an ETF option with expiry 0, and a
// calendar spread on SHFE. Each failure gives "" and the key's market.
TEST_F(ContractCodes, InstrumentsThatCannotBeWrittenGiveEmptyCodesAndReports) {
  const struct {
    instrument_t k;
    const char* out;
    const char* err;
  } cases[] = {
      {key(CU_FUT, qn::MKT_CME, qn::PROD_FUTURE, 202401), "",
       "instr2ExchId:FUT_SHFE_CU:202401, unsupported mkt:MKT_UNKNOWN\n"},
      {key(CU_FUT, qn::MKT_SHFE, qn::PROD_INDEX, 202401), "instr2ExchId(FUT_SHFE_CU:202401) failed, ", ""},
      {key(E50_OPT, qn::MKT_SHSE, qn::PROD_OPTION, 0, 2.5f, qn::RT_CALL), "instr2ExchId(OPT_SHSE_510050:C:2.5) failed, ",
       ""},
      {qn::ProductSpread::Calendar_1_1::make(qn::MKT_SHFE, CU_FUT, CU_FUT, 202401, 202405, qn::CNY),
       "instr2ExchId(sprd:CAL:FUT_SHFE_CU:FUT_SHFE_CU:202401x202405) failed, ", ""},
  };
  const char* tails[] = {"", "MKT:MKT_SHFE unexpected product:FUT_SHFE_CU:202401\n", "expiry is not valid\n",
                         "MKT:MKT_SHFE unexpected product:sprd:CAL:FUT_SHFE_CU:FUT_SHFE_CU:202401x202405\n"};
  for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const auto& c = cases[i];
    for (int round = 0; round < 2; ++round) {
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      const ExchId id = parser.instr2ExchId(c.k);
      const std::string err = testing::internal::GetCapturedStderr();
      const std::string out = testing::internal::GetCapturedStdout();
      EXPECT_STREQ(id.exchIdStr, "");
      EXPECT_EQ(id.mkt, c.k.mkt);
      // The failed write is cached, so round 1 prints nothing on either stream.
      if (round == 1) {  // cached: reported once
        EXPECT_EQ(out + err, "");
        continue;
      }
      EXPECT_EQ(err, c.err);
      EXPECT_EQ(out.compare(0, std::strlen(c.out), c.out), 0) << out;
      const std::string tail = tails[i];
      // When the output is shorter than the tail, the whole output is compared, so the mismatch
      // shows it.
      EXPECT_EQ(out.size() >= tail.size() ? out.substr(out.size() - tail.size()) : out, tail);
    }
  }
  // None of them claims the empty code of its market.
  testing::internal::CaptureStderr();
  // A failed write leaves no code-to-instrument entry behind: the empty SHFE code still reads as
  // unknown.
  const instrument_t back = parser.exchId2Instr(ExchId("", qn::MKT_SHFE));
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(sameBytes(back, instrument_t::unknown()));
}

// A code carries years 2000 to 2099 and the code months only: any other expiry would be
// written as the code of another contract, which reads back as that contract.
TEST_F(ContractCodes, ExpiriesACodeCannotCarryAreNotWritten) {
  // Each refusal is printed on stdout and gives "". The cases cover a year without century (2401),
  // months 13 and 00, a year before 2000, and a bad spread leg.
  const struct {
    instrument_t k;
    const char* tail;
  } cases[] = {
      {key(CU_FUT, qn::MKT_SHFE, qn::PROD_FUTURE, 2401), "expiry is not valid: 2401, expected YYYYMM from 200001 to 209912"},
      {key(CU_FUT, qn::MKT_SHFE, qn::PROD_FUTURE, 202413),
       "expiry is not valid: 202413, expected YYYYMM from 200001 to 209912"},
      {key(CU_OPT, qn::MKT_SHFE, qn::PROD_OPTION, 199912, 68000, qn::RT_CALL),
       "expiry is not valid: 199912, expected YYYYMM from 200001 to 209912"},
      {key(SR_FUT, qn::MKT_CZCE, qn::PROD_FUTURE, 202400),
       "expiry is not valid: 202400, expected YYYYMM from 200001 to 209912"},
      {key(E50_OPT, qn::MKT_SHSE, qn::PROD_OPTION, 2403, 2.5f, qn::RT_CALL),
       "expiry is not valid: 2403, expected YYYYMM from 200001 to 209912"},
      {qn::ProductSpread::Calendar_1_1::make(qn::MKT_DCE, M_FUT, M_FUT, 202405, 202413, qn::CNY),
       "expiry is not valid: 202413, expected YYYYMM from 200001 to 209912"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    const ExchId id = parser.instr2ExchId(c.k);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_STREQ(id.exchIdStr, "") << c.k;
    const std::string tail = std::string(c.tail) + "\n";
    ASSERT_GE(out.size(), tail.size()) << c.k << ": " << out;
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
  }
  // Continuous contracts keep their codes.
  EXPECT_STREQ(parser.instr2ExchId(key(CU_FUT, qn::MKT_SHFE, qn::PROD_FUTURE, 209999)).exchIdStr, "cu9999");
  EXPECT_STREQ(parser.instr2ExchId(key(SR_FUT, qn::MKT_CZCE, qn::PROD_FUTURE, 202998)).exchIdStr, "SR998");
}

// The caches serve both directions: a code read first fixes the instrument, and an instrument
// written first fixes its code.
TEST_F(ContractCodes, ReadAndWriteShareTheCaches) {
  // Read first: the code made back is the canonical one.
  EXPECT_EQ(parser.exchId2Instr("CU2401", qn::MKT_SHFE), key(CU_FUT, qn::MKT_SHFE, qn::PROD_FUTURE, 202401));
  // "CU2401" was read, but the instrument writes the lower-case "cu2401".
  EXPECT_STREQ(parser.instr2ExchId(key(CU_FUT, qn::MKT_SHFE, qn::PROD_FUTURE, 202401)).exchIdStr, "cu2401");
  // Read with four CZCE year digits: a parser writing three still writes three.
  EXPECT_EQ(parser.exchId2Instr("SR2501", qn::MKT_CZCE).exp, 202501);
  // The four-digit read of SR2501 does not change the written form: the parser still writes three
  // digits.
  EXPECT_STREQ(parser.instr2ExchId(key(SR_FUT, qn::MKT_CZCE, qn::PROD_FUTURE, 202501)).exchIdStr, "SR501");
  // Written first: reading the code gives back the very instrument.
  const instrument_t o = key(CU_OPT, qn::MKT_SHFE, qn::PROD_OPTION, 202401, 68000, qn::RT_CALL);
  EXPECT_STREQ(parser.instr2ExchId(o).exchIdStr, "cu2401C68000");
  EXPECT_TRUE(sameBytes(parser.exchId2Instr("cu2401C68000", qn::MKT_SHFE), o));
}

// A write may add a code but never rebinds it. The stock-kind key also writes "cu2401", yet
// "cu2401" keeps reading as the future.
TEST_F(ContractCodes, WritingNeverReplacesTheInstrumentOfAKnownCode) {
  const instrument_t future = key(CU_FUT, qn::MKT_SHFE, qn::PROD_FUTURE, 202401);
  EXPECT_TRUE(sameBytes(parser.exchId2Instr("cu2401", qn::MKT_SHFE), future));
  // A stock-kind key of the same symbol is written with the same code ...
  EXPECT_STREQ(parser.instr2ExchId(key(CU_FUT, qn::MKT_SHFE, qn::PROD_STOCK, 202401)).exchIdStr, "cu2401");
  // ... but the code keeps reading as the future.
  EXPECT_TRUE(sameBytes(parser.exchId2Instr("cu2401", qn::MKT_SHFE), future));
}

TEST_F(ContractCodes, ConversionsHandOutValuesThatOutliveLaterInsertions) {
  // Both conversions must return values, not references into the caches.
  static_assert(!std::is_reference<decltype(parser.exchId2Instr("cu2401"))>::value, "copies, not cache references");
  static_assert(!std::is_reference<decltype(parser.instr2ExchId(instrument_t()))>::value,
                "copies, not cache references");
  const instrument_t first = parser.exchId2Instr("cu2401", qn::MKT_SHFE);
  const ExchId firstCode = parser.instr2ExchId(key(M_FUT, qn::MKT_DCE, qn::PROD_FUTURE, 202405));
  // 120 insertions each way, y 20 to 29 and m 1 to 12: y=24, m=1 gives "cu2401" and 200000+2400+1
  // = 202401. The copies taken before must stay unchanged as the caches grow.
  for (int m = 1; m <= 12; ++m) {
    for (int y = 20; y < 30; ++y) {
      const std::string code = "cu" + std::to_string(y) + (m < 10 ? "0" : "") + std::to_string(m);
      parser.exchId2Instr(code.c_str(), qn::MKT_SHFE);
      parser.instr2ExchId(key(M_FUT, qn::MKT_DCE, qn::PROD_FUTURE, 200000 + y * 100 + m));
    }
  }
  EXPECT_EQ(first, key(CU_FUT, qn::MKT_SHFE, qn::PROD_FUTURE, 202401));
  EXPECT_STREQ(firstCode.exchIdStr, "m2405");
}

// A null code throws std::invalid_argument instead of being reported and read as unknown.
TEST_F(ContractCodes, NullCodesAreRefusedClearly) {
  EXPECT_THROW(parser.exchId2Instr(static_cast<const char*>(nullptr)), std::invalid_argument);
  EXPECT_THROW(parser.exchId2Instr(nullptr, qn::MKT_SHFE), std::invalid_argument);
}

// A new reader and writer for each case test each direction without the other's cache entries. DCE
// and GFEX use "SP" for calendar spreads and "SPC" for inter-product spreads; CZCE uses "SPD" and
// "IPS".
TEST_F(ContractCodes, SpreadCodesBothWays) {
  using qn::ProductSpread::Calendar_1_1;
  using qn::ProductSpread::InterProduct_1_1;
  const struct {
    const char* code;
    qn::mktdest_t mkt;
    instrument_t k;
  } cases[] = {
      {"SP m2405&m2409", qn::MKT_DCE, Calendar_1_1::make(qn::MKT_DCE, M_FUT, M_FUT, 202405, 202409, qn::CNY)},
      {"SPC m2405&y2405", qn::MKT_DCE, InterProduct_1_1::make(qn::MKT_DCE, M_FUT, M_FUT, 202405, Y_FUT, 202405, qn::CNY)},
      {"SP si2405&si2409", qn::MKT_GFEX, Calendar_1_1::make(qn::MKT_GFEX, SI_FUT, SI_FUT, 202405, 202409, qn::CNY)},
      {"SPD SR501&SR505", qn::MKT_CZCE, Calendar_1_1::make(qn::MKT_CZCE, SR_FUT, SR_FUT, 202501, 202505, qn::CNY)},
      {"IPS SF501&SM501", qn::MKT_CZCE, InterProduct_1_1::make(qn::MKT_CZCE, SF_FUT, SF_FUT, 202501, SM_FUT, 202501, qn::CNY)},
      {"SP m2405F&m2409F", qn::MKT_DCE, Calendar_1_1::make(qn::MKT_DCE, M_F, M_F, 202405, 202409, qn::CNY)},
  };
  for (const auto& c : cases) {
    // The reader then writes back its own result, and that must give the same code.
    ChinaInstrParser reader(kMay2024), writer(kMay2024);
    const instrument_t k = reader.exchId2Instr(c.code, c.mkt);
    EXPECT_TRUE(sameBytes(k, c.k)) << c.code << " read as " << k;
    EXPECT_STREQ(writer.instr2ExchId(c.k).exchIdStr, c.code);
    EXPECT_STREQ(reader.instr2ExchId(k).exchIdStr, c.code);
  }
  // Trailing text is ignored.
  EXPECT_EQ(parser.exchId2Instr("SP m2405&m2409XYZ", qn::MKT_DCE),
            Calendar_1_1::make(qn::MKT_DCE, M_FUT, M_FUT, 202405, 202409, qn::CNY));
  // With four-digit years, both CZCE legs are written with four digits: "SPD SR2401&SR2405".
  parser.setCzceExpiryLen(4);
  EXPECT_STREQ(parser.instr2ExchId(Calendar_1_1::make(qn::MKT_CZCE, SR_FUT, SR_FUT, 202401, 202405, qn::CNY)).exchIdStr,
               "SPD SR2401&SR2405");
}

TEST_F(ContractCodes, BadSpreadCodes) {
  const struct {
    const char* code;
    const char* message;
    qn::mktdest_t mkt;
  } cases[] = {
      {"SP m2405/m2409", "unexpected separator / between contracts", qn::MKT_DCE},
      {"SP m2405&m", "Invalid expiry in legs", qn::MKT_DCE},
      {"SP-m2405&m2409", "unexpected symCode SPM, size() is wrong", qn::MKT_DCE},
      {"SP abc2405&m2409", "unexpected symCode ABC, size() is wrong", qn::MKT_DCE},
      // A calendar spread has one product; a second one would be dropped without a word.
      {"SP m2405&y2409",
       "calendar spread SP m2405&y2409 has legs of two products, FUT_DCE_M and FUT_DCE_Y, expected the same "
       "product in both legs",
       qn::MKT_DCE},
      {"SP m2405&m2409F",
       "calendar spread SP m2405&m2409F has legs of two products, FUT_DCE_M and FUT_DCE_M_F, expected the same "
       "product in both legs",
       qn::MKT_DCE},
      {"SPD SR501&SM505",
       "calendar spread SPD SR501&SM505 has legs of two products, FUT_CZCE_SR and FUT_CZCE_SM, expected the same "
       "product in both legs",
       qn::MKT_CZCE},
      {"SP m2405&zz2409",
       "calendar spread SP m2405&zz2409 has legs of two products, FUT_DCE_M and FUT_DCE_ZZ, expected the same "
       "product in both legs",
       qn::MKT_DCE},
  };
  // "SP-m2405&m2409" reads the dash-free "SPM" as a product code. A calendar spread whose legs
  // name two products, F form included, is refused rather than dropping one of them.
  for (const auto& c : cases) expectRefused(c.code, c.mkt, c.message);
  testing::internal::CaptureStdout();
  // The equity calendar spread's market is CME, so nothing is written. Its stdout report is
  // discarded.
  const ExchId eq = parser.instr2ExchId(qn::ProductSpread::EquityCalendar_1_1::make(M_FUT, 202405, 202409));
  testing::internal::GetCapturedStdout();
  EXPECT_STREQ(eq.exchIdStr, "");  // market CME: not written
}

// Month digits outside 01 to 12 name no contract; only 99 and 98 behind the year digit 9 stand
// for the main and second contract of a continuous instrument.
TEST_F(ContractCodes, ExpiryMonthsOutsideTheCalendarAreRefused) {
  // Option messages quote the code without dashes (IO2400C3500), while spreads keep theirs. Four
  // CZCE digits read as YYMM, so "SR4050" has month 50.
  const struct {
    const char* code;
    qn::mktdest_t mkt;
    const char* message;
  } refused[] = {
      {"cu2413", qn::MKT_SHFE, "invalid expiry month 13 in cu2413, expected 01 to 12"},
      {"cu2400", qn::MKT_SHFE, "invalid expiry month 00 in cu2400, expected 01 to 12"},
      {"cu2499", qn::MKT_SHFE, "invalid expiry month 99 in cu2499, expected 01 to 12"},
      {"cu2413C68000", qn::MKT_SHFE, "invalid expiry month 13 in cu2413C68000, expected 01 to 12"},
      {"lu2413TAS", qn::MKT_INE, "invalid expiry month 13 in lu2413TAS, expected 01 to 12"},
      {"SR413", qn::MKT_CZCE, "invalid expiry month 13 in SR413, expected 01 to 12"},
      {"SR400", qn::MKT_CZCE, "invalid expiry month 00 in SR400, expected 01 to 12"},
      {"SR4050", qn::MKT_CZCE, "invalid expiry month 50 in SR4050, expected 01 to 12"},
      {"m2413F", qn::MKT_DCE, "invalid expiry month 13 in m2413F, expected 01 to 12"},
      {"IO2400-C-3500", qn::MKT_CFFEX, "invalid expiry month 00 in IO2400C3500, expected 01 to 12"},
      {"si2413-P-12000", qn::MKT_GFEX, "invalid expiry month 13 in si2413P12000, expected 01 to 12"},
      {"SP m2413&m2409", qn::MKT_DCE, "invalid expiry month 13 in SP m2413&m2409, expected 01 to 12"},
      {"SPD SR501&SR513", qn::MKT_CZCE, "invalid expiry month 13 in SPD SR501&SR513, expected 01 to 12"},
      {"510050C2413M02500", qn::MKT_SHSE, "invalid expiry month 13 in 510050C2413M02500, expected 01 to 12"},
      {"159919P2400M004000", qn::MKT_SZSE, "invalid expiry month 00 in 159919P2400M004000, expected 01 to 12"},
  };
  for (const auto& c : refused) expectRefused(c.code, c.mkt, c.message);
  // Months 99 and 98 are accepted only behind the year digit 9. SR999 reads as 202999.
  const struct {
    const char* code;
    qn::mktdest_t mkt;
    int exp;
  } read[] = {
      {"cu2401", qn::MKT_SHFE, 202401},  {"cu2412", qn::MKT_SHFE, 202412}, {"cu9999", qn::MKT_SHFE, 209999},
      {"cu9998", qn::MKT_SHFE, 209998},  {"SR999", qn::MKT_CZCE, 202999},  {"SR412", qn::MKT_CZCE, 202412},
      {"m2412-C-3000", qn::MKT_DCE, 202412},
  };
  for (const auto& c : read) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(parser.exchId2Instr(c.code, c.mkt).exp, c.exp) << c.code;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.code;
  }
  // IMCI is an index, so month 13 is not checked and the symbol is still read.
  EXPECT_EQ(parser.exchId2Instr("IMCI2413", qn::MKT_SHFE).sym, IMCI);  // an index: no contract month
}

// A strike is written as a plain decimal; a sign, exponent, hexadecimal or blank start is a
// damaged code, not another strike.
TEST_F(ContractCodes, StrikesThatAreNoPlainDecimalAreRefused) {
  // idx is the position just after the right flag: in "cu2401C" it is 7, in "SR412C" it is 6. Each
  // of a sign, hexadecimal, exponent, leading blank and lone dot refuses the code.
  const struct {
    const char* code;
    qn::mktdest_t mkt;
    const char* message;
  } refused[] = {
      {"cu2401C-100", qn::MKT_SHFE, "invalid strike while parsing cu2401C-100 idx:7"},
      {"SR412C-5000", qn::MKT_CZCE, "invalid strike while parsing SR412C-5000 idx:6"},
      {"cu2401C+68000", qn::MKT_SHFE, "invalid strike while parsing cu2401C+68000 idx:7"},
      {"cu2401C0x10", qn::MKT_SHFE, "invalid strike while parsing cu2401C0x10 idx:7"},
      {"cu2401C1e3", qn::MKT_SHFE, "invalid strike while parsing cu2401C1e3 idx:7"},
      {"cu2401C 68000", qn::MKT_SHFE, "invalid strike while parsing cu2401C 68000 idx:7"},
      {"cu2401C.", qn::MKT_SHFE, "invalid strike while parsing cu2401C. idx:7"},
      {"510050C2403M-2500", qn::MKT_SHSE, "invalid strike while parsing 510050C2403M-2500"},
      {"510050C2403M+2500", qn::MKT_SHSE, "invalid strike while parsing 510050C2403M+2500"},
      {"510050C2403M0x9C4", qn::MKT_SHSE, "invalid strike while parsing 510050C2403M0x9C4"},
  };
  for (const auto& c : refused) expectRefused(c.code, c.mkt, c.message);
  // A fractional strike is accepted, and so is a trailing blank ("68000 " gives 68000).
  const struct {
    const char* code;
    qn::mktdest_t mkt;
    float strike;
  } read[] = {
      {"cu2401C68000.5", qn::MKT_SHFE, 68000.5f}, {"cu2401C68000 ", qn::MKT_SHFE, 68000},
      {"cu2401P0.5", qn::MKT_SHFE, 0.5f},         {"510050C2403M02500", qn::MKT_SHSE, 2.5f},
  };
  for (const auto& c : read) EXPECT_EQ(parser.exchId2Instr(c.code, c.mkt).strike, c.strike) << c.code;
}

// fromExchStrike skips leading and trailing blanks. "3.5x" gives 0, while a text with no leading
// number ("x") throws std::invalid_argument. The parser refuses a leading blank that this function
// takes.
TEST(ExchStrike, TextsBothWays) {
  const struct {
    const char* text;
    float value;
  } reads[] = {{"68000", 68000}, {" 3.5", 3.5f}, {"3.5 ", 3.5f}, {"3.5x", 0}, {"0.25", 0.25f}};
  for (const auto& r : reads) EXPECT_EQ(qn::ExchIdTraitDefault::fromExchStrike(r.text), r.value) << r.text;
  EXPECT_THROW(qn::ExchIdTraitDefault::fromExchStrike("x"), std::invalid_argument);
  const struct {
    float value;
    const char* text;
  } writes[] = {{68000, "68000"}, {3.5f, "3.5"}, {0.25f, "0.25"}, {1e6f, "1e+06"}};
  // Written in the shortest form, so 1e6 becomes "1e+06".
  for (const auto& w : writes) EXPECT_EQ(qn::ExchIdTraitDefault::toExchStrike(w.value), w.text);
  // Strips spaces, tabs and newlines from the end only. A text of blanks alone becomes "".
  EXPECT_EQ(qn::removeTrailingSpaces("159919  \t\n"), "159919");
  EXPECT_EQ(qn::removeTrailingSpaces(" \t"), "");
}

}  // namespace
