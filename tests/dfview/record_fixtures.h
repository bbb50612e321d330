// Small helpers of the data-file tests: a temporary directory, records with recognisable bodies,
// draining a viewer, and running the real gzip / zstd / tar tools.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "QNBasic/QNMessage.h"
#include "support/temp_dir.h"
#include "tools/datawriter/DataWriter.h"

namespace dfview_test {

using qnbt::test::TempDir;

// A header that passes the record test; the body size is set when the record is added.
inline qn::message_hdr_t header(std::uint32_t seq, std::uint32_t symbol = 1001,
                                qn::mtype_t mtype = qn::MSG_SHFE_QD, int sec = 1700000000) {
  return qn::message_hdr_t(0, symbol, mtype, qn::timeval_t(sec, int(seq % 1000000)), 0, seq);
}

// Body bytes that carry the sequence number and never contain the marker's first byte.
inline std::string body(std::uint32_t seq, std::size_t n) {
  std::string b(n, '\0');
  for (std::size_t i = 0; i < n; ++i) b[i] = char('A' + (seq + i) % 26);
  return b;
}

// The whole record at p (header and body) as bytes.
inline std::string recordBytes(const char* p) {
  qn::message_hdr_t h;
  std::memcpy(&h, p, sizeof(h));
  return std::string(p, sizeof(h) + h.size);
}

inline std::uint32_t seqOf(const std::string& record) {
  qn::message_hdr_t h;
  std::memcpy(&h, record.data(), sizeof(h));
  return h.seq;
}

// Every record the pull interface hands out, copied.
template <typename Viewer>
std::vector<std::string> drain(Viewer& v) {
  std::vector<std::string> out;
  while (const char* p = v.next()) out.push_back(recordBytes(p));
  return out;
}

inline bool haveTool(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

inline int sh(const std::string& command) { return std::system(command.c_str()); }

inline std::string quote(const std::string& s) { return "'" + s + "'"; }

}  // namespace dfview_test
