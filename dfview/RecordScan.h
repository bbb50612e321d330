// Record framing shared by the gzip and zstd viewers: the header test that decides where a
// message record starts in a decompressed byte stream, the record length, and the buffer of
// decompressed bytes each viewer owns and scans for records. Internal to dfview.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "QNBasic/QNMType.h"
#include "QNBasic/QNMessage.h"
#include "dfview/RecordExpectation.h"
#include "QNBasic/QNTime.h"

namespace qn {
namespace detail {

constexpr std::size_t kRecordHeaderSize = sizeof(message_hdr_t);
static_assert(kRecordHeaderSize == 40, "records are framed by the 40-byte message header");
// How far into a record its reader reads before handing it on: the header, the instrument of a
// quote (up to byte 88) and the exchange code of a stock record (an SZSE trade's security_id ends
// at byte 107). Fetched ahead together, on at most three cache lines.
constexpr std::size_t kCheckedAhead = 107;
static_assert(kCheckedAhead <= 2 * 64 + 1, "three cache lines hold any span of kCheckedAhead bytes");

// Readers of a record access its header and body as structs, so a record is handed out at an
// address this aligned. Well-formed streams keep every record there by themselves; damage of odd
// length puts the records behind it anywhere.
constexpr std::size_t kRecordAlign = 8;
static_assert(alignof(message_hdr_t) <= kRecordAlign, "the header fits the record alignment");

inline std::uint32_t loadU32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// Whether the 40 bytes at p look like a record header: low half of the marker, reserved word,
// message type (when asked), a symbol id outside the range 3..99 that never names a symbol, and
// positive seconds. The upper half of the marker is not looked at.
inline bool isRecordHeader(const char* p, bool testMtype) {
  if (loadU32(p + offsetof(message_hdr_t, magic)) != 0x01020304u) return false;
  if (loadU32(p + offsetof(message_hdr_t, reserved)) != 0) return false;
  if (testMtype && !isValidMtype(static_cast<mtype_t>(loadU32(p + offsetof(message_hdr_t, mtype))))) return false;
  const std::uint32_t symbol = loadU32(p + offsetof(message_hdr_t, symbol));
  if (symbol >= 3 && symbol <= 99) return false;
  return static_cast<std::int32_t>(loadU32(p + offsetof(message_hdr_t, time_sent))) > 0;
}

// The whole seconds of a record's time_sent.
inline std::int32_t recordSecond(const char* p) {
  return static_cast<std::int32_t>(loadU32(p + offsetof(message_hdr_t, time_sent)));
}

// Header plus body, computed in size_t: a damaged size near 4 GiB must not wrap into a small
// record that looks complete.
inline std::size_t recordLength(const char* p) {
  return kRecordHeaderSize + static_cast<std::size_t>(loadU32(p + offsetof(message_hdr_t, size)));
}

// First position in [from, fill) holding a whole 40-byte window that passes the header test, or
// null when none does.
inline const char* findRecordHeader(const char* from, const char* fill, bool testMtype) {
  for (const char* p = from; fill - p >= static_cast<std::ptrdiff_t>(kRecordHeaderSize); ++p) {
    if (isRecordHeader(p, testMtype)) return p;
  }
  return nullptr;
}

// The first position whose 40-byte window has not been tested yet, when a scan of [from, fill)
// found no header: the last 39 bytes could not be tested for want of the bytes behind them.
inline const char* untestedFrom(const char* from, const char* fill) {
  const std::ptrdiff_t tested = (fill - from) - static_cast<std::ptrdiff_t>(kRecordHeaderSize) + 1;
  return tested > 0 ? from + tested : from;
}

// The decompressed bytes of one viewer: a fixed buffer whose [read, fill) is not handed out yet.
// The viewer decompresses into [fill, end) and takes whole records out of the front; records
// are handed out in place (a record at a misaligned position as an aligned copy), valid until
// the buffer is scanned or relocated again. Bytes in front
// of the first header stay buffered (they count against the room, and are reported at the end
// of the stream) but are tested once only: a scan that finds no header resumes behind the
// windows it has tested, so that a long damaged stretch costs time in proportion to its length.
class RecordBuffer {
 public:
  // `overflowText` (a literal) is the error for a record that can never fit the buffer.
  RecordBuffer(std::size_t size, bool testMtype, const char* overflowText);
  // Scans bytes that the owner decodes into memory of its own (a ring) instead of an own buffer;
  // `size` bounds a record and the bytes kept while looking for one, as the size of a buffer does.
  struct External {};
  RecordBuffer(External, std::size_t size, bool testMtype, const char* overflowText);
  RecordBuffer(const RecordBuffer&) = delete;
  RecordBuffer& operator=(const RecordBuffer&) = delete;

