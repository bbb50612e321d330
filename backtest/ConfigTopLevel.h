// The top level of a run configuration: the names of its sections and its own values, the
// replay window ("start_time", "end_time"), "order_delay" and the "instruments" list.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <json/json.h>

#include "QNBasic/QNChinaInstrId.h"
#include "QNBasic/QNInstrument.h"
#include "QNBasic/QNTime.h"
#include "backtest/ConfigKeys.h"

namespace qn {
namespace backtest {

// The top-level values as the file gives them.
struct TopLevelConf {
  int32_t orderDelay = 0;  // microseconds
  qn::timeval_t startTime;
  qn::timeval_t endTime;
  // A bound written as a date alone covers the whole trading day (widened once sessions are read).
  bool startIsDate = false;
  bool endIsDate = false;
  // The instruments listed, each with its code as written, in the order of the file.
  std::vector<std::pair<qn::instrument_t, std::string>> instruments;
};

// The keys of the top level, with the keys of the sections' objects (reference_data, report,
// marketdata and orderexec; a group object of an instrument map takes those of its section).
const SectionKeys& topLevelKeys();

// Reads the top-level values of root into *conf and dates `parser` with the start date, as
// written, so three-digit CZCE years read as the run means them. False after the line of a
// refusal; a value of another type throws ConfigRefused.
bool readTopLevel(const Json::Value& root, qn::ChinaInstrParser& parser, TopLevelConf* conf);

}  // namespace backtest
}  // namespace qn
