#include "dfview/ZstdDataViewer.h"

#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "QNBasic/QNError.h"
#include "QNBasic/QNLog.h"

namespace qn {

namespace {

constexpr unsigned kMinZstdVersion = 10308;

// Room for several of zstd's 128 KiB blocks: fewer tail moves per byte, and records up to this
// size can be handed out whole.
constexpr std::size_t kBufferBlocks = 4;

// Output of one decompression step: the records it gives are handed out while they are still in
// the cache, also when the merge interleaves many files.
constexpr std::size_t kStepBytes = 32 * 1024;

}  // namespace

namespace detail {
void zstd_deleter::operator()(ZSTD_DCtx_s* ds) const { ZSTD_freeDStream(ds); }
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
    : m_ds(ZSTD_createDStream()),
      m_inputSize(ZSTD_DStreamInSize()),
      m_input(new char[m_inputSize]()),
      m_records(ZSTD_DStreamOutSize() * kBufferBlocks, true, "not enough buffer in m_buffer") {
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
  m_records.clear();
  m_inCursor = m_input.get();
  m_inLeft = 0;
  m_flushPending = false;
  const std::size_t rc = ZSTD_initDStream(m_ds.get());
  if (ZSTD_isError(rc)) {
    QN_RUNTIME_ERROR("caught error in zstd! error name is " << ZSTD_getErrorName(rc));
  }
}

void ZstdDataViewer::CBRegister(std::function<void(const char*)> cb) {
  m_records.setCallback(std::move(cb));
}

void ZstdDataViewer::inflateOnce() {
  ZSTD_outBuffer out{m_records.fill(), std::min(m_records.space(), kStepBytes), 0};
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
  m_records.filled(out.pos);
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

const char* ZstdDataViewer::next() {
  if (!m_stream) QN_RUNTIME_ERROR("should init stream first");
  for (;;) {
    if (m_inLeft == 0 && !m_flushPending && !readInput()) {
      QN_LOG_ERROR("ERROR : Read stream failed. Reason : " << errno);
      return nullptr;
    }
    for (;;) {
      if (const char* rec = m_records.scan()) return rec;
      m_records.relocate();
      if (m_inLeft == 0 && !m_flushPending) break;
      inflateOnce();
    }
    if (m_stream->eof()) return m_records.endOfStream();
  }
}

void ZstdDataViewer::run() {
  if (!m_stream) QN_RUNTIME_ERROR("should init stream first");
  while (!m_stream->eof()) {
    if (!readInput()) QN_RUNTIME_ERROR("ERROR : Read stream failed. Reason : " << errno);
    do {
      inflateOnce();
      m_records.scanAll();
      m_records.relocate();
    } while (m_inLeft > 0 || m_flushPending);
  }
  m_records.endOfStream();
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
