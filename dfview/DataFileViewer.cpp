#include "dfview/DataFileViewer.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "QNBasic/QNError.h"
#include "QNBasic/QNLog.h"

namespace qn {

namespace {

const char* zlibMessage(const z_stream& zs) { return zs.msg ? zs.msg : ""; }

}  // namespace

ZDataViewer::ZDataViewer(bool testMtype)
    : RecordViewer(kBufferSize, testMtype, "ERROR : not enough buffer in m_buffer"),
      m_zsState(new z_stream_s()),
      m_zs(*m_zsState),
      m_input(new char[kInputSize]),
      m_member(new gz_header()) {
  m_records.setName(&m_name);
  std::memset(&m_zs, 0, sizeof(m_zs));
  const int rc = inflateInit2(&m_zs, 31);  // gzip wrapper only
  if (rc != Z_OK) {
    QN_RUNTIME_ERROR("ERROR : ZDataViewer::ZDataViewer(): inflateInit2 error " << rc << ": "
                                                                               << zlibMessage(m_zs));
  }
}

ZDataViewer::~ZDataViewer() {
  const int rc = inflateEnd(&m_zs);
  if (rc != Z_OK) {
    QN_LOG_ERROR("ERROR : ZDataViewer::~ZDataViewer(): inflateEnd error " << rc << ": "
                                                                         << zlibMessage(m_zs));
  }
}

void ZDataViewer::startInflate() {
  inflateEnd(&m_zs);
  std::memset(&m_zs, 0, sizeof(m_zs));
  const int rc = inflateInit2(&m_zs, 31);
  if (rc != Z_OK) {
    QN_RUNTIME_ERROR("ERROR : ZDataViewer::ZDataViewer(): inflateInit2 error " << rc << ": "
                                                                               << zlibMessage(m_zs));
  }
}

void ZDataViewer::watchMemberHeader() {
  // zlib forgets the header record at every reset; only `done` is looked at, so name, comment
  // and extra field are not kept.
  std::memset(m_member.get(), 0, sizeof(gz_header));
  inflateGetHeader(&m_zs, m_member.get());
}

const char* ZDataViewer::shownName() const { return m_name.empty() ? "the attached stream" : m_name.c_str(); }

void ZDataViewer::open(std::istream& in, const std::string& name) {
  m_name = name;
  open(in);
}

void ZDataViewer::open(std::istream& in) {
  setFault(FileFault::kNone, std::string());
  m_deferred = nullptr;
  m_deferredFault = FileFault::kNone;
  m_deferredFinding.clear();
  m_chunkStart = 0;
  m_chunkSize = 0;
  m_memberStart = 0;
  if (!in.good()) {
    const int error = errno;
    setFault(FileFault::kCannotOpen, error != 0 ? std::strerror(error) : "the stream is not readable");
    QN_RUNTIME_ERROR("ERROR: Open stream failed. Reason: " << error << " in " << shownName());
  }
  startInflate();
  watchMemberHeader();
  m_stream = &in;
  m_records.clear();
  m_outFull = false;
  m_afterMember = false;
  m_trailing = false;
}

namespace {
// Output of one decompression step.
constexpr std::size_t kStepBytes = 128 * 1024;
}  // namespace

void ZDataViewer::inflateOnce() {
  // One step gives at most kStepBytes: its records are handed out while they are still in the
  // cache, also when the merge interleaves many files.
  const uInt space = static_cast<uInt>(std::min(m_records.space(), kStepBytes));
  // `cat a.gz b.gz` is a valid gzip file: after the end of one member go on with the next
  // instead of stopping. Bytes after a member that do not begin with a whole member header
  // (zero padding, junk, even junk that starts with the magic byte) are not a damaged member
  // but the end of the data, as gzip itself treats them: they are ignored.
  if (!m_trailing && !m_deferred) {
    m_zs.next_out = reinterpret_cast<Bytef*>(m_records.fill());
    m_zs.avail_out = space;
    const int rc = inflate(&m_zs, Z_NO_FLUSH);
    // What this step decoded before any error is whole and sound as far as zlib can tell: a file
    // whose only damage is its check or length trailer still gives every record.
    m_records.filled(space - m_zs.avail_out);
    m_outFull = m_zs.avail_out == 0;
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      if (!m_afterMember || m_member->done == 1) {
        deferError(rc);
      } else {
        m_trailing = true;
      }
    } else if (rc == Z_STREAM_END) {
      m_memberStart = m_chunkStart + (m_chunkSize - m_zs.avail_in);
      inflateReset(&m_zs);
      watchMemberHeader();
      m_afterMember = true;
    }
  }
  if (m_trailing || m_deferred) {
    m_zs.avail_in = 0;
    m_outFull = false;
  }
}

