#include "backtest/QNSymbolDFStreamReader.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>

#include "QNBasic/QNLog.h"
#include "QNBasic/QNSymbol.h"
#include "backtest/ExchangeStamp.h"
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
      if (!filesDone_ && advance()) continue;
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
      prevKey_ = timepolicy::referenceAfter(prevKey_, key);
      continue;
    }
    uint32_t named = 0;
    if (!quotes_.ownSymbol(record, &named)) {
      dropForeign(key, named);
      continue;
    }
    // Only a record more than a minute later than the one before it can be out of place.
    if (key - prevKey_ > kOutOfPlace) {
      record = lookPast(record, key);
      if (record == nullptr) continue;
      // A jump past the file's trading day: no record of the file belongs there, and it would be
      // read with the next trading day's (its bars would open with this day's totals).
      if (key > fileDayEndKey_) {
        dropPastDay(key);
        continue;
      }
    }
    prevKey_ = timepolicy::referenceAfter(prevKey_, key);
    const char* out = quotes_.filter(record, &named);
    if (out != nullptr) {
      if (tally_ != nullptr) tally_->replayed();
      return out;
    }
    if (named != 0) dropForeign(key, named);
  }
}

template <typename Viewer>
const char* QNSymbolDFStreamReader<Viewer>::read() {
  if (nextFilePending_ && queueHead_ >= nextFileAt_) enterNextFile();
  if (queueHead_ < queueCount_) {
    lastFromQueue_ = true;
    return queueBase() + queueOffset_[queueHead_++];
  }
  lastFromQueue_ = false;
  if (ahead_ != Ahead::kNone) {
    const Ahead ahead = ahead_;
    ahead_ = Ahead::kNone;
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
void QNSymbolDFStreamReader<Viewer>::enqueue(const char* record) {
  const size_t len = sizeof(qn::message_hdr_t) + qn::detail::loadU32(record + offsetof(qn::message_hdr_t, size));
  const size_t step = (len + sizeof(uint64_t) - 1) & ~(sizeof(uint64_t) - 1);
  if (queueUsed_ + step > queueBytes_) {
    const size_t bytes = std::max<size_t>(2 * (queueUsed_ + step), 16384);
    std::unique_ptr<uint64_t[]> grown(new uint64_t[bytes / sizeof(uint64_t)]);
    if (queueUsed_ > 0) std::memcpy(grown.get(), queue_.get(), queueUsed_);
    queue_ = std::move(grown);
    queueBytes_ = bytes;
  }
  std::memcpy(queueBase() + queueUsed_, record, len);
  queueOffset_[queueCount_] = queueUsed_;
  queueKey_[queueCount_] = mergeKeyOf(record);
  ++queueCount_;
  queueUsed_ += step;
}

template <typename Viewer>
size_t QNSymbolDFStreamReader<Viewer>::lookAhead(const char* record, size_t want) {
  if (lastFromQueue_) {
    // The record is the queue's last handed out: what lies before it goes.
    const size_t first = queueHead_ - 1;
    const size_t from = queueOffset_[first];
    std::memmove(queueBase(), queueBase() + from, queueUsed_ - from);
    for (size_t k = first; k < queueCount_; ++k) {
      queueOffset_[k - first] = queueOffset_[k] - from;
      queueKey_[k - first] = queueKey_[k];
    }
    queueCount_ -= first;
    queueUsed_ -= from;
    if (nextFilePending_) nextFileAt_ -= first;
  } else {
    // The viewer's record: the viewer may move or overwrite it when it decodes on.
    queueCount_ = 0;
    queueUsed_ = 0;
    enqueue(record);
  }
  queueHead_ = 1;
  lastFromQueue_ = true;
  while (queueCount_ - queueHead_ < want && ahead_ == Ahead::kNone) {
    try {
      const char* after = viewer_.next();
      if (after == nullptr) {
        ahead_ = Ahead::kEnd;
        // The end of the open file, or of the next one read ahead into.
        (nextFilePending_ ? nextFileEndDamaged_ : fileEndDamaged_) =
            viewer_.fault() != qn::FileFault::kNone || viewer_.endedInsideARecord();
      } else {
        enqueue(after);
      }
    } catch (const std::exception& e) {
      aheadError_ = e.what();
      ahead_ = Ahead::kError;
      (nextFilePending_ ? nextFileEndDamaged_ : fileEndDamaged_) = true;
    }
    if (ahead_ != Ahead::kNone && readAheadIntoNextFile()) ahead_ = Ahead::kNone;
  }
  return queueCount_ - queueHead_;
}

template <typename Viewer>
bool QNSymbolDFStreamReader<Viewer>::readAheadIntoNextFile() {
  // One file ahead at most: the records of the file after the next wait for their own turn.
  if (nextFilePending_ || filesDone_) return false;
  if (ahead_ == Ahead::kError) QN_LOG_ERROR("get next message fail. " << aheadError_);
  tallyFault();
  peekingNextFile_ = true;
  bool opened = false;
  try {
    opened = advance();
  } catch (...) {
    peekingNextFile_ = false;
    throw;
  }
  peekingNextFile_ = false;
  if (!opened) {
    filesDone_ = true;
    ahead_ = Ahead::kEnd;  // the error, if any, is said
  }
  return opened;
}

template <typename Viewer>
void QNSymbolDFStreamReader<Viewer>::openedAs(std::string name) {
  if (peekingNextFile_) {
    nextFilePending_ = true;
    nextFileAt_ = queueCount_;
    nextFileName_ = std::move(name);
    nextFileDate_ = currentDate_;
    nextFileEndDamaged_ = false;
    return;
  }
  enterFile(std::move(name), currentDate_, false);
}

template <typename Viewer>
void QNSymbolDFStreamReader<Viewer>::enterNextFile() {
  nextFilePending_ = false;
  enterFile(std::move(nextFileName_), nextFileDate_, nextFileEndDamaged_);
}

template <typename Viewer>
void QNSymbolDFStreamReader<Viewer>::enterFile(std::string name, const qn::date_t& date, bool endDamaged) {
  openName_ = std::move(name);
  faultTallied_ = false;
  fileEndDamaged_ = endDamaged;
  fileDayKey_ = dayKey(date);
  // A trading day's file holds the records up to that day's switch to the next trading day.
  fileDayEndKey_ = timepolicy::eveningKey(int64_t(date.getMidnight().sec)) + kOutOfPlace;
  if (prevKey_ != kNoRecord) previousFileKey_ = prevKey_;
  prevKey_ = kNoRecord;
  pastEndNamed_ = false;
  pastDayNamed_ = false;
  foreignNamed_ = false;
  quotes_.updateActualContracts(date);
}

template <typename Viewer>
size_t QNSymbolDFStreamReader<Viewer>::ownRecords(const char* const* records, size_t n, int64_t key,
                                                  OwnWindow* own) const {
  const int64_t low = key - kOutOfPlace;
  bool below = false;
  for (size_t k = 0; k < n; ++k) {
    own->records[k] = records[k];
    own->keys[k] = mergeKeyOf(records[k]);
    own->at[k] = static_cast<uint32_t>(k);
    below |= own->keys[k] < low;
  }
  // Only a record more than the limit before the jump comes back: without one the jump is kept
  // whatever symbols the window's records name, and the window is taken as it is.
  if (!below) return n;
  size_t m = 0;
  for (size_t k = 0; k < n; ++k) {
    uint32_t named = 0;
    if (!quotes_.namesOwnSymbol(own->records[k], &named)) continue;
    own->records[m] = own->records[k];
    own->keys[m] = own->keys[k];
    own->at[m] = static_cast<uint32_t>(k);
    ++m;
  }
  return m;
}

template <typename Viewer>
void QNSymbolDFStreamReader<Viewer>::dropWithRun(const char* record) {
  // The run's own records are counted with it already.
  uint32_t named = 0;
  if (!quotes_.namesOwnSymbol(record, &named)) dropForeign(mergeKeyOf(record), named);
}

template <typename Viewer>
const char* QNSymbolDFStreamReader<Viewer>::lookPast(const char* record, int64_t key) {
  size_t dropped = 0;
  size_t want = kLookAhead;
  // The records after the jump that name the reader's symbol decide: one naming another symbol
  // is dropped for that alone and says nothing of the times around it.
  OwnWindow own;
  if (!lastFromQueue_) {
    // The records the viewer holds decoded already are looked at where they are: nothing is
    // copied unless the viewer holds too few of them to decide.
    const char* inPlace[kLookAhead];
    const size_t n = viewer_.peekAhead(inPlace, kLookAhead);
    if (n == kLookAhead) {
      const size_t m = ownRecords(inPlace, n, key, &own);
      bool further = false;
      if (damagedRun(record, key, own.keys, own.records, m, true, m, &dropped, &further)) {
        // The run's records are whole in the viewer's buffer: taking them decodes nothing more.
        const size_t taken = dropped == 0 ? 0 : own.at[dropped - 1] + 1;
        for (size_t k = 0; k < taken; ++k) {
          const char* next = read();
          if (next == nullptr) break;
          dropWithRun(next);
        }
        return nullptr;
      }
      if (!further) return record;
      // Too few records to decide: the queue reads further.
      want = kLongLook;
    }
  }
  for (;; want = kLongLook) {
    const size_t n = lookAhead(record, want);
    const char* queued[kLongLook];
    for (size_t k = 0; k < n; ++k) queued[k] = queueBase() + queueOffset_[queueHead_ + k];
    const size_t m = ownRecords(queued, n, key, &own);
    // The records of the next file never go with a run of the last one: they are judged with
    // their own file's records.
    size_t most = m;
    if (nextFilePending_) {
      most = 0;
      while (most < m && own.at[most] < nextFileAt_ - queueHead_) ++most;
    }
    // The window is cut by the look-ahead, and the file goes on behind it, unless it met the end
    // of the file (and holds the next file's first records, if any).
    const bool open = ahead_ == Ahead::kNone && !nextFilePending_;
    bool further = false;
    if (!damagedRun(queueBase() + queueOffset_[0], key, own.keys, own.records, m, open, most, &dropped,
                    want < kLongLook ? &further : nullptr)) {
      if (further) continue;
      return queueBase() + queueOffset_[0];
    }
    const size_t taken = dropped == 0 ? 0 : own.at[dropped - 1] + 1;
    for (size_t k = 0; k < taken; ++k) dropWithRun(queued[k]);
    queueHead_ += taken;
    return nullptr;
  }
}

template <typename Viewer>
bool QNSymbolDFStreamReader<Viewer>::damagedRun(const char* record, int64_t key, const int64_t* after,
                                                const char* const* records, size_t n, bool open, size_t most,
                                                size_t* dropped, bool* further) {
  // The records of the open file decide, and the next file's first records only when none of
  // the open file's comes back: the run reaches the end of its file.
  const size_t inFile = std::min(most, n);
  size_t back = 0;
  if (timepolicy::firstBack(key, after, inFile) < inFile) {
    // Where the window reached the end of the open file, whether damage was found there (the
    // next file may be open since).
    const bool atFileEnd = !(open && inFile == n);
    const bool endsInError = atFileEnd && fileEndDamaged_;
    // A file's first record is judged as if it followed the previous file's last kept one, and
    // the product's first record of the window as if it followed the window's start (also when
    // records before the start, never delivered, came first: damage may have put them weeks back).
    int64_t before = prevKey_ != kNoRecord ? prevKey_ : previousFileKey_;
    if (before < startKey_) before = startKey_;
    // What the records' own exchange times say, where the times alone leave it open.
    timepolicy::Stamp stamps[kLongLook + 1];
    stamps[0] = exchangeStampOf(record);
    for (size_t k = 0; k < inFile; ++k) {
      stamps[k + 1] = exchangeStampOf(records[k]);
    }
    bool longer = false;
    if (!timepolicy::laterRunIsDamage(before, key, after, inFile, !atFileEnd, &back, previousFileKey_,
                                      endsInError, further != nullptr ? &longer : nullptr, stamps)) {
      return false;
    }
    if (longer) {
      *further = true;
      return false;
    }
  } else {
    if (inFile == n || !timepolicy::laterRunIsDamage(prevKey_, key, after, n, false, &back)) return false;
    // The first record back (after[back]) is the next file's. The last records of a file are out
    // of place only when they follow a kept record of their file and the next file comes back no
    // earlier than that record: a next file that starts earlier still is out of place itself.
    if (prevKey_ == kNoRecord || after[back] < prevKey_ - kOutOfPlace) return false;
    back = inFile;
  }
  // The record and the records that stay with it are a run later than what surrounds it.
  if (back == 0) {
    QN_LOG_ERROR("dropped the record stamped " << timeText(key) << " in " << openName_
                                               << ": later than both the record before it and the one after it ("
                                               << timeText(after[0]) << ")");
  } else {
    QN_LOG_ERROR("dropped the " << back + 1 << " records stamped " << timeText(key) << " to "
                                << timeText(after[back - 1]) << " in " << openName_
                                << ": later than both the record before them and the one after them ("
                                << timeText(after[back]) << ")");
  }
  for (size_t k = 0; k <= back; ++k) {
    if (tally_ != nullptr) tally_->dropped(openName_);
  }
  *dropped = back;
  return true;
}

template <typename Viewer>
bool QNSymbolDFStreamReader<Viewer>::dropPastEnd(const char* record) {
  if (lastDayKey_ == 0) {
    // The last day the window reaches: a night session's records are filed under the next
    // trading day, so only files of days before it cannot hold them.
    lastDayKey_ = tradingTime_ ? tradingTime_->lastWindowDayKey(end_) : dayKey(qn::date_t(end_, qn::date_t::LOCAL));
  }
  const int64_t key = mergeKeyOf(record);
  if (fileDayKey_ > lastDayKey_) return false;  // visited for records before the end only
  if (fileDayKey_ == lastDayKey_) {
    // In the last day's file the records past the end end the stream, unless records after it
    // come back inside the window: then it alone is out of place.
    const size_t n = lookAhead(record);
    const int64_t* after = queueKey_ + queueHead_;
    size_t k = 0;
    while (k < n && after[k] > endKey_) ++k;
    if (k == n) return false;
    QN_LOG_ERROR("dropped the record stamped " << timeText(key) << " in " << openName_
                                               << ": after the replay's end " << timeText(endKey_)
                                               << " while a record after it is not (" << timeText(after[k]) << ")");
    if (tally_ != nullptr) tally_->dropped(openName_);
    return true;
  }
  if (!pastEndNamed_) {
    pastEndNamed_ = true;
    QN_LOG_ERROR("dropped the records stamped after the replay's end " << timeText(timeKey(end_)) << " in "
                                                                        << openName_ << ", the first at "
                                                                        << timeText(key)
                                                                        << ": a file of an earlier day holds none");
  }
  if (tally_ != nullptr) tally_->dropped(openName_);
  return true;
}

template <typename Viewer>
void QNSymbolDFStreamReader<Viewer>::dropPastDay(int64_t key) {
  if (!pastDayNamed_) {
    pastDayNamed_ = true;
    const int64_t dayEnd = timepolicy::timeKey(timepolicy::keySeconds(fileDayEndKey_ - kOutOfPlace), 0, 0);
    QN_LOG_ERROR("dropped the records stamped more than a minute after the switch to the next trading day at "
                 << timeText(dayEnd) << " in " << openName_ << ", the first at " << timeText(key)
                 << ": a trading day's file holds none past it");
  }
  if (tally_ != nullptr) tally_->dropped(openName_);
}

template <typename Viewer>
void QNSymbolDFStreamReader<Viewer>::dropForeign(int64_t key, uint32_t named) {
  if (!foreignNamed_) {
    foreignNamed_ = true;
    QN_LOG_ERROR("dropped the records naming symbol id " << named << " (" << qn::symToString(named) << ") in "
                                                         << openName_ << ", the data file of symbol id " << symbolId()
                                                         << " (" << qn::symToString(symbolId())
                                                         << "), the first stamped " << timeText(key)
                                                         << ": a symbol's data file holds that symbol's records only");
  }
  if (tally_ != nullptr) tally_->foreign(openName_);
}

template <typename Viewer>
std::string QNSymbolDFStreamReader<Viewer>::timeText(int64_t key) {
  return timepolicy::keyText(key);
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
  if (fault == qn::FileFault::kNone || tally_ == nullptr || openName_.empty() || faultTallied_) return;
  tally_->unreadable(openName_, qn::fileFaultName(fault));
  faultTallied_ = true;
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
  return dayKey(currentDate_) <= tradingTime_->lastWindowDayKey(end_);
}

template class QNSymbolDFStreamReader<qn::DataFileViewer>;
template class QNSymbolDFStreamReader<qn::ZstdDataStreamViewer>;

}  // namespace backtest
}  // namespace qn
