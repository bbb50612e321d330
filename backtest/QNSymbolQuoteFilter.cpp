#include "backtest/QNSymbolQuoteFilter.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "QNBasic/QNLog.h"
#include "QNBasic/QNMType.h"
#include "QNBasic/QNMessage.h"
#include "backtest/backtest_autogen.h"
#include "dfview/RecordScan.h"

namespace qn {
namespace backtest {

namespace {

constexpr std::size_t kHeaderSize = sizeof(message_hdr_t);
// Where the quote types carry their instrument, from the start of the body.
constexpr std::size_t kShfeQdInstrOffset = offsetof(msg_shfe_qd, instr);
constexpr std::size_t kSnapshotInstrOffset = offsetof(msg_qn_snapshot_data, instr);
// What the filter reads of a record lies in the bytes the record's scan fetches ahead of its turn
// (an SSE record's code is the first field of its body).
static_assert(kHeaderSize + kShfeQdInstrOffset + sizeof(qn::instrument_t) <= qn::detail::kCheckedAhead &&
                  kHeaderSize + offsetof(msg_szse_market_tbt, security_id) + 8 <= qn::detail::kCheckedAhead &&
                  kHeaderSize + offsetof(msg_szse_tick_tbt, security_id) + 8 <= qn::detail::kCheckedAhead,
              "the quote's instrument and the stock record's code are fetched ahead with the header");

inline uint32_t loadU32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

}  // namespace

QNSymbolQuoteFilter::QNSymbolQuoteFilter(std::shared_ptr<ActiveContractManager> mainContracts,
                                         const std::set<qn::instrument_t>& instruments,
                                         bool filterInstrument)
    : filterInstrument_(filterInstrument), contracts_(std::move(mainContracts)) {
  if (!instruments.empty()) symbolId_ = instruments.begin()->sym;
  for (const qn::instrument_t& instrument : instruments) {
    if (instrument.prod == qn::PROD_FUTURE) {
      const unsigned rest = static_cast<unsigned>(instrument.exp) % 1000;
      if (rest == 999) {
        contracts_.continuousMain = instrument;
        continue;
      }
      if (rest == 998) {
        contracts_.continuousSecond = instrument;
        continue;
      }
    }
    filter_.insert(instrument);
  }
}

// The body size of the exchange records that the converters, bar builders and execution models
// read as whole structs; 0 for the others. A damaged record with a shorter body would be read past
// its end, in bytes of whatever follows it.
namespace {
std::size_t wholeBody(uint32_t mtype) {
  switch (mtype) {
    case MSG_SHFE_QD: return sizeof(msg_shfe_qd);
    case MSG_QN_SNAPSHOT_DATA: return sizeof(msg_qn_snapshot_data);
    case MSG_SHSE_DIRECT_SNAPSHOT: return sizeof(msg_shse_direct_snapshot);
    case MSG_SHSE_MARKET_TBT: return sizeof(msg_shse_market_tbt);
    case MSG_SHSE_TRANSACTION_TBT: return sizeof(msg_shse_transaction_tbt);
    case MSG_SZSE_SNAPSHOT: return sizeof(msg_szse_snapshot);
    case MSG_SZSE_MARKET_TBT: return sizeof(msg_szse_market_tbt);
    case MSG_SZSE_TICK_TBT: return sizeof(msg_szse_tick_tbt);
    default: return 0;
  }
}

// Where a record of type `mtype` carries its instrument, from the start of its body; false for
// the types that carry none.
inline bool instrumentOffset(uint32_t mtype, std::size_t* offset) {
  if (mtype == MSG_SHFE_QD) {
    *offset = kShfeQdInstrOffset;
  } else if (mtype == MSG_QN_SNAPSHOT_DATA) {
    *offset = kSnapshotInstrOffset;
  } else {
    return false;
  }
  return true;
}

// ", in <file>" when the file is named.
std::string inFile(const std::string& file) {
  return file.empty() ? std::string() : ", in " + file;
}

// A record dropped for its length, kept out of filter()'s way: its line comes from sayDropped().
__attribute__((noinline, cold)) const char* droppedForLength(uint32_t* named) {
  *named = QNSymbolQuoteFilter::kDroppedForLength;
  return nullptr;
}

// The end of the body of a quote or snapshot type that holds its instrument; 0 for another type.
std::size_t instrumentEnd(uint32_t mtype) {
  return mtype == MSG_SHFE_QD           ? kShfeQdInstrOffset + sizeof(qn::instrument_t)
         : mtype == MSG_QN_SNAPSHOT_DATA ? kSnapshotInstrOffset + sizeof(qn::instrument_t)
                                         : 0;
}

}  // namespace

bool QNSymbolQuoteFilter::namesOwnSymbol(const char* record, uint32_t* named) const {
  if (!ownSymbol(record, named)) return false;
  const uint32_t mtype = loadU32(record + offsetof(message_hdr_t, mtype));
  if (checkCodes_) {
    uint64_t code;
    const StockCodeIndex::Exchange exchange = StockCodeIndex::codeOf(
        mtype, record + kHeaderSize, loadU32(record + offsetof(message_hdr_t, size)), &code);
    if (exchange != StockCodeIndex::kNoExchange) {
      const uint32_t sym = symbolOf(exchange, code);
      if (sym != symbolId_ && sym != 0) {
        *named = sym;
        return false;
      }
    }
  }
  std::size_t instrOffset;
  if (!instrumentOffset(mtype, &instrOffset)) return true;
  if (loadU32(record + offsetof(message_hdr_t, size)) < instrOffset + sizeof(qn::instrument_t)) return true;
  qn::instrument_t instrument;
  std::memcpy(&instrument, record + kHeaderSize + instrOffset, sizeof(instrument));
  if (instrument.sym == symbolId_ || instrument.sym == 0 || symbolId_ == 0) return true;
  *named = instrument.sym;
  return false;
}

const char* QNSymbolQuoteFilter::filter(const char* record, uint32_t* named) {
  const uint32_t mtype = loadU32(record + offsetof(message_hdr_t, mtype));
  const uint32_t size = loadU32(record + offsetof(message_hdr_t, size));
  // Nearly every record is a whole quote or snapshot: its body holds its instrument, and none of
  // the checks on shorter bodies below applies.
  if (mtype == MSG_SHFE_QD && size >= sizeof(msg_shfe_qd)) return ofInstrument(record, size, kShfeQdInstrOffset, named);
  if (mtype == MSG_QN_SNAPSHOT_DATA && size >= sizeof(msg_qn_snapshot_data)) {
    return ofInstrument(record, size, kSnapshotInstrOffset, named);
  }
  const std::size_t whole = wholeBody(mtype);
  if (whole != 0) {
    // Too short for the instrument has its own line (see sayDropped).
    if (size < whole && size >= instrumentEnd(mtype)) return droppedForLength(named);
  }
  // A stock record goes by its code: one under another stock's would reach that stock's messages
  // and no book.
  if (checkCodes_ && namesOtherStock(mtype, record, size, named)) return nullptr;
  std::size_t instrOffset;
  if (!instrumentOffset(mtype, &instrOffset)) return record;
  if (size < instrOffset + sizeof(qn::instrument_t)) return droppedForLength(named);
  return ofInstrument(record, size, instrOffset, named);
}

void QNSymbolQuoteFilter::sayDropped(const char* record, const std::string& file) {
  const uint32_t mtype = loadU32(record + offsetof(message_hdr_t, mtype));
  const uint32_t size = loadU32(record + offsetof(message_hdr_t, size));
  const std::size_t whole = wholeBody(mtype);
  if (whole != 0 && size < whole && size >= instrumentEnd(mtype)) {
    QN_LOG_ERROR("market data record shorter than the body of its type, dropped. mtype: "
                 << mtype << " size: " << size << ", a whole body is " << whole << " bytes" << inFile(file));
    return;
  }
  // The instrument would lie past the record's end, in bytes of whatever follows it.
  QN_LOG_ERROR("market data record too short for its instrument, dropped. mtype: " << mtype << " size: " << size
                                                                                     << inFile(file));
}

inline bool QNSymbolQuoteFilter::namesOtherStock(uint32_t mtype, const char* record, uint32_t size,
                                                 uint32_t* named) {
  uint64_t code;
  const StockCodeIndex::Exchange exchange = StockCodeIndex::codeOf(mtype, record + kHeaderSize, size, &code);
  if (exchange == StockCodeIndex::kNoExchange) return false;
  if (__builtin_expect(exchange == ownExchange_ && code == ownCode_, 1)) return false;
  return namesOtherStockByCode(exchange, code, named);
}

bool QNSymbolQuoteFilter::namesOtherStockByCode(StockCodeIndex::Exchange exchange, uint64_t code, uint32_t* named) {
  const uint32_t sym = symbolOf(exchange, code);
  if (sym == symbolId_) {
    ownExchange_ = exchange;
    ownCode_ = code;
    return false;
  }
  if (sym == 0) return false;  // names no stock
  *named = sym;
  return true;
}

inline const char* QNSymbolQuoteFilter::ofInstrument(const char* record, uint32_t size, std::size_t instrOffset,
                                                     uint32_t* named) {
  const char* at = record + kHeaderSize + instrOffset;
  const uint32_t sym = loadU32(at + offsetof(qn::instrument_t, sym));
  if (__builtin_expect(sym != symbolId_, 0) && sym != 0 && symbolId_ != 0) {
    *named = sym;
    return nullptr;
  }
  // The instrument itself only for a group that tracks a continuous contract or filters.
  if (!contracts_.tracking() && !filterInstrument_) return record;
  qn::instrument_t instrument;
  std::memcpy(&instrument, at, sizeof(instrument));
  if (const qn::instrument_t* label = contracts_.labelFor(instrument)) {
    contracts_.onMarketData(record, kHeaderSize + size, kHeaderSize + instrOffset, *label);
  }
  if (!filterInstrument_ || filter_.count(instrument) != 0) return record;
  if (contracts_.pending()) return contracts_.takeCopy();
  return nullptr;
}

}  // namespace backtest
}  // namespace qn
