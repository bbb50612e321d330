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

namespace {

// What a file's fault, as the viewer found it, says of its records in the quote loss: " is cut",
// " is damaged at byte 1234", " cannot be opened: Is a directory", " could not be read:
// Input/output error", or " could not be read (not compressed data)".
std::string lossText(qn::FileFault fault, const std::string& finding) {
  switch (fault) {
    case qn::FileFault::kCut:
      return " is cut";
    case qn::FileFault::kDamaged:
      return finding.compare(0, 7, "damaged") == 0 ? " is " + finding : std::string(" is damaged");
    case qn::FileFault::kCannotOpen:
      return finding.empty() ? std::string(" cannot be opened") : " cannot be opened: " + finding;
    case qn::FileFault::kReadError:
      if (!finding.empty()) return " could not be read: " + finding;
      break;
    default:
      break;
  }
  return std::string(" could not be read (") + qn::fileFaultName(fault) + ")";
}

}  // namespace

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
  int64_t key = 0;
  const char* record = nextRecord(&key);
  if (record != nullptr) {
    hot_.watch.check(record, key);
  } else {
    hot_.watch.finish();
    if (hot_.tally != nullptr) hot_.tally->fileBegins(symbolId(), std::string());
  }
  return record;
}

template <typename Viewer>
const char* QNSymbolDFStreamReader<Viewer>::nextRecord(int64_t* keyOut) {
  if (quotes_.pending()) {
    const char* copy = quotes_.takeCopy();
    *keyOut = mergeKeyOf(copy);
    return copy;
  }
  if (hot_.ended) return nullptr;
  for (;;) {
    const char* record = read();
    if (record == nullptr) {
      tallyFault();
      if (!hot_.ahead.filesDone() && advance()) continue;
      sayLoss();
      notePastEndSound();
      hot_.ended = true;
      return nullptr;
    }
    const int64_t key = mergeKeyOf(record);
    if (key > hot_.endKey) {
      if (dropPastEnd(record)) continue;
      notePastEndSound();
      hot_.ended = true;
      return nullptr;
    }
    if (hot_.pastEndWaiting != 0) {
      // A record inside the window after records a few seconds past its end: those were sound.
      pastEndSound_ += hot_.pastEndWaiting;
      pastEndLastKey_ = std::max(pastEndLastKey_, pastEndWaitingKey_);
      hot_.pastEndWaiting = 0;
      pastEndWaitingKey_ = 0;
    }
    if (key < hot_.startKey) {
      hot_.prevKey = jumpdecision::referenceAfter(hot_.prevKey, key);
      continue;
    }
    uint32_t named = 0;
    if (!quotes_.ownSymbol(record, &named)) {
      dropForeign(key, named);
      continue;
    }
    // Only a record more than a minute later than the one before it can be out of place.
    if (key - hot_.prevKey > kOutOfPlace) {
      record = lookPast(record, key);
      if (record == nullptr) continue;
      // A jump past the file's trading day: no record of the file belongs there, and it would be
      // read with the next trading day's (its bars would open with this day's totals).
      if (key > hot_.fileDayEndKey) {
        dropPastDay(key);
        continue;
      }
    }
    hot_.prevKey = jumpdecision::referenceAfter(hot_.prevKey, key);
    const char* out = quotes_.filter(record, &named);
    if (out != nullptr) {
      if (hot_.tally != nullptr) hot_.tally->replayed();
      *keyOut = out == record ? key : mergeKeyOf(out);
      return out;
    }
    if (named != 0) dropForeign(key, named);
  }
}

template <typename Viewer>
inline const char* QNSymbolDFStreamReader<Viewer>::read() {
  if (hot_.ahead.holding()) return readHeld();
  return readViewer();
}

template <typename Viewer>
inline const char* QNSymbolDFStreamReader<Viewer>::readViewer() {
  try {
    return viewer_.next();
  } catch (const std::exception& e) {
    // The rest of this file is given up; the next day's file re-opens the viewer.
    readFailed(e.what());
    return nullptr;
  }
}

