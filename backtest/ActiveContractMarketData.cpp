#include "backtest/ActiveContractMarketData.h"

#include <cstring>
#include <utility>

#include "QNBasic/QNLog.h"

namespace qn {
namespace backtest {

ActiveContractMarketData::ActiveContractMarketData(std::shared_ptr<ActiveContractManager> contracts)
    : contracts_(std::move(contracts)) {}

void ActiveContractMarketData::onMarketData(const char* record, std::size_t length,
                                            std::size_t offset, const qn::instrument_t& instrument) {
  if (length > MAX_MSG_SIZE) {
    QN_LOG_ERROR("market data size " << length << " exceeds max size " << MAX_MSG_SIZE);
    return;
  }
  std::memcpy(buffer_, record, length);
  std::memcpy(buffer_ + offset, &instrument, sizeof(instrument));
  pending_ = true;
}

void ActiveContractMarketData::updateActualContracts(const qn::date_t& date) {
  // Without a continuous instrument the actual contract stays the blank key, and a record with a
  // blank instrument field would compare equal to it: the flags keep such records from being
  // copied under an instrument nobody configured.
  mainActive_ = continuousMain.is_valid();
  if (mainActive_) {
    actualMain = continuousMain;
    if (contracts_) contracts_->getActualInstrument(date, actualMain);
  }
  secondActive_ = continuousSecond.is_valid();
  if (secondActive_) {
    actualSecond = continuousSecond;
    if (contracts_) contracts_->getActualInstrument(date, actualSecond);
  }
}

}  // namespace backtest
}  // namespace qn
