// qn::backtest::QNSymbolDFStreamReader: the replay stream of the recorded exchange messages of
// one symbol id, common to both data-file layouts. It walks the calendar from the start date to
// three days past the end date, lets its layout open each trading day's file, and hands the merge
// the records of the replay window in place (inside its viewer's buffer), passed through the
// group's quote filter. A reader owns its viewer, its quote filter and its look-ahead, and is
// owned by the merge.
//
// A record whose time cannot be right costs that record alone, never the records behind it: a
// record more than a minute later than the last kept one (a jump, backtest/JumpDecision.h), or
// stamped after the window's end in the last day's file, is decided with up to
// LookAhead::kWindow records after it (more where those cannot decide, up to
// LookAhead::kLongWindow), which the look-ahead (backtest/LookAhead.h) holds: in the
// viewer's buffer, or copied and handed out again from there. A window that meets the file's end
// goes on into the next day's file: the last records of a file are judged with the first ones of
// the next. The next file is then open while the records of the last one are still handed out;
// its name, day and continuous contracts take over at its first record.
//
// Around the decision on a jump, the reader keeps to these rules:
//   - A product's first record of the window is judged as if it followed a record at the window's
//     start, also when records before the start came first: those are never delivered, and no
//     sound record after the first one in the window lies more than kOutOfPlaceSeconds before it
//     (damage that puts records at times of the night or the weeks before would otherwise cost
//     the file's sound records around them).
//   - A kept record that came back more than kOutOfPlaceSeconds before the last kept one (damage,
//     delivered at the clock's time) is not the record the next ones are measured against
//     (jumpdecision::referenceAfter()).
//   - A window that meets the end of the file goes on into the next day's file. When no record
//     of the open file comes back, the last records of the file are judged with the first
//     records of the next: they are dropped when those come back, unless they follow no kept
//     record of their file or the next file comes back earlier than that record (a next file
//     that starts earlier still is itself out of place). They never take records of the next
//     file with them.
//   - A record earlier than the clock is never held back: it is delivered at once, at the clock's
//     time. The simulated clock never goes back.
//   - A record stamped after the replay window's end in the file of a day before the window's last
//     day is dropped. In the last day's file, one no more than kOutOfPlaceSeconds past the end is
//     not replayed and, when a record inside the window follows it, counted as sound data out of
//     order (once, in an information line); one further past is dropped when one of the records
//     read ahead after it lies inside the window, and otherwise ends the product's stream. In a
//     later day's file (visited for records before the end only) it ends the stream.
//   - A trading day's file holds its records up to that day's switch: a record that jumps to
//     more than kOutOfPlaceSeconds past it, kept by the rules above, is dropped (read with the
//     next trading day, it would open that day's bars with this day's totals).
//   - Every dropped record is counted for the end-of-run line and named in a line with its file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <utility>

