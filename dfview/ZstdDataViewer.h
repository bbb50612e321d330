// The zstd data-file viewers: qn::ZstdDataViewer turns a zstd stream into whole message records
// (header + body) handed out in place, inside the memory the decoder keeps its window in;
// qn::ZstdDataStreamViewer reads a caller's stream (a tar member), qn::ZstdDataFileViewer owns
// the file it reads. open() restarts the decoder for each file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <istream>
#include <memory>
#include <string>

#include "dfview/MirrorRing.h"
#include "dfview/RecordScan.h"

struct ZSTD_DCtx_s;  // zstd's decoder state; users of the viewers need no zstd headers

namespace qn {

namespace detail {
struct zstd_deleter {
  void operator()(ZSTD_DCtx_s* dctx) const;
};
}  // namespace detail

class ZstdDataViewer {
 public:
  // Creates the decoder. Throws when the zstd library is older than 1.3.8. The decoding memory
  // is mapped when a file's first frame says how much it needs.
  ZstdDataViewer();
  virtual ~ZstdDataViewer();
  ZstdDataViewer(const ZstdDataViewer&) = delete;
  ZstdDataViewer& operator=(const ZstdDataViewer&) = delete;

  // Whether the installed zstd library can be used (1.3.8 or later); says once per process
  // when it cannot.
  static bool available();

  // Room for the longest frame header.
  static constexpr std::size_t kHeaderBytes = 18;

  // Attaches a stream (not owned) and restarts the decoder; drops everything buffered. Reads the
  // first frame header and prepares the decoding memory now, so that reading the records does
  // not wait for it; a fault found there is reported by the first next() or run().
  void init(std::istream& in);

  // The next whole record (its first header byte; 40 + size bytes readable), or null at the
  // end of the stream or on a read failure. Valid until the next call into the viewer.
  const char* next();

  // Push interface: the callback gets every record of the stream during run().
  void CBRegister(std::function<void(const char*)> cb);
  void run();

 private:
  enum class Stage { kFrameHeader, kFrameBody, kEnded };

  void decodeStep();
  void startFrame();
  void decodeBlock();
  void placeRing(std::size_t need, std::size_t touch);
  // Reads up to n bytes; the number read. Notes a read failure or the end of the stream.
  std::size_t readInput(char* to, std::size_t n);

  std::istream* m_stream = nullptr;
  std::unique_ptr<ZSTD_DCtx_s, detail::zstd_deleter> m_dctx;
  detail::MirrorRing m_ring;
  detail::RecordBuffer m_records;
  Stage m_stage = Stage::kEnded;
  bool m_readFailed = false;
  int m_readErrno = 0;
  // The header of the frame being started, as read so far.
  unsigned char m_header[kHeaderBytes];
  std::size_t m_headerSize = 0;
  std::size_t m_blockCapacity = 0;  // most bytes one block of the frame decodes to
  std::uint32_t m_blockHeader = 0;  // the header of the block being decoded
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
