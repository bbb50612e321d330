// io_tools::positional_filebuf and io_tools::ipositional_fstream: a read-only file stream that
// reads with pread() at a position of its own. After fork() a child holds the same open file
// description as its parent; a stream that read() or lseek()ed it would move the parent's
// position, this one never does. The stream owns its descriptor and its buffer.
#pragma once

#include <sys/types.h>

#include <ios>
#include <istream>
#include <memory>
#include <streambuf>
#include <string>

namespace io_tools {

class positional_filebuf : public std::streambuf {
 public:
  positional_filebuf();
  ~positional_filebuf() override;
  positional_filebuf(const positional_filebuf&) = delete;
  positional_filebuf& operator=(const positional_filebuf&) = delete;

  // Opens `path` for reading at position 0, closing any file open before. False (errno set)
  // when it cannot be opened.
  bool open(const std::string& path);
  // Closes the file; false (errno set) when the system reports an error.
  bool close();
  bool is_open() const { return fd_ >= 0; }

 protected:
  int_type underflow() override;
  // Large reads go straight from the file into the caller's memory.
  std::streamsize xsgetn(char_type* s, std::streamsize n) override;
  pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                   std::ios_base::openmode mode = std::ios_base::in) override;
  pos_type seekpos(pos_type pos, std::ios_base::openmode mode = std::ios_base::in) override;

 private:
  // Reads up to n bytes at next_ into `to` and moves next_ past them; 0 at the end of the file.
  // Throws std::ios_base::failure (errno kept) when the system fails: the stream turns bad.
  std::size_t readAt(char* to, std::size_t n);
  off_t position() const { return next_ - static_cast<off_t>(egptr() - gptr()); }

  int fd_ = -1;
  off_t next_ = 0;  // the file position of the byte after the buffered ones
  std::unique_ptr<char[]> buffer_;
};

// An input stream over its own positional_filebuf, opened by path as std::ifstream is.
class ipositional_fstream : public std::istream {
 public:
  ipositional_fstream();
  ~ipositional_fstream() override;
  ipositional_fstream(const ipositional_fstream&) = delete;
  ipositional_fstream& operator=(const ipositional_fstream&) = delete;

  // Clears the state when `path` opens, sets failbit when it does not (errno kept).
  void open(const std::string& path);
  // Sets failbit when the system reports an error while closing.
  void close();
  bool is_open() const { return buf_.is_open(); }

 private:
  positional_filebuf buf_;
};

}  // namespace io_tools
