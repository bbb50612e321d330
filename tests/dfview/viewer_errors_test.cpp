// What each viewer says when a file is not what its name says or is damaged: one line naming the
// file (and the archive member) and the finding, and a fault its owner can ask for.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "dfview/DataFileViewer.h"
#include "dfview/TarReader.h"
#include "dfview/ZstdDataViewer.h"
#include "support/log_lines.h"
#include "record_fixtures.h"

namespace dw = qn::datawriter;
using namespace dfview_test;

namespace {

// 2000 uncompressed records with 150-byte bodies, the input every case compresses, damages or
// leaves plain.
std::string records() {
  dw::RecordStream raw;
  for (std::uint32_t i = 0; i < 2000; ++i) raw.add(header(i), body(i, 150));
  return raw.bytes();
}

std::string damagedBehindTheHeader(std::string bytes) {
  // Keeps the first and last 20 bytes and overwrites the rest with a pattern, so the data still
  // starts like its format but the bytes after that are damaged.
  for (std::size_t i = 20; i < bytes.size() - 20; ++i) bytes[i] = char(0xA5 ^ i);
  return bytes;
}

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One file under test: gzip picks the viewer and the file extension, bytes makes the content, and
// fault is what the viewer must report after reading.
struct ErrorCase {
  const char* name;
  bool gzip;
  std::function<std::string()> bytes;
  std::string line;  // what the thrown or logged text holds after "<path>" ("" for no error)
  qn::FileFault fault;
};

// The text thrown by the viewer or, for a zstd file that cannot be opened, logged.
template <typename Viewer>
std::string readAll(Viewer& v) {
  std::string what;
  // Stderr is captured because a zstd file that cannot be opened is logged and not thrown.
  testing::internal::CaptureStderr();
  try {
    while (v.next()) {
    }
  } catch (const std::exception& e) {
    what = e.what();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  // A thrown text wins; without one the logged text is returned, empty when nothing went wrong.
  return what.empty() ? err : what;
}

TEST(ViewerErrors, EveryDecoderErrorNamesTheFileAndTheFinding) {
  const std::vector<ErrorCase> cases = {
      {"gzip file that holds plain records", true, [] { return records(); },
       "ERROR : inflate error : -3: incorrect header check in ", qn::FileFault::kNotCompressed},
      {"damaged gzip file", true, [] { return damagedBehindTheHeader(dw::gzipBytes(records())); },
       "ERROR : inflate error : -3: ", qn::FileFault::kDamaged},
      {"zstd file that holds plain records", false, [] { return records(); },
       "caught error in zstd! error name is Unknown frame descriptor in ", qn::FileFault::kNotCompressed},
      {"gzip file that holds zstd data", true, [] { return dw::zstdBytes(records()); },
       "ERROR : inflate error : -3: incorrect header check in ", qn::FileFault::kZstdInGzipPath},
      {"zstd file that holds gzip data", false, [] { return dw::gzipBytes(records()); },
       "caught error in zstd! error name is Unknown frame descriptor in ", qn::FileFault::kGzipInZstdPath},
      {"damaged zstd file", false, [] { return damagedBehindTheHeader(dw::zstdBytes(records())); },
       "caught error in zstd! error name is ", qn::FileFault::kDamaged},
      {"zstd frame that claims less than it holds", false,
       [] { return fileBytes(std::string(QNBT_SOURCE_DIR) + "/fuzz/seeds/zstd_viewer/size_claimed_too_small.zst"); },
       "caught error in zstd! error name is Data corruption detected in ", qn::FileFault::kDamaged},
      {"whole gzip file", true, [] { return dw::gzipBytes(records()); }, "", qn::FileFault::kNone},
      {"whole zstd file", false, [] { return dw::zstdBytes(records()); }, "", qn::FileFault::kNone},
  };
  // Indexed like cases: findings[i] is the finding in the text of cases[i], so a case added above
  // needs its finding here in the same place.
  const std::vector<std::string> findings = {": not gzip data", ": damaged at byte ", ": not zstd data",
                                             ": not gzip data (zstd data in a gzip path)",
                                             ": not zstd data (gzip data in a zstd path)", ": damaged at byte ",
                                             " holds more than the 196608 bytes its header gives)", "", ""};
  TempDir dir("dfview");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const ErrorCase& c = cases[i];
    const std::string path = dir.file(c.gzip ? "day.gz" : "day.zst");
    dw::writeFile(path, c.bytes());
    std::string what;
    qn::FileFault fault;
    if (c.gzip) {
      qn::DataFileViewer v(true);
      // The gzip viewer's open is not checked here, while the zstd viewer's must succeed for the
      // reading to be tested.
      v.open(path);
      what = readAll(v);
      fault = v.fault();
    } else {
      qn::ZstdDataFileViewer v;
      ASSERT_TRUE(v.open(path));
      what = readAll(v);
      fault = v.fault();
    }
    EXPECT_EQ(fault, c.fault) << c.name << ": " << qn::fileFaultName(fault);
    // An empty line means no error: nothing may be thrown or logged.
    if (c.line.empty()) {
      EXPECT_EQ(what, "") << c.name;
      continue;
    }
    EXPECT_NE(what.find(c.line), std::string::npos) << c.name << ": " << what;
    EXPECT_NE(what.find(path), std::string::npos) << c.name << ": " << what;
    EXPECT_NE(what.find(findings[i]), std::string::npos) << c.name << ": " << what;
  }
}

TEST(ViewerErrors, ArchiveMemberIsNamedWithItsArchive) {
  TempDir dir("dfview");
  const std::string tar = dir.file("datafile.snapshot.tar");
  // The member holds plain records, not zstd data, despite its name.
  dw::writeFile(tar, dw::tarBytes({{"02/datafile.snapshot.zst", records()}}));
  tar::tar_reader r;
  ASSERT_TRUE(r.open(tar));
  r.init();
  io_tools::isubstream& m = r.get("02/datafile.snapshot.zst");
  m.seekg(0);
  qn::ZstdDataStreamViewer v;
  // The label passed to open names both archive and member, and the message repeats it after " in
  // ".
  ASSERT_TRUE(v.open(m, r.name() + " member 02/datafile.snapshot.zst"));
  const std::string what = readAll(v);
  EXPECT_NE(what.find(" in " + tar + " member 02/datafile.snapshot.zst: not zstd data"), std::string::npos) << what;
  EXPECT_EQ(v.fault(), qn::FileFault::kNotCompressed);
  // The next member re-opens the viewer and starts without a fault.
  std::istringstream good(dw::zstdBytes(records()));
  ASSERT_TRUE(v.open(good, "next"));
  EXPECT_EQ(readAll(v), "");
  EXPECT_EQ(v.fault(), qn::FileFault::kNone);
}

TEST(ViewerErrors, FileThatCannotBeOpenedIsAFault) {
  qn::ZstdDataFileViewer z;
  // The zstd viewer logs its failure to open; the captured text is dropped, since only the fault
  // is checked.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(z.open(std::string("/nonexistent/qnbt/day.zst")));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(z.fault(), qn::FileFault::kCannotOpen);
  qn::DataFileViewer g(true);
  // The gzip viewer throws where the zstd viewer returns false, and both report kCannotOpen.
  EXPECT_THROW(g.open("/nonexistent/qnbt/day.gz"), std::runtime_error);
  EXPECT_EQ(g.fault(), qn::FileFault::kCannotOpen);
}

// A stream attached without a name is "the attached stream" in every decoder line, the one of a
// header whose record is longer than the viewer can hold (skipped as damaged) included.
TEST(ViewerErrors, StreamWithoutANameIsTheAttachedStream) {
  dw::RecordStream raw;
  for (std::uint32_t i = 0; i < 20; ++i) raw.add(header(i), body(i, 150));
  raw.add(header(20), body(20, 150));
  std::string bytes = raw.bytes();
  // The last header claims a body of 2 GiB.
  const std::size_t size = bytes.size() - 150 - sizeof(qn::message_hdr_t) + offsetof(qn::message_hdr_t, size);
  const std::uint32_t huge = 0x7fffffffu;
  std::memcpy(&bytes[size], &huge, sizeof huge);
  for (const bool gzip : {true, false}) {
    SCOPED_TRACE(gzip ? "gzip" : "zstd");
    std::istringstream in(gzip ? dw::gzipBytes(bytes) : dw::zstdBytes(bytes));
    std::string what;
    if (gzip) {
      qn::ZDataViewer v(true);
      v.open(in);
      what = readAll(v);
    } else {
      qn::ZstdDataStreamViewer v;
      ASSERT_TRUE(v.open(in));
      what = readAll(v);
    }
    EXPECT_NE(what.find("skipped a damaged record header at byte 3800 of the decompressed data of the attached "
                        "stream: its record of "),
              std::string::npos)
        << what;
    // An empty name would leave " in : " in the text; the unnamed stream must be named instead.
    EXPECT_EQ(what.find(" in : "), std::string::npos) << what;
    // And a stream cut short.
    std::string cut = gzip ? dw::gzipBytes(records()) : dw::zstdBytes(records());
    // Half the compressed bytes, so the data ends partway through.
    cut.resize(cut.size() / 2);
    std::istringstream cutIn(cut);
    if (gzip) {
      qn::ZDataViewer v(true);
      v.open(cutIn);
      what = readAll(v);
    } else {
      qn::ZstdDataStreamViewer v;
      ASSERT_TRUE(v.open(cutIn));
      what = readAll(v);
    }
    EXPECT_NE(what.find(": the attached stream is cut: its "), std::string::npos) << what;
  }
}

}  // namespace
