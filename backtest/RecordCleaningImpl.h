// The definitions of RecordCleaning, for the library's instantiations (RecordCleaning.cpp) and
// for tests that clean records of a source of their own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>

#include "QNBasic/QNLog.h"
#include "QNBasic/QNSymbol.h"
#include "backtest/DFStream.h"
#include "backtest/ExchangeStamp.h"
#include "backtest/RecordCleaning.h"
#include "backtest/ReferenceData.h"
#include "dfview/FileFault.h"

namespace qn {
namespace backtest {

template <typename Source>
bool RecordCleaning<Source>::AheadSource::endDamaged() {
  return cleaning_->source_.fault() != qn::FileFault::kNone || cleaning_->source_.endedInsideARecord();
}

template <typename Source>
bool RecordCleaning<Source>::AheadSource::openNextFile(const std::string& error, LookAhead::NextFile* opened) {
  if (!error.empty()) cleaning_->files_->readFailed(error);
  cleaning_->files_->fileDone();
  // Its records follow the last file's in the look-ahead; it takes over at the first of them.
  struct Opening {
    RecordCleaning* cleaning;
    ~Opening() { cleaning->openingAhead_ = nullptr; }
  } opening{cleaning_};
  cleaning_->openingAhead_ = opened;
  return cleaning_->files_->openNext();
}

template <typename Source>
void RecordCleaning<Source>::fileOpened(std::string name, const qn::date_t& date, const DayFileSpan& span) {
  if (openingAhead_ != nullptr) {
    *openingAhead_ = LookAhead::NextFile{std::move(name), date, span};
    return;
  }
  perRecord_.ahead.fileOpened();
  enterFile(std::move(name), date, span);
}

template <typename Source>
__attribute__((always_inline)) inline const char* RecordCleaning<Source>::nextRecord(int64_t* keyOut) {
  if (quotes_.pending()) {
    const char* copy = quotes_.takeCopy();
    *keyOut = mergeKeyOf(copy);
    return copy;
  }
  if (perRecord_.ended) return nullptr;
  for (;;) {
    const char* record = read();
    if (record == nullptr) {
      files_->fileDone();
      if (!perRecord_.ahead.filesDone() && files_->openNext()) continue;
      files_->leaveFile();
      notePastEndSound();
      perRecord_.ended = true;
      return nullptr;
    }
    const int64_t key = mergeKeyOf(record);
    if (key > perRecord_.endKey) {
      if (dropPastEnd(record)) continue;
      notePastEndSound();
      perRecord_.ended = true;
      return nullptr;
    }
    if (perRecord_.pastEndWaiting != 0) {
      // A record inside the window after records a few seconds past its end: those were sound.
      pastEndSound_ += perRecord_.pastEndWaiting;
      pastEndLastKey_ = std::max(pastEndLastKey_, pastEndWaitingKey_);
      perRecord_.pastEndWaiting = 0;
      pastEndWaitingKey_ = 0;
    }
    if (key < perRecord_.startKey) {
      perRecord_.prevKey = jumpdecision::referenceAfter(perRecord_.prevKey, key);
      continue;
    }
    uint32_t named = 0;
    if (!quotes_.ownSymbol(record, &named)) {
      dropForeign(key, named);
      continue;
    }
    // Only a record more than a minute later than the one before it can be out of place.
    if (key - perRecord_.prevKey > kOutOfPlace) {
      record = lookPast(record, key);
      if (record == nullptr) continue;
      // A jump past the file's trading day: no record of the file belongs there, and it would be
      // read with the next trading day's (its bars would open with this day's totals).
      if (key > perRecord_.fileDayEndKey) {
        dropPastDay(key);
        continue;
      }
    }
    perRecord_.prevKey = jumpdecision::referenceAfter(perRecord_.prevKey, key);
    const char* out = quotes_.filter(record, &named);
    if (out != nullptr) {
      if (perRecord_.tally != nullptr) perRecord_.tally->replayed();
      *keyOut = out == record ? key : mergeKeyOf(out);
      return out;
    }
    if (named == QNSymbolQuoteFilter::kDroppedForLength) {
      QNSymbolQuoteFilter::sayDropped(record, openName_);
    } else if (named != 0) {
      dropForeign(key, named);
    }
  }
}

template <typename Source>
inline const char* RecordCleaning<Source>::read() {
  if (perRecord_.ahead.queued()) return readQueued();
  return readSource();
}

template <typename Source>
inline const char* RecordCleaning<Source>::readSource() {
  try {
    return source_.next();
  } catch (const std::exception& e) {
    // The rest of this file is given up; the next day's file re-opens the source.
    files_->readFailed(e.what());
    return nullptr;
  }
}

template <typename Source>
const char* RecordCleaning<Source>::readQueued() {
  for (;;) {
    const LookAhead::Queued item = perRecord_.ahead.take();
    switch (item.kind) {
      case LookAhead::Queued::Kind::kRecord:
        return item.record;
      case LookAhead::Queued::Kind::kNextFile:
        enterFile(std::move(item.next->name), item.next->date, item.next->span);
        continue;
      case LookAhead::Queued::Kind::kError:
        // Said now, where it would have been said without the look ahead.
        files_->readFailed(*item.error);
        return nullptr;
      case LookAhead::Queued::Kind::kEnd:
        return nullptr;
      case LookAhead::Queued::Kind::kSource:
        return readSource();
    }
  }
}

template <typename Source>
void RecordCleaning<Source>::enterFile(std::string name, const qn::date_t& date, const DayFileSpan& span) {
  files_->leaveFile();
  notePastEndSound();
  perRecord_.pastEndWaiting = 0;
  pastEndWaitingKey_ = 0;
  openName_ = std::move(name);
  if (perRecord_.tally != nullptr) perRecord_.tally->fileBegins(quotes_.symbolId(), openName_);
  jumps_.fileTakesOver();
  fileDayKey_ = dayKey(date);
  // A trading day's file holds the records up to that day's switch to the next trading day, and
  // none from before the switch of the trading day before it.
  dayStartKey_ = span.previousSwitchKey;
  perRecord_.fileDayEndKey = span.lastKey();
  if (perRecord_.prevKey != kNoRecord) previousFileKey_ = perRecord_.prevKey;
  perRecord_.prevKey = kNoRecord;
  pastEndNamed_ = false;
  pastDayNamed_ = false;
  foreignNamed_ = false;
  quotes_.updateActualContracts(date);
}

template <typename Source>
size_t RecordCleaning<Source>::ownRecords(const char* const* records, size_t n, int64_t key,
                                                  const JumpState::Room& own) const {
  const int64_t low = key - kOutOfPlace;
  bool below = false;
  for (size_t k = 0; k < n; ++k) {
    own.own[k] = records[k];
    own.keys[k] = mergeKeyOf(records[k]);
    own.at[k] = static_cast<uint32_t>(k);
    below |= own.keys[k] < low;
  }
  // Only a record more than the limit before the jump comes back: without one the jump is kept
  // whatever symbols the window's records name, and the window is taken as it is.
  if (!below) return n;
  size_t m = 0;
  for (size_t k = 0; k < n; ++k) {
    uint32_t named = 0;
    if (!quotes_.namesOwnSymbol(own.own[k], &named)) continue;
    own.own[m] = own.own[k];
    own.keys[m] = own.keys[k];
    own.at[m] = static_cast<uint32_t>(k);
    ++m;
  }
  return m;
}

template <typename Source>
void RecordCleaning<Source>::dropWithRun(const char* record) {
  // The run's own records are counted with it already.
  uint32_t named = 0;
  if (!quotes_.namesOwnSymbol(record, &named)) dropForeign(mergeKeyOf(record), named);
}

template <typename Source>
const char* RecordCleaning<Source>::lookPast(const char* record, int64_t key) {
  // Sound data jumps at every file's and every session's first record. When the first window
  // lies whole in the source's buffer, framed plainly, and none of its records lies more than the
  // out-of-place limit before the record, nothing comes back: the jump is kept, as damagedRun()
  // keeps it, without gathering the window. (A record whose own stamp is off may start a run
  // that a longer window shows to be damage: that one takes the whole way.)
  if (!perRecord_.ahead.queued() &&
      !(jumps_.offRunsMayBeDamage() && jumpdecision::stampIs(exchangeStampOf(record), jumpdecision::Stamp::kOff))) {
    const int64_t low = key - kOutOfPlace;
    if (source_.plainAhead(LookAhead::kWindow, [low](const char* r) { return mergeKeyOf(r) >= low; })) {
      return record;
    }
  }
  AheadSource source(this);
  // The records after the jump that name the group's symbol decide: one naming another symbol
  // is dropped for that alone and says nothing of the times around it. Where the first window
  // cannot decide, longer ones are read in the look-ahead's own room.
  JumpState::FirstRoom first;
  for (size_t want = LookAhead::kWindow;; want = jumpdecision::longerWindow(want)) {
    const JumpState::Room room = want <= LookAhead::kWindow ? first.room() : jumps_.room(want);
    const LookAhead::Window w = perRecord_.ahead.window(source, record, want, room.records);
    record = w.record;
    const size_t m = ownRecords(room.records, w.n, key, room);
    size_t most = 0;
    while (most < m && room.at[most] < w.inFile) ++most;
    size_t dropped = 0;
    bool further = false;
    if (!damagedRun(record, key, room.keys, room.own, room.stamps, m, w.open, w.endDamaged, most, &dropped,
                    want < LookAhead::kLongWindow ? &further : nullptr)) {
      if (further) continue;
      return record;
    }
    const size_t taken = dropped == 0 ? 0 : room.at[dropped - 1] + 1;
    for (size_t k = 0; k < taken; ++k) dropWithRun(room.records[k]);
    perRecord_.ahead.drop(source, w, taken);
    return nullptr;
  }
}

template <typename Source>
bool RecordCleaning<Source>::damagedRun(const char* record, int64_t key, const int64_t* after,
                                                const char* const* records, jumpdecision::Stamp* stamps, size_t n,
                                                bool open, bool endDamaged, size_t most, size_t* dropped,
                                                bool* further) {
  // The records of the open file decide, and the next file's first records only when none of
  // the open file's comes back: the run reaches the end of its file.
  const size_t inFile = std::min(most, n);
  size_t back = 0;
  const bool comesBack = jumpdecision::firstBack(key, after, inFile) < inFile;
  // A window in which nothing comes back is a gap, unless it cannot decide: a run that shows
  // damage by every stamp to the end of a cut window (see jumpdecision::longerWindowMayTell()). The
  // record's own stamp is asked first, and a sound file's record agrees (or says nothing). A
  // window looked past such a run to the longest or the file's end with nothing back shows a
  // file whose records are off alike: its later jumps are not looked past for it.
  const bool looked = n > LookAhead::kWindow && (further == nullptr || !open || inFile < n);
  if (!comesBack && looked) jumps_.noteOffAlike();
  const bool runMayBeDamage = !comesBack && further != nullptr && open && inFile == n &&
                              jumps_.offRunsMayBeDamage() &&
                              jumpdecision::stampIs(exchangeStampOf(record), jumpdecision::Stamp::kOff);
  if (comesBack || runMayBeDamage) {
    // Where the window reached the end of the open file, whether damage was found there (the
    // next file may be open since).
    const bool atFileEnd = !(open && inFile == n);
    const bool endsInError = atFileEnd && endDamaged;
    // A file's first record is judged as if it followed the previous file's last kept one, and
    // the product's first record of the window as if it followed the window's start (also when
    // records before the start, never delivered, came first: damage may have put them weeks back).
    int64_t before = perRecord_.prevKey != kNoRecord ? perRecord_.prevKey : previousFileKey_;
    if (before < perRecord_.startKey) before = perRecord_.startKey;
    // What the records' own exchange times say, where the times alone leave it open.
    stamps[0] = exchangeStampOf(record);
    for (size_t k = 0; k < inFile; ++k) {
      stamps[k + 1] = exchangeStampOf(records[k]);
    }
    jumpdecision::JumpWindow w;
    w.before = before;
    w.key = key;
    w.after = after;
    w.n = inFile;
    w.open = !atFileEnd;
    w.floor = previousFileKey_;
    w.endsInError = endsInError;
    w.dayStart = dayStartKey_;
    w.firstOfFile = perRecord_.prevKey == kNoRecord;
    w.stamps = stamps;
    const jumpdecision::Verdict verdict = jumpdecision::decideJump(w, &back);
    const bool unlessLonger = verdict == jumpdecision::Verdict::kDropRunUnlessLonger ||
                              verdict == jumpdecision::Verdict::kKeepRunUnlessLonger;
    if (unlessLonger && further != nullptr) {
      *further = true;
      return false;
    }
    if (!jumpdecision::dropsRun(verdict)) return false;
  } else {
    if (inFile == n) return false;
    jumpdecision::JumpWindow w;
    w.before = perRecord_.prevKey;
    w.key = key;
    w.after = after;
    w.n = n;
    if (!jumpdecision::dropsRun(jumpdecision::decideJump(w, &back))) return false;
    // The first record back (after[back]) is the next file's. The last records of a file are out
    // of place only when they follow a kept record of their file and the next file comes back no
    // earlier than that record: a next file that starts earlier still is out of place itself.
    if (perRecord_.prevKey == kNoRecord || after[back] < perRecord_.prevKey - kOutOfPlace) return false;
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
    if (perRecord_.tally != nullptr) perRecord_.tally->dropped(openName_);
  }
  *dropped = back;
  return true;
}

template <typename Source>
bool RecordCleaning<Source>::dropPastEnd(const char* record) {
  if (lastDayKey_ == 0) {
    // The last day the window reaches: a night session's records are filed under the next
    // trading day, so only files of days before it cannot hold them.
    lastDayKey_ = tradingTime_ ? tradingTime_->lastWindowDayKey(end_) : dayKey(qn::date_t(end_, qn::date_t::LOCAL));
  }
  const int64_t key = mergeKeyOf(record);
  if (fileDayKey_ > lastDayKey_) return false;  // visited for records before the end only
  if (fileDayKey_ == lastDayKey_) {
    // In the last day's file a record no further past the end than sound records come out of
    // their order may be followed by records inside the window: it is not replayed, and counted
    // (as sound) once one of them follows; sorted data goes on past it to the stream's end.
    if (key - perRecord_.endKey <= kOutOfPlace) {
      ++perRecord_.pastEndWaiting;
      pastEndWaitingKey_ = std::max(pastEndWaitingKey_, key);
      return true;
    }
    // Further past it, the record ends the stream, unless records after it come back inside the
    // window: then it alone is out of place.
    AheadSource source(this);
    const char* records[LookAhead::kWindow];
    const LookAhead::Window w = perRecord_.ahead.window(source, record, LookAhead::kWindow, records);
    size_t k = 0;
    while (k < w.n && mergeKeyOf(records[k]) > perRecord_.endKey) ++k;
    if (k == w.n) return false;
    QN_LOG_ERROR("dropped the record stamped " << timeText(key) << " in " << openName_
                                               << ": after the replay's end " << timeText(perRecord_.endKey)
                                               << " while a record after it is not ("
                                               << timeText(mergeKeyOf(records[k])) << ")");
    if (perRecord_.tally != nullptr) perRecord_.tally->dropped(openName_);
    return true;
  }
  if (!pastEndNamed_) {
    pastEndNamed_ = true;
    QN_LOG_ERROR("dropped the records stamped after the replay's end "
                 << timeText(timepolicy::timeKeyOf(end_)) << " in " << openName_ << ", the first at " << timeText(key)
                 << ": a file of an earlier day holds none");
  }
  if (perRecord_.tally != nullptr) perRecord_.tally->dropped(openName_);
  return true;
}

template <typename Source>
void RecordCleaning<Source>::notePastEndSound() {
  if (pastEndSound_ == 0) return;
  QN_LOG_INFO(pastEndSound_ << " record(s) stamped up to " << timeText(pastEndLastKey_) << ", after the replay's end "
                            << timeText(perRecord_.endKey) << ", in " << openName_
                            << " were followed by records inside the window: sound data out of order by seconds, "
                               "not replayed");
  pastEndSound_ = 0;
  pastEndLastKey_ = 0;
}

template <typename Source>
void RecordCleaning<Source>::dropPastDay(int64_t key) {
  if (!pastDayNamed_) {
    pastDayNamed_ = true;
    const int64_t dayEnd = timepolicy::timeKey(timepolicy::keySeconds(perRecord_.fileDayEndKey - kOutOfPlace), 0, 0);
    QN_LOG_ERROR("dropped the records stamped more than a minute after the switch to the next trading day at "
                 << timeText(dayEnd) << " in " << openName_ << ", the first at " << timeText(key)
                 << ": a trading day's file holds none past it");
  }
  if (perRecord_.tally != nullptr) perRecord_.tally->dropped(openName_);
}

template <typename Source>
void RecordCleaning<Source>::dropForeign(int64_t key, uint32_t named) {
  if (!foreignNamed_) {
    foreignNamed_ = true;
    const unsigned own = quotes_.symbolId();
    QN_LOG_ERROR("dropped the records naming symbol id "
                 << named << " (" << qn::symToString(named) << ") in " << openName_ << ", the data file of symbol id "
                 << own << " (" << qn::symToString(own) << "), the first stamped " << timeText(key)
                 << ": a symbol's data file holds that symbol's records only");
  }
  if (perRecord_.tally != nullptr) perRecord_.tally->foreign(openName_);
}


}  // namespace backtest
}  // namespace qn
