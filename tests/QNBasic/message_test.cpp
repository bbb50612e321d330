/*
 * Checks the 40-byte message header as raw bytes, the setHeader overloads and text form that work
 * on it, and CompactMsg, which puts a body right after a header. Words are read back byte by byte
 * in little-endian order, which fixes the layout: source, symbol, mtype, reserved, time seconds,
 * time microseconds, size, seq, then the word 0x01020304 and a zero word. FixedClock pins now() so
 * the overloads that stamp the current time can be compared exactly. sample_body stands in for a
 * catalogue body, whose kMType CompactMsg copies into its header.
 */
#include "QNBasic/QNMessage.h"

#include <cstring>
#include <sstream>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

namespace qn {
namespace {

// bytesOf and the memcpy round trips below are valid only because the header is trivially
// copyable.
static_assert(std::is_trivially_copyable<message_hdr_t>::value,
              "headers are copied as raw bytes");

// A body struct as the message catalogue declares them.
struct sample_body {
  // CompactMsg takes the header's mtype from this constant, as the test at the end expects.
  static constexpr mtype_t kMType = MSG_OMS_CANCEL;
  uint32_t a;
  double b;
  char text[12];
};

// Installs a fixed time as now() for the length of a test.
class FixedClock {
 public:
  // The lambda holds its own copy of t; the destructor installs an empty provider so the fixed
  // time does not outlive the test.
  explicit FixedClock(const timeval_t& t) {
    timeval_t::set_provider([t] { return t; });
  }
  ~FixedClock() { timeval_t::set_provider({}); }
};

std::vector<unsigned char> bytesOf(const message_hdr_t& h) {
  std::vector<unsigned char> b(sizeof h);
  std::memcpy(b.data(), &h, sizeof h);
  return b;
}

// Builds the word from bytes in little-endian order whatever the host order, so the layout checks
// stay the same on every machine.
uint32_t u32At(const std::vector<unsigned char>& b, size_t off) {
  return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 |
         uint32_t(b[off + 3]) << 24;
}

TEST(MessageHeader, ConstructorWritesTheFramingLayout) {
  // The arguments are source 7, symbol 0x50000001, mtype, time, size 96 and seq 3, which land at
  // offsets 0, 4, 8, 16–23, 24 and 28; MSG_TIMEOUT reads back as 5.
  const message_hdr_t h(7, 0x50000001, MSG_TIMEOUT, timeval_t(12, 5, 0), 96, 3);
  const auto b = bytesOf(h);
  ASSERT_EQ(b.size(), 40u);
  EXPECT_EQ(u32At(b, 0), 7u);
  EXPECT_EQ(u32At(b, 4), 0x50000001u);
  EXPECT_EQ(u32At(b, 8), 5u);
  EXPECT_EQ(u32At(b, 12), 0u);
  EXPECT_EQ(u32At(b, 16), 12u);                 // seconds
  // Only the low 20 bits of the second time word are checked.
  EXPECT_EQ(u32At(b, 20) & 0xFFFFF, 5u);        // microseconds
  EXPECT_EQ(u32At(b, 24), 96u);
  EXPECT_EQ(u32At(b, 28), 3u);
  // These are the bytes of the word 0x01020304 in little-endian order, followed by the zero word.
  const unsigned char marker[8] = {4, 3, 2, 1, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(&b[32], marker, 8), 0);
}

// A default-built header still carries the zero reserved word, the marker word and the trailing
// zero.
TEST(MessageHeader, BlankHeaderStillFrames) {
  const auto b = bytesOf(message_hdr_t());
  EXPECT_EQ(u32At(b, 12), 0u);
  EXPECT_EQ(u32At(b, 32), 0x01020304u);
  EXPECT_EQ(u32At(b, 36), 0u);
}

TEST(MessageHeader, SetHeaderKeepsSourceAndSeqAndRewritesTheFixedWords) {
  message_hdr_t h(9, 1, MSG_ALL, timeval_t(1), 0, 42);
  // Both fixed words are spoiled first so the test can see setHeader rewrite them.
  h.reserved = 0xFFFFFFFF;
  h.magic = 0;
  setHeader(h, timeval_t(100, 7, 0), MSG_OMS_FILL_NEW, 376, 55);
  EXPECT_EQ(h.source, 9u);
  EXPECT_EQ(h.seq, 42u);
  EXPECT_EQ(h.mtype, MSG_OMS_FILL_NEW);
  EXPECT_EQ(h.size, 376u);
  EXPECT_EQ(h.symbol, 55u);
  EXPECT_EQ(h.reserved, 0u);
  EXPECT_EQ(h.magic, 0x01020304u);
  EXPECT_EQ(h.time_sent, timeval_t(100, 7, 0));
}

TEST(MessageHeader, SetHeaderWithoutTimeStampsNow) {
  const FixedClock clock(timeval_t(1700000000, 250000, 0));
  message_hdr_t h(3, 0, MSG_NONE, timeval_t(1), 0, 4);
  setHeader(h, MSG_TIMEOUT, 8, 2);
  EXPECT_EQ(h.time_sent, timeval_t(1700000000, 250000, 0));
  EXPECT_EQ(h.mtype, MSG_TIMEOUT);

  // The raw-record form works on the header at the front of a byte buffer.
  alignas(8) unsigned char record[40 + 8] = {};
  std::memset(record, 0xAB, sizeof record);
  setHeader(static_cast<void*>(record), MSG_OMS_CANCEL, 8, 77);
  message_hdr_t r;
  std::memcpy(&r, record, sizeof r);
  EXPECT_EQ(r.mtype, MSG_OMS_CANCEL);
  EXPECT_EQ(r.size, 8u);
  EXPECT_EQ(r.symbol, 77u);
  EXPECT_EQ(r.reserved, 0u);
  EXPECT_EQ(r.magic, 0x01020304u);
  EXPECT_EQ(r.time_sent, timeval_t(1700000000, 250000, 0));
  EXPECT_EQ(r.source, 0xABABABABu);  // untouched
  EXPECT_EQ(record[40], 0xAB);       // the body is not the header's business
}

// Symbol 0 prints as SYM_UNKNOWN, and mtype 2, which has no name, prints as "UNKNOWN MTYPE". The
// microsecond part is zero-padded to six digits, so 5 µs gives "12.000005".
TEST(MessageHeader, TextFormShowsTimeSourceSymbolTypeAndSeq) {
  const struct {
    message_hdr_t hdr;
    const char* text;
  } cases[] = {
      {message_hdr_t(0, 0, MSG_TIMEOUT, timeval_t(12, 5, 7), 16, 0),
       "time_sent:12.000005 source:0 symbol:SYM_UNKNOWN mtype:timeout seq:0"},
      {message_hdr_t(4, (80u << 24) | 600000, static_cast<mtype_t>(2), timeval_t(1), 0, 9),
       "time_sent:1.000000 source:4 symbol:SHSE_600000 mtype:UNKNOWN MTYPE seq:9"},
  };
  for (const auto& c : cases) {
    std::ostringstream os;
    os << c.hdr;
    EXPECT_EQ(os.str(), c.text);
  }
}

// Body offset 40 and the size check leave no padding or extra member between header and body. A
// default-built message takes its time from now(), its size from sizeof(sample_body) and zeroes
// the rest, body included.
TEST(CompactMsg, IsTheHeaderFollowedByTheBody) {
  using Msg = common::CompactMsg<sample_body>;
  static_assert(offsetof(Msg, body) == 40, "body right after the header");
  static_assert(sizeof(Msg) == 40 + sizeof(sample_body), "nothing else");

  const FixedClock clock(timeval_t(1600000000, 1, 0));
  const Msg m;
  EXPECT_EQ(m.hdr.source, 0u);
  EXPECT_EQ(m.hdr.symbol, 0u);
  EXPECT_EQ(m.hdr.mtype, MSG_OMS_CANCEL);
  EXPECT_EQ(m.hdr.reserved, 0u);
  EXPECT_EQ(m.hdr.time_sent, timeval_t(1600000000, 1, 0));
  EXPECT_EQ(m.hdr.size, sizeof(sample_body));
  EXPECT_EQ(m.hdr.seq, 0u);
  EXPECT_EQ(m.hdr.magic, 0x01020304u);
  EXPECT_EQ(m.body.a, 0u);
  EXPECT_EQ(m.body.b, 0.0);
  EXPECT_EQ(m.body.text[0], '\0');

  // Its address is the address of the whole record.
  const char* raw = reinterpret_cast<const char*>(&m);
  message_hdr_t h;
  std::memcpy(&h, raw, sizeof h);
  EXPECT_EQ(h.mtype, MSG_OMS_CANCEL);
  EXPECT_EQ(raw + 40, reinterpret_cast<const char*>(&m.body));

  // Copied by plain assignment.
  Msg copy;
  copy = m;
  EXPECT_EQ(std::memcmp(&copy.hdr, &m.hdr, sizeof(message_hdr_t)), 0);
}

}  // namespace
}  // namespace qn
