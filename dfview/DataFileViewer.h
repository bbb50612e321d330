// The gzip data-file viewers: qn::ZDataViewer turns a caller's gzip stream into whole message
// records (header + body) handed out in place; qn::DataFileViewer owns the file it reads. One
// viewer serves a whole sequence of files: open() drops everything buffered and restarts zlib.
#pragma once

#include <cstddef>
#include <fstream>
#include <functional>
#include <istream>
#include <memory>
#include <string>

#include "dfview/RecordScan.h"

struct z_stream_s;   // zlib's stream state; users of the viewers need no zlib headers
struct gz_header_s;  // zlib's record of the gzip member header being read

namespace qn {

class ZDataViewer {
 public:
  static constexpr std::size_t kInputSize = 409600;
  static constexpr std::size_t kBufferSize = 409600;

  // With `testMtype` the header test also refuses the message types 0 and 1.
  explicit ZDataViewer(bool testMtype);
  ~ZDataViewer();
  ZDataViewer(const ZDataViewer&) = delete;
  ZDataViewer& operator=(const ZDataViewer&) = delete;

  // Attaches a stream (not owned; it must outlive the reading) and restarts decompression.
  // Throws when the stream is not good or zlib cannot start.
  void open(std::istream& in);

  // The next whole record (its first header byte; 40 + size bytes readable), or null at the
  // end of the stream. Valid until the next call into the viewer.
  const char* next();

  // Push interface: the callback gets every record of the stream during run().
  void CBRegister(std::function<void(const char*)> cb);
  void run();

 private:
  void inflateOnce();
  void startInflate();
  void watchMemberHeader();
  void readInput();

  std::istream* m_stream = nullptr;
  std::unique_ptr<z_stream_s> m_zsState;
  z_stream_s& m_zs;  // *m_zsState
  std::unique_ptr<char[]> m_input;
  detail::RecordBuffer m_records;
  bool m_outFull = false;  // the last inflate filled the free space: zlib may hold more output
  std::unique_ptr<gz_header_s> m_member;  // header of the current member: done 1 once read whole
  bool m_afterMember = false;  // a gzip member has ended: another one or trailing bytes follow
  bool m_trailing = false;     // bytes after the last member that start no new one: ignored
};

class DataFileViewer : public ZDataViewer {
 public:
  explicit DataFileViewer(bool testMtype);
  ~DataFileViewer();

  // Opens `path` and attaches it. Throws when the file cannot be opened; never returns false.
  bool open(const std::string& path);
  using ZDataViewer::open;

 private:
  std::ifstream m_file;
};

}  // namespace qn
