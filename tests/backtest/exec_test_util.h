// Helpers shared by the execution-model tests: the instruments they trade, local times of one
// trading day, and a recorder of the fills and order ends the models report.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "QNBasic/QNEnums.h"
#include "QNBasic/QNInstrument.h"
#include "QNBasic/QNTime.h"

namespace qnbt {
namespace test {

// 000001 on Shenzhen and 600000 on Shanghai: books that match only in continuous trading.
inline qn::instrument_t szseStock() {
  return qn::instrument_t((81u << 24) | 1u, qn::MKT_SZSE, qn::PROD_STOCK, 0, 0.0f, qn::RT_NONE, qn::CNY);
}
inline qn::instrument_t shseStock() {
  return qn::instrument_t((80u << 24) | 600000u, qn::MKT_SHSE, qn::PROD_STOCK, 0, 0.0f, qn::RT_NONE, qn::CNY);
}
// cu2406 on SHFE (symbol 1001 of the test symbol table): a book that always matches.
inline qn::instrument_t shfeCopper() {
  return qn::instrument_t(1001, qn::MKT_SHFE, qn::PROD_FUTURE, 202406, 0.0f, qn::RT_NONE, qn::CNY);
}
inline qn::instrument_t shfeZinc() {
  return qn::instrument_t(1003, qn::MKT_SHFE, qn::PROD_FUTURE, 202406, 0.0f, qn::RT_NONE, qn::CNY);
}

// Local wall time on 2024-03-01 (a Friday), hhmmss packed.
inline qn::timeval_t at(int hhmmss) {
  return qn::timeval_t::make_time(2024, 3, 1, hhmmss / 10000, hhmmss / 100 % 100, hhmmss % 100);
}

// What a model reports to the order manager, as short texts: "fill <id> <price> <qty>",
// "done <id> <executed>", "close".
struct Reports {
  std::vector<std::string> lines;
  qn::instrument_t lastInstrument;

  void fill(const qn::instrument_t& instr, unsigned long id, double price, unsigned long qty) {
    std::ostringstream os;
    os << "fill " << id << " " << price << " " << qty;
    lines.push_back(os.str());
    lastInstrument = instr;
  }
  void done(const qn::instrument_t& instr, unsigned long id, unsigned long executed) {
    lines.push_back("done " + std::to_string(id) + " " + std::to_string(executed));
    lastInstrument = instr;
  }
};

}  // namespace test
}  // namespace qnbt
