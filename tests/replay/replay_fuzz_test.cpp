// The randomized whole-engine replay with fixed seeds: a few hundred small generated universes
// (now and then a few hundred symbols), each replayed with quotes, snapshots, bars of several
// periods and snapshot matching, must not crash, must hand the strategy every whole record of the
// files it reads once and must deliver exactly the bars that the bar rules make of the quotes
// delivered. The same runs, with the seeds as the only input, are the
// fuzz target fuzz_replay's; a failing seed is a failing fuzz input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "flip_rig.h"
#include "replay_rig.h"

namespace qnbt::replay {
namespace {

// The input bytes of one seed.
std::string seedBytes(uint64_t seed) {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    uint64_t z = (seed += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    out.append(reinterpret_cast<const char*>(&z), sizeof z);
  }
  return out;
}

struct Totals {
  int replayed = 0;
  size_t quotes = 0;
  size_t bars = 0;
  size_t snapshots = 0;
  size_t intactRecords = 0;
  int mostDisordered = 0;
};

Totals replaySeeds(uint64_t first, int count, const Features& f) {
  Totals t;
  for (uint64_t seed = first; seed < first + uint64_t(count); ++seed) {
    const std::string bytes = seedBytes(seed);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    RunResult r;
    try {
      r = runReplay(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), f);
    } catch (...) {
      testing::internal::GetCapturedStdout();
      testing::internal::GetCapturedStderr();
      throw;
    }
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r.mismatches.empty()) << "seed " << seed << " (" << r.universe << "): " << r.mismatches.front();
    t.replayed += r.replayed;
    t.quotes += r.quotes;
    t.bars += r.bars;
    t.snapshots += r.snapshots;
    t.intactRecords += r.intactRecords;
    t.mostDisordered = std::max(t.mostDisordered, r.mostDisordered);
  }
  return t;
}

TEST(ReplayFuzz, GeneratedUniversesDeliverTheBarsOfTheirQuotes) {
  ASSERT_NO_THROW(ReplayRig::instance());
  Features f;
  f.lyingFrames = false;
  f.manyDisordered = false;
  const Totals t = replaySeeds(1, 200, f);
  // The runs reach what they are for: replays that deliver quotes, snapshots and bars.
  EXPECT_GE(t.replayed, 170);
  EXPECT_GT(t.quotes, 5000u);
  EXPECT_GT(t.snapshots, 5000u);
  EXPECT_GT(t.bars, 5000u);
  EXPECT_GT(t.intactRecords, 5000u);
  EXPECT_EQ(t.mostDisordered, 7);
}

// Zstd frames whose header claims less (or more) content than their blocks hold are damage:
// the replay goes on with the next day or member.
TEST(ReplayFuzz, FramesThatLieAboutTheirSize) {
  ASSERT_NO_THROW(ReplayRig::instance());
  Features f;
  f.manyDisordered = false;
  replaySeeds(1001, 100, f);
}

// Files with many records earlier than the record before them, every derived stream subscribed:
// a message handed to the merge stays valid however the derived queue grows.
TEST(ReplayFuzz, ManyOutOfOrderRecordsWithDerivedStreams) {
  ASSERT_NO_THROW(ReplayRig::instance());
  Features f;
  f.lyingFrames = false;
  const Totals t = replaySeeds(2001, 100, f);
  EXPECT_GE(t.mostDisordered, 8);
}

// Seeds of the many-seed runs below that once failed, with every kind of damage: a gzip file's
// flipped byte decoding copies of a record whose exchange time lies whole days (decades) before its
// receipt, give or take some seconds, which the bars read on the receipt's day as any record
// whole days from its receipt (1948).
TEST(ReplayFuzz, OnceFoundSeedsWithEveryKindOfDamage) {
  ASSERT_NO_THROW(ReplayRig::instance());
  for (uint64_t seed : {1948}) replaySeeds(seed, 1, Features());
}

// A fuzz input whose flipped gzip byte decodes copies of a record stamped within one microsecond
// but apart in the nanoseconds beyond it: those earlier than the instrument's last record by their
// nanoseconds are out of order for the bars, as for the engine.
TEST(ReplayFuzz, OnceFoundInputRecordsApartInNanoseconds) {
  ASSERT_NO_THROW(ReplayRig::instance());
  static const char kInput[] = "0000?000{symi8i0C83{sym00{00s0ymi8i83838";
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const RunResult r = runReplay(reinterpret_cast<const uint8_t*>(kInput), sizeof kInput - 1, Features());
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r.mismatches.empty()) << r.universe << ": " << r.mismatches.front();
}

