// Exchange contract codes and instrument texts of any bytes, as configurations and Python
// strategies hand them over: an instrument or a refusal, and every instrument found prints back.
#include <cstdint>
#include <exception>
#include <string>

#include "QNBasic/QNChinaInstrId.h"
#include "QNBasic/QNDate.h"
#include "QNBasic/QNInstrument.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qnbt::fuzz::symbolTable();
  static qn::ChinaInstrParser parser(qn::date_t(2024, 5, 15, qn::date_t::LOCAL));
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const qn::instrument_t instr = parser.exchId2Instr(qn::ChinaInstrParser::getExchId(text));
    if (instr.is_valid()) {
      (void)parser.instr2ExchId(instr);
      (void)instr.toString();
    }
  } catch (const std::exception&) {
  }
  try {
    const qn::instrument_t instr = qn::instrument_t::fromString(text);
    (void)instr.toString();
    if (instr.is_valid()) (void)parser.instr2ExchId(instr);
  } catch (const std::exception&) {
  }
  return 0;
}
