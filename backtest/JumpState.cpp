#include "backtest/JumpState.h"

#include <algorithm>

namespace qn {
namespace backtest {

// The room for windows longer than the first, grown to the longest asked, never shrunk.
struct JumpState::LongRoom {
  std::unique_ptr<const char*[]> records;
  std::unique_ptr<const char*[]> own;
  std::unique_ptr<int64_t[]> keys;
  std::unique_ptr<uint32_t[]> at;
  std::unique_ptr<jumpdecision::Stamp[]> stamps;
  size_t size = 0;
};

JumpState::JumpState() = default;

JumpState::~JumpState() = default;

JumpState::Room JumpState::room(size_t want) {
  want = std::min(want, LookAhead::kLongWindow);
  if (!longRoom_) longRoom_.reset(new LongRoom);
  LongRoom& r = *longRoom_;
  if (r.size < want) {
    r.records.reset(new const char*[want]);
    r.own.reset(new const char*[want]);
    r.keys.reset(new int64_t[want]);
    r.at.reset(new uint32_t[want]);
    r.stamps.reset(new jumpdecision::Stamp[want + 1]);
    r.size = want;
  }
  return Room{r.records.get(), r.own.get(), r.keys.get(), r.at.get(), r.stamps.get(), r.size};
}

}  // namespace backtest
}  // namespace qn