// The bars the rig expects of one product's quotes, one every 30 s of 2024-01-02 from 09:00 to
// 09:20, against the bars the engine delivers of them: what differs, empty when nothing does. The
// quote received at 09:05:00 is stamped `offsetNs` from its receipt, with a price and a volume of
// its own.
std::vector<std::string> handWrittenBarMismatches(int64_t offsetNs) {
  test::TempDir dir("bars-by-hand");
  const std::string gzTemplate = dir.path() + "/qn/{year}/{month}{day}/{symbol}.{symid}.gz";
  dw::RecordStream raw;
  const int64_t openNs = localMs(2, 9 * 3600000) * 1000000;
  int32_t volume = 0;
  for (int k = 0; k <= 40; ++k) {
    const int64_t sentNs = openNs + int64_t(k) * 30 * 1000000000;
    const int64_t exchangeNs = k == 10 ? sentNs + offsetNs : sentNs;
    volume += k == 10 ? 50 : 1;
    qn::msg_shfe_qd q;
    q.instr = instrument(0);
    q.exchange_time = qn::timeval_t::from_sec_nsec(int(exchangeNs / 1000000000), unsigned(exchangeNs % 1000000000));
    q.update_index = k;
    q.last_trade_price = k == 10 ? 2000.0 : 1000.0 + k;
    q.bid = q.last_trade_price - 1;
    q.ask = q.last_trade_price + 1;
    q.bid_size = q.ask_size = 1;
    q.total_volume = volume;
    q.turnover = 10.0 * volume * q.last_trade_price;
    q.open_interest = 5000;
    const std::string code = contractCode(0, 202402);
    q.instr_str.strncpy(code.c_str(), code.size());
    raw.add(qn::message_hdr_t(0, symbolId(0), qn::MSG_SHFE_QD, qn::timeval_t::from_microsec(sentNs / 1000), 0,
                              unsigned(k + 1)),
            &q, sizeof q);
  }
  dw::writeFile(dw::dayFilePath(gzTemplate, 2024, 1, 2, symbolId(0), symbolName(0)), dw::gzipBytes(raw.bytes()));
  Json::Value c = rigConfig("2024-01-02 08:00:00", "2024-01-02 16:00:00");
  const std::string instrumentCode = contractCode(0, 202402) + ".SHFE";
  c["instruments"].append(instrumentCode);
  c["kline"]["1"].append(instrumentCode);
  c["marketdata"]["data_source"] = "qn";
  c["marketdata"]["qn"]["data_path"] = gzTemplate;
  c["orderexec"]["type"] = "none";
  const std::string config = writeRigConfig(c, dir);
  RecordingSpi spi;
  {
    std::unique_ptr<QNOMSApi, ReleaseApi> api(QNOMSApi::CreateOMSApi(config.c_str(), nullptr));
    if (!api) return {"the engine refused the configuration"};
    spi.api = api.get();
    api->RegisterSpi(&spi);
    if (api->Init() != QNOMS_SUCC) return {"the engine did not start"};
    api->SubscribeEvent(qn::MSG_SHFE_QD);
    api->SubscribeEvent(qn::MSG_DATA_KLINE);
    api->run();
  }
  std::vector<std::string> out;
  if (spi.quotes.size() != 41) out.push_back(std::to_string(spi.quotes.size()) + " of the 41 quotes delivered");
  ExpectedBars expected(instrument(0), 60);
  for (const Quote& q : spi.quotes) expected.feed(q);
  expected.endRun(qn::timeval_t::make_time(2024, 1, 2, 16, 0, 0).to_microsec());
  const std::vector<Bar>& got = spi.bars[{symbolId(0), 60}];
  const std::vector<Bar>& want = expected.bars();
  if (got.size() != want.size()) {
    out.push_back(std::to_string(got.size()) + " bars delivered, " + std::to_string(want.size()) + " expected");
  }
  for (size_t k = 0; k < std::min(got.size(), want.size()); ++k) {
    if (!(got[k] == want[k])) {
      out.push_back("bar " + std::to_string(k) + " is " + describeBar(got[k]) + ", expected " + describeBar(want[k]));
      break;
    }
  }
  return out;
}

