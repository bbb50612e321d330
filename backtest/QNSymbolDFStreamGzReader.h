// qn::backtest::QNSymbolDFStreamGzReader: the per-symbol reader of the gzip layout, one gzip file
// per symbol and trading day named by the data path template. Its viewer owns the open day file.
// A file is read once a run: a day whose path names a file already read (by any spelling) has
// none of its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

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

 private:
  // The path by which the file at `path` was read before in this run, or null when it was not
  // (it is noted as read then).
  const std::string* readBefore(const std::string& path);

  // The files opened so far, by device and inode, and the path each was opened by.
  std::map<std::pair<uint64_t, uint64_t>, std::string> read_;
};

}  // namespace backtest
}  // namespace qn
