// The block-wise decoding functions of zstd: each block is decoded straight into the viewer's
// ring, where the records are scanned and handed out, instead of into a buffer of the decoder
// from which every byte would be copied once more.
#define ZSTD_STATIC_LINKING_ONLY
#include "dfview/ZstdDataViewer.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "QNBasic/QNError.h"
#include "QNBasic/QNLog.h"

namespace qn {

namespace {

constexpr unsigned kMinZstdVersion = 10308;

// A record claiming more than this is damage, and so are this many bytes without a whole
// record in them.
constexpr std::size_t kMaxRecord = 4 * ZSTD_BLOCKSIZE_MAX;

// The largest window the library's own streaming decoder accepts unless told otherwise.
constexpr unsigned long long kMaxWindow = 1ull << ZSTD_WINDOWLOG_LIMIT_DEFAULT;

static_assert(ZstdDataViewer::kHeaderBytes >= ZSTD_FRAMEHEADERSIZE_MAX, "frame header room");

[[noreturn]] void zstdError(const char* name) {
  QN_RUNTIME_ERROR("caught error in zstd! error name is " << name);
}

void check(std::size_t rc) {
  if (ZSTD_isError(rc)) zstdError(ZSTD_getErrorName(rc));
}

// The compressed bytes of one step. A step reads one whole block and decodes it before it
// returns, so the viewers of a thread share one buffer instead of each keeping its own.
char* inputBuffer(std::size_t n) {
  thread_local std::unique_ptr<char[]> buffer;
  thread_local std::size_t capacity = 0;
  if (n > capacity) {
    capacity = std::max<std::size_t>(n, 64 * 1024);
    buffer.reset(new char[capacity]);
  }
  return buffer.get();
}

}  // namespace

namespace detail {
void zstd_deleter::operator()(ZSTD_DCtx_s* dctx) const { ZSTD_freeDCtx(dctx); }
}  // namespace detail

bool ZstdDataViewer::available() {
  const unsigned version = ZSTD_versionNumber();
  if (version > kMinZstdVersion - 1) return true;
  static bool logOnceLockerinUtils = false;
  if (!logOnceLockerinUtils) {
    logOnceLockerinUtils = true;
    QN_LOG_INFO("installed zstd library is old: v" << version << ", we need at least v"
                                                  << kMinZstdVersion
                                                  << ". zstd reading function is disabled.");
  }
  return false;
}

ZstdDataViewer::ZstdDataViewer()
    : RecordViewer(detail::RecordBuffer::External{}, kMaxRecord, true, "not enough buffer in m_buffer"),
      m_dctx(ZSTD_createDCtx()),
      m_cold(new Cold) {
  m_records.setName(&m_cold->name);
  if (!available()) {
    QN_RUNTIME_ERROR("Older versions of zstd are not supported. Need " << kMinZstdVersion
                                                                       << " and got "
                                                                       << ZSTD_versionNumber());
  }
  if (!m_dctx) zstdError("out of memory");
}

ZstdDataViewer::~ZstdDataViewer() = default;

void ZstdDataViewer::init(std::istream& in, const std::string& name) {
  m_cold->name = name;
  init(in);
}

void ZstdDataViewer::init(std::istream& in) {
  m_stream = &in;
  m_records.restart(m_ring.base());
  m_stage = Stage::kFrameHeader;
  m_headerSize = 0;
  m_readFailed = false;
  setFault(FileFault::kNone, std::string());
  m_cold->cut.clear();
  m_cutSaid = false;
  m_inputPos = m_frameStart = m_blockStart = 0;
  m_cold->deferred = nullptr;
  try {
    startFrame();
  } catch (const std::exception&) {
    // Reported by the first read: the frame is started again from the header bytes kept, and
    // the same fault is found again.
  }
}

const char* ZstdDataViewer::shownName() const { return m_cold->name.empty() ? "the attached stream" : m_cold->name.c_str(); }

void ZstdDataViewer::fail(FileFault fault, const char* error, const std::string& finding) {
  setFault(fault, finding);
  QN_RUNTIME_ERROR("caught error in zstd! error name is " << error << " in " << shownName() << ": " << finding);
}

void ZstdDataViewer::damagedAt(const char* error, std::uint64_t offset) {
  fail(FileFault::kDamaged, error, "damaged at byte " + std::to_string(offset));
}

void ZstdDataViewer::frameTooLong() {
  fail(FileFault::kDamaged, ZSTD_getErrorString(ZSTD_error_corruption_detected),
       "damaged at byte " + std::to_string(m_blockStart) + " (the frame at byte " + std::to_string(m_frameStart) +
           " holds more than the " + std::to_string(m_frameContentSize) + " bytes its header gives)");
}

// Its records decoded well and are handed out; only the header lied. The file is damaged all
// the same, and the frames behind it are read on.
void ZstdDataViewer::frameTooShort() {
  setFault(FileFault::kDamaged, "damaged at byte " + std::to_string(m_frameStart));
  QN_LOG_ERROR("the zstd frame at byte " << m_frameStart << " in " << shownName() << " holds " << m_frameDecoded
                                         << " bytes, less than the " << m_frameContentSize
                                         << " bytes its header gives; its records are kept");
}

std::size_t ZstdDataViewer::readInput(char* to, std::size_t n) {
  errno = 0;
  m_stream->read(to, static_cast<std::streamsize>(n));
  if (m_stream->bad()) {
    m_readFailed = true;
    m_readErrno = errno;
    setFault(FileFault::kReadError, std::strerror(m_readErrno));
    m_stage = Stage::kEnded;
    return 0;
  }
  const std::size_t got = static_cast<std::size_t>(m_stream->gcount());
  m_inputPos += got;
  return got;
}

// Reads the next frame header, skipping skippable frames, maps the ring the frame needs and
// hands the header to the decoder. At the end of the stream the viewer ends; a header that
// cannot start a frame is thrown as the decoder's error, with the bytes kept for another try.
void ZstdDataViewer::startFrame() {
  ZSTD_frameHeader frame;
  for (;;) {
    m_frameStart = m_inputPos - m_headerSize;
    std::size_t want = ZSTD_FRAMEHEADERSIZE_PREFIX(ZSTD_f_zstd1);
    for (;;) {
      if (m_headerSize < want) {
        m_headerSize += readInput(reinterpret_cast<char*>(m_header) + m_headerSize, want - m_headerSize);
        if (m_headerSize < want) {
          // The stream ends inside a header: its first bytes must still look like one.
          if (m_headerSize > 0 && !m_readFailed) {
            checkHeader(ZSTD_getFrameHeader(&frame, m_header, m_headerSize));
            endsInside("the header of the frame");
          }
          m_stage = Stage::kEnded;
          return;
        }
      }
      const std::size_t rc = ZSTD_getFrameHeader(&frame, m_header, m_headerSize);
      checkHeader(rc);
      if (rc == 0) break;
      want = rc;
    }
    if (frame.frameType != ZSTD_skippableFrame) break;
    m_stream->ignore(static_cast<std::streamsize>(frame.frameContentSize));
    if (m_stream->bad()) {
      m_readFailed = true;
      m_readErrno = errno;
      setFault(FileFault::kReadError, std::strerror(m_readErrno));
      m_stage = Stage::kEnded;
      return;
    }
    m_inputPos += static_cast<std::uint64_t>(m_stream->gcount());
    if (static_cast<unsigned long long>(m_stream->gcount()) < frame.frameContentSize) {
      endsInside("the skippable frame");
      m_stage = Stage::kEnded;
      return;
    }
    m_headerSize = 0;
  }
  if (frame.windowSize > kMaxWindow) damagedAt(ZSTD_getErrorString(ZSTD_error_frameParameter_windowTooLarge), m_frameStart);

  // The ring holds the window and one more block: a block is decoded over the oldest bytes,
  // which the window no longer needs. A frame of known size that fits whole is never wrapped,
  // and plain memory does for it.
  // Undelivered bytes stay below kMaxRecord, so the ring never holds less than that either.
  // What the header says is not trusted beyond this: the decoder never writes more than the
  // ring holds besides the bytes not handed out yet (decodeBlock), so that a frame that holds
  // more than its header gives is found as damage instead of over-running the ring.
  const std::size_t block = frame.blockSizeMax;
  const std::size_t tail = m_records.pending();
  const std::size_t wrapping =
      std::max(static_cast<std::size_t>(std::max<unsigned long long>(frame.windowSize, kMaxRecord)), tail) + block;
  std::size_t need = wrapping;
  std::size_t used = wrapping;
  const bool wraps =
      frame.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN || tail + frame.frameContentSize > wrapping;
  if (!wraps) {
    used = tail + static_cast<std::size_t>(frame.frameContentSize);
    need = std::max(used, block);
  }
  placeRing(std::max<std::size_t>(need, 1), used, wraps);

  // The decoder is given the header without its content size. Told the size, it checks it only
  // after the last block, and a frame that holds less than it claims would lose that block's
  // records, which decoded well; the viewer checks the size itself, block by block.
  unsigned char sizeless[kHeaderBytes];
  const std::size_t sizelessSize = withoutContentSize(frame.windowSize, sizeless);
  ZSTD_DCtx* dctx = m_dctx.get();
  check(ZSTD_decompressBegin(dctx));
  const std::size_t prefix = ZSTD_nextSrcSizeToDecompress(dctx);
  std::size_t rc = ZSTD_decompressContinue(dctx, nullptr, 0, sizeless, prefix);
  if (!ZSTD_isError(rc)) rc = ZSTD_decompressContinue(dctx, nullptr, 0, sizeless + prefix, sizelessSize - prefix);
  if (ZSTD_isError(rc)) damagedAt(ZSTD_getErrorName(rc), m_frameStart);
  m_headerSize = 0;
  m_blockCapacity = block;
  m_frameContentSize = frame.frameContentSize;
  m_frameDecoded = 0;
  m_stage = Stage::kFrameBody;
}

// The frame header in m_header written again without the content size field, into `to`; its
// length. A one-segment frame has no window size of its own: the decoder takes the content size
// for it, so the rewritten header gives a window of at least that size (the smallest power of
// two, never below zstd's 1 KiB).
std::size_t ZstdDataViewer::withoutContentSize(unsigned long long windowSize, unsigned char* to) const {
  const unsigned char fhd = m_header[4];
  const bool single = (fhd >> 5) & 1;
  const std::size_t dictBytes[] = {0, 1, 2, 4};
  std::memcpy(to, m_header, 4);
  // Keep the checksum and dictionary flags; no content size, never one segment.
  to[4] = static_cast<unsigned char>(fhd & 0x07);
  std::size_t at = 5;
  if (single) {
    unsigned log = 10;
    while (log < 63 && (1ull << log) < windowSize) ++log;
    to[at++] = static_cast<unsigned char>((log - 10) << 3);
  } else {
    to[at++] = m_header[5];
  }
  const std::size_t dict = dictBytes[fhd & 3];
  std::memcpy(to + at, m_header + 5 + (single ? 0 : 1), dict);
  return at + dict;
}

// A header that cannot start a frame: at the very start of the stream the stream is no zstd
// data at all; later on it is damage behind the frames read before.
void ZstdDataViewer::checkHeader(std::size_t rc) {
  if (!ZSTD_isError(rc)) return;
  if (m_frameStart == 0 && ZSTD_getErrorCode(rc) == ZSTD_error_prefix_unknown) {
    // A gzip file under a zstd file's name is named as such: what it holds is sound.
    if (m_headerSize >= 2 && m_header[0] == 0x1f && m_header[1] == 0x8b) {
      fail(FileFault::kGzipInZstdPath, ZSTD_getErrorName(rc), "not zstd data (gzip data in a zstd path)");
    }
    fail(FileFault::kNotCompressed, ZSTD_getErrorName(rc), "not zstd data");
  }
  damagedAt(ZSTD_getErrorName(rc), m_frameStart);
}

void ZstdDataViewer::endsInside(const char* where) {
  if (m_readFailed || !m_cold->cut.empty()) return;
  m_cold->cut = std::string("its zstd data ends inside ") + where + " at byte " + std::to_string(m_frameStart);
}

const char* ZstdDataViewer::endOfStream() {
  if (m_records.endOfStream(m_cold->cut, m_cutSaid) || m_cutSaid) {
    m_fault = FileFault::kCut;
  } else if (m_inputPos == 0) {
    m_records.endOfEmptyStream();
    m_fault = FileFault::kEmpty;
  }
  return nullptr;
}

// Moves the bytes not handed out yet to the start of the ring (a new one when this one is too
// small, or cannot wrap and has to), where the next frame continues them.
void ZstdDataViewer::placeRing(std::size_t need, std::size_t touch, bool wraps) {
  const std::size_t tail = m_records.pending();
  // A mirrored ring serves a frame that never wraps as well, so memory is only mapped anew when
  // a frame needs more of it, or needs to wrap where it cannot.
  if (need > m_ring.size() || (wraps && !m_ring.mirrored())) {
    // The old ring stays mapped until the new one holds its bytes: a refusal of the memory
    // leaves the viewer reading the old one.
    detail::MirrorRing fresh;
    fresh.reset(need, touch, wraps ? detail::MirrorRing::Layout::kMirrored : detail::MirrorRing::Layout::kLinear);
    if (tail > 0) std::memcpy(fresh.base(), m_records.readPosition(), tail);
    m_ring.swap(fresh);
    fresh.release();  // the viewer goes on with the new ring
  } else if (tail > 0 && m_ring.mirrored()) {
    // Source and destination may be the same memory seen through two copies of the ring, which
    // no memmove can tell: the bytes go through a buffer of the viewer's own.
    m_cold->carry.assign(m_records.readPosition(), tail);
    std::memcpy(m_ring.base(), m_cold->carry.data(), tail);
  } else if (tail > 0) {
    std::memmove(m_ring.base(), m_records.readPosition(), tail);
  }
  m_records.moveTo(m_ring.base());
}

// Decodes the next block that gives bytes, or reaches the end of the frame or of the stream.
// Ahead of the records (`ahead`), it stops instead where the frame's blocks end (the checksum
// and the end of the frame are taken when the records before them have been handed out), and
// before a block that a wrapping ring has no room for yet.
bool ZstdDataViewer::decodeBlock(bool ahead) {
  ZSTD_DCtx* dctx = m_dctx.get();
  for (;;) {
    const std::size_t n = ZSTD_nextSrcSizeToDecompress(dctx);
    const ZSTD_nextInputType_e kind = ZSTD_nextInputType(dctx);
    const bool block = kind == ZSTDnit_block || kind == ZSTDnit_lastBlock;
    if (ahead) {
      if (n == 0 || !(block || kind == ZSTDnit_blockHeader)) return false;
      // A block written ahead overwrites only bytes the window no longer needs, and keeps a
      // record's length behind the read position: the record handed out last stays whole. Nor
      // does it run over the end of the ring: the bytes waiting would then be read through the
      // copy before, and each page seen through two copies counts twice in the resident size.
      if (block && m_ring.mirrored() &&
          (m_ring.size() - m_records.pending() < m_blockCapacity + kMaxRecord ||
           m_records.fill() + m_blockCapacity > m_ring.base() + m_ring.size())) {
        return false;
      }
    }
    if (n == 0) {
      if (m_frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN && m_frameDecoded < m_frameContentSize) frameTooShort();
      m_stage = Stage::kFrameHeader;
      return false;
    }
    char* in = inputBuffer(n);
    m_blockStart = m_inputPos;
    const std::size_t got = readInput(in, n);
    if (got < n) {
      // The stream ends inside the frame; a cut block stored uncompressed still gives its bytes.
      const bool raw = ((m_blockHeader >> 1) & 3) == 0;
      endsInside("the frame");
      m_stage = Stage::kEnded;
      if (!(block && raw && got > 0)) return false;
    }
    if (!block) {
      if (kind == ZSTDnit_blockHeader) {
        const unsigned char* h = reinterpret_cast<const unsigned char*>(in);
        m_blockHeader = std::uint32_t(h[0]) | std::uint32_t(h[1]) << 8 | std::uint32_t(h[2]) << 16;
      }
      const std::size_t rc = ZSTD_decompressContinue(dctx, nullptr, 0, in, n);
      if (ZSTD_isError(rc)) {
        m_stage = Stage::kEnded;
        damagedAt(ZSTD_getErrorName(rc), m_blockStart);
      }
      continue;
    }
    // A block may overwrite only bytes already handed out, and never runs past the end of a
    // ring that cannot wrap. The ring is sized so that a block of an honest frame always fits;
    // one that does not belongs to a frame larger than it said. (Fewer than kMaxRecord bytes
    // wait when the records run out: the scan that found none refuses more as damage.)
    char* const end = m_ring.base() + m_ring.size();
    std::size_t room;
    if (m_ring.mirrored()) {
      // The write position stays in the middle copy; what was handed out before it stays where
      // it is, in the copy before.
      if (m_records.fill() >= end) m_records.shift(-static_cast<std::ptrdiff_t>(m_ring.size()));
      room = m_ring.size() - m_records.pending();
    } else {
      room = static_cast<std::size_t>(end - m_records.fill());
    }
    const bool capped = room < m_blockCapacity;
    const std::size_t capacity = capped ? room : m_blockCapacity;
    const std::size_t rc = ZSTD_decompressContinue(dctx, m_records.fill(), capacity, in, std::min(got, n));
    if (ZSTD_isError(rc)) {
      m_stage = Stage::kEnded;
      // A block larger than the room, or than what is left of the size the header gives, belongs
      // to a frame larger than it said.
      const bool pastClaim =
          m_frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN && m_frameDecoded + capacity >= m_frameContentSize;
      if ((capped || pastClaim) && ZSTD_getErrorCode(rc) == ZSTD_error_dstSize_tooSmall) frameTooLong();
      damagedAt(ZSTD_getErrorName(rc), m_blockStart);
    }
    m_frameDecoded += rc;
    if (m_frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN && m_frameDecoded > m_frameContentSize) {
      m_stage = Stage::kEnded;
      frameTooLong();
    }
    m_records.filled(rc);
    if (rc > 0 || m_stage == Stage::kEnded) return rc > 0;
  }
}

void ZstdDataViewer::decodeStep() {
  if (m_stage == Stage::kFrameHeader) {
    startFrame();
  } else if (m_stage == Stage::kFrameBody) {
    decodeBlock(false);
    // Then as many blocks after it as the memory holds (a frame that fits whole to its end): one
    // after the other while the decoder's tables and its input are in the cache, where a replay
    // of many files would come back for each block after every other file has had its turn.
    decodeAhead();
  }
}

void ZstdDataViewer::decodeAhead() {
  try {
    while (m_stage == Stage::kFrameBody && decodeBlock(true)) {
    }
  } catch (...) {
    // Damage further on is reported where the records before it run out, as when the blocks
    // are decoded one at a time.
    m_cold->deferred = std::current_exception();
  }
}

void ZstdDataViewer::throwDeferred() {
  std::exception_ptr e = std::move(m_cold->deferred);
  m_cold->deferred = nullptr;
  std::rethrow_exception(e);
}

const char* ZstdDataViewer::next() {
  if (!m_stream) QN_RUNTIME_ERROR("should init stream first");
  try {
    for (;;) {
      if (const char* rec = m_records.scan()) return rec;
      // Where the data stops decoding or ends, the records behind a cut one are still whole.
      if ((m_cold->deferred || m_stage == Stage::kEnded) && m_records.skipCutRecord()) continue;
      if (m_cold->deferred) throwDeferred();
      if (m_readFailed) {
        QN_LOG_ERROR("ERROR : Read stream failed. Reason : " << m_readErrno << " in " << shownName() << ": "
                                                             << std::strerror(m_readErrno));
        return nullptr;
      }
      if (m_stage == Stage::kEnded) return endOfStream();
      decodeStep();
    }
  } catch (...) {
    stoppedAtDamage();
    throw;
  }
}

void ZstdDataViewer::run() {
  if (!m_stream) QN_RUNTIME_ERROR("should init stream first");
  try {
    for (;;) {
      m_records.scanAll();
      if ((m_cold->deferred || m_stage == Stage::kEnded) && m_records.skipCutRecord()) continue;
      if (m_cold->deferred) throwDeferred();
      if (m_readFailed) {
        QN_RUNTIME_ERROR("ERROR : Read stream failed. Reason : " << m_readErrno << " in " << shownName() << ": "
                                                                 << std::strerror(m_readErrno));
      }
      if (m_stage == Stage::kEnded) break;
      decodeStep();
    }
  } catch (...) {
    stoppedAtDamage();
    throw;
  }
  endOfStream();
}

bool ZstdDataStreamViewer::open(std::istream& in) {
  if (!in.good()) {
    QN_LOG_ERROR("ERROR: Open stream failed. Reason: " << errno);
    setFault(FileFault::kCannotOpen);
    return false;
  }
  init(in);
  return true;
}

bool ZstdDataStreamViewer::open(std::istream& in, const std::string& name) {
  if (!in.good()) {
    QN_LOG_ERROR("ERROR: Open stream failed. Reason: " << errno << " in " << name);
    setFault(FileFault::kCannotOpen);
    return false;
  }
  init(in, name);
  return true;
}

ZstdDataFileViewer::~ZstdDataFileViewer() {
  if (m_file.is_open()) {
    m_file.close();
    if (m_file.bad()) {
      QN_LOG_ERROR("ERROR : ZstdDataFileViewer::~ZstdDataFileViewer(): file close error ");
    }
  }
}

bool ZstdDataFileViewer::open(const std::string& path) {
  if (m_file.is_open()) m_file.close();
  m_file.clear();
  errno = 0;
  m_file.open(path);
  if (!m_file.is_open()) {
    const int error = errno;
    QN_LOG_ERROR("ERROR : Open file failed : " << path << " Reason : " << error);
    setName(path);
    setFault(FileFault::kCannotOpen, std::strerror(error));
    return false;
  }
  return ZstdDataStreamViewer::open(m_file, path);
}

bool ZstdDataFileViewer::open(std::istream& in) { return ZstdDataStreamViewer::open(in); }

}  // namespace qn