// A quote stamped the bar builders' limit (600 s) ahead of its receipt, or whole days and that
// limit from it, is judged at the full resolution of its two times: a nanosecond beyond the
// limit leaves it out of the bars, as the engine does, where its times to the microsecond lie
// within it.
TEST(ReplayFuzz, ExpectedBarsJudgeTheAheadLimitToTheNanosecond) {
  ASSERT_NO_THROW(ReplayRig::instance());
  constexpr int64_t kSecondNs = 1000000000;
  const struct {
    const char* name;
    int64_t offsetNs;
  } kCases[] = {
      {"the limit ahead", 600 * kSecondNs},
      {"the limit and 500 ns ahead", 600 * kSecondNs + 500},
      {"a day back and the limit ahead", (600 - 86400) * kSecondNs},
      {"a day back and the limit and 500 ns ahead", (600 - 86400) * kSecondNs + 500},
      {"the limit and 500 ns back", -600 * kSecondNs - 500},
  };
  for (const auto& c : kCases) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const std::vector<std::string> m = handWrittenBarMismatches(c.offsetNs);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(m.empty()) << c.name << ": " << m.front();
  }
}

// Not in the default runs: every seed of QNBT_REPLAY_SEEDS ("first:count", default 1:5000) with
// every kind of damage but those QNBT_REPLAY_FUZZ_LEAVE_OUT names (as the fuzz target reads it),
// each failing seed told with all its findings. Run it with
//   build/tests/replay_tests --gtest_also_run_disabled_tests --gtest_filter='*ManySeeds*'
TEST(ReplayFuzz, DISABLED_ManySeeds) {
  ASSERT_NO_THROW(ReplayRig::instance());
  const char* leaveOut = std::getenv("QNBT_REPLAY_FUZZ_LEAVE_OUT");
  const Features f = featuresLeavingOut(leaveOut != nullptr ? leaveOut : "");
  uint64_t first = 1;
  int count = 5000;
  if (const char* e = std::getenv("QNBT_REPLAY_SEEDS")) {
    unsigned long long a = 0;
    int n = 0;
    ASSERT_EQ(std::sscanf(e, "%llu:%d", &a, &n), 2)
        << "QNBT_REPLAY_SEEDS is \"" << e << "\"; write first:count, e.g. 1:5000";
    first = a;
    count = n;
  }
  int failing = 0;
  for (uint64_t seed = first; seed < first + uint64_t(count); ++seed) {
    const std::string bytes = seedBytes(seed);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const RunResult r = runReplay(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), f);
    testing::internal::GetCapturedStdout();
    const std::string errors = testing::internal::GetCapturedStderr();
    if (r.mismatches.empty()) continue;
    ++failing;
    std::string all;
    for (const std::string& m : r.mismatches) all += "\n  " + m;
    // The engine's error lines tell what it made of the damage: the first few of them, but for
    // the bar builders' line of each record earlier than the one before.
    std::istringstream lines(errors);
    std::string line;
    for (int n = 0; n < 12 && std::getline(lines, line);) {
      if (line.find("discard the msg") != std::string::npos) continue;
      all += "\n    " + line;
      ++n;
    }
    ADD_FAILURE() << "seed " << seed << " (" << r.universe << "):" << all;
  }
  std::printf("%d of %d seeds from %llu failed\n", failing, count, static_cast<unsigned long long>(first));
}


// One flipped byte of one compressed file (a zstd member of a month archive or a gzip day file,
// with and without snapshots and snapshot matching), held against the undamaged replay of the
// same data: what the damage costs a user is the damaged file's damaged records, nothing else.
// Each finding is told with its class, so that a failing seed shows which rule it breaks.
std::string describe(uint64_t seed, const FlipResult& r) {
  std::string all = "seed " + std::to_string(seed) + " (" + r.universe + "):";
  for (const Finding& f : r.findings) all += std::string("\n  ") + lossName(f.loss) + ": " + f.text;
  return all;
}

struct FlipCase {
  const char* name;
  FlipChoice choice;
};

const FlipCase kFlipCases[] = {{"zstd members", {1, 0}},
                               {"zstd members, snapshots and snapshot matching", {1, 1}},
                               {"gzip day files", {0, 0}},
                               {"gzip day files, snapshots and snapshot matching", {0, 1}}};

