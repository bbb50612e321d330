// Data files that exist but cannot be opened or read: the open-file limit a large universe needs,
// the line of a reader the merge refuses (instrument, path, cause), and the end-of-run summary of
// unreadable files and of a replay without any market data.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backtest/OpenFileLimit.h"
#include "backtest/QNMarketDataFileStreamManager.h"
#include "backtest/ReplayFileTally.h"
#include "datafile_fixture.h"
#include "support/log_lines.h"

namespace {

using qn::backtest::IHistMStream;
using qn::backtest::QNSymbolDFStreamGzReader;
using qn::backtest::QNSymbolDFStreamSettings;
using qn::backtest::QNSymbolDFStreamTarReader;
using qn::backtest::ReplayFileTally;

constexpr const char* kLabel = "cu2402.SHFE (FUT_SHFE_cu:202402)";

class Faults : public qnbt::test::ReaderFixture {
 protected:
  unsigned cuSym() const { return qn::stringToSym("FUT_SHFE_cu"); }

  std::shared_ptr<IHistMStream> gz(ReplayFileTally* tally, bool skip) const {
    QNSymbolDFStreamSettings s;
    s.dataPath = gzTemplate();
    s.skipMissingFile = skip;
    s.logMissingFile = true;
    s.filterInstrument = true;
    auto r = std::make_shared<QNSymbolDFStreamGzReader>(tradingTime(), contracts({cu(202402)}), s,
                                                        std::set<qn::instrument_t>{cu(202402)}, start(), end());
    r->attach(tally, kLabel);
    return r;
  }
  std::shared_ptr<IHistMStream> tar(ReplayFileTally* tally, bool skip) const {
    QNSymbolDFStreamSettings s;
    s.dataPath = tarRoot();
    s.skipMissingFile = skip;
    s.logMissingFile = true;
    s.filterInstrument = true;
    auto r = std::make_shared<QNSymbolDFStreamTarReader>(tradingTime(), contracts({cu(202402)}), s, kTable,
                                                         std::set<qn::instrument_t>{cu(202402)}, start(), end());
    r->attach(tally, kLabel);
    return r;
  }

  // One trading day: the walk past it visits only days outside the window.
  static qn::timeval_t start() { return at("2024-01-03 00:00:00"); }
  static qn::timeval_t end() { return at("2024-01-03 15:00:00"); }

  std::string day(double price) const {
    qnbt::test::DayRecords d;
    d.qd(cu(202402), at("2024-01-03 10:00:00"), price);
    return d.bytes();
  }

  // A link to itself: something is there, yet no open() can succeed.
  static void loopAt(const std::string& path) {
    qn::datawriter::writeFile(path, "");
    std::remove(path.c_str());
    ASSERT_EQ(::symlink(path.c_str(), path.c_str()), 0) << path;
  }
};

struct RefusalCase {
  const char* name;
  bool tarLayout;
  bool skip;
  bool looped;  // the file is there but cannot be opened; otherwise it is missing
};

class Refusal : public Faults, public ::testing::WithParamInterface<RefusalCase> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, Refusal,
    ::testing::Values(RefusalCase{"GzMissing", false, false, false}, RefusalCase{"GzCannotOpen", false, false, true},
                      RefusalCase{"GzCannotOpenUnderSkip", false, true, true},
                      RefusalCase{"TarMissing", true, false, false}, RefusalCase{"TarCannotOpen", true, false, true},
                      RefusalCase{"TarCannotOpenUnderSkip", true, true, true}),
    [](const ::testing::TestParamInfo<RefusalCase>& i) { return std::string(i.param.name); });

