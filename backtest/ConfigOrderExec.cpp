/*
 * Reads one execution object into an OrderExecConf. readOrderExec reads type and sets EXEC_NONE
 * itself for "none". Any other known type goes to the reader of that model. The reader sets
 * execType, requires the detail object named like the type and stores the detail in that model's
 * pointer. orderExecKeys declares the keys these readers take, detail by detail. A refusal logs a
 * line and yields null.
 */
#include "backtest/ConfigOrderExec.h"

#include <utility>

#include "QNBasic/QNLog.h"
#include "backtest/ConfigValues.h"

namespace qn {
namespace backtest {

namespace {

// Passed along with the 0 to 100 bounds for execution_probability, which is a percent: 50 means
// half the orders fill.
const char* const PROBABILITY_TAKES = "percent, a number from 0 (no order fills) to 100 (every order fills)";

bool readDirect(const SectionReader& section, OrderExecConf& conf) {
  conf.execType = OrderExecConf::EXEC_DIRECT;
  if (!detailPresent(section.at("direct"), "order exec - direct detail has no config")) return false;
  auto detail = std::make_shared<OrderExecNoMatchingConf>();
  detail->executionProbability =
      section.object("direct").number("execution_probability", 0.0, 100.0, PROBABILITY_TAKES);
  conf.noMatchingConf = std::move(detail);
  return true;
}

bool readTickMatch(const SectionReader& section, OrderExecConf& conf) {
  conf.execType = OrderExecConf::EXEC_TICK_MATCH;
  if (!detailPresent(section.at("tick_match"), "order exec - tick_match detail has no config")) return false;
  auto detail = std::make_shared<OrderExecTickMatchingConf>();
  detail->orderbookInfluence = section.object("tick_match").flag("orderbook_influence");
  conf.tickMatchingConf = std::move(detail);
  return true;
}

bool readSnapshotMatch(const SectionReader& section, OrderExecConf& conf) {
  conf.execType = OrderExecConf::EXEC_SNAPSHOT_MATCH;
  if (!detailPresent(section.at("snapshot_match"), "order exec - snapshot_match detail has no config")) return false;
  section.object("snapshot_match");  // refused when no object, though nothing is read in it
  conf.snapshotMatchingConf = std::make_shared<OrderExecSnapshotMatchingConf>();
  return true;
}

}  // namespace

const SectionKeys& orderExecKeys() {
  static const SectionKeys direct = {{"execution_probability"}, {}};
  static const SectionKeys tickMatch = {{"orderbook_influence"}, {}};
  // No keys, so any member written inside snapshot_match is reported as unknown with "nothing is
  // read here".
  static const SectionKeys snapshotMatch = {{}, {}};
  static const SectionKeys keys = {
      {"type", "direct", "tick_match", "snapshot_match"},
      {{"direct", &direct}, {"tick_match", &tickMatch}, {"snapshot_match", &snapshotMatch}}};
  return keys;
}

std::shared_ptr<OrderExecConf> readOrderExec(const Json::Value& obj, const std::string& key) {
  // Absent: the instruments it would serve get their line where they are checked.
  if (objectAt(obj, key).isNull()) return nullptr;
  const SectionReader section(obj, key, orderExecKeys());
  auto conf = std::make_shared<OrderExecConf>();
  conf->key = key;
  const std::string type = section.text("type");
  bool ok;
  // "none" needs no detail object, so all three detail pointers stay null.
  if (type == "none") {
    conf->execType = OrderExecConf::EXEC_NONE;
    ok = true;
  } else if (type == "direct") {
    ok = readDirect(section, *conf);
  } else if (type == "tick_match") {
    ok = readTickMatch(section, *conf);
  } else if (type == "snapshot_match") {
    ok = readSnapshotMatch(section, *conf);
  } else {
    // An empty type matches no branch either and ends up here.
    QN_LOG_ERROR("order exec type " << type << " not valid. "
                 << "valid types: none, direct, snapshot_match, tick_match");
    return nullptr;
  }
  // The conf is kept only when its reader found the detail object and filled it.
  return ok ? conf : nullptr;
}

}  // namespace backtest
}  // namespace qn
