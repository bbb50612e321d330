// The record scan over memory its owner fills: a window is tested once, so that a long damaged
// stretch decoded block by block costs time in proportion to its length.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dfview/RecordScan.h"
#include "record_fixtures.h"

namespace {

using qn::detail::RecordBuffer;

void putRecord(std::vector<char>& mem, std::size_t at, std::uint32_t seq) {
  qn::message_hdr_t h = dfview_test::header(seq);
  h.size = 20;
  std::memcpy(&mem[at], &h, sizeof(h));
  std::memset(&mem[at + sizeof(h)], 'b', 20);
}

// What the records of the fixtures' stream look like: symbol 1001, seconds around 1700000000.
qn::RecordExpectation ownStream() {
  qn::RecordExpectation e;
  e.symbol = 1001;
  e.firstSecond = 1700000000 - 3600;
  e.lastSecond = 1700000000 + 3600;
  e.outOfPlaceSeconds = 60;
  return e;
}

struct ResumeCase {
  const char* name;
  std::size_t before;  // a record placed before the first scan (0: none)
  std::size_t after;   // a record written after the first scan, into bytes it has tested (0: none)
  std::size_t found;   // where the second scan finds its record
};

TEST(RecordScan, ScanResumesBehindTheWindowsItTested) {
  // The first scan sees 1000 bytes: it tests the windows at 0..960, not the 39 behind them.
  const std::vector<ResumeCase> cases = {
      {"a header cut by the fill position is found once whole", 961, 0, 961},
      {"the last untested window is found", 999 - 39 + 39, 0, 999},
      {"tested bytes are not tested again", 0, 100, 1200},
  };
  for (const ResumeCase& c : cases) {
    std::vector<char> mem(4096, 'x');
    if (c.before) putRecord(mem, c.before, 1);
    RecordBuffer b(RecordBuffer::External{}, mem.size(), true, "overflow");
    b.restart(mem.data());
    b.filled(1000);
    EXPECT_EQ(b.scan(), nullptr) << c.name;
    if (c.after) putRecord(mem, c.after, 2);
    putRecord(mem, 1200, 3);
    b.filled(1400 - 1000);
    // A record at an odd position comes out as an aligned copy: compare what it holds.
    const char* rec = b.scan();
    ASSERT_NE(rec, nullptr) << c.name;
    EXPECT_EQ(std::string(rec, 60), std::string(mem.data() + c.found, 60)) << c.name;
  }
}

// peek() shows the record scan() hands out next only when it is buffered whole (past damage in
// front of it), and changes nothing: the record handed out last stays where it is. Past damage a
// record also waits for the 40 bytes behind it (they tell whether it runs over another).
TEST(RecordScan, PeekShowsTheNextWholeRecordAndChangesNothing) {
  std::vector<char> mem(4096, 'x');
  putRecord(mem, 0, 1);
  putRecord(mem, 60 + 13, 2);  // 13 bytes of damage in front of it
  RecordBuffer b(RecordBuffer::External{}, mem.size(), true, "overflow");
  b.restart(mem.data());
  b.filled(60 + 13 + 59);  // the second record is one byte short
  const char* first = b.scan();
  ASSERT_EQ(first, mem.data());
  EXPECT_EQ(b.peek(), nullptr);
  b.filled(1);
  EXPECT_EQ(b.peek(), nullptr);
  b.filled(40);
  const char* ahead = b.peek();
  ASSERT_EQ(ahead, mem.data() + 73);
  EXPECT_EQ(b.peek(), ahead);
  EXPECT_EQ(dfview_test::recordBytes(first), std::string(mem.data(), 60));
  const char* second = b.scan();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(dfview_test::recordBytes(second), std::string(ahead, 60));
  EXPECT_EQ(b.peek(), nullptr);
}

// peekAhead() finds the records scan() hands out next, in order, past damage between them, up to
// the first that is not buffered whole or up to how many are asked; it changes nothing.
TEST(RecordScan, PeekAheadFindsWhatScanHandsOutNext) {
  std::vector<char> mem(4096, 'x');
  const std::size_t at[] = {0, 60, 120 + 5, 185 + 13, 258};  // damage of 5 and 13 bytes in between
  for (std::size_t k = 0; k < 5; ++k) putRecord(mem, at[k], std::uint32_t(k + 1));
  RecordBuffer b(RecordBuffer::External{}, mem.size(), true, "overflow");
  b.restart(mem.data());
  b.filled(258 + 59);  // the last record is one byte short
  const char* first = b.scan();
  ASSERT_EQ(first, mem.data());
  const char* ahead[8] = {};
  ASSERT_EQ(b.peekAhead(ahead, 8), 3u);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(ahead[k], mem.data() + at[k + 1]) << k;
  EXPECT_EQ(b.peekAhead(ahead, 2), 2u);
  EXPECT_EQ(b.peekAhead(ahead, 0), 0u);
  EXPECT_EQ(dfview_test::recordBytes(first), std::string(mem.data(), 60));
  b.filled(1);
  // The last one, past damage, waits for the bytes behind it, or for the data's end.
  ASSERT_EQ(b.peekAhead(ahead, 8), 3u);
  EXPECT_FALSE(b.skipCutRecord());  // nothing waits yet: the buffer was not scanned past damage
  ASSERT_EQ(b.peekAhead(ahead, 8), 4u);
  for (std::size_t k = 1; k < 5; ++k) {
    const char* rec = b.scan();
    ASSERT_NE(rec, nullptr) << k;
    EXPECT_EQ(dfview_test::recordBytes(rec), std::string(mem.data() + at[k], 60)) << k;
  }
  EXPECT_EQ(b.peekAhead(ahead, 8), 0u);
}

// plainAhead() says yes only where peekAhead() would find the same records back to back and
// every one passes the test: a record not yet whole, damage in front of one, a record that fails
// the test or a stream that met damage before all say no.
TEST(RecordScan, PlainAheadOnlyForWholeRecordsBackToBack) {
  struct Case {
    const char* name;
    std::size_t gap;          // bytes of damage in front of the third record
    std::size_t fill;         // bytes decoded
    std::size_t max;          // records asked for after the first
    std::uint32_t failSeq;    // the test fails the record of this sequence number (0: none)
    bool damagedBefore;       // damage met before the first record
    bool plain;
  };
  const std::vector<Case> cases = {
    {"four whole records", 0, 300, 4, 0, false, true},
    {"fewer asked than there are", 0, 300, 2, 0, false, true},
    {"none asked", 0, 300, 0, 0, false, true},
    {"the last not yet whole", 0, 299, 4, 0, false, false},
    {"more asked than are decoded", 0, 300, 5, 0, false, false},
    {"damage in front of one", 7, 307, 4, 0, false, false},
    {"damage in front of one past those asked", 7, 307, 1, 0, false, true},
    {"one fails the test", 0, 300, 4, 4, false, false},
    {"the stream met damage before", 0, 300 + 3, 4, 0, true, false},
  };
  for (const Case& c : cases) {
    std::vector<char> mem(4096, 'x');
    const std::size_t lead = c.damagedBefore ? 3 : 0;
    std::size_t at = lead;
    for (std::uint32_t seq = 1; seq <= 5; ++seq) {
      if (seq == 3) at += c.gap;
      putRecord(mem, at, seq);
      at += 60;
    }
    RecordBuffer b(RecordBuffer::External{}, mem.size(), true, "overflow");
    b.restart(mem.data());
    b.filled(c.fill);
    ASSERT_NE(b.scan(), nullptr) << c.name;
    const auto test = [&c](const char* r) {
      qn::message_hdr_t h;
      std::memcpy(&h, r, sizeof(h));
      return h.seq != c.failSeq;
    };
    EXPECT_EQ(b.plainAhead(c.max, test), c.plain) << c.name;
    if (c.plain) {
      // Then peekAhead() finds exactly those records, back to back.
      const char* ahead[8] = {};
      ASSERT_EQ(b.peekAhead(ahead, c.max), c.max) << c.name;
      for (std::size_t k = 0; k < c.max; ++k) EXPECT_EQ(ahead[k], mem.data() + lead + 60 * (k + 1)) << c.name;
    }
  }
}

TEST(RecordScan, DamageLongerThanTheBufferStillOverflows) {
  std::vector<char> mem(4096, 'x');
  RecordBuffer b(RecordBuffer::External{}, 1024, true, "overflow");
  b.restart(mem.data());
  for (int i = 0; i < 3; ++i) {
    b.filled(256);
    EXPECT_EQ(b.scan(), nullptr);
  }
  b.filled(256);
  EXPECT_THROW(b.scan(), std::runtime_error);
  EXPECT_EQ(b.pending(), 1024u);
  EXPECT_THROW(b.checkPending(), std::runtime_error);
}

// The limit holds for the bytes in front of a record, however much has been decoded behind
// them at once: an owner that decodes a whole file ahead finds the same damage as one that
// decodes it a piece at a time.
TEST(RecordScan, StretchInFrontOfARecordOverflowsFromTheBufferSizeOn) {
  struct Case {
    std::size_t junk;
    bool overflows;
  };
  for (const Case c : {Case{1016, false}, Case{1024, true}, Case{2000, true}}) {
    std::vector<char> mem(4096, 'x');
    putRecord(mem, c.junk, 1);
    RecordBuffer b(RecordBuffer::External{}, 1024, true, "overflow");
    b.restart(mem.data());
    b.filled(c.junk + 200);
    if (c.overflows) {
      EXPECT_THROW(b.scan(), std::runtime_error) << c.junk;
    } else {
      EXPECT_NE(b.scan(), nullptr) << c.junk;
    }
  }
}

}  // namespace