// Seeds whose damage still costs more than the damaged records, with what it costs; the default
// run leaves them out and FlippedByteKnownOpen runs them. `layout` as FlipChoice's (-1: any).
struct OpenSeed {
  uint64_t seed;
  int layout;
};
const OpenSeed kOpenSeeds[] = {
    // One or two records damaged to a later time, then one sound record back, then the file rises
    // past both: the records back read as much like damage to an earlier time after a sound gap
    // (which must cost only itself) as the run reads like damage to a later time, and the damage
    // spoiled both times of each record alike, so their exchange times cannot tell either; the
    // run is kept and the sound record behind it is delivered late (111, 1133 in gzip files).
    {111, 0}, {1133, 0},
    // More ties as above: one record some two minutes later, the next one back (1837, 102781 in
    // zstd members, 1759, 122012 in gzip files).
    {1837, 1}, {1759, 0}, {102781, 1}, {122012, 0},
    // The mirror at a file's end: the last sound record after a gap, then the file's last record
    // damaged, both its times alike, to a time inside that gap; the record back is later than the
    // last kept one and reads as the file going on, and the sound record is dropped (5687 in zstd
    // members; 80295 with a file's only sound record, its other record damaged to the early
    // morning before it).
    {5687, 1}, {80295, 1},
    // A damaged stretch whose records keep their order, both times of each moved alike by the
    // same hours, outnumbers the sound records after the jump before it: the chains read it as
    // the file, and one to four sound records go (6248, 11362 in zstd members); also six
    // copies two hours ahead, mostly in order and agreeing, before a file's last two records
    // (50005 in zstd members); five damaged copies half an hour back, mostly agreeing, after a
    // sound record and two damaged ones ahead of it (81159 in zstd members); four copies hours
    // ahead after a file's first record, before its last two (90043 in zstd members); a session's
    // first two sound records after an hour's gap (and a third record of their time), then six
    // records damaged back into that gap by two to twenty minutes, in order and all but one
    // agreeing, the damaged stretch rising past the session's records behind them: a stretch
    // moved back into a halt with both times fits either reading, and six outnumber three
    // (102888 in zstd members).
    {6248, 1}, {11362, 1}, {50005, 1}, {81159, 1}, {90043, 1}, {102888, 1},
    // More of the first kind: one record some minutes to an hour later with both its times, then
    // one or two sound records back, then the file rising past both (40113, 20554, 20357 in zstd
    // members, 60149, 122212 in gzip files; 20933 in zstd members and 61495, 102657 in gzip files
    // at a file's first record); two copies of one time a little over half an hour later, then two sound
    // records back (20160 in zstd members) or one (80110 in zstd members); three records an hour
    // later, agreeing, then four back of which two are damaged alike and two sound (80871 in zstd
    // members: a stretch moved with both times fits either reading); two records some half an
    // hour later, agreeing (one exchange time 47 s from its receipt, inside the lag sound data
    // is allowed), then three sound records back, the last of them within the limit before the
    // first of the two, so that it extends either chain: two against two (41280 in zstd members);
    // four records some eight minutes later with both times, three of them of one time to the
    // microsecond as the sound records they were, then one sound record back, then the file
    // rising past both: four against one (121139 in gzip files).
    {40113, 1}, {20554, 1}, {20357, 1}, {60149, 0}, {20933, 1}, {61495, 0}, {20160, 1}, {80110, 1}, {80871, 1},
    {90213, 1}, {41280, 1}, {122212, 0}, {102657, 0}, {121139, 0},
    // The first kind among more damage: copies of one time, then one record two hours later with
    // both its times, one later still that is dropped, two of the early morning whose stamps are
    // off, then one sound record back and the file rising past all of them. The early ones read
    // as damage either way; what is left is one agreeing record ahead against one sound record
    // back whose own exchange time is 1.5 s from its receipt, a lag sound data has as often
    // (91250 in zstd members). Left open, though the bytes lean one way: two copies of one time
    // four minutes later with both times, then a record of the early morning that agrees, then
    // two records of one time back (one sound, one a copy of the sound record before it), then a
    // record whose receipt lies in the early morning while its exchange time lies between those
    // two and the copies, then the file rising past all of them. Two agreeing records ahead
    // against two back, a tie; the record off sides with the records back by its exchange time
    // (a changed byte mostly spoils one time), which would make three against two, but the rules
    // weigh a record that is off by its receipt alone (122780 in zstd members).
    {91250, 1}, {122780, 1},
    // The first kind at a file's end: two copies of one time hours later with both their times,
    // then the file's last record back, agreeing; two against one read as the file going on, as
    // a sound gap before one damaged record would (20571 in zstd members); two records in order
    // hours later with both times, then the file's last record back (121810 in zstd members);
    // three records in order an hour and a half later with both times, after the file's first
    // three, then its last record back, up to a failing check at its end: three against one
    // (120512 in gzip files).
    {20571, 1}, {121810, 1}, {120512, 0},
    // A session's first sound record after a gap, then three copies of one time to the
    // microsecond back in the gap, agreeing, then the file rising: sound records share a receipt
    // time three at a time as often, and the three read as the file (20750 in zstd members).
    {20750, 1},
    // The first kind read the other way: a session's first sound record after a gap, then a
    // record whose exchange time is moved three minutes back (its stamp off), then one with both
    // times moved to that same exchange time, back in the gap and agreeing, then the file rising.
    // Read as the file, the record back is sound and the two ahead are damage, the second with
    // its receipt moved ahead (which a changed byte does as often as it moves an exchange time
    // back); read as damage, the record back and the exchange time of the one before it are. Two
    // records either way, and the stamp off lies ahead with the run, so the run is dropped and
    // the sound record with it (120065 in zstd members).
    {120065, 1},
    // A gzip file's first two sound records, then three damaged back by half an hour with both
    // times, in order, up to a failing check at the file's end: the check says the file is
    // damaged, not where, and three agreeing records in order outnumber two (20665 in gzip files).
    {20665, 0},
    // The same at a gzip file's start: its first four records damaged to one time hours later
    // with both times (three copies to the microsecond and one), then the file's one other record
    // back, up to a failing check at its end: four against one read as the file (70861 in gzip
    // files). And a file's first two records, then two copies of one time of the night before,
    // agreeing, at its end: two against two, the copies carrying the file on past the previous
    // file's last record, as a sound night session would (70713 in zstd members). Also a gzip
    // file's first three records moved an hour later with both times, in order, then its other
    // two back, up to a failing check at its end: three against two (41132 in gzip files); a
    // file's first six records and its eighth moved some 25 minutes later with both times, in
    // order, its seventh and its last six sound behind them, in order, at its end: seven against
    // seven, and at a file's first record nothing of the file lies before them to carry on from
    // (120084 in zstd members).
    {70861, 0}, {70713, 1}, {41132, 0}, {120084, 1},
    // A session's last three sound records after a gap, then a damaged stretch to the file's end:
    // fifteen records back, most agreeing, in order but for three jumps back (to hours outside
    // any session, which the rules do not know): they outnumber the three and read as the file
    // (70081 in zstd members).
    {70081, 1},
    // Fresh seeds of 100001-110000 in zstd members, named by the kinds above: one or two records
    // later with both times, then one sound record back, then the file rising (100197, 101418,
    // 110236); five records damaged alike just before a file's last three sound ones, which they
    // outnumber (100288); a file's only sound record, then its other three damaged to the early
    // morning of its trading day, in order and agreeing (100762).
    {100197, 1}, {101418, 1}, {110236, 1}, {100288, 1}, {100762, 1},
    // Seeds of 4001-6000 in either layout, named by the kinds above: one record a minute or two
    // later with both its times, then one or two sound records back, then the file rising past
    // both (4129, 5447 in zstd members; 5512 at a file's first record); copies of one time to the
    // microsecond, agreeing, two to twenty-five minutes later (the damage changed a time that two
    // or three sound records shared, and so all of them: sound records share a receipt time so
    // as often), then one or two sound records back and the file rising past them or to within a
    // minute of the copies (4010 and 5953, three copies, and 4425, two, in zstd members); a damaged
    // stretch of eight records moved alike nearly seven hours later, past the day's last session
    // (which the rules do not know), in order and agreeing, with one sound record after its first,
    // against that one and the six sound records to the file's end: eight against seven, either
    // reading a stretch moved by hours with both times alike (4150 in zstd members); a gzip file's
    // first four records damaged to fifty minutes later with both times, in order, then its three
    // other records back up to a failing check at its end: the check says the file is damaged,
    // not where, and four agreeing records in order outnumber three (4076 in gzip files).
    {4010, 1}, {4129, 1}, {4150, 1}, {4425, 1}, {5447, 1}, {5512, 1}, {5953, 1}, {4076, 0},
};

