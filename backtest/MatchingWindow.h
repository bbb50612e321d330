// qn::backtest::MatchingWindow: whether an epoch second lies in the continuous trading of the
// Shanghai and Shenzhen stock exchanges, 09:30:00 up to and including 14:56:59 local time, when
// their rebuilt books match. Each book's order, cancel and trade asks, so the answer is kept for
// the run of seconds it holds for (at most the local hour asked about last): a record whose second
// lies in that run is answered with one compare, without the calendar. A value type with no
// owner beyond its holder.
#pragma once

#include <cstdint>

namespace qn {
namespace backtest {

class MatchingWindow {
 public:
  // Local seconds of the day: the window's first second and the first one after it.
  static constexpr int64_t kOpen = 9 * 3600 + 30 * 60;
  static constexpr int64_t kClose = 14 * 3600 + 57 * 60;

  bool inside(int32_t sec) {
    if (uint64_t(int64_t(sec) - spanStart_) < spanLength_) return spanInside_;
    return enter(sec);
  }
  // The answer for `sec` when the run kept holds it (true), without the calendar or a change.
  bool knows(int32_t sec, bool& inside) const {
    inside = spanInside_;
    return uint64_t(int64_t(sec) - spanStart_) < spanLength_;
  }

 private:
  // Reads the local time of `sec` and keeps the run of seconds around it with the same answer.
  // Local offsets change on whole hours, so within one local hour the time of day follows from the
  // elapsed seconds alone; a run never leaves its hour.
  bool enter(int32_t sec);

  // 12 bytes, so that the matcher keeps them on its first cache line beside its home book.
  int32_t spanStart_ = 0;    // epoch second of the run's first second (a run starts within its hour)
  uint32_t spanLength_ = 0;  // seconds in the run; 0 before the first question
  bool spanInside_ = false;
};

}  // namespace backtest
}  // namespace qn
