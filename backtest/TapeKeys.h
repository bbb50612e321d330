// qn::backtest::TapeKeys: the keys under which the tick models take the four tick-by-tick types
// (991, 986, 948, 949) from their dispatches, one key a model's instrument, numbered from 1 so
// that a dispatch finds a key's consumers at the key itself (see SymbolDispatch::kDense). A
// record's exchange code is resolved to its instrument by the engine's code index and to the key
// of the model made for it, 0 (no one's) for a security without a model; each code is resolved
// once, and again once a new model has come. Shared by the four dispatches, which share the
// ownership of it; it shares the code index and the replay's merge.
//
// A stock's day file carries both of its exchange's types, one stream in the merge: the key of
// the stream's last record, left in the stream's memo (see StreamMemo) under one name for the
// four types, answers its next record without the tables, which miss the cache once the stocks
// outnumber it. A memo another reader holds is left to it; an answer of 0 is never left in one,
// so that a memo never holds an answer a new model changes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "QNBasic/QNInstrument.h"
#include "backtest/DFStreamMemo.h"
#include "backtest/StockCodeIndex.h"
#include "backtest/SymbolIndex.h"

namespace qn {
namespace backtest {

class DFStreamMplex;

class TapeKeys {
 public:
  // Without a merge (null) no record is answered by a memo.
  TapeKeys(std::shared_ptr<StockCodeIndex> stocks, std::shared_ptr<DFStreamMplex> merge);
  TapeKeys(const TapeKeys&) = delete;
  TapeKeys& operator=(const TapeKeys&) = delete;

  // The key of the model of an instrument, made for it when it is new.
  uint32_t keyOf(const instrument_t& instr);

  // The key of the security a code names: kShse's from shse_code, kSzse's from security_id (as
  // StockCodeIndex::shseCode and szseCode make them numbers). The exchange's last code answers
  // first; then `memo` (null for none), when it holds the key of this very code; a memo is left
  // holding the key of a code found otherwise when no other reader holds it.
  uint32_t shse(uint64_t code, StreamMemo* memo) {
    return keyOfCode(shse_, code, memo);
  }
  uint32_t szse(uint64_t code, StreamMemo* memo) {
    return keyOfCode(szse_, code, memo);
  }

  // A dispatch's key function for records of type Body (each of the four types, instantiated
  // beside the merge's memo), with the memo of the stream of the record being delivered.
  template <typename Body>
  static uint32_t shseRecord(void* self, const char* msg);
  template <typename Body>
  static uint32_t szseRecord(void* self, const char* msg);

 private:
  // One exchange's codes: each code's key by its number in the index, the last code asked and its
  // key, and the name its answers go under in a memo.
  struct Codes {
    explicit Codes(StockCodeIndex::Exchange e) : exchange(e) {}
    const StockCodeIndex::Exchange exchange;
    const uint32_t owner = StreamMemo::takeOwner();
    bool haveLast = false;
    uint64_t lastCode = 0;
    uint32_t lastKey = 0;
    CodeIndex index;
    std::vector<uint32_t> keys;
  };

  static bool isLast(const Codes& codes, uint64_t code) { return codes.lastCode == code && codes.haveLast; }
  // The last code answers inline; the rest is out of line, for the callers to stay small.
  uint32_t keyOfCode(Codes& codes, uint64_t code, StreamMemo* memo) {
    return isLast(codes, code) ? codes.lastKey : keyOfOtherCode(codes, code, memo);
  }
  // The same for the record being delivered: its stream's memo is looked for only when the last
  // code does not answer.
  uint32_t keyOfRecordCode(Codes& codes, uint64_t code);
  // Makes the code the exchange's last one, answered by `key`.
  static uint32_t remember(Codes& codes, uint64_t code, uint32_t key) {
    codes.haveLast = true;
    codes.lastCode = code;
    codes.lastKey = key;
    return key;
  }
  // A code other than the last one: answered by the memo, or by the table and left in the memo.
  uint32_t keyOfOtherCode(Codes& codes, uint64_t code, StreamMemo* memo);
  // A code met for the first time.
  uint32_t resolve(Codes& codes, uint64_t code);

  const std::shared_ptr<StockCodeIndex> stocks_;
  const std::shared_ptr<DFStreamMplex> merge_;
  std::map<instrument_t, uint32_t> keys_;
  Codes shse_{StockCodeIndex::kShse};
  Codes szse_{StockCodeIndex::kSzse};
};

}  // namespace backtest
}  // namespace qn
