#include "backtest/StockCodeCheck.h"

#include <cstring>

#include "QNBasic/QNCStrArray.h"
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

uint64_t shse(uint64_t shseCode) { return static_cast<uint32_t>(shseCode); }

uint64_t szse(const cstr_array<8>& securityId) {
  uint64_t code;
  static_assert(sizeof code == sizeof securityId.buf, "an SZSE code is eight bytes");
  std::memcpy(&code, securityId.buf, sizeof code);
  return code;
}

}  // namespace

StockCodeCheck::Exchange StockCodeCheck::codeOf(uint32_t mtype, const char* body, uint64_t* code) {
  switch (mtype) {
    case MSG_SHSE_MARKET_TBT: *code = shse(as<msg_shse_market_tbt>(body).shse_code); return kShse;
    case MSG_SHSE_TRANSACTION_TBT: *code = shse(as<msg_shse_transaction_tbt>(body).shse_code); return kShse;
    case MSG_SHSE_DIRECT_SNAPSHOT: *code = shse(as<msg_shse_direct_snapshot>(body).shse_code); return kShse;
    case MSG_SHSE_DIRECT_SNAPSHOT_OLIST: *code = shse(as<msg_shse_direct_snapshot_olist>(body).shse_code); return kShse;
    case MSG_SZSE_MARKET_TBT: *code = szse(as<msg_szse_market_tbt>(body).security_id); return kSzse;
    case MSG_SZSE_TICK_TBT: *code = szse(as<msg_szse_tick_tbt>(body).security_id); return kSzse;
    case MSG_SZSE_SNAPSHOT: *code = szse(as<msg_szse_snapshot>(body).security_id); return kSzse;
    case MSG_SZSE_SNAPSHOT_OLIST: *code = szse(as<msg_szse_snapshot_olist>(body).security_id); return kSzse;
    default: return kNoExchange;
  }
}

uint32_t StockCodeCheck::symbolOf(Exchange exchange, uint64_t code) const {
  Last& last = last_[exchange];
  if (!last.known || last.code != code) {
    if (exchange == kShse) {
      last.symbol = shseInstrument(code, *parser_).sym;
    } else {
      cstr_array<8> text;
      std::memcpy(text.buf, &code, sizeof text.buf);
      last.symbol = szseInstrument(text, *parser_).sym;
    }
    last.code = code;
    last.known = true;
  }
  return last.symbol;
}

}  // namespace backtest
}  // namespace qn
