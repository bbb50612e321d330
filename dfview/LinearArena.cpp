#include "dfview/LinearArena.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace qn {
namespace detail {

namespace {

// Chunks start on a huge page, so that the system can back them with huge pages from their
// first byte on.
constexpr std::size_t kHugePage = 2 * 1024 * 1024;

[[noreturn]] void refuse(std::size_t size, int error) {
  throw std::runtime_error(std::string("cannot map the decoding ring of ") + std::to_string(size) +
                           " bytes: mmap: " + std::strerror(error));
}

char* mapPrivate(std::size_t size) {
  void* area = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return area == MAP_FAILED ? nullptr : static_cast<char*>(area);
}

}  // namespace

void makeResident(char* at, std::size_t bytes) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  bytes = (bytes + page - 1) / page * page;
  if (bytes == 0) return;
#ifdef MADV_POPULATE_WRITE
  if (madvise(at, bytes, MADV_POPULATE_WRITE) == 0) return;
#endif
  for (std::size_t i = 0; i < bytes; i += page) at[i] = 0;
}

LinearArena& LinearArena::instance() {
  // Never destroyed: viewers of static lifetime may give their memory back at exit.
  static LinearArena* arena = [] {
    LinearArena* a = new LinearArena;
    // A process forked while another thread holds the lock (a sweep forking next to a replay)
    // would inherit it held forever: the fork waits for it and both sides go on unlocked.
    pthread_atfork([] { LinearArena::instance().mu_.lock(); }, [] { LinearArena::instance().mu_.unlock(); },
                   [] { LinearArena::instance().mu_.unlock(); });
    return a;
  }();
  return *arena;
}

std::size_t LinearArena::mappedBytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t bytes = ownBytes_;
  for (const Chunk& c : chunks_) bytes += c.bytes;
  return bytes;
}

LinearArena::Chunk* LinearArena::chunkOf(const char* at) {
  for (Chunk& c : chunks_) {
    if (at >= c.start && at < c.start + kChunk) return &c;
  }
  return nullptr;
}

// A piece from the memory given back (the smallest that holds `size`; the rest of it stays
// free), else from the fresh end of a chunk, else from a new chunk. Null when the system refuses
// a new chunk.
char* LinearArena::cut(std::size_t size) {
  auto best = free_.end();
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    if (it->size >= size && (best == free_.end() || it->size < best->size)) best = it;
  }
  if (best != free_.end()) {
    char* at = best->at;
    if (best->size == size) {
      *best = free_.back();
      free_.pop_back();
    } else {
      best->at += size;
      best->size -= size;
    }
    ++chunkOf(at)->live;
    return at;
  }
  for (Chunk& c : chunks_) {
    if (c.fresh >= size) {
      char* at = c.start + (kChunk - c.fresh);
      c.fresh -= size;
      ++c.live;
      return at;
    }
  }
  const std::size_t bytes = kChunk + kHugePage;
  char* area = mapPrivate(bytes);
  if (area == nullptr) return nullptr;
  char* start = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(area) + kHugePage - 1) & ~(kHugePage - 1));
#ifdef MADV_HUGEPAGE
  madvise(start, kChunk, MADV_HUGEPAGE);  // a hint: without huge pages the chunk works the same
#endif
  chunks_.push_back(Chunk{area, bytes, start, kChunk - size, 1});
  return start;
}

char* LinearArena::take(std::size_t size, std::size_t touch) {
  char* at = nullptr;
  if (size <= kLargest) {
    std::lock_guard<std::mutex> lock(mu_);
    at = cut(size);
  }
  if (at == nullptr) {
    // Large, or no chunk to be had: a mapping of its own, which a tighter system may still grant.
    at = mapPrivate(size);
    if (at == nullptr) refuse(size, errno);
    std::lock_guard<std::mutex> lock(mu_);
    ownBytes_ += size;
  }
  makeResident(at, std::min(touch, size));
  return at;
}

void LinearArena::give(char* at, std::size_t size, bool release) {
  if (at == nullptr) return;
  // While the piece is still counted as used, nobody else can take it or unmap its chunk.
  // Taken again, it is faulted in anew.
  if (release) madvise(at, size, MADV_DONTNEED);
  std::unique_lock<std::mutex> lock(mu_);
  Chunk* c = chunkOf(at);
  if (c == nullptr) {
    ownBytes_ -= size;
    lock.unlock();
    munmap(at, size);
    return;
  }
  if (--c->live == 0) {
    unmapChunk(*c);
    return;
  }
  free_.push_back(Piece{at, size});
}

// Nothing in the chunk is in use: its free pieces go, and the memory goes back to the system.
void LinearArena::unmapChunk(Chunk& chunk) {
  const char* begin = chunk.start;
  const char* end = chunk.start + kChunk;
  free_.erase(std::remove_if(free_.begin(), free_.end(), [&](const Piece& p) { return p.at >= begin && p.at < end; }),
              free_.end());
  munmap(chunk.area, chunk.bytes);
  chunk = chunks_.back();
  chunks_.pop_back();
}

}  // namespace detail
}  // namespace qn
