// Exchange spread instruments: builders, legs, hooks and the "sprd:" texts.
#include "QNBasic/QNInstrumentProdSpread.h"

#include <cstring>
#include <iomanip>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "instrument_symbols.h"

namespace {

using qn::instrument_t;
using namespace qn::ProductSpread;
using Kind = detail::DetailTypePolicy;

// Symbol ids from the fixture table; the texts below show M as FUT_DCE_M, SF and SM as FUT_CZCE_SF
// and FUT_CZCE_SM, and CU as FUT_SHFE_CU.
constexpr unsigned CU = 5001, SR = 5020, SF = 5022, SM = 5023, M = 5030, Y = 5033;

class Spread : public ::testing::Test {
 protected:
  // Skips each test when the fixture symbols could not be added, since the expected texts name
  // symbols that only the fixture table provides.
  void SetUp() override { QNBT_REQUIRE_INSTRUMENT_SYMBOLS(); }
};

// Builds a DCE calendar spread in CNY whose legs both use sym, at near expiry exp and far expiry
// farExp.
instrument_t cal(unsigned sym, int exp, int farExp) {
  return Calendar_1_1::make(qn::MKT_DCE, sym, sym, exp, farExp, qn::CNY);
}
// Builds a CZCE inter-product spread in CNY of s1 at e1 against s2 at e2; s1 fills both leading
// symbol arguments, as sym does in cal.
instrument_t ip(unsigned s1, int e1, unsigned s2, int e2) {
  return InterProduct_1_1::make(qn::MKT_CZCE, s1, s1, e1, s2, e2, qn::CNY);
}

// The text after the "[source:line] " prefix of a failure.
std::string failureText(const std::exception& e) {
  const std::string w = e.what();
  // Finds the first "] ", so "[a.cpp:12] idx=2 ..." yields "idx=2 ..."; a message without that
  // prefix is returned whole.
  const std::size_t p = w.find("] ");
  return p == std::string::npos ? w : w.substr(p + 2);
}

template <class F>
std::string failureOf(F f) {
  try {
    // A std::runtime_error thrown by f gives its stripped text; other exception types propagate,
    // and no throw gives the marker text.
    f();
  } catch (const std::runtime_error& e) {
    return failureText(e);
  }
  return "<no failure>";
}

TEST_F(Spread, BuildersSetTheDetailAndTheKeyFields) {
  const instrument_t c = cal(M, 202405, 202409);
  EXPECT_EQ(c.prod, qn::PROD_SPREAD);
  // The calendar detail keeps the leg symbol in word 0 and the far expiry 202409 in word 1, and
  // word 2 stays zero.
  EXPECT_EQ(c.spread.detail_type.get(), Kind::CALENDAR_1_1);
  EXPECT_EQ(c.spread.words[0], M);
  EXPECT_EQ(c.spread.words[1], 202409u);
  EXPECT_EQ(c.spread.words[2], 0u);
  // The equity calendar builder takes no market or currency: it sets CME and USD itself, and word
  // 0 holds the far expiry 202403.
  const instrument_t eq = EquityCalendar_1_1::make(CU, 202401, 202403);
  EXPECT_EQ(eq.mkt, qn::MKT_CME);
  EXPECT_EQ(eq.currency, qn::USD);
  EXPECT_EQ(eq.spread.words[0], 202403u);
}

TEST_F(Spread, LegsMultipliersAndDirectionsByKind) {
  instrument_t none = cal(M, 202405, 202409);
  // Replacing the detail with a default one leaves a spread key with no kind, which reports zero
  // legs, as a plain future does.
  none.spread = detail::SpreadDetail();
  EXPECT_EQ(getNumLegs(instrument_t(M, qn::MKT_DCE, qn::PROD_FUTURE, 202405, 0, qn::RT_NONE, qn::CNY)), 0u);
  EXPECT_EQ(getNumLegs(none), 0u);
  const struct {
    instrument_t k;
    unsigned sym0, sym1;
    int exp0, exp1, mult0, mult1;
    qn::dir_t dir0, dir1;
  } cases[] = {
      {cal(M, 202405, 202409), M, M, 202405, 202409, 1, -1, qn::BUY, qn::SELL},
      {ip(SF, 202401, SM, 202405), SF, SM, 202401, 202405, 1, -1, qn::BUY, qn::SELL},
      {EquityCalendar_1_1::make(CU, 202401, 202403), CU, CU, 202401, 202403, -1, 1, qn::SELL, qn::BUY},
  };
  // The equity calendar reverses the signs: it sells the near leg 202401 and buys the far leg
  // 202403, while the other two kinds buy leg 0 and sell leg 1.
  for (const auto& c : cases) {
    EXPECT_EQ(getNumLegs(c.k), 2u);
    const auto legs = getLegs(c.k);
    const instrument_t l0 = getLeg(c.k, 0), l1 = getLeg(c.k, 1);
    EXPECT_EQ(legs.first, l0);
    EXPECT_EQ(legs.second, l1);
    EXPECT_EQ(l0.sym, c.sym0);
    EXPECT_EQ(l1.sym, c.sym1);
    EXPECT_EQ(l0.exp, c.exp0);
    EXPECT_EQ(l1.exp, c.exp1);
    // Each leg here is a plain future with no right and zero strike that takes the spread key's
    // market and currency.
    for (const instrument_t& l : {l0, l1}) {
      EXPECT_EQ(l.prod, qn::PROD_FUTURE);
      EXPECT_EQ(l.right, qn::RT_NONE);
      EXPECT_EQ(l.strike, 0.0f);
      EXPECT_EQ(l.mkt, c.k.mkt);
      EXPECT_EQ(l.currency, c.k.currency);
    }
    // In every case a multiplier of +1 goes with BUY and -1 with SELL.
    EXPECT_EQ(getLegMultiplier(c.k, 0), c.mult0);
    EXPECT_EQ(getLegMultiplier(c.k, 1), c.mult1);
    EXPECT_EQ(getLegDir(c.k, 0), c.dir0);
    EXPECT_EQ(getLegDir(c.k, 1), c.dir1);
  }
}

TEST_F(Spread, LegOperationsRefuseNonSpreadsAndBadIndexes) {
  const instrument_t future(M, qn::MKT_DCE, qn::PROD_FUTURE, 202405, 0, qn::RT_NONE, qn::CNY);
  instrument_t kind7 = cal(M, 202405, 202409);
  // Writing 7 into the kind byte makes a detail type that no builder produces, so the
  // unsupported-kind branch is reached.
  reinterpret_cast<unsigned char&>(kind7.spread.detail_type) = 7;
  const instrument_t c = cal(M, 202405, 202409);
  const struct {
    std::string actual, expected;
  } cases[] = {
      {failureOf([&] { getLeg(future, 0); }), "FUT_DCE_M:202405 is not a spread saw NONE(0)"},
      {failureOf([&] { getLeg(c, 2); }), "idx=2  is too big for CALENDAR_1_1(1)"},
      {failureOf([&] { getLeg(ip(SF, 202401, SM, 202405), 5); }), "idx=5  is too big for INTERPRODUCT_1_1(2)"},
      {failureOf([&] { getLeg(kind7, 0); }), "Unknown (7) is not a supported"},
      {failureOf([&] { getLegMultiplier(c, 3); }), "idx=3  is too big for CALENDAR_1_1(1)"},
      {failureOf([&] { getLegDir(future, 0); }), "getLegDir called on non-spread: FUT_DCE_M:202405"},
      {failureOf([&] { getLegDir(c, 2); }), "get leg index [2] too big for total legs [2]"},
      {failureOf([&] { getLegDir(kind7, 0); }), "Unknown (7) is not a supported spread"},
      {failureOf([&] { getLegs(future); }), "getLegs called on non-spread: FUT_DCE_M:202405"},
      {failureOf([&] { detail::DetailTypePolicy::narrow('7'); }),
       "Value must be either NONE, CALENDAR_1_1, INTERPRODUCT_1_1,CALENDAR_1_1_EQ : saw 7"},
  };
  // Each row pins the exact text after the prefix, double spaces included. getLeg and
  // getLegMultiplier name the kind with its number when the index is too big, whereas getLegDir
  // reports the total leg count. narrow is given the character '7', and its message shows 7.
  for (const auto& x : cases) EXPECT_EQ(x.actual, x.expected);
}

TEST_F(Spread, Validity) {
  const struct {
    instrument_t k;
    bool valid;
  } cases[] = {
      {cal(M, 202405, 202409), true},
      {cal(M, 202409, 202405), false},
      {cal(M, 202405, 202405), false},
      {Calendar_1_1::make(qn::MKT_DCE, M, 0, 202405, 202409, qn::CNY), false},
      {ip(SF, 202401, SM, 202405), true},
      {ip(SF, 202401, SF, 202405), false},
      {ip(SF, 202401, SM, 0), false},
      {EquityCalendar_1_1::make(CU, 202401, 202403), true},
      {EquityCalendar_1_1::make(CU, 202403, 202401), false},
  };
  // A calendar fails here when the far expiry is not later than the near one or the leg symbol is
  // 0. An inter-product spread fails on equal symbols or a zero second expiry, and an equity
  // calendar fails when its expiries decrease.
  for (const auto& c : cases) EXPECT_EQ(c.k.is_valid(), c.valid) << c.k;
}

// Keys that differ only in the second product, which lives in the detail, must compare unequal,
// order one way or the other and both stay in a std::set.
TEST_F(Spread, InterProductSpreadsDifferingInTheSecondProductAreDistinct) {
  const instrument_t a = ip(SF, 202401, SM, 202405);
  const instrument_t b = ip(SF, 202401, SR, 202405);
  EXPECT_NE(a, b);
  EXPECT_TRUE(a < b || b < a);
  const std::set<instrument_t> set = {a, b};
  EXPECT_EQ(set.size(), 2u);
}

TEST_F(Spread, EqualityOrderAndHashOfDetails) {
  const instrument_t::hash_no_mkt_no_currency h;
  instrument_t bare = cal(M, 202405, 202409);
  // A bare spread key equals its copy and hashes the same, and it orders before the same key with
  // a calendar detail.
  bare.spread = detail::SpreadDetail();
  const instrument_t bareCopy = bare;
  EXPECT_EQ(bare, bareCopy);  // a key equals its copy even without a detail
  EXPECT_EQ(h(bare), h(bareCopy));
  EXPECT_TRUE(bare < cal(M, 202405, 202409));
  EXPECT_FALSE(cal(M, 202405, 202409) < bare);
  const struct {
    instrument_t a, b;
    bool equal;
  } cases[] = {
      {cal(M, 202405, 202409), cal(M, 202405, 202409), true},
      {cal(M, 202405, 202409), cal(M, 202405, 202411), false},
      {ip(SF, 202401, SM, 202405), ip(SF, 202401, SM, 202405), true},
      {ip(SF, 202401, SM, 202405), ip(SF, 202401, SM, 202409), false},
      {EquityCalendar_1_1::make(CU, 202401, 202403), EquityCalendar_1_1::make(CU, 202401, 202403), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.a << " " << c.b;
    // Equivalence under < must match ==, so ordered and hashed containers agree on duplicates;
    // keys that are equal must also hash alike.
    EXPECT_EQ(!(c.a < c.b) && !(c.b < c.a), c.equal) << c.a << " " << c.b;
    if (c.equal) {
      EXPECT_EQ(h(c.a), h(c.b));
    }
  }
}

// parsedCurrency is what the parser gives back: USD for the calendar text although it was built in
// CNY, and CNY for the inter-product text. The keys still compare equal because equality ignores
// currency.
TEST_F(Spread, TextFormsAndTheirParsers) {
  const struct {
    instrument_t k;
    const char* text;
    qn::currency_t parsedCurrency;
  } cases[] = {
      {cal(M, 202405, 202409), "sprd:CAL:FUT_DCE_M:FUT_DCE_M:202405x202409", qn::USD},
      {ip(SF, 202401, SM, 202405), "sprd:IP:FUT_CZCE_SF:202401xFUT_CZCE_SM:202405", qn::CNY},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.k.toString(), c.text);
    EXPECT_EQ(toString(c.k), c.text);
    const instrument_t back = instrument_t::fromString(c.text);
    EXPECT_EQ(back, c.k) << c.text;
    EXPECT_EQ(back.currency, c.parsedCurrency) << c.text;
  }
  const instrument_t eq = EquityCalendar_1_1::make(CU, 202401, 202403);
  EXPECT_EQ(eq.toString(), "sprd:EQ:FUT_SHFE_CU:202401x202403");
  const instrument_t eqBack = instrument_t::fromString(eq.toString());
  EXPECT_EQ(eqBack, eq);
  // The parsed equity key takes its market from the leg symbol FUT_SHFE_CU, not the CME the
  // builder set, and still equals the built key.
  EXPECT_EQ(eqBack.mkt, qn::MKT_SHFE);  // the leg's market, not the builder's
  std::ostringstream os;
  os << std::setw(50) << cal(M, 202405, 202409) << "|";
  // The 42-character text gets 8 spaces to reach width 50, and the padding goes after the text.
  EXPECT_EQ(os.str(), std::string("sprd:CAL:FUT_DCE_M:FUT_DCE_M:202405x202409") + std::string(8, ' ') + "|");
  // The free toString gives an empty string for a key that is not a spread.
  EXPECT_EQ(toString(instrument_t(M, qn::MKT_DCE, qn::PROD_FUTURE, 202405, 0, qn::RT_NONE, qn::CNY)), "");
}

TEST_F(Spread, MalformedTextsGiveTheUnknownKey) {
  const char* texts[] = {
      "sprd:CAL:",
      "sprd:CAL:FUT_DCE_M",
      "sprd:CAL:FUT_DCE_M:FUT_DCE_M:202405",
      "sprd:IP:FUT_CZCE_SF:202401",
      "sprd:EQ:FUT_SHFE_CU:202401",
      "sprd:XX:whatever",
      // A far expiry that is no number is damaged input, not a reason to throw.
      "sprd:CAL:FUT_DCE_M:FUT_DCE_M:202405xabc",
      "sprd:EQ:FUT_SHFE_CU:202401xabc",
  };
  const instrument_t unk = instrument_t::unknown();
  for (const char* t : texts) {
    instrument_t k;
    ASSERT_NO_THROW(k = instrument_t::fromString(t)) << t;
    // Each truncated form, the unknown kind tag and each far expiry that is not a number must give
    // the unknown key byte for byte, without throwing.
    EXPECT_EQ(std::memcmp(&k, &unk, sizeof k), 0) << t;
  }
}

TEST_F(Spread, KindTexts) {
  const struct {
    unsigned v;
    const char* text;
  } cases[] = {{0, "NONE(0)"}, {1, "CALENDAR_1_1(1)"}, {2, "INTERPRODUCT_1_1(2)"}, {3, "CALENDAR_1_1_EQ(3)"},
               {7, "Unknown (7)"}};
  for (const auto& c : cases) {
    std::ostringstream os;
    // Casting raw values to the enum shows its stream text: the name with the value in brackets,
    // or "Unknown (n)" for a value outside 0 to 3.
    os << static_cast<Kind::_EnumVals>(c.v);
    EXPECT_EQ(os.str(), c.text);
  }
  // Each builder's prefix is the tag that starts its text form.
  EXPECT_EQ(Calendar_1_1::getPrefix(), "sprd:CAL:");
  EXPECT_EQ(InterProduct_1_1::getPrefix(), "sprd:IP:");
  EXPECT_EQ(EquityCalendar_1_1::getPrefix(), "sprd:EQ:");
}

}  // namespace
