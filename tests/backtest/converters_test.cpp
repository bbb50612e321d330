// The exchange-neutral conversions: each raw exchange record (futures quote, SSE and SZSE
// snapshots, order queues, orders and trades) against the message a strategy should receive,
// the suffix table and the log line of a type a converter does not handle.
#include "backtest/UnifiedMessageConverters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "QNBasic/QNDate.h"
#include "QNBasic/QNSymbol.h"
#include "catalogue_test_util.h"
#include "support/log_lines.h"

namespace qn {
namespace backtest {
namespace {

// One moment serves as both the header time and every record's own time field, so each expected
// message can set exch_time or transact_time to this same value and compare equal.
const timeval_t kTime = timeval_t(1704245400, 123456);  // 2024-01-03 09:30:00.123456 local

// A raw message: header followed by body, in storage aligned for the body.
struct Raw {
  // Whole 64-bit words make data() 8-byte aligned. Resizing value-initialises the words, so any
  // tail bytes past the body stay zero.
  std::vector<uint64_t> storage;
  // Both views point into storage, so they stay valid only while this Raw lives and its vector is
  // not resized.
  const message_hdr_t* hdr() const { return reinterpret_cast<const message_hdr_t*>(storage.data()); }
  // The body starts directly after the header with no gap; the converters are handed this pointer
  // together with hdr().
  const char* body() const { return reinterpret_cast<const char*>(storage.data()) + sizeof(message_hdr_t); }
};

// The mtype argument defaults to the body's own type. Passing another type labels the same bytes
// as a different record, which the unexpected-type test relies on.
template <typename T>
Raw raw(const T& body, mtype_t mtype = T::kMType) {
  Raw r;
  // Rounds header plus body up to whole words: a header and body totalling 124 bytes gives (124 +
  // 7) / 8 = 16 words, 128 bytes.
  r.storage.resize((sizeof(message_hdr_t) + sizeof(T) + 7) / 8);
  // The header records the body length as sizeof(T) and carries kTime, so the header time and the
  // record time agree.
  message_hdr_t hdr(7, 99, mtype, kTime, sizeof(T), 42);
  std::memcpy(r.storage.data(), &hdr, sizeof hdr);
  // The body is copied right behind the header bytes, matching the offset body() computes.
  std::memcpy(reinterpret_cast<char*>(r.storage.data()) + sizeof hdr, &body, sizeof body);
  return r;
}

// A function-local static builds one parser on first use, for the trading date of kTime. Every
// test shares it, so a setting changed on it, such as the CZCE expiry length, persists until a
// test sets it back.
ChinaInstrParser& parser() {
  static ChinaInstrParser p(date_t(20240103, date_t::LOCAL));
  return p;
}

instrument_t cu2402() {
  // Built field by field rather than through the parser; expiry 202402 is what appears as 2402 in
  // the expected code text.
  return instrument_t(stringToSym("FUT_SHFE_cu"), MKT_SHFE, PROD_FUTURE, 202402, 0.0f, RT_NONE, CNY);
}
// Expected stock instruments come from the same parser the converters use, so the tests check that
// the converter consults the parser, not a particular symbol value.
instrument_t sse(const char* code) { return parser().exchId2Instr(code, MKT_SHSE); }
instrument_t szse(const char* code) { return parser().exchId2Instr(code, MKT_SZSE); }

// Writes into a fixed-width char field. The field is zeroed first, then at most N characters are
// copied: "E0" in a 4-byte field leaves two zero bytes, an empty text leaves all zeros, and a text
// of exactly N characters has no terminator.
template <size_t N>
void setText(char (&field)[N], const char* text) {
  std::memset(field, 0, N);
  std::memcpy(field, text, std::min(N, std::strlen(text)));
}

using catalogue_test::dump;

// Compares whole bodies byte by byte (padding included: both sides start zero-filled) and shows
// both dumps when they differ.
template <typename T>
void expectSameBody(const T& expected, const T& actual, const std::string& name) {
  // A single memcmp over sizeof(T) means every field, including ones the converter should leave
  // alone, must match the default-constructed expected message.
  EXPECT_EQ(0, std::memcmp(&expected, &actual, sizeof(T)))
      << name << "\nexpected: " << dump(expected) << "\nactual:   " << dump(actual);
}

// One row of a converter table: input builds the raw record, expected builds the converter's
// Output body, and an empty expected means the converter must report nothing produced.
template <typename Converter>
struct Case {
  const char* name;
  std::function<Raw()> input;
  std::function<typename Converter::Output()> expected;  // empty: nothing is produced
};

template <typename Converter>
void runCases(const std::vector<Case<Converter>>& cases) {
  for (const auto& c : cases) {
    Raw in = c.input();
    // A fresh output slot per case, so a case cannot see bytes left by the one before it.
    common::CompactMsg<typename Converter::Output> out;
    // What produces nothing writes nothing: the streams build over the bytes left in their slot.
    if (!c.expected) std::memset(static_cast<void*>(&out), 0x5a, sizeof out);
    // The return value says whether an output message was written; the flag and the bytes are
    // checked separately.
    const bool produced = Converter::convert(in.hdr(), in.body(), out, parser());
    // ASSERT ends the whole test at the first case whose produced flag is wrong, since the body
    // checks below would then be meaningless.
    ASSERT_EQ(produced, bool(c.expected)) << c.name;
    if (produced) {
      expectSameBody(c.expected(), out.body, c.name);
    } else {
      // Counting 0x5a bytes across the whole slot proves no byte was written when nothing was
      // produced.
      const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&out);
      EXPECT_EQ(std::count(bytes, bytes + sizeof out, 0x5a), std::ptrdiff_t(sizeof out)) << c.name;
    }
  }
}

// ---- 308 ----

msg_shfe_qd futuresQuote() {
  // Fields not set below keep their default values, and the expected message relies on the same
  // defaults.
  msg_shfe_qd q;
  q.instr = cu2402();
  q.exchange_time = kTime;
  q.total_volume = 1500;
  q.bid = 68010;
  q.ask = 68020;
  q.bid_size = 3;
  q.ask_size = 4;
  q.last_trade_price = 68015;
  q.open_price = 67900;
  q.high_price = 68100;
  q.low_price = 67800;
  q.prev_settlement_price = 67950;
  q.limit_up = 73000;
  q.limit_down = 62000;
  // The expected side holds 1234: the conversion truncates toward zero rather than rounding.
  q.prev_open_interest = 1234.9;
  q.open_interest = -5;  // signed inputs keep their sign when widened
  q.turnover = 5.1e8;
  q.prev_close_price = 67960;
  q.close_price = 68011;
  q.settlement_price = 68012;
  return q;
}

// A futures quote has a single level, so only bid[0] and ask[0] are set; the other levels and
// every order count stay at their defaults.
msg_qn_snapshot_data futuresQuoteExpected() {
  msg_qn_snapshot_data o;
  o.prev_close_price = 67960;
  o.prev_settlement_price = 67950;
  // Truncated from the quote's 1234.9.
  o.prev_open_interest = 1234;
  o.open_price = 67900;
  o.high_price = 68100;
  o.low_price = 67800;
  o.latest_price = 68015;
  o.bid[0].price = 68010;
  o.bid[0].size = 3;
  o.ask[0].price = 68020;
  o.ask[0].size = 4;
  o.volume = 1500;
  o.turnover = 5.1e8;
  o.open_interest = -5;
  o.close_price = 68011;
  o.settlement_price = 68012;
  o.limit_up = 73000;
  o.limit_down = 62000;
  o.instr = cu2402();
  // The code text is the contract code followed by the market suffix from kExchSuffixMapper.
  o.instr_str = "cu2402.SHFE";
  o.exch_time = kTime;
  return o;
}

msg_shse_direct_snapshot sseSnapshot() {
  msg_shse_direct_snapshot s;
  s.data_timestamp = kTime;
  s.shse_code = (uint64_t(0xabcd) << 32) | 600000;  // only the low 32 bits are the code
  s.pre_close_price = 10.1;
  s.open_price = 10.2;
  s.high_price = 10.5;
  s.low_price = 10.0;
  s.last_price = 10.3;
  s.close_price = 10.31;
  s.total_volume_traded = 123456;
  s.total_value_traded = 1.27e6;
  s.total_bid_qty = 777;
  s.total_ask_qty = 888;
  s.limit_up = 11.11;
  s.limit_down = 9.09;
  // Ten levels a side: bid prices step down by 0.01 from 10.3, ask prices step up from 10.31, so
  // level 9 is bid 10.21 for 1000 shares and 10 orders, and ask 10.40 for 2000 shares and 11
  // orders.
  for (int i = 0; i < 10; ++i) {
    s.bid[i].price = 10.3 - 0.01 * i;
    s.bid[i].size = 100 * (i + 1);
    s.bid[i].num_orders = i + 1;
    s.ask[i].price = 10.31 + 0.01 * i;
    s.ask[i].size = 200 * (i + 1);
    s.ask[i].num_orders = i + 2;
  }
  s.index_seq = 991;
  s.etf_iopv = 3.3;  // not carried over
  return s;
}

msg_qn_snapshot_data sseSnapshotExpected() {
  // The expected levels are assigned straight from the source record, which needs both level
  // arrays to be the same type; the SSE levels are carried over unchanged.
  const msg_shse_direct_snapshot s = sseSnapshot();
  msg_qn_snapshot_data o;
  o.prev_close_price = 10.1;
  o.open_price = 10.2;
  o.high_price = 10.5;
  o.low_price = 10.0;
  o.latest_price = 10.3;
  o.bid = s.bid;
  o.ask = s.ask;
  o.volume = 123456;
  o.turnover = 1.27e6;
  o.close_price = 10.31;
  o.limit_up = 11.11;
  o.limit_down = 9.09;
  o.total_bid_vol = 777;
  o.total_ask_vol = 888;
  // Looked up from the low 32 bits only, so the high bits set in shse_code must not reach the
  // instrument.
  o.instr = sse("600000");
  o.instr_str = "600000.SHSE";
  o.exch_time = kTime;
  o.index_seq = 991;
  return o;
}

// The phase text and the latest price decide the expected close: "T0" gives 0, "E0" gives the
// latest price, and "E" with no trade, that is latest 0, gives the previous close 20.5.
msg_szse_snapshot szseSnapshot(const char* phase, double latest) {
  msg_szse_snapshot s;
  s.data_timestamp = kTime;
  s.prev_close_px = 20.5;
  s.total_volume_trade = 5000;
  s.total_value_trade = 102500;
  s.security_id = "000001";
  setText(s.trading_phase_code, phase);
  s.latest_price = latest;
  s.open_price = 20.4;
  s.high_price = 20.9;
  s.low_price = 20.1;
  s.bid_stat_total_vol = 31;
  s.ask_stat_total_vol = 32;
  s.limit_up_price = 22.55;
  s.limit_down_price = 18.45;
  s.index_seq = 17;
  for (int i = 0; i < 10; ++i) {
    s.bid[i].price = 20.6 - 0.01 * i;
    s.bid[i].size = 1000 + i;
    s.bid[i].num_orders = 10 + i;
    s.ask[i].price = 20.7 + 0.01 * i;
    s.ask[i].size = 2000 + i;
    s.ask[i].num_orders = 20 + i;
  }
  // Narrowed to 32 bits this keeps only the low word: 2^32 + 5 becomes 5.
  s.bid[9].size = (int64_t(1) << 32) + 5;  // beyond 32 bits: wraps on narrowing
  // -(2^33) is a multiple of 2^32, so the low 32 bits of -(2^33) - 7 read back as -7.
  s.ask[9].num_orders = -(int64_t(1) << 33) - 7;
  return s;
}

msg_qn_snapshot_data szseSnapshotExpected(double latest, double close) {
  msg_qn_snapshot_data o;
  o.prev_close_price = 20.5;
  o.open_price = 20.4;
  o.high_price = 20.9;
  o.low_price = 20.1;
  o.latest_price = latest;
  // The same formulas as the input produce bit-identical doubles, so memcmp can compare the prices
  // exactly.
  for (int i = 0; i < 10; ++i) {
    o.bid[i].price = 20.6 - 0.01 * i;
    o.bid[i].size = 1000 + i;
    o.bid[i].num_orders = 10 + i;
    o.ask[i].price = 20.7 + 0.01 * i;
    o.ask[i].size = 2000 + i;
    o.ask[i].num_orders = 20 + i;
  }
  o.bid[9].size = 5;
  o.ask[9].num_orders = -7;
  o.volume = 5000;
  o.turnover = 102500;
  // Passed in by each case, since the close depends on the trading phase, not on this record
  // alone.
  o.close_price = close;
  o.limit_up = 22.55;
  o.limit_down = 18.45;
  o.total_bid_vol = 31;
  o.total_ask_vol = 32;
  o.instr = szse("000001");
  o.instr_str = "000001.SZSE";
  o.exch_time = kTime;
  o.index_seq = 17;
  return o;
}

TEST(SnapshotDataConverter, MapsFuturesSseAndSzseSnapshots) {
  runCases<SnapshotDataConverter>({
      {"futures quote: one level a side, no order counts", [] { return raw(futuresQuote()); },
       futuresQuoteExpected},
      {"SSE snapshot: ten levels as they are", [] { return raw(sseSnapshot()); }, sseSnapshotExpected},
      {"SZSE snapshot while trading: no close price", [] { return raw(szseSnapshot("T0", 20.8)); },
       [] { return szseSnapshotExpected(20.8, 0); }},
      {"SZSE snapshot after the close: close is the latest price", [] { return raw(szseSnapshot("E0", 20.8)); },
       [] { return szseSnapshotExpected(20.8, 20.8); }},
      {"SZSE snapshot after the close without a trade: close is the previous close",
       [] { return raw(szseSnapshot("E", 0.0)); }, [] { return szseSnapshotExpected(0.0, 20.5); }},
  });
}

TEST(SnapshotDataConverter, ReadsAnEightCharacterSzseCodeWithoutTerminator) {
  // Starts from a trading-phase snapshot; only the code field is changed.
  msg_szse_snapshot s = szseSnapshot("T", 1.0);
  // All eight bytes are filled, so the converter must stop at the field's length instead of
  // looking for a terminator.
  std::memcpy(s.security_id.buf, "00000112", 8);  // no NUL inside the field
  // The byte right behind the code is zero, so a read that runs past the eight bytes stops there.
  s.trading_phase_code[0] = '\0';                 // the byte right behind it
  Raw in = raw(s);
  common::CompactMsg<msg_qn_snapshot_data> out;
  // Output from the lookup of an unfamiliar code is captured and discarded so it does not clutter
  // the test log.
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  SnapshotDataConverter::convert(in.hdr(), in.body(), out, parser());
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  // Compared with the parser's own answer for the eight characters read alone.
  EXPECT_EQ(out.body.instr, szse("00000112"));
}

// A futures quote's prev_open_interest (a double) becomes a 64-bit integer only when one holds
// it; anything else (a damaged record) gives 0 and is reported once per message. The messages are
// built over one another, as the stream builds them, so a 0 must overwrite a held value.
TEST(SnapshotDataConverter, PrevOpenInterestOutsideTheIntegerRangeBecomesZeroAndIsReported) {
  // 2^63 is exactly representable as a double but is one past INT64_MAX.
  const double kTwo63 = 9223372036854775808.0;
  struct Row {
    const char* name;
    double in;
    int64_t out;
    bool held;
  };
  // Doubles just below 2^63 are spaced 1024 apart, so the largest one below is 2^63 - 1024 =
  // 9223372036854774784 and is held. -2^63 is INT64_MIN exactly; the next double below it, -2^63 -
  // 2048, is not.
  const Row rows[] = {
      {"in range, truncated toward zero", 1234.9, 1234, true},
      {"damaged: 7.8e180", 7.8e180, 0, false},
      {"negative in range", -17.5, -17, true},
      {"2^63 itself", kTwo63, 0, false},
      {"largest double below 2^63", std::nextafter(kTwo63, 0.0), 9223372036854774784, true},
      {"-2^63 itself", -kTwo63, INT64_MIN, true},
      {"below -2^63", std::nextafter(-kTwo63, -1e300), 0, false},
      {"minus infinity", -HUGE_VAL, 0, false},
      {"not a number", std::nan(""), 0, false},
      {"in range again", 5000.0, 5000, true},
  };
  // One output slot shared by every row, so each conversion writes over the previous row's
  // message.
  common::CompactMsg<msg_qn_snapshot_data> out;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    msg_shfe_qd q = futuresQuote();
    q.prev_open_interest = r.in;
    Raw in = raw(q);
    // A fresh code cache and report per row, so a report seen here comes from this row's
    // conversion alone.
    ExchCodeCache codes(parser());
    UnheldValue unheld;
    // This overload takes the cache and a place to report an unheld value; it still reports the
    // message as produced.
    ASSERT_TRUE(SnapshotDataConverter::convert(in.hdr(), in.body(), out, codes, &unheld));
    EXPECT_EQ(out.body.prev_open_interest, r.out);
    EXPECT_EQ(out.body.open_interest, q.open_interest);
    if (r.held) {
      EXPECT_EQ(unheld.field, nullptr);
    } else {
      ASSERT_NE(unheld.field, nullptr);
      EXPECT_STREQ(unheld.field, "prev_open_interest");
      // NaN never compares equal to itself, so a NaN input is checked with isnan instead.
      EXPECT_TRUE(std::isnan(r.in) ? std::isnan(unheld.value) : unheld.value == r.in);
    }
    // Without a place to report, the value is still not converted.
    common::CompactMsg<msg_qn_snapshot_data> plain;
    // The overload without a report gives the same 0 or truncated value.
    ASSERT_TRUE(SnapshotDataConverter::convert(in.hdr(), in.body(), plain, parser()));
    EXPECT_EQ(plain.body.prev_open_interest, r.out);
  }
}

// ---- 309 ----

TEST(SnapshotDataOlistConverter, MapsSseAndSzseOrderQueues) {
  runCases<SnapshotDataOlistConverter>({
      {"SSE order queues element by element",
       [] {
         msg_shse_direct_snapshot_olist s;
         s.data_timestamp = kTime;
         s.shse_code = 600036;
         s.index_seq = 5;
         // Two prices and two queue lengths; the second count of 50 matches the 50 entries filled
         // on each side.
         s.prices = {{10.5, 10.6}};
         s.num_order_queues = {{3, 50}};
         for (int i = 0; i < 50; ++i) {
           // Bids count up from 1 and asks down from -1, so a shifted or swapped element shows up
           // in the comparison.
           s.bid_olist[i] = i + 1;
           s.ask_olist[i] = -(i + 1);
         }
         return raw(s);
       },
       [] {
         msg_qn_snapshot_data_olist o;
         for (int i = 0; i < 50; ++i) {
           o.bid_olist[i] = i + 1;
           o.ask_olist[i] = -(i + 1);
         }
         o.prices = {{10.5, 10.6}};
         o.num_order_queues = {{3, 50}};
         o.instr = sse("600036");
         o.instr_str = "600036.SHSE";
         o.exch_time = kTime;
         o.index_seq = 5;
         return o;
       }},
      {"SZSE order queues narrowed to 32 bits",
       [] {
         msg_szse_snapshot_olist s;
         s.data_timestamp = kTime;
         s.security_id = "300750";
         s.index_seq = 6;
         s.prices = {{180.1, 180.2}};
         s.num_order_queues = {{2, 1}};
         s.bid_olist[0] = 100;
         // 2^32 + 9 keeps only its low word, 9, when narrowed to 32 bits.
         s.bid_olist[1] = (int64_t(1) << 32) + 9;
         s.ask_olist[0] = -300;
         return raw(s);
       },
       [] {
         msg_qn_snapshot_data_olist o;
         o.bid_olist[0] = 100;
         o.bid_olist[1] = 9;
         o.ask_olist[0] = -300;
         o.prices = {{180.1, 180.2}};
         o.num_order_queues = {{2, 1}};
         o.instr = szse("300750");
         o.instr_str = "300750.SZSE";
         o.exch_time = kTime;
         o.index_seq = 6;
         return o;
       }},
  });
}

// ---- 310 ----

msg_shse_market_tbt sseOrder(char type, const char* bsflag) {
  // Record type and buy or sell flag vary per case; the expected side maps 'A' and 'D' through
  // unchanged, any other type to 'N', "B" to BUY, "S" to SELL, and anything else, empty included,
  // to DIR_INVALID.
  msg_shse_market_tbt m;
  m.shse_code = 600000;
  m.order_time = kTime;
  m.order_type = type;
  m.order_no = 881;
  m.order_price = 10.25;
  m.balance = 300;
  setText(m.order_bsflag, bsflag);
  return m;
}

msg_qn_market_tbt sseOrderExpected(char type, dir_t side) {
  msg_qn_market_tbt o;
  o.order_price = 10.25;
  o.order_qty = 300;
  o.order_no = 881;
  o.side = side;
  o.order_type = type;
  // Every SSE order in these cases expects price type '2', whatever its record type.
  o.price_type = '2';
  o.instr = sse("600000");
  o.instr_str = "600000.SHSE";
  o.transact_time = kTime;
  return o;
}

// Side '1' maps to BUY, '2' to SELL, 'G' to BORROW and 'F' to LEND, anything else to DIR_INVALID;
// order types '1', '2' and 'U' pass through, '3' becomes 'N'.
msg_szse_market_tbt szseOrder(char side, char type) {
  msg_szse_market_tbt m;
  m.appl_seq_num = 5501;
  m.price = 8.88;
  m.order_qty = 1200;
  m.transact_time = kTime;
  m.security_id = "000002";
  m.side[0] = side;
  m.order_type[0] = type;
  return m;
}

msg_qn_market_tbt szseOrderExpected(dir_t side, char priceType) {
  msg_qn_market_tbt o;
  o.order_price = 8.88;
  o.order_qty = 1200;
  // The order number is the record's appl_seq_num; every new SZSE order expects order type 'A'.
  o.order_no = 5501;
  o.side = side;
  o.order_type = 'A';
  o.price_type = priceType;
  o.instr = szse("000002");
  o.instr_str = "000002.SZSE";
  o.transact_time = kTime;
  return o;
}

// The exec type chooses the stream: '4' is a cancel that only MarketTbtConverter produces, 'F' a
// trade that only TickTbtConverter produces, though both converters take this record type.
msg_szse_tick_tbt szseTick(char execType) {
  msg_szse_tick_tbt m;
  m.appl_seq_num = 7001;
  m.bid_appl_seq_num = 5501;
  m.offer_appl_seq_num = 5502;
  m.last_price = 8.89;
  m.last_qty = 400;
  m.transact_time = kTime;
  m.security_id = "000002";
  m.exec_type[0] = execType;
  return m;
}

TEST(MarketTbtConverter, MapsOrdersAndCancels) {
  runCases<MarketTbtConverter>({
      {"SSE new buy order", [] { return raw(sseOrder('A', "B")); }, [] { return sseOrderExpected('A', BUY); }},
      {"SSE cancel of a sell order", [] { return raw(sseOrder('D', "S")); },
       [] { return sseOrderExpected('D', SELL); }},
      {"SSE other record type, unknown flag", [] { return raw(sseOrder('S', "X")); },
       [] { return sseOrderExpected('N', DIR_INVALID); }},
      {"SSE empty bs flag", [] { return raw(sseOrder('A', "")); },
       [] { return sseOrderExpected('A', DIR_INVALID); }},
      {"SZSE market buy", [] { return raw(szseOrder('1', '1')); }, [] { return szseOrderExpected(BUY, '1'); }},
      {"SZSE limit sell", [] { return raw(szseOrder('2', '2')); }, [] { return szseOrderExpected(SELL, '2'); }},
      {"SZSE own-best borrow", [] { return raw(szseOrder('G', 'U')); },
       [] { return szseOrderExpected(BORROW, 'U'); }},
      {"SZSE lend of another order type", [] { return raw(szseOrder('F', '3')); },
       [] { return szseOrderExpected(LEND, 'N'); }},
      {"SZSE unknown side", [] { return raw(szseOrder('7', '2')); },
       [] { return szseOrderExpected(DIR_INVALID, '2'); }},
      {"SZSE cancel record: its own number, no side",
       [] { return raw(szseTick('4')); },
       [] {
         // A cancel expects its own sequence number 7001 as order number, last_price and last_qty
         // as price and quantity, no side, type 'D' and price type 'N'.
         msg_qn_market_tbt o;
         o.order_price = 8.89;
         o.order_qty = 400;
         o.order_no = 7001;
         o.side = DIR_INVALID;
         o.order_type = 'D';
         o.price_type = 'N';
         o.instr = szse("000002");
         o.instr_str = "000002.SZSE";
         o.transact_time = kTime;
         return o;
       }},
      {"SZSE trade record belongs to the trade stream", [] { return raw(szseTick('F')); }, nullptr},
  });
}

// ---- 311 ----

TEST(TickTbtConverter, MapsTrades) {
  runCases<TickTbtConverter>({
      {"SSE trade",
       [] {
         msg_shse_transaction_tbt m;
         m.shse_code = 688981;
         m.details.trade_time = kTime;
         m.details.trade_price = 45.67;
         m.details.trade_qty = 2000;
         m.details.trade_buy_no = 11;
         m.details.trade_sell_no = 12;
         m.details.trade_bsflag = 'S';
         // Set only to show it is dropped: the expected message has no such field set.
         m.details.trade_value = 91340;  // not carried over
         return raw(m);
       },
       [] {
         msg_qn_tick_tbt o;
         o.fill_price = 45.67;
         o.fill_qty = 2000;
         o.buy_order_no = 11;
         o.sell_order_no = 12;
         o.bs_flag = 'S';
         o.instr = sse("688981");
         o.instr_str = "688981.SHSE";
         o.transact_time = kTime;
         return o;
       }},
      {"SZSE trade",
       [] { return raw(szseTick('F')); },
       [] {
         msg_qn_tick_tbt o;
         o.fill_price = 8.89;
         o.fill_qty = 400;
         o.buy_order_no = 5501;
         o.sell_order_no = 5502;
         // SZSE trades expect bs flag 'N', since the record carries no flag for it.
         o.bs_flag = 'N';
         o.instr = szse("000002");
         o.instr_str = "000002.SZSE";
         o.transact_time = kTime;
         return o;
       }},
      {"SZSE cancel belongs to the order-event stream", [] { return raw(szseTick('4')); }, nullptr},
  });
}

// ---- shared ----

TEST(Converters, UnexpectedTypeIsLoggedAndProducesNothing) {
  struct Case {
    std::function<bool(const Raw&)> convert;
    const char* text;
  };
  // A futures quote body labelled with a type that is in none of the converters' sourceTypes, so
  // each converter must reject it whatever the bytes hold.
  const Raw wrong = raw(futuresQuote(), MSG_SHSE_TRANSACTION);  // a type no converter handles
  const Case cases[] = {
      {[](const Raw& r) {
         common::CompactMsg<msg_qn_snapshot_data> out;
         return SnapshotDataConverter::convert(r.hdr(), r.body(), out, parser());
       },
       "Unexpected message type shse_transaction in SnapshotDataConverter"},
      {[](const Raw& r) {
         common::CompactMsg<msg_qn_snapshot_data_olist> out;
         return SnapshotDataOlistConverter::convert(r.hdr(), r.body(), out, parser());
       },
       "Unexpected message type shse_transaction in SnapshotDataOlistConverter"},
      {[](const Raw& r) {
         common::CompactMsg<msg_qn_market_tbt> out;
         return MarketTbtConverter::convert(r.hdr(), r.body(), out, parser());
       },
       "Unexpected message type shse_transaction in MarketTbtConverter"},
      {[](const Raw& r) {
         common::CompactMsg<msg_qn_tick_tbt> out;
         return TickTbtConverter::convert(r.hdr(), r.body(), out, parser());
       },
       "Unexpected message type shse_transaction in TickTbtConverter"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    const bool produced = c.convert(wrong);
    EXPECT_FALSE(produced) << c.text;
    // Exactly one log line per converter, naming the type and the converter.
    EXPECT_EQ(qnbt::test::logTexts(testing::internal::GetCapturedStderr()), std::vector<std::string>{c.text});
  }
}

TEST(Converters, SourceTypesAreTheTypesEachStreamSubscribes) {
  using Set = std::unordered_set<mtype_t>;
  // The sets are compared as wholes, so an extra type fails as surely as a missing one.
  // MSG_SZSE_TICK_TBT appears both in the market and the tick stream.
  EXPECT_EQ(SnapshotDataConverter::sourceTypes, (Set{MSG_SHFE_QD, MSG_SZSE_SNAPSHOT, MSG_SHSE_DIRECT_SNAPSHOT}));
  EXPECT_EQ(SnapshotDataOlistConverter::sourceTypes, (Set{MSG_SHSE_DIRECT_SNAPSHOT_OLIST, MSG_SZSE_SNAPSHOT_OLIST}));
  EXPECT_EQ(MarketTbtConverter::sourceTypes, (Set{MSG_SHSE_MARKET_TBT, MSG_SZSE_MARKET_TBT, MSG_SZSE_TICK_TBT}));
  EXPECT_EQ(TickTbtConverter::sourceTypes, (Set{MSG_SHSE_TRANSACTION_TBT, MSG_SZSE_TICK_TBT}));
}

TEST(FieldMapper, SuffixTableHoldsTheSixteenMarkets) {
  // Sixteen rows, UNKNOWN and MAX included; each suffix is the market name with a leading dot.
  const std::pair<mktdest_t, const char*> rows[] = {
      {MKT_UNKNOWN, ".UNKNOWN"}, {MKT_CME, ".CME"},   {MKT_NYMEX, ".NYMEX"}, {MKT_SHFE, ".SHFE"},
      {MKT_CZCE, ".CZCE"},       {MKT_DCE, ".DCE"},   {MKT_CTS, ".CTS"},     {MKT_CFFEX, ".CFFEX"},
      {MKT_KRX, ".KRX"},         {MKT_SHSE, ".SHSE"}, {MKT_SZSE, ".SZSE"},   {MKT_INE, ".INE"},
      {MKT_GFEX, ".GFEX"},       {MKT_HKEX, ".HKEX"}, {MKT_GB, ".GB"},       {MKT_MAX, ".MAX"},
  };
  EXPECT_EQ(FieldMapperBase::kExchSuffixMapper.size(), 16u);
  for (const auto& row : rows) EXPECT_EQ(FieldMapperBase::kExchSuffixMapper.at(row.first), row.second);
  // A value outside the enumerators must be absent; count is used because at() would throw for it.
  EXPECT_EQ(FieldMapperBase::kExchSuffixMapper.count(static_cast<mktdest_t>(25)), 0u);
}

TEST(FieldMapper, ExchangeCodeWithSuffixOverwritesTheWholeField) {
  cstr_array<32> out;
  // Pre-filling with 'x' exposes any byte the mapper leaves unwritten.
  std::memset(out.buf, 'x', sizeof out.buf);
  FieldMapperBase::instrToExchStr(out, cu2402(), parser());
  EXPECT_EQ(out.str(), "cu2402.SHFE");
  // "cu2402.SHFE" has 11 characters, so bytes 11 to 31 must all have been zeroed.
  for (size_t i = 11; i < 32; ++i) EXPECT_EQ(out.buf[i], '\0') << i;
}

// The remembered codes are kept by the whole instrument key: instruments that differ in one field
// only (the symbol, the market, the expiry) each get their own code, however the calls
// interleave, and always the parser's own answer.
TEST(ExchCodeCache, EachInstrumentKeyGetsTheParsersCode) {
  // Each key differs from cu2402 in one field only, so a cache keyed on part of the instrument
  // would hand one of them another's code.
  instrument_t cu2403 = cu2402();
  cu2403.exp = 202403;
  instrument_t cu2402OnIne = cu2402();
  cu2402OnIne.mkt = MKT_INE;
  const instrument_t keys[] = {cu2402(), cu2403, cu2402OnIne, sse("600000"), sse("600004"), szse("000001")};
  ExchCodeCache cache(parser());
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < std::size(keys); ++i) {
      // Because 5 and 6 share no factor, each round visits all six keys, in a shifted order: round
      // 0 takes 0, 5, 4, 3, 2, 1 and round 1 takes 1, 0, 5, 4, 3, 2.
      const instrument_t& key = keys[(i * 5 + size_t(round)) % std::size(keys)];
      cstr_array<32> cached, direct;
      std::memset(cached.buf, 'x', sizeof cached.buf);
      cache.write(cached, key);
      FieldMapperBase::instrToExchStr(direct, key, parser());
      EXPECT_EQ(cached.str(), direct.str()) << "round " << round << " key " << i;
    }
  }
  cstr_array<32> a, b;
  // Written after the loop, when both keys are remembered: same symbol and expiry, different
  // market, different suffix.
  cache.write(a, cu2402());
  cache.write(b, cu2402OnIne);
  EXPECT_EQ(a.str(), "cu2402.SHFE");
  EXPECT_EQ(b.str(), "cu2402.INE");
}

