// Message catalogue: body layouts, type codes, zero construction, the dispatcher, and the
// text dumps of the order events, the exchange-neutral market data, bars, the timer event and
// the futures quote. The exchange feeds are in catalogue_feeds_test.cpp.
#include "backtest/backtest_autogen.h"

#include <cstdint>
#include <cstring>
#include <iomanip>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QNBasic/QNMessage.h"
#include "backtest/catalogue_test_util.h"

namespace qn {
namespace catalogue_test {
namespace {

// ---- layouts, codes, construction, dispatch --------------------------------------------

// Default construction zeroes every byte, whatever the memory held before.
template <typename T>
bool constructsZeroed() {
  // The buffer is aligned for T and first filled with 0xAB, so any byte that construction leaves
  // unset stays nonzero and fails the scan below.
  alignas(T) unsigned char buf[sizeof(T)];
  std::memset(buf, 0xAB, sizeof buf);
  // Placement new with empty parentheses value-initialises T inside the dirty buffer. The buffer
  // is never passed to operator new, so it is never freed.
  T* t = new (buf) T();
  bool zero = true;
  // Scans every byte of the object, padding included, so a struct that sets only its named fields
  // still fails if a gap keeps the 0xAB fill.
  for (unsigned char c : buf) zero = zero && c == 0;
  // The destructor is called by hand because placement new created the object. The memory is the
  // stack buffer and is left as it is.
  t->~T();
  return zero;
}

// Dumps through msg_print with the runtime type code. This takes the dispatcher's path by code,
// not the per-struct overload that dump() picks at compile time, so the two texts can be compared.
template <typename T>
std::string dispatched(const T& body) {
  std::ostringstream os;
  msg_print(os, T::kMType, &body);
  return os.str();
}

// One row of the catalogue table. The struct's constant, size, zeroing result and both dumps are
// captured once, so each test only compares fields.
struct MessageCase {
  const char* name;
  std::uint32_t code;  // the type code the tables give the struct
  std::uint32_t kmtype;
  std::size_t size;
  std::size_t expected_size;
  bool zeroed;
  std::string direct;      // dump of a zero body through the struct's overload
  std::string dispatched;  // the same body through the dispatcher
};

// Builds one default (zero) body and runs every probe on it. kMType is cast to uint32 so it
// compares directly with the tabled code.
template <typename T>
MessageCase messageCase(const char* name, std::uint32_t code, std::size_t expected_size) {
  T body;
  return {name, code, static_cast<std::uint32_t>(T::kMType), sizeof(T), expected_size,
          constructsZeroed<T>(), dump(body), dispatched(body)};
}

// Stringises the type so the row's name is the struct name itself; for example,
// QN_MSG(msg_timeout, 5, 24) gives the name "msg_timeout".
#define QN_MSG(T, code, size) messageCase<T>(#T, code, size)

// The table of every catalogued message: struct, its type code and its expected byte size, ordered
// by code.
std::vector<MessageCase> messageCases() {
  return {
      QN_MSG(msg_timeout, 5, 24),
      QN_MSG(msg_td_cancel, 51, 24),
      QN_MSG(msg_td_cancel_reject, 57, 80),
      QN_MSG(msg_td_status_change, 183, 264),
      QN_MSG(msg_td_order_new, 184, 96),
      QN_MSG(msg_td_fill_new, 185, 160),
      QN_MSG(msg_shfe_qd, 300, 280),
      QN_MSG(msg_qn_snapshot_data, 308, 560),
      QN_MSG(msg_qn_snapshot_data_olist, 309, 536),
      QN_MSG(msg_qn_market_tbt, 310, 136),
      QN_MSG(msg_qn_tick_tbt, 311, 144),
      QN_MSG(msg_wind_futures_market_data, 813, 432),
      QN_MSG(msg_shse_index_data, 907, 160),
      QN_MSG(msg_shse_vauction_price, 908, 96),
      QN_MSG(msg_shse_transaction, 943, 976),
      QN_MSG(msg_shse_market_data, 944, 984),
      QN_MSG(msg_shse_price_level, 945, 984),
      QN_MSG(msg_szse_market_snap, 946, 984),
      QN_MSG(msg_szse_market_order, 947, 920),
      QN_MSG(msg_szse_market_tbt, 948, 120),
      QN_MSG(msg_szse_tick_tbt, 949, 72),
      QN_MSG(msg_shse_direct_snapshot, 954, 664),
      QN_MSG(msg_shse_market_data_base, 955, 288),
      QN_MSG(msg_szse_market_snap_base, 956, 272),
      QN_MSG(msg_szse_direct_snapshot, 957, 592),
      QN_MSG(msg_shse_direct_snapshot_olist, 983, 472),
      QN_MSG(msg_shse_transaction_tbt, 986, 104),
      QN_MSG(msg_shse_market_tbt, 991, 104),
      QN_MSG(msg_shse_bond_tbt, 996, 104),
      QN_MSG(msg_shse_bond_snapshot, 1003, 576),
      QN_MSG(msg_shse_bond_snapshot_olist, 1004, 472),
      QN_MSG(msg_shse_bond_transaction_tbt, 1005, 104),
      QN_MSG(msg_shse_bond_market_tbt, 1006, 96),
      QN_MSG(msg_shse_after_market_limit_price_snapshot, 1007, 312),
      QN_MSG(msg_shse_after_market_limit_price_snapshot_olist, 1008, 456),
      QN_MSG(msg_shse_after_market_limit_price_transaction_tbt, 1009, 112),
      QN_MSG(msg_shse_instrument_status, 1010, 64),
      QN_MSG(msg_szse_snapshot_base, 1011, 64),
      QN_MSG(msg_szse_snapshot, 1012, 728),
      QN_MSG(msg_szse_snapshot_olist, 1013, 848),
      QN_MSG(msg_szse_bond_snapshot, 1014, 744),
      QN_MSG(msg_szse_bond_snapshot_olist, 1015, 848),
      QN_MSG(msg_szse_after_market_limit_price_snapshot, 1016, 392),
      QN_MSG(msg_szse_index_snapshot, 1017, 112),
      QN_MSG(msg_szse_hk_snapshot, 1018, 496),
      QN_MSG(msg_szse_trading_volume_snapshot, 1019, 72),
      QN_MSG(msg_szse_market_tbt_base, 1020, 56),
      QN_MSG(msg_szse_bond_market_tbt, 1021, 64),
      QN_MSG(msg_szse_bond_quote_market_tbt, 1022, 376),
      QN_MSG(msg_szse_bond_bid_market_tbt, 1023, 416),
      QN_MSG(msg_szse_bond_tick_tbt, 1024, 72),
      QN_MSG(msg_szse_bond_quote_tick_tbt, 1025, 80),
      QN_MSG(msg_szse_bond_bid_tick_tbt, 1026, 104),
      QN_MSG(msg_oms_status_change, 65536, 488),
      QN_MSG(msg_oms_order_new, 65537, 792),
      QN_MSG(msg_oms_cancel, 65538, 136),
      QN_MSG(msg_oms_fill_new, 65539, 376),
      QN_MSG(msg_oms_cancel_reject, 65540, 192),
      QN_MSG(msg_data_kline, 65550, 200),
  };
}

TEST(Catalogue, EveryTypeCodeHasItsStructOfTheTabledSize) {
  const std::vector<MessageCase> cases = messageCases();
  // The count pins the table at 59 rows, so a row dropped by mistake fails here instead of
  // silently going untested.
  ASSERT_EQ(cases.size(), 59u);
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.kmtype, c.code);
    EXPECT_EQ(c.size, c.expected_size);
    // substr(4) drops the "msg_" prefix, so the code's printed name must equal the struct name
    // without it; for example, code 5 must print "timeout".
    EXPECT_EQ(mtype2str(static_cast<mtype_t>(c.code)), std::string(c.name).substr(4));
  }
}

TEST(Catalogue, DefaultConstructionZeroesEveryByte) {
  // Besides the tabled messages, the element and base structs nested inside them are checked here,
  // since they have no type code of their own.
  for (const MessageCase& c : messageCases()) EXPECT_TRUE(c.zeroed) << c.name;
  EXPECT_TRUE(constructsZeroed<msg_td_status_change_base>());
  EXPECT_TRUE(constructsZeroed<msg_shse_market_tbt_base>());
  EXPECT_TRUE(constructsZeroed<book_depth_level>());
  EXPECT_TRUE(constructsZeroed<book_depth_level_with_num_orders>());
  EXPECT_TRUE(constructsZeroed<book_depth_level_with_large_qty>());
  EXPECT_TRUE(constructsZeroed<book_depth_level_with_orders_large_qty>());
  EXPECT_TRUE(constructsZeroed<shse_transaction_details>());
  EXPECT_TRUE(constructsZeroed<shse_transaction_details_extension>());
  EXPECT_TRUE(constructsZeroed<shse_price_level_element>());
  EXPECT_TRUE(constructsZeroed<shse_order_queue_element>());
  EXPECT_TRUE(constructsZeroed<shse_after_market_limit_price_book_level>());
  EXPECT_TRUE(constructsZeroed<szse_depth_level_element>());
  EXPECT_TRUE(constructsZeroed<szse_market_order_element>());
  EXPECT_TRUE(constructsZeroed<szse_bond_sub_trading_phase_code>());
}

TEST(Catalogue, DispatcherDumpsEveryTypeLikeItsOverload) {
  for (const MessageCase& c : messageCases()) {
    EXPECT_EQ(c.dispatched, c.direct) << c.name;
    // The non-empty check stops two empty outputs from passing the equality above.
    EXPECT_FALSE(c.direct.empty()) << c.name;
  }
}

TEST(Catalogue, DispatcherWritesUnknownMessageForCodesWithoutStruct) {
  // Any body works here, because no struct is looked up for these codes. The codes sit between or
  // just past real ones: 65541 follows 65540 (msg_oms_cancel_reject), 65551 follows 65550
  // (msg_data_kline), and 0xFFFFFFFF is the top of the range.
  const msg_oms_order_new body;
  for (std::uint32_t code : {0u, 1u, 2u, 4u, 65541u, 65551u, 0xFFFFFFFFu}) {
    std::ostringstream os;
    msg_print(os, static_cast<mtype_t>(code), &body);
    EXPECT_EQ(os.str(), "UNKNOWN MESSAGE") << code;
  }
}

// Code 955 belongs to the base struct. The dispatcher must dump it with the base's own fields, not
// as the full market data message (944).
TEST(Catalogue, DispatcherDumpsTheMarketDataBaseByItsOwnCode) {
  msg_shse_market_data_base body;
  body.shse_code = 600000;
  std::ostringstream os;
  msg_print(os, static_cast<mtype_t>(955), &body);
  EXPECT_EQ(os.str(), dump(body));
  // rfind with position 0 matches only at the start, so this checks that the dump begins with
  // exactly these fields.
  EXPECT_EQ(os.str().rfind("data_timestamp:0.000000 instrument_status: image_status:0 shse_code:600000 ", 0), 0u);
}

TEST(Catalogue, WholeMessagesHaveTheHeaderDirectlyBeforeTheBody) {
  // Each whole message is its body plus 40 bytes. For example, 832 - 792 = 40 and 64 - 24 = 40, so
  // the header takes 40 bytes with no padding before the body.
  EXPECT_EQ(sizeof(common::CompactMsg<msg_oms_order_new>), 832u);
  EXPECT_EQ(sizeof(common::CompactMsg<msg_oms_cancel>), 176u);
  EXPECT_EQ(sizeof(common::CompactMsg<msg_timeout>), 64u);
  EXPECT_EQ(sizeof(common::CompactMsg<msg_data_kline>), 240u);
  EXPECT_EQ(sizeof(common::CompactMsg<msg_shse_price_level>), 1024u);
  EXPECT_EQ(sizeof(common::CompactMsg<msg_shse_market_data>), 1024u);
  EXPECT_EQ(sizeof(common::CompactMsg<msg_szse_market_snap>), 1024u);
  common::CompactMsg<msg_oms_cancel> msg;
  // Constructing the whole message fills in the header: its mtype is the body's code and its size
  // is the body size alone, 136 rather than 176.
  EXPECT_EQ(msg.hdr.mtype, MSG_OMS_CANCEL);
  EXPECT_EQ(msg.hdr.size, 136u);
}

TEST(Catalogue, ExtendedBodiesKeepTheirBaseAtOffsetZero) {
  msg_oms_order_new order;
  // Read as a little-endian uint32, 0x01020304 puts 0x04 at its first byte and 0x01 at its last,
  // which lets the byte checks below locate orderid at offset 72.
  order.orderid = 0x01020304;
  setText(order.investor, "inv");
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&order);
  EXPECT_EQ(bytes[72], 0x04);
  EXPECT_EQ(bytes[75], 0x01);
  // investor lands at byte 96, right after the 96-byte msg_td_order_new part. So the extension
  // starts where the base body ends.
  EXPECT_EQ(bytes[96], 'i');
  msg_oms_cancel cancel;
  setText(cancel.investor, "x");
  // In the same way, the cancel's investor starts at byte 24, the size of msg_td_cancel.
  EXPECT_EQ(reinterpret_cast<const char*>(&cancel)[24], 'x');
}

