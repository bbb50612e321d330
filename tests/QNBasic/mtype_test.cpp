/*
 * Checks the message-type catalogue from both directions. mtype2str and mtypeToString turn a code
 * into its name and give "UNKNOWN MTYPE" for any other code. str2mtype is an exact, case-sensitive
 * reverse lookup that reports success through its found flag. parseMtype is a lenient parse that
 * accepts any case, one "msg_" prefix and signed decimal numbers, and otherwise throws a
 * runtime_error naming the normalised text. The stream operators use the name for output and the
 * lenient parse for input. kNamed is the single list the name tests are checked against.
 */
#include "QNBasic/QNMType.h"

#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace qn {
namespace {

static_assert(sizeof(mtype_t) == 4, "mtype_t is a header field");
// The highest code is 65550, so a name table indexed by code needs 65551 slots; the scan below
// walks every one of them.
static_assert(MAX_VALID_MTYPE == 65550 && MAX_VALID_MTYPE_LEN == 65551, "");

// Written out independently of the header's list, so a typo there shows up here.
const struct {
  uint32_t value;
  const char* name;
} kNamed[] = {
    {0, "none"},
    {1, "all"},
    {5, "timeout"},
    {51, "td_cancel"},
    {57, "td_cancel_reject"},
    {183, "td_status_change"},
    {184, "td_order_new"},
    {185, "td_fill_new"},
    {300, "shfe_qd"},
    {308, "qn_snapshot_data"},
    {309, "qn_snapshot_data_olist"},
    {310, "qn_market_tbt"},
    {311, "qn_tick_tbt"},
    {813, "wind_futures_market_data"},
    {907, "shse_index_data"},
    {908, "shse_vauction_price"},
    {943, "shse_transaction"},
    {944, "shse_market_data"},
    {945, "shse_price_level"},
    {946, "szse_market_snap"},
    {947, "szse_market_order"},
    {948, "szse_market_tbt"},
    {949, "szse_tick_tbt"},
    {954, "shse_direct_snapshot"},
    {955, "shse_market_data_base"},
    {956, "szse_market_snap_base"},
    {957, "szse_direct_snapshot"},
    {983, "shse_direct_snapshot_olist"},
    {986, "shse_transaction_tbt"},
    {991, "shse_market_tbt"},
    {996, "shse_bond_tbt"},
    {1003, "shse_bond_snapshot"},
    {1004, "shse_bond_snapshot_olist"},
    {1005, "shse_bond_transaction_tbt"},
    {1006, "shse_bond_market_tbt"},
    {1007, "shse_after_market_limit_price_snapshot"},
    {1008, "shse_after_market_limit_price_snapshot_olist"},
    {1009, "shse_after_market_limit_price_transaction_tbt"},
    {1010, "shse_instrument_status"},
    {1011, "szse_snapshot_base"},
    {1012, "szse_snapshot"},
    {1013, "szse_snapshot_olist"},
    {1014, "szse_bond_snapshot"},
    {1015, "szse_bond_snapshot_olist"},
    {1016, "szse_after_market_limit_price_snapshot"},
    {1017, "szse_index_snapshot"},
    {1018, "szse_hk_snapshot"},
    {1019, "szse_trading_volume_snapshot"},
    {1020, "szse_market_tbt_base"},
    {1021, "szse_bond_market_tbt"},
    {1022, "szse_bond_quote_market_tbt"},
    {1023, "szse_bond_bid_market_tbt"},
    {1024, "szse_bond_tick_tbt"},
    {1025, "szse_bond_quote_tick_tbt"},
    {1026, "szse_bond_bid_tick_tbt"},
    {65536, "oms_status_change"},
    {65537, "oms_order_new"},
    {65538, "oms_cancel"},
    {65539, "oms_fill_new"},
    {65540, "oms_cancel_reject"},
    {65550, "data_kline"},
};

// The size check catches an entry dropped from kNamed. Each entry must come back through both name
// functions and through str2mtype with found set.
TEST(MtypeNames, EveryNamedCodeHasItsNameBothWays) {
  ASSERT_EQ(sizeof(kNamed) / sizeof(kNamed[0]), 61u);
  for (const auto& n : kNamed) {
    const mtype_t m = static_cast<mtype_t>(n.value);
    EXPECT_STREQ(mtype2str(m), n.name) << n.value;
    EXPECT_EQ(mtypeToString(m), n.name) << n.value;
    bool found = false;
    EXPECT_EQ(str2mtype(n.name, &found), m) << n.name;
    EXPECT_TRUE(found) << n.name;
  }
  EXPECT_EQ(MSG_OMS_ORDER_NEW, 65537u);
  EXPECT_EQ(MSG_DATA_KLINE, 65550u);
}

// Exactly 61 codes below the table length have names, which matches kNamed, so no unlisted code
// has one. Gap codes and codes past the table, including 65551 and 0xFFFFFFFF, all print the
// placeholder.
TEST(MtypeNames, EveryOtherSlotAndEveryLargerCodeIsUnknown) {
  int named = 0;
  for (uint32_t v = 0; v < MAX_VALID_MTYPE_LEN; ++v) {
    if (std::strcmp(mtype2str(static_cast<mtype_t>(v)), "UNKNOWN MTYPE") != 0) ++named;
  }
  EXPECT_EQ(named, 61);
  for (uint32_t v : {2u, 4u, 65541u, 65551u, 0x10000000u, 0xFFFFFFFFu}) {
    EXPECT_STREQ(mtype2str(static_cast<mtype_t>(v)), "UNKNOWN MTYPE") << v;
  }
}

// Output uses the same names and placeholder as mtype2str.
TEST(MtypeNames, StreamWritesTheName) {
  std::ostringstream os;
  os << MSG_TIMEOUT << "," << static_cast<mtype_t>(2);
  EXPECT_EQ(os.str(), "timeout,UNKNOWN MTYPE");
}

// A miss returns 0, the same value as "none", so only the flag tells them apart. The flag starts
// at the opposite of the expected value so the test sees it being written, and a null flag pointer
// is accepted too.
TEST(MtypeNames, ExactLookupTellsNoneFromUnknownOnlyThroughFound) {
  const struct {
    const char* name;
    uint32_t value;
    bool found;
  } cases[] = {
      {"none", 0, true},        {"None", 0, false},           {"timeout", 5, true},
      {"TIMEOUT", 0, false},    {"msg_timeout", 0, false},    {"", 0, false},
      {"oms_cancel", 65538, true}, {"oms_cancel ", 0, false},
  };
  for (const auto& c : cases) {
    bool found = !c.found;
    EXPECT_EQ(str2mtype(c.name, &found), c.value) << c.name;
    EXPECT_EQ(found, c.found) << c.name;
    EXPECT_EQ(str2mtype(c.name, nullptr), c.value) << c.name;
  }
}

// Validity is not tied to having a name: the unnamed code 2 and codes past the table such as 70000
// count as valid, and only 0 and 1 do not.
TEST(MtypeNames, OnlyNoneAndAllAreInvalidTypes) {
  EXPECT_FALSE(isValidMtype(MSG_NONE));
  EXPECT_FALSE(isValidMtype(MSG_ALL));
  for (uint32_t v : {2u, 5u, 65537u, 70000u, 0xFFFFFFFFu}) {
    EXPECT_TRUE(isValidMtype(static_cast<mtype_t>(v))) << v;
  }
}

// Names match in any case, with or without one "msg_" prefix, and a number may also follow that
// prefix. Numbers take a sign and wrap to 32 bits, so "-1" becomes 0xFFFFFFFF and "-2147483648"
// becomes 0x80000000.
TEST(MtypeParse, AcceptsNamesInAnyCaseWithPrefixAndNumbers) {
  const struct {
    const char* text;
    uint32_t value;
  } cases[] = {
      {"MSG_OMS_ORDER_NEW", 65537}, {"msg_oms_order_new", 65537}, {"Oms_Order_New", 65537},
      {"65537", 65537},             {"MSG_TIMEOUT", 5},           {"none", 0},
      {"msg_65537", 65537},         {"-1", 0xFFFFFFFF},           {"+7", 7},
      {"70000", 70000},             {"2147483647", 2147483647},   {"-2147483648", 0x80000000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseMtype(c.text), c.value) << c.text;
  }
}

// The error text starts with '[' and ends with "] unknown mtype: " plus the normalised text:
// lowercased, with one "msg_" dropped when something follows it. So "MSG_Bogus" shows "bogus"
// while "msg_" stays as it is. Leading spaces, decimals and 2147483648, one past the signed 32-bit
// maximum, are all refused.
TEST(MtypeParse, RefusesOtherTextsNamingTheNormalisedText) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"12x", "12x"},   {"Foo", "foo"},         {"msg_", "msg_"},
      {"", ""},         {"2147483648", "2147483648"}, {" 5", " 5"},
      {"MSG_Bogus", "bogus"}, {"5.0", "5.0"},
      {"msg_msg_timeout", "msg_timeout"},  // only one prefix is dropped
  };
  for (const auto& c : cases) {
    try {
      parseMtype(c.text);
      // Reached only when parseMtype returns instead of throwing.
      ADD_FAILURE() << "accepted: '" << c.text << "'";
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      const std::string tail = std::string("] unknown mtype: ") + c.shown;
      EXPECT_EQ(what.front(), '[') << what;
      ASSERT_GE(what.size(), tail.size()) << what;
      EXPECT_EQ(what.substr(what.size() - tail.size()), tail) << what;
    }
  }
}

// Extraction reads one whitespace-separated word at a time. An unknown word, or no word at all,
// sets the fail state and leaves the variable as it was: 311 after "bogus", and MSG_TIMEOUT on the
// empty stream.
TEST(MtypeParse, ExtractionReadsWordsAndFailsWithoutChangingTheValue) {
  std::istringstream in("oms_cancel qn_tick_tbt bogus");
  mtype_t m = MSG_NONE;
  ASSERT_TRUE(in >> m);
  EXPECT_EQ(m, 65538u);
  ASSERT_TRUE(in >> m);
  EXPECT_EQ(m, 311u);
  EXPECT_FALSE(in >> m);
  EXPECT_EQ(m, 311u);

  std::istringstream empty("");
  m = MSG_TIMEOUT;
  EXPECT_FALSE(empty >> m);
  EXPECT_EQ(m, MSG_TIMEOUT);
}

}  // namespace
}  // namespace qn
