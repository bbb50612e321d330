// The "report" section of a run configuration: the files the run's orders, fills and
// performance are written to ("" for none).
#pragma once

#include <string>

#include <json/json.h>

#include "backtest/ConfigKeys.h"

namespace qn {
namespace backtest {

struct ReportConf {
  std::string orderFile;
  std::string fillFile;
  std::string perfFile;
};

const SectionKeys& reportKeys();

// Reads the section (the root's member; absent names no file); a value of another type throws
// ConfigRefused.
ReportConf readReport(const Json::Value& obj);

}  // namespace backtest
}  // namespace qn
