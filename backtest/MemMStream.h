// qn::backtest::MemMStream: the replay stream of messages injected during a run. It owns copies
// of the injected messages; the merge holds it like any other stream.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "backtest/DFStream.h"

namespace qn {
namespace backtest {

// An in-memory stream of injected messages, kept in descending time_sent so that the earliest
// is taken from the back; among equal times the earlier injected one lies nearer the back.
class MemMStream final : public IHistMStream {
 public:
  explicit MemMStream(std::unique_ptr<char[]> first);

  const char* next() override;
  bool advance() override { return !messages_.empty(); }
  void outOfManagerControl() override { inMerge_ = false; }

  // Inserts an injected message behind the messages of the same or an earlier time.
  void insert(std::unique_ptr<char[]> msg);

  // Bookkeeping for the manager's choice of a home for an injected message.
  bool inMerge() const { return inMerge_; }
  // Whether the merge has fetched the first message (the stream left the merge's waiting list).
  bool admitted() const { return admitted_; }
  // Time key of the message the merge holds from this stream (valid once admitted).
  int64_t currentKey() const { return currentKey_; }
  // Whether a queued (not yet fetched) message has exactly this time key.
  bool holdsQueued(int64_t key) const;

 private:
  struct Held {
    int64_t key;
    std::unique_ptr<char[]> bytes;
  };
  std::vector<Held> messages_;
  std::unique_ptr<char[]> current_;
  int64_t currentKey_ = 0;
  bool inMerge_ = true;
  bool admitted_ = false;
};

}  // namespace backtest
}  // namespace qn
