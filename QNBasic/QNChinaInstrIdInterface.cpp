/*
 * Wraps one heap-held ChinaInstrParser behind a record with a 20-byte code field: each call
 * forwards to the parser or its statics, and each resulting id is copied into the smaller record.
 * Text arguments pass requireText first, so a null pointer becomes std::invalid_argument before
 * the parser sees it. The wrapper sets three-digit CZCE years when it is built and cannot be
 * copied, so exactly one object deletes the parser.
 */
#include "QNBasic/QNChinaInstrIdInterface.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "QNBasic/QNChinaInstrId.h"
#include "QNBasic/QNError.h"

namespace qn {

using Facade = ChinaInstrParserInterface;

namespace {

// Callers from other languages may hand over a null text; say so instead of crashing.
const char* requireText(const char* text, const char* what) {
  if (text == nullptr) throw std::invalid_argument(QN_ERROR_TEXT("null " << what << " given to the contract code parser"));
  return text;
}

// The parser's code may hold up to 80 characters; copying it into the 20-byte record throws
// std::runtime_error for any code of 20 characters or more.
Facade::ExchId toFacade(const ChinaInstrParser::ExchId& id) { return Facade::ExchId(id.exchIdStr, id.mkt); }

}  // namespace

Facade::ExchId::ExchId() : exchIdStr(), mkt(MKT_UNKNOWN) {}

Facade::ExchId::ExchId(const char* code, mktdest_t m) : exchIdStr(), mkt(m) {
  if (code == nullptr) return;
  const std::size_t n = std::strlen(code);
  if (n >= sizeof exchIdStr) QN_RUNTIME_ERROR("too long exchIdStr: " << code);
  // Copies the terminator too; the value-initialised array already zeroes every byte behind it.
  std::memcpy(exchIdStr, code, n + 1);
}

Facade::ExchId::ExchId(const char* code, unsigned long len, mktdest_t m) : exchIdStr(), mkt(m) {
  if (code == nullptr) return;
  const std::size_t n = std::strlen(code);
  // code must reach at least len characters; e.g. ("cu2401.SHFE", 6, MKT_SHFE) keeps "cu2401", and
  // since only len bytes are copied the zeroed array supplies the terminator.
  if (n < len) QN_RUNTIME_ERROR("len (" << len << ") out-of-bound (" << n << ")");
  if (len >= sizeof exchIdStr) QN_RUNTIME_ERROR("too long exchIdStr: " << code);
  std::memcpy(exchIdStr, code, len);
}

Facade::ChinaInstrParserInterface(const date_t& date) : m_parser(new ChinaInstrParser(date)) {
  // CZCE codes this wrapper writes use three year digits, as in "SR401C5000".
  m_parser->setCzceExpiryLen(3);
}

Facade::~ChinaInstrParserInterface() { delete m_parser; }

void Facade::setDate(const date_t& date) { m_parser->m_date = date; }

Facade::ExchId Facade::instr2ExchId(const instrument_t& instr) { return toFacade(m_parser->instr2ExchId(instr)); }

instrument_t Facade::exchId2Instr(const ExchId& id) {
  // The record is public: do not trust it to hold its terminator.
  const std::string code(id.exchIdStr, strnlen(id.exchIdStr, sizeof id.exchIdStr));
  return m_parser->exchId2Instr(ChinaInstrParser::ExchId(code.c_str(), id.mkt));
}

instrument_t Facade::exchId2Instr(const char* code, const mktdest_t& mkt) {
  return m_parser->exchId2Instr(requireText(code, "code"), mkt);
}

instrument_t Facade::exchId2Instr(const char* code) { return m_parser->exchId2Instr(requireText(code, "code")); }

Facade::ExchId Facade::getExchId(const char* text) {
  return toFacade(ChinaInstrParser::getExchId(std::string(requireText(text, "text"))));
}

Facade::ExchId Facade::getExchId(const char* code, const char* word) {
  return toFacade(ChinaInstrParser::getExchId(std::string(requireText(code, "code")),
                                              std::string(requireText(word, "market word"))));
}

mktdest_t Facade::contract2Market(const char* code) {
  // Always reads codes in the standard spread form (altSpreadForm false), never the CZCE
  // alternative.
  return ChinaInstrParser::contract2Market(std::string(requireText(code, "code")), false);
}

}  // namespace qn