// ---- scalar dump rules -------------------------------------------------------------------

TEST(CatalogueDump, TimerEventWritesItsFieldsInOrder) {
  msg_timeout t;
  t.userid = 7;
  // A time point dumps as seconds, a dot and six digits of microseconds, so 250000 µs becomes
  // ".250000".
  t.scheduled_wakeup_tv = timeval_t(1600000000, 250000);
  EXPECT_EQ(dump(t), "userid:7 userdata:0 scheduled_wakeup_tv:1600000000.250000");
}

TEST(CatalogueDump, TextFieldsStopAtTheFirstNulAndNeverPassTheirSize) {
  struct Case {
    std::string stored;
    const char* dumped;
  };
  for (const Case& c : {Case{"", ""}, Case{"20240105", "20240105"}, Case{"202401051", "202401051"},
                        Case{std::string("2024\0" "0105", 9), "2024"}}) {
    msg_qn_tick_tbt t;
    setText(t.trading_day, c.stored);
    const std::string text = dump(t);
    const std::string tail = "trading_day:" + std::string(c.dumped);
    // trading_day is the last field dumped, so only the tail of the text is compared. The
    // nine-character case dumps all nine characters, even though setText writes no terminator when
    // the text fills the field.
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << c.dumped;
  }
}

TEST(CatalogueDump, CharFieldsWriteTheCharacterOrNul) {
  msg_qn_market_tbt m;
  m.order_price = 10.5;
  m.order_qty = 100;
  m.order_no = 7;
  m.side = SELL;
  // A char field set to a digit prints the character itself ("price_type:1"). order_type is left
  // zero and prints as "NUL".
  m.price_type = '1';
  setText(m.instr_str, "600000");
  setText(m.trading_day, "20240105");
  EXPECT_EQ(dump(m), "order_price:10.5 order_qty:100 order_no:7 side:SELL order_type:NUL price_type:1 instr:" +
                         textOf(m.instr) + " instr_str:600000 transact_time:0.000000 trading_day:20240105");
  msg_qn_tick_tbt t;
  t.bs_flag = 'B';
  EXPECT_EQ(dump(t), "fill_price:0 fill_qty:0 buy_order_no:0 sell_order_no:0 bs_flag:B instr:" + textOf(t.instr) +
                         " instr_str: transact_time:0.000000 trading_day:");
}

