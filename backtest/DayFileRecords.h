// qn::backtest::dayFileRecords: what a trading day's data file holds, told to the viewer that
// reads it so that, past damage, it can tell the file's own records from bytes that only look
// like them (see qn::RecordExpectation). A pure function of the calendar; the readers' layouts
// call it each time they attach a day's file.
#pragma once

#include "QNBasic/QNDate.h"
#include "backtest/TradingTimeManager.h"
#include "dfview/RecordExpectation.h"

namespace qn {
namespace backtest {

// The records of `symbol` timed within the trading day `day` belongs to: after the switch of the
// trading day before it (the night session of a Monday's file lies on the Friday before) up to
// the day's own switch, each end widened by the minute sound records come out of their order.
qn::RecordExpectation dayFileRecords(const TradingTimeManager& tradingTime, unsigned symbol, const qn::date_t& day);

}  // namespace backtest
}  // namespace qn