template <typename Viewer>
const char* QNSymbolDFStreamReader<Viewer>::readHeld() {
  for (;;) {
    const LookAhead::Held held = hot_.ahead.take();
    switch (held.kind) {
      case LookAhead::Held::Kind::kRecord:
        return held.record;
      case LookAhead::Held::Kind::kNextFile:
        enterFile(std::move(held.next->name), held.next->date, held.next->span);
        continue;
      case LookAhead::Held::Kind::kError:
        // Said now, where it would have been said without the look ahead.
        readFailed(*held.error);
        return nullptr;
      case LookAhead::Held::Kind::kEnd:
        return nullptr;
      case LookAhead::Held::Kind::kSource:
        return readViewer();
    }
  }
}

template <typename Viewer>
void QNSymbolDFStreamReader<Viewer>::readFailed(const std::string& error) {
  QN_LOG_ERROR("get next message fail. " << error);
  // The viewer still holds the file that failed: its fault says what happened in the user's words.
  noteFileLoss();
}

template <typename Viewer>
void QNSymbolDFStreamReader<Viewer>::noteFileLoss() {
  if (!lossWhy_.empty() || fileDayKey_ > lastWindowDayKey()) return;
  const qn::FileFault fault = viewer_.fault();
  lossWhy_ = "its data file " + openName_ +
             (fault == qn::FileFault::kNone ? std::string(" could not be read") : lossText(fault, viewer_.finding()));
  lossDayFromKey_ = dayStartKey_;
  lossDayToKey_ = hot_.fileDayEndKey;
}

template <typename Viewer>
void QNSymbolDFStreamReader<Viewer>::noteLoss(const qn::date_t& date, std::string why) {
  if (!lossWhy_.empty() || dayKey(date) > lastWindowDayKey()) return;
  lossWhy_ = std::move(why);
  lossDayFromKey_ = timepolicy::kNoRecord;
  lossDayToKey_ = timepolicy::kNoRecord;
  if (tradingTime_) {
    const DayFileSpan span = dayFileSpan(*tradingTime_, date);
    lossDayFromKey_ = span.previousSwitchKey;
    lossDayToKey_ = span.lastKey();
  }
}

template <typename Viewer>
bool QNSymbolDFStreamReader<Viewer>::AheadSource::openNextFile(const std::string& error,
                                                               LookAhead::NextFile* opened) {
  if (!error.empty()) reader_->readFailed(error);
  reader_->tallyFault();
  // Its records follow the last file's in the look-ahead; it takes over at the first of them.
  struct Opening {
    QNSymbolDFStreamReader* reader;
    ~Opening() { reader->openingAhead_ = nullptr; }
  } opening{reader_};
  reader_->openingAhead_ = opened;
  return reader_->advance();
}

template <typename Viewer>
void QNSymbolDFStreamReader<Viewer>::openedAs(std::string name) {
  const DayFileSpan span = dayFileSpan(*tradingTime_, currentDate_);
  viewer_.expect(span.records(symbolId()));
  if (openingAhead_ != nullptr) {
    *openingAhead_ = LookAhead::NextFile{std::move(name), currentDate_, span};
    return;
  }
  hot_.ahead.fileOpened();
  enterFile(std::move(name), currentDate_, span);
}

template <typename Viewer>
void QNSymbolDFStreamReader<Viewer>::enterFile(std::string name, const qn::date_t& date,
                                               const DayFileSpan& span) {
  sayLoss();
  notePastEndSound();
  hot_.pastEndWaiting = 0;
  pastEndWaitingKey_ = 0;
  openName_ = std::move(name);
  faultTallied_ = false;
  if (hot_.tally != nullptr) hot_.tally->fileBegins(symbolId(), openName_);
  jumps_.fileTakesOver();
  fileDayKey_ = dayKey(date);
  // A trading day's file holds the records up to that day's switch to the next trading day, and
  // none from before the switch of the trading day before it.
  dayStartKey_ = span.previousSwitchKey;
  hot_.fileDayEndKey = span.lastKey();
  if (hot_.prevKey != kNoRecord) previousFileKey_ = hot_.prevKey;
  hot_.prevKey = kNoRecord;
  pastEndNamed_ = false;
  pastDayNamed_ = false;
  foreignNamed_ = false;
  quotes_.updateActualContracts(date);
}