TEST(CatalogueDump, NumbersFollowTheStreamState) {
  msg_data_kline k;
  k.period = 60;
  k.open = 0.1;
  k.high = 3.14159265;
  k.low = 1e-5;
  k.turnover = 1e6;
  k.volume = -3;
  setText(k.trading_day, "20240105");
  setText(k.instr_str, "rb2405");
  const std::string tail = " period:60 open:0.1 high:3.14159 low:1e-05 close:0 vwap:0 volume:-3 delta_volume:0"
                           " open_interest:0 delta_open_interest:0 turnover:1e+06 delta_turnover:0"
                           " trading_day:20240105 instr_str:rb2405";
  EXPECT_EQ(dump(k), "instr:" + textOf(k.instr) + " bob:0.000000 eob:0.000000" + tail);

  std::ostringstream os;
  // With fixed and precision 1, the same fields print as 0.1, 3.1 and 0.0. This shows the dump
  // does not force its own number format.
  os << std::fixed << std::setprecision(1);
  msg_print(os, &k);
  EXPECT_NE(os.str().find(" open:0.1 high:3.1 low:0.0 "), std::string::npos) << os.str();
}

// ---- order events ---------------------------------------------------------------------------

class OrderEventDump : public testing::TestWithParam<DumpCase> {};

