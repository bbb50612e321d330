#include "backtest/MarketDataStreamGenerator.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <exception>
#include <map>
#include <string>

#include "QNBasic/QNError.h"
#include "QNBasic/QNLog.h"
#include "backtest/OpenFileLimit.h"
#include "backtest/QNMarketDataFileStreamManager.h"
#include "backtest/ReferenceData.h"
#include "backtest/ProbedStream.h"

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

bool fileExists(const std::string& path) {
  boost::system::error_code ec;
  return boost::filesystem::exists(path, ec);
}

// The path of the first trading day from `start` to the trading day of `end` whose file is
// missing, in the reader's terms; "" when each has one (the reader's reason is then another).
std::string firstMissingDay(const QNSymbolDFStreamGzReader& reader, const TradingTimeManager& tradingTime,
                            const qn::timeval_t& start, const qn::timeval_t& end) {
  const unsigned last = tradingTime.lastWindowDayKey(end);
  for (qn::date_t d(qn::date_t(start, qn::date_t::LOCAL).getMidnight(), qn::date_t::LOCAL); dayKey(d) <= last;
       d = d.nextDay()) {
    if (!tradingTime.isTradingDay(d)) continue;
    const std::string path = reader.getDayFilePath(d);
    if (!fileExists(path)) return path;
  }
  return std::string();
}

std::string firstMissingDay(const QNSymbolDFStreamTarReader& reader, const TradingTimeManager& tradingTime,
                            const qn::timeval_t& start, const qn::timeval_t& end) {
  const unsigned last = tradingTime.lastWindowDayKey(end);
  std::string openPath;
  tar::tar_reader archive;
  bool archiveRead = false;
  for (qn::date_t d(qn::date_t(start, qn::date_t::LOCAL).getMidnight(), qn::date_t::LOCAL); dayKey(d) <= last;
       d = d.nextDay()) {
    if (!tradingTime.isTradingDay(d)) continue;
    const std::string tarPath = reader.getTarPath(d);
    if (!fileExists(tarPath)) return tarPath;
    if (tarPath != openPath) {
      openPath = tarPath;
      try {
        archiveRead = archive.open(tarPath);
        if (archiveRead) archive.init();
      } catch (const std::exception&) {
        archiveRead = false;
      }
    }
    const std::string member = reader.getDayFilePath(d);
    if (archiveRead && !archive.contains(member)) return tarPath + " member " + member;
  }
  return std::string();
}

// Builds the reader, watched when `sessions` is given and writing what it meets into `facts`, and
// adds it to the merge; a catch-all reader only when it has data.
template <typename Reader, typename... ReaderArgs>
bool addReader(DFStreamMplex& merge, ReplayFacts& facts, const std::shared_ptr<SessionWatchTally>& sessions,
               ChinaInstrParser* parser, const std::shared_ptr<TradingTimeManager>& tradingTime,
               const std::set<qn::instrument_t>& instruments, const std::string& label,
               const qn::timeval_t& start, const qn::timeval_t& end, ReaderArgs&&... readerArgs) {
  const bool catchAll = instruments.size() == 1 && !instruments.begin()->is_valid();
  // A reader that does not join the merge leaves no watch behind: Init may be tried again, and
  // the watch of the reader that then replays the data is the instrument's only one. Destroyed
  // after the reader, whose watch lets go of its entry first.
  struct Unjoined {
    SessionWatchTally* sessions;
    size_t watches;
    bool joined = false;
    ~Unjoined() {
      if (!joined && sessions != nullptr) sessions->forgetFrom(watches);
    }
  } unjoined{sessions.get(), sessions ? sessions->watches() : 0};
  // Data under no instrument has no sessions to be held against, and its reader is added only
  // when it has data: the stream that holds it opens its first file before.
  std::shared_ptr<ProbedStream<Reader>> probed;
  std::shared_ptr<IHistMStream> stream;
  Reader* reader;
  if (sessions != nullptr && catchAll) {
    probed = std::make_shared<ProbedStream<Reader>>(tradingTime, std::forward<ReaderArgs>(readerArgs)...);
    reader = &probed->reader();
    stream = probed;
  } else {
    auto own = std::make_shared<Reader>(tradingTime, std::forward<ReaderArgs>(readerArgs)...);
    reader = own.get();
    stream = own;
  }
  reader->attach(facts.fileTally(), label);
  reader->reportLossTo(facts.quoteLoss());
  if (parser != nullptr) reader->checkStockCodes(parser);
  if (sessions != nullptr) {
    if (!catchAll) {
      // The watch lives in the reader, beside the bytes every record reads.
      const qn::instrument_t first = instruments.empty() ? qn::instrument_t::unknown() : *instruments.begin();
      reader->watchSessions(sessions, first, label.empty() ? first.toString() : label);
    }
    if (tradingTime) {
      std::shared_ptr<TradingTimeManager> days = tradingTime;
      // Only the reader's refusal asks, once; the stream owns the reader it points at.
      reader->nameFirstMissingWith([reader, days, start, end] { return firstMissingDay(*reader, *days, start, end); });
    }
  }
  if (probed && !probed->probe()) return false;
  unjoined.joined = merge.add(stream);
  return unjoined.joined;
}

}  // namespace

