#include "backtest/QNSymbolDFStreamReader.h"

#include <cstring>
#include <exception>

#include "QNBasic/QNLog.h"
#include "backtest/OpenFileLimit.h"
#include "dfview/DataFileViewer.h"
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
  if (quotes_.pending()) return quotes_.takeCopy();
  if (ended_) return nullptr;
  for (;;) {
    const char* record;
    try {
      record = viewer_.next();
    } catch (const std::exception& e) {
      // The rest of this file is given up; the next day's file re-opens the viewer.
      QN_LOG_ERROR("get next message fail. " << e.what());
      record = nullptr;
    }
    if (record == nullptr) {
      tallyFault();
      if (advance()) continue;
      ended_ = true;
      return nullptr;
    }
    const int64_t key = mergeKeyOf(record);
    if (key > endKey_) {
      ended_ = true;
      return nullptr;
    }
    if (key < startKey_) continue;
    const char* out = quotes_.filter(record);
    if (out != nullptr) {
      if (tally_ != nullptr) tally_->replayed();
      return out;
    }
  }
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
  if (!lastPath_.empty()) text += ", path " + lastPath_;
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