// Past its first sizes the table grows while codes are looked up: several hundred keys, many per
// symbol id, each keeps the parser's own code through the growth, in any order of calls. The
// CZCE year digits in use are part of a CZCE key.
TEST(ExchCodeCache, CodesSurviveGrowthAndManyKeysPerSymbol) {
  // The test table has no CZCE product: zinc's symbol id stands in for one under the CZCE market.
  const uint32_t syms[] = {stringToSym("FUT_SHFE_cu"), stringToSym("FUT_SHFE_al"), stringToSym("FUT_CFFEX_IF"),
                           stringToSym("FUT_SHFE_zn")};
  const mktdest_t markets[] = {MKT_SHFE, MKT_SHFE, MKT_CFFEX, MKT_CZCE};
  // 4 symbols times 10 years times 12 months gives 480 keys, 120 per symbol id.
  std::vector<instrument_t> keys;
  for (size_t k = 0; k < std::size(syms); ++k) {
    for (int year = 2020; year < 2030; ++year) {
      for (int month = 1; month <= 12; ++month) {
        keys.push_back(instrument_t(syms[k], markets[k], PROD_FUTURE, year * 100 + month, 0.0f, RT_NONE, CNY));
      }
    }
  }
  ExchCodeCache cache(parser());
  auto check = [&](const instrument_t& key, const char* what) {
    cstr_array<32> cached, direct;
    cache.write(cached, key);
    FieldMapperBase::instrToExchStr(direct, key, parser());
    ASSERT_EQ(cached.str(), direct.str()) << what << " " << key;
    // The whole buffer is compared, not just the text, so the tail bytes after the terminator must
    // match too.
    ASSERT_EQ(0, std::memcmp(cached.buf, direct.buf, sizeof cached.buf)) << what << " " << key;
  };
  for (int round = 0; round < 2; ++round) {
    // 7919 is odd and not divisible by 3 or 5, so it shares no factor with 480 and each round
    // visits every key exactly once, in a scattered order.
    for (size_t i = 0; i < keys.size(); ++i) check(keys[(i * 7919 + size_t(round)) % keys.size()], "round");
  }
  const instrument_t sr(stringToSym("FUT_SHFE_zn"), MKT_CZCE, PROD_FUTURE, 202401, 0.0f, RT_NONE, CNY);
  cstr_array<32> three, four;
  // Written while the shared parser uses three year digits.
  cache.write(three, sr);
  // After the switch, a code remembered under three digits must not be handed back.
  parser().setCzceExpiryLen(4);
  cache.write(four, sr);
  check(keys.back(), "four year digits");
  // Restores the shared parser's setting so later tests see three digits again.
  parser().setCzceExpiryLen(3);
  EXPECT_EQ(three.str(), "zn401.CZCE");
  EXPECT_EQ(four.str(), "zn2401.CZCE");
  check(sr, "three year digits again");
}

