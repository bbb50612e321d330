// qn::backtest::DayFileWalk: which day file a per-symbol reader reads next. It walks the calendar
// from the start date to three days past the end date, and keeps the rules for a trading day
// whose file is missing, already read, or cannot be opened, and what the walk last tried, for the
// reader's line on why it gave no data. The layouts (a gzip file a day, a tar member a day) ask
// it as they look for the next file; owned by value by the reader.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "QNBasic/QNDate.h"
#include "QNBasic/QNTime.h"
#include "backtest/DayFileSpan.h"
#include "backtest/ReferenceData.h"
#include "backtest/TradingTimeManager.h"

namespace qn {
namespace backtest {

class DayFileWalk {
 public:
  // How a missing file is named in its line: a day file and an archive member are information,
  // a whole month's archive an error.
  enum class MissingKind { kDay, kMonth };

  DayFileWalk(std::shared_ptr<TradingTimeManager> tradingTime, std::string dataPath, const qn::timeval_t& start,
              const qn::timeval_t& end, bool skipMissingFile, bool logMissingFile);

  // The day the walk stands at (the next one to look at), and the last one it visits.
  const qn::date_t& date() const { return date_; }
  const qn::date_t& endDate() const { return endDate_; }
  void moveTo(const qn::date_t& date) { date_ = date; }
  void nextDay() { date_ = date_.nextDay(); }
  bool pastEndDate() const { return dayKey(date_) > dayKey(endDate_); }
  bool isTradingDay() const { return tradingTime_->isTradingDay(date_); }
  // The span of the current day's file (see DayFileSpan).
  DayFileSpan span() const { return dayFileSpan(*tradingTime_, date_); }

  const std::string& dataPath() const { return dataPath_; }
  const std::shared_ptr<TradingTimeManager>& tradingTime() const { return tradingTime_; }

  // The one rule for a trading day (or a month's archive) whose file is not there: logged with
  // its name when the configuration asks for it and the day could hold records of the window;
  // true when the walk goes on past it (skip missing file), false when the stream ends here.
  bool passMissing(const std::string& name, MissingKind kind) const;
  // The same for a trading day whose path `name` names the file already read as `before`: its
  // records are not handed out twice, and the day has none of its own (said for a day of the
  // window).
  bool passRead(const std::string& name, const std::string& before) const;
  // A file that exists but cannot be opened (errno `err`): the first one is the cause
  // whyNoData() names, rather than the days after it that are merely missing; logged with the
  // open-file limit.
  void cannotOpen(const std::string& path, int err);

  // Whether `date` is at most the trading day the window's end belongs to. The days behind it
  // are visited only for records stamped before the end, and none is expected there.
  bool insideWindow(const qn::date_t& date) const { return dayKey(date) <= lastWindowDayKey(); }
  // The trading day the window's end belongs to (year * 10000 + month * 100 + day).
  unsigned lastWindowDayKey() const;

  // Notes the file the walk tries now.
  void trying(const std::string& path) {
    lastPath_ = path;
    lastCause_ = "no record in the replay window";
  }
  void noteMissing() { lastCause_ = "file missing"; }
  void noteCause(std::string cause) { lastCause_ = std::move(cause); }
  // Names the file of the window's first trading day that has none, or "", for whyNoData(): the
  // walk looks for records up to three days past the window's end (the night sessions of the
  // last day lie in the next day's file), so with missing files skipped the last file it tried
  // is a day the user never asked for.
  void nameFirstMissingWith(std::function<std::string()> firstMissing) { firstMissing_ = std::move(firstMissing); }
  // "<what>, path <last file tried>: <why it gave nothing>".
  std::string whyNoData(const std::string& what) const;

 private:
  // Records are read up to three days past the end date: a night session belongs to the next
  // trading day, and a weekend lies between Friday and the Monday that holds its records.
  static constexpr int kDaysPastEnd = TradingTimeManager::WINDOW_DAYS_PAST_END;
  // The last date to visit; an end within three days of the last representable time stops at
  // that time instead of overflowing.
  static qn::date_t endDateOf(const qn::timeval_t& end);

  std::shared_ptr<TradingTimeManager> tradingTime_;
  std::string dataPath_;  // path template (gzip) or root directory (tar)
  qn::date_t date_;
  qn::date_t endDate_;
  qn::timeval_t end_;
  bool skipMissingFile_;
  bool logMissingFile_;
  std::function<std::string()> firstMissing_;
  std::string lastPath_;
  std::string lastCause_ = "no trading day in the replay window";
  std::string openErrorPath_;
  std::string openError_;
};

}  // namespace backtest
}  // namespace qn