// The refusal names the instrument as the user wrote it, the path and the cause; a file that is
// there but cannot be opened is an error naming errno, never a missing file, skip or not.
TEST_P(Refusal, NamesInstrumentPathAndCause) {
  const RefusalCase& c = GetParam();
  const std::string path = c.tarLayout ? tarPath(202401, cuSym()) : gzPath(20240103, cuSym());
  if (c.looped) loopAt(path);
  ReplayFileTally tally;
  std::vector<bool> added;
  auto r = qnbt::test::replay({c.tarLayout ? tar(&tally, c.skip) : gz(&tally, c.skip)}, start(), end(), &added);
  EXPECT_EQ(added, std::vector<bool>{false});
  const std::string cause = c.looped ? "cannot open: Too many levels of symbolic links" : "file missing";
  EXPECT_TRUE(r.hasError("create stream fail. instrument " + std::string(kLabel) + ", path " + path + ": " + cause))
      << ::testing::PrintToString(r.errors);
  EXPECT_EQ(r.hasError("cannot open data file " + path + ": Too many levels of symbolic links (" +
                       qn::backtest::openFileLimitText() + ")"),
            c.looped);
  if (c.looped) {
    for (const auto& line : r.infos) EXPECT_EQ(line.find("file missing"), std::string::npos) << line;
    for (const auto& line : r.errors) EXPECT_EQ(line.find("file missing"), std::string::npos) << line;
  }
  EXPECT_EQ(tally.unreadableCount(), c.looped ? 1u : 0u);
}

// A file that is not gzip data is counted and named with what was found; the summary names the
// first three and counts them all; a replay with no record at all says so with its window.
struct SummaryCase {
  const char* name;
  int goodDays;     // 2024-01-03.. with a record
  int damagedDays;  // the following days, not gzip data
  std::vector<std::string> lines;
};

class Summary : public Faults, public ::testing::WithParamInterface<SummaryCase> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, Summary,
    ::testing::Values(
        SummaryCase{"AllWell", 1, 0, {}},
        SummaryCase{"NothingReplayed", 0, 1,
                    {"1 data file(s) could not be read during the replay: {0} (not compressed data)",
                     "replayed no market data from 2024-01-03 00:00:00 to 2024-01-05 23:00:00"}},
        SummaryCase{"FourDamaged", 1, 4,
                    {"4 data file(s) could not be read during the replay: {1} (not compressed data), {2} (not "
                     "compressed data), {3} (not compressed data), ..."}}),
    [](const ::testing::TestParamInfo<SummaryCase>& i) { return std::string(i.param.name); });

TEST_P(Summary, EndOfRunLines) {
  const SummaryCase& c = GetParam();
  const int days[] = {20240103, 20240104, 20240105, 20240108, 20240109};
  std::vector<std::string> paths;
  for (int i = 0; i < c.goodDays + c.damagedDays; ++i) {
    paths.push_back(gzPath(days[i], cuSym()));
    if (i < c.goodDays) {
      writeGz(days[i], cuSym(), day(i + 1));
    } else {
      qn::datawriter::writeFile(paths.back(), "plain text, not a gzip stream at all");
    }
  }
  const auto last = at("2024-01-05 23:00:00");
  QNSymbolDFStreamSettings s;
  s.dataPath = gzTemplate();
  s.skipMissingFile = true;
  auto mplex = std::make_shared<qn::backtest::DFStreamMplex>();
  auto reader = std::make_shared<QNSymbolDFStreamGzReader>(tradingTime(), contracts({cu(202402)}), s,
                                                           std::set<qn::instrument_t>{cu(202402)}, start(),
                                                           at("2024-01-09 23:00:00"));
  qn::backtest::ReplayFileTally tally;
  reader->attach(&tally, kLabel);
  qnbt::test::replayWith([&] { mplex->add(reader); }, mplex, start(), last);
  testing::internal::CaptureStderr();
  tally.report(start(), last);
  const auto lines = qnbt::test::logTexts(testing::internal::GetCapturedStderr());
  std::vector<std::string> want;
  for (std::string line : c.lines) {
    for (size_t i = 0; i < paths.size(); ++i) {
      const std::string key = "{" + std::to_string(i) + "}";
      for (auto p = line.find(key); p != std::string::npos; p = line.find(key)) line.replace(p, key.size(), paths[i]);
    }
    want.push_back(line);
  }
  EXPECT_EQ(lines, want);
}

// A file cut short gives the records before the cut and is named once, as what it is: one error
// line naming the file, where its data ends, how much was decoded and the last record's time, and
// the file counted in the end-of-run line as cut short. A tar member cut by the archive's end keeps
// the archive's line alone. A zstd file in a gzip path is counted as that, not as data that is not
// compressed at all.
struct CutCase {
  const char* name;
  bool tarLayout;
  std::function<std::string(const std::string& raw)> bytes;  // the day file or member's bytes
  bool cutArchive;    // tar: the archive ends inside the member instead
  std::string where;  // what the cut line says of where the data ends ("": no cut line)
  std::string cause;  // in the end-of-run line
};

