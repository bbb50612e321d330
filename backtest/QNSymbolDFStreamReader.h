// qn::backtest::QNSymbolDFStreamReader: the replay stream of the recorded exchange messages of
// one symbol id, common to both data-file layouts. It joins three parts: the walk over the days
// (DayFileWalk), in which its layout finds and opens each trading day's file; the cleaning of
// the file's records on their way to the merge (RecordCleaning: the look-ahead, the decision on
// jumps, the drops), which hands the merge the records of the replay window in place (inside its
// viewer's buffer), passed through the group's quote filter; and the reports of what it read:
// the run's file tally, the quote losses of days whose records stop early, and why it gave no
// data. A reader owns its walk and its cleaning (which owns the viewer), and is owned by the
// merge.
#pragma once

#include <cstdint>
#include <functional>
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
#include "backtest/DayFileWalk.h"
#include "backtest/QuoteLoss.h"
#include "backtest/RecordCleaning.h"
#include "backtest/ReplayFileTally.h"
#include "backtest/SessionWatch.h"
#include "backtest/TradingTimeManager.h"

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

// `Viewer` is the decompressing viewer of the layout, called once per record without a virtual
// call; the layout's advance() opens the files.
template <typename Viewer>
class QNSymbolDFStreamReader : public IHistMStream {
 public:
  // The next record of the replay window (its first header byte) or null once the stream has
  // ended. Damaged or unreadable files are logged and skipped; they never end the stream.
  const char* next() final;
  // Opens the next trading day's data file: true when one was opened, false at the end.
  bool advance() override = 0;

  // Makes the reader report its unreadable files and replayed records to `tally` (owned by the
  // run's facts, which outlive the reader) and name itself `label` (the instruments as the user
  // wrote them).
  void attach(ReplayFileTally* tally, std::string label) {
    cleaning_.reportTo(tally);
    tally_ = tally;
    label_ = std::move(label);
  }
  // Makes the reader say in `losses` (owned by the run's facts) where its records of a day stop
  // before the day ends, when it leaves such a file.
  void reportLossTo(QuoteLoss* losses) { losses_ = losses; }
  // Makes the reader drop a stock record whose exchange code names another stock than its
  // file's, as it drops a record whose header names another symbol; `parser` outlives the reader.
  void checkStockCodes(ChinaInstrParser* parser) { cleaning_.quotes().checkStockCodes(parser); }
  // "instrument <label>, path <last file tried>: <why it gave nothing>".
  std::string whyNoData() const override;

  // Counts the records handed on against the trading sessions of `instrument` into `sessions`
  // (see SessionWatch); once, before the replay.
  void watchSessions(const std::shared_ptr<SessionWatchTally>& sessions, const qn::instrument_t& instrument,
                     std::string label) {
    watch_.start(walk_.tradingTime(), instrument, std::move(label), sessions);
  }
  // See DayFileWalk::nameFirstMissingWith().
  void nameFirstMissingWith(std::function<std::string()> firstMissing) {
    walk_.nameFirstMissingWith(std::move(firstMissing));
  }

  // Replaces every occurrence of key in text, left to right, continuing after each replacement;
  // an empty key changes nothing.
  static void replaceAll(std::string& text, const std::string& key, const std::string& replacement);

  unsigned symbolId() const { return cleaning_.quotes().symbolId(); }
  const std::set<qn::instrument_t>& instrumentFilter() const { return cleaning_.quotes().instruments(); }
  const ActiveContractMarketData& continuousContracts() const { return cleaning_.quotes().continuousContracts(); }
  const qn::date_t& currentDate() const { return walk_.date(); }
  const qn::date_t& endDate() const { return walk_.endDate(); }

 protected:
  template <typename... ViewerArgs>
  QNSymbolDFStreamReader(std::shared_ptr<TradingTimeManager> tradingTime,
                         std::shared_ptr<ActiveContractManager> mainContracts,
                         const QNSymbolDFStreamSettings& settings,
                         const std::set<qn::instrument_t>& instruments, const qn::timeval_t& start,
                         const qn::timeval_t& end, ViewerArgs&&... viewerArgs)
      : cleaning_(&files_, tradingTime, std::move(mainContracts), instruments, settings.filterInstrument, start, end,
                  std::forward<ViewerArgs>(viewerArgs)...),
        walk_(std::move(tradingTime), settings.dataPath, start, end, settings.skipMissingFile,
              settings.logMissingFile),
        files_(this) {}
  ~QNSymbolDFStreamReader() = default;

  // The viewer the layout opens each day's file in.
  Viewer& viewer() { return cleaning_.source(); }

  // The layout has attached the file of the walk's day to the viewer as `name`: its records
  // follow. Tells the viewer what they look like (the day's span) and hands the file to the
  // cleaning.
  void openedAs(std::string name);
  // A file that exists but cannot be opened (errno `err`): an error naming the cause, the path
  // and the open-file limit, counted as unreadable, never taken for a missing file.
  void cannotOpen(const std::string& path, int err);
  // A file that could not be read as a whole (a damaged archive), and why: counted with the
  // files that could not be read.
  void unreadable(const std::string& path, const std::string& why) {
    if (tally_ != nullptr) tally_->unreadable(path, why);
  }
  // The records of the file of trading day `date`, which was not opened, stop for `why`: said in
  // the quote loss when the reader leaves the file before the gap (the first cause until then),
  // for a day of the window.
  void noteLoss(const qn::date_t& date, std::string why);

 private:
  // What the cleaning asks where a file ends or fails.
  class FileEvents final : public RecordCleaning<Viewer>::Files {
   public:
    explicit FileEvents(QNSymbolDFStreamReader* reader) : reader_(reader) {}
    bool openNext() override { return reader_->advance(); }
    void readFailed(const std::string& error) override { reader_->readFailed(error); }
    void fileDone() override { reader_->tallyFault(); }
    void leaveFile() override {
      reader_->sayLoss();
      reader_->faultTallied_ = false;
    }

   private:
    QNSymbolDFStreamReader* reader_;
  };

  // The session watch, then the cleaning's per-record bytes (see RecordCleaning::PerRecord):
  // what every record reads lies in the bytes the merge fetches ahead of the reader's turn (with
  // many symbols every line past them is a cache miss per record, and at a thousand readers a
  // page walk too).
  SessionWatch watch_;
  RecordCleaning<Viewer> cleaning_;
  static_assert(sizeof(IHistMStream) + sizeof(SessionWatch) + RecordCleaning<Viewer>::perRecordBytes() <=
                    kStreamPrefetchBytes,
                "what every record reads lies within the bytes the merge fetches ahead");

 protected:
  DayFileWalk walk_;

 private:
  // Says the read error that gives up the rest of the open file, and notes it as a loss.
  void readFailed(const std::string& error);
  // The same for the open file, whose fault the viewer names: "its data file <name> is cut", "...
  // is damaged at byte 1234", "... could not be read: Input/output error".
  void noteFileLoss();
  // Reports the fault of the file just finished (or given up) to the tally.
  void tallyFault();
  // Says the noted loss, after the last record handed out, in the quote loss.
  void sayLoss();

  FileEvents files_;
  ReplayFileTally* tally_ = nullptr;
  std::string label_;
  bool faultTallied_ = false;  // the open file's fault is counted
  QuoteLoss* losses_ = nullptr;
  std::string lossWhy_;
  int64_t lossDayFromKey_ = timepolicy::kNoRecord;  // the lost file's trading day (see QuoteLoss)
  int64_t lossDayToKey_ = timepolicy::kNoRecord;
};

}  // namespace backtest
}  // namespace qn
