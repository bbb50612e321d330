// The zstd data-file viewers: qn::ZstdDataViewer turns a zstd stream into whole message records
// (header + body) handed out in place, inside the memory the decoder keeps its window in (what
// else it offers: qn::RecordViewer);
// qn::ZstdDataStreamViewer reads a caller's stream (a tar member), qn::ZstdDataFileViewer owns
// the file it reads. open() restarts the decoder for each file. Every error names the stream as
// its owner named it (a path, an archive and member) and says what was found there.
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
#include "dfview/MirrorRing.h"
#include "dfview/PositionalFile.h"
#include "dfview/RecordViewer.h"

struct ZSTD_DCtx_s;  // zstd's decoder state; users of the viewers need no zstd headers

namespace qn {

namespace detail {
struct zstd_deleter {
  void operator()(ZSTD_DCtx_s* dctx) const;
};
}  // namespace detail

class ZstdDataViewer : public RecordViewer {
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
  // The same, naming the stream in every error line (a path, or an archive and its member).
  void init(std::istream& in, const std::string& name);

  // The next whole record (its first header byte; 40 + size bytes readable), or null at the
  // end of the stream or on a read failure. Valid until the next call into the viewer.
  const char* next();
  // Push interface: hands every record of the stream to the callback (CBRegister()).
  void run();

  // The owner has named the attached stream as cut short already (an archive member cut by the
  // archive's end): its end is the fault kCut, without a line of the viewer's. Until init().
  void cutSaid() { m_cutSaid = true; }

  // The name given to the stream ("" when none was given).
  const std::string& name() const { return m_cold->name; }

 protected:
  void setName(const std::string& name) { m_cold->name = name; }

 private:
  enum class Stage { kFrameHeader, kFrameBody, kEnded };

  void decodeStep();
  void startFrame();
  // Decodes one block; whether it gave bytes. See the definition for `ahead`.
  bool decodeBlock(bool ahead);
  // Decodes the blocks that fit ahead of the records; an error on the way waits in m_deferred.
  void decodeAhead();
  [[noreturn]] void throwDeferred();
  void placeRing(std::size_t need, std::size_t touch, bool wraps);
  // Reads up to n bytes; the number read. Notes a read failure or the end of the stream.
  std::size_t readInput(char* to, std::size_t n);
  // Throws the decoder's error text, the stream's name and the finding; notes the fault.
  [[noreturn]] void fail(FileFault fault, const char* error, const std::string& finding);
  [[noreturn]] void damagedAt(const char* error, std::uint64_t offset);
  [[noreturn]] void frameTooLong();
  void frameTooShort();
  // The frame header being started without its content size, for a window of windowSize.
  std::size_t withoutContentSize(unsigned long long windowSize, unsigned char* to) const;
  void checkHeader(std::size_t rc);
  // Notes that the stream ends inside the frame (or frame header) being read: `where` says which.
  void endsInside(const char* where);
  // The end of the stream: a stream cut inside a frame, or inside a record, is said once and is
  // the fault kCut. Always null.
  const char* endOfStream();
  const char* shownName() const;

  std::istream* m_stream = nullptr;
  std::unique_ptr<ZSTD_DCtx_s, detail::zstd_deleter> m_dctx;
  detail::MirrorRing m_ring;
  Stage m_stage = Stage::kEnded;
  bool m_readFailed = false;
  int m_readErrno = 0;
  // The header of the frame being started, as read so far.
  unsigned char m_header[kHeaderBytes];
  std::size_t m_headerSize = 0;
  std::size_t m_blockCapacity = 0;  // most bytes one block of the frame decodes to
  std::uint32_t m_blockHeader = 0;  // the header of the block being decoded
  bool m_cutSaid = false;  // see cutSaid()
  // What is needed only between frames, at the stream's end or on an error, held apart so that
  // what every record reads stays within the bytes the merge fetches ahead of the viewer's turn.
  struct Cold {
    std::string carry;  // the bytes carried over into the next frame, on their way
    std::string name;
    std::string cut;  // where the data stopped before the end of a frame; "" when it did not
    // An error met while decoding ahead, thrown once the records decoded before it are handed out.
    std::exception_ptr deferred;
  };
  std::unique_ptr<Cold> m_cold;
  std::uint64_t m_inputPos = 0;    // compressed bytes taken from the stream
  std::uint64_t m_frameStart = 0;  // where the frame being decoded starts in the stream
  std::uint64_t m_blockStart = 0;  // where the input of the last decoding step starts
  // What the frame header says the frame decodes to (ZSTD_CONTENTSIZE_UNKNOWN when it does not
  // say), and what its blocks gave so far: a frame that gives more lies about its size.
  unsigned long long m_frameContentSize = 0;
  std::uint64_t m_frameDecoded = 0;
};

class ZstdDataStreamViewer : public ZstdDataViewer {
 public:
  // Attaches `in` when it is good; otherwise logs why and leaves the viewer as it was (with the
  // fault kCannotOpen).
  bool open(std::istream& in);
  // The same, naming the stream in every error line (an archive and its member).
  bool open(std::istream& in, const std::string& name);
};

class ZstdDataFileViewer : public ZstdDataStreamViewer {
 public:
  ~ZstdDataFileViewer() override;
  // Opens `path` and attaches it; logs and returns false when it cannot be opened.
  bool open(const std::string& path);
  bool open(std::istream& in);
  using ZstdDataStreamViewer::open;

 private:
  io_tools::ipositional_fstream m_file;
};

}  // namespace qn
