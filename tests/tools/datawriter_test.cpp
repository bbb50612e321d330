// The test-data writer: the real gzip, zstd and tar tools accept what it writes (and refuse the
// damage it writes on purpose), and its paths follow the data-file layouts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include <boost/filesystem.hpp>

#include "support/programs.h"
#include "support/temp_dir.h"
#include "tools/datawriter/DataWriter.h"
#include "tools/datawriter/ReplayFields.h"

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

std::string tool() { return std::string(QNBT_BINARY_DIR) + "/tools/datawriter/qnbt-datawriter"; }

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every file under dir, hidden ones included.
std::set<std::string> filesUnder(const std::string& dir) {
  std::set<std::string> out;
  for (boost::filesystem::recursive_directory_iterator it(dir), end; it != end; ++it) {
    if (boost::filesystem::is_regular_file(it->path())) out.insert(it->path().string());
  }
  return out;
}

// A symbol id beyond 32 bits (or below zero) is refused: wrapped, 4294968297 would be 1001 and
// write over symbol 1001's file.
TEST(DataWriter, SymbolIdBeyondItsRangeIsRefused) {
  TempDir dir("writer");
  ASSERT_EQ(sh(q(tool()) + " synth --count 3 --symbol 1001 > " + q(dir.file("r.bin"))), 0);
  for (const char* symid : {"4294968297", "-1", "99999999999999999999"}) {
    const std::string commands[] = {
        "gzip-day --template " + q(dir.file("{symid}.gz")) + " --date 20240305 --symid " + symid + " --in " +
            q(dir.file("r.bin")),
        "tar-month --data-path " + q(dir.path()) + " --table snapshot --symid " + symid + " --month 202403 5=" +
            q(dir.file("r.bin")),
    };
    for (const std::string& command : commands) {
      SCOPED_TRACE(command);
      EXPECT_NE(std::system((q(tool()) + " " + command + " 2>" + q(dir.file("err"))).c_str()), 0);
      EXPECT_EQ("qnbt-datawriter: --symid takes a symbol id from 1 to 4294967295",
                qnbt::test::firstLineStartingWith(dir.file("err"), "qnbt-datawriter: "));
    }
  }
  EXPECT_EQ(std::set<std::string>({dir.file("r.bin"), dir.file("err")}), filesUnder(dir.path()));
}

// What a command writes, and where.
struct WriteCase {
  std::string name;
  std::string args;         // after the tool
  std::string destination;  // the file it writes
};

std::vector<WriteCase> writeCases(const TempDir& dir) {
  std::ostringstream csv;
  csv << "order_channel,shse_code,order_time,order_type,order_no,order_price,balance,order_bsflag\n";
  for (int i = 1; i <= 200; ++i) csv << "1,600000,09:30:00," << (i % 2 ? "A" : "D") << "," << i << ",7.05,100,B\n";
  std::ofstream(dir.file("orders.csv")) << csv.str();
  EXPECT_EQ(sh(q(tool()) + " synth --count 3000 --symbol 1001 > " + q(dir.file("r.bin"))), 0);
  return {
      {"csv",
       "csv --out " + q(dir.file("out/orders.raw")) +
           " --symid 1342777280 --date 20240103 --time-sent order_time shse_market_tbt=" + q(dir.file("orders.csv")),
       dir.file("out/orders.raw")},
      {"gzip-day",
       "gzip-day --template " + q(dir.file("out/{year}/{month}{day}.gz")) + " --date 20240305 --symid 1001 --in " +
           q(dir.file("r.bin")),
       dir.file("out/2024/0305.gz")},
      {"tar-month",
       "tar-month --data-path " + q(dir.file("out")) + " --table snapshot --symid 1001 --month 202403 5=" +
           q(dir.file("r.bin")) + " 6=" + q(dir.file("r.bin")),
       dir.file("out/2024/03/1001/datafile.snapshot.tar")},
  };
}

// A write cut short (the file-size limit; a full disk fails the same way) leaves no file, and
// no part of one, where there was none, and an earlier file as it was; the line says which.
TEST(DataWriterCommand, AWriteCutShortLeavesNoFileAndAnEarlierOneUntouched) {
  QNBT_NEED_PROGRAM("bash");
  TempDir dir("writer");
  for (const WriteCase& c : writeCases(dir)) {
    boost::filesystem::remove_all(dir.file("out"));
    boost::filesystem::create_directory(dir.file("out"));
    const std::string limited = "bash -c " + q("ulimit -f 8; exec " + q(tool()) + " " + c.args + " 2>" +
                                               q(dir.file("err")));
    EXPECT_NE(std::system(limited.c_str()), 0) << c.name;
    EXPECT_EQ("qnbt-datawriter: cannot write " + c.destination + ": File too large; nothing written to " +
                  c.destination,
              qnbt::test::firstLineStartingWith(dir.file("err"), "qnbt-datawriter: "))
        << c.name;
    EXPECT_EQ(std::set<std::string>(), filesUnder(dir.file("out"))) << c.name;
    EXPECT_TRUE(boost::filesystem::is_empty(dir.file("out"))) << c.name << ": no directory made for it is left";

    dw::writeFile(c.destination, "an earlier file");
    EXPECT_NE(std::system(limited.c_str()), 0) << c.name;
    EXPECT_EQ("qnbt-datawriter: cannot write " + c.destination + ": File too large; nothing written: " +
                  c.destination + " is an earlier file, left as it was",
              qnbt::test::firstLineStartingWith(dir.file("err"), "qnbt-datawriter: "))
        << c.name;
    EXPECT_EQ("an earlier file", contents(c.destination)) << c.name;
    EXPECT_EQ(std::set<std::string>({c.destination}), filesUnder(dir.file("out"))) << c.name;

    EXPECT_EQ(sh(q(tool()) + " " + c.args), 0) << c.name;  // without the limit
    EXPECT_GT(boost::filesystem::file_size(c.destination), 8u * 1024) << c.name;
    EXPECT_EQ(std::set<std::string>({c.destination}), filesUnder(dir.file("out"))) << c.name;
  }
}

