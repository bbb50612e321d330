// The test-data writer: the real gzip, zstd and tar tools accept what it writes (and refuse the
// damage it writes on purpose), and its paths follow the data-file layouts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <boost/filesystem.hpp>

#include "support/programs.h"
#include "support/temp_dir.h"
#include "tools/datawriter/DataWriter.h"

namespace dw = qn::datawriter;

namespace {

using qnbt::test::TempDir;

int sh(const std::string& cmd) { return std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()); }

std::string q(const std::string& s) { return "'" + s + "'"; }

std::string records(int n) {
  dw::RecordStream s;
  for (int i = 0; i < n; ++i) {
    s.add(qn::message_hdr_t(0, 1001, qn::MSG_SHFE_QD, qn::timeval_t(1700000000 + i, 0), 0, i),
          std::string(100 + i % 50, char('a' + i % 26)));
  }
  return s.bytes();
}

TEST(DataWriter, PathsFollowTheLayouts) {
  EXPECT_EQ(dw::dayFilePath("/d/{year}/{month}/{day}/{symid}/{symbol}.{day}.gz", 2024, 3, 5, 1001,
                            "FUT_SHFE_CU"),
            "/d/2024/03/05/1001/FUT_SHFE_CU.05.gz");
  EXPECT_EQ(dw::monthArchivePath("/d", 2024, 3, 1001, "snapshot"),
            "/d/2024/03/1001/datafile.snapshot.tar");
  EXPECT_EQ(dw::dayMemberName(5, "snapshot"), "05/datafile.snapshot.zst");
}

TEST(DataWriter, RealToolsAcceptWhatItWrites) {
  for (const char* program : {"gzip", "zstd", "tar"}) QNBT_NEED_PROGRAM(program);
  TempDir dir("writer");
  const std::string raw = records(2000);
  const std::string gz = dw::writeGzDayFile(dir.path() + "/{year}{month}{day}_{symbol}.gz", 2024, 3,
                                            5, 1001, "FUT_SHFE_CU", raw);
  EXPECT_EQ(sh("gzip -t " + q(gz)), 0);
  dw::writeFile(dir.file("raw"), raw);
  EXPECT_EQ(sh("gzip -dc " + q(gz) + " | cmp -s - " + q(dir.file("raw"))), 0);

  const std::string tar =
      dw::writeMonthArchive(dir.path(), "snapshot", 2024, 3, 1001, {{5, raw}, {6, records(7)}});
  EXPECT_EQ(sh("tar -tvf " + q(tar)), 0);
  EXPECT_EQ(sh("cd " + q(dir.path()) + " && tar -xf " + q(tar) +
               " && zstd -t 05/datafile.snapshot.zst 06/datafile.snapshot.zst"
               " && zstd -dc 05/datafile.snapshot.zst | cmp -s - raw"),
            0);

  {
    dw::CompressedFileWriter z(dir.file("big.zst"), dw::Codec::Zstd, 3);
    dw::CompressedFileWriter g(dir.file("big.gz"), dw::Codec::Gzip, 6);
    for (int i = 0; i < 50; ++i) {
      z.write(raw);
      g.write(raw);
    }
    z.close();
  }  // the gzip writer finishes in its destructor
  EXPECT_EQ(sh("zstd -t " + q(dir.file("big.zst"))), 0);
  EXPECT_EQ(sh("gzip -t " + q(dir.file("big.gz"))), 0);
  {
    dw::TarFileWriter t(dir.file("big.tar"));
    t.addFile("05/datafile.x.zst", dir.file("big.zst"));
    t.add({"06/datafile.x.zst", dw::zstdBytes(raw), false});
  }
  EXPECT_EQ(sh("tar -tvf " + q(dir.file("big.tar"))), 0);
}