bool isOpen(uint64_t seed, int layout) {
  for (const OpenSeed& o : kOpenSeeds) {
    if (o.seed == seed && (o.layout < 0 || o.layout == layout)) return true;
  }
  return false;
}

FlipResult flipSeed(uint64_t seed, FlipChoice choice) {
  const std::string bytes = seedBytes(seed);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  FlipResult r = runFlipComparison(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), choice);
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  return r;
}

TEST(ReplayFuzz, FlippedByteCostsOnlyTheRecordsItDamages) {
  ASSERT_NO_THROW(ReplayRig::instance());
  for (const FlipCase& c : kFlipCases) {
    SCOPED_TRACE(c.name);
    size_t records = 0, whole = 0, bars = 0;
    for (uint64_t seed = 3001; seed < 3009; ++seed) {
      if (isOpen(seed, c.choice.layout)) continue;
      const FlipResult r = flipSeed(seed, c.choice);
      EXPECT_TRUE(r.replayed) << "seed " << seed << " (" << r.universe << ")";
      EXPECT_TRUE(r.findings.empty()) << describe(seed, r);
      records += r.records;
      whole += r.wholeDamaged;
      bars += r.bars;
    }
    // The runs ask for something: records of every file, whole records of damaged files, bars.
    EXPECT_GT(records, 500u);
    EXPECT_GT(whole, 0u);
    EXPECT_GT(bars, 100u);
  }
  // Seeds of the many-seed runs that once found sound records held back or lost beside damaged
  // records: behind a damaged run (1431), behind a damaged stretch that jumps about (357), behind
  // a later record just before the file's last (748); a sound record between damaged ones (1418),
  // a run before damaged records at the file's end (11, 51, 88) or before a dip of copies of an
  // earlier time (591) dropped; a product's first file of the window dropped in front of records
  // damaged to times before the window's start (209, 1220, 1242); the records behind a damaged
  // size field that runs past the end of the data lost (1262, 189, 835, 1011). And seeds where
  // the damage cost the record that delivered another product's bar before a break (79, 106); a
  // file's first 53 records dropped for 21 records of its end damaged to hours before them, when
  // the look-ahead held only 12 of those (762); the first file's sound record among records
  // damaged to a week before the window dropped (1997); a day file's last record damaged to that
  // evening, past the switch to the next trading day, opening that day's bars with its totals
  // (1569, 2570); another product's record with volume 0, taken into its bar before a break when
  // the damage cost the record that delivered that bar first, set the bar's totals and those of
  // the flat bars after it to 0 (2905); a session's first records dropped before copies of earlier
  // times that a gzip file decoded up to its failing check (1792), also with their fractions of
  // a second spoiled (2053, 2631, 2422); a header found among damaged bytes whose record ran over
  // the header of an intact one (2566, 2318), a damaged size field framing a record that
  // swallowed the next, intact ones (1250, 2327, 2401); a run dropped before copies of one time up
  // to a decoding error (5876, 5279, 3918); sound records held back behind a run that holds a
  // record moved ahead in its receipt only, its stamp off, beside copies moved with both times
  // (40245, 40323, 3466: a zstd member's sawtooth of copies) or behind records ahead and back
  // whose stamps are all off (50232); the sound records behind a damaged size field at a gzip
  // file's first damage lost (40951); every record after a damaged exchange time decades from its
  // receipt lost, the bar guard's shift of it to its receipt's day overflowing (60900); a file's
  // last sound records held back behind copies hours ahead, the first record back off and more
  // agreeing behind it than the copies (70507); a session's sound record after a gap dropped for
  // records a few seconds back whose headers carry a type no message has, which read as the
  // longer chain (40372; 90417, a stretch of such headers, all of one time); a sound record after
  // a gap dropped with the record off a few seconds behind it, before two damaged records back
  // that agree (100436); sound records back held behind a run holding a record off, as the first
  // record back lay hours before the last kept one (100076); a file's first sound records dropped
  // before a stretch of records back that jumps and shows stamps off (100122, 5184); a session's
  // first sound records dropped as a run ahead of records back whose next record, 27 s before the
  // run, goes on from either, though the chain through the run is the longer (101720).
  // Layout: as the seed chooses (-1), gzip day files (0) or zstd members (1).
  const std::pair<uint64_t, int> kOnceFound[] = {{1431, -1}, {357, -1}, {748, 1},  {1418, -1}, {11, 0},   {51, 0},
                                                  {88, 0},    {591, 0},  {209, -1}, {1220, 0},  {1242, 1}, {1262, -1},
                                                  {189, 0},   {835, 0},  {1011, 1}, {79, -1},   {106, -1},
                                                  {762, 1},   {1997, 1}, {1569, 0},  {2570, 1}, {2905, 1}, {1792, 0},
                                                  {2053, 0},  {2631, 0}, {2422, -1}, {2566, -1}, {2318, 0},
                                                  {1250, -1}, {2327, 1}, {2401, 1},  {5876, 0},  {5279, -1}, {3918, -1},
                                                  {1312, 1},  {367, 1},   {4163, 1},  {4441, -1}, {4731, -1},
                                                  {5155, 1},  {7114, 0},  {7982, 0},  {7556, 0},  {7602, 0},
                                                  {9257, 0},  {12380, -1}, {14981, -1}, {8074, -1},
                                                  {40245, 1}, {40323, 1}, {3466, 1},  {50232, 1}, {40951, 0},
                                                  {60900, 0}, {70507, 1}, {40372, 1}, {90417, 1}, {100436, 1},
                                                  {100076, 1}, {100122, 1}, {5184, 1}, {101720, 1}};
  for (const auto& [seed, layout] : kOnceFound) {
    FlipChoice choice;
    choice.layout = layout;
    const FlipResult r = flipSeed(seed, choice);
    EXPECT_TRUE(r.replayed) << "seed " << seed << " (" << r.universe << ")";
    EXPECT_TRUE(r.findings.empty()) << describe(seed, r);
  }
}

