// The per-symbol data-file readers: the replay stream of the recorded exchange messages of one
// symbol id. A reader walks the calendar from the start date to three days past the end date,
// opens each trading day's data file, and hands the merge the records of the replay window in
// place (inside its viewer's buffer), dropping quotes of contracts nobody configured and adding
// a copy of each quote of the day's main (second) contract under the continuous instrument.
// QNSymbolDFStreamGzReader reads gzip day files found by a path template;
// QNSymbolDFStreamTarReader reads monthly tar archives of zstd day files. A reader owns its
// viewer, its open files and its copy buffer, and is owned by the merge.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "QNBasic/QNDate.h"
#include "QNBasic/QNInstrument.h"
#include "QNBasic/QNTime.h"
#include "backtest/ActiveContractManager.h"
#include "backtest/ActiveContractMarketData.h"
#include "backtest/DFStream.h"
#include "backtest/TradingTimeManager.h"
#include "dfview/DataFileViewer.h"
#include "dfview/TarReader.h"
#include "dfview/ZstdDataViewer.h"

namespace qn {
namespace backtest {

// What every reader is built from (the detail record of its market-data configuration and the
// group it serves).
struct QNSymbolDFStreamSettings {
  std::string dataPath;  // path template (gzip) or root directory (tar)
  bool skipMissingFile = false;
  bool logMissingFile = false;
  bool filterInstrument = false;
};

// The walk over the records of one symbol, common to both layouts; `Viewer` is the decompressing
// viewer of the layout, called once per record without a virtual call.
template <typename Viewer>
class QNSymbolDFStreamReader : public IHistMStream {
 public:
  // The next record of the replay window (its first header byte) or null once the stream has
  // ended. Damaged or unreadable files are logged and skipped; they never end the stream.
  const char* next() final;
  // Opens the next trading day's data file: true when one was opened, false at the end.
  bool advance() override = 0;

  // Replaces every occurrence of key in text, left to right, continuing after each replacement;
  // an empty key changes nothing.
  static void replaceAll(std::string& text, const std::string& key, const std::string& replacement);

  unsigned symbolId() const { return symbolId_; }
  const std::set<qn::instrument_t>& instrumentFilter() const { return filter_; }
  const ActiveContractMarketData& continuousContracts() const { return contracts_; }
  const qn::date_t& currentDate() const { return currentDate_; }
  const qn::date_t& endDate() const { return endDate_; }

 protected:
  template <typename... ViewerArgs>
  QNSymbolDFStreamReader(std::shared_ptr<TradingTimeManager> tradingTime,
                         std::shared_ptr<ActiveContractManager> mainContracts,
                         const QNSymbolDFStreamSettings& settings,
                         const std::set<qn::instrument_t>& instruments, const qn::timeval_t& start,
                         const qn::timeval_t& end, ViewerArgs&&... viewerArgs)
      : tradingTime_(std::move(tradingTime)),
        dataPath_(settings.dataPath),
        currentDate_(start, qn::date_t::LOCAL),
        endDate_(endDateOf(end)),
        skipMissingFile_(settings.skipMissingFile),
        logMissingFile_(settings.logMissingFile),
        viewer_(std::forward<ViewerArgs>(viewerArgs)...),
        startKey_(timeKey(start)),
        endKey_(timeKey(end)),
        filterInstrument_(settings.filterInstrument),
        contracts_(std::move(mainContracts)) {
    takeInstruments(instruments);
  }
  ~QNSymbolDFStreamReader() = default;

  // year * 10000 + month * 100 + day of a date's local calendar fields.
  static unsigned dayKey(const qn::date_t& d) { return d.year * 10000u + d.month * 100u + d.day; }
  bool pastEndDate() const { return dayKey(currentDate_) > dayKey(endDate_); }
  // Resolves the continuous instruments for the day whose file was just opened.
  void updateActualContracts() { contracts_.updateActualContracts(currentDate_); }

  std::shared_ptr<TradingTimeManager> tradingTime_;
  std::string dataPath_;
  qn::date_t currentDate_;
  qn::date_t endDate_;
  bool skipMissingFile_;
  bool logMissingFile_;
  Viewer viewer_;

 private:
  // Records are read up to three days past the end date: a night session belongs to the next
  // trading day, and a weekend lies between Friday and the Monday that holds its records.
  static constexpr int kDaysPastEnd = 3;

  // The last date to visit; an end within three days of the last representable time stops at
  // that time instead of overflowing.
  static qn::date_t endDateOf(const qn::timeval_t& end) {
    const int64_t sec = int64_t(end.sec) + kDaysPastEnd * 86400;
    if (sec > qn::timeval_t::latest.sec) return qn::date_t(qn::timeval_t::latest, qn::date_t::LOCAL);
    return qn::date_t(qn::timeval_t(static_cast<int>(sec)), qn::date_t::LOCAL);
  }

  // A time as one number ordered like the merge orders time_sent.
  static int64_t timeKey(const qn::timeval_t& t) {
    return int64_t(t.sec) * (int64_t(1) << 31) + int64_t(t.usec) * 1000 + int64_t(t.nsec);
  }

  void takeInstruments(const std::set<qn::instrument_t>& instruments);
  // A quote record inside the window: feeds the main-contract tracker, then applies the
  // instrument filter. Returns the record itself when its instrument is wanted, otherwise the
  // continuous-contract copy the tracker made of it; null when there is neither.
  const char* filterQuote(const char* record);

  std::set<qn::instrument_t> filter_;
  unsigned symbolId_ = 0;
  int64_t startKey_;
  int64_t endKey_;
  bool filterInstrument_;
  bool ended_ = false;
  ActiveContractMarketData contracts_;
};

// gzip layout: one gzip file per symbol and trading day, named by the data path template.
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

// tar layout: one ustar archive per symbol and month, "<path>/<year>/<MM>/<symid>/<name>.tar",
// whose members "<DD>/<name>.zst" are the zstd-compressed trading days.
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

  std::string archiveName_;
  qn::date_t openMonth_;  // month of the archive in tar_; none yet at first
  tar::tar_reader tar_;
};

extern template class QNSymbolDFStreamReader<qn::DataFileViewer>;
extern template class QNSymbolDFStreamReader<qn::ZstdDataStreamViewer>;

}  // namespace backtest
}  // namespace qn
