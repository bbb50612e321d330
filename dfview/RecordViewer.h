// qn::RecordViewer: what the data-file viewers (gzip: qn::ZDataViewer, zstd: qn::ZstdDataViewer)
// offer their owner besides decoding: the records decoded ahead, what the attached stream's
// records look like, the push interface and the fault found. Each viewer owns one, as its base,
// and decodes into its record buffer; next(), run() and name() are the viewer's own.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "dfview/FileFault.h"
#include "dfview/RecordExpectation.h"
#include "dfview/RecordScan.h"

namespace qn {

class RecordViewer {
 public:
  RecordViewer(const RecordViewer&) = delete;
  RecordViewer& operator=(const RecordViewer&) = delete;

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

  // Push interface: the callback gets every record of the stream during the viewer's run().
  void CBRegister(std::function<void(const char*)> cb) { m_records.setCallback(std::move(cb)); }

  // What reading the attached stream has found wrong so far; kNone until an error is thrown or
  // logged. The owner asks it after the stream ends or after an error, to count unreadable files.
  FileFault fault() const { return m_fault; }
  // What the fault was found to be, in words a line about the file can carry: "damaged at byte
  // 1234" (of the compressed data; "... of the decompressed data" where no record could be framed),
  // or the system's reason an open or a read failed ("Is a directory"). Empty where the fault says
  // all (a cut, an empty file). Attaching a stream forgets it with the fault.
  const std::string& finding() const {
    static const std::string kNone;
    return m_finding ? *m_finding : kNone;
  }

 protected:
  // The arguments of the record buffer (its size, or external memory; see detail::RecordBuffer).
  template <typename... BufferArgs>
  explicit RecordViewer(BufferArgs&&... args) : m_records(std::forward<BufferArgs>(args)...) {}
  ~RecordViewer() = default;

  void setFault(FileFault fault) { m_fault = fault; }
  void setFault(FileFault fault, std::string finding) {
    m_fault = fault;
    if (m_finding) {
      *m_finding = std::move(finding);
    } else if (!finding.empty()) {
      m_finding.reset(new std::string(std::move(finding)));
    }
  }
  // Decoding stopped at an error that named no fault of its own: the record buffer found no whole
  // record where it reads (a size field longer than the buffer holds).
  void stoppedAtDamage() {
    if (m_fault != FileFault::kNone) return;
    setFault(FileFault::kDamaged,
             "damaged at byte " + std::to_string(m_records.readOffset()) + " of the decompressed data");
  }

  detail::RecordBuffer m_records;
  FileFault m_fault = FileFault::kNone;
  // Out of line: the viewer's own bytes lie where every record reads.
  std::unique_ptr<std::string> m_finding;
};

}  // namespace qn
