#include "backtest/StockCodeIndex.h"

#include "backtest/UnifiedMessageConverters.h"

namespace qn {
namespace backtest {

instrument_t shseInstrument(uint64_t shseCode, ChinaInstrParser& parser) {
  return parser.exchId2Instr(ChinaInstrParser::ExchId(static_cast<unsigned>(shseCode & 0xffffffffu), MKT_SHSE));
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