  // Drops everything buffered.
  void clear() { restart(m_buffer.get()); }

  // Restarts the scan at `at` (external memory: where the owner decodes the next stream to)
  // with nothing buffered; what the scan keeps of a stream is reset here alone. External memory
  // also: shift() moves the positions by `delta` bytes when the owner maps the same bytes there;
  // readPosition() and pending() are the first byte not handed out yet and the number of bytes
  // from there to the fill position.
  void restart(char* at) {
    m_read = m_fill = m_scan = at;
    m_total = 0;
    m_skips = 0;
    m_lastLength = m_lengthBefore = 0;
    m_lastSecond = 0;
    m_damaged = m_atEnd = false;
    m_expect = RecordExpectation();
    m_taken = 0;
    m_cutNamed = false;
  }
  // What the records of the stream attached last look like (clear() and restart() forget it).
  void expect(const RecordExpectation& e) { m_expect = e; }
  void shift(std::ptrdiff_t delta) {
    m_read += delta;
    m_fill += delta;
    m_scan += delta;
  }
  // External memory: the bytes not handed out yet now start at `at` (the owner has copied them
  // there).
  void moveTo(char* at) {
    m_scan = at + (m_scan - m_read);
    m_fill = at + (m_fill - m_read);
    m_read = at;
  }
  char* readPosition() const { return m_read; }
  std::size_t pending() const { return static_cast<std::size_t>(m_fill - m_read); }
  // Throws the overflow error when a buffer's worth of bytes is waiting and none of it could be
  // handed out: what a full buffer does when it is asked for more room.
  void checkPending() const {
    if (pending() >= m_size) overflow(pending());
  }

  // Where decompression writes next and how much room is left there; throws the overflow error
  // when there is none (a record longer than the buffer, still incomplete).
  char* fill() const { return m_fill; }
  std::size_t space() const;
  void filled(std::size_t n) {
    m_fill += n;
    m_total += n;
  }

  // The offset in the decompressed stream of the first byte not handed out yet.
  std::uint64_t readOffset() const { return m_total - pending(); }
  // Names the stream in the overflow error (not owned; null: none).
  void setName(const std::string* name) { m_name = name; }

  // The next whole record, or null when the buffer holds none yet; the bytes before the first
  // header are skipped.
  const char* scan() {
    const char* hdr = findRecordHeader(m_scan, m_fill, m_testMtype);
    if (!hdr) {
      m_scan = const_cast<char*>(untestedFrom(m_scan, m_fill));
      if (m_scan < m_read) m_scan = m_read;
      // A buffer's worth of bytes without a whole record is damage, however many bytes the
      // owner has decoded behind them.
      checkPending();
      return nullptr;
    }
    if (static_cast<std::size_t>(hdr - m_read) >= m_size) overflow(static_cast<std::size_t>(hdr - m_read));
    // Bytes in front of the header are damage: from here on every record is checked (frame()).
    if (hdr != m_read) m_damaged = true;
    const std::size_t len = recordLength(hdr);
    // Such a record can never complete in the buffer: its size field is damaged.
    if (len > m_size) return skipLongRecords(hdr);
    if (static_cast<std::size_t>(m_fill - hdr) >= len) {
      if (m_damaged) return scanDamaged(hdr, len);
      if (len > m_lastLength && m_lastLength != 0 && !plainLonger(hdr, len)) return scanLonger(hdr, len);
      return take(hdr, len);
    }
    m_read = m_scan = const_cast<char*>(hdr);
    return nullptr;
  }

  // The record scan() hands out next, when the bytes buffered now already hold it whole; null
  // when they do not (more must be decoded first, or a scan would refuse them). Changes nothing:
  // the record handed out last stays valid. The record may sit at any address.
  const char* peek() const {
    const char* out = nullptr;
    return peekAhead(&out, 1) == 1 ? out : nullptr;
  }

