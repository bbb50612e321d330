// qn::backtest::RecordCleaning: what becomes of the records of one symbol's day files on their
// way to the merge, over any record source (the decompressing viewer of a layout, or records in
// memory). It hands on the records of the replay window, passed through the group's quote filter,
// and drops a record whose time cannot be right at the cost of that record alone, never the
// records behind it. Owned by value by its reader; it owns its source, its quote filter and its
// look-ahead, and asks its reader (Files) only where a file ends or fails.
//
// A record more than a minute later than the last kept one (a jump, backtest/JumpDecision.h), or
// stamped after the window's end in the last day's file, is decided with up to LookAhead::kWindow
// records after it (more where those cannot decide, up to LookAhead::kLongWindow), which the
// look-ahead (backtest/LookAhead.h) queues: in the source's buffer, or copied and handed out
// again from there. A window that meets the file's end goes on into the next day's file: the
// last records of a file are judged with the first ones of the next. The next file is then open
// while the records of the last one are still handed out; its name, day and continuous contracts
// take over at its first record.
//
// Around the decision on a jump, the cleaning keeps to these rules:
//   - A product's first record of the window is judged as if it followed a record at the window's
//     start, also when records before the start came first: those are never delivered, and no
//     sound record after the first one in the window lies more than kOutOfPlaceSeconds before it
//     (damage that puts records at times of the night or the weeks before would otherwise cost
//     the file's sound records around them).
//   - A kept record that came back more than kOutOfPlaceSeconds before the last kept one (damage,
//     delivered at the clock's time) is not the record the next ones are measured against
//     (jumpdecision::referenceAfter()).
//   - When no record of the open file comes back, the last records of the file are judged with
//     the first records of the next: they are dropped when those come back, unless they follow no
//     kept record of their file or the next file comes back earlier than that record (a next file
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
//   - A record whose header names another symbol than the group's is dropped.
//   - Every dropped record is counted for the end-of-run line and named in a line with its file.
//
// `Source` is read once per record without a virtual call. It offers what the viewers do:
// next() (null at the end of the open file, throws when reading fails), peekAhead(),
// plainAhead(), fault() and endedInsideARecord().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <utility>

#include "QNBasic/QNDate.h"
#include "QNBasic/QNInstrument.h"
#include "QNBasic/QNTime.h"
#include "backtest/ActiveContractManager.h"
#include "backtest/DayFileSpan.h"
#include "backtest/JumpDecision.h"
#include "backtest/JumpState.h"
#include "backtest/LookAhead.h"
#include "backtest/QNSymbolQuoteFilter.h"
#include "backtest/ReplayFileTally.h"
#include "backtest/TimePolicy.h"
#include "backtest/TradingTimeManager.h"

namespace qn {
namespace backtest {

template <typename Source>
class RecordCleaning {
 public:
  // What the cleaning asks its reader where a file ends or fails; never once per record.
  class Files {
   public:
    // Opens the next day's file (the reader calls fileOpened() for it): false at the end.
    virtual bool openNext() = 0;
    // Reading the open file failed with `error`: the rest of it is given up.
    virtual void readFailed(const std::string& error) = 0;
    // The source met the end of the open file (its fault, if any, is known now).
    virtual void fileDone() = 0;
    // The records of the file handed out so far are all out: before the next file's first
    // record takes over, and at the end of the stream.
    virtual void leaveFile() = 0;

   protected:
    ~Files() = default;
  };

  // The group's quote filter is made of `mainContracts`, `instruments` and `filterInstrument`;
  // the source of `sourceArgs`. `files` outlives the cleaning; `tradingTime` may be null (the
  // window's last day is then the end's calendar day).
  template <typename... SourceArgs>
  RecordCleaning(Files* files, std::shared_ptr<TradingTimeManager> tradingTime,
                 std::shared_ptr<ActiveContractManager> mainContracts, const std::set<qn::instrument_t>& instruments,
                 bool filterInstrument, const qn::timeval_t& start, const qn::timeval_t& end,
                 SourceArgs&&... sourceArgs)
      : source_(std::forward<SourceArgs>(sourceArgs)...),
        quotes_(std::move(mainContracts), instruments, filterInstrument),
        files_(files),
        tradingTime_(std::move(tradingTime)),
        end_(end) {
    perRecord_.startKey = timepolicy::timeKeyOf(start);
    perRecord_.endKey = timepolicy::timeKeyOf(end);
    perRecord_.prevKey = kNoRecord;
  }
  RecordCleaning(const RecordCleaning&) = delete;
  RecordCleaning& operator=(const RecordCleaning&) = delete;

  // The next record handed on, its merge key in `key`; null once the stream has ended. Built into
  // its caller, the reader's next(), once a record: a caller includes RecordCleaningImpl.h.
  inline const char* nextRecord(int64_t* key);

  // The reader has attached the file of `date`, named `name`, spanning `span`, to the source: its
  // records follow (at its first record when the records of the last file are still queued).
  void fileOpened(std::string name, const qn::date_t& date, const DayFileSpan& span);

  // Counts the records handed on and dropped into `tally` (may be null).
  void reportTo(ReplayFileTally* tally) { perRecord_.tally = tally; }

  Source& source() { return source_; }
  const Source& source() const { return source_; }
  QNSymbolQuoteFilter& quotes() { return quotes_; }
  const QNSymbolQuoteFilter& quotes() const { return quotes_; }

