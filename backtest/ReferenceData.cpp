#include "backtest/ReferenceData.h"

namespace qn {
namespace backtest {

std::string dayText(const qn::timeval_t& t) { return t.strftime("%Y-%m-%d"); }

}  // namespace backtest
}  // namespace qn