void ZDataViewer::deferError(int rc) {
  // Before the first member's header is whole the file is no gzip data at all.
  const bool notGzip = !m_afterMember && m_member->done != 1;
  // A zstd file under a gzip file's name is named as such: what it holds is sound.
  static const char kZstdMagic[] = {'\x28', '\xb5', '\x2f', '\xfd'};
  const bool zstd = notGzip && m_chunkStart == 0 && m_chunkSize >= sizeof(kZstdMagic) &&
                    std::memcmp(m_input.get(), kZstdMagic, sizeof(kZstdMagic)) == 0;
  m_deferredFault = zstd ? FileFault::kZstdInGzipPath : notGzip ? FileFault::kNotCompressed : FileFault::kDamaged;
  const std::uint64_t at = m_chunkStart + (m_chunkSize - m_zs.avail_in);
  const std::string finding = zstd      ? "not gzip data (zstd data in a gzip path)"
                              : notGzip ? "not gzip data"
                                        : "damaged at byte " + std::to_string(at);
  m_deferredFinding = finding;
  m_deferred = std::make_exception_ptr(std::runtime_error(
      QN_ERROR_TEXT("ERROR : inflate error : " << rc << ": " << zlibMessage(m_zs) << " in " << shownName() << ": "
                                               << finding)));
}

std::string ZDataViewer::cutText() const {
  // Bytes after the last member that zlib refused are no member at all (see inflateOnce()); bytes
  // it took since the last member ended began one that the data does not finish.
  if (m_trailing || m_zs.total_in == 0) return "";
  const std::string at = std::to_string(m_memberStart);
  if (m_member->done != 1) return "its gzip data ends inside the header of the member at byte " + at;
  return "its gzip data ends inside the member at byte " + at;
}

const char* ZDataViewer::endOfStream() {
  if (m_records.endOfStream(cutText())) {
    m_fault = FileFault::kCut;
  } else if (m_chunkStart + m_chunkSize == 0) {
    m_records.endOfEmptyStream();
    m_fault = FileFault::kEmpty;
  }
  return nullptr;
}

void ZDataViewer::throwDeferred() {
  setFault(m_deferredFault, m_deferredFinding);
  std::rethrow_exception(m_deferred);
}

void ZDataViewer::readInput() {
  errno = 0;
  m_stream->read(m_input.get(), kInputSize);
  if (m_stream->bad()) {
    const int error = errno;
    setFault(FileFault::kReadError, std::strerror(error));
    QN_RUNTIME_ERROR("ERROR : Read stream failed. Reason : " << error << " in " << shownName() << ": "
                                                             << std::strerror(error));
  }
  m_chunkStart += m_chunkSize;
  m_chunkSize = static_cast<std::size_t>(m_stream->gcount());
  m_zs.next_in = reinterpret_cast<Bytef*>(m_input.get());
  m_zs.avail_in = static_cast<uInt>(m_chunkSize);
}

const char* ZDataViewer::next() {
  if (!m_stream) QN_RUNTIME_ERROR("should init stream first");
  try {
    for (;;) {
      if (const char* rec = m_records.scan()) return rec;
      if (m_deferred) {
        // The data stops decoding here: the records behind a cut one are still whole.
        if (m_records.skipCutRecord()) continue;
        throwDeferred();
      }
      m_records.relocate();
      // More input only once zlib has handed out everything the last input gave.
      if (m_zs.avail_in == 0 && !m_outFull) {
        if (m_stream->eof() || m_trailing) {
          if (m_records.skipCutRecord()) continue;
          return endOfStream();
        }
        readInput();
      }
      inflateOnce();
    }
  } catch (...) {
    stoppedAtDamage();
    throw;
  }
}

void ZDataViewer::run() {
  if (!m_stream) QN_RUNTIME_ERROR("should init stream first");
  try {
    while (!m_stream->eof() && !m_trailing) {
      readInput();
      do {
        inflateOnce();
        m_records.scanAll();
        if (m_deferred) {
          while (m_records.skipCutRecord()) m_records.scanAll();
          throwDeferred();
        }
        m_records.relocate();
      } while (m_outFull || m_zs.avail_in > 0);
    }
  } catch (...) {
    stoppedAtDamage();
    throw;
  }
  while (m_records.skipCutRecord()) m_records.scanAll();
  endOfStream();
}

DataFileViewer::DataFileViewer(bool testMtype)
    : ZDataViewer(testMtype), m_file(new io_tools::ipositional_fstream()) {}

DataFileViewer::~DataFileViewer() {
  if (m_file->is_open()) {
    m_file->close();
    if (m_file->bad()) QN_LOG_ERROR("ERROR : DataFileViewer::~DataFileViewer(): file close error ");
  }
}

bool DataFileViewer::open(const std::string& path) {
  if (m_file->is_open()) m_file->close();
  m_file->clear();
  errno = 0;
  m_file->open(path);
  if (!m_file->is_open() || !m_file->good()) {
    const int error = errno;
    setName(path);
    setFault(FileFault::kCannotOpen, std::strerror(error));
    QN_RUNTIME_ERROR("ERROR : Open file failed : " << path << " Reason : " << error);
  }
  ZDataViewer::open(*m_file, path);
  return true;
}

}  // namespace qn