template <typename Viewer>
size_t QNSymbolDFStreamReader<Viewer>::ownRecords(const char* const* records, size_t n, int64_t key,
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

template <typename Viewer>
void QNSymbolDFStreamReader<Viewer>::dropWithRun(const char* record) {
  // The run's own records are counted with it already.
  uint32_t named = 0;
  if (!quotes_.namesOwnSymbol(record, &named)) dropForeign(mergeKeyOf(record), named);
}

template <typename Viewer>
const char* QNSymbolDFStreamReader<Viewer>::lookPast(const char* record, int64_t key) {
  // Sound data jumps at every file's and every session's first record. When the first window
  // lies whole in the viewer's buffer, framed plainly, and none of its records lies more than the
  // out-of-place limit before the record, nothing comes back: the jump is kept, as damagedRun()
  // keeps it, without gathering the window. (A record whose own stamp is off may start a run
  // that a longer window shows to be damage: that one takes the whole way.)
  if (!hot_.ahead.holding() &&
      !(jumps_.offRunsMayBeDamage() && jumpdecision::stampIs(exchangeStampOf(record), jumpdecision::Stamp::kOff))) {
    const int64_t low = key - kOutOfPlace;
    if (viewer_.plainAhead(LookAhead::kWindow, [low](const char* r) { return mergeKeyOf(r) >= low; })) {
      return record;
    }
  }
  AheadSource source(this);
  // The records after the jump that name the reader's symbol decide: one naming another symbol
  // is dropped for that alone and says nothing of the times around it. Where the first window
  // cannot decide, longer ones are read in the look-ahead's own room.
  JumpState::FirstRoom first;
  for (size_t want = LookAhead::kWindow;; want = jumpdecision::longerWindow(want)) {
    const JumpState::Room room = want <= LookAhead::kWindow ? first.room() : jumps_.room(want);
    const LookAhead::Window w = hot_.ahead.window(source, record, want, room.records);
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
    hot_.ahead.drop(source, w, taken);
    return nullptr;
  }
}

template <typename Viewer>
bool QNSymbolDFStreamReader<Viewer>::damagedRun(const char* record, int64_t key, const int64_t* after,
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
    int64_t before = hot_.prevKey != kNoRecord ? hot_.prevKey : previousFileKey_;
    if (before < hot_.startKey) before = hot_.startKey;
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
    w.firstOfFile = hot_.prevKey == kNoRecord;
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
    w.before = hot_.prevKey;
    w.key = key;
    w.after = after;
    w.n = n;
    if (!jumpdecision::dropsRun(jumpdecision::decideJump(w, &back))) return false;
    // The first record back (after[back]) is the next file's. The last records of a file are out
    // of place only when they follow a kept record of their file and the next file comes back no
    // earlier than that record: a next file that starts earlier still is out of place itself.
    if (hot_.prevKey == kNoRecord || after[back] < hot_.prevKey - kOutOfPlace) return false;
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
    if (hot_.tally != nullptr) hot_.tally->dropped(openName_);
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
    // In the last day's file a record no further past the end than sound records come out of
    // their order may be followed by records inside the window: it is not replayed, and counted
    // (as sound) once one of them follows; sorted data goes on past it to the stream's end.
    if (key - hot_.endKey <= kOutOfPlace) {
      ++hot_.pastEndWaiting;
      pastEndWaitingKey_ = std::max(pastEndWaitingKey_, key);
      return true;
    }
    // Further past it, the record ends the stream, unless records after it come back inside the
    // window: then it alone is out of place.
    AheadSource source(this);
    const char* records[LookAhead::kWindow];
    const LookAhead::Window w = hot_.ahead.window(source, record, LookAhead::kWindow, records);
    size_t k = 0;
    while (k < w.n && mergeKeyOf(records[k]) > hot_.endKey) ++k;
    if (k == w.n) return false;
    QN_LOG_ERROR("dropped the record stamped " << timeText(key) << " in " << openName_
                                               << ": after the replay's end " << timeText(hot_.endKey)
                                               << " while a record after it is not ("
                                               << timeText(mergeKeyOf(records[k])) << ")");
    if (hot_.tally != nullptr) hot_.tally->dropped(openName_);
    return true;
  }
  if (!pastEndNamed_) {
    pastEndNamed_ = true;
    QN_LOG_ERROR("dropped the records stamped after the replay's end " << timeText(timeKey(end_)) << " in "
                                                                        << openName_ << ", the first at "
                                                                        << timeText(key)
                                                                        << ": a file of an earlier day holds none");
  }
  if (hot_.tally != nullptr) hot_.tally->dropped(openName_);
  return true;
}

