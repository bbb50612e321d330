#include "backtest/MarketDataStreamGenerator.h"

#include "QNBasic/QNError.h"
#include "QNBasic/QNLog.h"
#include "backtest/OpenFileLimit.h"
#include "backtest/QNMarketDataFileStreamManager.h"
#include "backtest/SessionWatchedStream.h"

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

// Builds the reader, watched when `sessions` is given, and adds it to the merge; a catch-all
// reader only when it has data.
template <typename Reader, typename... ReaderArgs>
bool addReader(DFStreamMplex& merge, const std::shared_ptr<SessionWatchTally>& sessions,
               const std::shared_ptr<TradingTimeManager>& tradingTime,
               const std::set<qn::instrument_t>& instruments, const std::string& label,
               ReaderArgs&&... readerArgs) {
  const bool catchAll = instruments.size() == 1 && !instruments.begin()->is_valid();
  std::shared_ptr<IHistMStream> stream;
  if (sessions != nullptr) {
    const qn::instrument_t first = instruments.empty() ? qn::instrument_t::unknown() : *instruments.begin();
    // Data under no instrument has no sessions to be held against.
    auto watched = std::make_shared<SessionWatchedStream<Reader>>(
        sessions, catchAll ? std::shared_ptr<TradingTimeManager>() : tradingTime, first,
        label.empty() ? first.toString() : label, tradingTime, std::forward<ReaderArgs>(readerArgs)...);
    watched->reader().attach(&merge.fileTally, label);
    if (catchAll && !watched->probe()) return false;
    stream = watched;
  } else {
    auto reader = std::make_shared<Reader>(tradingTime, std::forward<ReaderArgs>(readerArgs)...);
    reader->attach(&merge.fileTally, label);
    stream = reader;
  }
  const int number = merge.streamCounter++;
  return merge.add(stream, number);
}

}  // namespace

bool MarketDataStreamGenerator::generateDataStream(
    const std::shared_ptr<MarketDataConf>& conf, const std::set<qn::instrument_t>& instruments,
    const std::shared_ptr<HistMStreamManager>& manager,
    const std::shared_ptr<TradingTimeManager>& tradingTime,
    const std::shared_ptr<ActiveContractManager>& mainContracts, const qn::timeval_t& start,
    const qn::timeval_t& end, const std::string& label, const std::shared_ptr<SessionWatchTally>& sessions) {
  if (!conf) {
    QN_LOG_ERROR("no market data config for the instruments of symbol "
                 << (instruments.empty() ? 0u : instruments.begin()->sym));
    return false;
  }
  DFStreamMplex& merge = *manager->mplex;
  // Every reader holds its current file open for the whole replay, besides what the host and
  // the engine hold themselves.
  reserveOpenFiles(size_t(merge.streamCounter) + 1 + kOpenFilesBesideReaders);
  switch (conf->dataSource) {
    case MarketDataConf::DS_QN:
      if (!conf->fileDetail) QN_THROW_ERROR("the QNDataFileDetailConf not valid");
      return addReader<QNSymbolDFStreamGzReader>(merge, sessions, tradingTime, instruments, label, mainContracts,
                                                 settingsOf(*conf->fileDetail), instruments, start, end);
    case MarketDataConf::DS_QNDATASOURCE:
      if (!conf->dataSourceDetail) {
        QN_THROW_ERROR("the detail conf should be QNDataSourceFileDetailConf");
      }
      return addReader<QNSymbolDFStreamTarReader>(merge, sessions, tradingTime, instruments, label, mainContracts,
                                                  settingsOf(*conf->dataSourceDetail),
                                                  conf->dataSourceDetail->tableName, instruments, start, end);
    default:
      QN_LOG_ERROR("unsupported datasource type " << conf->dataSource);
      return false;
  }
}

}  // namespace backtest
}  // namespace qn
