// The instrument key: validity, order, equality, hash, text form and its parser.
#include "QNBasic/QNInstrument.h"

#include <cmath>
#include <cstring>
#include <iomanip>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

#include "QNBasic/QNSymbol.h"
#include "instrument_symbols.h"

namespace {

using qn::instrument_t;

// The texts below show CU_FUT as FUT_SHFE_CU and CU_OPT as OPT_SHFE_CU.
constexpr unsigned CU_FUT = 5001, CU_OPT = 5002, AU_FUT = 5003;
// Combines 80 shifted into bits 24 and up with 600000 in the low bits; the text tests show this id
// spelled as SHSE_600000.
const unsigned SHSE_600000 = (80u << 24) | 600000;

// The helpers build SHFE keys in CNY: a future, an option with a given right and strike, and a key
// of any product with zero strike and no right.
instrument_t fut(unsigned sym, int exp) {
  return instrument_t(sym, qn::MKT_SHFE, qn::PROD_FUTURE, exp, 0.0f, qn::RT_NONE, qn::CNY);
}
instrument_t opt(unsigned sym, int exp, qn::right_t right, float strike) {
  return instrument_t(sym, qn::MKT_SHFE, qn::PROD_OPTION, exp, strike, right, qn::CNY);
}
instrument_t of(qn::product_t prod, unsigned sym = CU_FUT, int exp = 202401) {
  return instrument_t(sym, qn::MKT_SHFE, prod, exp, 0.0f, qn::RT_NONE, qn::CNY);
}

// Compares raw bytes, so it can tell a key is exactly the unknown key or untouched, which ==
// cannot do because it ignores market and currency.
bool sameBytes(const instrument_t& a, const instrument_t& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The hash as the key's text spells it, for the products whose strike is outside [-1, 1].
std::size_t referenceHash(std::initializer_list<std::uint64_t> values) {
  // Folds each value into the seed in turn: multiply by m, xor in the value shifted down by 47,
  // multiply by m again, xor into the seed, multiply the seed by m and add 0xe6546b64. The result
  // depends on order, so each call lists values in the order the hash takes them.
  std::uint64_t seed = 0;
  for (std::uint64_t v : values) {
    const std::uint64_t m = 0xc6a4a7935bd1e995ULL;
    std::uint64_t k = v * m;
    k ^= k >> 47;
    k *= m;
    seed ^= k;
    seed *= m;
    seed += 0xe6546b64ULL;
  }
  return static_cast<std::size_t>(seed);
}

// Every test names symbols of the fixture table, so the table is loaded before any lookup.
class Instrument : public ::testing::Test {
 protected:
  void SetUp() override { QNBT_REQUIRE_INSTRUMENT_SYMBOLS(); }
};
using InstrumentText = Instrument;

TEST_F(Instrument, DefaultKeyDiffersFromUnknownInRightAndCurrency) {
  // A default key is USD with right RT_NONE, while unknown() is CNY with right value 2; cloneFrom
  // must reproduce every byte of the source.
  const instrument_t d;
  EXPECT_EQ(d.prod, qn::PROD_UNKNOWN);
  EXPECT_EQ(d.right, qn::RT_NONE);
  EXPECT_EQ(d.currency, qn::USD);
  const instrument_t u = instrument_t::unknown();
  EXPECT_EQ(static_cast<unsigned>(u.right), 2u);
  EXPECT_EQ(u.currency, qn::CNY);
  instrument_t c;
  c.cloneFrom(u);
  EXPECT_TRUE(sameBytes(c, u));
}

TEST_F(Instrument, ValidityDependsOnProduct) {
  const struct {
    instrument_t k;
    bool valid;
  } cases[] = {
      {of(qn::PROD_STOCK, SHSE_600000, 0), true},
      {of(qn::PROD_STOCK, 0, 0), false},
      {fut(CU_FUT, 202401), true},
      {fut(CU_FUT, 0), false},
      {fut(0, 202401), false},
      {opt(CU_OPT, 202401, qn::RT_CALL, 68000), true},
      {opt(CU_OPT, 202401, qn::RT_MS_PUT, 68000), true},
      {opt(CU_OPT, 202401, qn::RT_NONE, 68000), false},
      {opt(CU_OPT, 202401, static_cast<qn::right_t>(2), 68000), false},
      {opt(CU_OPT, 0, qn::RT_CALL, 68000), false},
      {of(qn::PROD_BOND), false},
      {of(qn::PROD_SPREAD), false},  // no detail
      {instrument_t::unknown(), false},
  };
  // The product decides which fields must be set. A stock needs a symbol, a future also needs an
  // expiry, and an option also needs a call or put right (MS variants count). Bonds, bare spreads
  // and the unknown key are invalid here.
  for (const auto& c : cases) EXPECT_EQ(c.k.is_valid(), c.valid) << c.k.sym << " " << c.k.prod;
}

TEST_F(Instrument, OrderBySymbolProductThenProductFields) {
  const struct {
    instrument_t a, b;
    bool less, greater;
  } cases[] = {
      {fut(CU_FUT, 202405), fut(AU_FUT, 202401), true, false},
      {of(qn::PROD_FUTURE, CU_FUT, 202401), of(qn::PROD_OPTION, CU_FUT, 202401), true, false},
      {fut(CU_FUT, 202401), fut(CU_FUT, 202405), true, false},
      {opt(CU_OPT, 202401, qn::RT_PUT, 70000), opt(CU_OPT, 202401, qn::RT_CALL, 68000), false, true},
      {opt(CU_OPT, 202401, qn::RT_PUT, 68000), opt(CU_OPT, 202401, qn::RT_CALL, 68000), true, false},
      {opt(CU_OPT, 202312, qn::RT_PUT, 90000), opt(CU_OPT, 202401, qn::RT_PUT, 1), true, false},
      {of(qn::PROD_BOND, CU_FUT, 202401), of(qn::PROD_BOND, CU_FUT, 202405), false, false},
      {of(qn::PROD_STOCK, CU_FUT, 1), of(qn::PROD_STOCK, CU_FUT, 2), false, false},
  };
  // Keys order by symbol first (CU_FUT before AU_FUT whatever the expiry), then product, then
  // expiry. Options compare strike before right, so a 68000 put precedes a 68000 call, but a 70000
  // put follows a 68000 call. Bonds and stocks that differ only in expiry are equivalent.
  for (const auto& c : cases) {
    EXPECT_EQ(c.a < c.b, c.less) << c.a << " " << c.b;
    EXPECT_EQ(c.b < c.a, c.greater) << c.a << " " << c.b;
  }
}

TEST_F(Instrument, EqualityIgnoresMarketAndCurrencyAndAgreesWithHash) {
  const instrument_t::hash_no_mkt_no_currency h;
  const auto otherMktCur = [](instrument_t k) {
    k.mkt = qn::MKT_DCE;
    k.currency = qn::USD;
    return k;
  };
  // The keys span several products, bonds and bare spreads included, so each product's branch of
  // ==, < and the hash is shown to ignore market and currency.
  const instrument_t keys[] = {
      fut(CU_FUT, 202401), opt(CU_OPT, 202401, qn::RT_CALL, 68000), of(qn::PROD_STOCK, SHSE_600000, 0),
      of(qn::PROD_BOND), of(qn::PROD_SWAP), of(qn::PROD_SYM_EXP_ONLY), of(qn::PROD_EURO_OPTION),
      of(qn::PROD_SPREAD),  // spread key without detail
      instrument_t::unknown(),
  };
  for (const auto& k : keys) {
    const instrument_t o = otherMktCur(k);
    EXPECT_TRUE(k == k) << k;  // every key equals itself, also bonds and bare spreads
    EXPECT_TRUE(k == o) << k;
    EXPECT_FALSE(k != o) << k;
    EXPECT_FALSE(k < o || o < k) << k;
    EXPECT_EQ(h(k), h(o)) << k;
  }
}

TEST_F(Instrument, HashCombinesTheSpelledOutValues) {
  const instrument_t::hash_no_mkt_no_currency h;
  // A future hashes symbol, 1 and expiry; a stock hashes only symbol and 0, so its expiry of 7
  // plays no part.
  EXPECT_EQ(h(fut(CU_FUT, 202401)), referenceHash({CU_FUT, 1, 202401}));
  EXPECT_EQ(h(of(qn::PROD_STOCK, SHSE_600000, 7)), referenceHash({SHSE_600000, 0}));
  const float strike = 68000.0f;
  std::uint32_t bits;
  std::memcpy(&bits, &strike, sizeof bits);
  // An option hashes symbol, 2, the strike's bit pattern, the right (1 for the call here, 0 for
  // the put below) and expiry.
  EXPECT_EQ(h(opt(CU_OPT, 202401, qn::RT_CALL, strike)), referenceHash({CU_OPT, 2, bits, 1, 202401}));
  // An infinite strike and an expiry of -1 both enter the hash as all ones.
  EXPECT_EQ(h(opt(CU_OPT, -1, qn::RT_CALL, std::numeric_limits<float>::infinity())),
            referenceHash({CU_OPT, 2, ~0ULL, 1, ~0ULL}));
  // A strike of -0.0 enters the hash as 0, the same as +0.0, although its bit pattern differs.
  EXPECT_EQ(h(opt(CU_OPT, 202401, qn::RT_PUT, -0.0f)), referenceHash({CU_OPT, 2, 0, 0, 202401}));
}

TEST_F(Instrument, StrikesWithinToleranceAreEqualAndHashAlike) {
  const instrument_t::hash_no_mkt_no_currency h;
  const float a = 0.5f;
  const float b = std::nextafter(a, 1.0f);  // differs by 6e-8, another bit pattern
  const struct {
    float x, y;
    bool equal;
  } cases[] = {
      {a, b, true},
      {1.0f, std::nextafter(1.0f, 0.0f), true},
      {1.0f, std::nextafter(1.0f, 2.0f), false},  // 1.2e-7 apart
      {2.5f, 2.5f, true},
      {2.5f, 2.6f, false},
      {std::nanf(""), std::nanf(""), true},  // a key equals itself even with a NaN strike
  };
  // 0.5 and the next float up are equal, and so are 1 and the float just below it (6e-8 apart),
  // but 1 and the float just above it are not. So the tolerance lies between those gaps, and equal
  // strikes must hash alike even when their bits differ.
  for (const auto& c : cases) {
    const instrument_t x = opt(CU_OPT, 202401, qn::RT_CALL, c.x);
    const instrument_t y = opt(CU_OPT, 202401, qn::RT_CALL, c.y);
    EXPECT_EQ(x == y, c.equal) << c.x << " " << c.y;
    if (c.equal) {
      EXPECT_EQ(h(x), h(y)) << c.x << " " << c.y;
    }
  }
  std::unordered_set<instrument_t, instrument_t::hash_no_mkt_no_currency> set;
  set.insert(opt(CU_OPT, 202401, qn::RT_CALL, a));
  // A lookup with the neighbouring strike finds the stored key, so hashing and equality agree for
  // strikes this close.
  EXPECT_EQ(set.count(opt(CU_OPT, 202401, qn::RT_CALL, b)), 1u);
}

TEST_F(Instrument, KeysWorkInOrderedAndUnorderedContainers) {
  const instrument_t keys[] = {fut(CU_FUT, 202401), fut(CU_FUT, 202405), opt(CU_OPT, 202401, qn::RT_CALL, 68000),
                               opt(CU_OPT, 202401, qn::RT_PUT, 68000), of(qn::PROD_BOND)};
  std::set<instrument_t> ordered;
  std::unordered_set<instrument_t, instrument_t::hash_no_mkt_no_currency> unordered;
  // Inserting each key twice must still leave five entries in both containers, so each key, the
  // bond included, is found equal to itself by < and by the hash with ==.
  for (int round = 0; round < 2; ++round) {
    for (const auto& k : keys) {
      ordered.insert(k);
      unordered.insert(k);
    }
  }
  EXPECT_EQ(ordered.size(), 5u);
  EXPECT_EQ(unordered.size(), 5u);
  for (const auto& k : keys) EXPECT_EQ(unordered.count(k), 1u) << k;
}

TEST_F(InstrumentText, WritesNameExpiryRightAndStrike) {
  instrument_t euro = opt(CU_OPT, 202401, qn::RT_CALL, 3000);
  euro.prod = qn::PROD_EURO_OPTION;
  const struct {
    instrument_t k;
    const char* text;
  } cases[] = {
      {of(qn::PROD_STOCK, SHSE_600000, 0), "SHSE_600000"},
      {fut(CU_FUT, 202401), "FUT_SHFE_CU:202401"},
      {fut(CU_FUT, 0), "FUT_SHFE_CU"},
      {opt(CU_OPT, 202401, qn::RT_CALL, 3000), "OPT_SHFE_CU:202401:C:3000"},
      {opt(CU_OPT, 202401, qn::RT_MS_PUT, 2.5f), "OPT_SHFE_CU:202401:MS:P:2.5"},
      {opt(CU_OPT, 202401, qn::RT_CALL, 1234567), "OPT_SHFE_CU:202401:C:1.23457e+06"},
      {opt(CU_OPT, 202401, qn::RT_NONE, 1), "OPT_SHFE_CU:202401:RT_UNKNOWN:1"},
      {euro, "OPT_SHFE_CU:202401"},
      {instrument_t::unknown(), "SYM_UNKNOWN"},
  };
  // The text is the symbol name, then :expiry when it is nonzero, then for options an optional
  // MS:, the right letter and the strike to six significant digits. An option without a right
  // writes RT_UNKNOWN, a European option stops after the expiry, and the unknown key writes
  // SYM_UNKNOWN.
  for (const auto& c : cases) {
    EXPECT_EQ(c.k.toString(), c.text);
    std::ostringstream os;
    os << c.k;
    EXPECT_EQ(os.str(), c.text);
  }
  // With true, the strike is written with an underscore in place of the decimal point.
  EXPECT_EQ(qn::instrToString(opt(CU_OPT, 202401, qn::RT_PUT, 2.5f), true), "OPT_SHFE_CU:202401:P:2_5");
  EXPECT_EQ(qn::instrToString(opt(CU_OPT, 202401, qn::RT_PUT, 2.5f), false), "OPT_SHFE_CU:202401:P:2.5");
}

TEST_F(InstrumentText, FieldWidthPadsTheWholeTextOnce) {
  const struct {
    int width;
    bool left;
    const char* text;
  } cases[] = {
      {25, false, "FUT_SHFE_CU:202401       "},
      {25, true, "FUT_SHFE_CU:202401       "},
      {10, false, "FUT_SHFE_CU:202401"},
      {0, false, "FUT_SHFE_CU:202401"},
  };
  // The width applies once to the whole text and is reset to 0 afterwards. Padding goes after the
  // text even without std::left, and a width below the text length adds nothing.
  for (const auto& c : cases) {
    std::ostringstream os;
    if (c.left) os << std::left;
    os << std::setw(c.width) << fut(CU_FUT, 202401);
    EXPECT_EQ(os.str(), c.text) << c.width;
    EXPECT_EQ(os.width(), 0);
  }
  std::ostringstream os;
  os << std::setfill('*') << std::setw(22) << fut(CU_FUT, 202401) << "|";
  EXPECT_EQ(os.str(), "FUT_SHFE_CU:202401*** |");
}

TEST_F(InstrumentText, ParsesTextFormsAndRoundTrips) {
  const instrument_t keys[] = {
      of(qn::PROD_STOCK, SHSE_600000, 0), fut(CU_FUT, 202401), opt(CU_OPT, 202401, qn::RT_CALL, 68000),
      opt(CU_OPT, 202405, qn::RT_MS_PUT, 2.5f), opt(CU_OPT, 202405, qn::RT_MS_CALL, 0.25f),
  };
  // Texts from toString parse back to equal keys, and for these keys the parser sets CNY.
  for (const auto& k : keys) {
    const instrument_t back = instrument_t::fromString(k.toString());
    EXPECT_EQ(back, k) << k;
    EXPECT_EQ(back.currency, qn::CNY);
  }
  // More than six significant digits come back rounded.
  const instrument_t rounded = instrument_t::fromString(opt(CU_OPT, 202401, qn::RT_CALL, 1234567).toString());
  // 1234567 is written as 1.23457e+06, so parsing it back gives 1234570.
  EXPECT_EQ(rounded.strike, 1234570.0f);
}

TEST_F(InstrumentText, ParserCases) {
  const instrument_t unk = instrument_t::unknown();
  const struct {
    const char* text;
    unsigned sym;
    qn::product_t prod;
    int exp;
    unsigned right;
    float strike;
  } cases[] = {
      {"", 0, qn::PROD_UNKNOWN, 0, 2, 0},
      {":", 0, qn::PROD_UNKNOWN, 0, 2, 0},
      {":::", 0, qn::PROD_UNKNOWN, 0, 2, 0},
      {"NO_SUCH_NAME:202401", 0, qn::PROD_UNKNOWN, 0, 2, 0},
      {"sprd:", 0, qn::PROD_UNKNOWN, 0, 2, 0},  // looked up as the name "sprd"
      {"FUT_SHFE_CU", CU_FUT, qn::PROD_FUTURE, 0, qn::RT_NONE, 0},
      {"FUT_SHFE_CU:202401", CU_FUT, qn::PROD_FUTURE, 202401, qn::RT_NONE, 0},
      {"FUT_SHFE_CU::202401", CU_FUT, qn::PROD_FUTURE, 202401, qn::RT_NONE, 0},
      {"FUT_SHFE_CU:20240115", CU_FUT, qn::PROD_FUTURE, 202401, qn::RT_NONE, 0},
      {"OPT_SHFE_CU:202401:X:100", CU_OPT, qn::PROD_OPTION, 202401, 2, 100},
      {"OPT_SHFE_CU:202401:MS", CU_OPT, qn::PROD_OPTION, 202401, 2, 0},
      {"OPT_SHFE_CU:202401:C", CU_OPT, qn::PROD_OPTION, 202401, qn::RT_CALL, 0},
      {"OPT_SHFE_CU:202401:P:2.75abc", CU_OPT, qn::PROD_OPTION, 202401, qn::RT_PUT, 2.75f},
      {"SHSE_600000", SHSE_600000, qn::PROD_STOCK, 0, qn::RT_NONE, 0},
      {"SHSE_600000:202401", SHSE_600000, qn::PROD_FUTURE, 202401, qn::RT_NONE, 0},
      {"swap:SHSE_600000:202401", SHSE_600000, qn::PROD_SWAP, 202401, qn::RT_NONE, 0},
      {"fwd:SHSE_600000:202401", SHSE_600000, qn::PROD_FORWARD, 202401, qn::RT_NONE, 0},
      {"swap:FUT_SHFE_CU:202401", CU_FUT, qn::PROD_FUTURE, 202401, qn::RT_NONE, 0},
      {"swap:SHSE_600000", SHSE_600000, qn::PROD_STOCK, 0, qn::RT_NONE, 0},
      {"swap", 0, qn::PROD_UNKNOWN, 0, 2, 0},
      // An expiry that is no number makes the text unreadable instead of throwing.
      {"FUT_SHFE_CU:abc", 0, qn::PROD_UNKNOWN, 0, 2, 0},
      {"OPT_SHFE_CU:x2024:C:100", 0, qn::PROD_UNKNOWN, 0, 2, 0},
      // So does an expiry behind a sign or blank, which would read as another number.
      {"FUT_SHFE_CU:-202401", 0, qn::PROD_UNKNOWN, 0, 2, 0},
      {"FUT_SHFE_CU:-1", 0, qn::PROD_UNKNOWN, 0, 2, 0},
      {"FUT_SHFE_CU:+202401", 0, qn::PROD_UNKNOWN, 0, 2, 0},
      {"FUT_SHFE_CU: 202401", 0, qn::PROD_UNKNOWN, 0, 2, 0},
      {"OPT_SHFE_CU:-202401:C:100", 0, qn::PROD_UNKNOWN, 0, 2, 0},
  };
  // Rows with symbol 0 are unreadable and must give the unknown key byte for byte without
  // throwing. The readable rows show several parser rules. An empty field is skipped, and an
  // eight-digit expiry reads as 202401. An unknown right letter leaves right 2 but the strike is
  // still read, and junk after the strike is dropped. A stock name with an expiry becomes a
  // future, and swap: or fwd: changes the product only in that case.
  for (const auto& c : cases) {
    instrument_t k;
    ASSERT_NO_THROW(k = instrument_t::fromString(c.text)) << c.text;
    EXPECT_EQ(k.sym, c.sym) << c.text;
    EXPECT_EQ(k.prod, c.prod) << c.text;
    EXPECT_EQ(k.exp, c.exp) << c.text;
    EXPECT_EQ(static_cast<unsigned>(k.right), c.right) << c.text;
    EXPECT_EQ(k.strike, c.strike) << c.text;
    EXPECT_EQ(k.currency, qn::CNY) << c.text;
    if (c.sym == 0) {
      EXPECT_TRUE(sameBytes(k, unk)) << c.text;
    }
  }
  // The parsed key takes its market from the symbol, here SHFE.
  EXPECT_EQ(instrument_t::fromString("FUT_SHFE_CU:202401").mkt, qn::MKT_SHFE);
}

TEST_F(InstrumentText, StreamExtractionFailsOnUnreadableWords) {
  const struct {
    const char* input;
    bool ok;
  } cases[] = {{"FUT_SHFE_CU:202401 rest", true}, {"NO_SUCH:202401", false}, {"FUT_SHFE_CU:abc", false}, {"", false}};
  // A readable first word replaces the key. An unreadable one sets failbit and leaves every byte
  // of the key as it was before extraction.
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    instrument_t k = fut(AU_FUT, 202312);
    const instrument_t before = k;
    in >> k;
    EXPECT_EQ(!in.fail(), c.ok) << c.input;
    if (c.ok) {
      EXPECT_EQ(k, fut(CU_FUT, 202401));
    } else {
      EXPECT_TRUE(sameBytes(k, before)) << c.input;
    }
  }
}

}  // namespace