  // The open file (the one whose records are handed out now): its name, its day (year * 10000 +
  // month * 100 + day), the switch of the trading day before it and its last key (see
  // DayFileSpan).
  const std::string& fileName() const { return openName_; }
  unsigned fileDayKey() const { return fileDayKey_; }
  int64_t fileDayStartKey() const { return dayStartKey_; }
  int64_t fileDayEndKey() const { return perRecord_.fileDayEndKey; }
  // The merge key of the last record kept, of the open file or of the last that kept one;
  // timepolicy::kNoRecord before the first.
  int64_t lastKeptKey() const { return perRecord_.prevKey != kNoRecord ? perRecord_.prevKey : previousFileKey_; }

  // How many of the cleaning's first bytes every record reads: the per-record fields, the source
  // and the filter's first bytes.
  static constexpr size_t perRecordBytes() {
    return sizeof(PerRecord) + sizeof(Source) + QNSymbolQuoteFilter::kHotBytes;
  }

 private:
  // What nextRecord() touches for every record: the first bytes of the cleaning, followed by its
  // source and its filter.
  struct PerRecord {
    LookAhead ahead;
    int64_t startKey;
    int64_t endKey;
    // The last key a record of the open file may jump to: its trading day's switch (19:00) and
    // the minute sound records may come out of their order by; none before the first file.
    int64_t fileDayEndKey = INT64_MAX;
    // The merge key of the last record of the open file that was kept; kNoRecord before the first.
    int64_t prevKey;
    ReplayFileTally* tally = nullptr;
    bool ended = false;
    // Records of the open file stamped no more than the out-of-place limit after the window's
    // end, waiting for a record inside the window to follow them (see dropPastEnd()).
    uint32_t pastEndWaiting = 0;
  };
  static_assert(std::is_standard_layout<PerRecord>::value, "the per-record fields are laid out as declared");

  // Below every key (which is under 2^62), far enough above INT64_MIN that a key minus it cannot
  // overflow: the first record of a file is always looked past.
  static constexpr int64_t kNoRecord = timepolicy::kNoRecord;
  // How much later than the record after it a record must be stamped to be taken for damage:
  // more than a minute, in merge-key units (exact: the sub-second part of a key is below 2^31).
  // Records of sound files come up to some seconds out of their order; a damaged time is
  // hours or weeks off.
  static constexpr int64_t kOutOfPlace = timepolicy::kOutOfPlaceKey;

  // What the look-ahead reads: the source, and the reader's walk to the next day's file.
  class AheadSource final : public LookAhead::Source {
   public:
    explicit AheadSource(RecordCleaning* cleaning) : cleaning_(cleaning) {}
    size_t peekAhead(const char** out, size_t max) override { return cleaning_->source_.peekAhead(out, max); }
    const char* next() override { return cleaning_->source_.next(); }
    bool endDamaged() override;
    bool openNextFile(const std::string& error, LookAhead::NextFile* opened) override;

   private:
    RecordCleaning* cleaning_;
  };

  // The source's next record (or the next one the look-ahead queues), null at the end of the
  // file or when reading it failed (said).
  const char* read();
  // read() while the look-ahead queues records, the next file or the end it met.
  __attribute__((noinline)) const char* readQueued();
  // The source's next record; null at the end of the file or when reading it failed (said).
  const char* readSource();
  // Looks at the records after `record` (key `key`, more than the out-of-place limit later than
  // the last kept one): null when it and the records that stay with it are a damaged run, dropped
  // (logged); otherwise the record to go on with (the source's, or the look-ahead's copy).
  const char* lookPast(const char* record, int64_t key);
  // Fills own.own, own.keys and own.at with the records of the n `records` of a window after a
  // jump to key `key` that name the group's symbol (or all of them, when none comes back), their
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
  // A record of key `key` naming symbol id `named`, not the group's: counted, and named once a
  // file.
  void dropForeign(int64_t key, uint32_t named);
  // The file of `date`, named `name`, spanning `span`, is the one whose records are handed out
  // from now on.
  void enterFile(std::string name, const qn::date_t& date, const DayFileSpan& span);
  // "2024-01-02 18:56:00.000000".
  static std::string timeText(int64_t key) { return timepolicy::keyText(key); }

  // The per-record fields, the source and the filter's first bytes, in this order (perRecordBytes()).
  PerRecord perRecord_;
  Source source_;
  QNSymbolQuoteFilter quotes_;

  Files* files_;
  std::shared_ptr<TradingTimeManager> tradingTime_;
  qn::timeval_t end_;
  // prevKey as the last file that kept a record left it: no sound record of the open file lies
  // before it (jumpdecision::JumpWindow's floor).
  int64_t previousFileKey_ = kNoRecord;
  // The switch of the trading day before the open file's, by the calendar: no sound record of
  // the open file lies before it (jumpdecision::JumpWindow's dayStart).
  int64_t dayStartKey_ = kNoRecord;
  // Where the file the reader opens goes while the look-ahead reads into it (see
  // AheadSource::openNextFile()); null when the reader opens a file for the next record.
  LookAhead::NextFile* openingAhead_ = nullptr;
  // What the decisions on the open file's jumps keep between them.
  JumpState jumps_;
  std::string openName_;
  // The day of the open file, and whether its first record past the window's end, past its
  // trading day, and of another symbol was named.
  unsigned fileDayKey_ = 0;
  bool pastEndNamed_ = false;
  bool pastDayNamed_ = false;
  bool foreignNamed_ = false;
  // The window's last day (0 until a record past the end asks for it).
  unsigned lastDayKey_ = 0;
  // How many records of the open file a few seconds past the window's end a record inside it
  // followed (sound data out of order), and the latest of those and of the ones still waiting.
  size_t pastEndSound_ = 0;
  int64_t pastEndLastKey_ = 0;
  int64_t pastEndWaitingKey_ = 0;
};

}  // namespace backtest
}  // namespace qn
