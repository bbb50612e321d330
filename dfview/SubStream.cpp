/*
 * Implements the window by forwarding each seek and read to the parent buffer, while pos_ keeps
 * the offset inside the window. The parent's own position must stay at start_ + pos_. Only the
 * constructor and seekpos set it, and reads only move both in step, so any other use of the parent
 * between reads shifts what the window returns.
 */
#include "dfview/SubStream.h"

namespace io_tools {

substreambuf::substreambuf(std::streambuf* parent, std::streampos start, std::streamsize length)
    : parent_(parent), start_(start), length_(length), pos_(0) {
  parent_->pubseekpos(start_, std::ios_base::in | std::ios_base::out);
}

substreambuf::~substreambuf() = default;

substreambuf::pos_type substreambuf::seekoff(off_type off, std::ios_base::seekdir dir,
                                             std::ios_base::openmode mode) {
  off_type target;
  switch (dir) {
    case std::ios_base::beg:
      target = off;
      break;
    case std::ios_base::cur:
      target = off_type(pos_) + off;
      break;
    // From the end, `off` counts back from the window's length: with a length of 1000, an `off` of
    // -10 gives 990.
    default:  // from the end of the window
      target = off_type(length_) + off;
      break;
  }
  return seekpos(pos_type(target), mode);
}

substreambuf::pos_type substreambuf::seekpos(pos_type pos, std::ios_base::openmode mode) {
  const off_type p = off_type(pos);
  // Only offsets 0 to length-1 are accepted; any refusal leaves both pos_ and the parent where
  // they were.
  if (p < 0 || p >= off_type(length_)) return pos_type(off_type(-1));
  if (parent_->pubseekpos(start_ + p, mode) == pos_type(off_type(-1))) return pos_type(off_type(-1));
  pos_ = pos;
  return pos;
}

substreambuf::int_type substreambuf::underflow() {
  // Peeks without consuming: pos_ moves only in uflow, which takes the same byte next.
  if (off_type(pos_) >= off_type(length_)) return traits_type::eof();
  return parent_->sgetc();
}

substreambuf::int_type substreambuf::uflow() {
  if (off_type(pos_) + 1 > off_type(length_)) return traits_type::eof();
  pos_ += 1;
  return parent_->sbumpc();
}

std::streamsize substreambuf::xsgetn(char_type* s, std::streamsize n) {
  const std::streamsize left = length_ - std::streamsize(off_type(pos_));
  // Clamped to what the window has left: with a length of 1000 and pos_ at 900, a request for 512
  // reads 100.
  if (n > left) n = left;
  if (n <= 0) return 0;
  const std::streamsize got = parent_->sgetn(s, n);
  // A short parent read advances pos_ only by the bytes that came.
  if (got > 0) pos_ += got;
  return got;
}

isubstream::isubstream(std::streambuf* parent, std::streampos start, std::streamsize length)
    : std::istream(nullptr), buf_(parent, start, length) {
  // The base istream is built before buf_ exists, so it starts with no buffer and is attached
  // here.
  rdbuf(&buf_);
}

isubstream::~isubstream() = default;

}  // namespace io_tools
