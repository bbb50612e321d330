// qn::backtest::QNSymbolDFStreamGzReader: the per-symbol reader of the gzip layout, one gzip file
// per symbol and trading day named by the data path template. Its viewer owns the open day file.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "QNBasic/QNDate.h"
#include "QNBasic/QNInstrument.h"
#include "QNBasic/QNTime.h"
#include "backtest/ActiveContractManager.h"
#include "backtest/QNSymbolDFStreamReader.h"
#include "backtest/TradingTimeManager.h"
#include "dfview/DataFileViewer.h"

namespace qn {
namespace backtest {

extern template class QNSymbolDFStreamReader<qn::DataFileViewer>;

// The day file of a symbol: the path template with "{year}", "{month}", "{day}" (two digits),
// "{symid}" and "{symbol}" filled for date.
std::string dayFilePath(const std::string& pathTemplate, const qn::date_t& date, uint32_t symbolId);

class QNSymbolDFStreamGzReader final : public QNSymbolDFStreamReader<qn::DataFileViewer> {
 public:
  QNSymbolDFStreamGzReader(std::shared_ptr<TradingTimeManager> tradingTime,
                           std::shared_ptr<ActiveContractManager> mainContracts,
                           const QNSymbolDFStreamSettings& settings,
                           const std::set<qn::instrument_t>& instruments,
                           const qn::timeval_t& start, const qn::timeval_t& end);
  ~QNSymbolDFStreamGzReader() = default;

  bool advance() override;

  // The template with "{year}", "{month}", "{day}", "{symid}" and "{symbol}" filled for date.
  std::string getDayFilePath(const qn::date_t& date) const;
};

}  // namespace backtest
}  // namespace qn