class CutFiles : public Faults, public ::testing::WithParamInterface<CutCase> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, CutFiles,
    ::testing::Values(
        CutCase{"GzipCutInsideItsDeflateStream", false,
                [](const std::string& raw) {
                  const std::string gz = qn::datawriter::gzipBytes(raw);
                  return gz.substr(0, gz.size() * 4 / 10);
                },
                false, "its gzip data ends inside the member at byte 0", "cut short"},
        CutCase{"GzipNextMembersHeaderCut", false,
                [](const std::string& raw) {
                  return qn::datawriter::gzipBytes(raw) + qn::datawriter::gzipBytes(raw).substr(0, 5);
                },
                false, "its gzip data ends inside the header of the member at byte ", "cut short"},
        CutCase{"ZstdFrameCutInsideAWholeMember", true,
                [](const std::string& raw) {
                  const std::string zs = qn::datawriter::zstdBytes(raw);
                  return zs.substr(0, zs.size() / 2);
                },
                false, "its zstd data ends inside the frame at byte 0", "cut short"},
        CutCase{"TarMemberCutByTheArchivesEnd", true,
                [](const std::string& raw) { return qn::datawriter::zstdBytes(raw); }, true, "", "cut short"},
        CutCase{"ZstdInAGzipPath", false, [](const std::string& raw) { return qn::datawriter::zstdBytes(raw); },
                false, "", "zstd data in a gzip path"},
        // A day file of 0 bytes (a copy that never started) is named as empty, not passed over.
        CutCase{"GzipDayFileOfNoBytes", false, [](const std::string&) { return std::string(); }, false, "",
                "empty"},
        CutCase{"TarMemberOfNoBytes", true, [](const std::string&) { return std::string(); }, false, "",
                "empty"}),
    [](const ::testing::TestParamInfo<CutCase>& i) { return std::string(i.param.name); });

TEST_P(CutFiles, AreNamedOnceAndCountedAsWhatTheyAre) {
  const CutCase& c = GetParam();
  constexpr int kRecords = 3000;
  qnbt::test::DayRecords d;
  for (int i = 0; i < kRecords; ++i) {
    d.qd(cu(202402), at("2024-01-03 09:00:00") + qn::timeval_t(i / 10, i % 10 * 100000), 1000 + i);
  }
  const std::string bytes = c.bytes(d.bytes());
  std::string name;
  if (c.tarLayout) {
    const std::string member = qn::datawriter::dayMemberName(3, kTable);
    std::string archive = qn::datawriter::tarBytes({{member, bytes}});
    if (c.cutArchive) archive.resize(512 + bytes.size() / 2);
    qn::datawriter::writeFile(tarPath(202401, cuSym()), archive);
    name = tarPath(202401, cuSym()) + " member " + member;
  } else {
    qn::datawriter::writeFile(gzPath(20240103, cuSym()), bytes);
    name = gzPath(20240103, cuSym());
  }
  ReplayFileTally tally;
  auto r = qnbt::test::replay({c.tarLayout ? tar(&tally, true) : gz(&tally, true)}, start(), end());
  // A run of the day's first records, each whole.
  const std::vector<double> prices = r.prices();
  for (size_t i = 0; i < prices.size(); ++i) ASSERT_EQ(prices[i], 1000.0 + double(i));
  const bool noneReplayed = c.cause == "zstd data in a gzip path" || c.cause == "empty";
  if (c.cause == "zstd data in a gzip path") {
    EXPECT_TRUE(prices.empty());
    ASSERT_EQ(r.errors.size(), 1u) << testing::PrintToString(r.errors);
    EXPECT_NE(r.errors[0].find(name + ": not gzip data (zstd data in a gzip path)"), std::string::npos) << r.errors[0];
  } else if (c.cause == "empty") {
    EXPECT_TRUE(prices.empty());
    EXPECT_EQ(r.errors,
              std::vector<std::string>{"data file " + name + " is empty: it holds 0 bytes, so no record of it is replayed"});
  } else if (c.where.empty()) {
    EXPECT_GT(prices.size(), 0u);
    EXPECT_LT(prices.size(), size_t(kRecords));
    ASSERT_EQ(r.errors.size(), 1u) << testing::PrintToString(r.errors);
    EXPECT_EQ(r.errors[0].rfind("damaged archive " + tarPath(202401, cuSym()) + ": Tar filename-entry cut short: ", 0),
              0u)
        << r.errors[0];
  } else {
    const bool whole = c.where.find("header") != std::string::npos;  // the first member is whole
    EXPECT_EQ(prices.size() == size_t(kRecords), whole);
    ASSERT_GT(prices.size(), 0u);
    const size_t n = prices.size();
    const std::string last = (at("2024-01-03 09:00:00") + qn::timeval_t(int(n - 1) / 10, int(n - 1) % 10 * 100000))
                                 .strftime("%Y-%m-%d %H:%M:%S") +
                             "." + std::to_string((n - 1) % 10) + "00000";
    ASSERT_EQ(r.errors.size(), 1u) << testing::PrintToString(r.errors);
    const std::string& line = r.errors[0];
    EXPECT_EQ(line.rfind("data file " + name + " is cut: " + c.where, 0), 0u) << line;
    EXPECT_NE(line.find(" byte(s) were decoded, " + std::to_string(n) + " whole record(s), the last stamped " + last +
                        "; the rest of the file is missing"),
              std::string::npos)
        << line;
  }
  testing::internal::CaptureStderr();
  tally.report(start(), end());
  const auto lines = qnbt::test::logTexts(testing::internal::GetCapturedStderr());
  std::vector<std::string> want = {"1 data file(s) could not be read during the replay: " + name + " (" + c.cause + ")"};
  if (noneReplayed) {
    want.push_back("replayed no market data from 2024-01-03 00:00:00 to 2024-01-03 15:00:00");
  }
  EXPECT_EQ(lines, want);
}