// Each case's dump is built when the table is made; the test only compares the stored texts.
TEST_P(OrderEventDump, MatchesGoldenText) { EXPECT_EQ(GetParam().actual, GetParam().expected); }

std::vector<DumpCase> orderEventCases() {
  std::vector<DumpCase> cases;
  {
    msg_oms_cancel c;
    // A zero oid_type dumps by its name OID_TYPE_CLIENT, and text fields left empty print nothing
    // after the colon.
    cases.push_back({"zero cancel", dump(c), "account:0 symbol:0 orderid:0 size:0 oid_type:OID_TYPE_CLIENT investor: oms_oid: algo_type:"});
    c.orderid = 12;
    setText(c.investor, "inv1");
    setText(c.algo_type, "direct");
    cases.push_back({"cancel", dump(c), "account:0 symbol:0 orderid:12 size:0 oid_type:OID_TYPE_CLIENT investor:inv1 oms_oid: algo_type:direct"});
    // 7 has no name in the enum, so the dump writes OID_TYPE_UNKNOWN instead of the number.
    c.oid_type = static_cast<oid_type_t>(7);
    cases.push_back({"cancel with unnamed oid type", dump(c), "account:0 symbol:0 orderid:12 size:0 oid_type:OID_TYPE_UNKNOWN investor:inv1 oms_oid: algo_type:direct"});
  }
  {
    msg_td_order_new o;
    o.account = 3;
    o.dest = MKT_SHFE;
    o.px = 4512.5;
    o.size = 2;
    o.dir = SELL;
    o.orderid = 9;
    o.tif = TIF_DAY;
    o.front_end_id = 65;
    o.spec_hedge_type = HEDGE;
    o.client_oid = 77;
    // 0x30000 is 0x10000 | 0x20000. Each set flag is written by name and the names are joined with
    // '|'; the status-change case below confirms 0x10000 alone is OFLAG_SHFE_MANUAL_OPENCLOSE.
    o.oflags = 0x30000;
    // cover_flag is dumped as a plain number, not a name.
    o.cover_flag = static_cast<cflag_t>(1);
    const std::string td = "account:3 instr:" + textOf(o.instr) +
                           " dest:MKT_SHFE px:4512.5 size:2 dir:SELL orderid:9 tif:TIF_DAY front_end_id:65"
                           " spec_hedge_type:HEDGE timeout:0 client_oid:77"
                           " oflags:OFLAG_SHFE_MANUAL_OPENCLOSE|OFLAG_SHFE_CLOSEPOSITION cover_flag:1";
    cases.push_back({"trading-desk order", dump(o), td});
    o.cover_flag = static_cast<cflag_t>(7);
    // 0x410000 includes the named 0x10000 bit, yet the whole value dumps as OFLAG_UNKNOWN. A bit
    // outside the named ones replaces the entire flag list.
    o.oflags = 0x410000;
    o.tif = static_cast<tif_t>(12);
    msg_oms_order_new n;
    // Assigning through a base reference copies only the msg_td_order_new part into the OMS order.
    // The OMS-only fields are then set one by one.
    static_cast<msg_td_order_new&>(n) = o;
    setText(n.investor, "inv");
    setText(n.algo_type, "direct");
    setText(n.algo_args, "{\"a\":1}");
    n.market_price = 4500;
    cases.push_back({"order with flags and tif without names", dump(n),
                     "account:3 instr:" + textOf(o.instr) +
                         " dest:MKT_SHFE px:4512.5 size:2 dir:SELL orderid:9 tif:TIF_UNKNOWN front_end_id:65"
                         " spec_hedge_type:HEDGE timeout:0 client_oid:77 oflags:OFLAG_UNKNOWN cover_flag:7"
                         " investor:inv algo_type:direct algo_args:{\"a\":1} oms_oid: parent_oms_oid: market_price:4500"});
  }
  {
    msg_oms_status_change s;
    s.account = 1;
    s.clientid = 2;
    s.orderid = 4;
    s.seqnum = 5;
    s.oldstatus = STAT_OPEN;
    s.newstatus = STAT_DONE;
    s.reason = R_CANCEL;
    s.cxlstatus = CXLSTATUS_CONFIRMED;
    s.actual_oflags = 0x10000;
    setText(s.reject_text, "no reason");
    setText(s.investor, "inv");
    s.market_price = 3.5;
    s.exch_time = timeval_t(16, 500000);
    // tradeid is a pair and dumps as first#second, so zero prints as "0#0".
    cases.push_back({"status change", dump(s),
                     "account:1 clientid:2 tradeid:0#0 orderid:4 seqnum:5 instr:" + textOf(s.instr) +
                         " oldstatus:STAT_OPEN newstatus:STAT_DONE reason:R_CANCEL cxlstatus:CXLSTATUS_CONFIRMED"
                         " exch_ref:0 exch_time:16.500000 msg_nic_time:0.000000 msg_recv_time:0.000000"
                         " risk_begin_time:0.000000 risk_end_time:0.000000 vendor_api_begin_time:0.000000"
                         " vendor_api_end_time:0.000000 order_send_time:0.000000 transport_cb_time:0.000000"
                         " select_poll_time:0.000000 select_rdy_time:0.000000 select_rdy_cnt:0"
                         " actual_oflags:OFLAG_SHFE_MANUAL_OPENCLOSE reject_text:no reason filled_size:0"
                         " system_order_id:0 session:0 user: gateway: investor:inv oms_oid: parent_oms_oid:"
                         " market_price:3.5"});
  }
  {
    msg_oms_fill_new f;
    f.tradeid.first = 12;
    f.tradeid.second = 3;
    f.liquidity = LIQ_ADDED;
    // 99 is no direction, so it dumps as DIR_INVALID. The zero dest and contra_broker both dump as
    // MKT_UNKNOWN.
    f.dir = static_cast<dir_t>(99);
    setText(f.fee_code, "ABCDEFGH");
    f.session = 5;
    setText(f.user, "u");
    cases.push_back({"fill", dump(f),
                     "tradeid:12#3 instr:" + textOf(f.instr) +
                         " dest:MKT_UNKNOWN contra_broker:MKT_UNKNOWN px:0 size:0 dir:DIR_INVALID orderid:0"
                         " clientid:0 left:0 pos:0 exch_time:0.000000 liquidity:LIQ_ADDED fill_flags:0 exch_ref:0"
                         " fee_code:ABCDEFGH exch_trade_ref: session:5 user:u gateway: investor: oms_oid:"
                         " parent_oms_oid:"});
  }
  {
    msg_oms_cancel_reject r;
    // Reason code 7 is a named reason, so its name is written: R_TS_MODIFY_UNFOUND.
    r.reason = static_cast<oreason_t>(7);
    setText(r.reject_text, "too late");
    setText(r.algo_type, "direct");
    cases.push_back({"cancel reject", dump(r),
                     "account:0 symbol:0 orderid:0 reason:R_TS_MODIFY_UNFOUND reject_text:too late investor:"
                     " oms_oid: algo_type:direct"});
  }
  return cases;
}