bool MarketDataStreamGenerator::checkDayFilePaths(const Config::MarketDataGroups& groups,
                                                  const TradingTimeManager& tradingTime, const qn::timeval_t& start,
                                                  const qn::timeval_t& end) {
  const unsigned last = tradingTime.lastWindowDayKey(end);
  for (const auto& group : groups) {
    const MarketDataConf& conf = *group.second.first;
    if (conf.dataSource != MarketDataConf::DS_QN || !conf.fileDetail) continue;
    const std::string& pathTemplate = conf.fileDetail->dataPath;
    std::map<std::string, qn::date_t> dayOfPath;
    for (qn::date_t d(qn::date_t(start, qn::date_t::LOCAL).getMidnight(), qn::date_t::LOCAL); dayKey(d) <= last;
         d = d.nextDay()) {
      if (!tradingTime.isTradingDay(d)) continue;
      const std::string path = dayFilePath(pathTemplate, d, group.first);
      const auto seen = dayOfPath.emplace(path, d);
      if (seen.second) continue;
      const bool hasDay = pathTemplate.find("{day}") != std::string::npos;
      QN_LOG_ERROR(conf.key << ".qn.data_path \"" << pathTemplate << "\" names the same file " << path
                            << " for trading days " << seen.first->second.strftime("%Y-%m-%d") << " and "
                            << d.strftime("%Y-%m-%d") << ": a day-file path needs {day}"
                            << (hasDay ? ", with {month} and {year} beside it when the window spans months" : "")
                            << ", as in /data/{year}{month}{day}/{symbol}.gz");
      return false;
    }
  }
  return true;
}

bool MarketDataStreamGenerator::generateDataStream(
    const std::shared_ptr<MarketDataConf>& conf, const std::set<qn::instrument_t>& instruments,
    const std::shared_ptr<HistMStreamManager>& manager,
    const std::shared_ptr<TradingTimeManager>& tradingTime,
    const std::shared_ptr<ActiveContractManager>& mainContracts, const qn::timeval_t& start,
    const qn::timeval_t& end, const std::string& label, const std::shared_ptr<SessionWatchTally>& sessions, ChinaInstrParser* parser) {
  if (!conf) {
    QN_LOG_ERROR("no market data config for the instruments of symbol "
                 << (instruments.empty() ? 0u : instruments.begin()->sym));
    return false;
  }
  DFStreamMplex& merge = *manager->mplex;
  // Every reader holds its current file open for the whole replay, besides what the host and
  // the engine hold themselves.
  reserveOpenFiles(size_t(merge.streamsNumbered()) + 1 + kOpenFilesBesideReaders);
  switch (conf->dataSource) {
    case MarketDataConf::DS_QN:
      if (!conf->fileDetail) QN_THROW_ERROR("the QNDataFileDetailConf not valid");
      return addReader<QNSymbolDFStreamGzReader>(merge, manager->facts(), sessions, parser, tradingTime, instruments,
                                                 label, start, end, mainContracts,
                                                 settingsOf(*conf->fileDetail), instruments, start, end);
    case MarketDataConf::DS_QNDATASOURCE:
      if (!conf->dataSourceDetail) {
        QN_THROW_ERROR("the detail conf should be QNDataSourceFileDetailConf");
      }
      return addReader<QNSymbolDFStreamTarReader>(merge, manager->facts(), sessions, parser, tradingTime, instruments,
                                                  label, start, end, mainContracts,
                                                  settingsOf(*conf->dataSourceDetail),
                                                  conf->dataSourceDetail->tableName, instruments, start, end);
    default:
      // The configuration takes "client_parquet", for which no reader exists.
      QN_LOG_ERROR("unsupported datasource type "
                   << conf->dataSource << ": " << (conf->key.empty() ? "marketdata" : conf->key) << ".data_source "
                   << (conf->dataSource == MarketDataConf::DS_CLIENT_PARQUET ? "\"client_parquet\""
                                                                             : std::to_string(conf->dataSource))
                   << " has no reader; use \"qn\" (gzip day files) or \"qndatasource\" (monthly tar archives)");
      return false;
  }
}

}  // namespace backtest
}  // namespace qn
