// qn::backtest::JumpState: what one reader's decisions on jumps keep between them (see
// backtest/JumpDecision.h): whether the records of the file handed out now showed themselves off
// alike, and the room a window is read in (the first window's on the caller's stack, FirstRoom;
// longer ones in room(), allocated on the first such window and kept). Owned by value by its
// reader's record cleaning, which tells it when a file takes over; the look-ahead reads the
// window's records into the room, the decision the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "backtest/JumpDecision.h"
#include "backtest/LookAhead.h"

namespace qn {
namespace backtest {

class JumpState {
 public:
  // Room for a window of up to `size` records and a reader's reading of it: the records, those
  // of them it keeps (own) with their keys and places in the window, and the stamps of the record
  // and of each of them.
  struct Room {
    const char** records;
    const char** own;
    int64_t* keys;
    uint32_t* at;
    jumpdecision::Stamp* stamps;
    size_t size;
  };
  // The same for the first window (LookAhead::kWindow records), on the caller's stack.
  struct FirstRoom {
    const char* records[LookAhead::kWindow];
    const char* own[LookAhead::kWindow];
    int64_t keys[LookAhead::kWindow];
    uint32_t at[LookAhead::kWindow];
    jumpdecision::Stamp stamps[LookAhead::kWindow + 1];
    Room room() { return Room{records, own, keys, at, stamps, LookAhead::kWindow}; }
  };

  JumpState();
  ~JumpState();
  JumpState(const JumpState&) = delete;
  JumpState& operator=(const JumpState&) = delete;

  // Room for a window of `want` records, more than LookAhead::kWindow (at most
  // LookAhead::kLongWindow); valid up to the next call.
  Room room(size_t want);

  // Whether a run whose every stamp is off may still be damage in the file whose records are
  // handed out now: not once a window looked past such a run to the longest or to the file's end
  // and nothing came back (the file's records are off alike, and their stamps say nothing: its
  // later jumps decide in the first window).
  bool offRunsMayBeDamage() const { return !offAlike_; }
  void noteOffAlike() { offAlike_ = true; }
  // Another file's records are handed out from now on.
  void fileTakesOver() { offAlike_ = false; }

 private:
  struct LongRoom;
  std::unique_ptr<LongRoom> longRoom_;  // null until the first window longer than the first
  bool offAlike_ = false;
};

}  // namespace backtest
}  // namespace qn
