#include "dfview/MirrorRing.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "dfview/LinearArena.h"

namespace qn {
namespace detail {

namespace {

// Rings grow in steps of this size: the day files of one symbol differ a little in size, and a
// ring that fits one day mostly fits the next.
constexpr std::size_t kGranularity = 64 * 1024;

// `error` is the errno of the failed call, taken before any clean-up could change it.
[[noreturn]] void refuse(const char* what, std::size_t size, int error) {
  throw std::runtime_error(std::string("cannot map the decoding ring of ") + std::to_string(size) +
                           " bytes: " + what + ": " + std::strerror(error));
}

// Three views of one shared block, the middle one at the result + size.
char* mapMirrored(std::size_t size) {
  const int fd = memfd_create("qnbt-zstd-ring", MFD_CLOEXEC);
  if (fd < 0) refuse("memfd_create", size, errno);
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    const int error = errno;
    close(fd);
    refuse("ftruncate", size, error);
  }
  void* area = mmap(nullptr, 3 * size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) {
    const int error = errno;
    close(fd);
    refuse("mmap", size, error);
  }
  char* start = static_cast<char*>(area);
  for (int copy = 0; copy < 3; ++copy) {
    void* at = mmap(start + copy * size, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
    if (at == MAP_FAILED) {
      const int error = errno;
      close(fd);
      munmap(area, 3 * size);
      refuse("mmap", size, error);
    }
  }
  close(fd);  // the mappings keep the memory
  return start;
}

// The mirrored rings of finished replays, kept for the next replay of the process (a sweep runs
// one after another): mapping a ring and faulting its shared pages in costs about a millisecond
// a ring, a sizeable part of a short replay of dense symbols. At most kRingCacheBytes are kept.
// A forked child lets go of what it inherited: the rings are shared memory, and a child decoding
// into a ring its parent also takes again would overwrite the parent's records.
class RingCache {
 public:
  static RingCache& instance() {
    static RingCache* cache = [] {
      RingCache* c = new RingCache;  // never destroyed: a ring may be given back at exit
      pthread_atfork([] { RingCache::instance().mu_.lock(); }, [] { RingCache::instance().mu_.unlock(); },
                     [] { RingCache::instance().forgetInChild(); });
      return c;
    }();
    return *cache;
  }

  // Keeps the ring, or says no when the cache is full.
  bool put(char* area, std::size_t size) {
    std::lock_guard<std::mutex> lock(mu_);
    if (bytes_ + size > MirrorRing::kRingCacheBytes) return false;
    rings_.push_back({area, size});
    bytes_ += size;
    return true;
  }

  // A kept ring of at least `size` bytes and less than a quarter more (null when there is none),
  // taken out of the cache; its size in `size`.
  char* take(std::size_t& size) {
    std::lock_guard<std::mutex> lock(mu_);
    std::size_t best = rings_.size();
    for (std::size_t i = 0; i < rings_.size(); ++i) {
      const std::size_t s = rings_[i].size;
      if (s < size || s > size + size / 4) continue;
      if (best == rings_.size() || s < rings_[best].size) best = i;
    }
    if (best == rings_.size()) return nullptr;
    const Ring r = rings_[best];
    rings_[best] = rings_.back();
    rings_.pop_back();
    bytes_ -= r.size;
    size = r.size;
    return r.area;
  }

  std::size_t bytes() {
    std::lock_guard<std::mutex> lock(mu_);
    return bytes_;
  }

  void releaseAll() {
    std::lock_guard<std::mutex> lock(mu_);
    unmapAll();
  }

 private:
  struct Ring {
    char* area;
    std::size_t size;
  };

  // Called with mu_ held.
  void unmapAll() {
    for (const Ring& r : rings_) munmap(r.area, 3 * r.size);
    rings_.clear();
    bytes_ = 0;
  }

  // In a forked child, with mu_ held since the fork.
  void forgetInChild() {
    unmapAll();
    mu_.unlock();
  }

  std::mutex mu_;
  std::vector<Ring> rings_;
  std::size_t bytes_ = 0;
};

}  // namespace

std::size_t MirrorRing::cachedBytes() { return RingCache::instance().bytes(); }

void MirrorRing::releaseCached() { RingCache::instance().releaseAll(); }

MirrorRing::~MirrorRing() { unmap(false); }

void MirrorRing::unmap(bool replaced) {
  // A ring outgrown by its owner goes at once (the owner goes on with a larger one); the ring of
  // a finished replay may serve the next one. A forked child's copy of its parent's ring is the
  // parent's memory: the child only lets go of it.
  if (area_ && mirrored() &&
      (replaced || owner_ != getpid() || !RingCache::instance().put(area_, size_))) {
    munmap(area_, 3 * size_);
  }
  // Private memory comes from the arena: cheaper than shared memory to fault in and to give
  // back, and cheaper still when it was given back by another ring.
  if (area_ && !mirrored()) LinearArena::instance().give(area_, size_, replaced);
  area_ = base_ = nullptr;
  size_ = 0;
}

void MirrorRing::swap(MirrorRing& other) {
  std::swap(area_, other.area_);
  std::swap(base_, other.base_);
  std::swap(size_, other.size_);
  std::swap(layout_, other.layout_);
  std::swap(owner_, other.owner_);
}

void MirrorRing::reset(std::size_t size, std::size_t touch, Layout layout) {
  // The old ring stays mapped until the new one is: whoever scans it keeps valid memory when
  // the system refuses.
  size = (size + kGranularity - 1) / kGranularity * kGranularity;
  if (touch > size) touch = size;
  if (layout == Layout::kLinear) {
    char* start = LinearArena::instance().take(size, touch);
    unmap(true);
    area_ = base_ = start;
    size_ = size;
    layout_ = layout;
    return;
  }
  char* start = RingCache::instance().take(size);
  if (start == nullptr) start = mapMirrored(size);
  unmap(true);
  owner_ = getpid();
  area_ = start;
  base_ = start + size;
  size_ = size;
  layout_ = layout;
  // Only the middle copy of a mirrored ring is touched: a page touched through two copies counts
  // twice in the resident size, though it is one page.
  makeResident(base_, touch);
}

}  // namespace detail
}  // namespace qn
