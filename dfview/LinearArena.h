// qn::detail::LinearArena: the plain decoding memory of the zstd viewers, shared by every
// viewer of the process. A replay of many symbols opens one viewer each, and each wants a few
// hundred kilobytes at once. Mapping each on its own costs one mapping, hundreds of page faults
// and one unmapping per viewer; the arena cuts them from large chunks that the system may back
// with huge pages, hands the memory of a viewer that lets go to the next one that asks, and
// gives a chunk back to the system as soon as nothing in it is in use. Internal to dfview.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

namespace qn {
namespace detail {

// Makes [at, at + bytes) resident now: one call instead of a page fault per page.
void makeResident(char* at, std::size_t bytes);

class LinearArena {
 public:
  // The arena of the process. Thread-safe.
  static LinearArena& instance();

  // Memory of `size` bytes (a multiple of kUnit), private and writable, whose first `touch` bytes
  // are resident. Larger pieces than kLargest are mapped on their own. Throws std::runtime_error
  // (the MirrorRing's refusal text) when the system refuses the memory.
  char* take(std::size_t size, std::size_t touch);
  // Gives back what take() returned, with the same size. `release`: its pages go back to the
  // system now, while other pieces keep the chunk (a viewer that outgrew its piece goes on with a
  // larger one, and would otherwise keep both resident); otherwise they stay for the next taker
  // until the chunk goes (the viewers of a finished replay let go one after the other).
  void give(char* at, std::size_t size, bool release = false);

  // Bytes mapped for chunks and pieces of their own, in use or not (for tests and diagnostics).
  std::size_t mappedBytes() const;

  static constexpr std::size_t kUnit = 64 * 1024;
  static constexpr std::size_t kLargest = 1024 * 1024;
  static constexpr std::size_t kChunk = 32 * 1024 * 1024;

 private:
  LinearArena() = default;

  struct Chunk {
    char* area;          // the mapping, aligned to a huge page inside it
    std::size_t bytes;   // of the mapping
    char* start;         // the first usable byte
    std::size_t fresh;   // bytes never handed out, from the end of the used part
    std::size_t live;    // pieces in use
  };
  struct Piece {
    char* at;
    std::size_t size;
  };

  Chunk* chunkOf(const char* at);
  char* cut(std::size_t size);
  void unmapChunk(Chunk& chunk);

  mutable std::mutex mu_;
  std::vector<Chunk> chunks_;
  std::vector<Piece> free_;  // pieces given back, in chunks still in use
  std::size_t ownBytes_ = 0;  // of pieces mapped on their own
};

}  // namespace detail
}  // namespace qn
