// What each reader of stock records makes of the exchange code a record carries: the converters
// to the exchange-neutral messages, the bar router and the reader's quote filter must all give a
// code the same instrument (the parser's), whatever else the code's bytes hold.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "QNBasic/QNDate.h"
#include "QNBasic/QNMessage.h"
#include "backtest/KlineRouter.h"
#include "backtest/QNSymbolQuoteFilter.h"
#include "backtest/StockCodeIndex.h"
#include "backtest/UnifiedMessageConverters.h"

namespace qn {
namespace backtest {
namespace {

ChinaInstrParser& parser() {
  static ChinaInstrParser p(date_t(20240103, date_t::LOCAL));
  return p;
}

const uint64_t kSseField = (7ull << 32) | 600000;
const char kSzseField[8] = {'0', '0', '0', '0', '0', '1', 0, 'Z'};

template <typename Body>
std::vector<char> record(const Body& body, uint32_t symbol = 0) {
  std::vector<char> bytes(sizeof(message_hdr_t) + sizeof(Body));
  message_hdr_t hdr(0, 0, Body::kMType, timeval_t::make_time(20240103, 10, 0, 0), sizeof(Body), 0);
  hdr.symbol = symbol;
  std::memcpy(bytes.data(), &hdr, sizeof hdr);
  std::memcpy(bytes.data() + sizeof hdr, &body, sizeof body);
  return bytes;
}

struct Code {
  const char* what;
  bool shanghai;
  uint64_t number;    // SSE's shse_code
  char text[8];       // SZSE's security_id, all eight bytes
  const char* asked;  // the code as the parser is asked for it
  bool stock;         // whether the code names a stock
};

// SSE numbers with high bits set and past six digits, SZSE codes of eight bytes without a
// terminator and with bytes after it, blank codes and codes no stock has. An exchange code has
// six digits: an SSE number of more is damaged and names no stock (its last six digits are
// another stock's), nor does a blank one, as a blank SZSE code names none.
const Code kCodes[] = {
    {"sse 600000", true, 600000, {}, "600000", true},
    {"sse 600000 with high bits", true, (7ull << 32) | 600000, {}, "600000", true},
    {"sse 600004", true, 600004, {}, "600004", true},
    {"sse 000001", true, 1, {}, "000001", true},
    {"sse seven digits", true, 1600004, {}, "1600004", false},
    {"sse seven digits ending in zeros", true, 1000000, {}, "1000000", false},
    {"sse ten digits with high bits", true, (1ull << 32) | 4294967295u, {}, "4294967295", false},
    {"sse blank", true, 0, {}, "0", false},
    {"sse blank with high bits", true, 7ull << 32, {}, "0", false},
    {"sse unknown", true, 999999, {}, "999999", true},
    {"szse 000001", false, 0, {'0', '0', '0', '0', '0', '1'}, "000001", true},
    {"szse 000001 with bytes after its end", false, 0, {'0', '0', '0', '0', '0', '1', 0, 'Z'}, "000001", true},
    {"szse eight bytes", false, 0, {'0', '0', '0', '0', '0', '0', '0', '1'}, "00000001", false},
    {"szse blank", false, 0, {}, "", false},
    {"szse unknown", false, 0, {'9', '9', '9', '9', '9', '9'}, "999999", true},
};

// The parser's instrument of the code as written out in full.
instrument_t asked(const Code& c) { return parser().exchId2Instr(c.asked, c.shanghai ? MKT_SHSE : MKT_SZSE); }

std::vector<char> snapshotOf(const Code& c, uint32_t symbol = 0) {
  if (c.shanghai) {
    msg_shse_direct_snapshot s;
    std::memset(static_cast<void*>(&s), 0, sizeof s);
    s.shse_code = c.number;
    return record(s, symbol);
  }
  msg_szse_snapshot s;
  std::memset(static_cast<void*>(&s), 0, sizeof s);
  std::memcpy(s.security_id.buf, c.text, sizeof c.text);
  return record(s, symbol);
}

TEST(StockCodeAnswers, EveryReaderGivesACodeTheParsersInstrument) {
  ExchCodeCache converting(parser());
  StockCodeIndex bars(parser());
  for (int round = 0; round < 2; ++round) {
    for (const Code& c : kCodes) {
      const instrument_t want = asked(c);
      ASSERT_EQ(c.stock, want.sym != 0) << c.what;
      cstr_array<32> wantText;
      FieldMapperBase::instrToExchStr(wantText, want, parser());
      const std::vector<char> msg = snapshotOf(c);
      const auto* hdr = reinterpret_cast<const message_hdr_t*>(msg.data());
      const char* body = msg.data() + sizeof(message_hdr_t);

      uint64_t code = 0;
      const StockCodeIndex::Exchange exchange = StockCodeIndex::codeOf(hdr->mtype, body, hdr->size, &code);
      EXPECT_EQ(StockCodeIndex::parse(exchange, code, parser()), want) << c.what;

      common::CompactMsg<msg_qn_snapshot_data> out;
      std::memset(static_cast<void*>(&out), 0, sizeof out);
      ASSERT_TRUE(SnapshotDataConverter::convert(hdr, body, out, converting)) << c.what;
      EXPECT_EQ(out.body.instr, want) << c.what;
      EXPECT_EQ(0, std::memcmp(out.body.instr_str.buf, wantText.buf, sizeof wantText.buf)) << c.what;
      std::memset(static_cast<void*>(&out), 0, sizeof out);
      ASSERT_TRUE(SnapshotDataConverter::convert(hdr, body, out, parser())) << c.what;
      EXPECT_EQ(out.body.instr, want) << c.what;

      KlineRecord r;
      ASSERT_TRUE(readKlineRecord(msg.data(), bars, r)) << c.what;
      EXPECT_EQ(r.instr, want) << c.what;
      ASSERT_TRUE(readKlineRecord(msg.data(), parser(), r)) << c.what;
      EXPECT_EQ(r.instr, want) << c.what;
    }
  }
}

// The filter of 600000's file takes a record under another stock's code for a record of that
// stock. The parser gives every six-digit code a stock (SSE's 999999 too); a code that names none
// (blank, or past six digits: a damaged SSE number whose last six digits are 600000's or another
// stock's, an SZSE code of eight digits) says nothing, and the record stays.
TEST(StockCodeAnswers, TheFileFilterNamesTheOtherStockOfACode) {
  const instrument_t own = parser().exchId2Instr("600000", MKT_SHSE);
  struct Want {
    const char* what;
    bool kept;
    instrument_t named;
  };
  const Want wants[] = {
      {"sse 600000", true, {}},
      {"sse 600000 with high bits", true, {}},
      {"sse 600004", false, parser().exchId2Instr("600004", MKT_SHSE)},
      {"sse 000001", false, parser().exchId2Instr("000001", MKT_SHSE)},
      {"sse seven digits", true, {}},
      {"sse seven digits ending in zeros", true, {}},
      {"sse ten digits with high bits", true, {}},
      {"sse blank", true, {}},
      {"sse blank with high bits", true, {}},
      {"sse unknown", false, parser().exchId2Instr("999999", MKT_SHSE)},
      {"szse 000001", false, parser().exchId2Instr("000001", MKT_SZSE)},
      {"szse 000001 with bytes after its end", false, parser().exchId2Instr("000001", MKT_SZSE)},
      {"szse eight bytes", true, {}},
      {"szse blank", true, {}},
      {"szse unknown", false, parser().exchId2Instr("999999", MKT_SZSE)},
  };
  ASSERT_EQ(sizeof wants / sizeof wants[0], sizeof kCodes / sizeof kCodes[0]);
  QNSymbolQuoteFilter filter(nullptr, std::set<instrument_t>{own}, false);
  filter.checkStockCodes(&parser());
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < sizeof kCodes / sizeof kCodes[0]; ++i) {
      const Code& c = kCodes[i];
      const Want& w = wants[i];
      ASSERT_STREQ(c.what, w.what);
      const uint32_t wantNamed = w.kept ? 12345u : w.named.sym;
      ASSERT_TRUE(w.kept || wantNamed != 0) << c.what;
      std::vector<char> msg = snapshotOf(c);
      uint32_t named = 12345;
      EXPECT_EQ(w.kept, filter.namesOwnSymbol(msg.data(), &named)) << c.what;
      EXPECT_EQ(wantNamed, named) << c.what;
      named = 12345;
      EXPECT_EQ(w.kept, filter.filter(msg.data(), &named) == msg.data()) << c.what;
      EXPECT_EQ(wantNamed, named) << c.what;
    }
  }
}


// Every stock record type gives its exchange and the number of its code; a body shorter than its
// type's, and a record of another type, give none and leave the code alone.
template <typename Body, StockCodeIndex::Exchange exchange>
void expectCodeOf(uint64_t want) {
  Body body;
  if constexpr (exchange == StockCodeIndex::kShse) {
    body.shse_code = kSseField;
  } else {
    std::memcpy(body.security_id.buf, kSzseField, sizeof kSzseField);
  }
  const char* bytes = reinterpret_cast<const char*>(&body);
  uint64_t code = 1;
  EXPECT_EQ(exchange, StockCodeIndex::codeOf(Body::kMType, bytes, sizeof body, &code)) << Body::kMType;
  EXPECT_EQ(want, code) << Body::kMType;
  code = 1;
  EXPECT_EQ(StockCodeIndex::kNoExchange, StockCodeIndex::codeOf(Body::kMType, bytes, sizeof body - 1, &code));
  EXPECT_EQ(1u, code) << Body::kMType;
}

TEST(StockCodeIndex, EachStockRecordTypeGivesItsCode) {
  const uint64_t sse = 600000;  // the high bits of the field are no part of the code
  uint64_t szse;
  std::memcpy(&szse, kSzseField, sizeof szse);
  expectCodeOf<msg_shse_market_tbt, StockCodeIndex::kShse>(sse);
  expectCodeOf<msg_shse_transaction_tbt, StockCodeIndex::kShse>(sse);
  expectCodeOf<msg_shse_direct_snapshot, StockCodeIndex::kShse>(sse);
  expectCodeOf<msg_shse_direct_snapshot_olist, StockCodeIndex::kShse>(sse);
  expectCodeOf<msg_szse_market_tbt, StockCodeIndex::kSzse>(szse);
  expectCodeOf<msg_szse_tick_tbt, StockCodeIndex::kSzse>(szse);
  expectCodeOf<msg_szse_snapshot, StockCodeIndex::kSzse>(szse);
  expectCodeOf<msg_szse_snapshot_olist, StockCodeIndex::kSzse>(szse);
  msg_shfe_qd quote;
  std::memset(static_cast<void*>(&quote), 0, sizeof quote);
  uint64_t code = 1;
  EXPECT_EQ(StockCodeIndex::kNoExchange,
            StockCodeIndex::codeOf(MSG_SHFE_QD, reinterpret_cast<const char*>(&quote), sizeof quote, &code));
  EXPECT_EQ(1u, code);
}

// A memo answers only the index and the exchange that wrote it, and only the very code: streams
// of one stock, streams whose stock changes, two indexes over one set of memos, an SZSE code whose
// eight bytes read as the number of an SSE stock, and indexes growing while memos hold answers.
TEST(StockCodeIndex, MemosAnswerOnlyTheirOwnIndexExchangeAndCode) {
  struct Ask {
    bool shanghai;
    uint64_t code;  // SSE's shse_code, or SZSE's eight bytes
  };
  std::vector<Ask> asks;
  for (const Code& c : kCodes) {
    uint64_t text;
    std::memcpy(&text, c.text, sizeof text);
    asks.push_back({c.shanghai, c.shanghai ? c.number : text});
  }
  asks.push_back({false, 600000});  // bytes c0 27 09 00 ...: SSE 600000's number, as an SZSE code
  asks.push_back({false, 600004});
  for (unsigned n = 600010; n < 600400; n += 3) asks.push_back({true, n});  // grows the tables

  StockCodeIndex first(parser());
  StockCodeIndex second(parser());
  std::vector<StreamMemo> memos(4);
  std::vector<size_t> last(memos.size(), 0);  // by memo: what it asked before
  std::mt19937 random(59);
  for (int step = 0; step < 4000; ++step) {
    // Mostly one stream asking the code it asked before, as a file of one stock does.
    const size_t m = random() % memos.size();
    StreamMemo& memo = memos[m];
    if (random() % 4 == 0) last[m] = random() % asks.size();
    const Ask& a = asks[last[m]];
    StockCodeIndex& index = random() % 2 ? first : second;
    const StockCodeIndex::Exchange exchange = a.shanghai ? StockCodeIndex::kShse : StockCodeIndex::kSzse;
    const instrument_t want = StockCodeIndex::parse(exchange, a.shanghai ? StockCodeIndex::shseCode(a.code) : a.code,
                                                    parser());
    cstr_array<32> wantText;
    FieldMapperBase::instrToExchStr(wantText, want, parser());
    instrument_t instr;
    cstr_array<32> text;
    if (a.shanghai) {
      index.shse(a.code, memo, instr, text);
    } else {
      cstr_array<8> securityId;
      std::memcpy(securityId.buf, &a.code, sizeof securityId.buf);
      index.szse(securityId, memo, instr, text);
    }
    ASSERT_EQ(instr, want) << "step " << step << " code " << a.code;
    ASSERT_EQ(0, std::memcmp(text.buf, wantText.buf, sizeof text.buf)) << "step " << step << " code " << a.code;
  }
}

}  // namespace
}  // namespace backtest
}  // namespace qn
