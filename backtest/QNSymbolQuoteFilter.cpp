#include "backtest/QNSymbolQuoteFilter.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "QNBasic/QNLog.h"
#include "QNBasic/QNMType.h"
#include "QNBasic/QNMessage.h"
#include "backtest/backtest_autogen.h"

namespace qn {
namespace backtest {

namespace {

constexpr std::size_t kHeaderSize = sizeof(message_hdr_t);
// Where the quote types carry their instrument, from the start of the body.
constexpr std::size_t kShfeQdInstrOffset = offsetof(msg_shfe_qd, instr);
constexpr std::size_t kSnapshotInstrOffset = offsetof(msg_qn_snapshot_data, instr);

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

const char* QNSymbolQuoteFilter::filter(const char* record) {
  const uint32_t mtype = loadU32(record + offsetof(message_hdr_t, mtype));
  std::size_t instrOffset;
  if (mtype == MSG_SHFE_QD) {
    instrOffset = kShfeQdInstrOffset;
  } else if (mtype == MSG_QN_SNAPSHOT_DATA) {
    instrOffset = kSnapshotInstrOffset;
  } else {
    return record;
  }
  const uint32_t size = loadU32(record + offsetof(message_hdr_t, size));
  if (size < instrOffset + sizeof(qn::instrument_t)) {
    // The instrument would lie past the record's end, in bytes of whatever follows it.
    QN_LOG_ERROR("market data record too short for its instrument, dropped. mtype: "
                 << mtype << " size: " << size);
    return nullptr;
  }
  qn::instrument_t instrument;
  std::memcpy(&instrument, record + kHeaderSize + instrOffset, sizeof(instrument));
  const std::size_t length = kHeaderSize + size;
  if (const qn::instrument_t* label = contracts_.labelFor(instrument)) {
    contracts_.onMarketData(record, length, kHeaderSize + instrOffset, *label);
  }
  if (!filterInstrument_ || filter_.count(instrument) != 0) return record;
  if (contracts_.pending()) return contracts_.takeCopy();
  return nullptr;
}

}  // namespace backtest
}  // namespace qn
