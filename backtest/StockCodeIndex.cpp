#include "backtest/StockCodeIndex.h"

#include <string>

#include "backtest/UnifiedMessageConverters.h"

namespace qn {
namespace backtest {

instrument_t shseInstrument(uint64_t shseCode, ChinaInstrParser& parser) {
  const unsigned number = static_cast<unsigned>(shseCode & 0xffffffffu);
  // An SSE code is six digits, 000001 to 999999. The exchange id made of a number keeps its last
  // six digits, so a damaged 1600004 would read as the real stock 600004, and a blank 0 as
  // 000000. Such a number goes to the parser as written: a code that is not six digits names no
  // stock, and the parser says so once, as for an SZSE code of eight digits or a blank one.
  if (number == 0 || number > 999999) return parser.exchId2Instr(std::to_string(number).c_str(), MKT_SHSE);
  return parser.exchId2Instr(ChinaInstrParser::ExchId(number, MKT_SHSE));
}

instrument_t szseInstrument(const cstr_array<8>& securityId, ChinaInstrParser& parser) {
  // An eight-character code carries no terminator: hand the parser a terminated copy.
  char code[9];
  const size_t n = securityId.length();
  std::memcpy(code, securityId.buf, n);
  code[n] = '\0';
  return parser.exchId2Instr(code, MKT_SZSE);
}

instrument_t StockCodeIndex::parse(Exchange exchange, uint64_t code, ChinaInstrParser& parser) {
  if (exchange == kShse) return shseInstrument(code, parser);
  cstr_array<8> securityId;
  std::memcpy(securityId.buf, &code, sizeof securityId.buf);
  return szseInstrument(securityId, parser);
}

StockCodeIndex::Stock& StockCodeIndex::add(Table& table, uint64_t code, Exchange exchange) {
  table.index.insert(code);  // numbered stocks.size()
  table.stocks.emplace_back();
  table.stocks.back().instr = parse(exchange, code, parser_);
  return table.stocks.back();
}

void StockCodeIndex::writeText(Stock& s) {
  std::memset(s.text.buf, 0, sizeof s.text.buf);
  FieldMapperBase::instrToExchStr(s.text, s.instr, parser_);
  s.written = true;
}

}  // namespace backtest
}  // namespace qn
