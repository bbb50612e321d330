// Message catalogue: text dumps of the Shanghai and Shenzhen feed messages, with their
// counted arrays, two-array areas, one-byte text codes and bodies that only extend a base.
#include "backtest/backtest_autogen.h"

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backtest/catalogue_test_util.h"

namespace qn {
namespace catalogue_test {
namespace {

// Each DumpCase holds a case name, the dumped text and the expected text. The dump is made while
// the case list is built, before any test runs, and the test only compares the two strings.
class FeedDump : public testing::TestWithParam<DumpCase> {};

TEST_P(FeedDump, MatchesGoldenText) { EXPECT_EQ(GetParam().actual, GetParam().expected); }

// ---- pieces of expected text -----------------------------------------------------------------

std::string trade(const std::string& p, const std::string& index = "0", const std::string& flag = "NUL") {
  // Builds the expected text of one trade element under prefix p. Every field is zero except the
  // index and the buy/sell flag; a zero flag is written as NUL. For example,
  // trade("transactions_2", "2") gives "transactions_2_trade_index:2 ...
  // transactions_2_trade_bsflag:NUL".
  return p + "_trade_index:" + index + " " + p + "_trade_channel:0 " + p + "_trade_time:0.000000 " + p +
         "_trade_price:0 " + p + "_trade_qty:0 " + p + "_trade_value:0 " + p + "_trade_buy_no:0 " + p +
         "_trade_sell_no:0 " + p + "_trade_bsflag:" + flag;
}

std::string priceLevel(const std::string& p, const std::string& price, const std::string& side) {
  // The side is written by name, such as ASK. The level count, queue count and message index and
  // offset are all zero in these cases.
  return p + "_price:" + price + " " + p + "_order_qty:0 " + p + "_num_orders:0 " + p + "_num_order_queues:0 " + p +
         "_price_level_operator:0 " + p + "_order_queue_msg_index:0 " + p + "_order_queue_msg_offset:0 " + p +
         "_bid_or_offer:" + side;
}

std::string orderQueue(const std::string& p, const std::string& qty) {
  // Only the quantity of a queue entry differs between cases; the entry id and operator stay zero.
  return p + "_order_queue_operator_entryid:0 " + p + "_order_queue_operator:0 " + p + "_order_qty:" + qty;
}

std::string depthLevel(const std::string& p, const std::string& price, const std::string& side) {
  // Depth level of the Shenzhen shared area, in the same form as the Shanghai price level but with
  // the Shenzhen field names.
  return p + "_price:" + price + " " + p + "_size:0 " + p + "_number_of_orders:0 " + p + "_num_market_orders:0 " +
         p + "_market_order_msg_index:0 " + p + "_market_order_msg_offset:0 " + p + "_bid_or_ask:" + side;
}

// Puts an element's bytes into the shared area at a byte offset, which is how one area holds two
// element types. The caller keeps at + sizeof elem inside the area.
template <typename Area, typename E>
void putElem(Area& area, std::size_t at, const E& elem) {
  // memcpy places the element at any byte offset, whatever its alignment.
  std::memcpy(area.data + at, &elem, sizeof elem);
}

// The fields written before the shared area of a price-level message with code 600000. It ends in
// a space, so an empty area adds nothing after it.
const char kPriceLevelHead[] = "data_timestamp:0.000000 shse_code:600000 split_seq_num:0 msg_index:0 ";

// ---- Shanghai -----------------------------------------------------------------------------

msg_shse_price_level priceLevelMsg(std::uint16_t first_end, std::uint16_t second_end) {
  // Price levels fill the bytes from 0 to first_end, and order-queue entries fill the bytes from
  // first_end to second_end, with neither loop passing byte 948. The cases show a level takes 32
  // bytes and a queue entry 16. For example, (64, 96) gives two levels and then two queue entries.
  msg_shse_price_level m;
  m.shse_code = 600000;
  m.shared_field.first_end = first_end;
  m.shared_field.second_end = second_end;
  shse_price_level_element pl;
  pl.price = 10.5;
  pl.bid_or_offer = ASK;
  shse_order_queue_element oq;
  oq.order_qty = 300;
  for (std::size_t at = 0; at + sizeof pl <= first_end && at + sizeof pl <= 948; at += sizeof pl) {
    putElem(m.shared_field, at, pl);
  }
  // Starts at first_end, so when second_end is at or below first_end no queue entry is written.
  for (std::size_t at = first_end; at + sizeof oq <= second_end && at + sizeof oq <= 948; at += sizeof oq) {
    putElem(m.shared_field, at, oq);
  }
  return m;
}

std::vector<DumpCase> shanghaiCases() {
  std::vector<DumpCase> cases;
  {
    msg_shse_transaction t;
    t.shse_code = 600000;
    // With a zero count only shse_code is written, still followed by its space.
    cases.push_back({"no trades end in the space after shse_code", dump(t), "shse_code:600000 "});
    t.num_transactions = 2;
    t.transactions[0].trade_index = 1;
    t.transactions[0].trade_bsflag = 'B';
    t.transactions[1].trade_index = 2;
    t.transactions[2].trade_index = 3;  // beyond the count: not written
    cases.push_back({"two trades", dump(t),
                     "shse_code:600000 " + trade("transactions_1", "1", "B") + " " + trade("transactions_2", "2")});
    // At the capacity of fifteen, elements 4 to 15 keep their zero values and are written as such.
    t.num_transactions = 15;
    std::string all15 = "shse_code:600000 " + trade("transactions_1", "1", "B") + " " + trade("transactions_2", "2") +
                        " " + trade("transactions_3", "3") + " " +
                        repeat("transactions", 4, 15, [](const std::string& p) { return trade(p); });
    cases.push_back({"fifteen trades", dump(t), all15});
    // The count is clamped to the capacity, so the text equals the fifteen-trade text.
    t.num_transactions = 1000000;
    cases.push_back({"a count above the capacity writes the fifteen there are", dump(t), all15});
  }
  // The second array continues the numbering of the first: two levels are shared_field_1 and _2,
  // and the queue entries are _3 and _4.
  cases.push_back({"price levels then order queue entries, numbered on", dump(priceLevelMsg(64, 96)),
                   kPriceLevelHead + priceLevel("shared_field_1", "10.5", "ASK") + " " +
                       priceLevel("shared_field_2", "10.5", "ASK") + " " + orderQueue("shared_field_3", "300") + " " +
                       orderQueue("shared_field_4", "300")});
  cases.push_back({"only order queue entries", dump(priceLevelMsg(0, 32)),
                   kPriceLevelHead + orderQueue("shared_field_1", "300") + " " + orderQueue("shared_field_2", "300")});
  cases.push_back({"only price levels", dump(priceLevelMsg(32, 32)),
                   kPriceLevelHead + priceLevel("shared_field_1", "10.5", "ASK")});
  cases.push_back({"empty area ends in a space", dump(priceLevelMsg(0, 0)), kPriceLevelHead});
  // With second_end 16 below first_end 32, the single level is written and no queue entry follows
  // it.
  cases.push_back({"second end below the first leaves the second array empty", dump(priceLevelMsg(32, 16)),
                   kPriceLevelHead + priceLevel("shared_field_1", "10.5", "ASK")});
  {
    // The details struct is written as "details:" followed by its members with no prefix of their
    // own.
    msg_shse_transaction_tbt t;
    t.shse_code = 1;
    t.details.trade_index = 7;
    t.details.trade_channel = 1;
    t.details.trade_bsflag = 'B';
    t.details.biz_index = 42;
    const std::string base =
        "shse_code:1 details:trade_index:7 trade_channel:1 trade_time:0.000000 trade_price:0 trade_qty:0"
        " trade_value:0 trade_buy_no:0 trade_sell_no:0 trade_bsflag:B biz_index:42 packet_index:0"
        " nic_time:0.000000 recv_time:0.000000";
    cases.push_back({"tick trade writes its details without prefix", dump(t), base});
    msg_shse_bond_transaction_tbt b;
    // Assigning through a base reference copies only the base part, so any field the derived
    // message adds keeps its own value.
    static_cast<msg_shse_transaction_tbt&>(b) = t;
    cases.push_back({"bond tick trade is exactly its base", dump(b), base});
    msg_shse_after_market_limit_price_transaction_tbt a;
    static_cast<msg_shse_transaction_tbt&>(a) = t;
    // The after-market trade writes data_status after everything its base writes.
    a.data_status = 3;
    cases.push_back({"after-market tick trade adds its own field", dump(a), base + " data_status:3"});
  }
  {
    msg_shse_market_tbt m;
    m.order_type = 'A';
    setText(m.order_bsflag, "B");
    m.done_order_qty = 5;
    const std::string base =
        "shse_code:0 order_index:0 order_channel:0 order_time:0.000000 order_type:A order_no:0 order_price:0"
        " balance:0 order_bsflag:B biz_index:0 packet_index:0 nic_time:0.000000 recv_time:0.000000";
    cases.push_back({"tick order", dump(m), base + " done_order_qty:5"});
    msg_shse_bond_market_tbt b;
    // The copy goes through msg_shse_market_tbt_base, the base that lacks done_order_qty. The
    // expected text shows the bond order writes no done_order_qty.
    static_cast<msg_shse_market_tbt_base&>(b) = m;
    cases.push_back({"bond tick order is exactly its base", dump(b), base});
  }
  {
    msg_shse_vauction_price v;
    v.shse_code = 600000;
    v.price = 9.5;
    v.vauction_qty = 100;
    v.side = ASK;
    // instr goes through textOf, so the expectation follows whatever the field holds.
    cases.push_back({"side by name", dump(v),
                     "exch_time:0.000000 instr:" + textOf(v.instr) +
                         " shse_code:600000 price:9.5 vauction_qty:100 leaves_qty:0 side:ASK"});
    // A side value with no name is written as SIDE_UNKNOWN.
    v.side = static_cast<side_t>(9);
    cases.push_back({"side without name", dump(v),
                     "exch_time:0.000000 instr:" + textOf(v.instr) +
                         " shse_code:600000 price:9.5 vauction_qty:100 leaves_qty:0 side:SIDE_UNKNOWN"});
  }
  {
    msg_shse_instrument_status s;
    // The text fills all five bytes of the field with no terminator, and exactly those five are
    // written. tick_channel -1 shows the field is written as a signed number.
    setText(s.tick_bsflag, "ABCDE");
    s.tick_channel = -1;
    cases.push_back({"five-byte text without terminator", dump(s),
                     "shse_code:0 biz_index:0 tick_time:0.000000 tick_channel:-1 tick_bsflag:ABCDE packet_index:0"
                     " nic_time:0.000000 recv_time:0.000000"});
  }
  {
    msg_shse_direct_snapshot_olist o;
    o.shse_code = 600000;
    // The bond order list is compared with this dump of its base, not with a literal text.
    const std::string text = dump(o);
    msg_shse_bond_snapshot_olist b;
    static_cast<msg_shse_direct_snapshot_olist&>(b) = o;
    cases.push_back({"bond order list is exactly its base", dump(b), text});
    msg_shse_after_market_limit_price_snapshot_olist a;
    auto zeros = [](const std::string& p) { return p + ":0"; };
    // The after-market list has both queue counts and 50 entries per side, with no price fields
    // between them.
    cases.push_back({"after-market order list has no prices", dump(a),
                     "data_timestamp:0.000000 shse_code:0 index_seq:0 num_order_queues_1:0 num_order_queues_2:0 " +
                         repeat("bid_olist", 1, 50, zeros) + " " + repeat("ask_olist", 1, 50, zeros) +
                         " packet_index:0 nic_time:0.000000 recv_time:0.000000"});
  }
  {
    msg_shse_after_market_limit_price_snapshot s;
    // The level counts do not limit the book. All ten bid and ten ask levels are written, whatever
    // the counts are.
    s.num_price_levels[0] = 5;
    s.num_price_levels[1] = 3;
    s.bid[0].size = 7;
    s.bid[0].num_orders = 2;
    auto level = [](const std::string& p) { return p + "_size:0 " + p + "_num_orders:0"; };
    cases.push_back({"after-market snapshot", dump(s),
                     "data_timestamp:0.000000 instrument_status: image_status:0 shse_code:0 close_price:0"
                     " total_volume_traded:0 total_value_traded:0 total_bid_qty:0 total_ask_qty:0"
                     " withdraw_buy_number:0 withdraw_sell_number:0 withdraw_buy_qty:0 withdraw_sell_qty:0"
                     " num_trades:0 num_price_levels_1:5 num_price_levels_2:3 bid_1_size:7 bid_1_num_orders:2 " +
                         repeat("bid", 2, 10, level) + " " + repeat("ask", 1, 10, level) +
                         " index_seq:0 packet_index:0 nic_time:0.000000 recv_time:0.000000 limit_up:0"
                         " limit_down:0 data_status:0"});
  }
  {
    msg_shse_bond_tbt t;
    t.tick_type = 'T';
    // tick_bsflag holds nothing here and is written as an empty value.
    cases.push_back({"bond tick", dump(t),
                     "shse_code:0 tick_index:0 tick_channel:0 tick_time:0.000000 tick_type:T tick_buy_no:0"
                     " tick_sell_no:0 price:0 qty:0 trade_value:0 tick_bsflag: packet_index:0 nic_time:0.000000"
                     " recv_time:0.000000"});
  }
  return cases;
}

// caseName turns each case's name into the test name.
INSTANTIATE_TEST_SUITE_P(Shanghai, FeedDump, testing::ValuesIn(shanghaiCases()), caseName);

// The level counts come right after num_trades, then bid 1 to ask 10, and after those index_seq.
// The text ends with etf_prev_iopv.
TEST(CatalogueDump, ShanghaiSnapshotEndsItsBaseWithTheLevelCountsThenTheBook) {
  msg_shse_direct_snapshot s;
  s.num_price_levels[0] = 5;
  s.num_price_levels[1] = 3;
  setText(s.trading_phase_code, "T111");
  const std::string text = dump(s);
  EXPECT_NE(text.find(" num_trades:0 num_price_levels_1:5 num_price_levels_2:3 bid_1_price:0 bid_1_size:0 "
                      "bid_1_num_orders:0 "),
            std::string::npos);
  EXPECT_NE(text.find(" ask_10_num_orders:0 index_seq:0 "), std::string::npos);
  const std::string tail = " wavg_price:0 trading_phase_code:T111 etf_prev_iopv:0";
  // Compares the last bytes of the text, so the fields between the book and the tail are not
  // checked here.
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(CatalogueDump, DamagedAreaEndsAreClampedToTheArea) {
  // An end beyond the area describes no valid message; the dump stays inside the body.
  msg_shse_price_level m = priceLevelMsg(0, 0);
  // Both ends lie beyond the area. The dump writes 29 whole 32-byte levels (928 bytes), and
  // nothing numbered 30 of either kind follows.
  m.shared_field.first_end = 60000;
  m.shared_field.second_end = 65535;
  const std::string text = dump(m);
  EXPECT_NE(text.find("shared_field_29_bid_or_offer:"), std::string::npos);
  EXPECT_EQ(text.find("shared_field_30_"), std::string::npos);

  msg_szse_market_snap s;
  s.shared_field.first_end = 64;
  s.shared_field.second_end = 9999;  // 636 bytes of quantities fit after the levels
  const std::string stext = dump(s);
  // The two 32-byte levels fill bytes 0 to 64. Then 79 quantities of 8 bytes (632 of the 636 bytes
  // left) follow, which makes 81 elements in all.
  EXPECT_NE(stext.find("shared_field_81_order:0"), std::string::npos);
  EXPECT_EQ(stext.find("shared_field_82_"), std::string::npos);
}

// ---- Shenzhen ---------------------------------------------------------------------------------

std::vector<DumpCase> shenzhenCases() {
  // Shenzhen cases build on each other: each derived message copies its base part from the message
  // before and adds only its own fields.
  std::vector<DumpCase> cases;
  {
    msg_szse_tick_tbt t;
    setText(t.md_stream_id, "011");
    setText(t.security_id, "000001");
    setText(t.security_id_source, "102");
    const std::string base =
        "channel_no:0 appl_seq_num:0 bid_appl_seq_num:0 offer_appl_seq_num:0 last_price:0 last_qty:0"
        " transact_time:0.000000 md_stream_id:011 security_id:000001 security_id_source:102 exec_type:";
    // A one-byte text array holding zero writes nothing after its name. The Shanghai char flag, by
    // contrast, writes NUL.
    cases.push_back({"one-byte code holding NUL writes nothing", dump(t), base});
    t.exec_type[0] = '4';
    cases.push_back({"one-byte code", dump(t), base + "4"});
    msg_szse_bond_tick_tbt b;
    static_cast<msg_szse_tick_tbt&>(b) = t;
    cases.push_back({"bond trade is exactly its base", dump(b), base + "4"});
    msg_szse_bond_quote_tick_tbt q;
    static_cast<msg_szse_tick_tbt&>(q) = t;
    q.settlement_type = 2;
    q.settlement_period = 65;
    // settlement_period 65 comes out as 65, so a u8 is written as a number and not as a character.
    cases.push_back({"u8 as a number", dump(q), base + "4 settlement_type:2 settlement_period:65"});
    msg_szse_bond_bid_tick_tbt d;
    static_cast<msg_szse_tick_tbt&>(d) = t;
    setText(d.secondary_order_id, "X1");
    d.margin_price = 0.25;
    cases.push_back({"bid trade", dump(d),
                     base + "4 secondary_order_id:X1 margin_price:0.25 settlement_type:0 bid_exec_inst_type:0"
                            " settlement_period:0"});
  }
  {
    msg_szse_market_tbt m;
    // The reserved bytes set to 'Z' never appear in the text, and expiration_days is written in
    // their place in the sequence.
    std::memset(m.reserved_4, 'Z', sizeof m.reserved_4);
    m.expiration_days = 3;
    m.side[0] = '1';
    m.order_type[0] = '2';
    // contact_info is filled to 30 characters, and all 30 are written.
    setText(m.contact_info, std::string(30, 'c'));
    cases.push_back({"stock tick order", dump(m),
                     "channel_no:0 expiration_days:3 expiration_type:0 appl_seq_num:0 price:0 order_qty:0"
                     " transact_time:0.000000 md_stream_id: security_id: security_id_source: side:1 order_type:2"
                     " confirm_id: contactor: contact_info:" + std::string(30, 'c')});
  }
  {
    msg_szse_market_tbt_base m;
    m.side[0] = 'G';
    const std::string base =
        "channel_no:0 appl_seq_num:0 price:0 order_qty:0 transact_time:0.000000 md_stream_id: security_id:"
        " security_id_source: side:G";
    cases.push_back({"bond order base", dump(m), base});
    msg_szse_bond_market_tbt b;
    static_cast<msg_szse_market_tbt_base&>(b) = m;
    // The bond order adds only order_type, which is empty here, to its base.
    cases.push_back({"bond order", dump(b), base + " order_type:"});
    msg_szse_bond_quote_market_tbt q;
    static_cast<msg_szse_market_tbt_base&>(q) = m;
    setText(q.memo, "memo text");
    q.settlement_period = 1;
    cases.push_back({"bond quote order", dump(q),
                     base + " quote_id: member_id: investor_type: investor_id: investor_name: trader_code:"
                            " memo:memo text settlement_type:0 settlement_period:1"});
    msg_szse_bond_bid_market_tbt d;
    static_cast<msg_szse_market_tbt_base&>(d) = m;
    // trade_date is written last but one, before settlement_period.
    d.trade_date = 20240105;
    cases.push_back({"bond bid order", dump(d),
                     base + " member_id: investor_type: investor_id: investor_name: trader_code: memo:"
                            " secondary_order_id: settlement_type:0 bid_trans_type:0 bid_exec_inst_type:0"
                            " low_limit_price:0 high_limit_price:0 min_qty:0 trade_date:20240105"
                            " settlement_period:0"});
  }
  {
    msg_szse_market_order m;
    setText(m.security_id, "000001");
    const std::string head = "data_timestamp:0.000000 msg_index:0 security_id:000001 split_seq_num:0 ";
    cases.push_back({"no queued orders end in a space", dump(m), head});
    m.num_orders = 2;
    m.orders[0].order = 11;
    m.orders[1].order = 22;
    // The third quantity lies beyond the count of two and is not written.
    m.orders[2].order = 33;
    cases.push_back({"queued orders up to the count", dump(m), head + "orders_1_order:11 orders_2_order:22"});
    m.num_orders = 111;
    // The count 111 is clamped to the capacity of 110; entries 4 to 110 are zero.
    cases.push_back({"a count above the capacity writes the 110 there are", dump(m),
                     head + "orders_1_order:11 orders_2_order:22 orders_3_order:33 " +
                         repeat("orders", 4, 110, [](const std::string& p) { return p + "_order:0"; })});
  }
  {
    msg_szse_market_snap m;
    // The levels fill bytes 0 to 64 as two 32-byte elements, and the 8-byte quantities fill bytes
    // 64 to 80. Offset 32 is therefore level 2, and offset 72 is quantity 4 in the shared
    // numbering.
    m.shared_field.first_end = 64;
    m.shared_field.second_end = 80;
    szse_depth_level_element level;
    level.price = 7.5;
    level.bid_or_ask = BID;
    putElem(m.shared_field, 32, level);
    szse_market_order_element qty;
    qty.order = 900;
    putElem(m.shared_field, 72, qty);
    const std::string text = dump(m);
    const std::string tail = " split_seq_num:0 " + depthLevel("shared_field_1", "0", "BID") + " " +
                             depthLevel("shared_field_2", "7.5", "BID") +
                             " shared_field_3_order:0 shared_field_4_order:900";
    // Only the tail is compared, and std::min keeps substr inside the text if the dump is shorter
    // than expected.
    cases.push_back({"depth levels then quantities", text.substr(text.size() - std::min(text.size(), tail.size())),
                     tail});
  }
  {
    msg_szse_snapshot_base b;
    setText(b.security_id, "000001");
    setText(b.trading_phase_code, "T0");
    const std::string base =
        "data_timestamp:0.000000 prev_close_px:0 num_trades:0 total_volume_trade:0 total_value_trade:0 channel_no:0"
        " security_id_source: security_id:000001 md_stream_id: trading_phase_code:T0";
    cases.push_back({"snapshot base", dump(b), base});
    msg_szse_trading_volume_snapshot v;
    static_cast<msg_szse_snapshot_base&>(v) = b;
    v.stock_num = 12;
    cases.push_back({"trading volume snapshot", dump(v), base + " stock_num:12"});
    msg_szse_index_snapshot x;
    static_cast<msg_szse_snapshot_base&>(x) = b;
    x.close_index = 3000.5;
    cases.push_back({"index snapshot", dump(x),
                     base + " current_index:0 prev_close_index:0 open_index:0 high_index:0 low_index:0"
                            " close_index:3000.5"});
    // Unlike the Shanghai snapshot, this one writes the ten bid and ask levels before the level
    // counts.
    msg_szse_after_market_limit_price_snapshot a;
    static_cast<msg_szse_snapshot_base&>(a) = b;
    a.num_price_levels[0] = 1;
    a.num_price_levels[1] = 2;
    auto level = [](const std::string& p) { return p + "_price:0 " + p + "_size:0"; };
    cases.push_back({"after-market snapshot writes the book before the level counts", dump(a),
                     base + " " + repeat("bid", 1, 10, level) + " " + repeat("ask", 1, 10, level) +
                         " num_price_levels_1:1 num_price_levels_2:2"});
  }
  {
    msg_szse_snapshot_olist o;
    // The value exceeds 32 bits and is written whole, so the list entries are 64-bit.
    o.bid_olist[0] = 5000000000LL;
    const std::string text = dump(o);
    msg_szse_bond_snapshot_olist b;
    static_cast<msg_szse_snapshot_olist&>(b) = o;
    cases.push_back({"bond order list is exactly its base", dump(b), text});
    const std::string head =
        "data_timestamp:0.000000 security_id: index_seq:0 prices_1:0 prices_2:0 num_order_queues_1:0"
        " num_order_queues_2:0 bid_olist_1:5000000000 bid_olist_2:0 ";
    // Compares the head only: prices and queue counts come first, then the bid list begins.
    cases.push_back({"order list head", text.substr(0, head.size()), head});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Shenzhen, FeedDump, testing::ValuesIn(shenzhenCases()), caseName);

// All five sub-phase entries are written although the count is 1. latest_trading_type 200 is
// written as a number at the very end.
TEST(CatalogueDump, ShenzhenBondSnapshotWritesAllFivePhaseEntries) {
  msg_szse_bond_snapshot s;
  setText(s.sub_trading_phase_code[0].sub_trading_phase_code, "T1");
  s.sub_trading_phase_code[0].trading_type = 65;
  s.num_sub_trading_phase_code = 1;
  s.latest_trading_type = 200;
  const std::string text = dump(s);
  const std::string phases =
      " latest_match_price:0 sub_trading_phase_code_1_sub_trading_phase_code:T1"
      " sub_trading_phase_code_1_trading_type:65 " +
      repeat("sub_trading_phase_code", 2, 5,
             [](const std::string& p) { return p + "_sub_trading_phase_code: " + p + "_trading_type:0"; }) +
      " auction_volume_trade:0 auction_value_trade:0 index_seq:0 num_sub_trading_phase_code:1"
      " num_price_levels_1:0 num_price_levels_2:0 bid_1_price:0 bid_1_size:0 bid_1_num_orders:0 ";
  EXPECT_NE(text.find(phases), std::string::npos) << text;
  const std::string tail = " ask_10_num_orders:0 latest_trading_type:200";
  ASSERT_GT(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(CatalogueDump, ShenzhenElementsWriteTheirMembers) {
  szse_bond_sub_trading_phase_code p;
  setText(p.sub_trading_phase_code, "AB");
  p.trading_type = 7;
  std::memset(p.reserved_3, 'Z', sizeof p.reserved_3);
  // An empty prefix gives bare member names. The reserved bytes set to 'Z' are not written.
  EXPECT_EQ(dumpElem(p, ""), "sub_trading_phase_code:AB trading_type:7");
  szse_depth_level_element d;
  d.market_order_msg_offset = 200;
  d.bid_or_ask = static_cast<side_t>(3);
  // Side value 3 is written by its name, SIDE_BOTH.
  EXPECT_EQ(dumpElem(d, ""),
            "price:0 size:0 number_of_orders:0 num_market_orders:0 market_order_msg_index:0 "
            "market_order_msg_offset:200 bid_or_ask:SIDE_BOTH");
  shse_transaction_details_extension e;
  e.trade_bsflag = 'S';
  e.biz_index = 9;
  // The extension writes the trade fields under the prefix and then its own biz_index, in that
  // order.
  EXPECT_EQ(dumpElem(e, "d"), trade("d", "0", "S") + " d_biz_index:9");
}

}  // namespace
}  // namespace catalogue_test
}  // namespace qn
