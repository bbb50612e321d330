// qn::backtest::SessionWatchedStream: a per-symbol data-file reader that opens its first file
// before the merge takes it (probe), so that a caller adds it only when it has data, together with
// a watch of its records against the trading sessions (SessionWatch). The reader is held by value;
// its own next() is called directly, not through the stream interface. Readers of instruments
// hold their watch themselves (QNSymbolDFStreamReader::watchSessions).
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
  Reader reader_;
  bool probed_ = false;
};

}  // namespace backtest
}  // namespace qn
