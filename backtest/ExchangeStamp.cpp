#include "backtest/ExchangeStamp.h"

#include <cstddef>
#include <cstring>

#include "QNBasic/QNMType.h"
#include "QNBasic/QNMessage.h"
#include "backtest/DFStream.h"
#include "backtest/backtest_autogen.h"

namespace qn {
namespace backtest {

namespace {

// The snapshot bodies extend a common part: their layout is fixed by the catalogue's checks.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// The byte offset of the exchange time within the body of a record of type `type` and the least
// body size that holds it; false for a type without one.
bool exchangeTimeAt(uint32_t type, size_t* offset, size_t* least) {
  switch (type) {
    case MSG_SHFE_QD:
      *offset = offsetof(msg_shfe_qd, exchange_time);
      *least = sizeof(msg_shfe_qd);
      return true;
    case MSG_SHSE_DIRECT_SNAPSHOT:
      *offset = offsetof(msg_shse_direct_snapshot, data_timestamp);
      *least = sizeof(msg_shse_direct_snapshot);
      return true;
    case MSG_SZSE_SNAPSHOT:
      *offset = offsetof(msg_szse_snapshot, data_timestamp);
      *least = sizeof(msg_szse_snapshot);
      return true;
    default:
      return false;
  }
}
#pragma GCC diagnostic pop

}  // namespace

jumpdecision::Stamp exchangeStampOf(const char* record) {
  uint32_t type;
  uint32_t size;
  std::memcpy(&type, record + offsetof(message_hdr_t, mtype), sizeof type);
  std::memcpy(&size, record + offsetof(message_hdr_t, size), sizeof size);
  size_t offset = 0;
  size_t least = 0;
  if (!exchangeTimeAt(type, &offset, &least)) {
    // A code no message has is what damage made of a header.
    const bool named = isValidMtype(static_cast<mtype_t>(type)) &&
                       std::strcmp(mtype2str(static_cast<mtype_t>(type)), "UNKNOWN MTYPE") != 0;
    return named ? jumpdecision::Stamp::kUnknown : jumpdecision::Stamp::kBroken;
  }
  if (size < least) return jumpdecision::Stamp::kBroken;
  return jumpdecision::stampOf(mergeKeyOf(record), timeKeyAt(record + sizeof(message_hdr_t) + offset));
}

}  // namespace backtest
}  // namespace qn
