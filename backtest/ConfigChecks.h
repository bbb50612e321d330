// The checks that hold one section of a run configuration against another: a model that has the
// data it reads, an order inside the replay window, bars of an instrument whose data is read,
// the main-contract table named where a continuous instrument reads it, a run with instruments.
// Each is called where the later of its sections is read, so a configuration's lines come in the
// order of its sections. Free functions; nothing is kept.
#pragma once

#include <set>
#include <string>

#include "QNBasic/QNInstrument.h"
#include "QNBasic/QNTime.h"
#include "backtest/ConfigOrderExec.h"

namespace qn {
namespace backtest {

// Refuses a model that cannot fill the instrument from the data its market records (tick_match
// on a future); `code` is the instrument as the user wrote it.
bool modelHasItsData(const OrderExecConf& conf, const qn::instrument_t& instrument, const std::string& code);

// Refuses an order sent once (at a date and time) outside the replay window.
bool sendTimeInWindow(const qn::timeval_t& sendTime, const qn::timeval_t& start, const qn::timeval_t& end);

// Says so when kline.<period> lists an instrument (written `text`) outside the run's instruments:
// no market data is read for it, so no bar of it is built.
void warnBarsWithoutData(const std::set<qn::instrument_t>& instruments, const qn::instrument_t& instrument,
                         const std::string& period, const std::string& text);

// Refuses an invalid reference_data.db.mainContract when a continuous instrument reads it.
bool mainContractNamed(const std::set<qn::instrument_t>& instruments, const std::string& mainContract);

// Says so when neither instruments nor orders name an instrument.
void warnNoInstruments(const std::set<qn::instrument_t>& instruments);

}  // namespace backtest
}  // namespace qn
