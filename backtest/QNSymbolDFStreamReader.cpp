#include "backtest/QNSymbolDFStreamReader.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>

#include "QNBasic/QNLog.h"
#include "backtest/OpenFileLimit.h"
#include "dfview/DataFileViewer.h"
#include "dfview/RecordScan.h"
#include "dfview/ZstdDataViewer.h"

namespace qn {
namespace backtest {

template <typename Viewer>
void QNSymbolDFStreamReader<Viewer>::replaceAll(std::string& text, const std::string& key,
                                                const std::string& replacement) {
  if (key.empty()) return;
  std::string::size_type pos = 0;
  while ((pos = text.find(key, pos)) != std::string::npos) {
    text.replace(pos, key.size(), replacement);
    pos += replacement.size();
  }
}

template <typename Viewer>
const char* QNSymbolDFStreamReader<Viewer>::next() {
  const char* record = nextRecord();
  if (record != nullptr) {
    watch_.check(record);
  } else {
    watch_.finish();
  }
  return record;
}

template <typename Viewer>
const char* QNSymbolDFStreamReader<Viewer>::nextRecord() {
  if (quotes_.pending()) return quotes_.takeCopy();
  if (ended_) return nullptr;
  for (;;) {
    const char* record = read();
    if (record == nullptr) {
      tallyFault();
      if (advance()) continue;
      ended_ = true;
      return nullptr;
    }
    const int64_t key = mergeKeyOf(record);
    if (key > endKey_) {
      if (dropPastEnd(record)) continue;
      ended_ = true;
      return nullptr;
    }
    if (key < startKey_) {
      prevKey_ = key;
      continue;
    }
    // Only a record more than a minute later than the one before it can be out of place.
    if (key - prevKey_ > kOutOfPlace) {
      record = lookPast(record, key);
      if (record == nullptr) continue;
    }
    prevKey_ = key;
    const char* out = quotes_.filter(record);
    if (out != nullptr) {
      if (tally_ != nullptr) tally_->replayed();
      return out;
    }
  }
}

template <typename Viewer>
const char* QNSymbolDFStreamReader<Viewer>::read() {
  if (ahead_ != Ahead::kNone) {
    const Ahead ahead = ahead_;
    ahead_ = Ahead::kNone;
    if (ahead == Ahead::kRecord) return aheadRecord_;
    // Said now, where it would have been said without the look ahead.
    if (ahead == Ahead::kError) QN_LOG_ERROR("get next message fail. " << aheadError_);
    return nullptr;
  }
  try {
    return viewer_.next();
  } catch (const std::exception& e) {
    // The rest of this file is given up; the next day's file re-opens the viewer.
    QN_LOG_ERROR("get next message fail. " << e.what());
    return nullptr;
  }
}

template <typename Viewer>
const char* QNSymbolDFStreamReader<Viewer>::lookPast(const char* record, int64_t key) {
  const char* after = viewer_.peek();
  if (after == nullptr) {
    // The viewer must decode on, which may move or overwrite the record: it is copied, and what
    // the viewer gives next waits for the next turn (an error is logged only then).
    record = hold(record);
    try {
      aheadRecord_ = viewer_.next();
      ahead_ = aheadRecord_ != nullptr ? Ahead::kRecord : Ahead::kEnd;
    } catch (const std::exception& e) {
      aheadError_ = e.what();
      ahead_ = Ahead::kError;
    }
    if (ahead_ != Ahead::kRecord) return record;
    after = aheadRecord_;
  }
  const int64_t afterKey = mergeKeyOf(after);
  // The record after it must be in its place (within the window, not earlier than the record
  // before): when it is not, the damage may be there and this record is kept.
  if (afterKey > endKey_ || afterKey < prevKey_ || key - afterKey <= kOutOfPlace) return record;
  QN_LOG_ERROR("dropped the record stamped " << timeText(key) << " in " << openName_
                                             << ": later than both the record before it and the one after it ("
                                             << timeText(afterKey) << ")");
  if (tally_ != nullptr) tally_->dropped(openName_);
  return nullptr;
}

template <typename Viewer>
bool QNSymbolDFStreamReader<Viewer>::dropPastEnd(const char* record) {
  if (lastDayKey_ == 0) {
    // The later of the end's calendar date and its trading day: a night session's records are
    // filed under the next trading day, so only files of days before both cannot hold them.
    lastDayKey_ = dayKey(qn::date_t(end_, qn::date_t::LOCAL));
    try {
      if (tradingTime_) lastDayKey_ = std::max(lastDayKey_, dayKey(tradingTime_->getTradingDay(end_)));
    } catch (const std::exception&) {
      // Without a trading day the calendar date stands.
    }
  }
  if (fileDayKey_ >= lastDayKey_) return false;
  if (!pastEndNamed_) {
    pastEndNamed_ = true;
    QN_LOG_ERROR("dropped the records stamped after the replay's end " << timeText(timeKey(end_)) << " in "
                                                                        << openName_ << ", the first at "
                                                                        << timeText(mergeKeyOf(record))
                                                                        << ": a file of an earlier day holds none");
  }
  if (tally_ != nullptr) tally_->dropped(openName_);
  return true;
}

template <typename Viewer>
const char* QNSymbolDFStreamReader<Viewer>::hold(const char* record) {
  const size_t len = sizeof(qn::message_hdr_t) + qn::detail::loadU32(record + offsetof(qn::message_hdr_t, size));
  if (len > heldBytes_) {
    heldBytes_ = std::max<size_t>(len, 4096);
    held_.reset(new uint64_t[(heldBytes_ + sizeof(uint64_t) - 1) / sizeof(uint64_t)]);
  }
  std::memcpy(held_.get(), record, len);
  return reinterpret_cast<const char*>(held_.get());
}

template <typename Viewer>
std::string QNSymbolDFStreamReader<Viewer>::timeText(int64_t key) {
  const int sec = static_cast<int>(key >> 31);
  const int64_t ns = key & ((int64_t(1) << 31) - 1);
  char micros[16];
  std::snprintf(micros, sizeof micros, ".%06d", static_cast<int>(ns / 1000));
  return qn::timeval_t(sec).strftime("%Y-%m-%d %H:%M:%S") + micros;
}

template <typename Viewer>
bool QNSymbolDFStreamReader<Viewer>::passMissing(const std::string& name, MissingKind kind) const {
  if (logMissingFile_ && insideWindow()) {
    if (kind == MissingKind::kMonth) {
      QN_LOG_ERROR("file missing: " << name);
    } else {
      QN_LOG_INFO("file missing: " << name);
    }
  }
  return skipMissingFile_;
}

template <typename Viewer>
void QNSymbolDFStreamReader<Viewer>::tallyFault() {
  const qn::FileFault fault = viewer_.fault();
  if (fault == qn::FileFault::kNone || tally_ == nullptr || openName_.empty()) return;
  tally_->unreadable(openName_, qn::fileFaultName(fault));
  openName_.clear();
}

template <typename Viewer>
void QNSymbolDFStreamReader<Viewer>::cannotOpen(const std::string& path, int err) {
  if (openError_.empty()) {
    openErrorPath_ = path;
    openError_ = std::string("cannot open: ") + std::strerror(err);
  }
  QN_LOG_ERROR("cannot open data file " << path << ": " << std::strerror(err) << " (" << openFileLimitText()
                                        << ")");
  if (tally_ != nullptr) tally_->unreadable(path, std::strerror(err));
}

template <typename Viewer>
std::string QNSymbolDFStreamReader<Viewer>::whyNoData() const {
  std::string text = label_.empty() ? "symbol " + std::to_string(symbolId()) : "instrument " + label_;
  if (!openError_.empty()) return text + ", path " + openErrorPath_ + ": " + openError_;
  std::string path = lastPath_;
  if (!path.empty() && lastCause_ == "file missing" && firstMissing_) {
    std::string first = firstMissing_();
    if (!first.empty()) path = std::move(first);
  }
  if (!path.empty()) text += ", path " + path;
  return text + ": " + lastCause_;
}

template <typename Viewer>
bool QNSymbolDFStreamReader<Viewer>::insideWindow() const {
  if (!tradingTime_) return true;
  try {
    return dayKey(currentDate_) <= dayKey(tradingTime_->getTradingDay(end_));
  } catch (const std::exception&) {
    return true;
  }
}

template class QNSymbolDFStreamReader<qn::DataFileViewer>;
template class QNSymbolDFStreamReader<qn::ZstdDataStreamViewer>;

}  // namespace backtest
}  // namespace qn
