// qn::backtest::SessionWatchedStream: a per-symbol data-file reader together with the watch of
// its records against the trading sessions (SessionWatch), as the one stream the merge holds.
// The reader is held by value beside the watch's few hot bytes, so that the bytes the merge
// fetches ahead of a stream's turn cover both and a record costs no further cache line; the
// reader's own next() is called directly, not through the stream interface.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "QNBasic/QNInstrument.h"
#include "backtest/DFStream.h"
#include "backtest/SessionWatch.h"
#include "backtest/TradingTimeManager.h"

namespace qn {
namespace backtest {

template <typename Reader>
class SessionWatchedStream final : public IHistMStream {
 public:
  // The watch counts into `tally` under `label`; readerArgs build the reader.
  template <typename... ReaderArgs>
  SessionWatchedStream(const std::shared_ptr<SessionWatchTally>& tally, const std::shared_ptr<TradingTimeManager>& tradingTime,
                       const qn::instrument_t& instrument, std::string label, ReaderArgs&&... readerArgs)
      : watch_(tradingTime, instrument, std::move(label), tally), reader_(std::forward<ReaderArgs>(readerArgs)...) {}
  // The watch's hot bytes and the reader's first ones share what the merge fetches ahead.
  static_assert(sizeof(SessionWatch) <= 40, "the watch's hot bytes stay few");

  // Names the file of the window's first trading day that has none, or "" (see whyNoData).
  void nameFirstMissingWith(std::function<std::string()> firstMissing) { firstMissing_ = std::move(firstMissing); }

  const char* next() override {
    const char* record = reader_.next();
    if (record != nullptr) {
      watch_.check(record);
    } else {
      watch_.finish();
    }
    return record;
  }
  bool advance() override {
    if (probed_) {
      probed_ = false;
      return true;
    }
    return reader_.advance();
  }
  void outOfManagerControl() override { reader_.outOfManagerControl(); }
  // The reader's reason. Its walk looks for records up to three days past the window's end (the
  // night sessions of the last day lie in the next day's file), so with missing files skipped the
  // last file it tried is a day the user never asked for: the window's first missing one is named
  // instead.
  std::string whyNoData() const override {
    std::string why = reader_.whyNoData();
    static const std::string kMissing = ": file missing";
    static const std::string kPath = ", path ";
    if (!firstMissing_ || why.size() < kMissing.size() ||
        why.compare(why.size() - kMissing.size(), kMissing.size(), kMissing) != 0) {
      return why;
    }
    const size_t path = why.rfind(kPath);
    const std::string first = firstMissing_();
    if (path == std::string::npos || first.empty()) return why;
    return why.substr(0, path + kPath.size()) + first + kMissing;
  }

  // Opens the reader's first file before the stream is added, for a caller that adds it only
  // when it has data: true when it has, and the next advance() (the merge's) then opens nothing
  // more.
  bool probe() {
    probed_ = reader_.advance();
    return probed_;
  }

  Reader& reader() { return reader_; }

 private:
  SessionWatch watch_;
  Reader reader_;
  bool probed_ = false;
  std::function<std::string()> firstMissing_;
};

}  // namespace backtest
}  // namespace qn