  // The records scan() hands out next, as far as the bytes buffered now hold them whole, found
  // exactly as scan() finds them: up to `max` of them into out[], in order; how many. Changes
  // nothing: the record handed out last stays valid. The records may sit at any address.
  std::size_t peekAhead(const char** out, std::size_t max) const {
    const char* from = m_scan;
    const char* read = m_read;
    bool damaged = m_damaged;
    std::int32_t last = m_lastSecond;
    std::size_t lastLength = m_lastLength;
    std::size_t lengthBefore = m_lengthBefore;
    std::size_t n = 0;
    while (n < max) {
      const char* hdr = findRecordHeader(from, m_fill, m_testMtype);
      if (!hdr || static_cast<std::size_t>(hdr - read) >= m_size) break;
      if (hdr != read) damaged = true;
      const std::size_t len = recordLength(hdr);
      if (len > m_size) {
        from = hdr + 1;  // skipped, as scan() skips it
        damaged = true;
        continue;
      }
      if (static_cast<std::size_t>(m_fill - hdr) < len) break;
      if (damaged) {
        const char* to = nullptr;
        const Frame f = frame(hdr, len, &to, last);
        if (f == Frame::kWait) break;
        if (f == Frame::kSkip) {
          from = read = to;  // skipped, as scan() skips it
          continue;
        }
        last = secondAfter(hdr, last);
      } else {
        if (len > lastLength && lastLength != 0) {
          if (const char* q = longerRunOver(hdr, len, lastLength, lengthBefore, last)) {
            from = read = q;  // skipped, as scan() skips it
            damaged = true;
            continue;
          }
        }
        last = recordSecond(hdr);
      }
      lengthBefore = lastLength;
      lastLength = len;
      out[n++] = hdr;
      from = read = hdr + len;
    }
    return n;
  }

  // Whether the next `max` records scan() hands out are decoded whole already, each starting
  // right where the one before it ends in a stream without damage, and each passes `test`:
  // peekAhead() of sound data without gathering the records, for a caller that only needs to know
  // that all of them pass. False as soon as one does not or the framing is anything else (then
  // peekAhead() tells what is there). Changes nothing.
  template <typename Test>
  bool plainAhead(std::size_t max, Test&& test) const {
    if (m_damaged || m_scan != m_read) return false;
    const char* p = m_read;
    std::size_t lastLength = m_lastLength;
    std::size_t lengthBefore = m_lengthBefore;
    std::int32_t last = m_lastSecond;
    // The records ahead were decoded long ago and have left the cache: their headers are fetched
    // together, where records as long as the last one would put them, not one miss after another.
    const std::size_t stride = lastLength >= kRecordHeaderSize ? lastLength : kRecordHeaderSize;
    const std::size_t reach = std::min(static_cast<std::size_t>(m_fill - p), max * stride);
    for (std::size_t at = 0; at < reach; at += stride) __builtin_prefetch(p + at);
    for (std::size_t n = 0; n < max; ++n) {
      if (m_fill - p < static_cast<std::ptrdiff_t>(kRecordHeaderSize) || !isRecordHeader(p, m_testMtype)) return false;
      const std::size_t len = recordLength(p);
      if (len > m_size || static_cast<std::size_t>(m_fill - p) < len || !test(p)) return false;
      // A longer record running over one of the stream's own: scan() skips it (scanLonger()).
      if (len > lastLength && lastLength != 0 && longerRunOver(p, len, lastLength, lengthBefore, last) != nullptr) {
        return false;
      }
      lengthBefore = lastLength;
      lastLength = len;
      last = recordSecond(p);
      p += len;
    }
    return true;
  }

  // Push interface: hands every whole record to the callback, found exactly as scan() finds
  // them (damage skipped the same way). An empty callback is refused with a warning and the
  // previous one kept.
  void setCallback(std::function<void(const char*)> cb);
  void scanAll();

  // Moves the bytes not handed out yet to the front of the buffer.
  void relocate();

  // The data ends here (the stream's end, or where it stopped decoding): when the bytes left
  // begin a record that runs past them (its size field is damaged) and the header of a record as
  // long as one of the two handed out before it follows (the last may be damaged too, and have
  // swallowed records behind it), skips to that header, names the damage in a line and returns
  // true; the records from there on are handed out by scan(). False when there
  // is nothing to skip to. (A header of another length in the bytes left is as likely bytes of
  // the damage that look like one.) In a damaged stream, a whole record kept waiting for the
  // bytes behind it (see frame()) is handed out by scan() from now on: true then too.
  bool skipCutRecord();
  // Whether a record header was skipped as damaged since the stream began.
  bool skippedDamage() const { return m_skips > 0; }