#include "QNBasic/QNDate.h"
#include "QNBasic/QNInstrument.h"
#include "QNBasic/QNTime.h"
#include "backtest/ActiveContractManager.h"
#include "backtest/ActiveContractMarketData.h"
#include "backtest/DFStream.h"
#include "backtest/DayFileSpan.h"
#include "backtest/JumpDecision.h"
#include "backtest/JumpState.h"
#include "backtest/LookAhead.h"
#include "backtest/QNSymbolQuoteFilter.h"
#include "backtest/QuoteLoss.h"
#include "backtest/ReplayFileTally.h"
#include "backtest/SessionWatch.h"
#include "backtest/TimePolicy.h"
#include "backtest/TradingTimeManager.h"
#include "dfview/FileFault.h"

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
  // merge that owns the reader) and name itself `label` (the instruments as the user wrote them).
  void attach(ReplayFileTally* tally, std::string label) {
    hot_.tally = tally;
    label_ = std::move(label);
  }
  // Makes the reader say in `losses` (owned by the stream manager) where its records of a day stop before
  // the day ends, when it leaves such a file.
  void reportLossTo(QuoteLoss* losses) { losses_ = losses; }
  // Makes the reader drop a stock record whose exchange code names another stock than its
  // file's, as it drops a record whose header names another symbol; `parser` outlives the reader.
  void checkStockCodes(ChinaInstrParser* parser) { quotes_.checkStockCodes(parser); }
  // "instrument <label>, path <last file tried>: <why it gave nothing>".
  std::string whyNoData() const override;

  // Counts the records handed on against the trading sessions of `instrument` into `sessions`
  // (see SessionWatch); once, before the replay.
  void watchSessions(const std::shared_ptr<SessionWatchTally>& sessions, const qn::instrument_t& instrument,
                     std::string label) {
    hot_.watch.start(tradingTime_, instrument, std::move(label), sessions);
  }
  // Names the file of the window's first trading day that has none, or "", for whyNoData: the
  // reader's walk looks for records up to three days past the window's end (the night sessions
  // of the last day lie in the next day's file), so with missing files skipped the last file it
  // tried is a day the user never asked for.
  void nameFirstMissingWith(std::function<std::string()> firstMissing) { firstMissing_ = std::move(firstMissing); }

  // Replaces every occurrence of key in text, left to right, continuing after each replacement;
  // an empty key changes nothing.
  static void replaceAll(std::string& text, const std::string& key, const std::string& replacement);

  unsigned symbolId() const { return quotes_.symbolId(); }
  const std::set<qn::instrument_t>& instrumentFilter() const { return quotes_.instruments(); }
  const ActiveContractMarketData& continuousContracts() const { return quotes_.continuousContracts(); }
  const qn::date_t& currentDate() const { return currentDate_; }
  const qn::date_t& endDate() const { return endDate_; }

 protected:
  // How a missing file is named in its line: a day file and an archive member are information,
  // a whole month's archive an error.
  enum class MissingKind { kDay, kMonth };

  template <typename... ViewerArgs>
  QNSymbolDFStreamReader(std::shared_ptr<TradingTimeManager> tradingTime,
                         std::shared_ptr<ActiveContractManager> mainContracts,
                         const QNSymbolDFStreamSettings& settings,
                         const std::set<qn::instrument_t>& instruments, const qn::timeval_t& start,
                         const qn::timeval_t& end, ViewerArgs&&... viewerArgs)
      : viewer_(std::forward<ViewerArgs>(viewerArgs)...),
        quotes_(std::move(mainContracts), instruments, settings.filterInstrument),
        tradingTime_(std::move(tradingTime)),
        dataPath_(settings.dataPath),
        currentDate_(start, qn::date_t::LOCAL),
        endDate_(endDateOf(end)),
        end_(end),
        skipMissingFile_(settings.skipMissingFile),
        logMissingFile_(settings.logMissingFile) {
    hot_.startKey = timeKey(start);
    hot_.endKey = timeKey(end);
    hot_.prevKey = kNoRecord;
  }
  ~QNSymbolDFStreamReader() = default;

  // year * 10000 + month * 100 + day of a date's local calendar fields.
  static unsigned dayKey(const qn::date_t& d) { return d.year * 10000u + d.month * 100u + d.day; }
  bool pastEndDate() const { return dayKey(currentDate_) > dayKey(endDate_); }

  // The one rule for a trading day (or a month's archive) whose file is not there: logged with
  // its name when the configuration asks for it and the day could hold records of the window;
  // true when the walk goes on past it (skip missing file), false when the stream ends here.
  bool passMissing(const std::string& name, MissingKind kind) const;
  // The same for a trading day whose path `name` names the file already read as `before`: its
  // records are not handed out twice, and the day has none of its own (said for a day of the
  // window).
  bool passRead(const std::string& name, const std::string& before) const;
  // Whether the current date is at most the trading day the window's end belongs to. The days
  // behind it are visited only for records stamped before the end, and none is expected there.
  bool insideWindow() const;
  // The trading day the window's end belongs to (year * 10000 + month * 100 + day).
  unsigned lastWindowDayKey() const;
  // The one rule for a file that exists but cannot be opened (errno `err`): an error naming the
  // cause, the path and the open-file limit, counted as unreadable, never taken for a missing file.
  void cannotOpen(const std::string& path, int err);
  // Notes the file the walk tries now and, once it is open, the name its faults are reported by.
  void trying(const std::string& path) {
    lastPath_ = path;
    lastCause_ = "no record in the replay window";
  }
  // The layout has attached the file of currentDate_ to the viewer as `name`: its records follow.
  // Tells the viewer what they look like (the day's span) and resolves the continuous
  // instruments for its day (at its first record when the records of the last file are still
  // read ahead).
  void openedAs(std::string name);
  void noteMissing() { lastCause_ = "file missing"; }
  // The records of the file of trading day `date`, which was not opened, stop for `why`: said in
  // the quote loss when the reader leaves the file before the gap (the first cause until then),
  // for a day of the window.
  void noteLoss(const qn::date_t& date, std::string why);
  // The same for the open file, whose fault the viewer names: "its data file <name> is cut", "...
  // is damaged at byte 1234", "... could not be read: Input/output error".
  void noteFileLoss();
  void noteCause(std::string cause) { lastCause_ = std::move(cause); }

 private:
  // What next() and read() touch for every record: first in the object, in the bytes the merge
  // fetches ahead of the reader's turn (with many symbols every line past them is a cache miss
  // per record, and at a thousand readers a page walk too).
  struct Hot {
    LookAhead ahead;
    int64_t startKey;
    int64_t endKey;
    // The last key a record of the open file may jump to: its trading day's switch (19:00) and
    // the minute sound records may come out of their order by; none before the first file.
    int64_t fileDayEndKey = INT64_MAX;
    // The merge key of the last record of the open file that was kept; kNoRecord before the first.
    int64_t prevKey;
    ReplayFileTally* tally = nullptr;
    SessionWatch watch;
    bool ended = false;
    // Records of the open file stamped no more than the out-of-place limit after the window's
    // end, waiting for a record inside the window to follow them (see dropPastEnd()).
    uint32_t pastEndWaiting = 0;
  };
  static_assert(std::is_standard_layout<Hot>::value, "the hot fields are laid out as declared");
  Hot hot_;

 protected:
  Viewer viewer_;

 private:
  QNSymbolQuoteFilter quotes_;
  // The virtual-table pointer, the hot fields, the viewer and the filter's first bytes lie within
  // what the merge prefetches.
  static_assert(sizeof(IHistMStream) + sizeof(Hot) + sizeof(Viewer) + QNSymbolQuoteFilter::kHotBytes <=
                    kStreamPrefetchBytes,
                "what every record reads lies within the bytes the merge fetches ahead");

 protected:
  std::shared_ptr<TradingTimeManager> tradingTime_;
  std::string dataPath_;
  qn::date_t currentDate_;
  qn::date_t endDate_;

 private:
  // Records are read up to three days past the end date: a night session belongs to the next
  // trading day, and a weekend lies between Friday and the Monday that holds its records.
  static constexpr int kDaysPastEnd = TradingTimeManager::WINDOW_DAYS_PAST_END;

  // The last date to visit; an end within three days of the last representable time stops at
  // that time instead of overflowing.
  static qn::date_t endDateOf(const qn::timeval_t& end) {
    const int64_t sec = int64_t(end.sec) + kDaysPastEnd * 86400;
    if (sec > qn::timeval_t::latest.sec) return qn::date_t(qn::timeval_t::latest, qn::date_t::LOCAL);
    return qn::date_t(qn::timeval_t(static_cast<int>(sec)), qn::date_t::LOCAL);
  }

  // A time as one number ordered like the merge orders time_sent.
  static int64_t timeKey(const qn::timeval_t& t) { return timepolicy::timeKeyOf(t); }
  // Below every key (which is under 2^62), far enough above INT64_MIN that a key minus it cannot
  // overflow: the first record of a file is always looked past.
  static constexpr int64_t kNoRecord = timepolicy::kNoRecord;
  // How much later than the record after it a record must be stamped to be taken for damage:
  // more than a minute, in merge-key units (exact: the sub-second part of a key is below 2^31).
  // Records of sound files come up to some seconds out of their order; a damaged time is
  // hours or weeks off.
  static constexpr int64_t kOutOfPlace = timepolicy::kOutOfPlaceKey;

  // What the look-ahead reads: the viewer, and the walk to the next day's file.
  class AheadSource final : public LookAhead::Source {
   public:
    explicit AheadSource(QNSymbolDFStreamReader* reader) : reader_(reader) {}
    size_t peekAhead(const char** out, size_t max) override { return reader_->viewer_.peekAhead(out, max); }
    const char* next() override { return reader_->viewer_.next(); }
    bool endDamaged() override {
      return reader_->viewer_.fault() != qn::FileFault::kNone || reader_->viewer_.endedInsideARecord();
    }
    bool openNextFile(const std::string& error, LookAhead::NextFile* opened) override;

   private:
    QNSymbolDFStreamReader* reader_;
  };

  // The next record handed on, its merge key in `key`; null once the stream has ended.
  const char* nextRecord(int64_t* key);
  // The viewer's next record (or the next one the look-ahead holds), null at the end of the file
  // or when reading it failed (logged).
  const char* read();
  // read() while the look-ahead holds records, the next file or the end it met.
  __attribute__((noinline)) const char* readHeld();
  // The viewer's next record; null at the end of the file or when reading it failed (logged).
  const char* readViewer();
  // Says the read error that gives up the rest of the open file, and notes it as a loss.
  void readFailed(const std::string& error);
  // Looks at the records after `record` (key `key`, more than the out-of-place limit later than
  // the last kept one): null when it and the records that stay with it are a damaged run, dropped
  // (logged); otherwise the record to go on with (the viewer's, or the look-ahead's copy).
  const char* lookPast(const char* record, int64_t key);
  // Fills own.own, own.keys and own.at with the records of the n `records` of a window after a
  // jump to key `key` that name the reader's symbol (or all of them, when none comes back), their
  // keys and their places in the window; returns how many.
  size_t ownRecords(const char* const* records, size_t n, int64_t key, const JumpState::Room& own) const;
  // A record of the window taken with a dropped run: the run's line counted it already, unless
  // it names another symbol (dropped for that).
  void dropWithRun(const char* record);
  // Whether `record` (key `key`) and the records that stay with it are a damaged run, given the
  // n records after it (`records`, their keys `after`, room for their stamps and the record's in
  // `stamps`; `open`: the file goes on behind them;
  // `endDamaged`: damage was found where the window meets the file's end); when they are, logs
  // and counts the drop of the run, at most the record and `most` records after it, and sets
  // `dropped` to how many records after it go with it. When `further` is not null and the window
  // is too short to decide, sets it and returns false without a line.
  bool damagedRun(const char* record, int64_t key, const int64_t* after, const char* const* records,
                  jumpdecision::Stamp* stamps, size_t n, bool open, bool endDamaged, size_t most, size_t* dropped,
                  bool* further = nullptr);
  // A record stamped after the window's end: true when it is dropped and the file goes on (a
  // file of a day before the window's last day, a record a few seconds past the end that a
  // record inside the window follows, or a record after it comes back inside the window), false
  // when it ends the stream.
  bool dropPastEnd(const char* record);
  // Says how many records a few seconds past the window's end, followed by records inside it,
  // the open file held (sound data out of order; never replayed), once.
  void notePastEndSound();
  // A record of key `key` that jumps past the open file's trading day (fileDayEndKey): counted,
  // and named once a file.
  void dropPastDay(int64_t key);
  // A record of key `key` naming symbol id `named`, not the reader's: counted, and named once a
  // file.
  void dropForeign(int64_t key, uint32_t named);
  // The file of `date`, named `name`, spanning `span`, is the one whose records are handed out
  // from now on.
  void enterFile(std::string name, const qn::date_t& date, const DayFileSpan& span);
  // "2024-01-02 18:56:00.000000".
  static std::string timeText(int64_t key);

  // prevKey as the last file that kept a record left it: no sound record of the open file lies
  // before it (jumpdecision::JumpWindow's floor).
  int64_t previousFileKey_ = timepolicy::kNoRecord;
  // The switch of the trading day before the open file's, by the calendar: no sound record of
  // the open file lies before it (jumpdecision::JumpWindow's dayStart).
  int64_t dayStartKey_ = timepolicy::kNoRecord;
  // Where the file the walk opens goes while the look-ahead reads into it (see
  // AheadSource::openNextFile()); null when the walk opens a file of its own.
  LookAhead::NextFile* openingAhead_ = nullptr;
  // What the decisions on the open file's jumps keep between them.
  JumpState jumps_;
  qn::timeval_t end_;
  bool skipMissingFile_;
  bool logMissingFile_;
  std::function<std::string()> firstMissing_;
  // The day of the open file, and whether its first record past the window's end, and past its
  // trading day, was named.
  unsigned fileDayKey_ = 0;
  bool pastEndNamed_ = false;
  bool pastDayNamed_ = false;
  bool foreignNamed_ = false;  // whether its first record of another symbol was named
  // The window's last day (0 until a record past the end asks for it).
  unsigned lastDayKey_ = 0;
  // How many records of the open file a few seconds past the window's end a record inside it
  // followed (sound data out of order), and the latest of those and of the ones still waiting.
  size_t pastEndSound_ = 0;
  int64_t pastEndLastKey_ = 0;
  int64_t pastEndWaitingKey_ = 0;
  std::string label_;
  std::string lastPath_;
  std::string lastCause_ = "no trading day in the replay window";
  std::string openName_;
  bool faultTallied_ = false;  // the open file's fault is counted
  // The first file that exists but could not be opened: the cause the refusal names, rather than
  // the days after it that are merely missing.
  std::string openErrorPath_;
  std::string openError_;
  // Reports the fault of the file just finished (or given up) to the tally.
  void tallyFault();
  // Says the noted loss, after the last record handed out, in the quote loss.
  void sayLoss();
  QuoteLoss* losses_ = nullptr;
  std::string lossWhy_;
  int64_t lossDayFromKey_ = timepolicy::kNoRecord;  // the lost file's trading day (see QuoteLoss)
  int64_t lossDayToKey_ = timepolicy::kNoRecord;
};

}  // namespace backtest
}  // namespace qn
