/*
 * Pins the layout and text conversions of the QNEnums.h types. Enum sizes and underlying types are
 * checked at compile time. Table tests then pass each value, including values past the named ones,
 * through toString and through the type's second text function, where it has one. Further tests
 * cover flag sets named as a whole, currency codes packed as bytes, exact-match market parsing,
 * stream output, and raw values that are not in an enum's list.
 */
#include "QNBasic/QNEnums.h"

#include <cstring>
#include <sstream>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

namespace qn {
namespace {

// Widths are part of the message layouts.
static_assert(sizeof(right_t) == 4 && sizeof(mktdest_t) == 4 && sizeof(product_t) == 4, "");
static_assert(sizeof(dir_t) == 4 && sizeof(query_action_t) == 4 && sizeof(oflag_t) == 4, "");
static_assert(sizeof(ostatus_t) == 4 && sizeof(cxlstatus_t) == 4 && sizeof(mktstatus_t) == 4, "");
static_assert(sizeof(oreason_t) == 4 && sizeof(comb_dir_t) == 4, "");
static_assert(sizeof(comb_strategy_t) == 4 && sizeof(cflag_t) == 4, "");
static_assert(sizeof(fillflag_t) == 4 && sizeof(currency_t) == 4, "");
// These types are one byte wide, unlike the four-byte types above.
static_assert(sizeof(side_t) == 1 && sizeof(tif_t) == 1 && sizeof(spec_hedge_type_t) == 1, "");
// Side and time in force are char types, signed on this platform.
static_assert(std::is_same<std::underlying_type<side_t>::type, char>::value, "");
static_assert(std::is_same<std::underlying_type<tif_t>::type, char>::value, "");
// The negative-byte test at the end depends on char being signed.
static_assert(std::is_signed<char>::value, "");
static_assert(sizeof(spread_type_t) == 1 && sizeof(oid_type_t) == 1, "");
static_assert(sizeof(privilege_t) == 1 && sizeof(liquidity_t) == 1, "");

// One row: the value, its toString text and its twin text (or nullptr where the type has no
// twin function). Rows cover the named values, the odd texts and the fallbacks.
struct Row {
  // Stored as uint32_t and cast to each enum, so one table type serves both the four-byte and the
  // one-byte enums.
  uint32_t value;
  const char* name;
  // An empty string is a real expected result, distinct from nullptr, which skips the twin check.
  const char* twin;
};

// Casts each row's value to E and compares toString with the name, and twin(v) with the twin text
// when that text is set. Every failure message carries the type name and the value. Twin is a
// template parameter, so both lambdas and plain functions can be passed.
template <typename E, typename Twin>
void checkRows(const char* type, std::initializer_list<Row> rows, Twin twin) {
  for (const Row& r : rows) {
    const E v = static_cast<E>(r.value);
    EXPECT_EQ(toString(v), r.name) << type << " " << r.value;
    if (r.twin) {
      EXPECT_EQ(twin(v), r.twin) << type << " twin " << r.value;
    }
  }
}

// Placeholder for types without a twin function. Every row for those types has a nullptr twin, so
// it is never called.
template <typename E>
std::string noTwin(E) {
  return "";
}

TEST(EnumNames, RightBothFamilies) {
  // With separator "-", value 4 gives "MS-P". Value 3 is named RT_NONE by toString, but
  // rightToString falls back to RT_UNKNOWN for it.
  checkRows<right_t>("right_t",
                     {{0, "RT_PUT", "P"},
                      {1, "RT_CALL", "C"},
                      {2, "RT_UNKNOWN", "RT_UNKNOWN"},
                      {3, "RT_NONE", "RT_UNKNOWN"},
                      {4, "RT_MS_PUT", "MS-P"},
                      {5, "RT_MS_CALL", "MS-C"},
                      {6, "RT_UNKNOWN", "RT_UNKNOWN"}},
                     [](right_t v) { return rightToString(v, "-"); });
  // An empty separator joins the parts directly: "MS" + "" + "C".
  EXPECT_EQ(rightToString(RT_MS_CALL, ""), "MSC");
}

TEST(EnumNames, OnlyDomesticMarketsHaveTheirOwnText) {
  // Only 24, 27, 28, 67, 80, 81, 93 and 94 have text. The neighbours 23 and 95–97, plus 0, 15, 54,
  // 74 and 1000, all print MKT_UNKNOWN in both functions.
  checkRows<mktdest_t>("mktdest_t",
                       {{0, "MKT_UNKNOWN", "MKT_UNKNOWN"},
                        {15, "MKT_UNKNOWN", "MKT_UNKNOWN"},
                        {23, "MKT_UNKNOWN", "MKT_UNKNOWN"},
                        {24, "MKT_SHFE", "MKT_SHFE"},
                        {27, "MKT_CZCE", "MKT_CZCE"},
                        {28, "MKT_DCE", "MKT_DCE"},
                        {54, "MKT_UNKNOWN", "MKT_UNKNOWN"},
                        {67, "MKT_CFFEX", "MKT_CFFEX"},
                        {74, "MKT_UNKNOWN", "MKT_UNKNOWN"},
                        {80, "MKT_SHSE", "MKT_SHSE"},
                        {81, "MKT_SZSE", "MKT_SZSE"},
                        {93, "MKT_INE", "MKT_INE"},
                        {94, "MKT_GFEX", "MKT_GFEX"},
                        {95, "MKT_UNKNOWN", "MKT_UNKNOWN"},
                        {96, "MKT_UNKNOWN", "MKT_UNKNOWN"},
                        {97, "MKT_UNKNOWN", "MKT_UNKNOWN"},
                        {1000, "MKT_UNKNOWN", "MKT_UNKNOWN"}},
                       mktToString);
}

TEST(EnumNames, ProductToStringKnowsFewerNamesThanProdToString) {
  // toString names only 0, 1, 2, 4 and 15. prodToString also names 3, 5–8 and 10–16. Values 9 and
  // 17 are unknown to both.
  checkRows<product_t>("product_t",
                       {{0, "PROD_STOCK", "PROD_STOCK"},
                        {1, "PROD_FUTURE", "PROD_FUTURE"},
                        {2, "PROD_OPTION", "PROD_OPTION"},
                        {3, "PROD_UNKNOWN", "PROD_SWAP"},
                        {4, "PROD_SPREAD", "PROD_SPREAD"},
                        {5, "PROD_UNKNOWN", "PROD_STRATEGY"},
                        {6, "PROD_UNKNOWN", "PROD_BOND"},
                        {7, "PROD_UNKNOWN", "PROD_WARRANT"},
                        {8, "PROD_UNKNOWN", "PROD_ACRINDEX"},
                        {9, "PROD_UNKNOWN", "PROD_UNKNOWN"},
                        {10, "PROD_UNKNOWN", "PROD_INDEX"},
                        {11, "PROD_UNKNOWN", "PROD_EURO_OPTION"},
                        {12, "PROD_UNKNOWN", "PROD_CASH"},
                        {13, "PROD_UNKNOWN", "PROD_FX"},
                        {14, "PROD_UNKNOWN", "PROD_FORWARD"},
                        {15, "PROD_SYM_ONLY", "PROD_SYM_ONLY"},
                        {16, "PROD_UNKNOWN", "PROD_SYM_EXP_ONLY"},
                        {17, "PROD_UNKNOWN", "PROD_UNKNOWN"}},
                       prodToString);
}

TEST(EnumNames, SideDirAndQuery) {
  checkRows<side_t>("side_t",
                    {{0, "BID", "BID"},
                     {1, "ASK", "ASK"},
                     {2, "SIDE_INVALID", "SIDE_INVALID"},
                     {3, "SIDE_BOTH", "SIDE_BOTH"},
                     {9, "SIDE_UNKNOWN", "SIDE_UNKNOWN"},
                     {255, "SIDE_UNKNOWN", "SIDE_UNKNOWN"}},
                    sideToString);
  // dirToString gives lower-case text only for 0–5 and an empty string from IPO (6) on, while
  // toString names values up to 12. Value 13 falls back to DIR_INVALID.
  checkRows<dir_t>("dir_t",
                   {{0, "BUY", "buy"},
                    {1, "SELL", "sell"},
                    {2, "ETFPUR", "etfpur"},
                    {3, "ETFRED", "etfred"},
                    {4, "SHORT", "short"},
                    {5, "DIR_INVALID", "dir_invalid"},
                    {6, "IPO", ""},
                    {7, "REVERSEREPUR", ""},
                    {8, "OEFUNDPUR", ""},
                    {9, "OEFUNDRED", ""},
                    {10, "RATIONAL", ""},
                    {11, "BORROW", ""},
                    {12, "LEND", ""},
                    {13, "DIR_INVALID", ""}},
                   dirToString);
  // QUERY_FILLS has the twin text "query_trades", and the invalid value gives just "query".
  checkRows<query_action_t>("query_action_t",
                            {{0, "QUERY_CAPITAL", "query_capital"},
                             {1, "QUERY_POSITION", "query_position"},
                             {2, "QUERY_ORDERS", "query_orders"},
                             {3, "QUERY_FILLS", "query_trades"},
                             {4, "QUERY_INSTR_INFO", "query_instr_info"},
                             {5, "QUERY_OPT_COMBO_POSITION", "query_opt_combo_position"},
                             {6, "QUERY_OPT_COMBO_ORDERS", "query_opt_combo_orders"},
                             {7, "QUERY_OPT_COMBO_STRATEGY", "query_opt_combo_strategy"},
                             {8, "QUERY_INVALID", "query"}},
                            qryActionToString);
}

TEST(EnumNames, TimeInForceHedgeAndSpread) {
  // Only 3, 7 and 11 are named. For 12, tifToString says TIF_MAX while toString says TIF_UNKNOWN.
  // For 4 and 0, tifToString returns an empty string.
  checkRows<tif_t>("tif_t",
                   {{3, "TIF_DAY", "TIF_DAY"},
                    {7, "TIF_IMMEDIATE_OR_CANCEL", "TIF_IMMEDIATE_OR_CANCEL"},
                    {11, "TIF_DO_NOT_SEND", "TIF_DO_NOT_SEND"},
                    {12, "TIF_UNKNOWN", "TIF_MAX"},
                    {4, "TIF_UNKNOWN", ""},
                    {0, "TIF_UNKNOWN", ""}},
                   tifToString);
  checkRows<spec_hedge_type_t>("spec_hedge_type_t",
                               {{0, "SPECULATE", nullptr},
                                {1, "HEDGE", nullptr},
                                {2, "SEPC_HEDGE_TYPE_UNKNOWN", nullptr}},
                               noTwin<spec_hedge_type_t>);
  checkRows<spread_type_t>("spread_type_t",
                           {{0, "NONE", "NONE"},
                            {1, "CALENDAR_1_1", "CALENDAR_1_1"},
                            {2, "INTERPRODUCT_1_1", "INTERPRODUCT_1_1"},
                            {3, "CALENDAR_1_1_EQ", "CALENDAR_1_1_EQ"},
                            {4, "SPD_UNKNOWN", "SPD_UNKNOWN"}},
                           spreadToString);
}

TEST(EnumNames, StatusesAndTheirDifferentFallbacks) {
  // The _NUM count value has its own name, and the value after it is unknown.
  checkRows<ostatus_t>("ostatus_t",
                       {{0, "STAT_NEW", "STAT_NEW"},
                        {1, "STAT_TRANSIT", "STAT_TRANSIT"},
                        {2, "STAT_OPEN", "STAT_OPEN"},
                        {3, "STAT_CXLSENT_LEGACY", "STAT_CXLSENT_LEGACY"},
                        {4, "STAT_DONE", "STAT_DONE"},
                        {5, "STAT_NUM", "STAT_NUM"},
                        {6, "STAT_UNKNOWN", "STAT_UNKNOWN"}},
                       statusToString);
  // For 6, toString says CXLSTATUS_UNKNOWN, but cxlstatusToString falls back to CXLSTATUS_NONE.
  checkRows<cxlstatus_t>("cxlstatus_t",
                         {{0, "CXLSTATUS_NONE", "CXLSTATUS_NONE"},
                          {1, "CXLSTATUS_PENDING", "CXLSTATUS_PENDING"},
                          {2, "CXLSTATUS_TRANSIT", "CXLSTATUS_TRANSIT"},
                          {3, "CXLSTATUS_CONFIRMED", "CXLSTATUS_CONFIRMED"},
                          {4, "CXLSTATUS_REJECT", "CXLSTATUS_REJECT"},
                          {5, "CXLSTATUS_NUM", "CXLSTATUS_NUM"},
                          {6, "CXLSTATUS_UNKNOWN", "CXLSTATUS_NONE"}},
                         cxlstatusToString);
  checkRows<mktstatus_t>("mktstatus_t",
                         {{0, "MKT_STATUS_BEFORE_TRADING", "MKT_STATUS_BEFORE_TRADING"},
                          {1, "MKT_STATUS_NO_TRADING", "MKT_STATUS_NO_TRADING"},
                          {2, "MKT_STATUS_CONTINUOUS", "MKT_STATUS_CONTINUOUS"},
                          {3, "MKT_STATUS_AUCTIONORDERING", "MKT_STATUS_AUCTIONORDERING"},
                          {4, "MKT_STATUS_AUCTIONBALANCE", "MKT_STATUS_AUCTIONBALANCE"},
                          {5, "MKT_STATUS_AUCTIONMATCH", "MKT_STATUS_AUCTIONMATCH"},
                          {6, "MKT_STATUS_CLOSED", "MKT_STATUS_CLOSED"},
                          {7, "MKT_STATUS_NUM", "MKT_STATUS_NUM"},
                          {8, "MKT_STATUS_UNKNOWN", "MKT_STATUS_UNKNOWN"}},
                         mktstatusToString);
  checkRows<oid_type_t>("oid_type_t",
                        {{0, "OID_TYPE_CLIENT", "OID_TYPE_CLIENT"},
                         {1, "OID_TYPE_SYSTEM", "OID_TYPE_SYSTEM"},
                         {255, "OID_TYPE_UNKNOWN", "OID_TYPE_UNKNOWN"},
                         {2, "OID_TYPE_UNKNOWN", "OID_TYPE_UNKNOWN"}},
                        oidToString);
}

TEST(EnumNames, ReasonsFallBackDifferentlyPerFamily) {
  // toString falls back to R_TS_MODIFY_UNFOUND, which is also the real name of 101, so its text
  // cannot tell 101 from 7 or 0x800C. reasonToString falls back to R_NONE instead. The named
  // values lie in two runs: 0–6 with 100–101, and 0x8000–0x800B.
  checkRows<oreason_t>("oreason_t",
                       {{0, "R_NONE", "R_NONE"},
                        {1, "R_FILL", "R_FILL"},
                        {2, "R_CANCEL", "R_CANCEL"},
                        {3, "R_REJECT", "R_REJECT"},
                        {4, "R_MARGIN_REJECT", "R_MARGIN_REJECT"},
                        {5, "R_PARTIAL_REJECT", "R_PARTIAL_REJECT"},
                        {6, "R_TS_REJECT", "R_TS_REJECT"},
                        {7, "R_TS_MODIFY_UNFOUND", "R_NONE"},
                        {100, "R_REJECT_NOT_LOGGED_IN", "R_REJECT_NOT_LOGGED_IN"},
                        {101, "R_TS_MODIFY_UNFOUND", "R_TS_MODIFY_UNFOUND"},
                        {0x8000, "R_REJECT_BY_MARKET_FLAG", "R_REJECT_BY_MARKET_FLAG"},
                        {0x8001, "R_REJECT_TODAY_POSITION_OFFSET", "R_REJECT_TODAY_POSITION_OFFSET"},
                        {0x8002, "R_REJECT_POSITION_OFFSET", "R_REJECT_POSITION_OFFSET"},
                        {0x8003, "R_REJECT_MKT_NOT_TRADING", "R_REJECT_MKT_NOT_TRADING"},
                        {0x8004, "R_REJECT_CONFIRM_SETTLEMENT", "R_REJECT_CONFIRM_SETTLEMENT"},
                        {0x8005, "R_REJECT_PRICE_LIMITS", "R_REJECT_PRICE_LIMITS"},
                        {0x8006, "R_REJECT_NOT_ENOUGH_CAPITAL", "R_REJECT_NOT_ENOUGH_CAPITAL"},
                        {0x8007, "R_REJECT_MSG_RATE_EXCEEDED", "R_REJECT_MSG_RATE_EXCEEDED"},
                        {0x8008, "R_REJECT_NO_OPEN_LIMIT", "R_REJECT_NO_OPEN_LIMIT"},
                        {0x8009, "R_AUCTION_CLOSED_REJECT", "R_AUCTION_CLOSED_REJECT"},
                        {0x800A, "R_MODIFY_REJECT", "R_MODIFY_REJECT"},
                        {0x800B, "R_INVALID_SALE_MARKING", "R_INVALID_SALE_MARKING"},
                        {0x800C, "R_TS_MODIFY_UNFOUND", "R_NONE"}},
                       reasonToString);
}

TEST(EnumNames, PrivilegeLiquidityCombinationsAndCover) {
  checkRows<privilege_t>("privilege_t",
                         {{0, "PRIVILEGE_NONE", nullptr},
                          {1, "PRIVILEGE_TRADER", nullptr},
                          {2, "PRIVILEGE_ADMIN", nullptr},
                          {3, "PRIVILEGE_UNKNOWN", nullptr}},
                         noTwin<privilege_t>);
  // Both 0 and the value past LIQ_ROUTED print LIQ_UNKNOWN.
  checkRows<liquidity_t>("liquidity_t",
                         {{0, "LIQ_UNKNOWN", nullptr},
                          {1, "LIQ_ADDED", nullptr},
                          {2, "LIQ_NEUTRAL", nullptr},
                          {3, "LIQ_REMOVED", nullptr},
                          {4, "LIQ_ROUTED", nullptr},
                          {5, "LIQ_UNKNOWN", nullptr}},
                         noTwin<liquidity_t>);
  // The twin gives "comb_dir_invalid" for the named invalid value 2, but an empty string for 3.
  checkRows<comb_dir_t>("comb_dir_t",
                        {{0, "COMB", "comb"},
                         {1, "SPLIT", "split"},
                         {2, "CDIR_INVALID", "comb_dir_invalid"},
                         {3, "CDIR_INVALID", ""}},
                        combDirToString);
  checkRows<comb_strategy_t>("comb_strategy_t",
                             {{0, "CNSJC", "cnsjc"},
                              {1, "CXSJC", "cxsjc"},
                              {2, "PNSJC", "pnsjc"},
                              {3, "PXSJC", "pxsjc"},
                              {4, "KS", "ks"},
                              {5, "KKS", "kks"},
                              {6, "STRATEGY_INVALID", ""}},
                             combStrategyToString);
  // Value 2 is unnamed and gives an empty string from both functions.
  checkRows<cflag_t>("cflag_t", {{0, "NONE", "none"}, {1, "COVER", "cover"}, {2, "", ""}},
                     cflagToString);
}

// A set is named only if it is built from the three SHFE bits with MANUAL_OPENCLOSE included
// (0x40000 alone also counts), or if it is HEDGE alone. Names are joined by "|" with no spaces.
// 0x60000 lacks the manual bit, and 0x410000 mixes HEDGE with an SHFE bit, so both are unknown.
// oflag2str and toString must agree.
TEST(EnumNames, OrderFlagsAreNamedAsWholeSets) {
  const struct {
    unsigned flags;
    const char* text;
  } cases[] = {
      {0, "OFLAG_NONE"},
      {0x10000, "OFLAG_SHFE_MANUAL_OPENCLOSE"},
      {0x20000, "OFLAG_SHFE_CLOSEPOSITION"},
      {0x30000, "OFLAG_SHFE_MANUAL_OPENCLOSE|OFLAG_SHFE_CLOSEPOSITION"},
      {0x40000, "OFLAG_SHFE_CLOSEPOSITIONTODAY"},
      {0x50000, "OFLAG_SHFE_MANUAL_OPENCLOSE|OFLAG_SHFE_CLOSEPOSITIONTODAY"},
      {0x70000,
       "OFLAG_SHFE_MANUAL_OPENCLOSE|OFLAG_SHFE_CLOSEPOSITION|OFLAG_SHFE_CLOSEPOSITIONTODAY"},
      {0x400000, "OFLAG_HEDGE"},
      {0x60000, "OFLAG_UNKNOWN"},
      {0x410000, "OFLAG_UNKNOWN"},
      {1, "OFLAG_UNKNOWN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(oflag2str(c.flags), c.text) << std::hex << c.flags;
    EXPECT_EQ(toString(static_cast<oflag_t>(c.flags)), c.text) << std::hex << c.flags;
  }
}

// Unlike the order flags, the names here are joined by " | " with spaces. Both 0 and 1 print
// FILLFLAG_NONE. 4 and −1 give an empty string.
TEST(EnumNames, FillFlagsAreNamedAsWholeSets) {
  const struct {
    int flags;
    const char* text;
  } cases[] = {
      {0, "FILLFLAG_NONE"},
      {1, "FILLFLAG_NONE"},
      {2, "FILLFLAG_SHFE_CLOSETODAY"},
      {3, "FILLFLAG_SHFE_CLOSE | FILLFLAG_SHFE_CLOSETODAY"},
      {4, ""},
      {-1, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fillflags2str(c.flags), c.text) << c.flags;
    EXPECT_EQ(toString(static_cast<fillflag_t>(c.flags)), c.text) << c.flags;
  }
}

// The code is read byte by byte, from the low byte up. 0 reads as USD. Two- and three-letter codes
// come back as written.
TEST(EnumNames, CurrencyCodes) {
  const auto cur = [](uint32_t v) { return static_cast<currency_t>(v); };
  EXPECT_EQ(currencyToString(CNY), "CNY");
  EXPECT_EQ(currencyToString(USD), "USD");
  EXPECT_EQ(currencyToString(cur(0)), "USD");
  EXPECT_EQ(currencyToString(cur(0x44434241)), "NaN");  // four letters
  EXPECT_EQ(currencyToString(cur(0xFFFFFFFF)), "NaN");
  EXPECT_EQ(currencyToString(cur('H' | ('K' << 8))), "HK");
  EXPECT_EQ(currencyToString(cur('E' | ('U' << 8) | ('R' << 16))), "EUR");
  // Bytes after the first zero byte are not part of the code.
  EXPECT_EQ(currencyToString(cur('A' | ('B' << 16))), "A");
  // CNY is the bytes 'C', 'N', 'Y', 0 in memory order.
  const unsigned char bytes[4] = {'C', 'N', 'Y', 0};
  uint32_t raw;
  std::memcpy(&raw, bytes, 4);
  EXPECT_EQ(static_cast<uint32_t>(CNY), raw);
}

TEST(EnumNames, SmallHelpers) {
  // Only the stock, future and option products have a type word. Others, such as spread, give an
  // empty string.
  EXPECT_EQ(symbolType(PROD_STOCK), "STOCK");
  EXPECT_EQ(symbolType(PROD_FUTURE), "FUTURE");
  EXPECT_EQ(symbolType(PROD_OPTION), "OPTION");
  EXPECT_EQ(symbolType(PROD_SPREAD), "");
  EXPECT_EQ(boolToString(true), "true");
  EXPECT_EQ(boolToString(false), "false");

  // BUY and SELL swap, and SHORT maps to BUY. Every other direction, including unlisted values,
  // gives DIR_INVALID.
  const struct {
    dir_t in, out;
  } dirs[] = {{BUY, SELL}, {SELL, BUY}, {SHORT, BUY}, {IPO, DIR_INVALID},
              {DIR_INVALID, DIR_INVALID}, {static_cast<dir_t>(99), DIR_INVALID}};
  for (const auto& d : dirs) EXPECT_EQ(opposite_dir(d.in), d.out) << d.in;
}

TEST(EnumNames, MarketWordsAreExactAndCaseSensitive) {
  // Matching is whole-word and case-sensitive. MKT_HKEX, MKT_GB and MKT_MAX parse, but MKT_CME and
  // the like do not. Lower case, a missing prefix, a trailing space and an empty string all give
  // MKT_UNKNOWN.
  const struct {
    const char* text;
    mktdest_t market;
  } cases[] = {
      {"MKT_SHFE", MKT_SHFE},   {"MKT_CZCE", MKT_CZCE},     {"MKT_DCE", MKT_DCE},
      {"MKT_CFFEX", MKT_CFFEX}, {"MKT_SHSE", MKT_SHSE},     {"MKT_SZSE", MKT_SZSE},
      {"MKT_INE", MKT_INE},     {"MKT_GFEX", MKT_GFEX},     {"MKT_HKEX", MKT_HKEX},
      {"MKT_GB", MKT_GB},       {"MKT_MAX", MKT_MAX},       {"MKT_UNKNOWN", MKT_UNKNOWN},
      {"MKT_CME", MKT_UNKNOWN}, {"MKT_NYMEX", MKT_UNKNOWN}, {"MKT_CTS", MKT_UNKNOWN},
      {"MKT_KRX", MKT_UNKNOWN}, {"mkt_shfe", MKT_UNKNOWN},  {"SHFE", MKT_UNKNOWN},
      {"", MKT_UNKNOWN},        {"MKT_SHFE ", MKT_UNKNOWN},
  };
  for (const auto& c : cases) EXPECT_EQ(str2mktdest(c.text), c.market) << c.text;
  // Known to the parser, still printed as unknown.
  EXPECT_EQ(toString(str2mktdest("MKT_HKEX")), "MKT_UNKNOWN");
}

// Returns exactly what operator<< writes for v.
template <typename T>
std::string streamed(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

TEST(EnumNames, StreamWritesToStringForTheEighteenTypes) {
  // Types that stream as text write their toString result, including the fallback for an unnamed
  // side value.
  EXPECT_EQ(streamed(static_cast<side_t>(9)), "SIDE_UNKNOWN");
  EXPECT_EQ(streamed(BUY), "BUY");
  EXPECT_EQ(streamed(MKT_SHFE), "MKT_SHFE");
  EXPECT_EQ(streamed(static_cast<oflag_t>(0x30000)),
            "OFLAG_SHFE_MANUAL_OPENCLOSE|OFLAG_SHFE_CLOSEPOSITION");
  // Value 2 streams as the single flag name FILLFLAG_SHFE_CLOSETODAY.
  EXPECT_EQ(streamed(FILLFLAG_SHFE_CLOSETODAY), "FILLFLAG_SHFE_CLOSETODAY");
  EXPECT_EQ(streamed(TIF_DAY), "TIF_DAY");
  EXPECT_EQ(streamed(LIQ_ADDED), "LIQ_ADDED");
  EXPECT_EQ(streamed(OID_TYPE_UNKNOWN), "OID_TYPE_UNKNOWN");
  // No stream text of their own: they print as numbers.
  EXPECT_EQ(streamed(SPLIT), "1");
  EXPECT_EQ(streamed(KKS), "5");
  EXPECT_EQ(streamed(CFLAG_COVER), "1");
  // The currency streams as its packed integer, not as letters.
  EXPECT_EQ(streamed(CNY), std::to_string(static_cast<uint32_t>(CNY)));
}

TEST(EnumNames, ValuesOutsideTheListSurviveCopying) {
  // The cast keeps all 32 bits through a copy, even though the value matches no listed direction.
  const dir_t d = static_cast<dir_t>(0xDEADBEEF);
  const dir_t copy = d;
  EXPECT_EQ(static_cast<uint32_t>(copy), 0xDEADBEEFu);
  // The one-byte type likewise keeps 200, which is not among its named values.
  const spec_hedge_type_t h = static_cast<spec_hedge_type_t>(200);
  EXPECT_EQ(static_cast<unsigned>(h), 200u);
}

TEST(EnumNames, SideAndTimeInForceBytesOfTheHighHalfAreNegative) {
  // Through signed char, 0xFF and 0x80 read as −1 and −128, while 0x7F stays 127. None of the
  // three is a named value, so both types print their UNKNOWN text.
  const unsigned char bytes[] = {0xFF, 0x80, 0x7F};
  const int expected[] = {-1, -128, 127};
  for (size_t i = 0; i < 3; ++i) {
    side_t s;
    tif_t t;
    std::memcpy(&s, &bytes[i], 1);
    std::memcpy(&t, &bytes[i], 1);
    EXPECT_EQ(static_cast<int>(s), expected[i]);
    EXPECT_EQ(static_cast<int>(t), expected[i]);
    EXPECT_EQ(toString(s), "SIDE_UNKNOWN");
    EXPECT_EQ(toString(t), "TIF_UNKNOWN");
  }
}

}  // namespace
}  // namespace qn
