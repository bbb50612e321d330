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

struct alignas(64) StreamHints {
  // Lines at most: with the merge's own fetches of the next messages, about what the core fetches
  // at once.
  static constexpr size_t kLines = 13;

  uint32_t owner = 0;  // the writer holding the hints, 0 for none
  uint32_t count = 0;  // lines[0, count) are fetched
  // The writer's own: what its lines were taken from, so that it can tell which of them still
  // stand. The merge never reads it.
  const void* tag = nullptr;
  const void* lines[kLines] = {};

  // Fetches every line; no line is read.
  void prefetch() const {
    for (uint32_t i = 0; i < count; ++i) __builtin_prefetch(lines[i]);
  }
  // Back to no writer and no lines.
  void clear() {
    owner = 0;
    count = 0;
    tag = nullptr;
  }
};
static_assert(sizeof(StreamHints) == 128, "a stream's hints fill two cache lines");

}  // namespace backtest
}  // namespace qn
