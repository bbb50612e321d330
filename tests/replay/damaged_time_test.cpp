// One damaged time in one record through the whole engine: two products (QAA, QAB) with a quote
// every 30 s over the day sessions of 2024-01-02..04 (450 a day each), gzip day files or month
// archives, exactly one record's time_sent changed. The damaged record may cost itself, never the
// records behind it: every other record of every file reaches the host, in time (the clock at
// its delivery is its own time), and the drop is named in a line with the file and the time.
#include <gtest/gtest.h>

#include <json/json.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "replay_rig.h"
#include "support/log_lines.h"

namespace qnbt::replay {
namespace {

constexpr int kFileDays[] = {2, 3, 4};
constexpr int kPerDay = 450;
constexpr int kProducts = 2;

// Milliseconds of the day of quote k (0..449) of a day: every 30 s from each session's start.
int64_t quoteMsOfDay(int k) {
  for (const auto& s : kSessions) {
    const int n = (s[1] - s[0]) * 2;
    if (k < n) return int64_t(s[0]) * 60000 + int64_t(k) * 30000;
    k -= n;
  }
  return -1;
}

// Names a record: product, day, index.
uint32_t seqOf(int product, int day, int k) { return uint32_t(product * 100000 + day * 1000 + k); }

struct Change {
  const char* name;
  bool tar;
  int product = 0;
  int day = 2;
  int index = 100;
  int64_t newMs = 0;  // the changed time_sent, local ms since the epoch
  // The records that do not reach the host besides the damaged one (a range of the same file).
  int lostFrom = -1, lostTo = -1;
  bool damagedDelivered = false;  // the changed record itself still reaches the host
  bool inTime = true;             // every record is delivered at its own time
  std::vector<std::string> lines;  // error lines expected ("{file}" is the damaged file's name)
  // The records from index on that are changed alike, 30 s apart from newMs (a damaged run).
  int runLength = 1;
  // The record of the run at this offset from index keeps its own time (a sound record between
  // damaged ones); -1: none.
  int soundInRun = -1;
  // The damaged day's file ends after this many records; with badCheck the check in its gzip
  // trailer does not match (the file stops decoding after its last record).
  int fileRecords = kPerDay;
  bool badCheck = false;
  // The time between the changed records of the run (0: copies of one time).
  int64_t stepMs = 30000;
  // Further records of the file changed to the time given: (index, local ms since the epoch).
  std::vector<std::pair<int, int64_t>> more = {};
  // From this record on (-1: none), behind a few bytes of damage, every other record's size field
  // is damaged to frame the whole record behind it too, brokenCount of them: the broken records
  // are the damage, the sound ones between them at their own offsets.
  int brokenFrom = -1;
  int brokenCount = 0;
  // The replay window's end.
  const char* end = "2024-01-04 16:00:00";
  // The changed records whose exchange time moves with their time_sent (their two times agree).
  std::vector<int> alike = {};
  // The changed records that still reach the host (at the clock's time), whatever damagedDelivered says.
  std::vector<int> deliveredChanged = {};
  // The bytes of damage in front of the first broken record (see brokenFrom).
  int garbage = 5;
  // The records of the damaged file whose header carries a type no message has.
  std::vector<int> noType = {};
  // A day of kFileDays whose files are missing (0: none); the walk skips it.
  int missingDay = 0;
  // Records of the damaged file whose exchange time alone is changed to the time given: (index,
  // local ms since the epoch). Their time_sent is their own.
  std::vector<std::pair<int, int64_t>> exchange = {};
};

bool listed(const std::vector<int>& v, int k) { return std::find(v.begin(), v.end(), k) != v.end(); }

// Whether record k of the damaged file has its size field damaged.
bool broken(const Change& c, int k) {
  return c.brokenFrom >= 0 && k >= c.brokenFrom && k < c.brokenFrom + 2 * c.brokenCount && (k - c.brokenFrom) % 2 == 0;
}

// The changed time of record k of the damaged file, or -1 when it keeps its own.
int64_t changedMs(const Change& c, int k) {
  for (const auto& m : c.more) {
    if (m.first == k) return m.second;
  }
  if (k >= c.index && k < c.index + c.runLength && k - c.index != c.soundInRun) {
    return c.newMs + int64_t(k - c.index) * c.stepMs;
  }
  return -1;
}

// Whether record k of product i's file of `day` has the changed time.
bool changed(const Change& c, int i, int day, int k) {
  return i == c.product && day == c.day && (changedMs(c, k) >= 0 || broken(c, k) || listed(c.noType, k));
}

void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

struct Seen {
  uint32_t seq;
  int64_t sentUs;
  int64_t clockUs;
};

class Host : public QNOMSSpi {
 public:
  QNOMSApi* api = nullptr;
  std::vector<Seen> seen;
  void onEvent(const char* msg, int) override {
    qn::message_hdr_t hdr;
    std::memcpy(&hdr, msg, sizeof hdr);
    if (hdr.mtype != qn::MSG_SHFE_QD) return;
    seen.push_back(Seen{hdr.seq, hdr.time_sent.to_microsec(), api->GetCurrentTime().to_microsec()});
  }
};

struct ReleaseApi {
  void operator()(QNOMSApi* api) const {
    if (api != nullptr) api->Release();
  }
};

int64_t at(int day, int h, int m, int s = 0) { return localMs(day, (int64_t(h) * 3600 + m * 60 + s) * 1000); }

// The name a reader gives the file of `day` of product 0 in its lines.
std::string fileName(const test::TempDir& dir, bool tar, int product, int day) {
  if (tar) {
    return dw::monthArchivePath(dir.path() + "/ds", 2024, 1, symbolId(product), kTable) + " member " +
           dw::dayMemberName(day, kTable);
  }
  return dw::dayFilePath(dir.path() + "/qn/{year}/{month}{day}/{symbol}.{symid}.gz", 2024, 1, day,
                         symbolId(product), symbolName(product));
}

struct Outcome {
  std::vector<Seen> seen;
  std::vector<std::string> errors;
  std::vector<std::string> infos;
};

Outcome replay(const Change& c, const test::TempDir& dir) {
  ReplayRig::instance();  // the database and the symbol table first
  for (int i = 0; i < kProducts; ++i) {
    std::vector<dw::TarMember> members;
    for (int day : kFileDays) {
      if (day == c.missingDay) continue;
      dw::RecordStream raw;
      const bool hit = i == c.product && day == c.day;
      for (int k = 0; k < (hit ? c.fileRecords : kPerDay); ++k) {
        int64_t ms = localMs(day, quoteMsOfDay(k));
        qn::msg_shfe_qd q;
        q.instr = instrument(i);
        q.exchange_time = qn::timeval_t::from_microsec(ms * 1000);
        q.last_trade_price = 1000 + k % 17;
        q.total_volume = 10 * k + 1;
        q.turnover = 1e4 * (k + 1);
        const std::string code = contractCode(i, 202402);
        q.instr_str.strncpy(code.c_str(), code.size());
        if (changed(c, i, day, k) && changedMs(c, k) >= 0) {
          ms = changedMs(c, k);
          if (listed(c.alike, k)) q.exchange_time = qn::timeval_t::from_microsec(ms * 1000);
        }
        for (const auto& e : c.exchange) {
          if (hit && e.first == k) q.exchange_time = qn::timeval_t::from_microsec(e.second * 1000);
        }
        const qn::mtype_t type = hit && listed(c.noType, k) ? static_cast<qn::mtype_t>(7103) : qn::MSG_SHFE_QD;
        qn::message_hdr_t hdr(0, symbolId(i), type, qn::timeval_t::from_microsec(ms * 1000), 0, seqOf(i, day, k));
        if (hit && k == c.brokenFrom && c.garbage > 0) raw.garbage(size_t(c.garbage));
        if (hit && broken(c, k)) {
          hdr.size = uint32_t(sizeof q + sizeof hdr + sizeof q);
          raw.addRaw(&hdr, sizeof hdr);
          raw.addRaw(&q, sizeof q);
          continue;
        }
        raw.add(hdr, &q, sizeof q);
      }
      if (c.tar) {
        members.push_back(dw::TarMember{dw::dayMemberName(day, kTable), dw::zstdBytes(raw.bytes()), false});
      } else {
        std::string gz = dw::gzipBytes(raw.bytes());
        if (hit && c.badCheck) gz[gz.size() - 8] = char(gz[gz.size() - 8] ^ 0x55);
        dw::writeFile(fileName(dir, false, i, day), gz);
      }
    }
    if (c.tar) dw::writeFile(dw::monthArchivePath(dir.path() + "/ds", 2024, 1, symbolId(i), kTable), dw::tarBytes(members));
  }
  Json::Value cfg = rigConfig("2024-01-02 08:00:00", c.end);
  for (int i = 0; i < kProducts; ++i) cfg["instruments"].append(contractCode(i, 202402) + ".SHFE");
  if (c.tar) {
    cfg["marketdata"]["data_source"] = "qndatasource";
    cfg["marketdata"]["qndatasource"]["data_path"] = dir.path() + "/ds";
    cfg["marketdata"]["qndatasource"]["table_name"] = kTable;
    cfg["marketdata"]["qndatasource"]["skip_missing_file"] = true;
  } else {
    cfg["marketdata"]["data_source"] = "qn";
    cfg["marketdata"]["qn"]["data_path"] = dir.path() + "/qn/{year}/{month}{day}/{symbol}.{symid}.gz";
    cfg["marketdata"]["qn"]["skip_missing_file"] = true;
  }
  cfg["orderexec"]["type"] = "none";
  const std::string config = writeRigConfig(cfg, dir);

  Outcome out;
  Host host;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  {
    std::unique_ptr<QNOMSApi, ReleaseApi> api(QNOMSApi::CreateOMSApi(config.c_str(), nullptr));
    if (api) {
      host.api = api.get();
      api->RegisterSpi(&host);
      if (api->Init() == QNOMS_SUCC) {
        api->SubscribeEvent(qn::MSG_SHFE_QD);
        api->run();
      }
    }
  }
  out.infos = test::logTexts(testing::internal::GetCapturedStdout());
  out.errors = test::logTexts(testing::internal::GetCapturedStderr());
  out.seen = host.seen;
  return out;
}

class DamagedTime : public ::testing::TestWithParam<Change> {};

// The indexes from..to-1.
std::vector<int> indexes(int from, int to) {
  std::vector<int> v;
  for (int k = from; k < to; ++k) v.push_back(k);
  return v;
}

// Records from..from+n-1 changed to times alternating between a and b, each a second after the
// last of its own.
std::vector<std::pair<int, int64_t>> alternatingFrom(int from, int n, int64_t a, int64_t b) {
  std::vector<std::pair<int, int64_t>> v;
  for (int i = 0; i < n; ++i) v.emplace_back(from + i, (i % 2 == 0 ? a : b) + (i / 2) * 1000);
  return v;
}

// Records from..from+n-1 changed to times from `start` on, stepMs apart.
std::vector<std::pair<int, int64_t>> spreadFrom(int from, int n, int64_t start, int64_t stepMs) {
  std::vector<std::pair<int, int64_t>> v;
  for (int i = 0; i < n; ++i) v.emplace_back(from + i, start + i * stepMs);
  return v;
}

// Records every `every`-th from `from` on, n of them, each moved `byMs` from its own time.
std::vector<std::pair<int, int64_t>> movedEvery(int day, int from, int every, int n, int64_t byMs) {
  std::vector<std::pair<int, int64_t>> v;
  for (int i = 0; i < n; ++i) v.emplace_back(from + i * every, localMs(day, quoteMsOfDay(from + i * every)) + byMs);
  return v;
}

// The indexes of `moved`.
std::vector<int> indexesOf(const std::vector<std::pair<int, int64_t>>& moved) {
  std::vector<int> v;
  for (const auto& m : moved) v.push_back(m.first);
  return v;
}

// `moved` without the record of index k.
std::vector<std::pair<int, int64_t>> without(std::vector<std::pair<int, int64_t>> moved, int k) {
  moved.erase(std::remove_if(moved.begin(), moved.end(), [k](const auto& m) { return m.first == k; }), moved.end());
  return moved;
}

constexpr int64_t kHourMs = 3600000;

// The lines of the cases below that move records 100 and 101 of 2024-01-03 five minutes ahead.
const std::vector<std::string> kTwoAheadDropped = {
    "dropped the 2 records stamped 2024-01-03 09:55:00.000000 to 2024-01-03 09:55:30.000000 in {file}: later than "
    "both the record before them and the one after them (2024-01-03 09:51:00.000000)",
    "2 record(s) of 1 data file(s) dropped for a time out of place: {file}"};

const Change kChanges[] = {
    // Weeks past the window's end in the file of a day before the last: only the record goes.
    {"PastTheEndInAnEarlierDayGz", false, 0, 2, 100, at(24, 10, 0) + 31ll * 86400000, -1, -1, false, true,
     {"dropped the records stamped after the replay's end 2024-01-04 16:00:00.000000 in {file}, the first at "
      "2024-02-24 10:00:00.000000: a file of an earlier day holds none",
      "1 record(s) of 1 data file(s) dropped for a time out of place: {file}"}},
    {"PastTheEndInAnEarlierDayTar", true, 0, 3, 0, at(24, 10, 0) + 31ll * 86400000, -1, -1, false, true,
     {"dropped the records stamped after the replay's end 2024-01-04 16:00:00.000000 in {file}, the first at "
      "2024-02-24 10:00:00.000000: a file of an earlier day holds none",
      "1 record(s) of 1 data file(s) dropped for a time out of place: {file}"}},
    // In the file of the window's last day too, when a record after it comes back inside the
    // window (sorted data past the end ends the stream there).
    {"PastTheEndOnTheLastDay", false, 0, 4, 100, at(24, 10, 0) + 31ll * 86400000, -1, -1, false, true,
     {"dropped the record stamped 2024-02-24 10:00:00.000000 in {file}: after the replay's end 2024-01-04 "
      "16:00:00.000000 while a record after it is not (2024-01-04 09:50:30.000000)",
      "1 record(s) of 1 data file(s) dropped for a time out of place: {file}"}},
    // A run of damaged records moved hours later costs the run alone.
    {"RunOfTwoLater", false, 0, 3, 100, at(3, 18, 56), -1, -1, false, true,
     {"dropped the 2 records stamped 2024-01-03 18:56:00.000000 to 2024-01-03 18:56:30.000000 in {file}: later "
      "than both the record before them and the one after them (2024-01-03 09:51:00.000000)",
      "2 record(s) of 1 data file(s) dropped for a time out of place: {file}"},
     2},
    {"RunOfThreeLaterTar", true, 0, 2, 100, at(2, 18, 56), -1, -1, false, true,
     {"dropped the 3 records stamped 2024-01-02 18:56:00.000000 to 2024-01-02 18:57:00.000000 in {file}: later "
      "than both the record before them and the one after them (2024-01-02 09:51:30.000000)",
      "3 record(s) of 1 data file(s) dropped for a time out of place: {file}"},
     3},
    {"RunOfFiftyLater", false, 0, 2, 100, at(2, 14, 50), -1, -1, false, true,
     {"dropped the 50 records stamped 2024-01-02 14:50:00.000000 to 2024-01-02 15:14:30.000000 in {file}: later "
      "than both the record before them and the one after them (2024-01-02 10:30:00.000000)",
      "50 record(s) of 1 data file(s) dropped for a time out of place: {file}"},
     50},
    // Runs as long as the look-ahead's first window and longer: every record of the run shows the
    // damage (its exchange time, left as it was, disagrees), and the file behind it comes back.
    {"RunOfSixtyFourLaterGz", false, 0, 2, 100, at(2, 16, 0), -1, -1, false, true,
     {"dropped the 64 records stamped 2024-01-02 16:00:00.000000 to 2024-01-02 16:31:30.000000 in {file}: later "
      "than both the record before them and the one after them (2024-01-02 10:37:00.000000)",
      "64 record(s) of 1 data file(s) dropped for a time out of place: {file}"},
     64},
    {"RunOfSixtyFiveLaterGz", false, 0, 2, 100, at(2, 16, 0), -1, -1, false, true,
     {"dropped the 65 records stamped 2024-01-02 16:00:00.000000 to 2024-01-02 16:32:00.000000 in {file}: later "
      "than both the record before them and the one after them (2024-01-02 10:37:30.000000)",
      "65 record(s) of 1 data file(s) dropped for a time out of place: {file}"},
     65},
    {"RunOfOneHundredFiftyLaterTar", true, 1, 3, 100, at(3, 16, 0), -1, -1, false, true,
     {"dropped the 150 records stamped 2024-01-03 16:00:00.000000 to 2024-01-03 17:14:30.000000 in {file}: later "
      "than both the record before them and the one after them (2024-01-03 11:20:00.000000)",
      "150 record(s) of 1 data file(s) dropped for a time out of place: {file}"},
     150},
    // One record three hours later, then records damaged to the day before the window's start (never
    // delivered), as many as the look-ahead's first window holds and more: the sound records behind
    // them show the later one is the damage.
    {"OneLaterThenSixtyThreeBeforeTheWindowGz", false, 0, 3, 100, at(3, 13, 2), -1, -1, false, true,
     {"dropped the record stamped 2024-01-03 13:02:00.000000 in {file}: later than both the record before it "
      "and the one after it (2024-01-01 10:00:00.000000)",
      "1 record(s) of 1 data file(s) dropped for a time out of place: {file}"},
     1, -1, kPerDay, false, 30000, spreadFrom(101, 63, at(1, 10, 0), 30000)},
    {"OneLaterThenSixtyFourBeforeTheWindowGz", false, 0, 3, 100, at(3, 13, 2), -1, -1, false, true,
     {"dropped the record stamped 2024-01-03 13:02:00.000000 in {file}: later than both the record before it "
      "and the one after it (2024-01-01 10:00:00.000000)",
      "1 record(s) of 1 data file(s) dropped for a time out of place: {file}"},
     1, -1, kPerDay, false, 30000, spreadFrom(101, 64, at(1, 10, 0), 30000)},
    {"OneLaterThenTwoHundredBeforeTheWindowTar", true, 1, 4, 20, at(4, 13, 2), -1, -1, false, true,
     {"dropped the record stamped 2024-01-04 13:02:00.000000 in {file}: later than both the record before it "
      "and the one after it (2024-01-01 10:00:00.000000)",
      "1 record(s) of 1 data file(s) dropped for a time out of place: {file}"},
     1, -1, kPerDay, false, 30000, spreadFrom(21, 200, at(1, 10, 0), 30000)},
    // A record damaged to an earlier time after a sound record that follows a gap (a file's first
    // record, a session's opening) is the one out of place: the sound record is kept, and the
    // damaged one is delivered at once, at the clock's time.
    {"EarlierAfterTheFirstOfADay", false, 0, 3, 1, at(3, 3, 0), -1, -1, true, false, {}},
    {"EarlierAfterASessionOpeningTar", true, 0, 2, 151, at(2, 10, 20), -1, -1, true, false, {}},
    // The same at a file's end: the sound record after the gap is its file's last but one.
    {"EarlierAfterASessionOpeningAtTheFileEndTar", true, 0, 2, 151, at(2, 10, 20), 152, kPerDay, true, false, {}, 1,
     -1, 152},
    // Thirty-one records after a session's first four, their receipts copies of the time of the
    // last record before the break: as many copies read as a long chain of records in order,
    // but their exchange times, left as they were, show them damaged. The four sound records stay.
    {"CopiesOfTheTimeBeforeABreakAfterASessionsFirstRecordsGz", false, 0, 3, 154, at(3, 10, 14, 30), -1, -1, true,
     false, {}, 31, -1, kPerDay, false, 0},
    // A gzip file that stops decoding five records after a session's first one, those five
    // damaged to times of their own inside the break before it: they show the damage themselves
    // (their exchange times, left as they were, disagree), and the sound record stays.
    {"ADamagedTailToADecodingErrorAfterASessionOpeningGz", false, 0, 2, 151, at(2, 10, 20), 156, kPerDay, true,
     false, {}, 5, -1, 156, true, 37000},
    // A receipt damaged a minute and a half later, before a session's last record: the record after
    // it comes back, and the next session rises past both. The times alone cannot tell the damaged
    // one from a sound record after a gap; its exchange time, left as it was, can.
    {"LaterReceiptBeforeASessionsLastRecordGz", false, 0, 2, 148, at(2, 10, 16), -1, -1, false, true,
     {"dropped the record stamped 2024-01-02 10:16:00.000000 in {file}: later than both the record before it "
      "and the one after it (2024-01-02 10:14:30.000000)",
      "1 record(s) of 1 data file(s) dropped for a time out of place: {file}"}},
    {"LaterReceiptBeforeASessionsLastRecordTar", true, 1, 3, 148, at(3, 10, 16), -1, -1, false, true,
     {"dropped the record stamped 2024-01-03 10:16:00.000000 in {file}: later than both the record before it "
      "and the one after it (2024-01-03 10:14:30.000000)",
      "1 record(s) of 1 data file(s) dropped for a time out of place: {file}"}},
    // Nine hours later inside the window, in the middle, at the start and at the end of a file.
    {"LaterInsideTheWindowGz", false, 0, 2, 100, at(2, 18, 56), -1, -1, false, true,
     {"dropped the record stamped 2024-01-02 18:56:00.000000 in {file}: later than both the record before it "
      "and the one after it (2024-01-02 09:50:30.000000)",
      "1 record(s) of 1 data file(s) dropped for a time out of place: {file}"}},
    {"LaterInsideTheWindowTar", true, 0, 2, 100, at(2, 18, 56), -1, -1, false, true,
     {"dropped the record stamped 2024-01-02 18:56:00.000000 in {file}: later than both the record before it "
      "and the one after it (2024-01-02 09:50:30.000000)",
      "1 record(s) of 1 data file(s) dropped for a time out of place: {file}"}},
    {"FirstOfAFileLater", false, 1, 3, 0, at(3, 18, 56), -1, -1, false, true,
     {"dropped the record stamped 2024-01-03 18:56:00.000000 in {file}: later than both the record before it "
      "and the one after it (2024-01-03 09:00:30.000000)",
      "1 record(s) of 1 data file(s) dropped for a time out of place: {file}"}},
    // The last record of a file stamped later, but before the next file's first record, holds
    // nothing back: it is kept.
    {"LastOfAFileLater", false, 0, 3, kPerDay - 1, at(3, 18, 56), -1, -1, true, true, {}},
    // The last records of a file stamped that evening, past the switch to the next trading day:
    // no record of a day's file lies there, and read with the next trading day they would open
    // its bars with this day's totals. They cost themselves.
    {"LastOfAFileThatEveningGz", false, 0, 2, kPerDay - 1, at(2, 19, 53), -1, -1, false, true,
     {"dropped the records stamped more than a minute after the switch to the next trading day at 2024-01-02 "
      "19:00:00.000000 in {file}, the first at 2024-01-02 19:53:00.000000: a trading day's file holds none past it",
      "1 record(s) of 1 data file(s) dropped for a time out of place: {file}"}},
    {"RunAtTheEndOfAFileThatEveningTar", true, 1, 3, kPerDay - 2, at(3, 19, 1, 1), -1, -1, false, true,
     {"dropped the records stamped more than a minute after the switch to the next trading day at 2024-01-03 "
      "19:00:00.000000 in {file}, the first at 2024-01-03 19:01:01.000000: a trading day's file holds none past it",
      "2 record(s) of 1 data file(s) dropped for a time out of place: {file}"},
     2},
    // The last records of a file moved a day later are judged with the next file's first
    // records: they cost themselves, and the next file's records are delivered in time.
    {"LastOfAFileADayLater", false, 0, 3, kPerDay - 1, at(4, 14, 0), -1, -1, false, true,
     {"dropped the record stamped 2024-01-04 14:00:00.000000 in {file}: later than both the record before it "
      "and the one after it (2024-01-04 09:00:00.000000)",
      "1 record(s) of 1 data file(s) dropped for a time out of place: {file}"}},
    {"LastOfAFileADayLaterTar", true, 1, 2, kPerDay - 1, at(3, 14, 0), -1, -1, false, true,
     {"dropped the record stamped 2024-01-03 14:00:00.000000 in {file}: later than both the record before it "
      "and the one after it (2024-01-03 09:00:00.000000)",
      "1 record(s) of 1 data file(s) dropped for a time out of place: {file}"}},
    {"RunAtTheEndOfAFileADayLaterTar", true, 0, 2, kPerDay - 3, at(3, 14, 0), -1, -1, false, true,
     {"dropped the 3 records stamped 2024-01-03 14:00:00.000000 to 2024-01-03 14:01:00.000000 in {file}: later "
      "than both the record before them and the one after them (2024-01-03 09:00:00.000000)",
      "3 record(s) of 1 data file(s) dropped for a time out of place: {file}"},
     3},
    // A minute later than the record after it is within how far sound records come out of
    // their order: kept, and the records behind it wait for it. A millisecond more is damage.
    {"AMinuteLaterIsKept", false, 0, 2, 100, at(2, 9, 51, 30), -1, -1, true, false, {}},
    {"MoreThanAMinuteLaterIsDropped", false, 0, 2, 100, at(2, 9, 51, 30) + 1, -1, -1, false, true,
     {"dropped the record stamped 2024-01-02 09:51:30.001000 in {file}: later than both the record before it "
      "and the one after it (2024-01-02 09:50:30.000000)",
      "1 record(s) of 1 data file(s) dropped for a time out of place: {file}"}},
    // An earlier record is delivered at once, at the clock's time: the clock does not go back.
    {"EarlierIsDeliveredAtTheClock", true, 0, 2, 300, at(2, 9, 1), -1, -1, true, false, {}},
    // A sound record between damaged records a day earlier is measured against the sound record
    // before them, not against the damaged one just before it: kept.
    {"SoundBetweenEarlierRecordsTar", true, 0, 3, 100, at(2, 10, 0), -1, -1, true, false, {}, 4, 1},
    // A file's sound first record, then records weeks earlier than the previous file's last one
    // (before the window, never delivered) up to the file's end: they are the damage, the first
    // record is kept.
    {"SoundFirstOfAFileThenWeeksEarlierGz", false, 0, 3, 1, at(3, 9, 0) - 27ll * 86400000, -1, -1, false, true, {},
     kPerDay - 1},
    // A file that stops decoding (its check fails) after records that came back hours before the
    // ones in front of them: the damage spoiled what was decoded last, the records in front are
    // kept (the file ends after 25 records).
    {"EarlierTailBeforeABadCheckGz", false, 0, 3, 20, at(3, 2, 59), 25, kPerDay, true, false, {}, 5, -1, 25, true},
    // The first file of the window, whose records after the tenth came back before the window's
    // start (never delivered) up to the file's end: with no record before them to measure the
    // first ten against, the records back are no reason to drop those; they are delivered in time.
    {"FirstFileThenATailBeforeTheWindowGz", false, 0, 2, 10, at(2, 2, 10), 40, kPerDay, false, true, {}, 30, -1, 40,
     true},
    {"FirstFileThenATailBeforeTheWindowTar", true, 1, 2, 10, at(2, 2, 10), 40, kPerDay, false, true, {}, 30, -1, 40},
    // The first file of the window, whose first records (around a sound one) were damaged to a
    // week before the window's start: the sound record is judged against the window's start,
    // not against them, and kept.
    {"SoundAmongRecordsAWeekBeforeTheWindowTar", true, 1, 2, 0, at(2, 9, 0) - 7ll * 86400000, -1, -1, false, true,
     {}, 7, 3},
    // A file that stops decoding (its check fails) after a session's first records, behind which
    // the damage decoded 40 copies of the time of the record before the break, then 4 of the
    // run's last time: nothing after the run carries a time of its own, so the run is the file
    // (the file ends after 200 records).
    {"CopiesOfEarlierTimesAfterASessionOpeningGz", false, 0, 3, 156, at(3, 10, 14, 30), 200, kPerDay, true, false,
     {}, 40,
     -1, 200, true, 0, {{196, at(3, 10, 32, 30)}, {197, at(3, 10, 32, 30)}, {198, at(3, 10, 32, 30)},
                        {199, at(3, 10, 32, 30)}}},
    // The same with copies whose fraction of a second the damage spoiled (9 records 65 ms apart
    // from the time before the break; the file ends after 161 records).
    {"NearCopiesOfTheTimeBeforeASessionOpeningGz", false, 0, 3, 152, at(3, 10, 14, 30), 161, kPerDay, true, false,
     {}, 9, -1, 161, true, 65},
    // A file's first 11 records, then 20 copies of one time between them and the previous file's
    // last record, up to its failing check (the file ends after 31 records): copies of one record,
    // not the file going on.
    {"CopiesOfOneTimeBehindAFilesFirstRecordsGz", false, 0, 3, 11, at(3, 7, 48), 31, kPerDay, true, false, {}, 20,
     -1, 31, true, 0},
    // A file's first 53 records, then its last 21 damaged to hours before them: the look-ahead's
    // 64 records hold only 12 of them, and reading on to the file's end shows the 53 are the file.
    {"LongRunBeforeAShorterEarlierTailTar", true, 0, 3, 53, at(3, 4, 59), 74, kPerDay, true, false, {}, 21, -1, 74},
    // Whole sound records between broken headers: past a few bytes of damage, 20 records whose
    // size fields frame the sound record behind each, every frame ending at the next broken
    // header. The sound records at their own offsets, with their symbol and times in sequence,
    // are delivered; the broken ones cost themselves.
    {"SoundRecordsBetweenBrokenHeadersGz", false, 0, 3, 120, 0, -1, -1, false, true, {}, 0, -1, kPerDay, false, 30000,
     {}, 120, 20},
    {"SoundRecordsBetweenBrokenHeadersTar", true, 1, 2, 300, 0, -1, -1, false, true, {}, 0, -1, kPerDay, false, 30000,
     {}, 300, 20},
    // The same where the first broken header is the file's first damage (no bytes in front of
    // it): its record, longer than the one before it, ran over the sound one inside it.
    {"SoundRecordsBetweenBrokenHeadersFromTheFirstDamageGz", false, 0, 3, 120, 0, -1, -1, false, true, {}, 0, -1,
     kPerDay, false, 30000, {}, 120, 20, "2024-01-04 16:00:00", {}, {}, 0},
    {"SoundRecordsBetweenBrokenHeadersFromTheFirstDamageTar", true, 1, 2, 300, 0, -1, -1, false, true, {}, 0, -1,
     kPerDay, false, 30000, {}, 300, 20, "2024-01-04 16:00:00", {}, {}, 0},
    // Two records moved ahead with both their times (their stamps agree), the next moved back in
    // its time_sent only, the one after ahead again with both: the sound records behind them,
    // agreeing and in order, are weighed too. The three ahead go; the one back is delivered at
    // the clock's time; every sound record comes in time.
    {"AgreeingRunBeforeOneRecordBackThenSoundRecordsGz", false, 0, 2, 100, at(2, 18, 56), -1, -1, false, false,
     {"dropped the 2 records stamped 2024-01-02 18:56:00.000000 to 2024-01-02 18:56:30.000000 in {file}: later "
      "than both the record before them and the one after them (2024-01-02 09:20:00.000000)",
      "dropped the record stamped 2024-01-02 18:57:00.000000 in {file}: later than both the record before it "
      "and the one after it (2024-01-02 09:52:00.000000)",
      "3 record(s) of 1 data file(s) dropped for a time out of place: {file}"},
     2, -1, kPerDay, false, 30000, {{102, at(2, 9, 20)}, {103, at(2, 18, 57)}}, -1, 0, "2024-01-04 16:00:00",
     {100, 101, 103}, {102}},
    // A session's first four records (10:30 to 10:31:30), then damaged records back before the
    // break behind them, both times moved alike (their stamps agree), more of them than the four
    // but showing the damage themselves: the four stay, the damaged ones are delivered at the
    // clock's time. Eighty copies of one time to the millisecond up to a failing check the
    // look-ahead does not reach (the file ends after 234 records):
    {"CopiesOfOneTimeAfterASessionsFirstRecordsToACheckBeyondTheWindowGz", false, 0, 3, 154,
     at(3, 10, 14, 30) + 123, 234, kPerDay, true, false, {}, 80, -1, 234, true, 0, {}, -1, 0, "2024-01-04 16:00:00",
     indexes(154, 234)},
    // eighty alternating between 09:40 and 10:05, past the look-ahead's end:
    {"AlternatingByTensOfMinutesAfterASessionsFirstRecordsTar", true, 1, 2, 154, 0, -1, -1, true, false, {}, 0, -1,
     kPerDay, false, 30000, alternatingFrom(154, 80, at(2, 9, 40), at(2, 10, 5)), -1, 0, "2024-01-04 16:00:00",
     indexes(154, 234)},
    // and, after a file's first four records, forty between the previous file's last record and
    // the switch to the file's trading day (the day before, 17:00 on):
    {"BeforeTheFilesTradingDayAfterAFilesFirstRecordsGz", false, 0, 3, 4, at(2, 17, 0), -1, -1, true, false, {}, 40,
     -1, kPerDay, false, 30000, {}, -1, 0, "2024-01-04 16:00:00", indexes(4, 44)},
    // Damage that moves records ahead into the break after a session's last records, some with
    // their receipt only (their stamps off), some with both times alike; the session's last two
    // records (10:14 and 10:14:30) come back behind them, agreeing, and the next session rises
    // past all by a jump. The chains are as long either way once the records that are off count
    // for nothing: the stamps say the run is the damage. A run of one off and one agreeing:
    {"AnOffAndAnAgreeingRecordAheadIntoABreakTar", true, 1, 2, 146, 0, -1, -1, false, true,
     {"dropped the 2 records stamped 2024-01-02 10:16:00.000000 to 2024-01-02 10:16:00.000000 in {file}: later "
      "than both the record before them and the one after them (2024-01-02 10:14:00.000000)",
      "2 record(s) of 1 data file(s) dropped for a time out of place: {file}"},
     0, -1, kPerDay, false, 30000, {{146, at(2, 10, 16)}, {147, at(2, 10, 16)}}, -1, 0, "2024-01-04 16:00:00",
     {147}},
    // two agreeing and one off among them:
    {"TwoAgreeingAndAnOffRecordAheadIntoABreakGz", false, 0, 3, 145, 0, -1, -1, false, true,
     {"dropped the 3 records stamped 2024-01-03 10:16:00.000000 to 2024-01-03 10:16:30.000000 in {file}: later "
      "than both the record before them and the one after them (2024-01-03 10:14:00.000000)",
      "3 record(s) of 1 data file(s) dropped for a time out of place: {file}"},
     0, -1, kPerDay, false, 30000, {{145, at(3, 10, 16)}, {146, at(3, 10, 17)}, {147, at(3, 10, 16, 30)}}, -1, 0,
     "2024-01-04 16:00:00", {145, 146}},
    // A zstd member's sawtooth of copies before a file's last three records: one record ahead
    // with both times, the next moved to the same hours in its receipt only, two more copies of
    // that time with both; the file's last three come back behind them, agreeing:
    {"ASawtoothOfCopiesAheadBeforeTheFilesLastRecordsTar", true, 0, 2, 443, 0, -1, -1, false, true,
     {"dropped the 4 records stamped 2024-01-02 17:59:24.000000 to 2024-01-02 18:00:24.000000 in {file}: later "
      "than both the record before them and the one after them (2024-01-02 14:58:30.000000)",
      "4 record(s) of 1 data file(s) dropped for a time out of place: {file}"},
     0, -1, kPerDay, false, 30000,
     {{443, at(2, 17, 59, 24)}, {444, at(2, 18, 0, 24)}, {445, at(2, 18, 0, 24)}, {446, at(2, 18, 0, 24)}}, -1, 0,
     "2024-01-04 16:00:00", {443, 445, 446}},
    // Four copies hours ahead with both times before a file's last records, the first record back
    // moved in its receipt only (its stamp off, between the last kept record and the rest), the
    // five sound ones behind it agreeing: more of them agree than the run holds, and the run goes.
    {"AnAgreeingRunBeforeAnOffRecordAndMoreAgreeingAtTheFilesEndTar", true, 1, 3, 440, 0, -1, -1, false, true,
     {"dropped the 4 records stamped 2024-01-03 18:00:00.000000 to 2024-01-03 18:01:30.000000 in {file}: later "
      "than both the record before them and the one after them (2024-01-03 14:55:00.000000)",
      "4 record(s) of 1 data file(s) dropped for a time out of place: {file}"},
     0, -1, kPerDay, false, 30000,
     {{440, at(3, 18, 0)}, {441, at(3, 18, 0, 30)}, {442, at(3, 18, 1)}, {443, at(3, 18, 1, 30)},
      {444, at(3, 14, 55)}},
     -1, 0, "2024-01-04 16:00:00", {440, 441, 442, 443}, {444}},
    // and every damaged record off: one ahead, one back, one ahead again. The two ahead go, the
    // one back is delivered at the clock's time.
    {"OffRecordsAheadAndBackIntoABreakTar", true, 0, 2, 145, 0, -1, -1, false, false,
     {"dropped the record stamped 2024-01-02 10:20:00.000000 in {file}: later than both the record before it "
      "and the one after it (2024-01-02 10:05:00.000000)",
      "dropped the record stamped 2024-01-02 10:21:00.000000 in {file}: later than both the record before it "
      "and the one after it (2024-01-02 10:14:00.000000)",
      "2 record(s) of 1 data file(s) dropped for a time out of place: {file}"},
     0, -1, kPerDay, false, 30000, {{145, at(2, 10, 20)}, {146, at(2, 10, 5)}, {147, at(2, 10, 21)}}, -1, 0,
     "2024-01-04 16:00:00", {}, {146}},
    // A session's first record (10:30), then three records whose headers carry a type no message
    // has, a few seconds before the break in order, then the file's last six damaged to the day
    // before with both times (they agree): the three are no records of the file, however well
    // their times chain, and the session's record stays. The ones of the day before are
    // delivered at the clock's time.
    {"ASessionsRecordBeforeRecordsOfNoMessagesTypeTar", true, 0, 3, 154, at(2, 10, 5), 160, kPerDay, false, false,
     {}, 6, -1, 160, false, 600000, {{151, at(3, 10, 14, 26)}, {152, at(3, 10, 14, 27)}, {153, at(3, 10, 14, 28)}},
     -1, 0, "2024-01-04 16:00:00", indexes(154, 160), indexes(154, 160), 5, {151, 152, 153}},
    // The same forty records before the switch of the trading day before their file's: that
    // switch is where the calendar puts it, also in the replay's first file (its day's files
    // missing, the window's first day opens none) and in the file after a missing day.
    {"BeforeTheFirstFilesTradingDayAfterItsFirstRecordsGz", false, 0, 3, 4, at(2, 17, 0), -1, -1, true, false, {},
     40, -1, kPerDay, false, 30000, {}, -1, 0, "2024-01-04 16:00:00", indexes(4, 44), {}, 5, {}, 2},
    {"BeforeTheFirstFilesTradingDayAfterItsFirstRecordsTar", true, 1, 3, 4, at(2, 17, 0), -1, -1, true, false, {},
     40, -1, kPerDay, false, 30000, {}, -1, 0, "2024-01-04 16:00:00", indexes(4, 44), {}, 5, {}, 2},
    {"BeforeTheFilesTradingDayAfterAMissingDayGz", false, 0, 4, 4, at(3, 17, 0), -1, -1, true, false, {}, 40, -1,
     kPerDay, false, 30000, {}, -1, 0, "2024-01-04 16:00:00", indexes(4, 44), {}, 5, {}, 3},
    {"BeforeTheFilesTradingDayAfterAMissingDayTar", true, 1, 4, 4, at(3, 17, 0), -1, -1, true, false, {}, 40, -1,
     kPerDay, false, 30000, {}, -1, 0, "2024-01-04 16:00:00", indexes(4, 44), {}, 5, {}, 3},
    // Two records five minutes ahead with both times (they agree), then records back among the
    // sound ones behind them moved ten hours back in their receipt only (their stamps off): the
    // sound records in order are the file, however many damaged ones lie among them. The two
    // ahead go; the ones moved back are delivered at the clock's time. Two of the records back:
    {"TwoAheadThenTwoRecordsBackMovedBackInTheirReceiptGz", false, 0, 3, 100, at(3, 9, 55), -1, -1, false, false,
     kTwoAheadDropped, 2, -1, kPerDay, false, 30000, movedEvery(3, 103, 2, 2, -10 * kHourMs), -1, 0,
     "2024-01-04 16:00:00", {100, 101}, {103, 105}},
    // one in every third record of the rest of the session:
    {"TwoAheadThenEveryThirdRecordMovedBackInItsReceiptTar", true, 1, 3, 100, at(3, 9, 55), -1, -1, false, false,
     kTwoAheadDropped, 2, -1, kPerDay, false, 30000, movedEvery(3, 104, 3, 16, -10 * kHourMs), -1, 0,
     "2024-01-04 16:00:00", {100, 101}, indexesOf(movedEvery(3, 104, 3, 16, 0))},
    // every sixth record moved back (held back before, as every third),
    {"TwoAheadThenEverySixthRecordMovedBackInItsReceiptTar", true, 1, 3, 100, at(3, 9, 55), -1, -1, false, false,
     kTwoAheadDropped, 2, -1, kPerDay, false, 30000, movedEvery(3, 104, 6, 8, -10 * kHourMs), -1, 0,
     "2024-01-04 16:00:00", {100, 101}, indexesOf(movedEvery(3, 104, 6, 8, 0))},
    // and every seventh:
    {"TwoAheadThenEverySeventhRecordMovedBackInItsReceiptTar", true, 1, 3, 100, at(3, 9, 55), -1, -1, false, false,
     kTwoAheadDropped, 2, -1, kPerDay, false, 30000, movedEvery(3, 104, 7, 7, -10 * kHourMs), -1, 0,
     "2024-01-04 16:00:00", {100, 101}, indexesOf(movedEvery(3, 104, 7, 7, 0))},
    // The same shapes where the times or stamps tell the same otherwise (kept as they were): the two
    // records back moved with both times,
    {"TwoAheadThenTwoRecordsBackMovedBackInBothTimesGz", false, 0, 3, 100, at(3, 9, 55), -1, -1, false, false,
     kTwoAheadDropped, 2, -1, kPerDay, false, 30000, movedEvery(3, 103, 2, 2, -10 * kHourMs), -1, 0,
     "2024-01-04 16:00:00", {100, 101, 103, 105}, {103, 105}},
    // one record back only,
    {"TwoAheadThenOneRecordBackMovedBackInItsReceiptGz", false, 0, 3, 100, at(3, 9, 55), -1, -1, false, false,
     kTwoAheadDropped, 2, -1, kPerDay, false, 30000, movedEvery(3, 103, 2, 1, -10 * kHourMs), -1, 0,
     "2024-01-04 16:00:00", {100, 101}, {103}},
    // the two ahead moved in their receipt only (their stamps off),
    {"TwoAheadInTheirReceiptThenTwoRecordsBackMovedBackGz", false, 0, 3, 100, at(3, 9, 55), -1, -1, false, false,
     kTwoAheadDropped, 2, -1, kPerDay, false, 30000, movedEvery(3, 103, 2, 2, -10 * kHourMs), -1, 0,
     "2024-01-04 16:00:00", {}, {103, 105}},
    // A record two hours and forty minutes ahead with both times, the next back before the file's
    // trading day with both, the one after ahead again: the sound records behind them lie in the
    // day, so the one record back before it is no reason to keep the record ahead (the sound
    // records would all come late, by up to the time it lies ahead).
    {"AheadThenOneBeforeTheDayThenAheadAgainGz", false, 0, 3, 100, at(3, 12, 30), -1, -1, false, false,
     {"dropped the record stamped 2024-01-03 12:30:00.000000 in {file}: later than both the record before it "
      "and the one after it (2024-01-02 17:50:30.000000)",
      "dropped the record stamped 2024-01-03 12:31:00.000000 in {file}: later than both the record before it "
      "and the one after it (2024-01-03 09:51:30.000000)",
      "2 record(s) of 1 data file(s) dropped for a time out of place: {file}"},
     1, -1, kPerDay, false, 30000, {{101, at(2, 17, 50, 30)}, {102, at(3, 12, 31)}}, -1, 0, "2024-01-04 16:00:00",
     {100, 101, 102}, {101}},
    // A session's first six records (10:30 to 10:32:30), then 59 moved an hour back in their receipt
    // and 50 minutes in their exchange time (their stamps off), one of them an hour in both (it
    // agrees by chance), past the look-ahead's end: the six stay, the 59 are delivered at the
    // clock's time.
    {"ASessionsFirstRecordsThenRecordsBackOffButOneTar", true, 0, 2, 156, 0, -1, -1, false, false, {}, 0, -1, kPerDay,
     false, 30000, movedEvery(2, 156, 1, 59, -kHourMs), -1, 0, "2024-01-04 16:00:00", {180}, indexes(156, 215), 5, {},
     0, without(movedEvery(2, 156, 1, 59, -5 * kHourMs / 6), 180)},
    // A file's first record with its exchange time two minutes early (a call auction's), three
    // sound ones, then eleven moved 12.5 hours back, three with both times, eight in their receipt
    // only: one record off in the run says no more than one changed byte, the records back are
    // the damage (delivered at the clock's time), and the file's first four stay.
    {"AnEarlyExchangeTimeThenRecordsBackMostlyOffAtAFilesStartTar", true, 0, 3, 4, 0, -1, -1, false, false, {}, 0,
     -1, kPerDay, false, 30000, movedEvery(3, 4, 1, 11, -25 * kHourMs / 2), -1, 0, "2024-01-04 16:00:00",
     {4, 5, 6}, indexes(4, 15), 5, {}, 0, {{0, at(3, 8, 58)}}},
    // The same without the early exchange time (the run agrees throughout):
    {"RecordsBackMostlyOffAtAFilesStartTar", true, 0, 3, 4, 0, -1, -1, false, false, {}, 0, -1, kPerDay, false, 30000,
     movedEvery(3, 4, 1, 11, -25 * kHourMs / 2), -1, 0, "2024-01-04 16:00:00", {4, 5, 6}, indexes(4, 15)},
};

INSTANTIATE_TEST_SUITE_P(Cases, DamagedTime, ::testing::ValuesIn(kChanges),
                         [](const ::testing::TestParamInfo<Change>& i) { return std::string(i.param.name); });

TEST_P(DamagedTime, CostsTheRecordAloneAndNamesTheFile) {
  const Change& c = GetParam();
  ASSERT_NO_THROW(ReplayRig::instance());
  ASSERT_EQ(quoteMsOfDay(100), (9 * 60 + 50) * 60000);  // record 100 of a day is 09:50:00
  test::TempDir dir("damaged-time");
  const Outcome o = replay(c, dir);
  ASSERT_FALSE(o.seen.empty()) << ::testing::PrintToString(o.errors) << ::testing::PrintToString(o.infos);

  // Every record of every file is delivered, but the damaged one and those the case loses.
  std::multiset<uint32_t> got;
  for (const Seen& s : o.seen) got.insert(s.seq);
  std::vector<uint32_t> missing, extra;
  for (int i = 0; i < kProducts; ++i) {
    for (int day : kFileDays) {
      if (day == c.missingDay) continue;
      for (int k = 0; k < kPerDay; ++k) {
        const bool damaged = changed(c, i, day, k);
        const bool lost = i == c.product && day == c.day && k >= c.lostFrom && k < c.lostTo;
        const bool deliveredAnyway = i == c.product && day == c.day && listed(c.deliveredChanged, k);
        const bool want = damaged ? c.damagedDelivered || deliveredAnyway : !lost;
        const size_t n = got.count(seqOf(i, day, k));
        if (want && n != 1) missing.push_back(seqOf(i, day, k));
        if (!want && n != 0) extra.push_back(seqOf(i, day, k));
      }
    }
  }
  EXPECT_TRUE(missing.empty()) << missing.size() << " records not delivered, the first " << missing.front();
  EXPECT_TRUE(extra.empty()) << extra.size() << " records delivered that should not be, the first " << extra.front();
  EXPECT_EQ(o.seen.size(), got.size());

  // The clock never goes back; in time, every record comes at its own time.
  for (size_t k = 1; k < o.seen.size(); ++k) ASSERT_GE(o.seen[k].clockUs, o.seen[k - 1].clockUs) << k;
  size_t late = 0;
  for (const Seen& s : o.seen) {
    ASSERT_GE(s.clockUs, s.sentUs);
    late += s.clockUs != s.sentUs;
    // A record the case did not change waits no longer than sound records out of their order
    // may hold it back (a minute), whatever the changed ones do.
    const int product = int(s.seq / 100000), day = int(s.seq / 1000 % 100), k = int(s.seq % 1000);
    if (!changed(c, product, day, k)) {
      EXPECT_LE(s.clockUs - s.sentUs, 60 * 1000000ll) << "record " << s.seq << " held back";
    }
  }
  if (c.inTime) {
    EXPECT_EQ(late, 0u);
  } else {
    EXPECT_GT(late, 0u);
  }

  const std::string file = fileName(dir, c.tar, c.product, c.day);
  std::vector<std::string> wanted;
  for (std::string l : c.lines) {
    const size_t p = l.find("{file}");
    if (p != std::string::npos) l.replace(p, 6, file);
    wanted.push_back(l);
  }
  std::vector<std::string> dropLines;
  for (const std::string& e : o.errors) {
    if (e.find("dropped") != std::string::npos) dropLines.push_back(e);
  }
  EXPECT_EQ(dropLines, wanted);
}

// Records a few seconds past the window's end on its last day, followed by records inside it, are
// sound data out of order: not replayed, and said once, in an information line; neither named
// one by one nor counted as damage. Every record up to the end reaches the host, none after it.
TEST(PastTheEnd, RecordsSecondsPastTheEndAreSoundDataOutOfOrder) {
  ASSERT_NO_THROW(ReplayRig::instance());
  for (const bool tar : {false, true}) {
    SCOPED_TRACE(tar ? "tar" : "gz");
    // Quotes 328 and 329 (13:59:00 and 13:59:30) received a few seconds after the end, 14:00:00,
    // which quote 330 carries; then the file goes on past the end in order.
    Change c{"", tar, 0, 4, 328, at(4, 14, 0, 5), -1, -1, false, true, {}, 2, -1};
    c.stepMs = 5000;
    c.end = "2024-01-04 14:00:00";
    ASSERT_EQ(localMs(4, quoteMsOfDay(330)), at(4, 14, 0));
    test::TempDir dir("past-the-end");
    const Outcome o = replay(c, dir);
    std::multiset<uint32_t> got;
    for (const Seen& s : o.seen) got.insert(s.seq);
    std::vector<uint32_t> missing, extra;
    for (int i = 0; i < kProducts; ++i) {
      for (int day : kFileDays) {
        for (int k = 0; k < kPerDay; ++k) {
          const bool want = !changed(c, i, day, k) && (day < 4 || k <= 330);
          const size_t n = got.count(seqOf(i, day, k));
          if (want && n != 1) missing.push_back(seqOf(i, day, k));
          if (!want && n != 0) extra.push_back(seqOf(i, day, k));
        }
      }
    }
    EXPECT_TRUE(missing.empty()) << missing.size() << " records not delivered, the first " << missing.front();
    EXPECT_TRUE(extra.empty()) << extra.size() << " records delivered that should not be, the first " << extra.front();
    for (const std::string& e : o.errors) EXPECT_EQ(e.find("dropped"), std::string::npos) << e;
    std::vector<std::string> said;
    for (const std::string& l : o.infos) {
      if (l.find("after the replay's end") != std::string::npos) said.push_back(l);
    }
    EXPECT_EQ(said, std::vector<std::string>{
                        "2 record(s) stamped up to 2024-01-04 14:00:10.000000, after the replay's end 2024-01-04 "
                        "14:00:00.000000, in " +
                        fileName(dir, tar, 0, 4) +
                        " were followed by records inside the window: sound data out of order by seconds, not "
                        "replayed"});
  }
}

}  // namespace
}  // namespace qnbt::replay
