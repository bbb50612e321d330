/*
 * Tests the process-wide symbol maps: an id-to-name map and a name-to-id map, each read from a
 * table of "name id" lines. Conversions fall back to generated stock names and "SYMID_" literals
 * when the table has no entry. Product and market are inferred from table names, or from the id's
 * top byte for stock ids. Calling getSymId2StrMap or getStr2SymIdMap with a path names the table,
 * and the first named path sticks for each map. writeTable makes a temporary table to name, and
 * InEmptyDirectory gives control over the default file that early conversions look for in the
 * working directory.
 */
#include "QNBasic/QNSymbol.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "QNBasic/QNChinaInstrId.h"
#include "QNBasic/QNInstrument.h"
#include "QNBasic/QNMessage.h"
#include "support/log_lines.h"

namespace qn {
namespace {

// The symbol maps belong to the process and are filled once. Tests that need to decide
// which table they hold run in a fresh copy of this program (a death-test child started with
// the "threadsafe" style re-executes the binary), so they see the maps empty, whatever ran
// before them. Such a child reports mismatches on stderr and exits 1.
class FreshProcess {
 public:
  // Mismatches are recorded, not aborted on, so one child run reports all of them; both values
  // must be streamable because they are printed.
  template <typename A, typename B>
  void expectEq(const A& got, const B& want, const char* what) {
    if (!(got == want)) {
      std::cerr << "MISMATCH " << what << ": got '" << got << "' want '" << want << "'\n";
      failed_ = true;
    }
  }
  // The flush comes first because _Exit skips normal process cleanup; the exit code is the only
  // result the parent's EXPECT_EXIT sees.
  [[noreturn]] void finish() {
    std::cerr.flush();
    std::_Exit(failed_ ? 1 : 0);
  }

 private:
  bool failed_ = false;
};

void expectInFreshProcess(void (*body)(FreshProcess&)) {
  // The threadsafe style re-executes the binary for the child, which is what gives it empty maps;
  // the flag stays set for later tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FreshProcess p;
        body(p);
        p.finish();
      },
      ::testing::ExitedWithCode(0), ".*");
}

// mkstemp makes a unique file and its descriptor is closed at once. The temporary ofstream then
// writes and closes before the path is returned, so the file is complete. An empty path means
// creation failed, and callers remove the file themselves.
std::string writeTable(const std::string& text) {
  char path[] = "/tmp/qnbt_symtable_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return "";
  ::close(fd);
  std::ofstream(path) << text;
  return path;
}

// A later line renames an id, so with "A 5\nB 5" id 5 prints as B. For names the first line wins,
// so with "A 5\nA 6" A reads as 5. Extra words, surrounding blanks, id 0, 4294967295 and a last
// line without a newline are all read.
TEST(SymbolTableReading, LaterLineRenamesAnIdFirstLineOfANameWins) {
  const struct {
    const char* table;
    unsigned id;
    const char* nameOfId;  // nullptr: id absent
    const char* name;
    unsigned idOfName;  // 0: name absent
  } cases[] = {
      {"A 5\nB 5\n", 5, "B", "A", 5},
      {"A 5\nB 5\n", 5, "B", "B", 5},
      {"A 5\nA 6\n", 6, "A", "A", 5},
      {"A 5\nA 6\n", 5, "A", "A", 5},
      {"A 7 extra words\n", 7, "A", "A", 7},
      {"  A\t8  \n", 8, "A", "A", 8},
      {"Z 0\n", 0, "Z", "Z", 0},  // id 0 is not refused
      {"A 4294967295\n", 4294967295u, "A", "A", 4294967295u},
      {"A 9", 9, "A", "A", 9},  // last line without a newline
  };
  for (const auto& c : cases) {
    SymId2StrMap ids;
    Str2SymIdMap names;
    // Each reader consumes its stream, so the same text gets two streams.
    std::istringstream in1(c.table), in2(c.table);
    detail::readSymId2StrMap(in1, ids);
    detail::readStr2SymIdMap(in2, names);
    ASSERT_EQ(ids.count(c.id), 1u) << c.table;
    EXPECT_EQ(ids.at(c.id), c.nameOfId) << c.table;
    ASSERT_EQ(names.count(c.name), 1u) << c.table;
    EXPECT_EQ(names.at(c.name), c.idOfName) << c.table;
  }
}

