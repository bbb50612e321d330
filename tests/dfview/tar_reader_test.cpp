// The tar reader: indexing archives written by the test-data writer and by GNU tar, reading
// members in place (also through the zstd viewer), and the exact errors for damaged headers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <iterator>
#include <string>
#include <vector>

#include "dfview/MaskNonPrint.h"
#include "dfview/TarReader.h"
#include "dfview/ZstdDataViewer.h"
#include "record_fixtures.h"
#include "support/programs.h"

namespace dw = qn::datawriter;
using namespace dfview_test;

namespace {

std::string readMember(tar::tar_reader& r, const std::string& name) {
  io_tools::isubstream& s = r.get(name);
  s.clear();
  s.seekg(0);
  return std::string(std::istreambuf_iterator<char>(s), std::istreambuf_iterator<char>());
}

// Rewrites `width` bytes of the header block at `block` (a multiple of 512) and stores a checksum
// that the reader accepts (over signed bytes, as the reader computes it).
void patchHeader(std::string& archive, std::size_t block, std::size_t offset, const std::string& bytes) {
  // Clears any error state an earlier read of this member left, so that seekg(0) takes effect and
  // the same member can be read again from its start.
  char* h = &archive[block];
  std::memcpy(h + offset, bytes.data(), bytes.size());
  // The eight bytes of the checksum field at 148 count as blanks while the header is summed, so
  // they are blanked before the sum is taken.
  std::memset(h + 148, ' ', 8);
  int sum = 0;
  // Each byte is summed as signed, so a byte 0xFF adds -1 and not 255; headers with high bytes get
  // the checksum the reader expects.
  for (int i = 0; i < 512; ++i) sum += static_cast<signed char>(h[i]);
  char text[16];
  // Six octal digits, then a NUL at 154 and a blank at 155, fill the eight-byte field.
  std::snprintf(text, sizeof(text), "%06o", static_cast<unsigned>(sum));
  std::memcpy(h + 148, text, 6);
  h[154] = '\0';
  h[155] = ' ';
}

// What indexArchive found: the member names in the order members() yields them, and the text
// init() threw, empty if it threw nothing.
struct Indexed {
  std::vector<std::string> names;
  std::string thrown;
};

// The archive must open, but errors from init() are caught, so the members indexed before the
// failure can still be compared.
Indexed indexArchive(const std::string& path) {
  Indexed out;
  tar::tar_reader r;
  EXPECT_TRUE(r.open(path));
  try {
    r.init();
  } catch (const std::exception& e) {
    out.thrown = e.what();
  }
  for (const auto& m : r.members()) out.names.push_back(m.first);
  return out;
}

// 700 bytes pad to two data blocks and 1024 fill two exactly, so the written members take 512 +
// 1024 + 512 + 1024 = 3072 bytes before any end blocks.
std::vector<dw::TarMember> twoMembers() {
  return {{"05/datafile.snapshot.zst", std::string(700, 'a'), false},
          {"06/datafile.snapshot.zst", std::string(1024, 'b'), false}};
}

TEST(TarReader, IndexesMembersAndReadsTheirExactBytesInAnyOrder) {
  TempDir dir("dfview");
  std::vector<dw::TarMember> members = twoMembers();
  members.push_back({"07/odd", "xyz", false});
  dw::writeFile(dir.file("a.tar"), dw::tarBytes(members));
  tar::tar_reader r;
  ASSERT_TRUE(r.open(dir.file("a.tar")));
  r.init();
  ASSERT_EQ(r.members().size(), 3u);
  // Members are read out of archive order, so each read must position itself and not rely on where
  // the last one stopped.
  EXPECT_EQ(readMember(r, "07/odd"), "xyz");
  EXPECT_EQ(readMember(r, members[1].name), members[1].data);
  EXPECT_EQ(readMember(r, members[0].name), members[0].data);
  EXPECT_TRUE(r.contains("07/odd"));
  EXPECT_FALSE(r.contains("08/odd"));
  // An unknown name throws a runtime_error with this exact text; contains() is how callers can ask
  // first.
  try {
    r.get("08/odd");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Filename-entry not fount in tar-file: 08/odd");
  }
}

TEST(TarReader, MemberOfLengthZeroCannotBePositioned) {
  TempDir dir("dfview");
  // A member of zero bytes has a header and no data blocks.
  dw::writeFile(dir.file("a.tar"), dw::tarBytes({{"empty", "", false}}));
  tar::tar_reader r;
  ASSERT_TRUE(r.open(dir.file("a.tar")));
  r.init();
  io_tools::isubstream& s = r.get("empty");
  // Positioning a stream of no bytes fails, so a reader of such a member finds the stream in a
  // failed state.
  s.seekg(0);
  EXPECT_TRUE(s.fail());
}

TEST(TarReader, ReadsArchivesWrittenByGnuTar) {
  QNBT_NEED_PROGRAM("tar");
  TempDir dir("dfview");
  dw::writeFile(dir.file("src/05/datafile.snapshot.zst"), std::string(1000, 'p'));
  // 513 bytes are one byte over a block, so the member ends in 511 bytes of padding that must not
  // be read.
  dw::writeFile(dir.file("src/06/datafile.snapshot.zst"), std::string(513, 'q'));
  // GNU tar's own format has the magic "ustar" and two blanks; the POSIX formats "ustar".
  for (const std::string format : {"gnu", "ustar", "posix"}) {
    const std::string archive = dir.file(format + ".tar");
    // sh returns the shell's exit status; 0 means tar wrote the archive.
    ASSERT_EQ(sh("tar --format=" + format + " -C " + quote(dir.file("src")) + " -cf " +
                 quote(archive) + " 05/datafile.snapshot.zst 06/datafile.snapshot.zst"),
              0);
    tar::tar_reader r;
    ASSERT_TRUE(r.open(archive));
    r.init();
    // The extended headers of pax archives describe the members; they are none themselves.
    EXPECT_EQ(r.members().size(), 2u) << format;
    EXPECT_EQ(readMember(r, "05/datafile.snapshot.zst"), std::string(1000, 'p')) << format;
    EXPECT_EQ(readMember(r, "06/datafile.snapshot.zst"), std::string(513, 'q')) << format;
  }
}

// ---- Headers that describe the entry after them: pax extended headers and GNU long names.

// One entry of an archive built by hand: its header's name, type flag and data, and the name
// prefix field of a POSIX header.
struct Entry {
  std::string name;
  char type;
  std::string data;
  std::string prefix = "";
};

// Builds the archive with the test-data writer, passing each entry's type flag, then writes each
// non-empty prefix into the POSIX prefix field at 345.
std::string archiveOf(const std::vector<Entry>& entries) {
  std::vector<dw::TarMember> members;
  for (const Entry& e : entries) members.push_back({e.name, e.data, false, e.type});
  std::string archive = dw::tarBytes(members);
  std::size_t block = 0;
  for (const Entry& e : entries) {
    if (!e.prefix.empty()) patchHeader(archive, block, 345, e.prefix);
    // Steps over the header and the data rounded up to whole blocks; for 700 bytes of data that is
    // 512 + 1024 = 1536.
    block += 512 + (e.data.size() + 511) / 512 * 512;
  }
  return archive;
}

// A pax record: "<length> <key>=<value>\n", the length counting the whole record.
std::string paxRecord(const std::string& key, const std::string& value) {
  const std::string body = " " + key + "=" + value + "\n";
  // Starts at one digit and grows until digit count plus body length equals the length. For key
  // "mtime" and value "1.5" the body has 11 bytes: 12 gives 2 + 11 = 13, so 13 is taken and the
  // record is "13 mtime=1.5\n".
  std::size_t length = body.size() + 1;
  while (std::to_string(length).size() + body.size() != length) ++length;
  return std::to_string(length) + body;
}

// One parameterized case: its name labels the test, entries are written in order, and members maps
// each name the reader must index to its bytes.
struct ExtendedHeaderCase {
  const char* name;
  std::vector<Entry> entries;
  std::map<std::string, std::string> members;  // name -> bytes
};

// gtest prints a parameter through PrintTo; this shows the case name in place of the raw bytes of
// its entries.
void PrintTo(const ExtendedHeaderCase& c, std::ostream* os) { *os << c.name; }

class TarExtendedHeaders : public ::testing::TestWithParam<ExtendedHeaderCase> {};

TEST_P(TarExtendedHeaders, NameTheMemberAfterThemAndAreNoMembers) {
  const ExtendedHeaderCase& c = GetParam();
  TempDir dir("dfview");
  dw::writeFile(dir.file("a.tar"), archiveOf(c.entries));
  tar::tar_reader r;
  ASSERT_TRUE(r.open(dir.file("a.tar")));
  r.init();
  std::map<std::string, std::string> got;
  // The whole map is compared, so an extended header indexed as a member of its own would fail the
  // case as surely as a wrong name.
  for (const auto& m : r.members()) got[m.first] = readMember(r, m.first);
  EXPECT_EQ(got, c.members);
}

// 3 + 120 + 4 = 127 characters, more than the 100-byte name field holds.
const std::string kLongName = "05/" + std::string(120, 'n') + ".zst";

// In PaxPathNamesTheNextMemberOnly the path record renames only the entry right after it, and the
// third entry keeps its own name. In GnuLongNames each 'L' entry holds the full name ending in
// NUL, and the 100-byte name in the next header gives way to it. In UstarPrefixLeadsTheName the
// prefix and the name are joined with a slash.
INSTANTIATE_TEST_SUITE_P(
    Cases, TarExtendedHeaders,
    ::testing::Values(
        // Python's tarfile writes one under the same name before every member with a float mtime.
        ExtendedHeaderCase{"PaxHeadersOfTheSameNameBeforeEachMember",
                           {{"././@PaxHeader", 'x', paxRecord("mtime", "1700000000.25")},
                            {"05/datafile.snapshot.zst", '0', std::string(700, 'a')},
                            {"././@PaxHeader", 'x', paxRecord("mtime", "1700000001.5")},
                            {"06/datafile.snapshot.zst", '0', std::string(512, 'b')}},
                           {{"05/datafile.snapshot.zst", std::string(700, 'a')},
                            {"06/datafile.snapshot.zst", std::string(512, 'b')}}},
        ExtendedHeaderCase{"PaxPathNamesTheNextMemberOnly",
                           {{"./PaxHeaders/x", 'x', paxRecord("mtime", "1.5") + paxRecord("path", kLongName)},
                            {"05/truncated", '0', "first"},
                            {"06/datafile.snapshot.zst", '0', "second"}},
                           {{kLongName, "first"}, {"06/datafile.snapshot.zst", "second"}}},
        ExtendedHeaderCase{"GlobalPaxHeaderIsNoMember",
                           {{"pax_global_header", 'g', paxRecord("comment", "x")},
                            {"05/datafile.snapshot.zst", '0', "day"}},
                           {{"05/datafile.snapshot.zst", "day"}}},
        ExtendedHeaderCase{"GnuLongNamesBeforeEachMember",
                           {{"././@LongLink", 'L', kLongName + std::string(1, '\0')},
                            {"05/" + std::string(97, 'n'), '0', "first"},
                            {"././@LongLink", 'L', "06" + kLongName.substr(2) + std::string(1, '\0')},
                            {"06/" + std::string(97, 'n'), '0', "second"}},
                           {{kLongName, "first"}, {"06" + kLongName.substr(2), "second"}}},
        ExtendedHeaderCase{"UstarPrefixLeadsTheName",
                           {{"datafile.snapshot.zst", '0', "day", "2024/05"}},
                           {{"2024/05/datafile.snapshot.zst", "day"}}}),
    [](const ::testing::TestParamInfo<ExtendedHeaderCase>& info) { return std::string(info.param.name); });

TEST(TarReader, ReadsArchivesWrittenByPythonTarfile) {
  QNBT_NEED_PROGRAM("python3");
  TempDir dir("dfview");
  dw::writeFile(dir.file("src/05/datafile.snapshot.zst"), std::string(1000, 'p'));
  dw::writeFile(dir.file("src/06/datafile.snapshot.zst"), std::string(1024, 'q'));
  // A name of 127 characters, too long for the name field, so tarfile must record it in the header
  // that comes before the member.
  dw::writeFile(dir.file("src/07/" + std::string(120, 'n') + ".zst"), "r");
  const std::string archive = dir.file("py.tar");
  // tarfile.add() with the default format: a pax header before every member, for its mtime.
  ASSERT_EQ(sh("cd " + quote(dir.file("src")) + " && python3 -c 'import os, tarfile\n"
               "with tarfile.open(\"" + archive + "\", \"w\") as t:\n"
               "    for d in (\"05\", \"06\", \"07\"):\n"
               "        for f in sorted(os.listdir(d)): t.add(d + \"/\" + f)'"),
            0);
  tar::tar_reader r;
  ASSERT_TRUE(r.open(archive));
  r.init();
  // Three members: the headers written before each member are not counted.
  EXPECT_EQ(r.members().size(), 3u);
  EXPECT_EQ(readMember(r, "05/datafile.snapshot.zst"), std::string(1000, 'p'));
  EXPECT_EQ(readMember(r, "06/datafile.snapshot.zst"), std::string(1024, 'q'));
  EXPECT_EQ(readMember(r, "07/" + std::string(120, 'n') + ".zst"), "r");
}

TEST(TarReader, ReadsLongNamesWrittenByGnuTar) {
  QNBT_NEED_PROGRAM("tar");
  TempDir dir("dfview");
  // 102 bytes in all, longer than the name field; the 99 after "05/" fit it, for the ustar prefix.
  const std::string table = std::string(86, 't');
  dw::writeFile(dir.file("src/05/datafile." + table + ".zst"), std::string(1000, 'p'));
  dw::writeFile(dir.file("src/06/datafile." + table + ".zst"), std::string(512, 'q'));
  // Each format stores the 102-byte name its own way, and all three must give the same two names
  // and bytes.
  for (const std::string format : {"gnu", "ustar", "posix"}) {
    const std::string archive = dir.file(format + ".tar");
    ASSERT_EQ(sh("tar --format=" + format + " -C " + quote(dir.file("src")) + " -cf " + quote(archive) +
                 " 05/datafile." + table + ".zst 06/datafile." + table + ".zst"),
              0);
    tar::tar_reader r;
    ASSERT_TRUE(r.open(archive));
    r.init();
    EXPECT_EQ(r.members().size(), 2u) << format;
    EXPECT_EQ(readMember(r, "05/datafile." + table + ".zst"), std::string(1000, 'p')) << format;
    EXPECT_EQ(readMember(r, "06/datafile." + table + ".zst"), std::string(512, 'q')) << format;
  }
}

TEST(TarReader, DayMembersDecompressThroughTheZstdViewer) {
  TempDir dir("dfview");
  std::map<int, std::string> days;
  std::map<int, std::vector<std::string>> expected;
  for (int day : {4, 5, 6}) {
    dw::RecordStream s;
    // Enough records that a member spans many reads of the viewer.
    for (std::uint32_t i = 0; i < 20000; ++i) {
      dw::RecordStream one;
      // Ids are offset by 100000 per day so records of different days differ, and body lengths run
      // from 60 to 259 bytes.
      one.add(header(i + 100000 * day), body(i, 60 + i % 200));
      s.addRaw(one.bytes());
      // Each record's bytes are kept apart from the others, to be compared with what drain yields
      // record by record.
      expected[day].push_back(one.bytes());
    }
    days[day] = s.bytes();
  }
  // The archive is written as <dir>/<year>/<month>/<id>/datafile.<kind>.tar.
  const std::string path = dw::writeMonthArchive(dir.path(), "snapshot", 2024, 3, 1001, days);
  EXPECT_EQ(path, dir.path() + "/2024/03/1001/datafile.snapshot.tar");
  tar::tar_reader r;
  ASSERT_TRUE(r.open(path));
  r.init();
  qn::ZstdDataStreamViewer v;
  for (int day : {6, 4, 5}) {  // out of archive order: every member is positioned first
    const std::string name = dw::dayMemberName(day, "snapshot");
    io_tools::isubstream& member = r.get(name);
    // The member is positioned at its start before the viewer reads it.
    member.seekg(0);
    ASSERT_TRUE(v.open(member)) << name;
    EXPECT_EQ(drain(v), expected[day]) << name;
  }
}

// ---- Damaged archives: what is thrown, and which members were indexed before it.

struct DamageCase {
  const char* name;
  std::function<std::string(const std::string& path)> build;
  std::string thrown;  // "{path}" stands for the archive path
  std::vector<std::string> indexed;
};

// Two whole members without end blocks, 3072 bytes, so the first header of the tail starts at
// offset 3072.
std::string twoGoodThen(const std::string& tail) {
  return dw::tarBytes(twoMembers(), dw::TarEnd::None) + tail;
}

// One member followed by two zero end blocks; with a size of 10 that is 512 + 512 + 1024 = 2048
// bytes.
std::string oneHeader(const std::string& name, std::size_t size) {
  std::string a = dw::tarBytes({{name, std::string(size, 'z'), false}}, dw::TarEnd::TwoZeroBlocks);
  return a;
}

const std::string kA = "05/datafile.snapshot.zst";
const std::string kB = "06/datafile.snapshot.zst";

const std::vector<DamageCase>& damageCases() {
  // A function-local static is built on the first call, so it already exists when
  // INSTANTIATE_TEST_SUITE_P asks for its size during static initialization.
  static const std::vector<DamageCase> cases = {
      {"EndsAfterOneZeroBlock",
       [](const std::string&) { return dw::tarBytes(twoMembers(), dw::TarEnd::OneZeroBlock); },
       "",
       {kA, kB}},
      {"NoEndBlocks",
       [](const std::string&) { return dw::tarBytes(twoMembers(), dw::TarEnd::None); },
       "read tar file error.{path}, err:",
       {kA, kB}},
      {"ZeroBlockThenData",
       [](const std::string&) {
         // A zero block followed by a block that is not zero, where a second zero block would end
         // the archive.
         return twoGoodThen(std::string(512, '\0') + std::string(512, 'x'));
       },
       "Corrupt tar-file.{path}",
       {kA, kB}},
      {"WrongChecksum",
       [](const std::string&) {
         auto m = twoMembers();
         // Only the second header is written with a wrong checksum, so the first member is indexed
         // before the error.
         m[1].badChecksum = true;
         return dw::tarBytes(m);
       },
       "Tar: loaded file with wrong checksum",
       {kA}},
      {"ChecksumOfSevenDigits",
       [](const std::string&) {
         std::string a = oneHeader("x", 10);
         char saved[8];
         std::memcpy(saved, &a[148], 8);
         // The same number, written with seven digits and a zero byte.
         a[148] = '0';
         // The six digits move one place right after a leading '0', and the last byte is a NUL
         // with no blank after it; the reader reports this layout as a wrong checksum.
         std::memcpy(&a[149], saved, 6);
         a[155] = '\0';
         return a;
       },
       "Tar: loaded file with wrong checksum",
       {}},
      {"NegativeChecksumSumDoesNotOverflow",
       [](const std::string&) {
         std::string a = oneHeader("x", 10);
         std::memset(&a[0], '\xFF', 100);        // name bytes of 0xFF sum below zero
         // With the 155-byte prefix field at 345 also 0xFF, 255 bytes each add -1 to the signed
         // sum; the case expects only the checksum error.
         std::memset(&a[345], '\xFF', 155);
         std::memcpy(&a[148], "1234567\0", 8);  // any stored text
         return a;
       },
       "Tar: loaded file with wrong checksum",
       {}},
      {"CapitalMagicIsShownEscaped",
       [](const std::string&) {
         std::string a = oneHeader("x", 10);
         // The magic field is at 257; its control byte appears in the message escaped, as
         // mask_non_print writes it.
         patchHeader(a, 0, 257, std::string("USTA\x1b", 5));
         return a;
       },
       "Tar: loaded file without magic 'ustar', magic is: 'USTA\\x1B'",
       {}},
      {"DuplicateMember",
       [](const std::string&) {
         auto m = twoMembers();
         // The third member repeats the first one's name, so both names are indexed before the
         // duplicate throws.
         m.push_back(m[0]);
         return dw::tarBytes(m);
       },
       "Duplicate filename-entry while reading tar-file: " + kA + " in {path}",
       {kA, kB}},
      {"SizeWithoutOctalDigits",
       [](const std::string&) {
         std::string a = oneHeader("x", 10);
         // The size field at 124 holds no octal digit, and the expected text is that of the
         // exception the conversion throws.
         patchHeader(a, 0, 124, std::string("zz\0", 3));
         return a;
       },
       "stol",
       {}},
      {"NegativeSize",
       [](const std::string&) {
         std::string a = twoGoodThen(oneHeader("neg", 600));
         // 3072 is the header of the third entry; its size field holds a negative number.
         patchHeader(a, 3072, 124, std::string("-0000001000\0", 12));
         return a;
       },
       "Tar filename-entry with illegal size: neg",
       {kA, kB}},
      // Whatever the member claims beyond the end of the file is missing; what is there is kept.
      {"FullSizeFieldWithoutTerminatorBeyondTheFile",
       [](const std::string&) {
         std::string a = oneHeader("big", 10);
         // Twelve octal sevens with no terminator give 8^12 - 1 = 68719476735; of the 2048-byte
         // file, 2048 - 512 = 1536 bytes follow the header.
         patchHeader(a, 0, 124, "777777777777");
         return a;
       },
       "Tar filename-entry cut short: big, 1536 of 68719476735 bytes in {path}",
       {"big"}},
      {"LastMemberCut",
       [](const std::string&) {
         std::string a = twoGoodThen(oneHeader("cut", 1000));
         // From 3072 the tail holds 512 header, 1000 data, 24 padding and 1024 end bytes, 5632 in
         // all; dropping 1648 leaves 3984, so 3984 - 3072 - 512 = 400 data bytes remain.
         return a.substr(0, a.size() - 1024 - 24 - 600);  // end blocks, padding and 600 of its bytes gone
       },
       "Tar filename-entry cut short: cut, 400 of 1000 bytes in {path}",
       {kA, kB, "cut"}},
      {"ExtendedHeaderCut",
       [](const std::string&) {
         std::string a = twoGoodThen(oneHeader("././@PaxHeader", 1000));
         // Type flag 'x' at 156 makes the header a pax extended header; the file keeps only 400 of
         // its 1000 bytes.
         patchHeader(a, 3072, 156, "x");
         return a.substr(0, 3072 + 512 + 400);
       },
       "Tar extended header cut short: ././@PaxHeader in {path}",
       {kA, kB}},
      {"ExtendedHeaderTooLong",
       [](const std::string&) {
         // (1 << 20) + 1 = 1048577 bytes, one more than the 1048576 the message names; type 'L'
         // makes it a GNU long name.
         std::string a = twoGoodThen(oneHeader("././@LongLink", (1 << 20) + 1));
         patchHeader(a, 3072, 156, "L");
         return a;
       },
       "Tar extended header of 1048577 bytes, more than 1048576: ././@LongLink in {path}",
       {kA, kB}},
      {"NameOfAllHundredBytes",
       [](const std::string&) {
         // The name fills all 100 bytes of its field with no NUL, and all 100 are kept as the
         // member name.
         std::string a = oneHeader(std::string(100, 'n'), 3);
         return a;
       },
       "",
       {std::string(100, 'n')}},
      {"NameWithHighBytesUsesSignedChecksum",
       [](const std::string&) {
         std::string a = oneHeader("x", 3);
         // Bytes above 0x7F in the name make the signed and unsigned sums differ; patchHeader
         // stores the signed one, and the member must be indexed.
         patchHeader(a, 0, 0, "\xC3\xA9t\xC3\xA9");
         return a;
       },
       "",
       {"\xC3\xA9t\xC3\xA9"}},
  };
  return cases;
}

class TarDamage : public testing::TestWithParam<std::size_t> {};

TEST_P(TarDamage, ThrowsItsErrorAndKeepsTheMembersBefore) {
  // The parameter is an index into damageCases(), so the name generator and the test body read the
  // same case.
  const DamageCase& c = damageCases()[GetParam()];
  TempDir dir("dfview");
  const std::string path = dir.file("a.tar");
  dw::writeFile(path, c.build(path));
  const Indexed got = indexArchive(path);
  std::string expected = c.thrown;
  const auto at = expected.find("{path}");
  // Only the first "{path}" is replaced, which is all any case holds.
  if (at != std::string::npos) expected.replace(at, 6, path);
  // For this message only the start is compared, since the text after "err:" is not part of the
  // case.
  if (c.thrown.rfind("read tar file error.", 0) == 0) {
    EXPECT_EQ(got.thrown.rfind(expected, 0), 0u) << got.thrown;
  } else {
    EXPECT_EQ(got.thrown, expected);
  }
  EXPECT_EQ(got.names, c.indexed);
}

INSTANTIATE_TEST_SUITE_P(Archives, TarDamage, testing::Range<std::size_t>(0, damageCases().size()),
                         [](const testing::TestParamInfo<std::size_t>& i) {
                           return std::string(damageCases()[i.param].name);
                         });

TEST(TarReader, SizeFieldErrorsKeepTheirTypes) {
  // A hand-built header: name "x", the magic "ustar" with its NUL at 257, and a size field at 124.
  char block[512] = {};
  std::memcpy(block, "x", 1);
  std::memcpy(block + 257, "ustar", 6);
  std::memcpy(block + 124, "zz", 2);
  std::string a(block, 512);
  patchHeader(a, 0, 124, std::string("zz\0", 3));
  // Size text with no octal digit throws invalid_argument from read_posix_header itself.
  EXPECT_THROW(tar::impl::tar::read_posix_header(a.data()), std::invalid_argument);
  patchHeader(a, 0, 124, std::string("00000000017\0", 12));
  // "00000000017" is octal 15; the result pairs the size with the name.
  const auto h = tar::impl::tar::read_posix_header(a.data());
  EXPECT_EQ(h.first, 15);
  EXPECT_EQ(h.second, "x");
}

TEST(MaskNonPrint, EscapesEveryByteOutsidePrintableAscii) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {std::string("a\0\x1b\\\xff", 5), "a\\0\\x1B\\\\\\xFF"},
      {"\a\b\t\n\v\f\r", "\\a\\b\\t\\n\\v\\f\\r"},
      {"\x01\x06\x0e\x1f\x7f\xa0", "\\x01\\x06\\x0E\\x1F\\x7F\\xA0"},
      {" ~ustar", " ~ustar"},
  };
  for (const auto& c : cases) EXPECT_EQ(io_tools::mask_non_print(c.in), c.out);
  // 1 + 2 + 4 + 2 + 4 = 13 characters: 'a', "\0", "\x1B", a doubled backslash and "\xFF".
  EXPECT_EQ(io_tools::mask_non_print(cases[0].in).size(), 13u);
}

}  // namespace
