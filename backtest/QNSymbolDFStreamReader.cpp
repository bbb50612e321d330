#include "backtest/QNSymbolDFStreamReader.h"

#include <cstring>
#include <utility>

#include "QNBasic/QNLog.h"
#include "backtest/RecordCleaningImpl.h"
#include "dfview/DataFileViewer.h"
#include "dfview/FileFault.h"
#include "dfview/ZstdDataViewer.h"

namespace qn {
namespace backtest {

// Made in RecordCleaning.cpp; only nextRecord() is built in here.
extern template class RecordCleaning<qn::DataFileViewer>;
extern template class RecordCleaning<qn::ZstdDataStreamViewer>;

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
  const char* record = cleaning_.nextRecord(&key);
  if (record != nullptr) {
    watch_.check(record, key);
  } else {
    watch_.finish();
    if (tally_ != nullptr) tally_->fileBegins(symbolId(), std::string());
  }
  return record;
}

template <typename Viewer>
void QNSymbolDFStreamReader<Viewer>::openedAs(std::string name) {
  const DayFileSpan span = walk_.span();
  viewer().expect(span.records(symbolId()));
  cleaning_.fileOpened(std::move(name), walk_.date(), span);
}

template <typename Viewer>
void QNSymbolDFStreamReader<Viewer>::readFailed(const std::string& error) {
  QN_LOG_ERROR("get next message fail. " << error);
  // The viewer still holds the file that failed: its fault says what happened in the user's words.
  noteFileLoss();
}

template <typename Viewer>
void QNSymbolDFStreamReader<Viewer>::noteFileLoss() {
  if (!lossWhy_.empty() || cleaning_.fileDayKey() > walk_.lastWindowDayKey()) return;
  const Viewer& viewer = cleaning_.source();
  const qn::FileFault fault = viewer.fault();
  lossWhy_ = "its data file " + cleaning_.fileName() +
             (fault == qn::FileFault::kNone ? std::string(" could not be read") : lossText(fault, viewer.finding()));
  lossDayFromKey_ = cleaning_.fileDayStartKey();
  lossDayToKey_ = cleaning_.fileDayEndKey();
}

template <typename Viewer>
void QNSymbolDFStreamReader<Viewer>::noteLoss(const qn::date_t& date, std::string why) {
  if (!lossWhy_.empty() || !walk_.insideWindow(date)) return;
  lossWhy_ = std::move(why);
  lossDayFromKey_ = timepolicy::kNoRecord;
  lossDayToKey_ = timepolicy::kNoRecord;
  if (walk_.tradingTime()) {
    const DayFileSpan span = dayFileSpan(*walk_.tradingTime(), date);
    lossDayFromKey_ = span.previousSwitchKey;
    lossDayToKey_ = span.lastKey();
  }
}

template <typename Viewer>
void QNSymbolDFStreamReader<Viewer>::tallyFault() {
  const qn::FileFault fault = cleaning_.source().fault();
  if (fault == qn::FileFault::kNone || tally_ == nullptr || cleaning_.fileName().empty() || faultTallied_) return;
  tally_->unreadable(cleaning_.fileName(), qn::fileFaultName(fault));
  faultTallied_ = true;
  noteFileLoss();
}

template <typename Viewer>
void QNSymbolDFStreamReader<Viewer>::sayLoss() {
  if (lossWhy_.empty()) return;
  // Before the first record there is no book the loss could leave behind, but a market order of
  // its day finds no quote for it.
  if (losses_ != nullptr) {
    losses_->lost(symbolId(), cleaning_.lastKeptKey(), lossDayFromKey_, lossDayToKey_, std::move(lossWhy_));
  }
  lossWhy_.clear();
}

template <typename Viewer>
void QNSymbolDFStreamReader<Viewer>::cannotOpen(const std::string& path, int err) {
  walk_.cannotOpen(path, err);
  if (tally_ != nullptr) tally_->unreadable(path, std::strerror(err));
  noteLoss(walk_.date(), "its data file " + path + " cannot be opened: " + std::strerror(err));
}

template <typename Viewer>
std::string QNSymbolDFStreamReader<Viewer>::whyNoData() const {
  return walk_.whyNoData(label_.empty() ? "symbol " + std::to_string(symbolId()) : "instrument " + label_);
}

template class QNSymbolDFStreamReader<qn::DataFileViewer>;
template class QNSymbolDFStreamReader<qn::ZstdDataStreamViewer>;

}  // namespace backtest
}  // namespace qn
