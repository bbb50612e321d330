#include "backtest/QNSymbolDFStreamReader.h"

#include <exception>

#include "QNBasic/QNLog.h"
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
    if (out != nullptr) return out;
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
