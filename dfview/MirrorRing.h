// qn::detail::MirrorRing: the decoding memory of the zstd viewer. For a frame that wraps, one
// block of memory is mapped three times in a row, so that a range of up to its size that starts
// anywhere in the middle copy is contiguous in the address space even where it runs over the
// end of the ring: records are handed out in place and a decoder writes whole blocks without
// wrapping. A frame that fits whole never wraps and gets plain private memory from the process's
// LinearArena, which is cheaper to fault in and to give back. The ring owns its mappings and its
// piece of the arena; a destroyed mirrored ring is kept for the next taker of the process, up
// to a bound. Internal to dfview.
#pragma once

#include <cstddef>

namespace qn {
namespace detail {

class MirrorRing {
 public:
  enum class Layout {
    kMirrored,  // three copies of one block: the decoder may wrap around
    kLinear,    // one copy: the decoder must stop at the end
  };

  MirrorRing() = default;
  ~MirrorRing();
  MirrorRing(const MirrorRing&) = delete;
  MirrorRing& operator=(const MirrorRing&) = delete;

  // Maps a new ring of at least `size` bytes (rounded up to the mapping granularity) and makes
  // its first `touch` bytes resident now, so that decoding does not stop at page faults. Throws
  // std::runtime_error when the system refuses the memory; the ring is then left as it was.
  void reset(std::size_t size, std::size_t touch, Layout layout = Layout::kMirrored);

  // Exchanges the mappings of two rings: a new ring is mapped while the old one still holds the
  // bytes to carry over.
  void swap(MirrorRing& other);
  // Lets go of the memory of a ring whose owner goes on with another one: plain memory goes back
  // to the system at once instead of staying resident until its arena chunk goes. A ring that is
  // just destroyed (its replay finished) leaves it for the next taker.
  void release() { unmap(true); }

  // Mirrored: [base() - size(), base() + 2 * size()) is addressable, and the byte at base() + i
  // is the byte at base() + i +/- size(). Linear: only [base(), base() + size()) is.
  char* base() const { return base_; }
  std::size_t size() const { return size_; }
  bool mirrored() const { return layout_ == Layout::kMirrored; }

  // The memory of mirrored rings kept for the next replay of the process (a ring that is
  // destroyed is kept, up to kRingCacheBytes in all; a forked child keeps none of its parent's).
  static std::size_t cachedBytes();
  // Gives the kept rings back to the system.
  static void releaseCached();
  static constexpr std::size_t kRingCacheBytes = 64 * 1024 * 1024;

 private:
  // Lets go of the memory; `replaced` as for release().
  void unmap(bool replaced);

  char* area_ = nullptr;  // every copy
  char* base_ = nullptr;
  std::size_t size_ = 0;
  Layout layout_ = Layout::kMirrored;
  int owner_ = 0;  // the process that mapped or took a mirrored ring: only it may keep the ring
};

}  // namespace detail
}  // namespace qn