TEST(DataWriter, RealToolsRefuseTheDamageItWritesOnPurpose) {
  for (const char* program : {"gzip", "zstd", "tar"}) QNBT_NEED_PROGRAM(program);
  TempDir dir("writer");
  const std::string raw = records(500);
  std::string gz = dw::gzipBytes(raw), zst = dw::zstdBytes(raw);
  gz.resize(gz.size() - 20);
  zst.resize(zst.size() - 20);
  dw::writeFile(dir.file("cut.gz"), gz);
  dw::writeFile(dir.file("cut.zst"), zst);
  EXPECT_NE(sh("gzip -t " + q(dir.file("cut.gz"))), 0);
  EXPECT_NE(sh("zstd -t " + q(dir.file("cut.zst"))), 0);
  dw::writeFile(dir.file("bad.tar"), dw::tarBytes({{"05/a.zst", zst, true}}));
  EXPECT_NE(sh("tar -tf " + q(dir.file("bad.tar"))), 0);
}

TEST(DataWriter, CommandLineToolWritesDayFilesAndMonthArchives) {
  for (const char* program : {"gzip", "zstd", "tar"}) QNBT_NEED_PROGRAM(program);
  TempDir dir("writer");
  const std::string tool = std::string(QNBT_BINARY_DIR) + "/tools/datawriter/qnbt-datawriter";
  ASSERT_EQ(sh(q(tool) + " synth --count 100 --symbol 1001 > " + q(dir.file("r.bin"))), 0);
  EXPECT_EQ(boost::filesystem::file_size(dir.file("r.bin")), 100u * (40 + 64));
  ASSERT_EQ(sh(q(tool) + " gzip-day --template " + q(dir.path() + "/{year}/{month}{day}.gz") +
               " --date 20240305 --symid 1001 --in " + q(dir.file("r.bin"))),
            0);
  EXPECT_EQ(sh("gzip -t " + q(dir.file("2024/0305.gz"))), 0);
  ASSERT_EQ(sh(q(tool) + " tar-month --data-path " + q(dir.path()) +
               " --table snapshot --symid 1001 --month 202403 5=" + q(dir.file("r.bin")) +
               " 6=" + q(dir.file("r.bin"))),
            0);
  EXPECT_EQ(sh("tar -tvf " + q(dir.file("2024/03/1001/datafile.snapshot.tar"))), 0);
  ASSERT_EQ(sh(q(tool) + " tar-month --data-path " + q(dir.file("dup")) +
               " --table snapshot --symid 1001 --month 202403 5=" + q(dir.file("r.bin")) +
               " --duplicate 5"),
            0);
  EXPECT_NE(sh(q(tool) + " no-such-command"), 0);
}

// A day-file template with a placeholder the command has no value for writes nothing.
TEST(DataWriter, PlaceholderWithoutAValueIsRefusedByName) {
  TempDir dir("writer");
  const std::string tool = std::string(QNBT_BINARY_DIR) + "/tools/datawriter/qnbt-datawriter";
  ASSERT_EQ(sh(q(tool) + " synth --count 3 --symbol 1001 > " + q(dir.file("r.bin"))), 0);
  struct Case {
    const char* name;
    const char* extra;
    const char* says;
  };
  const Case cases[] = {
      {"{symbol}.gz", "", "qnbt-datawriter: --template names {symbol}, but no --symbol NAME gives its value"},
      {"{date}/x.gz", " --symbol cu", "qnbt-datawriter: --template names {date}, which has no value; the placeholders "
                                      "are {year} {month} {day} {symid} {symbol}"},
  };
  for (const Case& c : cases) {
    const std::string cmd = q(tool) + " gzip-day --template " + q(dir.path() + "/" + c.name) +
                            " --date 20240305 --symid 1001" + c.extra + " --in " + q(dir.file("r.bin")) + " 2>" +
                            q(dir.file("err.txt"));
    EXPECT_NE(std::system(cmd.c_str()), 0) << c.name;
    EXPECT_EQ(c.says, qnbt::test::firstLineStartingWith(dir.file("err.txt"), "qnbt-datawriter: "));
  }
  EXPECT_FALSE(boost::filesystem::exists(dir.file(".gz")));
  EXPECT_FALSE(boost::filesystem::exists(dir.file("{date}")));
}

}  // namespace
