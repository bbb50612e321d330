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
  if (continuousMain.is_valid()) {
    actualMain = continuousMain;
    if (contracts_) contracts_->getActualInstrument(date, actualMain);
  }
  if (continuousSecond.is_valid()) {
    actualSecond = continuousSecond;
    if (contracts_) contracts_->getActualInstrument(date, actualSecond);
  }
}

}  // namespace backtest
}  // namespace qn