  // The end of the stream. `cut` says where the compressed data stopped before its end marker
  // ("" when it ended whole); bytes left over that make no whole record mean that the data ends
  // inside a record (or, holding no record header, that bytes follow the last whole record).
  // Either way the stream is cut: true, and one
  // error line per stream naming it, how much was decoded and the time of the last record (none
  // when `said`: its owner has named the cut already). False for a stream that ended well.
  bool endOfStream(const std::string& cut, bool said = false);
  // The end of a stream that held not one byte: an error line naming it, once per stream.
  void endOfEmptyStream();

 private:
  // Throws the overflow error: no whole record in the `bytes` bytes from the read position.
  [[noreturn]] void overflow(std::size_t bytes) const;
  // Once damage was met in a stream, a header found in the damaged bytes may frame a record that
  // runs over the header of a sound one behind it (damage copies earlier bytes, headers among
  // them; a damaged size field frames a record over the sound ones behind it). The record at
  // `hdr` (`len` bytes, whole) is skipped (kSkip, `to` set to the header) in favour of a header
  // inside it whose record belongs to the stream (belongsHere(), `last` the second of the record
  // taken before), wherever it ends: no sound record holds one. Otherwise it is taken when its
  // end is a header (or the data's end); when it is not, and a header inside it frames a record
  // whose end is one, that header is the stream's and the record at `hdr` is skipped. kWait:
  // the bytes behind it are not decoded yet.
  enum class Frame { kTake, kWait, kSkip };
  Frame frame(const char* hdr, std::size_t len, const char** to, std::int32_t last) const;
  // Whether the header at `p` (which passed the header test) frames a record that belongs to the
  // stream as far as its owner said what belongs (expect()): one that can fit the buffer, names
  // the stream's symbol, and carries a time within the stream's seconds that lies no more than
  // the out-of-place allowance before `last`, the second of the record taken before it (0: none).
  // What it cannot tell (no expectation) it leaves to the owner: false.
  bool belongsHere(const char* p, std::int32_t last) const {
    if (m_expect.symbol == 0 || recordLength(p) > m_size) return false;
    if (loadU32(p + offsetof(message_hdr_t, symbol)) != m_expect.symbol) return false;
    const std::int32_t second = recordSecond(p);
    if (second < m_expect.firstSecond || second > m_expect.lastSecond) return false;
    return last == 0 || std::int64_t(second) >= std::int64_t(last) - m_expect.outOfPlaceSeconds;
  }
  // The second the records after the one at `hdr`, taken in a damaged stream after one of second
  // `last`, are held against: its own when it belongs to the stream, else still `last` (a record
  // taken for want of a better framing says nothing of where the stream is).
  std::int32_t secondAfter(const char* hdr, std::int32_t last) const {
    return m_expect.symbol == 0 || belongsHere(hdr, last) ? recordSecond(hdr) : last;
  }
  // scan() for a whole record in a damaged stream: checked by frame(). Out of line: damage only.
  const char* scanDamaged(const char* hdr, std::size_t len);
  // A header inside the record at `hdr` (`len` bytes, whole) whose record belongs to the stream
  // (belongsHere(), `last` the second of the record taken before): the record ran over it. Null
  // when none does.
  const char* headerRunOver(const char* hdr, std::size_t len, std::int32_t last) const {
    if (m_expect.symbol == 0) return nullptr;
    const char* end = hdr + len;
    for (const char* q = findRecordHeader(hdr + 1, m_fill, m_testMtype); q && q < end;
         q = findRecordHeader(q + 1, m_fill, m_testMtype)) {
      if (belongsHere(q, last)) return q;
    }
    return nullptr;
  }
  // A header inside the whole record at `hdr` (`len` bytes), longer than the one before it in a
  // stream where no damage was met yet, whose record belongs to the stream (belongsHere(), `last`
  // the second of the record taken before): the record ran over it. Null when none does. Tested
  // where a record as long as one of the two before it (`lastLength`, `lengthBefore`) would end,
  // and at every byte only where the record's end is no header (or is not decoded yet): a sound
  // record, whose end is the next one's header, costs at most three header tests, however its
  // stream's records of two lengths (trades and orders) take turns.
  const char* longerRunOver(const char* hdr, std::size_t len, std::size_t lastLength, std::size_t lengthBefore,
                            std::int32_t last) const {
    if (m_expect.symbol == 0) return nullptr;
    const std::size_t ends[2] = {std::min(lastLength, lengthBefore), std::max(lastLength, lengthBefore)};
    for (const std::size_t n : ends) {
      if (n == 0 || n >= len) continue;
      const char* q = hdr + n;
      if (m_fill - q >= static_cast<std::ptrdiff_t>(kRecordHeaderSize) && isRecordHeader(q, m_testMtype) &&
          belongsHere(q, last)) {
        return q;
      }
    }
    const char* end = hdr + len;
    if (m_fill - end >= static_cast<std::ptrdiff_t>(kRecordHeaderSize) && isRecordHeader(end, m_testMtype)) {
      return nullptr;
    }
    return headerRunOver(hdr, len, last);
  }
  // Whether the whole record at `hdr` (`len` bytes), longer than the one before it in a stream
  // where no damage was met yet, plainly runs over no record: its end is a header and no marker
  // lies where a record as long as one of the two before it would end, so that longerRunOver()
  // finds nothing. Inline: a sound stream's records of two lengths make every other record longer.
  bool plainLonger(const char* hdr, std::size_t len) const {
    if (m_expect.symbol == 0) return true;
    const char* end = hdr + len;
    if (m_fill - end < static_cast<std::ptrdiff_t>(kRecordHeaderSize) || !isRecordHeader(end, m_testMtype)) return false;
    auto marker = [hdr, len](std::size_t n) {
      return n != 0 && n < len && loadU32(hdr + n + offsetof(message_hdr_t, magic)) == 0x01020304u;
    };
    return !marker(m_lastLength) && !marker(m_lengthBefore);
  }
  // scan() for a whole record longer than the one before it in a stream where no damage was met
  // yet: a damaged size field there frames a record over the sound ones behind it, which are the
  // stream's (a sound record holds no header of its own stream): see longerRunOver(). Out of line:
  // a change of length.
  const char* scanLonger(const char* hdr, std::size_t len);
  // Hands out the whole record at `hdr` (`len` bytes), the next scan starting behind it.
  const char* take(const char* hdr, std::size_t len) {
    m_read = m_scan = const_cast<char*>(hdr) + len;
    m_lengthBefore = m_lastLength;
    m_lastLength = len;
    m_lastSecond = recordSecond(hdr);
    ++m_taken;
    std::memcpy(&m_lastSent, hdr + offsetof(message_hdr_t, time_sent), sizeof(m_lastSent));
    // The next header is tested at this stream's next turn, after the merge has handed out
    // the current records of every other stream: fetch it now, with what the reader checks
    // behind it (kCheckedAhead bytes, on at most three cache lines).
    __builtin_prefetch(m_read);
    __builtin_prefetch(m_read + 64);
    __builtin_prefetch(m_read + kCheckedAhead - 1);
    if (reinterpret_cast<std::uintptr_t>(hdr) % kRecordAlign == 0) return hdr;
    return aligned(hdr, len);
  }
  // Skips the header at `hdr`, whose record can never fit the buffer, and the like ones right
  // behind it; then scans on. Out of line: damage only.
  const char* skipLongRecords(const char* hdr);
  // Notes the damaged header at `hdr`, whose record of `len` bytes is `why`: the first of a
  // stream is named in a line with the stream's name.
  void skipped(const char* hdr, std::size_t len, const char* why);
  // A copy of the whole record at `hdr` (`len` bytes) in aligned storage of this buffer, valid
  // until the next scan; the storage is allocated at the first misaligned record only.
  const char* aligned(const char* hdr, std::size_t len);

