// io_tools::isubstream: an input stream over one byte range of another stream's buffer, used to
// read a tar member in place. The window does not own the parent buffer; the parent must outlive it.
#pragma once

#include <ios>
#include <istream>
#include <streambuf>

namespace io_tools {

// A read-only window [start, start + length) on a parent stream buffer, with no buffer of its own.
// Reads do not re-position the parent: seek the window (to 0) before reading a member.
class substreambuf : public std::streambuf {
 public:
  // Positions the parent at `start` for input and output.
  substreambuf(std::streambuf* parent, std::streampos start, std::streamsize length);
  ~substreambuf() override;

 protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                   std::ios_base::openmode mode = std::ios_base::in | std::ios_base::out) override;
  pos_type seekpos(pos_type pos,
                   std::ios_base::openmode mode = std::ios_base::in | std::ios_base::out) override;
  int_type underflow() override;
  int_type uflow() override;
  // Whole-block reads straight from the parent: a member is decompressed in chunks, and taking
  // it one virtual call per byte would cost more than the decompression itself.
  std::streamsize xsgetn(char_type* s, std::streamsize n) override;

 private:
  std::streambuf* parent_;
  std::streampos start_;
  std::streamsize length_;
  std::streampos pos_;
};

// An input stream that owns its substreambuf.
class isubstream : public std::istream {
 public:
  isubstream(std::streambuf* parent, std::streampos start, std::streamsize length);
  ~isubstream() override;

  isubstream(const isubstream&) = delete;
  isubstream& operator=(const isubstream&) = delete;

 private:
  substreambuf buf_;
};

}  // namespace io_tools
