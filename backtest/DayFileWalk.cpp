/*
 * Implements the walk's out-of-line rules: where the walk stops, how a missing or already-read day
 * is logged and whether the walk goes past it, and which cause the reader's no-data line names.
 * The missing-file and already-read rules log only for days inside the window, and both return the
 * skip-missing setting. whyNoData() prefers a recorded open failure to whatever trying(),
 * noteMissing() or noteCause() last noted.
 */
#include "backtest/DayFileWalk.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "QNBasic/QNLog.h"
#include "backtest/OpenFileLimit.h"

namespace qn {
namespace backtest {

DayFileWalk::DayFileWalk(std::shared_ptr<TradingTimeManager> tradingTime, std::string dataPath,
                         const qn::timeval_t& start, const qn::timeval_t& end, bool skipMissingFile,
                         bool logMissingFile)
    : tradingTime_(std::move(tradingTime)),
      dataPath_(std::move(dataPath)),
      date_(start, qn::date_t::LOCAL),
      endDate_(endDateOf(end)),
      end_(end),
      skipMissingFile_(skipMissingFile),
      logMissingFile_(logMissingFile) {}

qn::date_t DayFileWalk::endDateOf(const qn::timeval_t& end) {
  // Summed in 64 bits so that an end near the last representable second cannot overflow int before
  // the clamp below.
  const int64_t sec = int64_t(end.sec) + kDaysPastEnd * 86400;
  if (sec > qn::timeval_t::latest.sec) return qn::date_t(qn::timeval_t::latest, qn::date_t::LOCAL);
  return qn::date_t(qn::timeval_t(static_cast<int>(sec)), qn::date_t::LOCAL);
}

bool DayFileWalk::passMissing(const std::string& name, MissingKind kind) const {
  // Days past the window's last trading day are visited only for early records, so a missing file
  // there is not logged.
  if (logMissingFile_ && insideWindow(date_)) {
    if (kind == MissingKind::kMonth) {
      QN_LOG_ERROR("file missing: " << name);
    } else {
      QN_LOG_INFO("file missing: " << name);
    }
  }
  return skipMissingFile_;
}

bool DayFileWalk::passRead(const std::string& name, const std::string& before) const {
  if (insideWindow(date_)) {
    QN_LOG_INFO(name << " is the file " << before << " already replayed: trading day " << date_.strftime("%Y-%m-%d")
                     << " has no file of its own");
  }
  return skipMissingFile_;
}

void DayFileWalk::cannotOpen(const std::string& path, int err) {
  // Only the first failure is kept as the cause; every failure is still logged.
  if (openError_.empty()) {
    openErrorPath_ = path;
    openError_ = std::string("cannot open: ") + std::strerror(err);
  }
  QN_LOG_ERROR("cannot open data file " << path << ": " << std::strerror(err) << " (" << openFileLimitText()
                                        << ")");
}

unsigned DayFileWalk::lastWindowDayKey() const {
  // With no calendar, the largest key puts every date inside the window.
  if (!tradingTime_) return ~0u;
  return tradingTime_->lastWindowDayKey(end_);
}

std::string DayFileWalk::whyNoData(const std::string& what) const {
  if (!openError_.empty()) return what + ", path " + openErrorPath_ + ": " + openError_;
  std::string text = what;
  std::string path = lastPath_;
  // The first missing day's name replaces the last path only for a missing-file cause, because the
  // walk has then gone on into days past the window.
  if (!path.empty() && lastCause_ == "file missing" && firstMissing_) {
    std::string first = firstMissing_();
    if (!first.empty()) path = std::move(first);
  }
  if (!path.empty()) text += ", path " + path;
  return text + ": " + lastCause_;
}

}  // namespace backtest
}  // namespace qn