template <typename Viewer>
void QNSymbolDFStreamReader<Viewer>::notePastEndSound() {
  if (pastEndSound_ == 0) return;
  QN_LOG_INFO(pastEndSound_ << " record(s) stamped up to " << timeText(pastEndLastKey_) << ", after the replay's end "
                            << timeText(hot_.endKey) << ", in " << openName_
                            << " were followed by records inside the window: sound data out of order by seconds, "
                               "not replayed");
  pastEndSound_ = 0;
  pastEndLastKey_ = 0;
}

template <typename Viewer>
void QNSymbolDFStreamReader<Viewer>::dropPastDay(int64_t key) {
  if (!pastDayNamed_) {
    pastDayNamed_ = true;
    const int64_t dayEnd = timepolicy::timeKey(timepolicy::keySeconds(hot_.fileDayEndKey - kOutOfPlace), 0, 0);
    QN_LOG_ERROR("dropped the records stamped more than a minute after the switch to the next trading day at "
                 << timeText(dayEnd) << " in " << openName_ << ", the first at " << timeText(key)
                 << ": a trading day's file holds none past it");
  }
  if (hot_.tally != nullptr) hot_.tally->dropped(openName_);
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
  if (hot_.tally != nullptr) hot_.tally->foreign(openName_);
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
bool QNSymbolDFStreamReader<Viewer>::passRead(const std::string& name, const std::string& before) const {
  if (insideWindow()) {
    QN_LOG_INFO(name << " is the file " << before << " already replayed: trading day "
                     << currentDate_.strftime("%Y-%m-%d") << " has no file of its own");
  }
  return skipMissingFile_;
}

template <typename Viewer>
void QNSymbolDFStreamReader<Viewer>::tallyFault() {
  const qn::FileFault fault = viewer_.fault();
  if (fault == qn::FileFault::kNone || hot_.tally == nullptr || openName_.empty() || faultTallied_) return;
  hot_.tally->unreadable(openName_, qn::fileFaultName(fault));
  faultTallied_ = true;
  noteFileLoss();
}

template <typename Viewer>
void QNSymbolDFStreamReader<Viewer>::sayLoss() {
  if (lossWhy_.empty()) return;
  const int64_t since = hot_.prevKey != kNoRecord ? hot_.prevKey : previousFileKey_;
  // Before the first record there is no book the loss could leave behind, but a market order of
  // its day finds no quote for it.
  if (losses_ != nullptr) losses_->lost(symbolId(), since, lossDayFromKey_, lossDayToKey_, std::move(lossWhy_));
  lossWhy_.clear();
}

template <typename Viewer>
void QNSymbolDFStreamReader<Viewer>::cannotOpen(const std::string& path, int err) {
  if (openError_.empty()) {
    openErrorPath_ = path;
    openError_ = std::string("cannot open: ") + std::strerror(err);
  }
  QN_LOG_ERROR("cannot open data file " << path << ": " << std::strerror(err) << " (" << openFileLimitText()
                                        << ")");
  if (hot_.tally != nullptr) hot_.tally->unreadable(path, std::strerror(err));
  noteLoss(currentDate_, "its data file " + path + " cannot be opened: " + std::strerror(err));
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
  return dayKey(currentDate_) <= lastWindowDayKey();
}

template <typename Viewer>
unsigned QNSymbolDFStreamReader<Viewer>::lastWindowDayKey() const {
  if (!tradingTime_) return ~0u;
  return tradingTime_->lastWindowDayKey(end_);
}

template class QNSymbolDFStreamReader<qn::DataFileViewer>;
template class QNSymbolDFStreamReader<qn::ZstdDataStreamViewer>;

}  // namespace backtest
}  // namespace qn
