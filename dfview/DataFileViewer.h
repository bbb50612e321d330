// The gzip data-file viewers: qn::ZDataViewer turns a caller's gzip stream into whole message
// records (header + body) handed out in place (what else it offers: qn::RecordViewer); qn::DataFileViewer owns the file it reads. One
// viewer serves a whole sequence of files: open() drops everything buffered and restarts zlib.
// Every error names the file as its owner named it and says what was found there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <utility>

#include "dfview/FileFault.h"
#include "dfview/PositionalFile.h"
#include "dfview/RecordViewer.h"

struct z_stream_s;   // zlib's stream state; users of the viewers need no zlib headers
struct gz_header_s;  // zlib's record of the gzip member header being read

namespace qn {

class ZDataViewer : public RecordViewer {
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
  // The same, naming the stream in every error line.
  void open(std::istream& in, const std::string& name);

  // The next whole record (its first header byte; 40 + size bytes readable), or null at the
  // end of the stream. Valid until the next call into the viewer.
  const char* next();
  // Push interface: hands every record of the stream to the callback (CBRegister()).
  void run();

  // The name given to the stream ("" when none was given).
  const std::string& name() const { return m_name; }

 protected:
  void setName(const std::string& name) { m_name = name; }

 private:
  void inflateOnce();
  // Notes the error inflate() met; it is thrown once the records decoded before it are handed out.
  void deferError(int rc);
  [[noreturn]] void throwDeferred();
  const char* shownName() const;
  void startInflate();
  void watchMemberHeader();
  void readInput();
  // The end of the stream: a stream cut before the end of its last member, or inside a record,
  // is said once and is the fault kCut. Always null.
  const char* endOfStream();
  // Where the gzip data stopped before the end of a member; "" when every member it began ended.
  std::string cutText() const;

  std::istream* m_stream = nullptr;
  std::unique_ptr<z_stream_s> m_zsState;
  z_stream_s& m_zs;  // *m_zsState
  std::unique_ptr<char[]> m_input;
  bool m_outFull = false;  // the last inflate filled the free space: zlib may hold more output
  std::unique_ptr<gz_header_s> m_member;  // header of the current member: done 1 once read whole
  bool m_afterMember = false;  // a gzip member has ended: another one or trailing bytes follow
  bool m_trailing = false;     // bytes after the last member that start no new one: ignored
  std::string m_name;
  // The error that ended the stream and the fault it shows: thrown at every call once the
  // records before it are out, until the next open().
  std::exception_ptr m_deferred;
  FileFault m_deferredFault = FileFault::kNone;
  std::string m_deferredFinding;  // its finding()
  std::uint64_t m_chunkStart = 0;  // where the input chunk being inflated starts in the stream
  std::uint64_t m_memberStart = 0;  // where the member being inflated starts in the stream
  std::size_t m_chunkSize = 0;
};

class DataFileViewer : public ZDataViewer {
 public:
  explicit DataFileViewer(bool testMtype);
  ~DataFileViewer();

  // Opens `path` and attaches it. Throws when the file cannot be opened (the fault is then
  // kCannotOpen); never returns false.
  bool open(const std::string& path);
  using ZDataViewer::open;

 private:
  // Held apart: a reader keeps its viewer among the state it reads for every record, and the
  // stream object is large and touched only when a file is opened or read.
  std::unique_ptr<io_tools::ipositional_fstream> m_file;
};

}  // namespace qn
