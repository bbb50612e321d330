#include "dfview/MirrorRing.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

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

}  // namespace

MirrorRing::~MirrorRing() { unmap(false); }

void MirrorRing::unmap(bool replaced) {
  if (area_ && mirrored()) munmap(area_, 3 * size_);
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
  char* start = mapMirrored(size);
  unmap(true);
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
