/*
 * Reads the report section into three output file names; an absent section or key gives "", and an
 * array or object value throws ConfigRefused.
 */
#include "backtest/ConfigReport.h"

#include "backtest/ConfigValues.h"

namespace qn {
namespace backtest {

const SectionKeys& reportKeys() {
  static const SectionKeys keys = {{"order_file", "fill_file", "perf_file"}, {}};
  return keys;
}

ReportConf readReport(const Json::Value& obj) {
  const SectionReader section(objectAt(obj, "report"), "report", reportKeys());
  ReportConf conf;
  conf.orderFile = section.text("order_file");
  conf.fillFile = section.text("fill_file");
  conf.perfFile = section.text("perf_file");
  return conf;
}

}  // namespace backtest
}  // namespace qn