  std::function<void(const char*)> m_cb;
  std::unique_ptr<char[]> m_buffer;
  std::unique_ptr<std::uint64_t[]> m_aligned;  // m_size bytes once a record needed them
  std::size_t m_size;
  char* m_read;
  char* m_fill;
  char* m_scan;  // the first window not tested yet, in [read, fill]
  std::uint64_t m_total = 0;  // bytes decompressed into the buffer since the stream began
  std::size_t m_skips = 0;    // damaged headers skipped since the stream began
  std::size_t m_lastLength = 0;    // of the record handed out last
  std::size_t m_lengthBefore = 0;  // of the one before it
  std::int32_t m_lastSecond = 0;   // the seconds of its time_sent (see secondAfter())
  bool m_damaged = false;  // damage was met since the stream began: records are checked
  bool m_atEnd = false;    // the data ends at the fill position (see skipCutRecord())
  bool m_cutNamed = false;  // the stream's cut was said (it is said once)
  std::uint64_t m_taken = 0;  // records handed out since the stream began
  timeval_t m_lastSent;       // the time of the last of them
  bool m_testMtype;
  const char* m_overflowText;
  const std::string* m_name = nullptr;
  RecordExpectation m_expect;  // asked only once damage was met
};

}  // namespace detail
}  // namespace qn