// Two symbols under one id, or one name under two ids, are read as before and named, each
// by the map it bears on; a line repeated exactly is no conflict.
TEST(SymbolTableReading, NamesAndIdsListedTwiceAreReported) {
  // A and B sharing id 5 is one id-map conflict, C under 7 and 8 is one name-map conflict, and the
  // repeated "D 9" is neither, so each reader logs one line.
  const char* table =
      "A 5\n"
      "B 5\n"
      "C 7\n"
      "C 8\n"
      "D 9\n"
      "D 9\n";
  SymId2StrMap ids;
  Str2SymIdMap names;
  std::istringstream in1(table), in2(table);
  ::testing::internal::CaptureStderr();
  detail::readSymId2StrMap(in1, ids);
  const auto idLines = qnbt::test::logTexts(::testing::internal::GetCapturedStderr());
  ::testing::internal::CaptureStderr();
  detail::readStr2SymIdMap(in2, names);
  const auto nameLines = qnbt::test::logTexts(::testing::internal::GetCapturedStderr());
  ASSERT_EQ(idLines.size(), 1u);
  EXPECT_EQ(idLines[0],
            "symbol table lists id 5 for A and again for B: the id prints as B while both names read as it; give "
            "each symbol an id of its own");
  ASSERT_EQ(nameLines.size(), 1u);
  EXPECT_EQ(nameLines[0],
            "symbol table lists C with id 7 and again with id 8: the name reads as 7 while both ids print as it; "
            "list each name once");
  EXPECT_EQ(ids.at(5), "B");
  EXPECT_EQ(names.at("C"), 7u);
  // Id 8 still maps to C, so both of C's ids print as C.
  EXPECT_EQ(ids.at(8), "C");
}

TEST(SymbolTableReading, LinesThatDoNotReadAsNameAndIdAreSkipped) {
  const char* table =
      "A\n"
      "\n"
      "B x\n"
      "C 4294967296\n"
      "D 99999999999999999999\n"
      "F -5\n"           // would wrap to 4294967291
      "G -4294967284\n"  // would wrap to 12, E's id
      "E 12\n";
  // Of all the lines, only "E 12" reads as a name and an in-range, unsigned id.
  SymId2StrMap ids;
  Str2SymIdMap names;
  std::istringstream in1(table), in2(table);
  detail::readSymId2StrMap(in1, ids);
  detail::readStr2SymIdMap(in2, names);
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[12], "E");
  EXPECT_EQ(names.size(), 1u);
  EXPECT_EQ(names["E"], 12u);
}