// caseName turns each description into a test name; for example, "trading-desk order" becomes
// trading_desk_order.
INSTANTIATE_TEST_SUITE_P(Catalogue, OrderEventDump, testing::ValuesIn(orderEventCases()), caseName);

// Reserved bytes are part of no field: whatever they hold never shows in a dump.
TEST(CatalogueDump, ReservedBytesNeverShow) {
  msg_oms_status_change s;
  msg_oms_status_change dirty;
  // The reserved bytes of the dirty copy are filled with 'Z' while every field stays zero, so any
  // difference between the dumps could only come from reserved bytes.
  std::memset(dirty.reserved_268, 'Z', sizeof dirty.reserved_268);
  EXPECT_EQ(dump(dirty), dump(s));
  msg_td_cancel c;
  msg_td_cancel cdirty;
  std::memset(cdirty.reserved_17, 'Z', sizeof cdirty.reserved_17);
  EXPECT_EQ(dump(cdirty), dump(c));
}

// ---- market data, bars and the futures quote ------------------------------------------------

std::string level3(const std::string& p, const char* price = "0", const char* size = "0", const char* n = "0") {
  // The expected text of one level with a price, a size and an order count. For example,
  // level3("bid_2", "10.5", "300", "4") gives "bid_2_price:10.5 bid_2_size:300
  // bid_2_num_orders:4".
  return p + "_price:" + price + " " + p + "_size:" + size + " " + p + "_num_orders:" + n;
}