// A device is written in place, not replaced: a full one fails the run with its reason.
TEST(DataWriterCommand, AFullDeviceFailsTheRun) {
  if (!boost::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  TempDir dir("writer");
  ASSERT_EQ(sh(q(tool()) + " synth --count 10 --symbol 1001 > " + q(dir.file("r.bin"))), 0);
  for (const char* command : {"gzip", "zstd"}) {
    EXPECT_NE(std::system((q(tool()) + " " + command + " --out /dev/full --in " + q(dir.file("r.bin")) + " 2>" +
                           q(dir.file("err")))
                              .c_str()),
              0);
    EXPECT_EQ("qnbt-datawriter: cannot write /dev/full: No space left on device",
              qnbt::test::firstLineStartingWith(dir.file("err"), "qnbt-datawriter: "));
    EXPECT_TRUE(boost::filesystem::status("/dev/full").type() == boost::filesystem::character_file);
  }
}

// A refused run leaves an earlier output as it was and says so; a run with nothing to write is
// refused.
TEST(DataWriterCommand, ARefusedRunLeavesAnEarlierFileAndSaysSo) {
  TempDir dir("writer");
  const std::string out = dir.file("out.raw");
  dw::writeFile(out, "an earlier file");
  std::ofstream(dir.file("bad.csv")) << "order_channel,shse_code,order_time,order_type,order_no,order_price,balance,"
                                        "order_bsflag\n1,600000,09:30:00,A,1,-7.05,100,B\n";
  std::ofstream(dir.file("empty.csv")) << "order_channel,shse_code,order_time,order_type,order_no,order_price,"
                                          "balance,order_bsflag\n\n";
  dw::writeFile(dir.file("empty.bin"), "");
  const std::string csv = q(tool()) + " csv --out " + q(out) + " --symid 1342777280 --date 20240103 --time-sent order_time";
  struct Case {
    std::string command;
    std::string says;
  };
  const Case cases[] = {
      {csv + " shse_market_tbt=" + q(dir.file("bad.csv")),
       dir.file("bad.csv") + ":2: column 6 (order_price): \"-7.05\": no exchange sends a value below zero"},
      {csv + " shse_market_tbt=" + q(dir.file("empty.csv")), dir.file("empty.csv") + ": no records after the header"},
      {q(tool()) + " gzip --out " + q(out) + " --in " + q(dir.file("bad.csv")) + " --truncate x",
       "not a number for --truncate: x"},
      // A directory given as the input reads as a failed read, not as an empty file.
      {q(tool()) + " gzip --out " + q(out) + " --in " + q(dir.path()), "cannot read " + dir.path() + ": Is a directory"},
      {q(tool()) + " zstd --out " + q(out) + " --in " + q(dir.path()), "cannot read " + dir.path() + ": Is a directory"},
      {csv + " shse_market_tbt=" + q(dir.path()), dir.path() + ": cannot be read: Is a directory"},
  };
  for (const Case& c : cases) {
    EXPECT_NE(std::system((c.command + " 2>" + q(dir.file("err"))).c_str()), 0) << c.command;
    EXPECT_EQ("qnbt-datawriter: " + c.says + "; nothing written: " + out + " is an earlier file, left as it was",
              qnbt::test::firstLineStartingWith(dir.file("err"), "qnbt-datawriter: "));
    EXPECT_EQ("an earlier file", contents(out));
  }
  // Nothing to pack.
  const std::string day = dir.file("{year}{month}{day}.gz");
  EXPECT_NE(std::system((q(tool()) + " gzip-day --template " + q(day) + " --date 20240305 --symid 1001 --in " +
                         q(dir.file("empty.bin")) + " 2>" + q(dir.file("err")))
                            .c_str()),
            0);
  EXPECT_EQ("qnbt-datawriter: " + dir.file("empty.bin") + ": no records to write; nothing written to " +
                dir.file("20240305.gz"),
            qnbt::test::firstLineStartingWith(dir.file("err"), "qnbt-datawriter: "));
  EXPECT_FALSE(boost::filesystem::exists(dir.file("20240305.gz")));
  EXPECT_NE(std::system((q(tool()) + " tar-month --data-path " + q(dir.path()) +
                         " --table snapshot --symid 1001 --month 202403 5=" + q(dir.file("empty.bin")) + " 2>" +
                         q(dir.file("err")))
                            .c_str()),
            0);
  EXPECT_FALSE(boost::filesystem::exists(dir.file("2024/03/1001/datafile.snapshot.tar")));
  EXPECT_NE(sh(q(tool()) + " gzip-day --template " + q(day) + " --date 20230229 --symid 1001 --in " +
               q(dir.file("r.bin"))),
            0);
}

// The page lists, per kind, the columns the replay reads as the check knows them.
TEST(DataWriterDocs, ToolsPageListsTheColumnsTheReplayReads) {
  const std::string page = contents(std::string(QNBT_SOURCE_DIR) + "/docs/tools.md");
  const std::string table = dw::replayColumnsMarkdown();
  EXPECT_NE(page.find(table), std::string::npos) << "docs/tools.md should hold this table as it is:\n" << table;
}

}  // namespace

