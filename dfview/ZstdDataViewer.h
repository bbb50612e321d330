// The zstd data-file viewers: qn::ZstdDataViewer turns a zstd stream into whole message records
// (header + body) handed out in place; qn::ZstdDataStreamViewer reads a caller's stream (a tar
// member), qn::ZstdDataFileViewer owns the file it reads. open() restarts the decoder for each file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <istream>
#include <memory>
#include <string>

#include "dfview/RecordScan.h"

struct ZSTD_DCtx_s;  // zstd's decoder state; users of the viewers need no zstd headers

namespace qn {

namespace detail {
struct zstd_deleter {
  void operator()(ZSTD_DCtx_s* ds) const;
};
}  // namespace detail

class ZstdDataViewer {
 public:
  // Creates the decoder and its buffers. Throws when the zstd library is older than 1.3.8.
  ZstdDataViewer();
  virtual ~ZstdDataViewer();
  ZstdDataViewer(const ZstdDataViewer&) = delete;
  ZstdDataViewer& operator=(const ZstdDataViewer&) = delete;

  // Whether the installed zstd library can be used (1.3.8 or later); says once per process
  // when it cannot.
  static bool available();

  // Attaches a stream (not owned) and restarts the decoder; drops everything buffered.
  void init(std::istream& in);

  // The next whole record (its first header byte; 40 + size bytes readable), or null at the
  // end of the stream or on a read failure. Valid until the next call into the viewer.
  const char* next();

  // Push interface: the callback gets every record of the stream during run().
  void CBRegister(std::function<void(const char*)> cb);
  void run();

 private:
  void inflateOnce();
  bool readInput();

  std::istream* m_stream = nullptr;
  std::unique_ptr<ZSTD_DCtx_s, detail::zstd_deleter> m_ds;
  std::size_t m_inputSize;
  std::unique_ptr<char[]> m_input;
  detail::RecordBuffer m_records;
  const char* m_inCursor;
  std::int32_t m_inLeft = 0;
  bool m_flushPending = false;  // the last step filled the free space: zstd may hold more output
};

class ZstdDataStreamViewer : public ZstdDataViewer {
 public:
  // Attaches `in` when it is good; otherwise logs why and leaves the viewer as it was.
  bool open(std::istream& in);
};

class ZstdDataFileViewer : public ZstdDataStreamViewer {
 public:
  ~ZstdDataFileViewer() override;
  // Opens `path` and attaches it; logs and returns false when it cannot be opened.
  bool open(const std::string& path);
  bool open(std::istream& in);

 private:
  std::ifstream m_file;
};

}  // namespace qn
