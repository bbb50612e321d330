/*
 * Maps each tick record's exchange code to the key of the tick model made for its instrument, or
 * to 0 when there is none. A lookup tries the cheapest answer first: the exchange's last code,
 * then the delivering stream's memo, then the exchange's code index, and only then the stock index
 * and the instrument map. That last answer is cached in the code index. keyOf numbers instruments
 * from 1 and clears both exchanges' caches whenever it adds one, so codes once answered 0 are
 * resolved again.
 */
#include "backtest/TapeKeys.h"

#include <utility>

#include "QNBasic/QNMessage.h"
#include "backtest/DFStream.h"
#include "backtest/backtest_autogen.h"

namespace qn {
namespace backtest {

TapeKeys::TapeKeys(std::shared_ptr<StockCodeIndex> stocks, std::shared_ptr<DFStreamMplex> merge)
    : stocks_(std::move(stocks)), merge_(std::move(merge)) {}

uint32_t TapeKeys::keyOf(const instrument_t& instr) {
  // The key is the map's size before the insert plus one, so the first instrument gets 1 and the
  // second 2; an instrument already present keeps its key and leaves the map unchanged.
  const auto made = keys_.emplace(instr, static_cast<uint32_t>(keys_.size() + 1));
  if (made.second) {
    // Codes that named no model may name this one: every code is asked again. Memos hold no
    // such answer.
    for (Codes* codes : {&shse_, &szse_}) {
      codes->index = CodeIndex();
      codes->keys.clear();
      codes->haveLast = false;
    }
  }
  return made.first->second;
}

inline uint32_t TapeKeys::keyOfRecordCode(Codes& codes, uint64_t code) {
  if (isLast(codes, code)) return codes.lastKey;
  StreamMemo* memo = merge_ != nullptr ? merge_->handedOutMemo() : nullptr;
  // The memo's answer inline too: with a few stocks interleaved, most records are answered so.
  if (memo != nullptr && memo->owner == codes.owner && memo->key == code) return remember(codes, code, memo->value);
  return keyOfOtherCode(codes, code, memo);
}

template <typename Body>
uint32_t TapeKeys::shseRecord(void* self, const char* msg) {
  TapeKeys& keys = *static_cast<TapeKeys*>(self);
  // The body follows the header, and its code field is turned into the number the code index uses.
  const Body& body = *reinterpret_cast<const Body*>(msg + sizeof(message_hdr_t));
  return keys.keyOfRecordCode(keys.shse_, StockCodeIndex::shseCode(body.shse_code));
}

template <typename Body>
uint32_t TapeKeys::szseRecord(void* self, const char* msg) {
  TapeKeys& keys = *static_cast<TapeKeys*>(self);
  const Body& body = *reinterpret_cast<const Body*>(msg + sizeof(message_hdr_t));
  return keys.keyOfRecordCode(keys.szse_, StockCodeIndex::szseCode(body.security_id));
}

template uint32_t TapeKeys::shseRecord<msg_shse_market_tbt>(void*, const char*);
template uint32_t TapeKeys::shseRecord<msg_shse_transaction_tbt>(void*, const char*);
template uint32_t TapeKeys::szseRecord<msg_szse_market_tbt>(void*, const char*);
template uint32_t TapeKeys::szseRecord<msg_szse_tick_tbt>(void*, const char*);

uint32_t TapeKeys::keyOfOtherCode(Codes& codes, uint64_t code, StreamMemo* memo) {
  uint32_t key;
  if (memo != nullptr && memo->owner == codes.owner && memo->key == code) {
    key = memo->value;
  } else {
    const int n = codes.index.find(code);
    key = n != CodeIndex::kNone ? codes.keys[size_t(n)] : resolve(codes, code);
    // A 0 answer never goes into a memo, and a memo is written only when it is empty (owner 0) or
    // already held under this exchange's name.
    if (memo != nullptr && key != 0 && (memo->owner == 0 || memo->owner == codes.owner)) {
      memo->owner = codes.owner;
      memo->key = code;
      memo->value = key;
    }
  }
  return remember(codes, code, key);
}

uint32_t TapeKeys::resolve(Codes& codes, uint64_t code) {
  const instrument_t& instr = stocks_->of(codes.exchange, code);
  const auto known = keys_.find(instr);
  const uint32_t key = known != keys_.end() && known->first == instr ? known->second : 0;
  // The index numbers codes in insertion order, so pushing the key next keeps keys[n] matched to
  // find's n.
  codes.index.insert(code);  // numbered codes.keys.size()
  codes.keys.push_back(key);
  return key;
}

}  // namespace backtest
}  // namespace qn
