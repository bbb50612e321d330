// qn::backtest::ProbedStream: a per-symbol data-file reader that can open its first file before
// the merge takes it (probe), so that a caller adds it only when it has data (the reader of data
// under no instrument). The stream owns the reader by value and calls its next() directly, not
// through the stream interface.
#pragma once

#include <string>
#include <utility>

#include "backtest/DFStream.h"

namespace qn {
namespace backtest {

template <typename Reader>
class ProbedStream final : public IHistMStream {
 public:
  // readerArgs build the reader.
  template <typename... ReaderArgs>
  explicit ProbedStream(ReaderArgs&&... readerArgs) : reader_(std::forward<ReaderArgs>(readerArgs)...) {}

  const char* next() override { return reader_.next(); }
  bool advance() override {
    if (probed_) {
      probed_ = false;
      return true;
    }
    return reader_.advance();
  }
  void outOfManagerControl() override { reader_.outOfManagerControl(); }
  std::string whyNoData() const override { return reader_.whyNoData(); }

  // Opens the reader's first file: true when it has data, and the next advance() (the merge's)
  // then opens nothing more.
  bool probe() {
    probed_ = reader_.advance();
    return probed_;
  }

  Reader& reader() { return reader_; }

 private:
  Reader reader_;
  bool probed_ = false;
};

}  // namespace backtest
}  // namespace qn
