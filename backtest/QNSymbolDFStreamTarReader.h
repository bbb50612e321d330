// qn::backtest::QNSymbolDFStreamTarReader: the per-symbol reader of the tar layout, one ustar
// archive per symbol and month, "<path>/<year>/<MM>/<symid>/<name>.tar", whose members
// "<DD>/<name>.zst" are the zstd-compressed trading days. It owns one archive reader, re-opened
// for each month, whose member streams its viewer reads.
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
#include "dfview/TarReader.h"
#include "dfview/ZstdDataViewer.h"

namespace qn {
namespace backtest {

extern template class QNSymbolDFStreamReader<qn::ZstdDataStreamViewer>;

// The monthly archive of a symbol under root: "<root>/<year>/<MM>/<symid>/datafile.<table>.tar".
std::string archivePath(const std::string& root, const std::string& tableName, const qn::date_t& date,
                        uint32_t symbolId);
// The member of a trading day in it: "<DD>/datafile.<table>.zst".
std::string archiveMember(const std::string& tableName, const qn::date_t& date);

class QNSymbolDFStreamTarReader final : public QNSymbolDFStreamReader<qn::ZstdDataStreamViewer> {
 public:
  // The archive name is "datafile." + tableName. Throws when the zstd library is too old.
  QNSymbolDFStreamTarReader(std::shared_ptr<TradingTimeManager> tradingTime,
                            std::shared_ptr<ActiveContractManager> mainContracts,
                            const QNSymbolDFStreamSettings& settings, const std::string& tableName,
                            const std::set<qn::instrument_t>& instruments,
                            const qn::timeval_t& start, const qn::timeval_t& end);
  ~QNSymbolDFStreamTarReader() = default;

  bool advance() override;

  std::string getTarPath(const qn::date_t& date) const;
  std::string getDayFilePath(const qn::date_t& date) const;

 private:
  static qn::date_t firstDayOfNextMonth(qn::date_t date);

  std::string tableName_;
  std::string archiveName_;
  qn::date_t openMonth_;  // month of the archive in tar_; none yet at first
  // Why the index of the archive in tar_ stops before its end ("" when it does not): a day
  // it lacks may lie behind the damage.
  std::string damage_;
  tar::tar_reader tar_;
};

}  // namespace backtest
}  // namespace qn
