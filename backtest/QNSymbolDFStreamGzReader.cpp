#include "backtest/QNSymbolDFStreamGzReader.h"

#include <exception>
#include <utility>

#include "QNBasic/QNLog.h"
#include "QNBasic/QNSymbol.h"
#include "backtest/OpenFileLimit.h"

namespace qn {
namespace backtest {

QNSymbolDFStreamGzReader::QNSymbolDFStreamGzReader(
    std::shared_ptr<TradingTimeManager> tradingTime,
    std::shared_ptr<ActiveContractManager> mainContracts, const QNSymbolDFStreamSettings& settings,
    const std::set<qn::instrument_t>& instruments, const qn::timeval_t& start,
    const qn::timeval_t& end)
    : QNSymbolDFStreamReader(std::move(tradingTime), std::move(mainContracts), settings,
                             instruments, start, end, true) {}

std::string dayFilePath(const std::string& pathTemplate, const qn::date_t& date, uint32_t symbolId) {
  const auto replaceAll = &QNSymbolDFStreamReader<qn::DataFileViewer>::replaceAll;
  std::string path = pathTemplate;
  replaceAll(path, "{year}", date.strftime("%Y"));
  replaceAll(path, "{month}", date.strftime("%m"));
  replaceAll(path, "{day}", date.strftime("%d"));
  replaceAll(path, "{symid}", std::to_string(symbolId));
  replaceAll(path, "{symbol}", qn::symToString(symbolId));
  return path;
}

std::string QNSymbolDFStreamGzReader::getDayFilePath(const qn::date_t& date) const {
  return dayFilePath(dataPath_, date, symbolId());
}

bool QNSymbolDFStreamGzReader::advance() {
  while (!pastEndDate()) {
    if (tradingTime_->isTradingDay(currentDate_)) {
      const std::string path = getDayFilePath(currentDate_);
      trying(path);
      const int err = tryOpenForReading(path);
      if (meansNoFile(err)) {
        noteMissing();
        if (!passMissing(path, MissingKind::kDay)) return false;
      } else if (err != 0) {
        cannotOpen(path, err);
      } else {
        try {
          viewer_.open(path);
          openedAs(path);
          currentDate_ = currentDate_.nextDay();
          return true;
        } catch (const std::exception& e) {
          noteCause(e.what());
          QN_LOG_ERROR("advance to next data file fail." << path);
        }
      }
    }
    currentDate_ = currentDate_.nextDay();
  }
  return false;
}

}  // namespace backtest
}  // namespace qn
