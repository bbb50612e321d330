#include "dfview/RecordScan.h"

#include <cstdio>

#include "QNBasic/QNError.h"
#include "QNBasic/QNLog.h"

namespace qn {
namespace detail {

RecordBuffer::RecordBuffer(std::size_t size, bool testMtype, const char* overflowText)
    : m_buffer(new char[size]),
      m_size(size),
      m_testMtype(testMtype),
      m_overflowText(overflowText) {
  clear();
}

RecordBuffer::RecordBuffer(External, std::size_t size, bool testMtype, const char* overflowText)
    : m_size(size), m_testMtype(testMtype), m_overflowText(overflowText) {
  clear();
}

void RecordBuffer::overflow(std::size_t bytes) const {
  if (!m_name) QN_RUNTIME_ERROR(m_overflowText);
  // A stream attached without a name is named as the viewers' own errors name it.
  const char* shown = m_name->empty() ? "the attached stream" : m_name->c_str();
  QN_RUNTIME_ERROR(m_overflowText << " in " << shown << ": damaged at byte " << readOffset()
                                  << " of the decompressed data (no whole record in the " << bytes
                                  << " bytes from there)");
}

const char* RecordBuffer::aligned(const char* hdr, std::size_t len) {
  static_assert(alignof(std::uint64_t) >= kRecordAlign, "the copy storage is aligned for records");
  if (!m_aligned) m_aligned.reset(new std::uint64_t[(m_size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t)]);
  char* out = reinterpret_cast<char*>(m_aligned.get());
  std::memcpy(out, hdr, len);
  return out;
}

std::size_t RecordBuffer::space() const {
  const char* end = m_buffer.get() + m_size;
  if (m_fill == end) overflow(pending());
  return static_cast<std::size_t>(end - m_fill);
}

void RecordBuffer::setCallback(std::function<void(const char*)> cb) {
  if (!cb) {
    QN_LOG_ERROR("WARN : Callback function is empty. Nothing to do.");
    return;
  }
  m_cb = std::move(cb);
}

void RecordBuffer::scanAll() {
  // Every record passes the header test, as in pull mode: a damaged size field behind a good
  // record must not send the walk into the middle of the next one.
  while (const char* rec = scan()) {
    if (m_cb) m_cb(rec);
  }
}

void RecordBuffer::relocate() {
  char* start = m_buffer.get();
  if (m_read == start) return;
  const std::size_t left = static_cast<std::size_t>(m_fill - m_read);
  std::memmove(start, m_read, left);
  m_scan = start + (m_scan - m_read);
  m_read = start;
  m_fill = start + left;
}

void RecordBuffer::skipped(const char* hdr, std::size_t len, const char* why) {
  m_damaged = true;
  if (m_skips++ == 0) {
    const bool named = m_name != nullptr && !m_name->empty();
    const std::uint64_t at = m_total - static_cast<std::uint64_t>(m_fill - hdr);
    QN_LOG_ERROR("skipped a damaged record header at byte " << at << " of the decompressed data of "
                                                            << (named ? m_name->c_str() : "the attached stream")
                                                            << ": its record of " << len << " bytes is " << why
                                                            << "; the records after it are read on (further "
                                                               "damaged headers of this file are skipped without "
                                                               "a line)");
  }
}

const char* RecordBuffer::skipLongRecords(const char* hdr) {
  // The next header scan() meets is then one it can take or wait for (or none): it does not come
  // back here for it.
  do {
    skipped(hdr, recordLength(hdr), "longer than any record this viewer can hold");
    m_scan = const_cast<char*>(hdr) + 1;
    hdr = findRecordHeader(m_scan, m_fill, m_testMtype);
  } while (hdr && static_cast<std::size_t>(hdr - m_read) < m_size && recordLength(hdr) > m_size);
  return scan();
}

RecordBuffer::Frame RecordBuffer::frame(const char* hdr, std::size_t len, const char** to, std::int32_t last) const {
  // Whether a record ending at `end` is followed by a header or by the data's end; kWait when
  // the bytes to tell are not decoded yet.
  auto endsWell = [this](const char* end) {
    if (m_fill - end >= static_cast<std::ptrdiff_t>(kRecordHeaderSize)) {
      return isRecordHeader(end, m_testMtype) ? Frame::kTake : Frame::kSkip;
    }
    if (!m_atEnd) return Frame::kWait;
    return end == m_fill ? Frame::kTake : Frame::kSkip;
  };
  const char* end = hdr + len;
  // A header inside it whose record belongs to the stream: the record at `hdr` ran over it, even
  // where its end is a header (a damaged size field may frame a whole number of records).
  if (const char* q = headerRunOver(hdr, len, last)) {
    *to = q;
    return Frame::kSkip;
  }
  const Frame own = endsWell(end);
  if (own != Frame::kSkip) return own;
  // Its end is no header. A header inside it that frames a whole record ending at one is the
  // stream's.
  for (const char* q = findRecordHeader(hdr + 1, m_fill, m_testMtype); q && q < end;
       q = findRecordHeader(q + 1, m_fill, m_testMtype)) {
    const std::size_t n = recordLength(q);
    if (n > m_size) continue;
    if (static_cast<std::size_t>(m_fill - q) < n) {
      if (!m_atEnd) return Frame::kWait;
      continue;
    }
    const Frame inner = endsWell(q + n);
    if (inner == Frame::kWait) return Frame::kWait;
    if (inner == Frame::kTake) {
      *to = q;
      return Frame::kSkip;
    }
  }
  return Frame::kTake;
}

const char* RecordBuffer::scanDamaged(const char* hdr, std::size_t len) {
  const char* to = nullptr;
  const std::int32_t last = m_lastSecond;
  switch (frame(hdr, len, &to, last)) {
    case Frame::kWait:
      m_read = m_scan = const_cast<char*>(hdr);
      return nullptr;
    case Frame::kSkip:
      skipped(hdr, len, "running over the header of a record behind it");
      m_read = m_scan = const_cast<char*>(to);
      return scan();
    case Frame::kTake:
      break;
  }
  const char* out = take(hdr, len);
  m_lastSecond = secondAfter(hdr, last);
  return out;
}

const char* RecordBuffer::scanLonger(const char* hdr, std::size_t len) {
  const char* to = longerRunOver(hdr, len, m_lastLength, m_lengthBefore, m_lastSecond);
  if (to == nullptr) return take(hdr, len);
  skipped(hdr, len, "running over the header of a record behind it");
  m_read = m_scan = const_cast<char*>(to);
  return scan();
}

bool RecordBuffer::skipCutRecord() {
  // Records kept waiting for the bytes behind them (frame()) are taken now.
  const bool waiting = m_damaged && !m_atEnd;
  m_atEnd = true;
  const char* hdr = findRecordHeader(m_read, m_fill, m_testMtype);
  if (!hdr) return false;
  const std::size_t len = recordLength(hdr);
  if (static_cast<std::size_t>(m_fill - hdr) >= len) return waiting;  // whole: nothing is cut
  // The first header behind it of a record as long as one of the two handed out before it.
  auto usual = [this](const char* p) {
    const std::size_t n = recordLength(p);
    return n == m_lastLength || n == m_lengthBefore;
  };
  const char* next = findRecordHeader(hdr + 1, m_fill, m_testMtype);
  while (next && !usual(next)) next = findRecordHeader(next + 1, m_fill, m_testMtype);
  if (!next) return false;
  skipped(hdr, len, "cut by the end of the data");
  m_read = m_scan = const_cast<char*>(next);
  return true;
}

bool RecordBuffer::endOfStream(const std::string& cut, bool said) {
  const std::size_t left = pending();
  if (cut.empty() && left == 0) return false;
  if (said || m_cutNamed) return true;
  m_cutNamed = true;
  // Named: with hundreds of files in a replay, a count alone does not tell which file was cut.
  const bool named = m_name != nullptr && !m_name->empty();
  std::string last = "no whole record";
  if (m_taken > 0) {
    char micros[16];
    std::snprintf(micros, sizeof micros, ".%06u", m_lastSent.getUSec());
    last = std::to_string(m_taken) + " whole record(s), the last stamped " +
           m_lastSent.strftime("%Y-%m-%d %H:%M:%S") + micros;
  }
  // The decoder ended cleanly and no record header is left: the bytes may be padding or damage,
  // and nothing is known to be missing behind them.
  const bool headerless = cut.empty() && findRecordHeader(m_read, m_fill, m_testMtype) == nullptr;
  std::string where = cut;
  if (headerless) {
    where = std::to_string(left) + " byte(s) after the last whole record, with no record header in them";
  } else if (cut.empty()) {
    where = "its decompressed data ends inside a record, " + std::to_string(left) + " byte(s) of which are there";
  }
  QN_LOG_ERROR((named ? "data file " + *m_name : std::string("the attached stream"))
               << " is cut: " << where << "; " << m_total << " byte(s) were decoded, " << last
               << (headerless ? "; the compressed data ends cleanly behind them" : "; the rest of the file is missing"));
  return true;
}

void RecordBuffer::endOfEmptyStream() {
  if (m_cutNamed) return;
  m_cutNamed = true;
  const bool named = m_name != nullptr && !m_name->empty();
  QN_LOG_ERROR((named ? "data file " + *m_name : std::string("the attached stream"))
               << " is empty: it holds 0 bytes, so no record of it is replayed");
}

}  // namespace detail
}  // namespace qn
