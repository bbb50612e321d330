#include "dfview/ZstdDataViewer.h"

#include <cerrno>
#include <cstring>

#include "QNBasic/QNError.h"
#include "QNBasic/QNLog.h"
#include "dfview/RecordScan.h"

namespace qn {

namespace {

constexpr unsigned kMinZstdVersion = 10308;

// Room for several of zstd's 128 KiB blocks: fewer tail moves per byte, and records up to this
// size can be handed out whole.
constexpr std::size_t kBufferBlocks = 4;

}  // namespace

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
    : m_ds(ZSTD_createDStream()),
      m_inputSize(ZSTD_DStreamInSize()),
      m_bufferSize(ZSTD_DStreamOutSize() * kBufferBlocks),
      m_input(new char[m_inputSize]()),
      m_buffer(new char[m_bufferSize]()) {
  m_read = m_fill = m_buffer.get();
  m_inCursor = m_input.get();
  if (!available()) {
    QN_RUNTIME_ERROR("Older versions of zstd are not supported. Need " << kMinZstdVersion
                                                                       << " and got "
                                                                       << ZSTD_versionNumber());
  }
  if (!m_ds) QN_RUNTIME_ERROR("caught error in zstd! error name is out of memory");
  const std::size_t rc = ZSTD_initDStream(m_ds.get());
  if (ZSTD_isError(rc)) {
    QN_RUNTIME_ERROR("caught error in zstd! error name is " << ZSTD_getErrorName(rc));
  }
}

ZstdDataViewer::~ZstdDataViewer() = default;

void ZstdDataViewer::init(std::istream& in) {
  m_stream = &in;
  m_read = m_fill = m_buffer.get();
  m_inCursor = m_input.get();
  m_inLeft = 0;
  m_flushPending = false;
  const std::size_t rc = ZSTD_initDStream(m_ds.get());
  if (ZSTD_isError(rc)) {
    QN_RUNTIME_ERROR("caught error in zstd! error name is " << ZSTD_getErrorName(rc));
  }
}

void ZstdDataViewer::CBRegister(std::function<void(const char*)> cb) {
  if (!cb) {
    QN_LOG_ERROR("WARN : Callback function is empty. Nothing to do.");
    return;
  }
  m_cb = std::move(cb);
}

const char* ZstdDataViewer::findHeader() { return detail::findRecordHeader(m_read, m_fill, true); }

const char* ZstdDataViewer::scan() {
  const char* hdr = findHeader();
  if (!hdr) return nullptr;
  const std::size_t len = detail::recordLength(hdr);
  // Such a record can never complete in the buffer.
  if (len > m_bufferSize) QN_RUNTIME_ERROR("not enough buffer in m_buffer");
  if (static_cast<std::size_t>(m_fill - hdr) >= len) {
    m_read = const_cast<char*>(hdr) + len;
    return hdr;
  }
  m_read = const_cast<char*>(hdr);
  return nullptr;
}

void ZstdDataViewer::loopScan() {
  const char* p = findHeader();
  if (!p) return;
  for (;;) {
    const std::size_t avail = static_cast<std::size_t>(m_fill - p);
    if (avail < detail::kRecordHeaderSize) break;
    const std::size_t len = detail::recordLength(p);
    if (len > m_bufferSize) {
      m_read = const_cast<char*>(p);
      QN_RUNTIME_ERROR("not enough buffer in m_buffer");
    }
    if (avail < len) break;
    if (m_cb) m_cb(p);
    p += len;
  }
  m_read = const_cast<char*>(p);
}

void ZstdDataViewer::relocate() {
  char* start = m_buffer.get();
  if (m_read == start) return;
  const std::size_t left = static_cast<std::size_t>(m_fill - m_read);
  std::memmove(start, m_read, left);
  m_read = start;
  m_fill = start + left;
}

void ZstdDataViewer::inflateOnce() {
  char* end = m_buffer.get() + m_bufferSize;
  if (m_fill == end) QN_RUNTIME_ERROR("not enough buffer in m_buffer");
  ZSTD_outBuffer out{m_fill, static_cast<std::size_t>(end - m_fill), 0};
  ZSTD_inBuffer in{m_inCursor, static_cast<std::size_t>(m_inLeft), 0};
  do {
    const std::size_t rc = ZSTD_decompressStream(m_ds.get(), &out, &in);
    if (ZSTD_isError(rc)) {
      QN_RUNTIME_ERROR("caught error in zstd! error name is " << ZSTD_getErrorName(rc));
    }
  } while (in.pos < in.size && out.pos < out.size);
  // A full output may leave decoded bytes inside zstd even when all input is consumed; they are
  // collected by the next step rather than lost at the end of the file.
  m_flushPending = out.pos == out.size;
  m_fill += out.pos;
  m_inCursor += in.pos;
  m_inLeft -= static_cast<std::int32_t>(in.pos);
}

bool ZstdDataViewer::readInput() {
  errno = 0;
  m_stream->read(m_input.get(), static_cast<std::streamsize>(m_inputSize));
  if (m_stream->bad()) return false;
  m_inCursor = m_input.get();
  m_inLeft = static_cast<std::int32_t>(m_stream->gcount());
  return true;
}

const char* ZstdDataViewer::endOfStream() {
  if (m_read < m_fill) {
    QN_LOG_INFO("WARN : incomplete data at end of file, " << (m_fill - m_read)
                                                         << " bytes are ignored");
  }
  return nullptr;
}

const char* ZstdDataViewer::next() {
  if (!m_stream) QN_RUNTIME_ERROR("should init stream first");
  for (;;) {
    if (m_inLeft == 0 && !m_flushPending && !readInput()) {
      QN_LOG_ERROR("ERROR : Read stream failed. Reason : " << errno);
      return nullptr;
    }
    for (;;) {
      if (const char* rec = scan()) return rec;
      relocate();
      if (m_inLeft == 0 && !m_flushPending) break;
      inflateOnce();
    }
    if (m_stream->eof()) return endOfStream();
  }
}

void ZstdDataViewer::run() {
  if (!m_stream) QN_RUNTIME_ERROR("should init stream first");
  while (!m_stream->eof()) {
    if (!readInput()) QN_RUNTIME_ERROR("ERROR : Read stream failed. Reason : " << errno);
    do {
      inflateOnce();
      loopScan();
      relocate();
    } while (m_inLeft > 0 || m_flushPending);
  }
  endOfStream();
}

bool ZstdDataStreamViewer::open(std::istream& in) {
  if (!in.good()) {
    QN_LOG_ERROR("ERROR: Open stream failed. Reason: " << errno);
    return false;
  }
  init(in);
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
  m_file.open(path, std::ios_base::in | std::ios_base::binary);
  if (!m_file.is_open()) {
    QN_LOG_ERROR("ERROR : Open file failed : " << path << " Reason : " << errno);
    return false;
  }
  return ZstdDataStreamViewer::open(m_file);
}

bool ZstdDataFileViewer::open(std::istream& in) { return ZstdDataStreamViewer::open(in); }

}  // namespace qn
