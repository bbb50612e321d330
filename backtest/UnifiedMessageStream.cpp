/*
 * Turns a trading day into the text each unified stream stamps into its messages; date_t::latest,
 * compared by its tv, gives an empty string.
 */
#include "backtest/UnifiedMessageStream.h"

namespace qn {
namespace backtest {

std::string tradingDayText(const date_t& day) {
  return day.tv == date_t::latest.tv ? std::string() : day.strftime("%Y%m%d");
}

}  // namespace backtest
}  // namespace qn
