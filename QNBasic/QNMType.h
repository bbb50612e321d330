// The message type code carried in every message header, with its names: a constant
// 65551-entry name table, exact name lookup and a lenient parser for names and numbers typed
// by people (configuration files, the Python module). Each named code is also the name of its
// body struct with the prefix "msg_" (0 and 1 are control values without a body).
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

// Every named type code once: X(name, NAME, value). The enumerator is MSG_<NAME>, the text
// is "name" and the body struct (in the message catalogue) is qn::msg_<name>.
#define QN_MTYPE_LIST(X)                                                        \
  X(none, NONE, 0)                                                              \
  X(all, ALL, 1)                                                                \
  X(timeout, TIMEOUT, 5)                                                        \
  X(td_cancel, TD_CANCEL, 51)                                                   \
  X(td_cancel_reject, TD_CANCEL_REJECT, 57)                                     \
  X(td_status_change, TD_STATUS_CHANGE, 183)                                    \
  X(td_order_new, TD_ORDER_NEW, 184)                                            \
  X(td_fill_new, TD_FILL_NEW, 185)                                              \
  X(shfe_qd, SHFE_QD, 300)                                                      \
  X(qn_snapshot_data, QN_SNAPSHOT_DATA, 308)                                    \
  X(qn_snapshot_data_olist, QN_SNAPSHOT_DATA_OLIST, 309)                        \
  X(qn_market_tbt, QN_MARKET_TBT, 310)                                          \
  X(qn_tick_tbt, QN_TICK_TBT, 311)                                              \
  X(wind_futures_market_data, WIND_FUTURES_MARKET_DATA, 813)                    \
  X(shse_index_data, SHSE_INDEX_DATA, 907)                                      \
  X(shse_vauction_price, SHSE_VAUCTION_PRICE, 908)                              \
  X(shse_transaction, SHSE_TRANSACTION, 943)                                    \
  X(shse_market_data, SHSE_MARKET_DATA, 944)                                    \
  X(shse_price_level, SHSE_PRICE_LEVEL, 945)                                    \
  X(szse_market_snap, SZSE_MARKET_SNAP, 946)                                    \
  X(szse_market_order, SZSE_MARKET_ORDER, 947)                                  \
  X(szse_market_tbt, SZSE_MARKET_TBT, 948)                                      \
  X(szse_tick_tbt, SZSE_TICK_TBT, 949)                                          \
  X(shse_direct_snapshot, SHSE_DIRECT_SNAPSHOT, 954)                            \
  X(shse_market_data_base, SHSE_MARKET_DATA_BASE, 955)                          \
  X(szse_market_snap_base, SZSE_MARKET_SNAP_BASE, 956)                          \
  X(szse_direct_snapshot, SZSE_DIRECT_SNAPSHOT, 957)                            \
  X(shse_direct_snapshot_olist, SHSE_DIRECT_SNAPSHOT_OLIST, 983)                \
  X(shse_transaction_tbt, SHSE_TRANSACTION_TBT, 986)                            \
  X(shse_market_tbt, SHSE_MARKET_TBT, 991)                                      \
  X(shse_bond_tbt, SHSE_BOND_TBT, 996)                                          \
  X(shse_bond_snapshot, SHSE_BOND_SNAPSHOT, 1003)                               \
  X(shse_bond_snapshot_olist, SHSE_BOND_SNAPSHOT_OLIST, 1004)                   \
  X(shse_bond_transaction_tbt, SHSE_BOND_TRANSACTION_TBT, 1005)                 \
  X(shse_bond_market_tbt, SHSE_BOND_MARKET_TBT, 1006)                           \
  X(shse_after_market_limit_price_snapshot,                                     \
    SHSE_AFTER_MARKET_LIMIT_PRICE_SNAPSHOT, 1007)                               \
  X(shse_after_market_limit_price_snapshot_olist,                               \
    SHSE_AFTER_MARKET_LIMIT_PRICE_SNAPSHOT_OLIST, 1008)                         \
  X(shse_after_market_limit_price_transaction_tbt,                              \
    SHSE_AFTER_MARKET_LIMIT_PRICE_TRANSACTION_TBT, 1009)                        \
  X(shse_instrument_status, SHSE_INSTRUMENT_STATUS, 1010)                       \
  X(szse_snapshot_base, SZSE_SNAPSHOT_BASE, 1011)                               \
  X(szse_snapshot, SZSE_SNAPSHOT, 1012)                                         \
  X(szse_snapshot_olist, SZSE_SNAPSHOT_OLIST, 1013)                             \
  X(szse_bond_snapshot, SZSE_BOND_SNAPSHOT, 1014)                               \
  X(szse_bond_snapshot_olist, SZSE_BOND_SNAPSHOT_OLIST, 1015)                   \
  X(szse_after_market_limit_price_snapshot,                                     \
    SZSE_AFTER_MARKET_LIMIT_PRICE_SNAPSHOT, 1016)                               \
  X(szse_index_snapshot, SZSE_INDEX_SNAPSHOT, 1017)                             \
  X(szse_hk_snapshot, SZSE_HK_SNAPSHOT, 1018)                                   \
  X(szse_trading_volume_snapshot, SZSE_TRADING_VOLUME_SNAPSHOT, 1019)           \
  X(szse_market_tbt_base, SZSE_MARKET_TBT_BASE, 1020)                           \
  X(szse_bond_market_tbt, SZSE_BOND_MARKET_TBT, 1021)                           \
  X(szse_bond_quote_market_tbt, SZSE_BOND_QUOTE_MARKET_TBT, 1022)               \
  X(szse_bond_bid_market_tbt, SZSE_BOND_BID_MARKET_TBT, 1023)                   \
  X(szse_bond_tick_tbt, SZSE_BOND_TICK_TBT, 1024)                               \
  X(szse_bond_quote_tick_tbt, SZSE_BOND_QUOTE_TICK_TBT, 1025)                   \
  X(szse_bond_bid_tick_tbt, SZSE_BOND_BID_TICK_TBT, 1026)                       \
  X(oms_status_change, OMS_STATUS_CHANGE, 65536)                                \
  X(oms_order_new, OMS_ORDER_NEW, 65537)                                        \
  X(oms_cancel, OMS_CANCEL, 65538)                                              \
  X(oms_fill_new, OMS_FILL_NEW, 65539)                                          \
  X(oms_cancel_reject, OMS_CANCEL_REJECT, 65540)                                \
  X(data_kline, DATA_KLINE, 65550)

