// The trading vocabulary: markets, products, order directions, statuses, flags and the
// currency code, with their text names. Values travel inside message bodies, so every type
// has a fixed width and values outside the named ones must survive copying and printing.
// Two families of names exist side by side: `toString` (upper-case enumerator names, used by
// the message dump and log lines) and the older `xxxToString` family whose texts differ.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <type_traits>

namespace qn {

enum right_t : uint32_t {
  RT_PUT = 0,
  RT_CALL = 1,
  RT_NONE = 3,
  RT_MS_PUT = 4,
  RT_MS_CALL = 5,
};

enum mktdest_t : uint32_t {
  MKT_UNKNOWN = 0,
  MKT_CME = 15,
  MKT_NYMEX = 23,
  MKT_SHFE = 24,
  MKT_CZCE = 27,
  MKT_DCE = 28,
  MKT_CTS = 54,
  MKT_CFFEX = 67,
  MKT_KRX = 74,
  MKT_SHSE = 80,
  MKT_SZSE = 81,
  MKT_INE = 93,
  MKT_GFEX = 94,
  MKT_HKEX = 95,
  MKT_GB = 96,
  MKT_MAX = 97,
};

enum product_t : uint32_t {
  PROD_STOCK = 0,
  PROD_FUTURE = 1,
  PROD_OPTION = 2,
  PROD_SWAP = 3,
  PROD_SPREAD = 4,
  PROD_STRATEGY = 5,
  PROD_BOND = 6,
  PROD_WARRANT = 7,
  PROD_ACRINDEX = 8,
  PROD_UNKNOWN = 9,
  PROD_INDEX = 10,
  PROD_EURO_OPTION = 11,
  PROD_CASH = 12,
  PROD_FX = 13,
  PROD_FORWARD = 14,
  PROD_SYM_ONLY = 15,
  PROD_SYM_EXP_ONLY = 16,
};

// Side and time in force are char-sized: a byte of 0x80 or above reads as a negative value.
enum side_t : char {
  BID = 0,
  ASK = 1,
  SIDE_INVALID = 2,
  SIDE_BOTH = 3,
};

enum dir_t : uint32_t {
  BUY = 0,
  SELL = 1,
  ETFPUR = 2,
  ETFRED = 3,
  SHORT = 4,
  DIR_INVALID = 5,
  IPO = 6,
  REVERSEREPUR = 7,
  OEFUNDPUR = 8,
  OEFUNDRED = 9,
  RATIONAL = 10,
  BORROW = 11,
  LEND = 12,
};

enum query_action_t : uint32_t {
  QUERY_CAPITAL = 0,
  QUERY_POSITION = 1,
  QUERY_ORDERS = 2,
  QUERY_FILLS = 3,
  QUERY_INSTR_INFO = 4,
  QUERY_OPT_COMBO_POSITION = 5,
  QUERY_OPT_COMBO_ORDERS = 6,
  QUERY_OPT_COMBO_STRATEGY = 7,
};

enum tif_t : char {
  TIF_DAY = 3,
  TIF_IMMEDIATE_OR_CANCEL = 7,
  TIF_DO_NOT_SEND = 11,
  TIF_MAX = 12,
};

enum spec_hedge_type_t : uint8_t {
  SPECULATE = 0,
  HEDGE = 1,
};

// Kind of the spread detail carried by a spread instrument.
enum spread_type_t : uint8_t {
  NONE = 0,
  CALENDAR_1_1 = 1,
  INTERPRODUCT_1_1 = 2,
  CALENDAR_1_1_EQ = 3,
};

// Order flags: an OR of these bits. The open/close bits appear as 0x10000 (open),
// 0x30000 (close) and 0x70000 (close today's position); 0 is a plain stock order.
enum oflag_t : uint32_t {
  OFLAG_NONE = 0,
  OFLAG_SHFE_MANUAL_OPENCLOSE = 0x10000,
  OFLAG_SHFE_CLOSEPOSITION = 0x20000,
  OFLAG_SHFE_CLOSEPOSITIONTODAY = 0x40000,
  OFLAG_HEDGE = 0x400000,
};

enum ostatus_t : uint32_t {
  STAT_NEW = 0,
  STAT_TRANSIT = 1,
  STAT_OPEN = 2,
  STAT_CXLSENT_LEGACY = 3,
  STAT_DONE = 4,
  STAT_NUM = 5,
};

enum cxlstatus_t : uint32_t {
  CXLSTATUS_NONE = 0,
  CXLSTATUS_PENDING = 1,
  CXLSTATUS_TRANSIT = 2,
  CXLSTATUS_CONFIRMED = 3,
  CXLSTATUS_REJECT = 4,
  CXLSTATUS_NUM = 5,
};

enum mktstatus_t : uint32_t {
  MKT_STATUS_BEFORE_TRADING = 0,
  MKT_STATUS_NO_TRADING = 1,
  MKT_STATUS_CONTINUOUS = 2,
  MKT_STATUS_AUCTIONORDERING = 3,
  MKT_STATUS_AUCTIONBALANCE = 4,
  MKT_STATUS_AUCTIONMATCH = 5,
  MKT_STATUS_CLOSED = 6,
  MKT_STATUS_NUM = 7,
};

enum oreason_t : uint32_t {
  R_NONE = 0,
  R_FILL = 1,
  R_CANCEL = 2,
  R_REJECT = 3,
  R_MARGIN_REJECT = 4,
  R_PARTIAL_REJECT = 5,
  R_TS_REJECT = 6,
  R_REJECT_NOT_LOGGED_IN = 100,
  R_TS_MODIFY_UNFOUND = 101,
  R_REJECT_BY_MARKET_FLAG = 0x8000,
  R_REJECT_TODAY_POSITION_OFFSET = 0x8001,
  R_REJECT_POSITION_OFFSET = 0x8002,
  R_REJECT_MKT_NOT_TRADING = 0x8003,
  R_REJECT_CONFIRM_SETTLEMENT = 0x8004,
  R_REJECT_PRICE_LIMITS = 0x8005,
  R_REJECT_NOT_ENOUGH_CAPITAL = 0x8006,
  R_REJECT_MSG_RATE_EXCEEDED = 0x8007,
  R_REJECT_NO_OPEN_LIMIT = 0x8008,
  R_AUCTION_CLOSED_REJECT = 0x8009,
  R_MODIFY_REJECT = 0x800A,
  R_INVALID_SALE_MARKING = 0x800B,
};

enum oid_type_t : uint8_t {
  OID_TYPE_CLIENT = 0,
  OID_TYPE_SYSTEM = 1,
  OID_TYPE_UNKNOWN = 255,
};

enum privilege_t : uint8_t {
  PRIVILEGE_NONE = 0,
  PRIVILEGE_TRADER = 1,
  PRIVILEGE_ADMIN = 2,
};

enum liquidity_t : uint8_t {
  LIQ_UNKNOWN = 0,
  LIQ_ADDED = 1,
  LIQ_NEUTRAL = 2,
  LIQ_REMOVED = 3,
  LIQ_ROUTED = 4,
};

enum comb_dir_t : uint32_t {
  COMB = 0,
  SPLIT = 1,
  CDIR_INVALID = 2,
};

enum comb_strategy_t : uint32_t {
  CNSJC = 0,
  CXSJC = 1,
  PNSJC = 2,
  PXSJC = 3,
  KS = 4,
  KKS = 5,
};

enum cflag_t : uint32_t {
  CFLAG_NONE = 0,
  CFLAG_COVER = 1,
};

// Fill flags: a set of bits.
enum fillflag_t : uint32_t {
  FILLFLAG_NONE = 0,
  FILLFLAG_SHFE_CLOSE = 1,
  FILLFLAG_SHFE_CLOSETODAY = 2,
};

// Up to three ASCII letters of a currency code, first letter in the lowest byte, the rest
// zero bytes. USD is 0 by convention of the data.
enum currency_t : uint32_t {
  USD = 0,
  CNY = uint32_t('C') | (uint32_t('N') << 8) | (uint32_t('Y') << 16),
};

// The enumerator names (fallback text for values without one).
std::string toString(const right_t& v);
std::string toString(const mktdest_t& v);  // only the eight domestic markets have their own text
std::string toString(const product_t& v);
std::string toString(const side_t& v);
std::string toString(const dir_t& v);
std::string toString(const query_action_t& v);
std::string toString(const tif_t& v);
std::string toString(const spec_hedge_type_t& v);
std::string toString(const spread_type_t& v);
std::string toString(const oflag_t& v);  // oflag2str
std::string toString(const ostatus_t& v);
std::string toString(const cxlstatus_t& v);
std::string toString(const mktstatus_t& v);
std::string toString(const oreason_t& v);
std::string toString(const oid_type_t& v);
std::string toString(const privilege_t& v);
std::string toString(const liquidity_t& v);
std::string toString(const comb_dir_t& v);
std::string toString(const comb_strategy_t& v);
std::string toString(const cflag_t& v);
std::string toString(const fillflag_t& v);  // fillflags2str

// The older family; its texts differ from `toString` in places (lower case, empty text).
std::string rightToString(right_t v, const std::string& separator);
std::string mktToString(mktdest_t v);
std::string prodToString(product_t v);
std::string symbolType(product_t v);  // "STOCK", "FUTURE", "OPTION" or empty
std::string sideToString(side_t v);
std::string dirToString(dir_t v);
std::string qryActionToString(query_action_t v);
std::string tifToString(tif_t v);
std::string spreadToString(spread_type_t v);
std::string statusToString(ostatus_t v);
std::string cxlstatusToString(cxlstatus_t v);
std::string mktstatusToString(mktstatus_t v);
std::string reasonToString(oreason_t v);
std::string oidToString(oid_type_t v);
std::string combDirToString(comb_dir_t v);
std::string combStrategyToString(comb_strategy_t v);
std::string cflagToString(cflag_t v);
std::string boolToString(bool b);
std::string currencyToString(const currency_t& c);

// Texts of whole flag sets; a set not in the known list gives "OFLAG_UNKNOWN" / empty text.
std::string oflag2str(unsigned flags);
std::string fillflags2str(int flags);

// Exact, case-sensitive market word ("MKT_SHFE", ...); anything else gives MKT_UNKNOWN.
mktdest_t str2mktdest(const std::string& text);
// BUY <-> SELL, SHORT -> BUY, anything else DIR_INVALID.
dir_t opposite_dir(dir_t d);

// The stream operator writes `toString` for these 18 types only; the combination, cover-flag
// and currency types print as numbers.
template <typename E> struct is_streamed_enum : std::false_type {};
#define QN_STREAMED_ENUM(E) \
  template <> struct is_streamed_enum<E> : std::true_type {}
QN_STREAMED_ENUM(right_t);
QN_STREAMED_ENUM(mktdest_t);
QN_STREAMED_ENUM(product_t);
QN_STREAMED_ENUM(side_t);
QN_STREAMED_ENUM(dir_t);
QN_STREAMED_ENUM(query_action_t);
QN_STREAMED_ENUM(tif_t);
QN_STREAMED_ENUM(spec_hedge_type_t);
QN_STREAMED_ENUM(spread_type_t);
QN_STREAMED_ENUM(oflag_t);
QN_STREAMED_ENUM(ostatus_t);
QN_STREAMED_ENUM(cxlstatus_t);
QN_STREAMED_ENUM(mktstatus_t);
QN_STREAMED_ENUM(oreason_t);
QN_STREAMED_ENUM(oid_type_t);
QN_STREAMED_ENUM(privilege_t);
QN_STREAMED_ENUM(liquidity_t);
QN_STREAMED_ENUM(fillflag_t);
#undef QN_STREAMED_ENUM

template <typename E, typename = std::enable_if_t<is_streamed_enum<E>::value>>
std::ostream& operator<<(std::ostream& os, const E& v) {
  return os << toString(v);
}

}  // namespace qn
