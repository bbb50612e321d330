/*
 * Implements a read-only stream buffer that reads with pread() at an offset of its own, `next_`,
 * through a 64 KiB get area. underflow() refills that area, and xsgetn() drains it before sending
 * requests of a buffer's size or more straight into the caller's memory. Seeks that land inside
 * the buffered bytes only move the get pointer; any other seek drops the buffer and sets `next_`.
 * ipositional_fstream attaches one such buffer and turns failed opens and closes into failbit,
 * keeping errno.
 */
#include "dfview/PositionalFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace io_tools {

namespace {
// Enough for the header blocks of an archive and the small reads between them; the viewers'
// chunks are larger and bypass it.
constexpr std::size_t kBufferSize = 64 * 1024;
}  // namespace

// An empty get area makes the first read go through underflow().
positional_filebuf::positional_filebuf() : buffer_(new char[kBufferSize]) { setg(buffer_.get(), buffer_.get(), buffer_.get()); }

positional_filebuf::~positional_filebuf() {
  if (fd_ >= 0) ::close(fd_);
}

bool positional_filebuf::open(const std::string& path) {
  close();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  fd_ = fd;
  next_ = 0;
  setg(buffer_.get(), buffer_.get(), buffer_.get());
  return true;
}

bool positional_filebuf::close() {
  if (fd_ < 0) return true;
  const int rc = ::close(fd_);
  fd_ = -1;
  next_ = 0;
  setg(buffer_.get(), buffer_.get(), buffer_.get());
  return rc == 0;
}

std::size_t positional_filebuf::readAt(char* to, std::size_t n) {
  if (fd_ < 0) return 0;
  for (;;) {
    // pread() leaves the descriptor's shared offset alone, so only `next_` advances; a short count
    // is returned as it is.
    const ssize_t got = ::pread(fd_, to, n, next_);
    if (got >= 0) {
      next_ += got;
      return static_cast<std::size_t>(got);
    }
    if (errno == EINTR) continue;
    // errno is saved before strerror() and building the exception can change it.
    const int error = errno;
    std::ios_base::failure failure(std::strerror(error));
    errno = error;
    throw failure;
  }
}

positional_filebuf::int_type positional_filebuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  const std::size_t got = readAt(buffer_.get(), kBufferSize);
  setg(buffer_.get(), buffer_.get(), buffer_.get() + got);
  return got ? traits_type::to_int_type(*gptr()) : traits_type::eof();
}

std::streamsize positional_filebuf::xsgetn(char_type* s, std::streamsize n) {
  std::streamsize done = 0;
  while (done < n) {
    const std::streamsize buffered = egptr() - gptr();
    if (buffered > 0) {
      const std::streamsize take = std::min(buffered, n - done);
      std::memcpy(s + done, gptr(), static_cast<std::size_t>(take));
      // `take` is at most the buffered bytes, at most kBufferSize, so it fits gbump()'s int.
      gbump(static_cast<int>(take));
      done += take;
      continue;
    }
    const std::size_t want = static_cast<std::size_t>(n - done);
    // E.g. 100000 bytes wanted with nothing buffered are read directly into `s`; 100 bytes refill
    // the buffer and are copied on the next turn.
    if (want >= kBufferSize) {
      const std::size_t got = readAt(s + done, want);
      if (got == 0) break;
      done += static_cast<std::streamsize>(got);
    } else if (traits_type::eq_int_type(underflow(), traits_type::eof())) {
      break;
    }
  }
  return done;
}

positional_filebuf::pos_type positional_filebuf::seekoff(off_type off, std::ios_base::seekdir dir,
                                                         std::ios_base::openmode mode) {
  if (fd_ < 0 || !(mode & std::ios_base::in)) return pos_type(off_type(-1));
  off_type base = 0;
  if (dir == std::ios_base::cur) {
    // position() is `next_` minus the buffered bytes not read yet.
    base = position();
  } else if (dir == std::ios_base::end) {
    struct stat st;
    if (fstat(fd_, &st) != 0) return pos_type(off_type(-1));
    base = st.st_size;
  }
  return seekpos(pos_type(base + off), mode);
}

positional_filebuf::pos_type positional_filebuf::seekpos(pos_type pos, std::ios_base::openmode mode) {
  const off_type target = off_type(pos);
  if (fd_ < 0 || !(mode & std::ios_base::in) || target < 0) return pos_type(off_type(-1));
  // A position inside the buffered bytes keeps them.
  const off_type first = next_ - static_cast<off_type>(egptr() - eback());
  if (target >= first && target <= next_) {
    setg(eback(), eback() + (target - first), egptr());
  } else {
    next_ = static_cast<off_t>(target);
    setg(buffer_.get(), buffer_.get(), buffer_.get());
  }
  return pos;
}

// `buf_` is constructed after the istream base, so it is attached here.
ipositional_fstream::ipositional_fstream() : std::istream(nullptr) { rdbuf(&buf_); }

ipositional_fstream::~ipositional_fstream() = default;

void ipositional_fstream::open(const std::string& path) {
  if (buf_.open(path)) {
    clear();
  } else {
    // setstate() may throw or change errno, so errno is restored after it.
    const int error = errno;
    setstate(std::ios_base::failbit);
    errno = error;
  }
}

void ipositional_fstream::close() {
  if (!buf_.close()) {
    const int error = errno;
    setstate(std::ios_base::failbit);
    errno = error;
  }
}

}  // namespace io_tools
