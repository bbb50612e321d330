// The gzip and zstd viewers over the same record streams: what each hands out, what it logs,
// and what it throws, for well-formed and damaged files.
#include <gtest/gtest.h>

#include <dlfcn.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_frameHeaderSize, to walk a frame's blocks
#include <zstd.h>
#include <zlib.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dfview/MirrorRing.h"
#include "dfview/DataFileViewer.h"
#include "dfview/TarReader.h"
#include "dfview/ZstdDataViewer.h"
#include "support/log_lines.h"
#include "support/programs.h"
#include "record_fixtures.h"

namespace dw = qn::datawriter;
using namespace dfview_test;

namespace {

enum class Codec { Gzip, Zstd };

std::string codecName(Codec c) { return c == Codec::Gzip ? "Gzip" : "Zstd"; }

std::string compress(Codec c, const std::string& raw) {
  return c == Codec::Gzip ? dw::gzipBytes(raw) : dw::zstdBytes(raw);
}

// A record stream with the records a viewer must hand out.
struct Stream {
  dw::RecordStream raw;
  std::vector<std::string> expected;

  Stream& good(const qn::message_hdr_t& h, std::size_t n) {
    dw::RecordStream one;
    one.add(h, body(h.seq, n));
    raw.addRaw(one.bytes());
    expected.push_back(one.bytes());
    return *this;
  }
  Stream& bad(const qn::message_hdr_t& h, std::size_t n) {
    raw.add(h, body(h.seq, n));
    return *this;
  }
};

// What reading a whole file gave: the records, the log texts, the exception text.
struct Outcome {
  std::vector<std::string> records;
  std::vector<std::string> info;
  std::vector<std::string> errors;
  std::string thrown;
  int misaligned = 0;  // records handed out at an address their header cannot be read from
  qn::FileFault fault = qn::FileFault::kNone;
};

// The pull interface (next() until null) or the push interface (a callback during run()).
enum class Mode { Pull, Push };

template <typename Viewer>
Outcome read(Viewer& v, Mode mode = Mode::Pull) {
  Outcome o;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const auto take = [&o](const char* p) {
    if (reinterpret_cast<std::uintptr_t>(p) % alignof(qn::message_hdr_t) != 0) ++o.misaligned;
    o.records.push_back(recordBytes(p));
  };
  try {
    if (mode == Mode::Pull) {
      while (const char* p = v.next()) take(p);
    } else {
      v.CBRegister(take);
      v.run();
    }
  } catch (const std::exception& e) {
    o.thrown = e.what();
  }
  o.errors = qnbt::test::logTexts(testing::internal::GetCapturedStderr());
  o.fault = v.fault();
  o.info = qnbt::test::logTexts(testing::internal::GetCapturedStdout());
  return o;
}

template <typename Viewer>
Outcome pull(Viewer& v) {
  return read(v, Mode::Pull);
}

// The file's path in the information lines becomes "<file>", so that tables can spell them.
Outcome readFile(Codec c, const std::string& path, Mode mode = Mode::Pull) {
  Outcome o;
  if (c == Codec::Gzip) {
    qn::DataFileViewer v(true);
    v.open(path);
    o = read(v, mode);
  } else {
    qn::ZstdDataFileViewer v;
    EXPECT_TRUE(v.open(path));
    o = read(v, mode);
  }
  for (std::vector<std::string>* lines : {&o.info, &o.errors}) {
    for (std::string& line : *lines) {
      for (std::string::size_type at; (at = line.find(path)) != std::string::npos;) {
        line.replace(at, path.size(), "<file>");
      }
    }
  }
  return o;
}

Outcome readBytes(Codec c, const std::string& compressed, Mode mode = Mode::Pull) {
  TempDir dir("dfview");
  const std::string path = dir.file("day.bin");
  dw::writeFile(path, compressed);
  return readFile(c, path, mode);
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The line of a file read by readFile, which names it, that is cut: `where` it ends, `decoded`
// bytes decoded, `records` whole records handed out, the last of them with sequence number `last`
// (the records of these tests are stamped 1700000000 s and their sequence number in us).
std::string cutLine(const std::string& where, std::size_t decoded, std::size_t records, std::uint32_t last,
                    const std::string& tail = "the rest of the file is missing") {
  char micros[16];
  std::snprintf(micros, sizeof micros, ".%06u", last % 1000000);
  const std::string stamped =
      records == 0 ? "no whole record"
                   : std::to_string(records) + " whole record(s), the last stamped " +
                         qn::timeval_t(1700000000).strftime("%Y-%m-%d %H:%M:%S") + micros;
  return "data file <file> is cut: " + where + "; " + std::to_string(decoded) + " byte(s) were decoded, " + stamped +
         "; " + tail;
}

// The line of a file whose decompressed data ends `left` bytes into a record.
std::string insideARecord(std::size_t left, std::size_t decoded, std::size_t records, std::uint32_t last) {
  return cutLine("its decompressed data ends inside a record, " + std::to_string(left) + " byte(s) of which are there",
                 decoded, records, last);
}

// The line of a file whose decompressed data ends cleanly `left` bytes after its last whole record,
// none of which begins a record: nothing is known to be missing.
std::string afterTheLastRecord(std::size_t left, std::size_t decoded, std::size_t records, std::uint32_t last) {
  return cutLine(std::to_string(left) + " byte(s) after the last whole record, with no record header in them", decoded,
                 records, last, "the compressed data ends cleanly behind them");
}

// ---- One table of record streams, read by both families.

struct StreamCase {
  const char* name;
  std::function<Stream()> build;
  std::vector<std::string> info;  // expected information lines
  std::string thrown;             // expected end of the exception text; "" for none
  // The start of the one error line expected, the file named "<file>"; "" for no error line.
  std::string error = "";
};

qn::message_hdr_t damaged(std::uint32_t seq, const std::function<void(qn::message_hdr_t&)>& f) {
  qn::message_hdr_t h = header(seq);
  f(h);
  return h;
}

// A header of record `seq` whose size field says `size`, whatever body follows it.
std::string sizedHeader(std::uint32_t seq, std::uint32_t size) {
  qn::message_hdr_t h = header(seq);
  h.size = size;
  return std::string(reinterpret_cast<const char*>(&h), sizeof(h));
}

std::string wrappingSizeHeader() {
  qn::message_hdr_t h = header(2);
  h.size = 0xFFFFFFF0u;  // 40 + size wraps to 24 in 32 bits
  return std::string(reinterpret_cast<const char*>(&h), sizeof(h));
}

const std::vector<StreamCase>& streamCases() {
  static const std::vector<StreamCase> cases = {
      {"ValidRecordsComeOutInOrder",
       [] {
         Stream s;
         for (std::uint32_t i = 0; i < 50; ++i) s.good(header(i), (i * 37) % 300);
         return s;
       },
       {},
       ""},
      {"GarbageBetweenRecordsIsSkipped",
       [] {
         Stream s;
         s.good(header(1), 10);
         s.raw.garbage(33, 7);
         s.good(header(2), 0);
         s.raw.garbage(1, 9);
         s.good(header(3), 100);
         return s;
       },
       {},
       ""},
      {"RecordsBehindDamageOfOddLengthComeOutAligned",
       [] {
         Stream s;
         for (std::uint32_t i = 0; i < 40; ++i) {
           s.good(header(i), 8 * (i % 5));
           s.raw.garbage(1 + i % 7, i);
         }
         s.good(header(40), 16);
         return s;
       },
       {},
       ""},
      {"HeadersFailingTheTestAreSkipped",
       [] {
         Stream s;
         s.good(header(1), 20);
         s.bad(header(2, 50), 20);                // symbol 3..99 never names a symbol
         s.good(header(3, 2), 20);                // symbol 2 passes
         s.good(header(4, 100), 20);              // symbol 100 passes
         s.bad(header(5, 1001, qn::MSG_SHFE_QD, 0), 20);  // time 0
         s.bad(damaged(6, [](qn::message_hdr_t& h) { h.reserved = 7; }), 20);
         s.bad(damaged(7, [](qn::message_hdr_t& h) { h.magic = 0x01020305; }), 20);
         s.good(damaged(8, [](qn::message_hdr_t& h) { h.magic |= 0xFFFF00000000ull; }), 20);
         s.bad(header(9, 1001, qn::mtype_t(0)), 20);
         s.bad(header(10, 1001, qn::mtype_t(1)), 20);
         s.good(header(11, 1001, qn::mtype_t(2)), 20);  // any type but 0 and 1
         return s;
       },
       {},
       ""},
      // Data that ends inside a record is cut: the records before it are handed out, and one
      // error line names the cut (an information line only, before).
      {"RecordCutAtTheEndIsACut",
       [] {
         Stream s;
         s.good(header(1), 30);
         s.good(header(2), 30);
         s.bad(header(3), 30);
         s.raw.truncate(10);
         return s;
       },
       {},
       "",
       insideARecord(60, 200, 2, 2)},
      {"TrailingBytesWithoutHeaderAreACut",
       [] {
         Stream s;
         s.good(header(1), 30);
         s.raw.garbage(20);
         return s;
       },
       {},
       "",
       afterTheLastRecord(20, 90, 1, 1)},
      {"DamageWithALargeSizeFieldAtTheEndIsACut",
       [] {
         Stream s;
         for (std::uint32_t i = 0; i < 3; ++i) s.good(header(i), 30);
         s.raw.addRaw(std::string(100, '\x5a'));
         return s;
       },
       {},
       "",
       afterTheLastRecord(100, 310, 3, 2)},
      {"GoodRecordsBehindDamageAreAllDelivered",
       [] {
         Stream s;
         s.good(header(1), 30);
         s.raw.addRaw(std::string(100, '\x5a'));
         for (std::uint32_t i = 2; i < 20002; ++i) s.good(header(i), 20 + i % 90);
         return s;
       },
       {},
       ""},
      {"EmptyStreamGivesNothingAndNoLine", [] { return Stream(); }, {}, ""},
      // A header whose record could never fit the buffer has a damaged size field: it is skipped
      // with a line, and the records behind it are read on.
      {"SizeThatWrapsIn32BitsIsSkipped",
       [] {
         Stream s;
         s.good(header(1), 30);
         s.raw.addRaw(wrappingSizeHeader());
         s.raw.garbage(200);
         s.good(header(3), 30);
         return s;
       },
       {},
       "",
       "skipped a damaged record header at byte 70 of the decompressed data of <file>: its record of "},
      // A header whose record runs past the end of the data, with whole records behind it: they
      // are handed out, and a line names the damage (before, the rest of the file was ignored).
      {"SizeRunningPastTheEndIsSkipped",
       [] {
         Stream s;
         s.good(header(1), 30);
         s.raw.addRaw(sizedHeader(2, 5000) + body(2, 30));
         for (std::uint32_t i = 3; i < 40; ++i) s.good(header(i), 30);
         return s;
       },
       {},
       "",
       "skipped a damaged record header at byte 70 of the decompressed data of <file>: its record of "},
      // More bytes without a whole record than any record may hold: the rest of the file is given
      // up, however much of it the viewer has decoded already.
      // Behind the cut record, a header of a record of another length is as likely damage: the
      // records are read on from the first header of a record as long as the one before the cut.
      {"PastACutRecordOnlyARecordOfTheUsualLengthResumes",
       [] {
         Stream s;
         for (std::uint32_t i = 1; i < 4; ++i) s.good(header(i), 30);
         s.raw.addRaw(sizedHeader(4, 5000) + body(4, 30));
         s.bad(header(5), 10);
         for (std::uint32_t i = 6; i < 20; ++i) s.good(header(i), 30);
         return s;
       },
       {},
       "",
       "skipped a damaged record header at byte 210 of the decompressed data of <file>: its record of "},
      // When the record before the cut one swallowed the next (its size field damaged too), the
      // records are read on from a header of a record as long as the one before that.
      {"PastACutRecordBehindASwallowingOneTheRecordsResume",
       [] {
         Stream s;
         for (std::uint32_t i = 1; i < 4; ++i) s.good(header(i), 30);
         dw::RecordStream five;
         five.add(header(5), body(5, 30));
         const std::string swallowing = sizedHeader(4, 30 + 70) + body(4, 30) + five.bytes();
         s.raw.addRaw(swallowing);
         s.expected.push_back(swallowing);
         s.raw.addRaw(sizedHeader(6, 5000) + body(6, 30));
         for (std::uint32_t i = 7; i < 20; ++i) s.good(header(i), 30);
         return s;
       },
       {},
       "",
       "skipped a damaged record header at byte 350 of the decompressed data of <file>: its record of "},
      // A header in damaged bytes whose record runs over the header of a sound one behind it (the
      // damage copies earlier bytes, headers among them): the sound record is the stream's, the
      // other is skipped with a line.
      {"AHeaderInDamagedBytesRunningOverASoundOneIsSkipped",
       [] {
         Stream s;
         for (std::uint32_t i = 1; i < 3; ++i) s.good(header(i), 30);
         s.raw.garbage(7);
         s.raw.addRaw(sizedHeader(90, 30) + std::string(20, 'z'));  // 10 bytes short of its end
         for (std::uint32_t i = 3; i < 12; ++i) s.good(header(i), 30);
         return s;
       },
       {},
       "",
       "skipped a damaged record header at byte 147 of the decompressed data of <file>: its record of "},
      {"StretchWithoutARecordLongerThanTheBufferIsABufferError",
       [] {
         Stream s;
         for (std::uint32_t i = 0; i < 3; ++i) s.good(header(i), 30);
         s.raw.garbage(1 << 20);
         s.bad(header(3), 30);
         return s;
       },
       {},
       "not enough buffer in m_buffer"},
      {"RecordsSpanningManyChunksComeOutWhole",
       [] {
         Stream s;
         for (std::uint32_t i = 0; i < 12000; ++i) s.good(header(i), (i * 7919) % 1500);
         return s;
       },
       {},
       ""},
  };
  return cases;
}

// Pull and push mode hand out the same records, skip the same damage and end the same way.
class ViewerStreams : public testing::TestWithParam<std::tuple<Codec, Mode, std::size_t>> {};

TEST_P(ViewerStreams, HandOutExactlyTheWholeRecords) {
  const Codec codec = std::get<0>(GetParam());
  const StreamCase& c = streamCases()[std::get<2>(GetParam())];
  const Stream s = c.build();
  const Outcome o = readBytes(codec, compress(codec, s.raw.bytes()), std::get<1>(GetParam()));
  EXPECT_EQ(o.records, s.expected);
  EXPECT_EQ(o.misaligned, 0);
  EXPECT_EQ(o.info, c.info);
  if (c.error.empty()) {
    EXPECT_TRUE(o.errors.empty()) << o.errors.front();
  } else {
    ASSERT_EQ(o.errors.size(), 1u);
    EXPECT_EQ(o.errors[0].rfind(c.error, 0), 0u) << o.errors[0];
  }
  if (c.thrown.empty()) {
    EXPECT_EQ(o.thrown, "");
  } else {
    // The specified text, then the file and where in its decompressed bytes the damage lies.
    EXPECT_NE(o.thrown.find(c.thrown + " in "), std::string::npos) << o.thrown;
    EXPECT_NE(o.thrown.find("/day.bin: damaged at byte "), std::string::npos) << o.thrown;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Both, ViewerStreams,
    testing::Combine(testing::Values(Codec::Gzip, Codec::Zstd), testing::Values(Mode::Pull, Mode::Push),
                     testing::Range<std::size_t>(0, streamCases().size())),
    [](const testing::TestParamInfo<ViewerStreams::ParamType>& info) {
      return codecName(std::get<0>(info.param)) +
             (std::get<1>(info.param) == Mode::Pull ? "_Pull_" : "_Push_") +
             streamCases()[std::get<2>(info.param)].name;
    });

// ---- Both families, one behaviour each.

class Viewers : public testing::TestWithParam<Codec> {};

TEST_P(Viewers, ConcatenatedMembersOrFramesAreReadWhole) {
  Stream a, b;
  for (std::uint32_t i = 0; i < 100; ++i) a.good(header(i), 50);
  for (std::uint32_t i = 100; i < 200; ++i) b.good(header(i), 50);
  const Outcome o =
      readBytes(GetParam(), compress(GetParam(), a.raw.bytes()) + compress(GetParam(), b.raw.bytes()));
  std::vector<std::string> all = a.expected;
  all.insert(all.end(), b.expected.begin(), b.expected.end());
  EXPECT_EQ(o.records, all);
  EXPECT_EQ(o.thrown, "");
}

TEST_P(Viewers, ReadFilesWrittenByTheRealTools) {
  const Codec codec = GetParam();
  const std::string tool = codec == Codec::Gzip ? "gzip" : "zstd";
  QNBT_NEED_PROGRAM(tool);
  TempDir dir("dfview");
  Stream s;
  for (std::uint32_t i = 0; i < 3000; ++i) s.good(header(i), (i * 13) % 700);
  dw::writeFile(dir.file("a.raw"), s.raw.bytes());
  dw::writeFile(dir.file("b.raw"), s.raw.bytes());
  // Two files compressed separately and joined, as `cat a.gz b.gz` does.
  const std::string cmd = tool + " -q -c " + quote(dir.file("a.raw")) + " > " + quote(dir.file("x")) +
                          " && " + tool + " -q -c " + quote(dir.file("b.raw")) + " >> " +
                          quote(dir.file("x"));
  ASSERT_EQ(sh(cmd), 0);
  const Outcome o = readFile(codec, dir.file("x"));
  std::vector<std::string> twice = s.expected;
  twice.insert(twice.end(), s.expected.begin(), s.expected.end());
  EXPECT_EQ(o.records, twice);
  EXPECT_EQ(o.thrown, "");
}

TEST_P(Viewers, CutCompressedFileGivesTheRecordsBeforeTheCut) {
  Stream s;
  for (std::uint32_t i = 0; i < 5000; ++i) s.good(header(i), 80 + i % 50);
  std::string bytes = compress(GetParam(), s.raw.bytes());
  bytes.resize(bytes.size() / 2);
  const Outcome o = readBytes(GetParam(), bytes);
  ASSERT_GT(o.records.size(), 0u);
  ASSERT_LT(o.records.size(), s.expected.size());
  EXPECT_TRUE(std::equal(o.records.begin(), o.records.end(), s.expected.begin()));
  EXPECT_EQ(o.thrown, "");
}

TEST_P(Viewers, UndecodableBytesThrowTheDecoderError) {
  Stream s;
  for (std::uint32_t i = 0; i < 100; ++i) s.good(header(i), 30);
  std::string bytes = compress(GetParam(), s.raw.bytes());
  for (std::size_t i = 20; i < bytes.size() - 20; ++i) bytes[i] = char(0xA5 ^ i);
  const Outcome o = readBytes(GetParam(), bytes);
  const std::string expected = GetParam() == Codec::Gzip ? "] ERROR : inflate error : -3: "
                                                         : "] caught error in zstd! error name is ";
  EXPECT_NE(o.thrown.find(expected), std::string::npos) << o.thrown;
}

TEST_P(Viewers, OneViewerReadsOneFileAfterAnother) {
  TempDir dir("dfview");
  Stream a, b;
  for (std::uint32_t i = 0; i < 300; ++i) a.good(header(i), 40);
  a.raw.garbage(25);  // left over at the end of the first file, dropped by the next open
  for (std::uint32_t i = 300; i < 600; ++i) b.good(header(i), 40);
  dw::writeFile(dir.file("a"), compress(GetParam(), a.raw.bytes()));
  dw::writeFile(dir.file("b"), compress(GetParam(), b.raw.bytes()));
  std::vector<std::vector<std::string>> got;
  if (GetParam() == Codec::Gzip) {
    qn::DataFileViewer v(true);
    v.open(dir.file("a"));
    got.push_back(pull(v).records);
    v.open(dir.file("b"));
    got.push_back(pull(v).records);
  } else {
    qn::ZstdDataFileViewer v;
    ASSERT_TRUE(v.open(dir.file("a")));
    got.push_back(pull(v).records);
    ASSERT_TRUE(v.open(dir.file("b")));
    got.push_back(pull(v).records);
  }
  EXPECT_EQ(got[0], a.expected);
  EXPECT_EQ(got[1], b.expected);
}

// A reader asks whether a file ended inside a record (bytes left over that make none): a sign of
// damage at its end. A file that ends after a whole record did not, nor does one reopened.
TEST_P(Viewers, SayWhetherTheStreamEndedInsideARecord) {
  for (const std::size_t leftover : {std::size_t(0), std::size_t(1), std::size_t(39)}) {
    SCOPED_TRACE(leftover);
    Stream s;
    for (std::uint32_t i = 0; i < 20; ++i) s.good(header(i), 24);
    if (leftover != 0) s.raw.garbage(leftover);
    TempDir dir("dfview");
    dw::writeFile(dir.file("f"), compress(GetParam(), s.raw.bytes()));
    dw::writeFile(dir.file("g"), compress(GetParam(), Stream().raw.bytes()));
    qn::DataFileViewer gz(true);
    qn::ZstdDataFileViewer zs;
    testing::internal::CaptureStderr();
    if (GetParam() == Codec::Gzip) {
      gz.open(dir.file("f"));
      while (gz.next() != nullptr) {
      }
      EXPECT_EQ(gz.endedInsideARecord(), leftover != 0);
      gz.open(dir.file("g"));
      EXPECT_FALSE(gz.endedInsideARecord());
    } else {
      ASSERT_TRUE(zs.open(dir.file("f")));
      while (zs.next() != nullptr) {
      }
      EXPECT_EQ(zs.endedInsideARecord(), leftover != 0);
      ASSERT_TRUE(zs.open(dir.file("g")));
      EXPECT_FALSE(zs.endedInsideARecord());
    }
    testing::internal::GetCapturedStderr();
  }
}

// A cut is named once, however often the end of the stream is asked for (it was an information
// line said again at every call before), and the fault stays until the next open().
// A stream that ends short, or a file of 0 bytes, is named once however often the viewer is
// asked past its end, and keeps its fault for the tally.
TEST_P(Viewers, EndOfACutStreamIsNamedOnce) {
  struct Case {
    const char* name;
    std::function<std::string()> file;  // the bytes of the file
    size_t records;                     // whole records handed out before the end
    std::string line;
    qn::FileFault fault;
  };
  const Codec codec = GetParam();
  const Case cases[] = {
      {"bytes without a record header behind the last record",
       [codec] {
         Stream s;
         s.good(header(1), 10);
         s.raw.garbage(15);
         return compress(codec, s.raw.bytes());
       },
       1, afterTheLastRecord(15, 65, 1, 1), qn::FileFault::kCut},
      {"a record cut short",
       [codec] {
         Stream s;
         s.good(header(1), 10);
         s.bad(header(2), 10);
         s.raw.truncate(10);
         return compress(codec, s.raw.bytes());
       },
       1, insideARecord(40, 90, 1, 1), qn::FileFault::kCut},
      {"a file of 0 bytes", [] { return std::string(); }, 0,
       "data file <file> is empty: it holds 0 bytes, so no record of it is replayed", qn::FileFault::kEmpty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("dfview");
    dw::writeFile(dir.file("f"), c.file());
    qn::DataFileViewer gz(true);
    qn::ZstdDataFileViewer zs;
    std::function<const char*()> next;
    if (codec == Codec::Gzip) {
      gz.open(dir.file("f"));
      next = [&] { return gz.next(); };
    } else {
      ASSERT_TRUE(zs.open(dir.file("f")));
      next = [&] { return zs.next(); };
    }
    testing::internal::CaptureStderr();
    for (size_t k = 0; k < c.records; ++k) EXPECT_NE(next(), nullptr);
    EXPECT_EQ(next(), nullptr);
    EXPECT_EQ(next(), nullptr);
    std::vector<std::string> lines = qnbt::test::logTexts(testing::internal::GetCapturedStderr());
    for (std::string& line : lines) {
      const std::string::size_type at = line.find(dir.file("f"));
      if (at != std::string::npos) line.replace(at, dir.file("f").size(), "<file>");
    }
    EXPECT_EQ(lines, (std::vector<std::string>{c.line}));
    EXPECT_EQ(codec == Codec::Gzip ? gz.fault() : zs.fault(), c.fault);
  }
}

// Past damage, every other header broken: a damaged size field frames a record over the sound one
// behind it, ending at the next broken header. Told the file's symbol and the seconds of its day,
// the viewer takes a header inside such a record whose symbol is the file's and whose time lies in
// the day and in sequence with the record taken before it, wherever that record ends, and skips
// the broken one: the sound records come out, the broken ones do not. An inner header it cannot
// judge so (another symbol, outside the day, more than the allowance before the record taken
// before it, or nothing told) leaves the broken record to the reader, whose bytes it holds.
TEST_P(Viewers, PastDamageARecordThatBelongsIsTakenFromInsideABrokenOne) {
  constexpr int kBase = 1700000000;
  struct Case {
    const char* name;
    bool told;
    std::uint32_t innerSymbol;
    int innerShift;  // of an inner record's second from its own place in the stream
    bool innerTaken;
  };
  const Case cases[] = {
      {"in sequence", true, 1001, 0, true},
      {"within the allowance before the one taken before", true, 1001, -50, true},
      {"more than the allowance before it", true, 1001, -70, false},
      {"another symbol", true, 1002, 0, false},
      {"before the day", true, 1001, -7200, false},
      {"nothing told", false, 1001, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stream s;
    for (std::uint32_t i = 1; i < 4; ++i) s.good(header(i, 1001, qn::MSG_SHFE_QD, kBase + int(i)), 30);
    s.raw.garbage(5);
    s.good(header(4, 1001, qn::MSG_SHFE_QD, kBase + 4), 30);
    for (std::uint32_t i = 5; i < 15; i += 2) {
      qn::message_hdr_t broken = header(i, 1001, qn::MSG_SHFE_QD, kBase + int(i));
      broken.size = 30 + 70;  // its own body and the whole record behind it
      dw::RecordStream inner;
      inner.add(header(i + 1, c.innerSymbol, qn::MSG_SHFE_QD, kBase + int(i) + 1 + c.innerShift), body(i + 1, 30));
      const std::string bytes = std::string(reinterpret_cast<const char*>(&broken), sizeof broken) + body(i, 30);
      s.raw.addRaw(bytes + inner.bytes());
      s.expected.push_back(c.innerTaken ? inner.bytes() : bytes + inner.bytes());
    }
    for (std::uint32_t i = 15; i < 17; ++i) s.good(header(i, 1001, qn::MSG_SHFE_QD, kBase + int(i)), 30);
    qn::RecordExpectation e;
    if (c.told) {
      e.symbol = 1001;
      e.firstSecond = kBase - 3600;
      e.lastSecond = kBase + 3600;
      e.outOfPlaceSeconds = 60;
    }
    const std::string compressed = compress(GetParam(), s.raw.bytes());
    for (const Mode mode : {Mode::Pull, Mode::Push}) {
      std::istringstream in(compressed);
      Outcome o;
      if (GetParam() == Codec::Gzip) {
        qn::ZDataViewer v(true);
        v.open(in);
        v.expect(e);
        o = read(v, mode);
      } else {
        qn::ZstdDataStreamViewer v;
        ASSERT_TRUE(v.open(in));
        v.expect(e);
        o = read(v, mode);
      }
      EXPECT_EQ(o.records, s.expected);
      EXPECT_EQ(o.thrown, "");
    }
  }
}

TEST_P(Viewers, PushModeTestsEveryHeaderAsPullModeDoes) {
  // A header that fails the test, right behind a good record: both modes skip it as damage
  // instead of taking it by the length of the record before it.
  Stream s;
  s.good(header(1), 30);
  s.bad(header(2, 50), 30);
  s.good(header(3), 30);
  const std::string compressed = compress(GetParam(), s.raw.bytes());
  std::vector<std::uint32_t> pulled, pushed;
  for (const auto& r : readBytes(GetParam(), compressed, Mode::Pull).records) pulled.push_back(seqOf(r));
  for (const auto& r : readBytes(GetParam(), compressed, Mode::Push).records) pushed.push_back(seqOf(r));
  EXPECT_EQ(pulled, (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(pushed, (std::vector<std::uint32_t>{1, 3}));
}

TEST_P(Viewers, EmptyCallbackKeepsThePreviousOne) {
  Stream s;
  for (std::uint32_t i = 0; i < 10; ++i) s.good(header(i), 10);
  std::istringstream in(compress(GetParam(), s.raw.bytes()));
  int calls = 0;
  testing::internal::CaptureStderr();
  if (GetParam() == Codec::Gzip) {
    qn::ZDataViewer v(true);
    v.open(in);
    v.CBRegister([&](const char*) { ++calls; });
    v.CBRegister(nullptr);
    v.run();
  } else {
    qn::ZstdDataStreamViewer v;
    v.open(in);
    v.CBRegister([&](const char*) { ++calls; });
    v.CBRegister(nullptr);
    v.run();
  }
  EXPECT_EQ(qnbt::test::logTexts(testing::internal::GetCapturedStderr()),
            (std::vector<std::string>{"WARN : Callback function is empty. Nothing to do."}));
  EXPECT_EQ(calls, 10);
}

TEST_P(Viewers, ReadingBeforeAStreamIsAttachedThrows) {
  std::string what;
  try {
    if (GetParam() == Codec::Gzip) {
      qn::DataFileViewer v(true);
      v.next();
    } else {
      qn::ZstdDataStreamViewer v;
      v.next();
    }
  } catch (const std::runtime_error& e) {
    what = e.what();
  }
  EXPECT_TRUE(endsWith(what, "] should init stream first")) << what;
}

INSTANTIATE_TEST_SUITE_P(Both, Viewers, testing::Values(Codec::Gzip, Codec::Zstd),
                         [](const testing::TestParamInfo<Codec>& i) { return codecName(i.param); });

// ---- Differences between the families.

TEST(GzipViewer, WithoutTheTypeFlagAcceptsControlTypes) {
  Stream s;
  s.good(header(1, 1001, qn::mtype_t(0)), 10);
  s.good(header(2, 1001, qn::mtype_t(1)), 10);
  std::istringstream in(dw::gzipBytes(s.raw.bytes()));
  qn::ZDataViewer v(false);
  v.open(in);
  EXPECT_EQ(pull(v).records, s.expected);
}

TEST(GzipViewer, BytesAfterTheLastMemberThatFormNoMemberAreIgnored) {
  Stream s;
  for (std::uint32_t i = 0; i < 100; ++i) s.good(header(i), 30);
  const std::string tails[] = {
      std::string(1000, '\0'),                       // zero padding
      "junk after the member",                       //
      "\x1fjunk after the member",                   // the magic's first byte only
      "\x1f\x8bjunk after the member",               // the magic, then no deflate method
      std::string("\x1f\x8b\x08\xe0", 4) + "junk",   // reserved header flags
  };
  for (const std::string& tail : tails) {
    for (Mode mode : {Mode::Pull, Mode::Push}) {
      const Outcome o = readBytes(Codec::Gzip, dw::gzipBytes(s.raw.bytes()) + tail, mode);
      EXPECT_EQ(o.records, s.expected) << tail;
      EXPECT_EQ(o.thrown, "") << tail;
      EXPECT_TRUE(o.info.empty()) << tail;
      EXPECT_TRUE(o.errors.empty()) << tail;
      EXPECT_EQ(o.fault, qn::FileFault::kNone) << tail;
    }
  }
}

// What zlib's own inflate gives from `bytes` before it stops (at the end or at an error): of the
// first gzip member only, or with `everyMember` of each member after it too.
std::string zlibPrefix(const std::string& bytes, bool everyMember = false) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 31), Z_OK);
  std::string out(1 << 24, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
  zs.avail_out = static_cast<uInt>(out.size());
  for (;;) {
    const int rc = inflate(&zs, Z_NO_FLUSH);
    if (everyMember && rc == Z_STREAM_END && zs.avail_in > 0) {
      inflateReset(&zs);
      continue;
    }
    if (rc != Z_OK) break;
  }
  out.resize(out.size() - zs.avail_out);
  inflateEnd(&zs);
  return out;
}

// Damage ends a gzip file where zlib finds it; every whole record inflated before that point
// is handed out once, also those of the last decompression step (up to 128 KiB of them), and
// a damaged trailer costs no record at all.
TEST(GzipViewer, DamageCostsOnlyTheRecordsAfterIt) {
  Stream s;
  for (std::uint32_t i = 0; i < 6000; ++i) s.good(header(i), 80 + i * 7 % 90);
  const std::string whole = dw::gzipBytes(s.raw.bytes());
  const std::string raw = s.raw.bytes();
  struct Case {
    const char* name;
    std::function<std::string()> damage;
    bool throws;
  };
  const Case cases[] = {
      {"crc trailer", [&] { std::string b = whole; b[b.size() - 8] ^= 0x40; return b; }, true},
      {"length trailer", [&] { std::string b = whole; b[b.size() - 2] ^= 0x01; return b; }, true},
      {"cut inside the trailer", [&] { return whole.substr(0, whole.size() - 5); }, false},
      {"cut in the last block", [&] { return whole.substr(0, whole.size() - 300); }, false},
      {"flipped byte mid-stream",
       [&] {
         // The first flip from the middle on that zlib reports while what it inflated before
         // is still the file's own bytes.
         for (std::size_t at = whole.size() / 2; at < whole.size() - 8; at += 97) {
           std::string b = whole;
           b[at] ^= 0x10;
           const std::string got = zlibPrefix(b);
           if (got.size() < raw.size() && got.size() > raw.size() / 3 && raw.compare(0, got.size(), got) == 0) return b;
         }
         ADD_FAILURE() << "no flip found";
         return whole;
       },
       true},
  };
  for (const Case& c : cases) {
    const std::string bytes = c.damage();
    const std::string decoded = zlibPrefix(bytes);
    ASSERT_EQ(raw.compare(0, decoded.size(), decoded), 0) << c.name;
    std::vector<std::string> want;
    for (std::size_t i = 0, end = 0; i < s.expected.size() && (end += s.expected[i].size()) <= decoded.size(); ++i) {
      want.push_back(s.expected[i]);
    }
    for (Mode mode : {Mode::Pull, Mode::Push}) {
      const Outcome o = readBytes(Codec::Gzip, bytes, mode);
      EXPECT_EQ(o.records.size(), want.size()) << c.name;
      EXPECT_TRUE(o.records == want) << c.name;
      if (c.throws) {
        // The error still names the file and where the damage was found.
        EXPECT_NE(o.thrown.find("] ERROR : inflate error : -3: "), std::string::npos) << c.name << o.thrown;
        EXPECT_NE(o.thrown.find("/day.bin: damaged at byte "), std::string::npos) << c.name << o.thrown;
      } else {
        EXPECT_EQ(o.thrown, "") << c.name;
      }
    }
  }
}

// After the error the file stays failed: every later call throws it again, until the next open().
TEST(GzipViewer, ErrorRepeatsUntilTheNextOpen) {
  Stream s;
  for (std::uint32_t i = 0; i < 50; ++i) s.good(header(i), 40);
  std::string bytes = dw::gzipBytes(s.raw.bytes());
  bytes[bytes.size() - 8] ^= 0x40;
  std::istringstream in(bytes);
  qn::ZDataViewer v(true);
  v.open(in, "day.gz");
  testing::internal::CaptureStderr();
  int records = 0;
  EXPECT_THROW(while (v.next()) ++records, std::runtime_error);
  EXPECT_EQ(records, 50);
  EXPECT_EQ(v.fault(), qn::FileFault::kDamaged);
  EXPECT_THROW(v.next(), std::runtime_error);
  std::istringstream good(dw::gzipBytes(s.raw.bytes()));
  v.open(good, "next.gz");
  EXPECT_EQ(v.fault(), qn::FileFault::kNone);
  records = 0;
  while (v.next()) ++records;
  EXPECT_EQ(records, 50);
  testing::internal::GetCapturedStderr();
}

TEST(GzipViewer, OpenFailuresThrow) {
  qn::DataFileViewer v(true);
  std::string what;
  try {
    v.open("/nonexistent/qnbt/day.gz");
  } catch (const std::runtime_error& e) {
    what = e.what();
  }
  EXPECT_TRUE(endsWith(what, "] ERROR : Open file failed : /nonexistent/qnbt/day.gz Reason : 2"))
      << what;
  std::istringstream bad;
  bad.setstate(std::ios_base::failbit);
  EXPECT_THROW(v.open(bad), std::runtime_error);
}

TEST(ZstdViewer, OpenFailuresAreLoggedAndRefused) {
  qn::ZstdDataFileViewer v;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(v.open(std::string("/nonexistent/qnbt/day.zst")));
  std::istringstream bad;
  bad.setstate(std::ios_base::failbit);
  errno = 0;
  EXPECT_FALSE(v.open(bad));
  EXPECT_EQ(qnbt::test::logTexts(testing::internal::GetCapturedStderr()),
            (std::vector<std::string>{"ERROR : Open file failed : /nonexistent/qnbt/day.zst Reason : 2",
                                      "ERROR: Open stream failed. Reason: 0"}));
}

TEST(ZstdViewer, HighlyCompressibleStreamYieldsEveryRecord) {
  // Megabytes that compress to a few kilobytes: the whole input is consumed long before the
  // decoder has handed out its output, and the tail must still come out at the end of the file.
  for (std::size_t n : {150000u, 160001u, 171234u}) {
    Stream s;
    for (std::uint32_t i = 0; i < n; ++i) s.good(header(7), 24);
    const Outcome o = readBytes(Codec::Zstd, dw::zstdBytes(s.raw.bytes(), 19));
    EXPECT_EQ(o.records.size(), s.expected.size()) << n;
    EXPECT_TRUE(o.info.empty());
  }
}

// ---- zstd: every way of writing frames, read through the decoding ring.

// Compresses with the given window (log2) at level 1; the size in the header only when `pledged`, and a block
// ended at each cut (a flush), so that blocks come in irregular sizes.
std::string zstdFrame(const std::string& raw, int windowLog, bool pledged, const std::vector<std::size_t>& cuts = {}) {
  std::unique_ptr<ZSTD_CCtx, std::size_t (*)(ZSTD_CCtx*)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, windowLog);
  if (pledged) ZSTD_CCtx_setPledgedSrcSize(cctx.get(), raw.size());
  // A frame compressed in one call would say its size all the same.
  if (!pledged) ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, 0);
  std::string out(ZSTD_compressBound(raw.size()) + 64 * (cuts.size() + 1), '\0');
  ZSTD_outBuffer o{&out[0], out.size(), 0};
  std::size_t from = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(raw.size());
  for (std::size_t end : ends) {
    ZSTD_inBuffer in{raw.data() + from, end - from, 0};
    const ZSTD_EndDirective how = end == raw.size() ? ZSTD_e_end : ZSTD_e_flush;
    std::size_t left;
    do {
      left = ZSTD_compressStream2(cctx.get(), &o, &in, how);
      if (ZSTD_isError(left)) throw std::runtime_error(ZSTD_getErrorName(left));
    } while (left != 0 || in.pos < in.size);
    from = end;
  }
  out.resize(o.pos);
  return out;
}

std::string skippableFrame(const std::string& content) {
  std::string f(8, '\0');
  const std::uint32_t magic = 0x184D2A53u, size = static_cast<std::uint32_t>(content.size());
  std::memcpy(&f[0], &magic, 4);
  std::memcpy(&f[4], &size, 4);
  return f + content;
}

// Records of many odd sizes, several megabytes: they cross the end of the decoding ring at
// every possible offset.
Stream largeStream(std::uint32_t count) {
  Stream s;
  for (std::uint32_t i = 0; i < count; ++i) s.good(header(i), (i * 7919) % 1500);
  return s;
}

struct FrameCase {
  const char* name;
  std::function<std::string(const std::string&)> compress;
};

TEST(ZstdViewer, EveryWayOfWritingFramesGivesEveryRecord) {
  const Stream s = largeStream(8000);
  const std::string raw = s.raw.bytes();
  const std::vector<FrameCase> cases = {
      {"known size, window smaller than the data", [](const std::string& r) { return zstdFrame(r, 21, true); }},
      {"unknown size", [](const std::string& r) { return zstdFrame(r, 20, false); }},
      {"tiny window and blocks", [](const std::string& r) { return zstdFrame(r, 10, false); }},
      {"irregular blocks",
       [](const std::string& r) {
         std::vector<std::size_t> cuts;
         for (std::size_t at = 1000, step = 1; at < r.size(); step = step * 7 % 300007, at += 997 + step) cuts.push_back(at);
         return zstdFrame(r, 18, false, cuts);
       }},
      {"frames cut inside records, skippable frames between",
       [](const std::string& r) {
         std::string out;
         std::size_t from = 0;
         for (std::size_t n = 1; from < r.size(); n = n * 3 % 1000003) {
           const std::size_t len = std::min(r.size() - from, 1 + n % 700000);
           out += dw::zstdBytes(r.substr(from, len));
           if (n % 2) out += skippableFrame(std::string(n % 5000, 'x'));
           from += len;
         }
         return out;
       }},
  };
  for (const FrameCase& c : cases) {
    const Outcome o = readBytes(Codec::Zstd, c.compress(raw));
    EXPECT_TRUE(o.records == s.expected) << c.name << ": " << o.records.size() << " of " << s.expected.size();
    EXPECT_TRUE(o.info.empty()) << c.name;
    EXPECT_EQ(o.thrown, "") << c.name;
  }
}

// The frame content size field of a zstd frame header rewritten to `size` (a field of 4 or 8
// bytes, as compressors write for frames of 64 KiB and more).
std::string withContentSize(std::string frame, unsigned long long size) {
  const unsigned char fhd = static_cast<unsigned char>(frame[4]);
  const bool single = (fhd >> 5) & 1;
  const unsigned dictBytes[] = {0, 1, 2, 4};
  const unsigned fcsBytes[] = {single ? 1u : 0u, 2, 4, 8};
  const std::size_t at = 5 + (single ? 0 : 1) + dictBytes[fhd & 3];
  const unsigned width = fcsBytes[fhd >> 6];
  if (width < 4) throw std::runtime_error("frame without a 4- or 8-byte content size");
  for (unsigned i = 0; i < width; ++i) frame[at + i] = char((size >> (8 * i)) & 0xFF);
  return frame;
}

// Records whose bodies repeat every 300 records (about 300 KiB): a compressor refers back that
// far, beyond a ring sized from a content size that is too small.
Stream farReferences(std::uint32_t count) {
  Stream s;
  for (std::uint32_t i = 0; i < count; ++i) {
    dw::RecordStream one;
    std::string b(1000, '\0');
    std::uint32_t x = 7 + i % 300;
    for (char& c : b) {
      x = x * 1664525u + 1013904223u;
      c = char(x >> 24);
    }
    one.add(header(i), b);
    s.raw.addRaw(one.bytes());
    s.expected.push_back(one.bytes());
  }
  return s;
}

TEST(ZstdViewer, FrameThatLiesAboutItsSizeIsDamageNeverAnOverrun) {
  const Stream s = farReferences(1000);
  const std::string raw = s.raw.bytes();
  const std::string honest = zstdFrame(raw, 21, true);
  struct LieCase {
    const char* name;
    std::string bytes;
    bool whole;  // every record comes out and nothing is thrown
  };
  const std::vector<LieCase> cases = {
      {"claims 192 KiB", withContentSize(honest, 192 * 1024), false},
      {"claims 0 bytes", withContentSize(honest, 0), false},
      {"honest frame behind a lying one", withContentSize(honest, 100000) + honest, false},
      {"without the size", zstdFrame(raw, 21, false), true},
      {"several honest frames", zstdFrame(raw.substr(0, 300017), 21, true) + zstdFrame(raw.substr(300017), 21, true), true},
  };
  qn::ZstdDataStreamViewer v;  // one viewer for every case, as a reader keeps one for every day
  for (const LieCase& c : cases) {
    std::istringstream in(c.bytes);
    ASSERT_TRUE(v.open(in));
    const Outcome o = pull(v);
    if (c.whole) {
      EXPECT_TRUE(o.records == s.expected) << c.name << ": " << o.records.size();
      EXPECT_EQ(o.thrown, "") << c.name;
      continue;
    }
    EXPECT_NE(o.thrown.find("caught error in zstd! error name is Data corruption detected"), std::string::npos)
        << c.name << ": " << o.thrown;
    ASSERT_LE(o.records.size(), s.expected.size()) << c.name;
    EXPECT_TRUE(std::equal(o.records.begin(), o.records.end(), s.expected.begin())) << c.name;
  }
}

// A frame whose blocks hold less than its header gives has lost nothing but the truth of one
// field: every record it holds comes out, the frames behind it are read on, and one line names
// the frame, what it holds and what it claims. The file counts as damaged.
TEST(ZstdViewer, FrameClaimingMoreThanItHoldsKeepsEveryRecordAndSaysSo) {
  const Stream s = farReferences(1000);
  const std::string raw = s.raw.bytes();
  const std::string plain = zstdFrame(raw, 21, true);  // fits whole: one segment
  const std::string windowed = zstdFrame(raw, 18, true);  // larger than its window
  const std::string more = std::to_string(raw.size());
  struct Case {
    const char* name;
    std::string bytes;
    int copies;         // of the records, one after the other
    std::string claim;  // what the line says the lying frame's header gives
  };
  const std::vector<Case> cases = {
      {"one byte more", withContentSize(plain, raw.size() + 1), 1, std::to_string(raw.size() + 1)},
      {"twice its size", withContentSize(plain, 2 * raw.size()), 1, std::to_string(2 * raw.size())},
      {"more than the memory holds unwrapped", withContentSize(windowed, 64ull << 20), 1, std::to_string(64ull << 20)},
      {"an honest frame behind it", withContentSize(plain, raw.size() + 4096) + plain, 2,
       std::to_string(raw.size() + 4096)},
  };
  std::vector<std::string> twice = s.expected;
  twice.insert(twice.end(), s.expected.begin(), s.expected.end());
  for (const Case& c : cases) {
    for (const Mode mode : {Mode::Pull, Mode::Push}) {
      TempDir dir("dfview");
      const std::string path = dir.file("day.zst");
      dw::writeFile(path, c.bytes);
      qn::ZstdDataFileViewer v;
      ASSERT_TRUE(v.open(path));
      const Outcome o = read(v, mode);
      const std::string label = std::string(c.name) + (mode == Mode::Pull ? " (pull)" : " (push)");
      EXPECT_TRUE(o.records == (c.copies == 1 ? s.expected : twice)) << label << ": " << o.records.size();
      EXPECT_EQ(o.thrown, "") << label;
      const std::string line = "the zstd frame at byte 0 in " + path + " holds " + more +
                               " bytes, less than the " + c.claim + " bytes its header gives; its records are kept";
      EXPECT_EQ(o.errors, std::vector<std::string>{line}) << label;
      EXPECT_EQ(v.fault(), qn::FileFault::kDamaged) << label;
    }
  }
}

// Frames of a known size that fit the memory whole are decoded into plain memory, the others
// into a ring that wraps; one viewer switches between the two from frame to frame and from day
// to day, carrying a record split between frames across the switch.
TEST(ZstdViewer, SwitchingBetweenPlainAndWrappingMemoryKeepsEveryRecord) {
  const Stream s = largeStream(9000);   // about 7 MB
  const Stream far = farReferences(1000);  // about 1 MB
  // The bytes of records [from, to) of s, and the records.
  const auto part = [&s](std::size_t from, std::size_t to) {
    Stream p;
    for (std::size_t i = from; i < to; ++i) {
      p.raw.addRaw(s.expected[i]);
      p.expected.push_back(s.expected[i]);
    }
    return p;
  };
  const auto sized = [](const std::string& raw, int windowLog) { return zstdFrame(raw, windowLog, true); };
  const auto sizeless = [](const std::string& raw, int windowLog) { return zstdFrame(raw, windowLog, false); };
  struct Day {
    std::string bytes;
    std::vector<std::string> expected;
    bool lies;  // damage after some of the records, never an overrun
  };
  // One day of frames made by `frames` from the bytes of records [from, to), cut at `cuts`
  // (offsets inside records, so that each cut splits a record between two frames).
  using Frames = std::function<std::string(const std::vector<std::string>&)>;
  const auto day = [&part](std::size_t from, std::size_t to, const std::vector<std::size_t>& cuts,
                           const Frames& frames) {
    const Stream p = part(from, to);
    const std::string raw = p.raw.bytes();
    std::vector<std::string> pieces;
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
      pieces.push_back(raw.substr(at, cut - at));
      at = cut;
    }
    pieces.push_back(raw.substr(at));
    return Day{frames(pieces), p.expected, false};
  };
  const auto one = [&](const std::function<std::string(const std::string&)>& compress) {
    return [compress](const std::vector<std::string>& pieces) { return compress(pieces[0]); };
  };
  const Day small = day(0, 200, {}, one([&](const std::string& r) { return sized(r, 21); }));
  const Day wrapping = day(0, 9000, {}, one([&](const std::string& r) { return sized(r, 18); }));
  const Day largePlain = day(0, 3000, {}, one([&](const std::string& r) { return sized(r, 23); }));
  const Day sizelessSmallWindow = day(0, 9000, {}, one([&](const std::string& r) { return sizeless(r, 17); }));
  const Day lying{withContentSize(zstdFrame(far.raw.bytes(), 21, true), 192 * 1024), far.expected, true};
  struct Case {
    const char* name;
    std::vector<Day> days;
  };
  const std::vector<Case> cases = {
      {"small day, then a day larger than its window and a block", {small, wrapping, small}},
      {"day in plain memory, then a larger size-less day with a small window",
       {largePlain, sizelessSmallWindow, small}},
      {"size-less frame behind a sized one, a record split between them",
       {small, day(0, 3000, {300001},
                   [&](const std::vector<std::string>& p) { return sized(p[0], 21) + sizeless(p[1], 17); })}},
      {"sized frame behind a size-less one, a record split between them",
       {day(0, 3000, {500003},
            [&](const std::vector<std::string>& p) { return sizeless(p[0], 17) + sized(p[1], 21); }),
        small}},
      {"shrinking sized frames, each split inside a record",
       {day(0, 1500, {600007, 900011, 1000013},
            [&](const std::vector<std::string>& p) {
              return sized(p[0], 21) + sized(p[1], 21) + sized(p[2], 21) + sized(p[3], 21);
            })}},
      {"frame that lies about its size in plain memory, then an honest day", {small, lying, small}},
      {"frame that lies about its size after a wrapping day", {wrapping, lying, small}},
  };
  for (const Case& c : cases) {
    qn::ZstdDataStreamViewer v;  // one viewer for the days of a case, as a reader keeps one
    for (std::size_t d = 0; d < c.days.size(); ++d) {
      const Day& day = c.days[d];
      std::istringstream in(day.bytes);
      ASSERT_TRUE(v.open(in));
      const Outcome o = pull(v);
      if (!day.lies) {
        EXPECT_TRUE(o.records == day.expected) << c.name << ", day " << d << ": " << o.records.size() << " of "
                                               << day.expected.size();
        EXPECT_EQ(o.thrown, "") << c.name << ", day " << d;
        continue;
      }
      EXPECT_NE(o.thrown.find("caught error in zstd! error name is Data corruption detected"), std::string::npos)
          << c.name << ", day " << d << ": " << o.thrown;
      ASSERT_LE(o.records.size(), day.expected.size()) << c.name;
      EXPECT_TRUE(std::equal(o.records.begin(), o.records.end(), day.expected.begin())) << c.name << ", day " << d;
    }
  }
}

// The resident kilobytes of the decoding rings' mappings, each copy of a ring counted as the
// system counts it.
std::size_t ringResidentKb() {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool ring = false;
  std::size_t kb = 0;
  while (std::getline(smaps, line)) {
    if (!line.empty() && ((line[0] >= '0' && line[0] <= '9') || (line[0] >= 'a' && line[0] <= 'f'))) {
      ring = line.find("qnbt-zstd-ring") != std::string::npos;
    } else if (ring && line.compare(0, 4, "Rss:") == 0) {
      kb += std::stoul(line.substr(4));
    }
  }
  return kb;
}

// Blocks are decoded ahead of the records, but never over the end of a wrapping ring: the
// records waiting would then be read through the copy before it, and the ring would count in the
// resident size up to twice over.
TEST(ZstdViewer, DecodingAheadKeepsTheRingResidentOnce) {
  qn::detail::MirrorRing::releaseCached();  // rings kept from earlier tests would count too
  const Stream s = largeStream(12000);  // about 9 MB, four times round a 2 MB window
  std::istringstream in(zstdFrame(s.raw.bytes(), 21, false));
  qn::ZstdDataStreamViewer v;
  ASSERT_TRUE(v.open(in));
  std::size_t records = 0, most = 0;
  while (v.next()) {
    if (++records % 500 == 0) most = std::max(most, ringResidentKb());
  }
  EXPECT_EQ(records, s.expected.size());
  // The ring holds the window and one block (2,176 kB); a block or two more are seen twice.
  EXPECT_GT(most, 2048u);
  EXPECT_LE(most, 2176u + 384u);
}

TEST(ZstdViewer, PushModeReadsAWrappingRingWhole) {
  const Stream s = largeStream(6000);
  std::istringstream in(zstdFrame(s.raw.bytes(), 19, false));
  qn::ZstdDataStreamViewer v;
  ASSERT_TRUE(v.open(in));
  std::vector<std::string> got;
  v.CBRegister([&](const char* p) { got.push_back(recordBytes(p)); });
  v.run();
  EXPECT_TRUE(got == s.expected) << got.size() << " of " << s.expected.size();
}

// A frame that fits in plain memory is decoded to its end before its records are handed out.
// Damage in a later block still comes after every record of the blocks before it, in pull and
// in push mode, as when the blocks are decoded one at a time.
TEST(ZstdViewer, DamagedBlockIsReportedAfterTheRecordsOfTheBlocksBeforeIt) {
  Stream s;
  std::vector<std::size_t> cuts;  // a block ends behind every hundredth record
  std::size_t size = 0;
  for (std::uint32_t i = 0; i < 400; ++i) {
    s.good(header(i), 200);
    size += s.expected.back().size();
    if (i % 100 == 99 && i < 399) cuts.push_back(size);
  }
  std::string bytes = zstdFrame(s.raw.bytes(), 21, true, cuts);
  // The third block gets the reserved block type, which no decoder accepts.
  std::size_t at = ZSTD_frameHeaderSize(bytes.data(), bytes.size());
  ASSERT_FALSE(ZSTD_isError(at));
  for (int block = 0; block < 2; ++block) {
    ASSERT_LE(at + 3, bytes.size());
    const std::uint32_t h = std::uint8_t(bytes[at]) | std::uint8_t(bytes[at + 1]) << 8 | std::uint8_t(bytes[at + 2]) << 16;
    const bool rle = ((h >> 1) & 3) == 1;
    at += 3 + (rle ? 1 : h >> 3);
  }
  bytes[at] = char(bytes[at] | 0x06);
  for (const Mode mode : {Mode::Pull, Mode::Push}) {
    const Outcome o = readBytes(Codec::Zstd, bytes, mode);
    EXPECT_TRUE(o.records == std::vector<std::string>(s.expected.begin(), s.expected.begin() + 200))
        << o.records.size();
    EXPECT_NE(o.thrown.find("caught error in zstd! error name is "), std::string::npos) << o.thrown;
  }
}

TEST(ZstdViewer, CutStoredBlockGivesTheRecordsItHolds) {
  // Bodies that do not compress are stored as they are; a file cut inside such a block still
  // gives the records before the cut, as the library's streaming decoder does.
  Stream s;
  std::uint32_t seed = 12345;
  for (std::uint32_t i = 0; i < 120; ++i) {
    dw::RecordStream one;
    std::string b(4000, '\0');
    for (char& c : b) {
      seed = seed * 1664525u + 1013904223u;
      c = char(seed >> 24);
    }
    one.add(header(i), b);
    s.raw.addRaw(one.bytes());
    s.expected.push_back(one.bytes());
  }
  std::string compressed = dw::zstdBytes(s.raw.bytes());
  compressed.resize(compressed.size() - 100000);
  // What zstd's own streaming decoder gives from the cut file.
  std::string plain;
  {
    std::unique_ptr<ZSTD_DStream, std::size_t (*)(ZSTD_DStream*)> ds(ZSTD_createDStream(), ZSTD_freeDStream);
    ZSTD_initDStream(ds.get());
    ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
    std::vector<char> chunk(ZSTD_DStreamOutSize());
    for (;;) {
      ZSTD_outBuffer out{chunk.data(), chunk.size(), 0};
      ASSERT_FALSE(ZSTD_isError(ZSTD_decompressStream(ds.get(), &out, &in)));
      plain.append(chunk.data(), out.pos);
      if (out.pos == 0) break;
    }
  }
  const std::size_t whole = plain.size() / s.expected[0].size();
  ASSERT_GT(whole, 50u);
  ASSERT_LT(whole, s.expected.size());
  const Outcome o = readBytes(Codec::Zstd, compressed);
  EXPECT_TRUE(o.records == std::vector<std::string>(s.expected.begin(), s.expected.begin() + whole))
      << o.records.size() << " of " << whole;
  EXPECT_TRUE(o.info.empty());
  EXPECT_EQ(o.errors, (std::vector<std::string>{cutLine("its zstd data ends inside the frame at byte 0", plain.size(),
                                                        whole, std::uint32_t(whole - 1))}));
}

// What zstd's own streaming decoder gives from `bytes` before they end.
std::string zstdPrefix(const std::string& bytes) {
  std::string plain;
  std::unique_ptr<ZSTD_DStream, std::size_t (*)(ZSTD_DStream*)> ds(ZSTD_createDStream(), ZSTD_freeDStream);
  ZSTD_initDStream(ds.get());
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  std::vector<char> chunk(ZSTD_DStreamOutSize());
  for (;;) {
    ZSTD_outBuffer out{chunk.data(), chunk.size(), 0};
    if (ZSTD_isError(ZSTD_decompressStream(ds.get(), &out, &in))) break;
    plain.append(chunk.data(), out.pos);
    if (out.pos == 0) break;
  }
  return plain;
}

// A file cut short, inside a gzip member (its header or its compressed data, the first or a later
// member) or inside a zstd frame (its header or its blocks; a file or an archive member whose full
// size is there): every whole record before the cut is handed out, in pull and in push mode, one
// error line names the file, where its data ends, how much was decoded and the time of the last
// record, the fault is kCut and nothing is thrown. Before, a cut gzip file gave an information
// line at most, and a cut zstd frame nothing at all.
TEST(CutFiles, AreNamedOnceAndKeepEveryWholeRecord) {
  Stream s;
  for (std::uint32_t i = 0; i < 3000; ++i) s.good(header(i), 80 + i % 50);
  const std::string raw = s.raw.bytes();
  const std::size_t half = raw.size() / 2;
  const std::string gz = dw::gzipBytes(raw);
  const std::string gzA = dw::gzipBytes(raw.substr(0, half));
  const std::string gzAB = gzA + dw::gzipBytes(raw.substr(half));
  const std::string zs = dw::zstdBytes(raw);
  const std::string zsA = dw::zstdBytes(raw.substr(0, half));
  const std::string zsAB = zsA + dw::zstdBytes(raw.substr(half));
  const std::size_t zsHeader = ZSTD_frameHeaderSize(zs.data(), zs.size());
  ASSERT_FALSE(ZSTD_isError(zsHeader));
  ASSERT_GT(zsHeader, 5u);
  const std::string gzHeader = "its gzip data ends inside the header of the member at byte ";
  const std::string gzMember = "its gzip data ends inside the member at byte ";
  const std::string zsFrameHeader = "its zstd data ends inside the header of the frame at byte ";
  const std::string zsFrame = "its zstd data ends inside the frame at byte ";
  struct Cut {
    std::size_t at;     // the file is cut to this many bytes
    std::string where;  // what the line says of where its data ends
  };
  struct Case {
    const char* name;
    Codec codec;
    bool member;  // zstd: an archive member whose full declared size is there
    std::string whole;
    std::vector<Cut> cuts;
  };
  const Case cases[] = {
      {"gzip cut inside its deflate stream", Codec::Gzip, false, gz,
       {{5, gzHeader + "0"},
        {gz.size() / 10, gzMember + "0"},
        {gz.size() * 4 / 10, gzMember + "0"},
        {gz.size() * 7 / 10, gzMember + "0"},
        {gz.size() - 5, gzMember + "0"},
        {gz.size() - 1, gzMember + "0"}}},
      {"gzip whose next member's header is cut", Codec::Gzip, false, gzAB,
       {{gzA.size() + 1, gzHeader + std::to_string(gzA.size())},
        {gzA.size() + 2, gzHeader + std::to_string(gzA.size())},
        {gzA.size() + 9, gzHeader + std::to_string(gzA.size())},
        {(gzA.size() + gzAB.size()) / 2, gzMember + std::to_string(gzA.size())}}},
      {"zstd frame cut", Codec::Zstd, false, zs,
       {{2, zsFrameHeader + "0"},
        {zsHeader - 1, zsFrameHeader + "0"},
        {zsHeader + 1, zsFrame + "0"},
        {zs.size() / 3, zsFrame + "0"},
        {zs.size() * 2 / 3, zsFrame + "0"},
        {zs.size() - 1, zsFrame + "0"}}},
      {"zstd whose next frame is cut", Codec::Zstd, false, zsAB,
       {{zsA.size() + 3, zsFrameHeader + std::to_string(zsA.size())},
        {(zsA.size() + zsAB.size()) / 2, zsFrame + std::to_string(zsA.size())}}},
      {"zstd frame cut inside an archive member of full declared size", Codec::Zstd, true, zs,
       {{zsHeader - 1, zsFrameHeader + "0"}, {zs.size() / 2, zsFrame + "0"}, {zs.size() - 1, zsFrame + "0"}}},
  };
  TempDir dir("dfview");
  for (const Case& c : cases) {
    for (const Cut& cut : c.cuts) {
      const std::string bytes = c.whole.substr(0, cut.at);
      const std::string decoded = c.codec == Codec::Gzip ? zlibPrefix(bytes, true) : zstdPrefix(bytes);
      ASSERT_EQ(raw.compare(0, decoded.size(), decoded), 0) << c.name << " " << cut.at;
      std::vector<std::string> want;
      for (std::size_t i = 0, end = 0; i < s.expected.size() && (end += s.expected[i].size()) <= decoded.size(); ++i) {
        want.push_back(s.expected[i]);
      }
      const std::string line = cutLine(cut.where, decoded.size(), want.size(), std::uint32_t(want.size() - 1));
      for (Mode mode : {Mode::Pull, Mode::Push}) {
        SCOPED_TRACE(std::string(c.name) + ", cut to " + std::to_string(cut.at) + " bytes, " +
                     (mode == Mode::Pull ? "pull" : "push"));
        Outcome o;
        if (c.member) {
          const std::string tar = dir.file("datafile.snapshot.tar");
          dw::writeFile(tar, dw::tarBytes({{"03/datafile.snapshot.zst", bytes}}));
          tar::tar_reader r;
          ASSERT_TRUE(r.open(tar));
          r.init();
          io_tools::isubstream& m = r.get("03/datafile.snapshot.zst");
          m.seekg(0);
          qn::ZstdDataStreamViewer v;
          ASSERT_TRUE(v.open(m, "<file>"));
          o = read(v, mode);
        } else {
          o = readBytes(c.codec, bytes, mode);
        }
        EXPECT_TRUE(o.records == want) << o.records.size() << " of " << want.size();
        EXPECT_EQ(o.errors, std::vector<std::string>{line});
        EXPECT_TRUE(o.info.empty()) << o.info.front();
        EXPECT_EQ(o.thrown, "");
        EXPECT_EQ(o.fault, qn::FileFault::kCut);
      }
    }
  }
}

}  // namespace

// ---- An old zstd library, simulated by standing in for the library's version query.

namespace {
unsigned g_fakeZstdVersion = 0;  // 0: ask the real library
}

extern "C" unsigned ZSTD_versionNumber(void) {
  if (g_fakeZstdVersion) return g_fakeZstdVersion;
  using Fn = unsigned (*)(void);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "ZSTD_versionNumber"));
  return real ? real() : ZSTD_VERSION_NUMBER;
}

namespace {

TEST(ZstdViewer, OldLibraryIsRefusedAndSaidOnce) {
  g_fakeZstdVersion = 10307;
  testing::internal::CaptureStdout();
  std::vector<std::string> thrown;
  for (int i = 0; i < 2; ++i) {
    try {
      qn::ZstdDataStreamViewer v;
    } catch (const std::runtime_error& e) {
      thrown.push_back(e.what());
    }
  }
  const auto info = qnbt::test::logTexts(testing::internal::GetCapturedStdout());
  g_fakeZstdVersion = 0;
  ASSERT_EQ(thrown.size(), 2u);
  for (const auto& t : thrown) {
    EXPECT_TRUE(endsWith(t, "] Older versions of zstd are not supported. Need 10308 and got 10307"))
        << t;
  }
  EXPECT_EQ(info, (std::vector<std::string>{"installed zstd library is old: v10307, we need at "
                                            "least v10308. zstd reading function is disabled."}));
  EXPECT_NO_THROW(qn::ZstdDataStreamViewer());
}

}  // namespace