// A universe larger than the soft open-file limit, in a child process with a lowered limit: with
// room under the hard limit the soft one is raised (one information line) and every reader
// replays; without it each reader that finds no descriptor says why and the merge refuses it.
struct LimitCase {
  const char* name;
  bool hardToo;
};

class OpenFileLimit : public Faults, public ::testing::WithParamInterface<LimitCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, OpenFileLimit,
                         ::testing::Values(LimitCase{"SoftOnly", false}, LimitCase{"HardToo", true}),
                         [](const ::testing::TestParamInfo<LimitCase>& i) { return std::string(i.param.name); });

TEST_P(OpenFileLimit, ManySymbolsUnderALowLimit) {
  constexpr int kReaders = 100;
  constexpr rlim_t kLimit = 64;
  writeGz(20240103, cuSym(), day(1));
  ReplayFileTally tally;
  std::vector<std::shared_ptr<IHistMStream>> readers;
  for (int i = 0; i < kReaders; ++i) readers.push_back(gz(&tally, true));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    struct rlimit lim;
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = kLimit;
    if (GetParam().hardToo) lim.rlim_max = kLimit;
    std::string out;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
      out = "setrlimit failed";
    } else {
      std::vector<bool> added;
      auto r = qnbt::test::replay(readers, start(), end(), &added);
      int refused = 0;
      for (bool a : added) refused += !a;
      out = "delivered " + std::to_string(r.messages.size()) + " refused " + std::to_string(refused) + "\n";
      for (const auto& l : r.infos) {
        if (l.find("raised the soft open-file limit") == 0 || l.find("file missing") != std::string::npos) {
          out += "I " + l + "\n";
        }
      }
      for (const auto& l : r.errors) out += "E " + l + "\n";
    }
    if (::write(fds[1], out.data(), out.size()) < 0) ::_exit(2);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof(buf))) > 0;) got.append(buf, size_t(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << got;
  EXPECT_EQ(got.find("file missing"), std::string::npos) << got;
  const std::string path = gzPath(20240103, cuSym());
  if (!GetParam().hardToo) {
    EXPECT_EQ(got.substr(0, got.find('\n')), "delivered 100 refused 0") << got;
    EXPECT_NE(got.find("I raised the soft open-file limit (RLIMIT_NOFILE) from 64 to "), std::string::npos) << got;
    EXPECT_EQ(got.find("\nE "), std::string::npos) << got;
  } else {
    EXPECT_EQ(got.find("raised the soft"), std::string::npos) << got;
    EXPECT_NE(got.find("E cannot open data file " + path + ": Too many open files (open-file limit 64 (hard 64))"),
              std::string::npos)
        << got;
    EXPECT_NE(got.find("E create stream fail. instrument " + std::string(kLabel) + ", path " + path +
                       ": cannot open: Too many open files"),
              std::string::npos)
        << got;
    EXPECT_EQ(got.find("delivered 0 refused 0"), std::string::npos) << got;
  }
}

// A month archive whose headers are damaged is named in the end-of-run count of the files that
// could not be read, whether the damage costs the whole month or only the days behind it; the
// days before the damage are replayed.
TEST_F(Faults, DamagedArchivesAreCountedAtTheEnd) {
  const std::string d3 = qn::datawriter::dayMemberName(3, kTable);
  const std::string d4 = qn::datawriter::dayMemberName(4, kTable);
  const std::string zs = qn::datawriter::zstdBytes(day(1));
  qn::datawriter::TarMember bad3{d3, zs};
  bad3.badChecksum = true;
  qn::datawriter::TarMember bad4{d4, zs};
  bad4.badChecksum = true;
  struct Case {
    const char* name;
    std::vector<qn::datawriter::TarMember> members;
    std::vector<double> prices;
  } cases[] = {
      {"damage_costs_the_month", {bad3}, {}},
      {"damage_behind_the_day", {{d3, zs}, bad4}, {1}},
      {"duplicate_member", {{d3, zs}, {d3, zs}}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qn::datawriter::writeFile(tarPath(202401, cuSym()), qn::datawriter::tarBytes(c.members));
    ReplayFileTally tally;
    auto r = qnbt::test::replay({tar(&tally, true)}, start(), end());
    EXPECT_EQ(r.prices(), c.prices);
    EXPECT_EQ(tally.unreadableCount(), 1u);
    testing::internal::CaptureStderr();
    tally.report(start(), end());
    const auto lines = qnbt::test::logTexts(testing::internal::GetCapturedStderr());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "1 data file(s) could not be read during the replay: " + tarPath(202401, cuSym()) +
                            " (damaged)");
  }
}

}  // namespace