// A stock found by the code its record carries gets the parser's instrument and code for that
// code, however codes of both exchanges interleave and whether the cache remembers or not: an
// SSE number with high bits set, an eight-byte SZSE code without terminator, and a code the
// parser does not know. A code is six digits: an SSE number past them (whose last six digits are
// a stock's) and a blank one name no stock, as an SZSE code of eight digits and a blank one do.
TEST(ExchCodeCache, StocksByTheirRecordsCodesGetTheParsersAnswers) {
  // Each case gives either an SSE number or an SZSE text; the unused side stays zero or empty.
  struct Case {
    bool shanghai;
    uint64_t number;
    const char* text;
    bool stock;  // whether the code names one
  };
  const Case cases[] = {{true, 600000, "", true},           {false, 0, "000001", true},
                        {true, 600004, "", true},           {true, (7ull << 32) | 600000, "", true},
                        {true, 1600004, "", false},         {false, 0, "00000001", false},
                        {false, 0, "999999", true},         {true, 999999, "", true},
                        {true, 1000000, "", false},         {true, 0, "", false},
                        {false, 0, "", false},              {true, (7ull << 32) | 1600000, "", false}};
  // The cache is run both remembering and not remembering, and both modes must give the same
  // answers.
  for (bool remember : {true, false}) {
    ExchCodeCache cache(parser(), remember);
    // The second round finds every code already seen, so remembered entries are checked against
    // the parser too.
    for (int round = 0; round < 2; ++round) {
      for (const Case& c : cases) {
        cstr_array<8> id;
        // An eight-character text fills the whole field and leaves no terminator; a blank one
        // leaves it all zero.
        std::memset(id.buf, 0, sizeof id.buf);
        std::memcpy(id.buf, c.text, std::strlen(c.text));
        // The expected instrument comes from the free lookup functions with the same parser, not
        // from a fixed table.
        const instrument_t want = c.shanghai ? shseInstrument(c.number, parser()) : szseInstrument(id, parser());
        cstr_array<32> wantText;
        FieldMapperBase::instrToExchStr(wantText, want, parser());
        instrument_t got;
        cstr_array<32> text;
        std::memset(text.buf, 'x', sizeof text.buf);
        if (c.shanghai) {
          // Two forms of each lookup: one returns an entry whose instr is checked, the other
          // writes the instrument and its code text into the caller's fields.
          EXPECT_EQ(cache.shse(c.number).instr, want);
          cache.shse(c.number, got, text);
        } else {
          EXPECT_EQ(cache.szse(id).instr, want);
          cache.szse(id, got, text);
        }
        const std::string what = std::to_string(c.number) + " " + c.text + (remember ? " remembered" : "");
        // A code names a stock exactly when the parser's instrument has a nonzero symbol id.
        EXPECT_EQ(c.stock, want.sym != 0) << what;
        EXPECT_EQ(got, want) << what;
        EXPECT_EQ(0, std::memcmp(text.buf, wantText.buf, sizeof text.buf)) << what;
      }
    }
  }
  // A cache built with its default remember setting must agree with the parser's exchId2Instr for
  // the same code.
  EXPECT_EQ(ExchCodeCache(parser()).shse(600000).instr, sse("600000"));
}

}  // namespace
}  // namespace backtest
}  // namespace qn