// One flipped byte of one stock's gzip day file of order flow under tick_match, held against the
// undamaged replay: no damaged record ends or cuts short the replay of the other files, and none
// whose price, quantity or time no exchange sends reaches the buy resting below the market.
// QNBT_TAPE_FLIP_SEEDS ("first:count") runs other seeds.
TEST(ReplayFuzz, FlippedByteInOrderFlowCostsNoOtherFileAndFillsNothingFromNowhere) {
  ASSERT_NO_THROW(ReplayRig::instance());
  uint64_t first = 1;
  int count = 200;
  if (const char* e = std::getenv("QNBT_TAPE_FLIP_SEEDS")) {
    unsigned long long a = 0;
    ASSERT_EQ(std::sscanf(e, "%llu:%d", &a, &count), 2) << "QNBT_TAPE_FLIP_SEEDS is \"" << e << "\"; write first:count";
    first = a;
  }
  size_t records = 0, fills = 0;
  int replayed = 0, lowPricedDamage = 0, unsendable = 0;
  for (uint64_t seed = first; seed < first + uint64_t(count); ++seed) {
    const std::string bytes = seedBytes(seed);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const tape::TapeResult r =
        tape::runTapeFlipComparison(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r.replayed) << "seed " << seed << " (" << r.universe << ")";
    std::string all;
    for (const Finding& f : r.findings) all += std::string("\n  ") + lossName(f.loss) + ": " + f.text;
    EXPECT_TRUE(r.findings.empty()) << "seed " << seed << " (" << r.universe << "):" << all;
    replayed += r.replayed;
    records += r.otherRecords;
    fills += r.soundFills;
    lowPricedDamage += r.lowFillExplained;
    unsendable += r.unsendable != 0;
  }
  // The runs ask for something: other files' records, and strategy orders that the book fills.
  EXPECT_GE(replayed, count * 9 / 10);
  EXPECT_GT(records, size_t(count) * 50);
  EXPECT_GT(fills, size_t(count) / 2);
  // And damage that makes records no exchange sends, which the book must keep out.
  EXPECT_GT(unsendable, count / 50);
  std::printf("order-flow flips: %d replayed, %zu records of other files, %zu fills undamaged, %d with a damaged "
              "record priced at or below the resting buy, %d with one carrying a price, quantity or time no exchange "
              "sends\n",
              replayed, records, fills, lowPricedDamage, unsendable);
}

