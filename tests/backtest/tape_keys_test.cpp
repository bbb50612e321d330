// TapeKeys: the key of the tick model a stock record's code names, asked with the memo of the
// record's stream.
#include "backtest/TapeKeys.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "QNBasic/QNDate.h"
#include "backtest/StockCodeIndex.h"

namespace qn {
namespace backtest {
namespace {

ChinaInstrParser& parser() {
  static ChinaInstrParser p(date_t(20240103, date_t::LOCAL));
  return p;
}

uint64_t szseNumber(const char* code) {
  cstr_array<8> id;
  std::memset(id.buf, 0, sizeof id.buf);
  std::memcpy(id.buf, code, std::strlen(code));
  return StockCodeIndex::szseCode(id);
}

instrument_t instrumentOf(bool shanghai, uint64_t code) {
  return StockCodeIndex::parse(shanghai ? StockCodeIndex::kShse : StockCodeIndex::kSzse, code, parser());
}

struct Fixture {
  std::shared_ptr<StockCodeIndex> stocks = std::make_shared<StockCodeIndex>(parser());
  TapeKeys keys{stocks, nullptr};
  uint32_t ask(bool shanghai, uint64_t code, StreamMemo* memo) {
    return shanghai ? keys.shse(code, memo) : keys.szse(code, memo);
  }
};

// What a memo holds after one question the last code does not answer, by what it held before and
// whether the code has a model: the key of a code with a model, unless another reader holds the
// memo; never an answer of 0.
TEST(TapeKeys, LeavesItsOwnAnswersOfAModelInTheMemo) {
  Fixture f;
  const uint64_t withModel = 600000, withoutModel = 600004;
  const uint32_t key = f.keys.keyOf(instrumentOf(true, withModel));
  ASSERT_EQ(1u, key);
  // The memo's owner for Shanghai codes, as a first answer leaves it.
  StreamMemo own;
  ASSERT_EQ(key, f.keys.shse(withModel, &own));
  ASSERT_NE(0u, own.owner);
  const uint32_t owner = own.owner;
  const uint32_t other = StreamMemo::takeOwner();

  struct Case {
    const char* what;
    StreamMemo before;
    uint64_t code;
    uint32_t answer;
    StreamMemo after;
  };
  const Case cases[] = {
      {"empty, a model's code", StreamMemo(), withModel, key, StreamMemo{withModel, owner, key}},
      {"empty, a code without a model", StreamMemo(), withoutModel, 0, StreamMemo()},
      {"ours, of another code", StreamMemo{withoutModel, owner, 7}, withModel, key, StreamMemo{withModel, owner, key}},
      {"ours, of this code", StreamMemo{withModel, owner, key}, withModel, key, StreamMemo{withModel, owner, key}},
      {"another reader's", StreamMemo{withModel, other, 9}, withModel, key, StreamMemo{withModel, other, 9}},
      {"another reader's, a code without a model", StreamMemo{5, other, 9}, withoutModel, 0, StreamMemo{5, other, 9}},
  };
  for (const Case& c : cases) {
    // The record before is another stock's, as the records of many streams take turns: the last
    // code does not answer.
    f.keys.shse(600008, nullptr);
    StreamMemo memo = c.before;
    EXPECT_EQ(c.answer, f.keys.shse(c.code, &memo)) << c.what;
    EXPECT_EQ(c.after.key, memo.key) << c.what;
    EXPECT_EQ(c.after.owner, memo.owner) << c.what;
    EXPECT_EQ(c.after.value, memo.value) << c.what;
  }
  // The Shenzhen codes' answers go under another name: a Shanghai memo of the same number does
  // not answer them.
  StreamMemo memo{withModel, owner, key};
  EXPECT_EQ(0u, f.keys.szse(withModel, &memo));
}

// Codes of both exchanges asked through memos that streams take turns with, some held by another
// reader, some emptied as a stream takes a place, while models come: each answer is the key of the
// model made for the code's instrument, 0 before there is one.
TEST(TapeKeys, AnswersTheKeyOfTheCodesModelWhileModelsCome) {
  Fixture f;
  struct Code {
    bool shanghai;
    uint64_t code;
  };
  std::vector<Code> codes;
  for (uint64_t n = 600000; n < 600200; n += 3) codes.push_back({true, n});
  for (const char* c : {"000001", "000002", "300750", "002594", "000858"}) codes.push_back({false, szseNumber(c)});
  codes.push_back({true, (7ull << 32) | 600003});  // 600003 with high bits: the same stock
  codes.push_back({true, 1600004});                // seven digits: no stock's

  std::map<instrument_t, uint32_t> models;
  std::vector<StreamMemo> memos(6);
  std::vector<size_t> last(memos.size(), 0);
  const uint32_t other = StreamMemo::takeOwner();
  std::mt19937 random(67);
  for (int step = 0; step < 20000; ++step) {
    if (random() % 500 == 0) {
      // A model for a code's instrument, made between two records.
      const Code& c = codes[random() % codes.size()];
      const instrument_t instr = instrumentOf(c.shanghai, c.code);
      const uint32_t key = f.keys.keyOf(instr);
      if (!models.count(instr)) {
        EXPECT_EQ(models.size() + 1, key);
      }
      models.emplace(instr, key);
      ASSERT_EQ(models[instr], key);
    }
    const size_t m = random() % memos.size();
    StreamMemo& memo = memos[m];
    const unsigned what = random() % 16;
    if (what == 0) last[m] = random() % codes.size();     // another stock's file
    if (what == 1) memo = StreamMemo();                     // a stream takes the place
    if (what == 2) memo = StreamMemo{codes[last[m]].code, other, 3};  // another reader answers
    const Code& c = codes[last[m]];
    const auto model = models.find(instrumentOf(c.shanghai, c.code));
    const uint32_t want = model != models.end() ? model->second : 0;
    ASSERT_EQ(want, f.ask(c.shanghai, c.code, random() % 8 ? &memo : nullptr)) << "step " << step << " code " << c.code;
  }
  EXPECT_GT(models.size(), 10u);
}

}  // namespace
}  // namespace backtest
}  // namespace qn
