// An execution section of a run configuration ("orderexec", or a group object that
// "exec_instr_map" names): the model that executes the orders of its instruments.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <json/json.h>

#include "backtest/ConfigKeys.h"

namespace qn {
namespace backtest {

// "direct": orders fill at once.
struct OrderExecNoMatchingConf {
  double executionProbability = 0.0;
};

// "tick_match": orders match against the rebuilt exchange order book.
struct OrderExecTickMatchingConf {
  bool orderbookInfluence = false;
};

// "snapshot_match": orders match against snapshots; nothing to configure.
struct OrderExecSnapshotMatchingConf {};

// How the orders of an instrument are executed; exactly the detail of execType is set.
struct OrderExecConf {
  static constexpr int32_t EXEC_NONE = 0;
  static constexpr int32_t EXEC_DIRECT = 1;
  static constexpr int32_t EXEC_SNAPSHOT_MATCH = 2;
  static constexpr int32_t EXEC_TICK_MATCH = 3;

  int32_t execType = EXEC_NONE;
  std::string key;  // the top-level key the object was read from ("orderexec"), for its lines
  std::shared_ptr<OrderExecNoMatchingConf> noMatchingConf;
  std::shared_ptr<OrderExecTickMatchingConf> tickMatchingConf;
  std::shared_ptr<OrderExecSnapshotMatchingConf> snapshotMatchingConf;
};

// The keys of an execution object and of its detail objects.
const SectionKeys& orderExecKeys();

// Reads the object under the top-level key `key`; null when it is absent or no object, or after
// the line of its refusal (an unknown type, a missing detail). A value of another type throws
// ConfigRefused.
std::shared_ptr<OrderExecConf> readOrderExec(const Json::Value& obj, const std::string& key);

}  // namespace backtest
}  // namespace qn
