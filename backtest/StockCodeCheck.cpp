/*
 * Reads the exchange code out of an SSE or SZSE stock record and turns a code into the parser's
 * symbol id. codeOf() only reads bytes and needs no parser; symbolOf() keeps the last code and
 * symbol of each exchange, so a run of records under one code asks the parser once.
 */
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

// Only the low 32 bits are the stock number, so codes that differ only above them map to the same
// number.
uint64_t shse(uint64_t shseCode) { return static_cast<uint32_t>(shseCode); }

uint64_t szse(const cstr_array<8>& securityId) {
  uint64_t code;
  static_assert(sizeof code == sizeof securityId.buf, "an SZSE code is eight bytes");
  // The eight bytes become one number, so two codes compare as one integer, bytes after a
  // terminator included.
  std::memcpy(&code, securityId.buf, sizeof code);
  return code;
}

// The code of a record of type T by `read`, when its body holds a whole T.
template <typename T, typename Read>
StockCodeCheck::Exchange whole(const char* body, uint32_t size, StockCodeCheck::Exchange exchange, uint64_t* code,
                               Read read) {
  // A short body leaves `code` untouched and yields kNoExchange, so no byte past `size` is read.
  if (size < sizeof(T)) return StockCodeCheck::kNoExchange;
  *code = read(*reinterpret_cast<const T*>(body));
  return exchange;
}

}  // namespace

StockCodeCheck::Exchange StockCodeCheck::codeOf(uint32_t mtype, const char* body, uint32_t size, uint64_t* code) {
  switch (mtype) {
    case MSG_SHSE_MARKET_TBT:
      return whole<msg_shse_market_tbt>(body, size, kShse, code, [](const auto& m) { return shse(m.shse_code); });
    case MSG_SHSE_TRANSACTION_TBT:
      return whole<msg_shse_transaction_tbt>(body, size, kShse, code, [](const auto& m) { return shse(m.shse_code); });
    case MSG_SHSE_DIRECT_SNAPSHOT:
      return whole<msg_shse_direct_snapshot>(body, size, kShse, code, [](const auto& m) { return shse(m.shse_code); });
    case MSG_SHSE_DIRECT_SNAPSHOT_OLIST:
      return whole<msg_shse_direct_snapshot_olist>(body, size, kShse, code,
                                                   [](const auto& m) { return shse(m.shse_code); });
    case MSG_SZSE_MARKET_TBT:
      return whole<msg_szse_market_tbt>(body, size, kSzse, code, [](const auto& m) { return szse(m.security_id); });
    case MSG_SZSE_TICK_TBT:
      return whole<msg_szse_tick_tbt>(body, size, kSzse, code, [](const auto& m) { return szse(m.security_id); });
    case MSG_SZSE_SNAPSHOT:
      return whole<msg_szse_snapshot>(body, size, kSzse, code, [](const auto& m) { return szse(m.security_id); });
    case MSG_SZSE_SNAPSHOT_OLIST:
      return whole<msg_szse_snapshot_olist>(body, size, kSzse, code, [](const auto& m) { return szse(m.security_id); });
    default:
      return kNoExchange;
  }
}

uint32_t StockCodeCheck::symbolOf(Exchange exchange, uint64_t code) const {
  Last& last = last_[exchange];
  // `known` keeps a first code of 0 from matching the zeroed cache and skipping the parser.
  if (!last.known || last.code != code) {
    if (exchange == kShse) {
      last.symbol = shseInstrument(code, *parser_).sym;
    } else {
      cstr_array<8> text;
      // The number is turned back into the same eight bytes szseCode-style reading made of
      // security_id.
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
