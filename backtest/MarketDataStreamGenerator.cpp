#include "backtest/MarketDataStreamGenerator.h"

#include "QNBasic/QNError.h"
#include "QNBasic/QNLog.h"
#include "backtest/OpenFileLimit.h"
#include "backtest/QNMarketDataFileStreamManager.h"

namespace qn {
namespace backtest {

namespace {

// Descriptors a replay leaves to everything but its readers: the host's own files, the report
// files, database sockets, the decoders' rings.
constexpr size_t kOpenFilesBesideReaders = 64;

template <typename Detail>
QNSymbolDFStreamSettings settingsOf(const Detail& detail) {
  QNSymbolDFStreamSettings s;
  s.dataPath = detail.dataPath;
  s.skipMissingFile = detail.skipMissingFile;
  s.logMissingFile = detail.logMissingFile;
  s.filterInstrument = detail.filterInstrument;
  return s;
}

}  // namespace

bool MarketDataStreamGenerator::generateDataStream(
    const std::shared_ptr<MarketDataConf>& conf, const std::set<qn::instrument_t>& instruments,
    const std::shared_ptr<HistMStreamManager>& manager,
    const std::shared_ptr<TradingTimeManager>& tradingTime,
    const std::shared_ptr<ActiveContractManager>& mainContracts, const qn::timeval_t& start,
    const qn::timeval_t& end, const std::string& label) {
  if (!conf) {
    QN_LOG_ERROR("no market data config for the instruments of symbol "
                 << (instruments.empty() ? 0u : instruments.begin()->sym));
    return false;
  }
  DFStreamMplex& merge = *manager->mplex;
  // Every reader holds its current file open for the whole replay, besides what the host and
  // the engine hold themselves.
  reserveOpenFiles(size_t(merge.streamCounter) + 1 + kOpenFilesBesideReaders);
  std::shared_ptr<IHistMStream> reader;
  switch (conf->dataSource) {
    case MarketDataConf::DS_QN: {
      if (!conf->fileDetail) QN_THROW_ERROR("the QNDataFileDetailConf not valid");
      auto gz = std::make_shared<QNSymbolDFStreamGzReader>(
          tradingTime, mainContracts, settingsOf(*conf->fileDetail), instruments, start, end);
      gz->attach(&merge.fileTally, label);
      reader = gz;
      break;
    }
    case MarketDataConf::DS_QNDATASOURCE: {
      if (!conf->dataSourceDetail) {
        QN_THROW_ERROR("the detail conf should be QNDataSourceFileDetailConf");
      }
      auto tar = std::make_shared<QNSymbolDFStreamTarReader>(
          tradingTime, mainContracts, settingsOf(*conf->dataSourceDetail),
          conf->dataSourceDetail->tableName, instruments, start, end);
      tar->attach(&merge.fileTally, label);
      reader = tar;
      break;
    }
    default:
      QN_LOG_ERROR("unsupported datasource type " << conf->dataSource);
      return false;
  }
  const int number = merge.streamCounter++;
  return merge.add(reader, number);
}

}  // namespace backtest
}  // namespace qn
