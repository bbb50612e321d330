#include "backtest/MemMStream.h"

#include <algorithm>
#include <utility>

namespace qn {
namespace backtest {

MemMStream::MemMStream(std::unique_ptr<char[]> first) {
  int64_t key = mergeKeyOf(first.get());
  messages_.push_back(Held{key, std::move(first)});
}

const char* MemMStream::next() {
  admitted_ = true;
  if (messages_.empty()) return nullptr;
  current_ = std::move(messages_.back().bytes);
  currentKey_ = messages_.back().key;
  messages_.pop_back();
  return current_.get();
}

bool MemMStream::holdsQueued(int64_t key) const {
  auto pos = std::partition_point(messages_.begin(), messages_.end(),
                                  [key](const Held& h) { return h.key > key; });
  return pos != messages_.end() && pos->key == key;
}

void MemMStream::insert(std::unique_ptr<char[]> msg) {
  int64_t key = mergeKeyOf(msg.get());
  // Descending order: the new message goes in front of the first entry (from the front) whose
  // time is not later than its own, i.e. nearer the front than every equal-time message.
  auto pos = std::partition_point(messages_.begin(), messages_.end(),
                                  [key](const Held& h) { return h.key > key; });
  messages_.insert(pos, Held{key, std::move(msg)});
}

}  // namespace backtest
}  // namespace qn
