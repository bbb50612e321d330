// qn::backtest::ReplayFacts: what a replay learns about its inputs as it goes, beside the records
// themselves: the tally of the data files and records the readers met, and where a symbol's
// records stop before its day ends. The stream manager owns it for the engine's whole life, apart
// from the merge, which only orders records. Each user is handed the part it needs when it is
// made: the readers what they write (the tally, the losses), the execution models the losses they
// read and the tally their refusals go to, the order manager the losses it names, and the end of
// the run the tally it sums up.
#pragma once

#include "backtest/QuoteLoss.h"
#include "backtest/ReplayFileTally.h"

namespace qn {
namespace backtest {

class ReplayFacts {
 public:
  ReplayFacts() = default;
  ReplayFacts(const ReplayFacts&) = delete;
  ReplayFacts& operator=(const ReplayFacts&) = delete;

  ReplayFileTally* fileTally() { return &fileTally_; }
  const ReplayFileTally* fileTally() const { return &fileTally_; }
  // Written by the readers; the models and the order manager only read it.
  QuoteLoss* quoteLoss() { return &quoteLoss_; }
  const QuoteLoss* quoteLoss() const { return &quoteLoss_; }

 private:
  ReplayFileTally fileTally_;
  QuoteLoss quoteLoss_;
};

}  // namespace backtest
}  // namespace qn