// Not in the default runs: the seeds left out of the test above, each with its findings. Run it with
//   build/tests/replay_tests --gtest_also_run_disabled_tests --gtest_filter='*FlippedByteKnownOpen*'
TEST(ReplayFuzz, DISABLED_FlippedByteKnownOpen) {
  ASSERT_NO_THROW(ReplayRig::instance());
  for (const OpenSeed& o : kOpenSeeds) {
    if (o.seed > 3000) {
      for (const FlipCase& c : kFlipCases) {
        if (c.choice.layout != o.layout) continue;
        SCOPED_TRACE(c.name);
        const FlipResult r = flipSeed(o.seed, c.choice);
        EXPECT_TRUE(r.findings.empty()) << describe(o.seed, r);
      }
    } else {
      FlipChoice choice;
      choice.layout = o.layout;
      const FlipResult r = flipSeed(o.seed, choice);
      EXPECT_TRUE(r.findings.empty()) << describe(o.seed, r);
    }
  }
}

// Not in the default runs: the comparison for every seed of QNBT_REPLAY_SEEDS ("first:count",
// default 1:1500), the layout and snapshots as each seed chooses (QNBT_REPLAY_FLIP "tar" or "gz"
// fixes the layout, "snapshots" or "no-snapshots" the snapshots), each failing seed told with all
// its findings and, at the end, the count of seeds of each class (QNBT_REPLAY_FLIP_DUMP: see
// flip_rig.h; the engine's lines of each seed follow its records there). Run it with
//   build/tests/replay_tests --gtest_also_run_disabled_tests --gtest_filter='*ManyFlippedBytes*'
TEST(ReplayFuzz, DISABLED_ManyFlippedBytes) {
  ASSERT_NO_THROW(ReplayRig::instance());
  FlipChoice choice;
  if (const char* e = std::getenv("QNBT_REPLAY_FLIP")) {
    const std::string v = e;
    if (v.find("tar") != std::string::npos) choice.layout = 1;
    if (v.find("gz") != std::string::npos) choice.layout = 0;
    if (v.find("no-snapshots") != std::string::npos) {
      choice.snapshots = 0;
    } else if (v.find("snapshots") != std::string::npos) {
      choice.snapshots = 1;
    }
  }
  uint64_t first = 1;
  int count = 1500;
  if (const char* e = std::getenv("QNBT_REPLAY_SEEDS")) {
    unsigned long long a = 0;
    int n = 0;
    ASSERT_EQ(std::sscanf(e, "%llu:%d", &a, &n), 2)
        << "QNBT_REPLAY_SEEDS is \"" << e << "\"; write first:count, e.g. 1:1500";
    first = a;
    count = n;
  }
  int seedsOf[kLossClasses] = {};
  int failing = 0;
  int ofLostCloser = 0;
  for (uint64_t seed = first; seed < first + uint64_t(count); ++seed) {
    const std::string bytes = seedBytes(seed);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const FlipResult r = runFlipComparison(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), choice);
    testing::internal::GetCapturedStdout();
    const std::string errors = testing::internal::GetCapturedStderr();
    if (!r.replayed) {
      // The engine's first error lines say why.
      std::string why;
      std::istringstream lines(errors);
      std::string line;
      for (int n = 0; n < 6 && std::getline(lines, line); ++n) why += "\n    " + line;
      ADD_FAILURE() << "seed " << seed << " (" << r.universe << "): the engine refused the data" << why;
      ++failing;
      continue;
    }
    if (const char* path = std::getenv("QNBT_REPLAY_FLIP_DUMP")) {
      if (FILE* dump = std::fopen(path, "a")) {
        std::fprintf(dump, "engine lines:\n%s", errors.c_str());
        std::fclose(dump);
      }
    }
    if (r.barsOfLostCloser != 0) ++ofLostCloser;
    if (r.findings.empty()) continue;
    ++failing;
    bool seen[kLossClasses] = {};
    for (const Finding& f : r.findings) seen[int(f.loss)] = true;
    for (int k = 0; k < kLossClasses; ++k) seedsOf[k] += seen[k];
    ADD_FAILURE() << describe(seed, r);
  }
  std::printf("%d of %d seeds from %llu failed\n", failing, count, static_cast<unsigned long long>(first));
  for (int k = 0; k < kLossClasses; ++k) std::printf("  %-30s %d seeds\n", lossName(Loss(k)), seedsOf[k]);
  std::printf("  (not findings: another product's bar delivered by a record the damage cost, %d seeds)\n",
              ofLostCloser);
}

}  // namespace
}  // namespace qnbt::replay
