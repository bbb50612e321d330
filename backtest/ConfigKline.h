// The "kline" section of a run configuration: bar periods in whole minutes ("5"), each naming
// the instruments whose bars are built at that period. Its member names are the user's own.
#pragma once

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include <json/json.h>

#include "QNBasic/QNChinaInstrId.h"
#include "QNBasic/QNInstrument.h"

namespace qn {
namespace backtest {

// (instrument, bar period in seconds).
using KlineConf = std::pair<qn::instrument_t, uint32_t>;

// Appends the section's bars (the root's member; absent names none) to *confs in the order of the
// file, an instrument listed twice at one period once; says so for one outside `instruments`.
// False after the line of a refusal (a period out of range, an unreadable code); a value of
// another type throws ConfigRefused, a period name with no number std::invalid_argument.
bool readKline(const Json::Value& obj, qn::ChinaInstrParser& parser, const std::set<qn::instrument_t>& instruments,
               std::vector<KlineConf>* confs);

}  // namespace backtest
}  // namespace qn
