#include "backtest/StockCodeCheck.h"

#include "QNBasic/QNMType.h"
#include "QNBasic/QNMessage.h"
#include "backtest/UnifiedMessageConverters.h"
#include "backtest/backtest_autogen.h"

namespace qn {
namespace backtest {

namespace {

template <typename T>
const T& as(const char* body) {
  return *reinterpret_cast<const T*>(body);
}

}  // namespace

bool StockCodeCheck::namesOther(uint32_t mtype, const char* body, uint32_t* named) const {
  uint32_t sym;
  switch (mtype) {
    case MSG_SHSE_MARKET_TBT: sym = symbolOfShse(as<msg_shse_market_tbt>(body).shse_code); break;
    case MSG_SHSE_TRANSACTION_TBT: sym = symbolOfShse(as<msg_shse_transaction_tbt>(body).shse_code); break;
    case MSG_SHSE_DIRECT_SNAPSHOT: sym = symbolOfShse(as<msg_shse_direct_snapshot>(body).shse_code); break;
    case MSG_SHSE_DIRECT_SNAPSHOT_OLIST: sym = symbolOfShse(as<msg_shse_direct_snapshot_olist>(body).shse_code); break;
    case MSG_SZSE_MARKET_TBT: sym = symbolOfSzse(as<msg_szse_market_tbt>(body).security_id.buf); break;
    case MSG_SZSE_TICK_TBT: sym = symbolOfSzse(as<msg_szse_tick_tbt>(body).security_id.buf); break;
    case MSG_SZSE_SNAPSHOT: sym = symbolOfSzse(as<msg_szse_snapshot>(body).security_id.buf); break;
    case MSG_SZSE_SNAPSHOT_OLIST: sym = symbolOfSzse(as<msg_szse_snapshot_olist>(body).security_id.buf); break;
    default: return false;
  }
  if (sym == symbolId_ || sym == 0) return false;
  *named = sym;
  return true;
}

uint32_t StockCodeCheck::symbolOfShse(uint64_t shseCode) const {
  // The code is the low 32 bits, as the converters and the tick model read it.
  const uint32_t code = static_cast<uint32_t>(shseCode);
  if (!shseKnown_ || code != lastShse_) {
    lastShseSymbol_ = shseInstrument(code, *parser_).sym;
    lastShse_ = code;
    shseKnown_ = true;
  }
  return lastShseSymbol_;
}

uint32_t StockCodeCheck::symbolOfSzse(const char* securityId) const {
  uint64_t code;
  std::memcpy(&code, securityId, sizeof code);
  if (!szseKnown_ || code != lastSzse_) {
    cstr_array<8> text;
    std::memcpy(text.buf, securityId, sizeof text.buf);
    lastSzseSymbol_ = szseInstrument(text, *parser_).sym;
    lastSzse_ = code;
    szseKnown_ = true;
  }
  return lastSzseSymbol_;
}

}  // namespace backtest
}  // namespace qn