namespace {

// Readers drop records in turn, as the merge interleaves them: each file is counted once however
// its drops alternate with another's, and named once in the order first met.
TEST(FileTally, DroppedRecordsCountDistinctFiles) {
  struct Case {
    std::vector<std::string> drops;
    std::string line;
  };
  const Case cases[] = {
      {{"a.gz", "b.gz", "a.gz", "b.gz", "a.gz", "b.gz"},
       "6 record(s) of 2 data file(s) dropped for a time out of place: a.gz, b.gz"},
      {{"a.gz", "a.gz", "b.gz", "c.gz", "a.gz", "d.gz", "c.gz"},
       "7 record(s) of 4 data file(s) dropped for a time out of place: a.gz, b.gz, c.gz, ..."},
      {{"a.gz"}, "1 record(s) of 1 data file(s) dropped for a time out of place: a.gz"},
  };
  for (const Case& c : cases) {
    ReplayFileTally tally;
    tally.replayed();
    for (const std::string& name : c.drops) tally.dropped(name);
    EXPECT_EQ(tally.droppedCount(), c.drops.size());
    testing::internal::CaptureStderr();
    tally.report(qn::timeval_t(), qn::timeval_t());
    EXPECT_EQ(qnbt::test::logTexts(testing::internal::GetCapturedStderr()), std::vector<std::string>{c.line});
  }
}

// Records of another symbol than their file's have their own count, after the time's.
TEST(FileTally, RecordsOfAnotherSymbolHaveTheirOwnLine) {
  ReplayFileTally tally;
  tally.replayed();
  for (const char* name : {"a.gz", "b.gz", "a.gz"}) tally.foreign(name);
  tally.dropped("c.gz");
  EXPECT_EQ(tally.foreignCount(), 3u);
  EXPECT_EQ(tally.droppedCount(), 1u);
  testing::internal::CaptureStderr();
  tally.report(qn::timeval_t(), qn::timeval_t());
  EXPECT_EQ(qnbt::test::logTexts(testing::internal::GetCapturedStderr()),
            (std::vector<std::string>{"1 record(s) of 1 data file(s) dropped for a time out of place: c.gz",
                                      "3 record(s) of 2 data file(s) dropped for naming another symbol than their "
                                      "file's: a.gz, b.gz"}));
}

}  // namespace
