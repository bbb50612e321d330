#include "dfview/DataFileViewer.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "QNBasic/QNError.h"
#include "QNBasic/QNLog.h"

namespace qn {

namespace {

const char* zlibMessage(const z_stream& zs) { return zs.msg ? zs.msg : ""; }

}  // namespace

ZDataViewer::ZDataViewer(bool testMtype)
    : m_zsState(new z_stream_s()),
      m_zs(*m_zsState),
      m_input(new char[kInputSize]),
      m_records(kBufferSize, testMtype, "ERROR : not enough buffer in m_buffer"),
      m_member(new gz_header()) {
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

void ZDataViewer::open(std::istream& in) {
  if (!in.good()) QN_RUNTIME_ERROR("ERROR: Open stream failed. Reason: " << errno);
  startInflate();
  watchMemberHeader();
  m_stream = &in;
  m_records.clear();
  m_outFull = false;
  m_afterMember = false;
  m_trailing = false;
}

void ZDataViewer::CBRegister(std::function<void(const char*)> cb) {
  m_records.setCallback(std::move(cb));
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
  if (!m_trailing) {
    m_zs.next_out = reinterpret_cast<Bytef*>(m_records.fill());
    m_zs.avail_out = space;
    const int rc = inflate(&m_zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      if (!m_afterMember || m_member->done == 1) {
        QN_RUNTIME_ERROR("ERROR : inflate error : " << rc << ": " << zlibMessage(m_zs));
      }
      m_trailing = true;
    }
    m_records.filled(space - m_zs.avail_out);
    m_outFull = m_zs.avail_out == 0;
    if (rc == Z_STREAM_END) {
      inflateReset(&m_zs);
      watchMemberHeader();
      m_afterMember = true;
    }
  }
  if (m_trailing) {
    m_zs.avail_in = 0;
    m_outFull = false;
  }
}

void ZDataViewer::readInput() {
  errno = 0;
  m_stream->read(m_input.get(), kInputSize);
  if (m_stream->bad()) QN_RUNTIME_ERROR("ERROR : Read stream failed. Reason : " << errno);
  m_zs.next_in = reinterpret_cast<Bytef*>(m_input.get());
  m_zs.avail_in = static_cast<uInt>(m_stream->gcount());
}

const char* ZDataViewer::next() {
  if (!m_stream) QN_RUNTIME_ERROR("should init stream first");
  for (;;) {
    if (const char* rec = m_records.scan()) return rec;
    m_records.relocate();
    // More input only once zlib has handed out everything the last input gave.
    if (m_zs.avail_in == 0 && !m_outFull) {
      if (m_stream->eof() || m_trailing) return m_records.endOfStream();
      readInput();
    }
    inflateOnce();
  }
}

void ZDataViewer::run() {
  if (!m_stream) QN_RUNTIME_ERROR("should init stream first");
  while (!m_stream->eof() && !m_trailing) {
    readInput();
    do {
      inflateOnce();
      m_records.scanAll();
      m_records.relocate();
    } while (m_outFull || m_zs.avail_in > 0);
  }
  m_records.endOfStream();
}

DataFileViewer::DataFileViewer(bool testMtype) : ZDataViewer(testMtype) {}

DataFileViewer::~DataFileViewer() {
  if (m_file.is_open()) {
    m_file.close();
    if (m_file.bad()) QN_LOG_ERROR("ERROR : DataFileViewer::~DataFileViewer(): file close error ");
  }
}

bool DataFileViewer::open(const std::string& path) {
  if (m_file.is_open()) m_file.close();
  m_file.clear();
  errno = 0;
  m_file.open(path, std::ios_base::in | std::ios_base::binary);
  if (!m_file.is_open() || !m_file.good()) {
    QN_RUNTIME_ERROR("ERROR : Open file failed : " << path << " Reason : " << errno);
  }
  ZDataViewer::open(m_file);
  return true;
}

}  // namespace qn
