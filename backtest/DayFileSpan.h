// qn::backtest::DayFileSpan: the times a trading day's data file holds records of, from the
// calendar: after the switch of the trading day before it (the night session of a Monday's file
// lies on the Friday before) up to the file's own switch, each end widened by the allowance sound
// records come out of their order by. A value the reader's walk over the days computes once when
// its layout opens a day's file; the viewer's expectation, the cleaning's end of the file's day
// and the jump decision's day start are all read from it.
#pragma once

#include <cstdint>

#include "QNBasic/QNDate.h"
#include "backtest/TimePolicy.h"
#include "dfview/RecordExpectation.h"

namespace qn {
namespace backtest {

class TradingTimeManager;

struct DayFileSpan {
  // Merge keys: the last instant of the trading day before the file's (its 19:00 switch) and of
  // the file's own, and how far sound records may lie outside them.
  int64_t previousSwitchKey = timepolicy::kNoRecord;
  int64_t switchKey = timepolicy::kNoRecord;
  int64_t allowanceKey = timepolicy::kOutOfPlaceKey;

  // The last key a record of the file may carry: its switch and the allowance.
  int64_t lastKey() const { return switchKey + allowanceKey; }
  // What the viewer is told of the file's records (symbol `symbol`): the span in whole seconds.
  qn::RecordExpectation records(unsigned symbol) const;
};

// The span of the file of trading day `day`.
DayFileSpan dayFileSpan(const TradingTimeManager& tradingTime, const qn::date_t& day);

}  // namespace backtest
}  // namespace qn
