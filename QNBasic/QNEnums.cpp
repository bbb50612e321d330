/*
 * Translates enum values to text through static name tables: each row pairs a value with its
 * toString text and its text in the older family (rightToString, mktToString and the other
 * *ToString functions). nameOf and twinOf scan a table linearly and fall back to the table's own
 * pair when no row matches, so an unlisted value still gets a text and the two families may word
 * it differently. rightToString for the MS rights, currencyToString, symbolType, str2mktdest and
 * opposite_dir use logic of their own instead of a table.
 */
#include "QNBasic/QNEnums.h"

#include <cstddef>

namespace qn {
namespace {

// One row per value that has a text of its own: the `toString` text and the text of the
// older family (null where that family has no function for the type). Values not in a table
// take the table's fallback pair. The texts are the ones the data and the reports carry,
// odd spellings included; do not "correct" them.
struct NameRow {
  uint32_t value;
  const char* name;
  // Null means the older family writes "" for this value.
  const char* twin;
};

struct NameTable {
  const NameRow* rows;
  size_t count;
  // Texts for values no row lists; fallbackTwin may be null, read as "".
  const char* fallbackName;
  const char* fallbackTwin;
};

// Takes the count from the array's own length, so adding a row needs no count edit.
template <size_t N>
constexpr NameTable table(const NameRow (&rows)[N], const char* fallbackName,
                          const char* fallbackTwin) {
  return NameTable{rows, N, fallbackName, fallbackTwin};
}

// Linear scan; the first row holding the value wins, so a repeated value would hide every later
// row with it.
const NameRow* find(const NameTable& t, uint32_t v) {
  for (size_t i = 0; i < t.count; ++i) {
    if (t.rows[i].value == v) return &t.rows[i];
  }
  return nullptr;
}

std::string nameOf(const NameTable& t, uint32_t v) {
  const NameRow* r = find(t, v);
  // Every row name and every name fallback in these tables is non-null, so the string is always
  // built from a real text.
  return r ? r->name : t.fallbackName;
}

std::string twinOf(const NameTable& t, uint32_t v) {
  const NameRow* r = find(t, v);
  const char* text = r ? r->twin : t.fallbackTwin;
  // A null twin, in a row or as the fallback, becomes the empty string.
  return text ? text : "";
}

// Value 2 has no row, so both families print it as "RT_UNKNOWN"; e.g. rightToString(RT_PUT, "-")
// gives "P".
constexpr NameRow kRightRows[] = {
    {0, "RT_PUT", "P"},
    {1, "RT_CALL", "C"},
    {3, "RT_NONE", "RT_UNKNOWN"},
    {4, "RT_MS_PUT", nullptr},  // rightToString builds "MS" + separator + "P"
    {5, "RT_MS_CALL", nullptr},
};
constexpr NameTable kRight = table(kRightRows, "RT_UNKNOWN", "RT_UNKNOWN");

// An unlisted market prints as "MKT_UNKNOWN" in both families; for listed ones both columns match,
// so toString and mktToString agree.
constexpr NameRow kMktRows[] = {
    {24, "MKT_SHFE", "MKT_SHFE"},   {27, "MKT_CZCE", "MKT_CZCE"}, {28, "MKT_DCE", "MKT_DCE"},
    {67, "MKT_CFFEX", "MKT_CFFEX"}, {80, "MKT_SHSE", "MKT_SHSE"}, {81, "MKT_SZSE", "MKT_SZSE"},
    {93, "MKT_INE", "MKT_INE"},     {94, "MKT_GFEX", "MKT_GFEX"},
};
constexpr NameTable kMkt = table(kMktRows, "MKT_UNKNOWN", "MKT_UNKNOWN");

// toString names only stock, future, option, spread and sym-only; every other row gives
// "PROD_UNKNOWN" there while prodToString keeps its own word, e.g. value 3 is "PROD_UNKNOWN" and
// "PROD_SWAP".
constexpr NameRow kProdRows[] = {
    {0, "PROD_STOCK", "PROD_STOCK"},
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
};
constexpr NameTable kProd = table(kProdRows, "PROD_UNKNOWN", "PROD_UNKNOWN");

// An unlisted side reads "SIDE_UNKNOWN" in both families.
constexpr NameRow kSideRows[] = {
    {0, "BID", "BID"},
    {1, "ASK", "ASK"},
    {2, "SIDE_INVALID", "SIDE_INVALID"},
    {3, "SIDE_BOTH", "SIDE_BOTH"},
};
constexpr NameTable kSide = table(kSideRows, "SIDE_UNKNOWN", "SIDE_UNKNOWN");

// Values 6 to 12 have an empty older text, the same as the fallback, so dirToString cannot tell
// them from an unlisted direction.
constexpr NameRow kDirRows[] = {
    {0, "BUY", "buy"},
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
};
constexpr NameTable kDir = table(kDirRows, "DIR_INVALID", "");

// Value 3 is "QUERY_FILLS" in toString but "query_trades" in the older family; an unlisted action
// reads "query" there.
constexpr NameRow kQueryRows[] = {
    {0, "QUERY_CAPITAL", "query_capital"},
    {1, "QUERY_POSITION", "query_position"},
    {2, "QUERY_ORDERS", "query_orders"},
    {3, "QUERY_FILLS", "query_trades"},
    {4, "QUERY_INSTR_INFO", "query_instr_info"},
    {5, "QUERY_OPT_COMBO_POSITION", "query_opt_combo_position"},
    {6, "QUERY_OPT_COMBO_ORDERS", "query_opt_combo_orders"},
    {7, "QUERY_OPT_COMBO_STRATEGY", "query_opt_combo_strategy"},
};
constexpr NameTable kQuery = table(kQueryRows, "QUERY_INVALID", "query");

// Value 12 is "TIF_UNKNOWN" in toString but "TIF_MAX" in tifToString; unlisted values give
// "TIF_UNKNOWN" and "".
constexpr NameRow kTifRows[] = {
    {3, "TIF_DAY", "TIF_DAY"},
    {7, "TIF_IMMEDIATE_OR_CANCEL", "TIF_IMMEDIATE_OR_CANCEL"},
    {11, "TIF_DO_NOT_SEND", "TIF_DO_NOT_SEND"},
    {12, "TIF_UNKNOWN", "TIF_MAX"},
};
constexpr NameTable kTif = table(kTifRows, "TIF_UNKNOWN", "");

// Only toString reads this table; no older-family function uses its twins.
constexpr NameRow kHedgeRows[] = {
    {0, "SPECULATE", nullptr},
    {1, "HEDGE", nullptr},
};
constexpr NameTable kHedge = table(kHedgeRows, "SEPC_HEDGE_TYPE_UNKNOWN", nullptr);

// An unlisted spread type reads "SPD_UNKNOWN" in both families.
constexpr NameRow kSpreadRows[] = {
    {0, "NONE", "NONE"},
    {1, "CALENDAR_1_1", "CALENDAR_1_1"},
    {2, "INTERPRODUCT_1_1", "INTERPRODUCT_1_1"},
    {3, "CALENDAR_1_1_EQ", "CALENDAR_1_1_EQ"},
};
constexpr NameTable kSpread = table(kSpreadRows, "SPD_UNKNOWN", "SPD_UNKNOWN");

// The count values STAT_NUM and, below, CXLSTATUS_NUM and MKT_STATUS_NUM are rows of their own, so
// they print their own names rather than the fallback.
constexpr NameRow kStatusRows[] = {
    {0, "STAT_NEW", "STAT_NEW"},
    {1, "STAT_TRANSIT", "STAT_TRANSIT"},
    {2, "STAT_OPEN", "STAT_OPEN"},
    {3, "STAT_CXLSENT_LEGACY", "STAT_CXLSENT_LEGACY"},
    {4, "STAT_DONE", "STAT_DONE"},
    {5, "STAT_NUM", "STAT_NUM"},
};
constexpr NameTable kStatus = table(kStatusRows, "STAT_UNKNOWN", "STAT_UNKNOWN");

constexpr NameRow kCxlRows[] = {
    {0, "CXLSTATUS_NONE", "CXLSTATUS_NONE"},
    {1, "CXLSTATUS_PENDING", "CXLSTATUS_PENDING"},
    {2, "CXLSTATUS_TRANSIT", "CXLSTATUS_TRANSIT"},
    {3, "CXLSTATUS_CONFIRMED", "CXLSTATUS_CONFIRMED"},
    {4, "CXLSTATUS_REJECT", "CXLSTATUS_REJECT"},
    {5, "CXLSTATUS_NUM", "CXLSTATUS_NUM"},
};
// An unlisted cancel status reads "CXLSTATUS_UNKNOWN" in toString but "CXLSTATUS_NONE" in
// cxlstatusToString.
constexpr NameTable kCxl = table(kCxlRows, "CXLSTATUS_UNKNOWN", "CXLSTATUS_NONE");

constexpr NameRow kMktStatusRows[] = {
    {0, "MKT_STATUS_BEFORE_TRADING", "MKT_STATUS_BEFORE_TRADING"},
    {1, "MKT_STATUS_NO_TRADING", "MKT_STATUS_NO_TRADING"},
    {2, "MKT_STATUS_CONTINUOUS", "MKT_STATUS_CONTINUOUS"},
    {3, "MKT_STATUS_AUCTIONORDERING", "MKT_STATUS_AUCTIONORDERING"},
    {4, "MKT_STATUS_AUCTIONBALANCE", "MKT_STATUS_AUCTIONBALANCE"},
    {5, "MKT_STATUS_AUCTIONMATCH", "MKT_STATUS_AUCTIONMATCH"},
    {6, "MKT_STATUS_CLOSED", "MKT_STATUS_CLOSED"},
    {7, "MKT_STATUS_NUM", "MKT_STATUS_NUM"},
};
constexpr NameTable kMktStatus = table(kMktStatusRows, "MKT_STATUS_UNKNOWN", "MKT_STATUS_UNKNOWN");

// Both families name every listed reason the same; they differ only in the fallback.
constexpr NameRow kReasonRows[] = {
    {0, "R_NONE", "R_NONE"},
    {1, "R_FILL", "R_FILL"},
    {2, "R_CANCEL", "R_CANCEL"},
    {3, "R_REJECT", "R_REJECT"},
    {4, "R_MARGIN_REJECT", "R_MARGIN_REJECT"},
    {5, "R_PARTIAL_REJECT", "R_PARTIAL_REJECT"},
    {6, "R_TS_REJECT", "R_TS_REJECT"},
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
};
// e.g. value 7 gives "R_TS_MODIFY_UNFOUND" from toString and "R_NONE" from reasonToString.
constexpr NameTable kReason = table(kReasonRows, "R_TS_MODIFY_UNFOUND", "R_NONE");

// 255 has a row of its own, and an unlisted value falls back to the same words, so the two read
// alike.
constexpr NameRow kOidRows[] = {
    {0, "OID_TYPE_CLIENT", "OID_TYPE_CLIENT"},
    {1, "OID_TYPE_SYSTEM", "OID_TYPE_SYSTEM"},
    {255, "OID_TYPE_UNKNOWN", "OID_TYPE_UNKNOWN"},
};
constexpr NameTable kOid = table(kOidRows, "OID_TYPE_UNKNOWN", "OID_TYPE_UNKNOWN");

// Privilege and liquidity are named by toString only, so their twins are unused; for liquidity,
// value 0 and any unlisted value both print "LIQ_UNKNOWN".
constexpr NameRow kPrivilegeRows[] = {
    {0, "PRIVILEGE_NONE", nullptr},
    {1, "PRIVILEGE_TRADER", nullptr},
    {2, "PRIVILEGE_ADMIN", nullptr},
};
constexpr NameTable kPrivilege = table(kPrivilegeRows, "PRIVILEGE_UNKNOWN", nullptr);

constexpr NameRow kLiquidityRows[] = {
    {0, "LIQ_UNKNOWN", nullptr}, {1, "LIQ_ADDED", nullptr},   {2, "LIQ_NEUTRAL", nullptr},
    {3, "LIQ_REMOVED", nullptr}, {4, "LIQ_ROUTED", nullptr},
};
constexpr NameTable kLiquidity = table(kLiquidityRows, "LIQ_UNKNOWN", nullptr);

// An unlisted combine direction gives "CDIR_INVALID" and "", while value 2 gives "CDIR_INVALID"
// and "comb_dir_invalid".
constexpr NameRow kCombDirRows[] = {
    {0, "COMB", "comb"},
    {1, "SPLIT", "split"},
    {2, "CDIR_INVALID", "comb_dir_invalid"},
};
constexpr NameTable kCombDir = table(kCombDirRows, "CDIR_INVALID", "");

// Older texts are the lower-case names; unlisted strategies read "STRATEGY_INVALID" and "".
constexpr NameRow kCombStrategyRows[] = {
    {0, "CNSJC", "cnsjc"}, {1, "CXSJC", "cxsjc"}, {2, "PNSJC", "pnsjc"},
    {3, "PXSJC", "pxsjc"}, {4, "KS", "ks"},       {5, "KKS", "kks"},
};
constexpr NameTable kCombStrategy = table(kCombStrategyRows, "STRATEGY_INVALID", "");

constexpr NameRow kCflagRows[] = {
    {0, "NONE", "none"},
    {1, "COVER", "cover"},
};
// Values other than 0 and 1 give "" in both families.
constexpr NameTable kCflag = table(kCflagRows, "", "");

// Flag sets are named as whole values, never bit by bit.
constexpr NameRow kOflagRows[] = {
    {0, "OFLAG_NONE", nullptr},
    {0x10000, "OFLAG_SHFE_MANUAL_OPENCLOSE", nullptr},
    {0x20000, "OFLAG_SHFE_CLOSEPOSITION", nullptr},
    {0x30000, "OFLAG_SHFE_MANUAL_OPENCLOSE|OFLAG_SHFE_CLOSEPOSITION", nullptr},
    {0x40000, "OFLAG_SHFE_CLOSEPOSITIONTODAY", nullptr},
    {0x50000, "OFLAG_SHFE_MANUAL_OPENCLOSE|OFLAG_SHFE_CLOSEPOSITIONTODAY", nullptr},
    {0x70000,
     "OFLAG_SHFE_MANUAL_OPENCLOSE|OFLAG_SHFE_CLOSEPOSITION|OFLAG_SHFE_CLOSEPOSITIONTODAY",
     nullptr},
    {0x400000, "OFLAG_HEDGE", nullptr},
};
// e.g. 0x60000 (close position with close today, without manual open-close) or 0x410000 has no row
// and prints "OFLAG_UNKNOWN".
constexpr NameTable kOflag = table(kOflagRows, "OFLAG_UNKNOWN", nullptr);

// 1 (close alone) reads as "FILLFLAG_NONE" in the data; kept so.
constexpr NameRow kFillflagRows[] = {
    {0, "FILLFLAG_NONE", nullptr},
    {1, "FILLFLAG_NONE", nullptr},
    {2, "FILLFLAG_SHFE_CLOSETODAY", nullptr},
    {3, "FILLFLAG_SHFE_CLOSE | FILLFLAG_SHFE_CLOSETODAY", nullptr},
};
// Values 4 and up give ""; 3 keeps the spaced text of its row.
constexpr NameTable kFillflag = table(kFillflagRows, "", nullptr);

// Words str2mktdest accepts, matched exactly and case-sensitively; three of them are words no row
// of kMktRows carries, and any other word, e.g. "mkt_shfe" or "SHFE", gives MKT_UNKNOWN.
struct MktWord {
  const char* text;
  mktdest_t value;
};
constexpr MktWord kMktWords[] = {
    {"MKT_SHFE", MKT_SHFE}, {"MKT_CZCE", MKT_CZCE}, {"MKT_DCE", MKT_DCE},
    {"MKT_CFFEX", MKT_CFFEX}, {"MKT_SHSE", MKT_SHSE}, {"MKT_SZSE", MKT_SZSE},
    {"MKT_INE", MKT_INE},   {"MKT_GFEX", MKT_GFEX}, {"MKT_HKEX", MKT_HKEX},
    {"MKT_GB", MKT_GB},     {"MKT_MAX", MKT_MAX},
};

}  // namespace

// toString reads the name column, falling back to each table's fallbackName.
std::string toString(const right_t& v) { return nameOf(kRight, v); }
std::string toString(const mktdest_t& v) { return nameOf(kMkt, v); }
std::string toString(const product_t& v) { return nameOf(kProd, v); }
std::string toString(const side_t& v) { return nameOf(kSide, v); }
std::string toString(const dir_t& v) { return nameOf(kDir, v); }
std::string toString(const query_action_t& v) { return nameOf(kQuery, v); }
std::string toString(const tif_t& v) { return nameOf(kTif, v); }
std::string toString(const spec_hedge_type_t& v) { return nameOf(kHedge, v); }
std::string toString(const spread_type_t& v) { return nameOf(kSpread, v); }
// Flag types go through the same helpers as oflag2str and fillflags2str, so both spellings agree.
std::string toString(const oflag_t& v) { return oflag2str(v); }
std::string toString(const ostatus_t& v) { return nameOf(kStatus, v); }
std::string toString(const cxlstatus_t& v) { return nameOf(kCxl, v); }
std::string toString(const mktstatus_t& v) { return nameOf(kMktStatus, v); }
std::string toString(const oreason_t& v) { return nameOf(kReason, v); }
std::string toString(const oid_type_t& v) { return nameOf(kOid, v); }
std::string toString(const privilege_t& v) { return nameOf(kPrivilege, v); }
std::string toString(const liquidity_t& v) { return nameOf(kLiquidity, v); }
std::string toString(const comb_dir_t& v) { return nameOf(kCombDir, v); }
std::string toString(const comb_strategy_t& v) { return nameOf(kCombStrategy, v); }
std::string toString(const cflag_t& v) { return nameOf(kCflag, v); }
std::string toString(const fillflag_t& v) { return fillflags2str(static_cast<int>(v)); }

std::string rightToString(right_t v, const std::string& separator) {
  switch (v) {
    // e.g. rightToString(RT_MS_CALL, "-") gives "MS-C"; an empty separator gives "MSC".
    case RT_MS_PUT: return "MS" + separator + "P";
    case RT_MS_CALL: return "MS" + separator + "C";
    default: return twinOf(kRight, v);
  }
}

std::string mktToString(mktdest_t v) { return twinOf(kMkt, v); }
std::string prodToString(product_t v) { return twinOf(kProd, v); }

// Only stock, future and option get a word; spread and every other product give "".
std::string symbolType(product_t v) {
  switch (v) {
    case PROD_STOCK: return "STOCK";
    case PROD_FUTURE: return "FUTURE";
    case PROD_OPTION: return "OPTION";
    default: return "";
  }
}

std::string sideToString(side_t v) { return twinOf(kSide, v); }
std::string dirToString(dir_t v) { return twinOf(kDir, v); }
std::string qryActionToString(query_action_t v) { return twinOf(kQuery, v); }
std::string tifToString(tif_t v) { return twinOf(kTif, v); }
std::string spreadToString(spread_type_t v) { return twinOf(kSpread, v); }
std::string statusToString(ostatus_t v) { return twinOf(kStatus, v); }
std::string cxlstatusToString(cxlstatus_t v) { return twinOf(kCxl, v); }
std::string mktstatusToString(mktstatus_t v) { return twinOf(kMktStatus, v); }
std::string reasonToString(oreason_t v) { return twinOf(kReason, v); }
std::string oidToString(oid_type_t v) { return twinOf(kOid, v); }
std::string combDirToString(comb_dir_t v) { return twinOf(kCombDir, v); }
std::string combStrategyToString(comb_strategy_t v) { return twinOf(kCombStrategy, v); }
std::string cflagToString(cflag_t v) { return twinOf(kCflag, v); }

std::string boolToString(bool b) { return b ? "true" : "false"; }

std::string currencyToString(const currency_t& c) {
  const uint32_t v = c;
  // Zero reads as "USD" rather than as an empty code.
  if (v == 0) return "USD";
  // A fourth letter cannot be a currency code (and all bits set is the "no value" mark).
  if ((v >> 24) != 0) return "NaN";
  std::string out;
  // Bytes are read low to high and stop at the first zero, e.g. 'C' | 'N' << 8 | 'Y' << 16 gives
  // "CNY"; a zero low byte gives "" whatever follows.
  for (int shift = 0; shift < 24; shift += 8) {
    const char ch = static_cast<char>((v >> shift) & 0xff);
    if (ch == 0) break;
    out.push_back(ch);
  }
  return out;
}

std::string oflag2str(unsigned flags) { return nameOf(kOflag, flags); }

std::string fillflags2str(int flags) {
  // Negative flags give "", the same text as values with no row.
  if (flags < 0) return "";
  return nameOf(kFillflag, static_cast<uint32_t>(flags));
}

mktdest_t str2mktdest(const std::string& text) {
  for (const MktWord& w : kMktWords) {
    if (text == w.text) return w.value;
  }
  return MKT_UNKNOWN;
}

// SHORT is closed by BUY just like SELL; every other direction, ETF and fund ones included, has no
// opposite and gives DIR_INVALID.
dir_t opposite_dir(dir_t d) {
  switch (d) {
    case BUY: return SELL;
    case SELL:
    case SHORT: return BUY;
    default: return DIR_INVALID;
  }
}

}  // namespace qn