TEST(CatalogueDump, FuturesQuoteWritesTurnoverWithTwoDecimalsAndRestoresTheStream) {
  msg_shfe_qd q;
  // turnover always prints with two decimals (1234.5 becomes 1234.50), while bid keeps the
  // stream's default format (3.14159).
  q.turnover = 1234.5;
  q.bid = 3.14159;
  setText(q.instr_str, "rb2405");
  EXPECT_EQ(dump(q), "instr:" + textOf(q.instr) +
                         " exchange_time:0.000000 update_index:0 total_volume:0 bid:3.14159 ask:0 bid_size:0"
                         " ask_size:0 last_trade_price:0 open_price:0 high_price:0 low_price:0"
                         " prev_settlement_price:0 limit_up:0 limit_down:0 prev_open_interest:0 open_interest:0"
                         " channel_id:0 turnover:1234.50 notional_avg_price:0 instr_str:rb2405 prev_close_price:0"
                         " close_price:0 settlement_price:0 pre_delta:0 current_delta:0 action_day:0.000000"
                         " nic_timestamp:0.000000 qd_time_sent:0.000000 arb_nic_timestamp:0.000000");

  std::ostringstream os;
  // Scientific notation, precision 3 and a '*' fill are set before the dump, and the state is
  // saved so it can be compared afterwards.
  os << std::scientific << std::setprecision(3) << std::setfill('*');
  const std::ios_base::fmtflags before = os.flags();
  q.notional_avg_price = 2.5;
  msg_print(os, &q);
  EXPECT_NE(os.str().find(" bid:3.142e+00 "), std::string::npos);
  // Only turnover switches to two fixed decimals. notional_avg_price, printed right after it, is
  // back in the caller's scientific format, and the three checks below show flags, precision and
  // fill all restored.
  EXPECT_NE(os.str().find(" turnover:1234.50 notional_avg_price:2.500e+00 "), std::string::npos) << os.str();
  EXPECT_EQ(os.flags(), before);
  EXPECT_EQ(os.precision(), 3);
  EXPECT_EQ(os.fill(), '*');
}