namespace qn {

enum mtype_t : uint32_t {
#define QN_MTYPE_ENUMERATOR(name, NAME, value) MSG_##NAME = value,
  QN_MTYPE_LIST(QN_MTYPE_ENUMERATOR)
#undef QN_MTYPE_ENUMERATOR
  MAX_VALID_MTYPE = 65550,      // the largest named code
  MAX_VALID_MTYPE_LEN = 65551,  // slots of the name table
};

// The name of a code; "UNKNOWN MTYPE" for unnamed codes and for anything above 65550.
// Never null; points into constant data.
const char* mtype2str(mtype_t m);
std::string mtypeToString(mtype_t m);
std::ostream& operator<<(std::ostream& os, const mtype_t& m);

// Exact, case-sensitive lookup of a name. Unknown names give 0 with *found false; since
// "none" also gives 0, pass `found` to tell them apart (it may be null).
mtype_t str2mtype(const char* name, bool* found);

// Codes 0 ("none") and 1 ("all") are subscription values, never the type of a message. Inline:
// the viewers ask it of every record header.
inline bool isValidMtype(mtype_t m) { return m != MSG_NONE && m != MSG_ALL; }

// Lenient parser: case-insensitive, optional "msg_" prefix, or a decimal int (a negative one
// keeps its bits). Throws std::runtime_error "unknown mtype: <text>" otherwise.
mtype_t parseMtype(std::string text);

// Reads one word and parses it; a word that does not parse sets failbit and leaves m alone.
std::istream& operator>>(std::istream& is, mtype_t& m);

}  // namespace qn
