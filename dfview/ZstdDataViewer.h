// The zstd data-file viewers: qn::ZstdDataViewer turns a zstd stream into whole message records
// (header + body) handed out in place, inside the memory the decoder keeps its window in;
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
  // The same, naming the stream in every error line (a path, or an archive and its member).
  void init(std::istream& in, const std::string& name);

  // The next whole record (its first header byte; 40 + size bytes readable), or null at the
  // end of the stream or on a read failure. Valid until the next call into the viewer.
  const char* next();
  // The record next() hands out next when it is decoded whole already, without decoding more
  // (null otherwise): the record handed out last stays valid. It may sit at any address.
  const char* peek() const { return m_records.peek(); }
  // The records next() hands out next that are decoded whole already, up to `max` of them, in
  // order, without decoding more; how many. The record handed out last stays valid.
  std::size_t peekAhead(const char** out, std::size_t max) const { return m_records.peekAhead(out, max); }
  // Whether the next `max` records are decoded whole already, framed as in a stream without
  // damage, and each passes `test` (see detail::RecordBuffer::plainAhead). Decodes nothing.
  template <typename Test>
  bool plainAhead(std::size_t max, Test&& test) const {
    return m_records.plainAhead(max, std::forward<Test>(test));
  }
  // What the records of the stream attached last look like: past damage, a header inside a
  // record that says its record belongs here is taken for the stream's (see RecordExpectation).
  // Attaching a stream forgets it.
  void expect(const RecordExpectation& e) { m_records.expect(e); }
  // Whether bytes that make no whole record were left over when next() met the end of the stream.
  bool endedInsideARecord() const { return m_records.pending() > 0; }

  // Push interface: the callback gets every record of the stream during run().
  void CBRegister(std::function<void(const char*)> cb);
  void run();

  // The owner has named the attached stream as cut short already (an archive member cut by the
  // archive's end): its end is the fault kCut, without a line of the viewer's. Until init().
  void cutSaid() { m_cutSaid = true; }

  // What reading the attached stream has found wrong so far; kNone until an error is thrown or
  // logged. The owner asks it after the stream ends or after an error, to count unreadable files.
  FileFault fault() const { return m_fault; }
  // The name given to the stream ("" when none was given).
  const std::string& name() const { return m_cold->name; }

 protected:
  void setFault(FileFault fault) { m_fault = fault; }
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
  detail::RecordBuffer m_records;
  Stage m_stage = Stage::kEnded;
  bool m_readFailed = false;
  int m_readErrno = 0;
  // The header of the frame being started, as read so far.
  unsigned char m_header[kHeaderBytes];
  std::size_t m_headerSize = 0;
  std::size_t m_blockCapacity = 0;  // most bytes one block of the frame decodes to
  std::uint32_t m_blockHeader = 0;  // the header of the block being decoded
  FileFault m_fault = FileFault::kNone;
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