TEST(CatalogueDump, SnapshotWritesAllTwentyBookLevels) {
  msg_qn_snapshot_data s;
  // Array index 1 dumps as level 2, because levels are numbered from 1.
  s.bid[1].price = 10.5;
  s.bid[1].size = 300;
  s.bid[1].num_orders = 4;
  // Ten bid levels are written, then ten ask levels, each with price, size and order count, in the
  // order of the dump.
  const std::string bids = level3("bid_1") + " " + level3("bid_2", "10.5", "300", "4") + " " +
                           repeat("bid", 3, 10, [](const std::string& p) { return level3(p); });
  const std::string asks = repeat("ask", 1, 10, [](const std::string& p) { return level3(p); });
  EXPECT_EQ(dump(s), "prev_close_price:0 prev_settlement_price:0 prev_open_interest:0 open_price:0 high_price:0"
                     " low_price:0 latest_price:0 " + bids + " " + asks +
                         " volume:0 turnover:0 open_interest:0 close_price:0 settlement_price:0 limit_up:0"
                         " limit_down:0 total_bid_vol:0 total_ask_vol:0 instr:" + textOf(s.instr) +
                         " instr_str: exch_time:0.000000 trading_day: index_seq:0");
}

TEST(CatalogueDump, OrderListsWriteEveryEntry) {
  msg_qn_snapshot_data_olist o;
  o.bid_olist[0] = 100;
  // Index 49 dumps as ask_olist_50, the last of the 50 entries on each side. prices and
  // num_order_queues dump two entries each.
  o.ask_olist[49] = -5;
  o.prices[1] = 9.5;
  o.num_order_queues[0] = 2;
  auto zeros = [](const std::string& p) { return p + ":0"; };
  const std::string bid = "bid_olist_1:100 " + repeat("bid_olist", 2, 50, zeros);
  const std::string ask = repeat("ask_olist", 1, 49, zeros) + " ask_olist_50:-5";
  EXPECT_EQ(dump(o), bid + " " + ask + " prices_1:0 prices_2:9.5 num_order_queues_1:2 num_order_queues_2:0 instr:" +
                         textOf(o.instr) + " instr_str: exch_time:0.000000 trading_day: index_seq:0");
}