namespace {

// Header after header whose records could never fit the buffer (a damaged stretch of them):
// every one is skipped, the record behind them is handed out, and peekAhead() sees what scan()
// hands out.
TEST(RecordScan, HeadersOfRecordsLongerThanTheBufferAreSkipped) {
  std::vector<char> mem(32768, 'x');
  const std::size_t headers = 600;
  for (std::size_t k = 0; k < headers; ++k) {
    qn::message_hdr_t h = dfview_test::header(std::uint32_t(k));
    h.size = 1u << 20;
    std::memcpy(&mem[k * sizeof(h)], &h, sizeof(h));
  }
  const std::size_t good = headers * sizeof(qn::message_hdr_t);
  putRecord(mem, good, 7);
  RecordBuffer b(RecordBuffer::External{}, 65536, true, "overflow");
  b.restart(mem.data());
  b.filled(good + 60 + 40);  // and the bytes behind it, which show it runs over no header
  const char* ahead[2] = {};
  ASSERT_EQ(b.peekAhead(ahead, 2), 1u);
  EXPECT_EQ(ahead[0], mem.data() + good);
  testing::internal::CaptureStderr();
  const char* rec = b.scan();
  const std::string lines = testing::internal::GetCapturedStderr();
  ASSERT_EQ(rec, mem.data() + good);
  EXPECT_TRUE(b.skippedDamage());
  EXPECT_EQ(b.scan(), nullptr);
  EXPECT_NE(lines.find("skipped a damaged record header at byte 0 of the decompressed data of the attached stream"),
            std::string::npos)
      << lines;
}

// A header found in damaged bytes whose record runs over the header of a sound record behind it:
// the sound record (whose end is a header) is the stream's, the other is skipped with a line;
// scan() and peekAhead() agree.
TEST(RecordScan, AHeaderInDamagedBytesRunningOverASoundOneIsSkipped) {
  std::vector<char> mem(4096, 'x');
  putRecord(mem, 0, 1);
  // 7 bytes of damage, then a header whose record would end at 167 ...
  qn::message_hdr_t h = dfview_test::header(2);
  h.size = 60;
  std::memcpy(&mem[67], &h, sizeof(h));
  putRecord(mem, 112, 3);  // ... over the header of this one
  putRecord(mem, 172, 4);
  RecordBuffer b(RecordBuffer::External{}, mem.size(), true, "overflow");
  b.restart(mem.data());
  b.filled(272);
  ASSERT_EQ(b.scan(), mem.data());
  const char* ahead[4] = {};
  ASSERT_EQ(b.peekAhead(ahead, 4), 2u);
  EXPECT_EQ(ahead[0], mem.data() + 112);
  EXPECT_EQ(ahead[1], mem.data() + 172);
  testing::internal::CaptureStderr();
  const char* second = b.scan();
  const std::string lines = testing::internal::GetCapturedStderr();
  ASSERT_EQ(second, mem.data() + 112);
  EXPECT_NE(lines.find("skipped a damaged record header at byte 67 of the decompressed data of the attached stream: "
                       "its record of 100 bytes is running over the header of a record behind it"),
            std::string::npos)
      << lines;
  const char* third = b.scan();
  ASSERT_NE(third, nullptr);  // an aligned copy of it
  EXPECT_EQ(dfview_test::recordBytes(third), std::string(mem.data() + 172, 60));
  EXPECT_EQ(b.scan(), nullptr);
}

// The first damage of a stream may be a damaged size field, with no bytes in front of its header:
// a record longer than the one before it, framing the sound record behind it. Told the stream's
// symbol and seconds, the scan takes the inner header whose record belongs to the stream and
// skips the longer one with a line, as it does past damage; scan() and peekAhead() agree. Told
// nothing, it takes the longer record whole and leaves it to the reader.
TEST(RecordScan, ALongerRecordRunningOverASoundOneIsSkippedAtTheFirstDamage) {
  for (const bool told : {true, false}) {
    SCOPED_TRACE(told ? "told" : "nothing told");
    std::vector<char> mem(4096, 'x');
    putRecord(mem, 0, 1);
    putRecord(mem, 60, 2);
    putRecord(mem, 120, 3);
    qn::message_hdr_t h;
    std::memcpy(&h, &mem[60], sizeof(h));
    h.size = 20 + 60;  // its own body and the whole record behind it
    std::memcpy(&mem[60], &h, sizeof(h));
    putRecord(mem, 180, 4);
    putRecord(mem, 240, 5);
    RecordBuffer b(RecordBuffer::External{}, mem.size(), true, "overflow");
    b.restart(mem.data());
    if (told) b.expect(ownStream());
    b.filled(300);
    ASSERT_EQ(b.scan(), mem.data());
    // Not plain where the longer record is skipped: what is ahead is peekAhead()'s to tell.
    EXPECT_EQ(b.plainAhead(3, [](const char*) { return true; }), !told);
    const char* ahead[4] = {};
    ASSERT_GE(b.peekAhead(ahead, 4), 2u);
    EXPECT_EQ(ahead[0], mem.data() + (told ? 120 : 60));
    EXPECT_EQ(ahead[1], mem.data() + 180);
    testing::internal::CaptureStderr();
    const char* second = b.scan();
    const std::string lines = testing::internal::GetCapturedStderr();
    // A record at a misaligned position comes out as an aligned copy: compare what it holds.
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(dfview_test::recordBytes(second), dfview_test::recordBytes(ahead[0]));
    if (told) {
      EXPECT_NE(lines.find("skipped a damaged record header at byte 60 of the decompressed data of the attached "
                           "stream: its record of 120 bytes is running over the header of a record behind it"),
                std::string::npos)
          << lines;
    } else {
      EXPECT_EQ(lines, "");
    }
    const char* third = b.scan();
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(dfview_test::recordBytes(third), std::string(mem.data() + 180, 60));
  }
}

// A stream whose records of two lengths take turns (a trade's 72 bytes, an order's 120), told its
// symbol and seconds. A longer record is checked where a record as long as one of the two before
// it would end: a sound stream is taken whole; an order whose damaged size runs over the trade
// behind it is skipped with a line, whether that length is the last one or the one before;
// scan() and peekAhead() agree.
TEST(RecordScan, ALongerRecordAmongRecordsOfTwoLengthsIsCheckedWhereARecentLengthWouldEnd) {
  const std::size_t kTrade = 72, kOrder = 120;
  struct Case {
    const char* name;
    std::vector<std::size_t> lengths;  // of the records as written
    int damaged;                       // the record whose size runs over the one behind it (-1: none)
  };
  const std::vector<Case> cases = {
      {"sound", {kOrder, kTrade, kOrder, kTrade, kTrade, kOrder, kOrder}, -1},
      {"the order's length one before", {kOrder, kTrade, kOrder, kTrade, kOrder}, 2},
      {"the order's length the last one", {kTrade, kOrder, kOrder, kTrade, kOrder}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> mem(4096, 'x');
    std::vector<std::size_t> at;
    std::size_t end = 0;
    for (std::size_t i = 0; i < c.lengths.size(); ++i) {
      qn::message_hdr_t h = dfview_test::header(std::uint32_t(i + 1));
      h.size = std::uint32_t(c.lengths[i] - sizeof(h));
      if (int(i) == c.damaged) h.size += std::uint32_t(c.lengths[i + 1]);  // its own body and the record behind it
      std::memcpy(&mem[end], &h, sizeof(h));
      const std::string b = dfview_test::body(std::uint32_t(i + 1), c.lengths[i] - sizeof(h));
      std::memcpy(&mem[end + sizeof(h)], b.data(), b.size());
      at.push_back(end);
      end += c.lengths[i];
    }
    RecordBuffer b(RecordBuffer::External{}, mem.size(), true, "overflow");
    b.restart(mem.data());
    b.expect(ownStream());
    // Past the damage a record waits for the 40 bytes behind it: bytes that begin no record follow.
    b.filled(end + 40);
    // The records handed out: every one but the damaged.
    std::vector<std::size_t> expected;
    for (std::size_t i = 0; i < at.size(); ++i) {
      if (int(i) != c.damaged) expected.push_back(i);
    }
    const char* ahead[8] = {};
    ASSERT_GE(b.peekAhead(ahead, 8), expected.size());
    testing::internal::CaptureStderr();
    for (std::size_t k = 0; k < expected.size(); ++k) {
      const char* rec = b.scan();
      ASSERT_NE(rec, nullptr) << "record " << expected[k];
      EXPECT_EQ(dfview_test::recordBytes(rec), std::string(mem.data() + at[expected[k]], c.lengths[expected[k]]))
          << "record " << expected[k];
      EXPECT_EQ(ahead[k], mem.data() + at[expected[k]]) << "record " << expected[k];
    }
    EXPECT_EQ(b.scan(), nullptr);
    const std::string lines = testing::internal::GetCapturedStderr();
    if (c.damaged < 0) {
      EXPECT_EQ(lines, "");
    } else {
      EXPECT_NE(lines.find("skipped a damaged record header at byte " + std::to_string(at[c.damaged]) +
                           " of the decompressed data of the attached stream: its record of " +
                           std::to_string(kOrder + kTrade) + " bytes is running over the header of a record behind it"),
                std::string::npos)
          << lines;
    }
  }
}

}  // namespace
