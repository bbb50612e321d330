#include "backtest/ConfigChecks.h"

#include "QNBasic/QNLog.h"
#include "backtest/ActiveContractManager.h"
#include "backtest/ConfigCodes.h"
#include "backtest/ConfigReferenceData.h"

namespace qn {
namespace backtest {

namespace {

const char* const TIME_FORMAT = "%Y-%m-%d %H:%M:%S";

}  // namespace

bool modelHasItsData(const OrderExecConf& conf, const qn::instrument_t& instrument, const std::string& code) {
  // The tick matcher rebuilds its book from the order-by-order flow that only the Shanghai and
  // Shenzhen stock exchanges record; elsewhere its orders would rest all day and expire.
  if (conf.execType != OrderExecConf::EXEC_TICK_MATCH) return true;
  if (instrument.mkt == qn::MKT_SHSE || instrument.mkt == qn::MKT_SZSE) return true;
  QN_LOG_ERROR(conf.key << ".type tick_match cannot fill " << code
                        << ": it reads the tick-by-tick order flow of SSE and SZSE, which "
                        << marketWord(instrument.mkt) << " does not have; use snapshot_match or direct for it (exec_instr_map assigns a model "
                           "per instrument)");
  return false;
}

bool sendTimeInWindow(const qn::timeval_t& sendTime, const qn::timeval_t& start, const qn::timeval_t& end) {
  if (!(sendTime < start || end < sendTime)) return true;
  QN_LOG_ERROR("the order time " << sendTime.strftime(TIME_FORMAT)
                                 << " is earlier than the start_time or late than the end_time.");
  return false;
}

void warnBarsWithoutData(const std::set<qn::instrument_t>& instruments, const qn::instrument_t& instrument,
                         const std::string& period, const std::string& text) {
  // Bars are built only from the data read for the run's instruments.
  if (instruments.count(instrument) != 0) return;
  QN_LOG_ERROR("kline." << period << " names " << text
                        << ", which is not in instruments: no market data is read for it and no bar of it is "
                           "built; add \""
                        << text << "\" to instruments");
}

bool mainContractNamed(const std::set<qn::instrument_t>& instruments, const std::string& mainContract) {
  // The main-contract table is read only for continuous instruments.
  for (const qn::instrument_t& instrument : instruments) {
    if (ActiveContractManager::isContinuous(instrument)) return checkDbName("mainContract", mainContract, true);
  }
  return true;
}

void warnNoInstruments(const std::set<qn::instrument_t>& instruments) {
  if (!instruments.empty()) return;
  QN_LOG_ERROR("no instruments configured: list contract codes under \"instruments\", such as "
               "[\"IF2101.CFFEX\"], or name them in orders");
}

}  // namespace backtest
}  // namespace qn
