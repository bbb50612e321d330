// qn::backtest::SessionWatchedStream: a per-symbol data-file reader together with the watch of
// its records against the trading sessions (SessionWatch), as the one stream the merge holds.
// The reader is held by value beside the watch's few hot bytes, so that the bytes the merge
// fetches ahead of a stream's turn cover both and a record costs no further cache line; the
// reader's own next() is called directly, not through the stream interface.
#pragma once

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
  std::string whyNoData() const override { return reader_.whyNoData(); }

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
  bool probed_ = false;
  Reader reader_;
};

}  // namespace backtest
}  // namespace qn