TEST(CatalogueDump, VendorFuturesRecordWritesFiveLevelsAndAnIntegerTurnover) {
  msg_wind_futures_market_data w;
  // turnover dumps as an integer here ("turnover:5"), unlike the futures quote's two decimals.
  w.turnover = 5;
  // bid[4] is the fifth and last level, so it dumps as bid_5. This record's levels carry a price
  // and a size only.
  w.bid[4].price = 1.5;
  w.bid[4].size = 2;
  setText(w.trading_phase_code, "T");
  auto level2 = [](const std::string& p) { return p + "_price:0 " + p + "_size:0"; };
  EXPECT_EQ(dump(w), "prev_close_price:0 prev_settlement_price:0 open_price:0 high_price:0 low_price:0"
                     " latest_price:0 volume:0 turnover:5 open_interest:0 pre_open_interest:0 close_price:0"
                     " settlement_price:0 limit_up:0 limit_down:0 " +
                         repeat("bid", 1, 4, level2) + " bid_5_price:1.5 bid_5_size:2 " + repeat("ask", 1, 5, level2) +
                         " prod_id:0 instr:" + textOf(w.instr) +
                         " exch_time:0.000000 pre_delta:0 current_delta:0 instr_str: nic_time:0.000000"
                         " qd_time_sent:0.000000 arb_nic_timestamp:0.000000 qd_recv_time:0.000000"
                         " reference_price:0 trading_phase_code:T last_update_time:0.000000");
}

TEST(CatalogueDump, ElementsWriteTheirMembersUnderThePrefix) {
  book_depth_level_with_num_orders l;
  l.price = 10.5;
  l.size = 300;
  l.num_orders = 4;
  EXPECT_EQ(dumpElem(l, "bid_2"), "bid_2_price:10.5 bid_2_size:300 bid_2_num_orders:4");
  // An empty prefix drops the underscore too, so members print under their bare names.
  EXPECT_EQ(dumpElem(l, ""), "price:10.5 size:300 num_orders:4");
  EXPECT_EQ(dumpElem(book_depth_level(), ""), "price:0 size:0");
  EXPECT_EQ(dumpElem(book_depth_level_with_large_qty(), "x"), "x_price:0 x_size:0");
  EXPECT_EQ(dumpElem(book_depth_level_with_orders_large_qty(), ""), "price:0 size:0 num_orders:0");

  std::ostringstream os;
  // struct_print also takes a scalar and writes the given name as its whole label. An unsigned
  // short prints as the number 5.
  const unsigned short u = 5;
  const int i = -3;
  struct_print(os, &u, "num_price_levels_1");
  os << ' ';
  struct_print(os, &i, "bid_olist_2");
  EXPECT_EQ(os.str(), "num_price_levels_1:5 bid_olist_2:-3");
}

}  // namespace
}  // namespace catalogue_test
}  // namespace qn
