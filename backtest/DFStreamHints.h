// qn::backtest::StreamHints: the cache lines a consumer of a stream's messages will read for that
// stream's next message, left in the stream's place in the merge once it has handled one. The
// merge knows which stream's message it will most likely hand out next while it delivers the one
// before, and fetches that stream's lines then: a consumer whose state has left the cache since
// its stream's last turn (one book of a thousand) finds it there instead of missing line after
// line. The lines are only fetched, never read, so a line that has gone stale (its object freed or
// moved since) costs a wasted fetch and nothing else.
//
// The merge owns the hints and clears them when a stream takes the place. The first writer of a
// stream's hints holds them for as long as the stream keeps its place; whoever writes says who it
// is (a number from StreamMemo::takeOwner()), and the hints of another writer are left alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qn {
namespace backtest {

// One cache line, so that the merge reads a stream's hints with one look; every line is fetched,
// so that the fetch takes no branch: a line not named is null, and the fetch of null does nothing.
struct alignas(64) StreamHints {
  static constexpr size_t kLines = 7;

  uint32_t owner = 0;  // the writer holding the hints, 0 for none
  const void* lines[kLines] = {};

  void prefetch() const {
    for (size_t i = 0; i < kLines; ++i) __builtin_prefetch(lines[i]);
  }
  // Back to no writer and no lines.
  void clear() { *this = StreamHints(); }
};
static_assert(sizeof(StreamHints) == 64, "a stream's hints fill one cache line");

}  // namespace backtest
}  // namespace qn