// Top byte 80 with a code below 1000000 is named SHSE_ and top byte 81 SZSE_, zero-padded to six
// digits, so 5 gives "SZSE_000005". Other top bytes, or a seven-digit code, give SYM_UNKNOWN. A
// generated name is registered in the maps, so it converts back to the same id.
TEST(SymbolIds, UnlistedStockIdsAreNamedFromTheirCodeAndRegistered) {
  const struct {
    unsigned id;
    const char* name;
  } cases[] = {
      {(80u << 24) | 600000, "SHSE_600000"},
      {(81u << 24) | 5, "SZSE_000005"},
      {(81u << 24) | 999999, "SZSE_999999"},
      {(80u << 24) | 1000000, "SYM_UNKNOWN"},
      {(82u << 24) | 5, "SYM_UNKNOWN"},
      {(79u << 24) | 5, "SYM_UNKNOWN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(symToString(c.id), c.name) << c.id;
    if (std::string(c.name) != "SYM_UNKNOWN") {
      EXPECT_EQ(stringToSym(c.name), c.id) << c.name;
      EXPECT_EQ(getStr2SymIdMap(DEFAULT_SYM_TABLE_PATH).count(c.name), 1u) << c.name;
    }
  }
}

// A stock name needs exactly six digits. A "SYMID_" literal takes unsigned decimal digits modulo
// 2^32, so 4294967338 − 4294967296 = 42. The prefix must be uppercase, and anything unmatched
// gives 0.
TEST(SymbolIds, NamesToIdsFollowTheStockAndLiteralRules) {
  const struct {
    const char* name;
    unsigned id;
  } cases[] = {
      {"SHSE_600001", (80u << 24) | 600001},
      {"SZSE_300750", (81u << 24) | 300750},
      {"SHSE_60000", 0},
      {"SHSE_6000000", 0},
      {"SHSE_60a000", 0},
      {"SZSE_", 0},
      {"SHSE_SYMID_5", 0},
      {"SYMID_42", 42},
      {"SYMID_0", 0},
      {"SYMID_4294967295", 4294967295u},
      {"SYMID_4294967296", 0},  // wraps modulo 2^32
      {"SYMID_4294967338", 42},
      {"SYMID_", 0},
      {"SYMID_4x", 0},
      {"SYMID_-4", 0},
      {"symid_42", 0},
      {"NO_SUCH_SYMBOL_XYZ", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(stringToSym(c.name), c.id) << c.name;
  // Literal ids are read, not registered.
  EXPECT_EQ(getStr2SymIdMap(DEFAULT_SYM_TABLE_PATH).count("SYMID_42"), 0u);
  EXPECT_EQ(getSymId2StrMap(DEFAULT_SYM_TABLE_PATH).count(42), 0u);
}

TEST(SymbolIds, TradeIdText) {
  const struct {
    tid_t tid;
    const char* text;
  } cases[] = {{{7, 12}, "7#12"}, {{0, 0}, "0#0"}, {{4294967295u, 1}, "4294967295#1"}};
  // A trade id prints as its two numbers joined by '#'.
  for (const auto& c : cases) EXPECT_EQ(tidToString(c.tid), c.text);
}

const char* const kTable =
    "FUT_SHFE_CU 100\n"
    "OPT_DCE_M 101\n"
    "ADX_CFFEX_IF 102\n"
    "FX_GB_USDCNY 103\n"
    "SHSE_600000 104\n"
    "FUT_XYZ_AB 105\n"
    "FUT_SHFE 106\n"
    "PLAIN 107\n"
    "HKEX_00700 108\n"
    "FUT_CME_ES 109\n"
    "ZERO_SHFE 0\n";

// The first word of a name gives the product: FUT, OPT, ADX and FX map to their products, and
// anything else counts as a stock. The second word gives the market only when another "_" follows
// it. Unlisted ids fall back to their top byte, so 81 gives SZSE and others give MKT_UNKNOWN.
TEST(SymbolTableFile, NamesImplyProductAndMarket) {
  expectInFreshProcess([](FreshProcess& p) {
    const std::string path = writeTable(kTable);
    getSymId2StrMap(path);
    getStr2SymIdMap(path);
    // The file is removed once both maps are read, so every lookup below comes from memory.
    std::remove(path.c_str());
    const struct {
      unsigned id;
      product_t product;
      mktdest_t market;
    } cases[] = {
        {100, PROD_FUTURE, MKT_SHFE},
        {101, PROD_OPTION, MKT_DCE},
        {102, PROD_ACRINDEX, MKT_CFFEX},
        {103, PROD_FX, MKT_GB},
        {104, PROD_STOCK, MKT_SHSE},
        {105, PROD_FUTURE, MKT_UNKNOWN},  // unknown market word
        {106, PROD_FUTURE, MKT_UNKNOWN},  // no "_" after the market word
        {107, PROD_STOCK, MKT_UNKNOWN},
        {108, PROD_STOCK, MKT_HKEX},
        {109, PROD_FUTURE, MKT_UNKNOWN},  // CME is not a market word
        {0, PROD_STOCK, MKT_UNKNOWN},     // id 0 is never classified
        {(81u << 24) | 5, PROD_STOCK, MKT_SZSE},
        {(82u << 24) | 5, PROD_STOCK, MKT_UNKNOWN},
        {999, PROD_STOCK, MKT_UNKNOWN},
    };
    for (const auto& c : cases) {
      p.expectEq(sym2product(c.id), c.product, "product");
      p.expectEq(sym2mktdest(c.id), c.market, "market");
    }
    // A listed id under an unknown market word is MKT_UNKNOWN, not its top byte.
    p.expectEq(symToString(100), std::string("FUT_SHFE_CU"), "name");
    p.expectEq(stringToSym("OPT_DCE_M"), 101u, "id");
    p.expectEq(symToString(0), std::string("ZERO_SHFE"), "id 0 named by the table");
  });
}

// The id carries the SZSE top byte, but because the table lists it, its market comes from the name
// "ODD_NAME", which has no market word.
TEST(SymbolTableFile, ListedIdUnderUnknownMarketWordIsNotReadFromTheTopByte) {
  expectInFreshProcess([](FreshProcess& p) {
    const unsigned id = (81u << 24) | 7;
    const std::string path = writeTable("ODD_NAME " + std::to_string(id) + "\n");
    getSymId2StrMap(path);
    std::remove(path.c_str());
    p.expectEq(sym2mktdest(id), MKT_UNKNOWN, "market");
  });
}

// A stock id first seen after the table was read still takes its market from the top byte.
TEST(SymbolTableFile, RegisteredStockIdsDoNotReachTheImpliedMaps) {
  expectInFreshProcess([](FreshProcess& p) {
    const std::string path = writeTable("FUT_SHFE_CU 100\n");
    getSymId2StrMap(path);
    getStr2SymIdMap(path);
    std::remove(path.c_str());
    p.expectEq(sym2product(100), PROD_FUTURE, "product");
    const unsigned id = stringToSym("SZSE_000001");
    p.expectEq(id, (81u << 24) | 1, "stock id");
    p.expectEq(symToString(id), std::string("SZSE_000001"), "stock name");
    // Market from the top byte, not from a (late) table entry.
    p.expectEq(sym2mktdest(id), MKT_SZSE, "market");
  });
}

// The missing path is named first for the id map, so the good file named next is ignored and that
// map stays empty.
TEST(SymbolTableFile, FirstPathWinsForTheLifeOfTheProcess) {
  expectInFreshProcess([](FreshProcess& p) {
    const std::string good = writeTable("GOOD 1\n");
    getSymId2StrMap(std::string("/nonexistent/dir/QNSymbol.table"));
    getSymId2StrMap(good);
    p.expectEq(getSymId2StrMap(good).size(), size_t(0), "id map stays empty");
    p.expectEq(symToString(1), std::string("SYM_UNKNOWN"), "name");
    // The other map is independent: its first path is the good one.
    getStr2SymIdMap(good);
    p.expectEq(stringToSym("GOOD"), 1u, "id");
    std::remove(good.c_str());
  });
}

// Both maps name the same missing path, yet exactly one line is logged, and the stock, literal and
// unknown fallbacks all keep working.
TEST(SymbolTableFile, MissingFileKeepsFallbacksAndLogsOneLineNamingThePath) {
  expectInFreshProcess([](FreshProcess& p) {
    const std::string missing = "/nonexistent/dir/QNSymbol.table";
    ::testing::internal::CaptureStderr();
    getSymId2StrMap(missing);
    getStr2SymIdMap(missing);
    const std::string id = std::to_string((80u << 24) | 600000);
    const std::string name = symToString((80u << 24) | 600000);
    const unsigned literal = stringToSym("SYMID_9");
    const std::string unknown = symToString(5);
    const auto lines = qnbt::test::logTexts(::testing::internal::GetCapturedStderr());
    p.expectEq(name, std::string("SHSE_600000"), "stock fallback");
    p.expectEq(literal, 9u, "literal fallback");
    p.expectEq(unknown, std::string("SYM_UNKNOWN"), "unknown fallback");
    p.expectEq(lines.size(), size_t(1), "log lines");
    if (!lines.empty()) {
      p.expectEq(lines[0], "cannot open symbol table file: " + missing, "log text");
    }
  });
}

// A directory opens but cannot be read, and it is reported with "cannot read" rather than "cannot
// open".
TEST(SymbolTableFile, DirectoryInsteadOfAFileIsReportedAndReadsAsEmpty) {
  expectInFreshProcess([](FreshProcess& p) {
    ::testing::internal::CaptureStderr();
    getSymId2StrMap(std::string("/tmp"));
    const auto lines = qnbt::test::logTexts(::testing::internal::GetCapturedStderr());
    p.expectEq(getSymId2StrMap(std::string("/tmp")).size(), size_t(0), "empty");
    p.expectEq(lines.size(), size_t(1), "log lines");
    if (!lines.empty()) {
      p.expectEq(lines[0], std::string("cannot read symbol table file: /tmp"), "log text");
    }
  });
}

// The stream form follows the same first-one-wins rule as paths, so the second stream is never
// read.
TEST(SymbolTableFile, StreamFormReadsTheGivenStreamOnce) {
  expectInFreshProcess([](FreshProcess& p) {
    std::istringstream first("A 1\n"), second("B 2\n");
    getSymId2StrMap(first);
    p.expectEq(getSymId2StrMap(second).size(), size_t(1), "size");
    p.expectEq(symToString(1), std::string("A"), "name");
    p.expectEq(symToString(2), std::string("SYM_UNKNOWN"), "second stream ignored");
  });
}

// A fresh empty working directory, so that the default table file is the test's to write.
class InEmptyDirectory {
 public:
  InEmptyDirectory() {
    char dir[] = "/tmp/qnbt_symcwd_XXXXXX";
    // dir_ stays empty unless both steps succeed, so the destructor removes a directory only when
    // it made one and moved into it.
    if (::mkdtemp(dir) != nullptr && ::chdir(dir) == 0) dir_ = dir;
  }
  ~InEmptyDirectory() {
    // DEFAULT_SYM_TABLE_PATH resolves against the working directory; the file has to go before
    // rmdir, which only removes an empty directory.
    std::remove(DEFAULT_SYM_TABLE_PATH);
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }

 private:
  std::string dir_;
};

// What a program may do with symbols before it names its table: convert one, read or print an
// instrument, print a message header.
const struct EarlyConversion {
  const char* what;
  void (*run)();
} kEarlyConversions[] = {
    {"symToString", [] { symToString(100); }},
    {"stringToSym", [] { stringToSym("FUT_SHFE_CU"); }},
    {"stock id", [] { stringToSym("SHSE_600000"); }},
    {"sym2product", [] { sym2product(100); }},
    {"sym2mktdest", [] { sym2mktdest(100); }},
    {"contract2Market", [] { ChinaInstrParser::contract2Market("cu2402", false); }},
    {"instrument text", [] { instrument_t::fromString("FUT_SHFE_CU:202402"); }},
    {"printed instrument",
     [] { (void)instrument_t(100, MKT_SHFE, PROD_FUTURE, 202402, 0.0f, RT_NONE, CNY).toString(); }},
    {"printed header", [] {
       std::ostringstream os;
       os << message_hdr_t(0, 100, MSG_QN_SNAPSHOT_DATA, timeval_t(), 0, 0);
     }},
};
// expectInFreshProcess takes a plain function pointer, so the child's lambda cannot capture the
// loop entry and reads it from here. The entry is set before each EXPECT_EXIT, so the re-executed
// child reaches the same one.
const EarlyConversion* g_early = nullptr;

// The table named after such a conversion is the one every conversion reads from then on,
// and nothing is logged about the default file nobody named.
TEST(SymbolTableFile, ConversionBeforeAnyTableIsNamedDoesNotDecideIt) {
  // Each early conversion runs in a directory with no default file. Only then is kTable named, and
  // every lookup must reflect kTable while the failed default read logs nothing.
  for (const EarlyConversion& c : kEarlyConversions) {
    SCOPED_TRACE(c.what);
    g_early = &c;
    expectInFreshProcess([](FreshProcess& p) {
      InEmptyDirectory cwd;
      ::testing::internal::CaptureStderr();
      g_early->run();
      const std::string path = writeTable(kTable);
      getSymId2StrMap(path);
      getStr2SymIdMap(path);
      std::remove(path.c_str());
      const auto lines = qnbt::test::logTexts(::testing::internal::GetCapturedStderr());
      p.expectEq(symToString(100), std::string("FUT_SHFE_CU"), "name");
      p.expectEq(stringToSym("FUT_SHFE_CU"), 100u, "id");
      p.expectEq(sym2product(100), PROD_FUTURE, "product");
      p.expectEq(sym2mktdest(100), MKT_SHFE, "market");
      p.expectEq(ChinaInstrParser::contract2Market("cu2402", false), MKT_SHFE, "market of a code");
      const instrument_t k = instrument_t::fromString("FUT_SHFE_CU:202402");
      p.expectEq(k.sym, 100u, "instrument symbol");
      p.expectEq(k.mkt, MKT_SHFE, "instrument market");
      p.expectEq(k.toString(), std::string("FUT_SHFE_CU:202402"), "instrument text");
      p.expectEq(symToString((80u << 24) | 600000), std::string("SHSE_600000"), "stock name");
      p.expectEq(lines.size(), size_t(0), "log lines");
    });
  }
}

// With a default file present, early conversions use it: 7 is EARLY and cu2402 is on SHFE. Naming
// a table then replaces it fully, so EARLY is gone, 100 moves to DCE and contract codes follow the
// new names.
TEST(SymbolTableFile, DefaultFileReadByAnEarlyConversionGivesWayToTheFirstNamedTable) {
  expectInFreshProcess([](FreshProcess& p) {
    InEmptyDirectory cwd;
    std::ofstream(DEFAULT_SYM_TABLE_PATH) << "FUT_SHFE_CU 100\nEARLY 7\n";
    p.expectEq(symToString(7), std::string("EARLY"), "the current directory's table meanwhile");
    p.expectEq(sym2mktdest(100), MKT_SHFE, "its market meanwhile");
    p.expectEq(ChinaInstrParser::contract2Market("cu2402", false), MKT_SHFE, "code market meanwhile");
    const std::string named = writeTable("FUT_DCE_M 100\nLATE 7\n");
    getSymId2StrMap(named);
    getStr2SymIdMap(named);
    std::remove(named.c_str());
    p.expectEq(symToString(7), std::string("LATE"), "name");
    p.expectEq(stringToSym("LATE"), 7u, "id");
    p.expectEq(stringToSym("EARLY"), 0u, "name of the replaced table");
    p.expectEq(sym2mktdest(100), MKT_DCE, "market");
    p.expectEq(ChinaInstrParser::contract2Market("m2405", false), MKT_DCE, "code market");
    p.expectEq(ChinaInstrParser::contract2Market("cu2402", false), MKT_UNKNOWN, "code of the replaced table");
    // From here on the first path wins, as ever.
    const std::string other = writeTable("OTHER 7\n");
    getSymId2StrMap(other);
    getStr2SymIdMap(other);
    std::remove(other.c_str());
    p.expectEq(symToString(7), std::string("LATE"), "name after a second table");
    p.expectEq(stringToSym("OTHER"), 0u, "id after a second table");
  });
}

TEST(SymbolTableFile, NamingTheDefaultFileAfterAnEarlyConversionKeepsWhatWasRead) {
  expectInFreshProcess([](FreshProcess& p) {
    InEmptyDirectory cwd;
    std::ofstream(DEFAULT_SYM_TABLE_PATH) << "EARLY 7\n";
    // The early stock conversion registers SHSE_600000 under the default table. Naming that same
    // path afterwards counts as the first naming and keeps what was read, registrations included.
    const unsigned stock = stringToSym("SHSE_600000");
    p.expectEq(getStr2SymIdMap(DEFAULT_SYM_TABLE_PATH).count("SHSE_600000"), size_t(1), "registered stock");
    p.expectEq(getSymId2StrMap(DEFAULT_SYM_TABLE_PATH).count(stock), size_t(1), "registered stock id");
    const std::string later = writeTable("LATE 7\n");
    getSymId2StrMap(later);
    std::remove(later.c_str());
    p.expectEq(symToString(7), std::string("EARLY"), "the default file was named first");
  });
}

// The early lookup's failed read of the default file stays silent, while naming that path outright
// logs once, with the relative path as given.
TEST(SymbolTableFile, NamingAMissingDefaultFileAfterAnEarlyConversionLogsIt) {
  expectInFreshProcess([](FreshProcess& p) {
    InEmptyDirectory cwd;
    ::testing::internal::CaptureStderr();
    symToString(1);
    const auto early = qnbt::test::logTexts(::testing::internal::GetCapturedStderr());
    ::testing::internal::CaptureStderr();
    getSymId2StrMap(DEFAULT_SYM_TABLE_PATH);
    getStr2SymIdMap(DEFAULT_SYM_TABLE_PATH);
    const auto named = qnbt::test::logTexts(::testing::internal::GetCapturedStderr());
    p.expectEq(early.size(), size_t(0), "log lines of the conversion");
    p.expectEq(named.size(), size_t(1), "log lines of naming it");
    if (!named.empty()) {
      p.expectEq(named[0], std::string("cannot open symbol table file: QNSymbol.table"), "log text");
    }
  });
}

}  // namespace
}  // namespace qn
