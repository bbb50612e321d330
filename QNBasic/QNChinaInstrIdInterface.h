// qn::ChinaInstrParserInterface: the exported face of the contract code parser for code
// outside the engine library (the Python module). It owns its parser on the heap, so users
// see no Boost container, and passes codes as a small fixed record of its own.
#pragma once

#include "QNBasic/QNDate.h"
#include "QNBasic/QNEnums.h"
#include "QNBasic/QNInstrument.h"

namespace qn {

class ChinaInstrParser;

class ChinaInstrParserInterface {
 public:
  struct ExchId {
    char exchIdStr[20];  // at most 19 characters; every byte behind the code is zero
    mktdest_t mkt;

    ExchId();
    // Null means the empty code; 20 or more characters throw std::runtime_error.
    ExchId(const char* code, mktdest_t mkt);
    // The first len characters of code.
    ExchId(const char* code, unsigned long len, mktdest_t mkt);
  };

  explicit ChinaInstrParserInterface(const date_t& date);
  ~ChinaInstrParserInterface();
  ChinaInstrParserInterface(const ChinaInstrParserInterface&) = delete;
  ChinaInstrParserInterface& operator=(const ChinaInstrParserInterface&) = delete;

  // Dates only codes read from now on; answers already cached keep their meaning.
  void setDate(const date_t& date);

  ExchId instr2ExchId(const instrument_t& instr);
  instrument_t exchId2Instr(const ExchId& id);
  // A null code throws std::invalid_argument in every operation below.
  instrument_t exchId2Instr(const char* code, const mktdest_t& mkt);
  instrument_t exchId2Instr(const char* code);

  static ExchId getExchId(const char* text);
  static ExchId getExchId(const char* code, const char* word);
  static mktdest_t contract2Market(const char* code);

 private:
  ChinaInstrParser* m_parser;
};

}  // namespace qn
