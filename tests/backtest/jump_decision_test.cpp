// The decision about a record more than a minute later than the last kept one, alone, on keys of
// made-up records: the whole decision, each of its steps and the stamps it reads.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "QNBasic/QNDate.h"
#include "QNBasic/QNMessage.h"
#include "QNBasic/QNTime.h"
#include "backtest/DFStream.h"
#include "backtest/ExchangeStamp.h"
#include "backtest/JumpDecision.h"
#include "backtest/TimePolicy.h"
#include "backtest/backtest_autogen.h"

namespace qn {
namespace backtest {
namespace {

namespace tp = timepolicy;
namespace jd = jumpdecision;

int64_t at(int h, int m, int s = 0, int ms = 0) {
  return tp::timeKey(int64_t(h) * 3600 + m * 60 + s, int64_t(ms) * 1000, 0);
}

struct Case {
  const char* name;
  int64_t before;
  int64_t key;
  std::vector<int64_t> after;
  bool damage;
  // Whether the file goes on behind `after` (the window was cut by the look-ahead).
  bool open = true;
  // How many records after the record go with it when it is damage.
  size_t back = 0;
  int64_t floor = tp::kNoRecord;  // the last kept record of the previous file
  bool endsInError = false;        // the file stopped decoding after the last record of `after`
  // The stamps of the record and then of `after`: 'A' agrees, 'O' off, 'B' broken, '?' unknown; "": none.
  std::string stamps = "";
  int64_t dayStart = tp::kNoRecord;  // the switch of the trading day before the file's
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<int64_t> every(int64_t from, int64_t step, int n) {
  std::vector<int64_t> v;
  for (int i = 0; i < n; ++i) v.push_back(from + i * step);
  return v;
}
std::vector<int64_t> join(std::vector<int64_t> a, const std::vector<int64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const int64_t kSec = tp::kKeySecond;
const int64_t kDay = 24 * 3600 * kSec;

// n records alternating between two times, each a second after the last of its own.
std::vector<int64_t> alternating(int64_t a, int64_t b, int n) {
  std::vector<int64_t> v;
  for (int i = 0; i < n; ++i) v.push_back((i % 2 == 0 ? a : b) + (i / 2) * kSec);
  return v;
}

class LaterRun : public ::testing::TestWithParam<Case> {};

const std::vector<int64_t> kSparse = {at(10, 36, 25, 500), at(10, 36, 26), at(10, 36, 27, 500), at(10, 39, 27, 500)};
const int64_t kNo = tp::kNoRecord;
// A run of five records after a gap, eight records back into the gap in order, the file rising
// past them by a jump.
const std::vector<int64_t> kStretch =
    join(join({at(11, 1, 3, 500), at(11, 1, 3, 500), at(11, 3, 2, 500), at(11, 7, 1, 500)},
              every(at(10, 4), 4 * 60 * tp::kKeySecond, 8)),
         every(at(12, 40), 5 * 60 * tp::kKeySecond, 6));

const Case kCases[] = {
    // Sound gaps: nothing after the record comes back before it.
    {"NightToDay", at(23, 0), at(9, 0) + 24 * 3600 * kSec, every(at(9, 0, 30) + 24 * 3600 * kSec, 30 * kSec, 50),
     false},
    {"OneRecordAnHour", at(9, 0), at(10, 0), every(at(11, 0), 3600 * kSec, 5), false},
    // A block received in reverse just past the limit: the records drift back in small steps
    // below the record, with no jump back; then the file rises on.
    {"ABlockInReverseDriftsBack", at(9, 4, 19), at(9, 5, 36),
     join(every(at(9, 5, 29), -7 * kSec, 12), every(at(9, 5, 41), 5 * kSec, 10)), false},
    {"TwentySecondsOutOfOrderAfterAHalt", at(10, 0), at(11, 0, 20), {at(11, 0), at(11, 0, 5), at(11, 0, 30)}, false},
    {"FirstOfAFile", tp::kNoRecord, at(9, 0), every(at(9, 0, 1), kSec, 10), false},
    {"NothingAfter", at(9, 0), at(10, 0), {}, false, false},
    // Runs of damaged records later than what surrounds them.
    {"OneLater", at(9, 50), at(18, 56), every(at(9, 50, 30), 30 * kSec, 20), true},
    {"RunOfTwo", at(9, 50), at(18, 56), join({at(18, 56, 30)}, every(at(9, 50, 30), 30 * kSec, 20)), true, true, 1},
    {"RunOfThree", at(9, 50), at(18, 56), join(every(at(18, 56, 1), kSec, 2), every(at(9, 50, 30), 30 * kSec, 20)),
     true, true, 2},
    {"RunOfFifty", at(9, 50), at(18, 56), join(every(at(18, 56, 1), kSec, 49), every(at(9, 50, 30), 30 * kSec, 20)),
     true, true, 49},
    // The last record of a file, judged with the next file's first records.
    {"LastOfAFileADayLater", at(14, 59), at(15, 0) + 24 * 3600 * kSec, every(at(21, 0), 30 * kSec, 5), true, false},
    {"LastOfAFileLaterButBeforeTheNext", at(14, 59), at(18, 56), every(at(21, 0), 30 * kSec, 5), false, false},
    // A sparse product (a record every 5 minutes): the damaged run is followed by the file going
    // on below it, which rises past the run's time by steps longer than a minute.
    {"SparseFileRisesPastADamagedRun", at(12, 7, 59), at(14, 14, 2),
     join({at(14, 22, 38), at(14, 20, 19)}, every(at(13, 42, 54), 300 * kSec, 20)), true, true, 2},
    // A damaged stretch that jumps up and down before the file goes on below the record: the record
    // goes with the damaged records later than the last kept one up to the file's next record.
    {"DamagedStretchThenTheFileGoesOnBelow", at(12, 8, 40), at(18, 14, 20),
     join({at(18, 10, 38), at(18, 10, 33), at(18, 10, 33), at(12, 7, 59), at(12, 7, 59), at(18, 10, 15),
           at(18, 10, 51), at(0, 53, 3) + 24 * 3600 * kSec, at(19, 22, 44), at(19, 27, 30), at(14, 14, 2),
           at(14, 22, 38), at(14, 20, 19)},
          every(at(13, 42, 54), 300 * kSec, 8)),
     true, false, 0},
    // At a file's end, where the records back reach it: the longer chain is the file; as long, a
    // record back that carries the file on past the last kept one wins, while damage that copies
    // earlier times does not.
    {"AtTheFileEndTheLongerRunStays", at(13, 22, 25), at(13, 28, 24, 500),
     {at(13, 38, 24, 500), at(13, 38, 25), at(13, 38, 27), at(13, 38, 28), at(13, 22, 25)}, false, false},
    {"AtTheFileEndOneLaterThanBoth", at(11, 11, 40), at(14, 57, 49), {at(11, 12, 41)}, true, false, 0},
    {"AtTheFileEndCopiesOfTheLastKeptTime", at(11, 11, 21, 500), at(11, 41, 21, 500),
     {at(11, 41, 23), at(11, 11, 21, 500), at(11, 11, 21, 500)}, false, false},
    // Damage that copies the last kept record's time, then jumps up again: the sound run stays.
    {"ADipOfCopiesThenAJumpUp", at(9, 30, 9), at(10, 30, 7, 500),
     join(every(at(10, 34), 7 * 60 * kSec, 17),
          {at(12, 15, 10, 500), at(9, 30, 9), at(9, 30, 9), at(9, 30, 9), at(9, 30, 9), at(12, 20, 52)}),
     false, false},
    {"AFewMinutesLaterAndTheFileRisesPastIt", at(10, 0), at(10, 3),
     every(at(10, 0, 30), 30 * kSec, 20), true},
    // Damage backwards after a gap: the dip is the damage, the sound record is kept.
    {"DamageBackwardsAfterTheNight", at(23, 0) - 24 * 3600 * kSec, at(9, 0, 0, 500),
     join({at(3, 0)}, every(at(9, 0, 1), kSec, 20)), false},
    {"TwoDamagedBackwardsAfterAGap", at(11, 30), at(13, 30),
     join({at(12, 0), at(12, 0, 1)}, every(at(13, 30, 1), kSec, 20)), false},
    {"FirstOfAFileThenDamageBackwards", tp::kNoRecord, at(9, 0), join({at(8, 0)}, every(at(9, 0, 1), kSec, 5)),
     false},
    // Records back that stay back but lie far before the last record of the previous file: no
    // sound record of the file lies there, they are the damage.
    {"FirstOfAFileThenWeeksEarlierToTheEnd", tp::kNoRecord, at(9, 0),
     join({at(9, 0)}, every(at(9, 0) - 27 * kDay, 30 * kSec, 5)), false, true, 0, at(15, 0) - kDay},
    {"LaterThenWeeksEarlierToTheEnd", at(9, 50), at(18, 56), every(at(9, 50) - 27 * kDay, 30 * kSec, 20), false,
     true, 0, at(15, 0) - kDay},
    // ... but when one of them does not, the file goes on there; and a record kept before is no
    // floor (it may be damage itself).
    {"LaterThenWeeksEarlierThenTheFileGoesOn", at(9, 50), at(18, 56),
     join(every(at(9, 50) - 27 * kDay, 30 * kSec, 3), every(at(9, 50, 30), 30 * kSec, 20)), true, true, 0,
     at(15, 0) - kDay},
    {"LaterThanALaterRecordKeptBefore", at(18, 14), at(19, 22), every(at(13, 42), 30 * kSec, 20), true, true, 0,
     at(15, 0) - kDay},
    // Records back up to where the file stopped decoding: damage spoils what is decoded after it,
    // so the fewer records are the damaged ones.
    {"SoundRecordsThenAnEarlierTailToADecodingError", tp::kNoRecord, at(9, 0),
     join(every(at(9, 0, 30), 30 * kSec, 19), every(at(2, 59), kSec, 5)), false, false, 0, tp::kNoRecord, true},
    {"SoundRecordsThenAnEarlierTailThatDecodes", tp::kNoRecord, at(9, 0),
     join(every(at(9, 0, 30), 30 * kSec, 19), every(at(2, 59), kSec, 5)), true, true, 19},
    {"OneLaterThenTheRestToADecodingError", at(9, 50), at(18, 56), every(at(9, 50, 30), 30 * kSec, 20), true,
     false, 0, tp::kNoRecord, true},
    {"OneLaterThenTheRestToTheEnd", at(9, 50), at(18, 56), every(at(9, 50, 30), 30 * kSec, 20), true, false},
    // Not more than twice as many: the longest chains decide, as at any file's end.
    {"TwoThenOneEarlierToADecodingError", at(9, 39, 59), at(10, 9, 52), {at(10, 9, 52), at(9, 40, 1)}, false,
     false, 0, tp::kNoRecord, true},
    // Records back that copy times before the last kept record, up to a decoding error: damage,
    // however many they are.
    {"CopiesOfAnEarlierTimeToADecodingError", at(10, 4, 16, 500), at(10, 34, 0, 500),
     join(every(at(10, 36, 15), 10 * kSec, 7), std::vector<int64_t>(11, at(10, 4, 16))), false, false, 0,
     tp::kNoRecord, true},
    {"ThreeThenOneEarlierToADecodingError", tp::kNoRecord, at(9, 0), {at(9, 0, 30), at(9, 1), at(2, 59)}, false,
     false, 0, tp::kNoRecord, true},
    // Copies of the last kept record's time, then of the run's, up to a decoding error: nothing
    // after the run has a time of its own, the run is the file. Without the error, or with one
    // record of a time of its own among them, the longest chains drop it.
    {"CopiesOfEarlierTimesThenOfTheRunsToADecodingError", at(10, 14, 30), at(10, 30),
     join(join(every(at(10, 30, 30), 30 * kSec, 4), std::vector<int64_t>(40, at(10, 14, 30))),
          std::vector<int64_t>(4, at(10, 32))),
     false, false, 0, tp::kNoRecord, true},
    {"CopiesOfEarlierTimesThenOfTheRunsToTheEnd", at(10, 14, 30), at(10, 30),
     join(join(every(at(10, 30, 30), 30 * kSec, 4), std::vector<int64_t>(40, at(10, 14, 30))),
          std::vector<int64_t>(4, at(10, 32))),
     true, false, 4},
    {"CopiesWithSpoiledFractionsToADecodingError", at(10, 1, 7) + kSec / 2, at(10, 31, 7) + kSec / 2,
     {at(10, 31, 8) + kSec / 2, at(10, 1, 7) + kSec * 983 / 1000, at(10, 1, 7), at(10, 1, 7) + kSec * 65 / 1000},
     false, false, 0, tp::kNoRecord, true},
    // Copies of one time of their own (three or more), with copies of the run's last time.
    {"CopiesOfOneTimeAndOfTheRunsToADecodingError", at(9, 28, 51) + kSec / 2, at(9, 48, 51) + kSec / 2,
     join(join({at(9, 49, 51), at(9, 49, 53)}, std::vector<int64_t>(6, at(9, 28, 50))),
          std::vector<int64_t>(12, at(9, 49, 53))),
     false, false, 0, tp::kNoRecord, true},
    {"ThreeCopiesOfOneTimeAfterTheLastKeptOne", at(9, 28, 51) + kSec / 2, at(9, 48, 51) + kSec / 2,
     std::vector<int64_t>(3, at(9, 30, 50)), false, false, 0, tp::kNoRecord, true},
    {"TwoCopiesOfOneTimeAreNotEnough", at(9, 28, 51) + kSec / 2, at(9, 48, 51) + kSec / 2,
     std::vector<int64_t>(2, at(9, 30, 50)), true, false, 0, tp::kNoRecord, true},
    {"CopiesAndATimeOfItsOwnToADecodingError", at(10, 14, 30), at(10, 30),
     join(join(every(at(10, 30, 30), 30 * kSec, 4), std::vector<int64_t>(40, at(10, 14, 30))),
          std::vector<int64_t>{at(10, 32), at(10, 15, 10), at(10, 32)}),
     true, false, 4, tp::kNoRecord, true},
    // Where the times alone leave a run and the record back behind it open, the records' stamps
    // decide: a run whose every stamp is off before a record back that agrees is the damage; a
    // run that agrees before a record back that is off is sound. Mixed or unknown stamps change
    // nothing. A receipt a little over two minutes later than its exchange time, then a record
    // back, then the file rising past both by a jump:
    {"ReceiptOffBeforeASparseRecord", at(10, 26, 17), at(10, 28, 32, 500), join({at(10, 26, 6)}, kSparse), true,
     true, 0, kNo, false, "OAAAAA"},
    {"ReceiptOffTimesAlone", at(10, 26, 17), at(10, 28, 32, 500), join({at(10, 26, 6)}, kSparse), false},
    {"ReceiptOffAllAgree", at(10, 26, 17), at(10, 28, 32, 500), join({at(10, 26, 6)}, kSparse), false, true, 0, kNo,
     false, "AAAAAA"},
    {"ReceiptOffRecordBackUnknown", at(10, 26, 17), at(10, 28, 32, 500), join({at(10, 26, 6)}, kSparse), false,
     true, 0, kNo, false, "O?AAAA"},
    {"RunOfTwoBothOff", at(10, 26, 17), at(10, 28, 32, 500), join({at(10, 28, 33), at(10, 26, 6)}, kSparse), true,
     true, 1, kNo, false, "OOAAAAA"},
    {"RunOfTwoOneOff", at(10, 26, 17), at(10, 28, 32, 500), join({at(10, 28, 33), at(10, 26, 6)}, kSparse), false,
     true, 0, kNo, false, "OAAAAAA"},
    // A sound record after a gap, the last but two of its file, then two records back into the
    // gap: times alone drop it (the records back carry the file on past the last kept record).
    {"SoundBeforeTwoBackToTheFileEnd", at(9, 1, 47, 500), at(9, 31, 47, 500), {at(9, 29, 49), at(9, 29, 49)}, false,
     false, 0, kNo, false, "AOA"},
    {"SoundBeforeTwoBackToTheFileEndTimesAlone", at(9, 1, 47, 500), at(9, 31, 47, 500),
     {at(9, 29, 49), at(9, 29, 49)}, true, false, 0},
    {"SoundBeforeTwoBackToTheFileEndAllAgree", at(9, 1, 47, 500), at(9, 31, 47, 500),
     {at(9, 29, 49), at(9, 29, 49)}, true, false, 0, kNo, false, "AAA"},
    // Where the chains leave no doubt, mixed stamps are not asked ...
    {"ManyBackToTheFileEnd", at(9, 1, 47, 500), at(9, 31, 47, 500), std::vector<int64_t>(4, at(9, 29, 49)), true,
     false, 0, kNo, false, "AOAOO"},
    // ... but a run of records whose stamps all agree before records back whose stamps are all off
    // is sound, however many they are: damage decodes copies of earlier records. One record alone
    // may be damage that spoiled both its times alike.
    {"ManyBackAllOffToTheFileEnd", at(9, 1, 47, 500), at(9, 31, 47, 500),
     join({at(9, 31, 48)}, std::vector<int64_t>(4, at(9, 29, 49))), false, false, 0, kNo, false, "AAOOOO"},
    {"ManyBackAllOffToTheFileEndTimesAlone", at(9, 1, 47, 500), at(9, 31, 47, 500),
     join({at(9, 31, 48)}, std::vector<int64_t>(4, at(9, 29, 49))), true, false, 1},
    {"ManyBackAllOffBehindOneRecord", at(9, 1, 47, 500), at(9, 31, 47, 500), std::vector<int64_t>(4, at(9, 29, 49)),
     true, false, 0, kNo, false, "AOOOO"},
    {"CopiesOfTheTimeBeforeAfterASoundRun", at(10, 14, 30), at(10, 30),
     join(join(every(at(10, 30, 30), 30 * kSec, 3), std::vector<int64_t>(31, at(10, 14, 30))),
          every(at(10, 45, 30), 30 * kSec, 30)),
     false, true, 0, kNo, false, std::string(4, 'A') + std::string(31, 'O') + std::string(30, 'A')},
    {"CopiesOfTheTimeBeforeAfterASoundRunTimesAlone", at(10, 14, 30), at(10, 30),
     join(join(every(at(10, 30, 30), 30 * kSec, 3), std::vector<int64_t>(31, at(10, 14, 30))),
          every(at(10, 45, 30), 30 * kSec, 30)),
     true, true, 3},
    // Against a run of records whose stamps all agree, records back that show damage by
    // themselves count for nothing in the chains: one changed byte moves a stretch of records in
    // order, spoiling many of them. Here a run of five, then eight records back in order, then the
    // file rising past them by a jump.
    {"AStretchBackMostlyOffAfterARunThatAgrees", at(10, 1, 2), at(11, 1, 2), kStretch, false, true, 0, kNo, false,
     "AAAAA" "OOAAAOOO" "AAAAAA"},
    {"AStretchBackMostlyOffTimesAlone", at(10, 1, 2), at(11, 1, 2), kStretch, true, true, 4},
    // One record off in a run whose others agree says no more than one changed byte: the records
    // back, most of them off, still count for nothing.
    {"AStretchBackMostlyOffAfterARunOneOff", at(10, 1, 2), at(11, 1, 2), kStretch, false, true, 0, kNo, false,
     "AAAOA" "OOAAAOOO" "AAAAAA"},
    {"AStretchBackMostlyAgreeingAfterARunOneOff", at(10, 1, 2), at(11, 1, 2), kStretch, true, true, 4, kNo, false,
     "AAAOA" "OOAAAAAO" "AAAAAA"},
    {"AStretchBackMostlyOffAfterARunTwoOff", at(10, 1, 2), at(11, 1, 2), kStretch, true, true, 4, kNo, false,
     "AOAOA" "OOAAAOOO" "AAAAAA"},
    {"AStretchBackMostlyAgreeingAfterARunThatAgrees", at(10, 1, 2), at(11, 1, 2), kStretch, true, true, 4, kNo,
     false, "AAAAA" "AAAAAAAO" "AAAAAA"},
    // In a file that stopped decoding, records after the run that show damage by themselves count
    // as copies do: the run is the file.
    {"ADamagedTailToADecodingError", at(10, 14, 30), at(10, 30), every(at(10, 20), 37 * kSec, 5), false, false, 0,
     kNo, true, "AOOOOO"},
    {"ADamagedTailToADecodingErrorOneOfItsOwn", at(10, 14, 30), at(10, 30), every(at(10, 20), 37 * kSec, 5), true,
     false, 0, kNo, true, "AOOAOO"},
    // Two records moved ahead with both their times (their stamps agree), one moved back in its
    // receipt only (off), one ahead again, then the sound records behind, agreeing and in order:
    // they are weighed too, and the run goes.
    {"AnAgreeingRunBeforeOneOffRecordThenSoundRecordsBehind", at(9, 50), at(18, 56),
     join({at(18, 56, 30), at(9, 20), at(18, 57)}, every(at(9, 51, 30), 30 * kSec, 40)), true, true, 1, kNo, false,
     "AA" "O" "A" + std::string(40, 'A')},
    // After a sound gap (the 10:15 break), a session's first four sound records, then damaged
    // records back before the gap that outnumber them but show damage themselves: the four stay.
    {"CopiesOfOneTimeToTheMicrosecondAfterASessionsFirstRecords", at(10, 14, 30), at(10, 30),
     join(every(at(10, 30, 30), 30 * kSec, 3), std::vector<int64_t>(40, at(10, 14, 30) + 123456 * 1000)), false, true,
     0, kNo, false, std::string(44, 'A')},
    {"AlternatingByTensOfMinutesAfterASessionsFirstRecords", at(10, 14, 30), at(10, 30),
     join(every(at(10, 30, 30), 30 * kSec, 3), alternating(at(9, 40), at(10, 5), 40)), false, true, 0, kNo, false,
     std::string(44, 'A')},
    // A file's first four records after the previous file's last one (the day before, 15:00),
    // then twenty back in order between that and the switch to the file's trading day (19:00).
    {"BeforeTheFilesTradingDayAfterAFilesFirstRecords", at(15, 0) - kDay, at(9, 0),
     join(every(at(9, 0, 30), 30 * kSec, 3), every(at(17, 0) - kDay, 30 * kSec, 20)), false, true, 0,
     at(15, 0) - kDay, false, std::string(24, 'A'), at(19, 0) - kDay},
    // The same records after one damaged ahead in the file going on: the record goes.
    {"OneLaterBeforeRecordsInOrder", at(9, 50), at(18, 56), every(at(9, 50, 30), 30 * kSec, 40), true, true, 0, kNo,
     false, std::string(41, 'A')},
    {"ADamagedTailToTheFilesEnd", at(10, 14, 30), at(10, 30), every(at(10, 20), 37 * kSec, 5), true, false, 0, kNo,
     false, "AOOOOO"},
    // Windows of some hundreds of records to the file's end: the longest chains are read over all
    // of them, the 300 records of a run against the 700 behind it, and the reverse.
    {"ALongRunBeforeALongerDipAtTheFileEnd", at(9, 50), at(16, 0),
     join(every(at(16, 0, 30), 30 * kSec, 299), every(at(9, 50, 30), 30 * kSec, 700)), true, false, 299},
    {"ALongRunBeforeAShorterDipAtTheFileEnd", at(9, 50), at(9, 52),
     join(every(at(9, 52, 30), 30 * kSec, 699), every(at(9, 50, 30), 0, 300)), false, false},
};

// The stamps a case spells as letters: A agrees, O is off, anything else unknown.
std::vector<jd::Stamp> stampsOf(const std::string& letters) {
  std::vector<jd::Stamp> stamps;
  for (const char p : letters) {
    stamps.push_back(p == 'A'   ? jd::Stamp::kAgrees
                     : p == 'O' ? jd::Stamp::kOff
                     : p == 'B' ? jd::Stamp::kBroken
                                : jd::Stamp::kUnknown);
  }
  return stamps;
}

// The window of a case, over its records and `stamps` (which it points at).
template <typename C>
jd::JumpWindow windowOf(const C& c, const std::vector<jd::Stamp>& stamps) {
  jd::JumpWindow w;
  w.before = c.before;
  w.key = c.key;
  w.after = c.after.data();
  w.n = c.after.size();
  w.open = c.open;
  w.floor = c.floor;
  w.endsInError = c.endsInError;
  w.dayStart = c.dayStart;
  w.stamps = stamps.empty() ? nullptr : stamps.data();
  return w;
}

INSTANTIATE_TEST_SUITE_P(Cases, LaterRun, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST_P(LaterRun, IsDamageOnlyWhenTheRecordsAroundItSaySo) {
  const Case& c = GetParam();
  ASSERT_GT(c.key - c.before, tp::kOutOfPlaceKey);
  std::vector<jd::Stamp> stamps = stampsOf(c.stamps);
  ASSERT_TRUE(stamps.empty() || stamps.size() == c.after.size() + 1);
  jd::JumpWindow w = windowOf(c, stamps);
  size_t back = 1000;
  EXPECT_EQ(jd::dropsRun(jd::decideJump(w, &back)), c.damage);
  if (c.damage) {
    EXPECT_EQ(back, c.back);
  }
}

// A run dropped only because the window ends before its file while the records back stay back:
// undecided when the run holds more records than came back (a longer window may reach the file's
// end), decided when it holds as many or fewer.
TEST(JumpDecision, LongerRunThanTheRecordsBackOfACutWindowIsUndecided) {
  const int64_t before = at(9, 0);
  const int64_t key = at(11, 0);
  for (const auto& [run, backCount, undecided] : {std::tuple<int, int, bool>{5, 2, true}, {3, 3, false},
                                                   {2, 5, false}}) {
    std::vector<int64_t> after;
    for (int k = 1; k < run; ++k) after.push_back(key + k * tp::kKeySecond);
    for (int k = 0; k < backCount; ++k) after.push_back(at(9, 1) + k * tp::kKeySecond);
    jd::JumpWindow w;
    w.before = before;
    w.key = key;
    w.after = after.data();
    w.n = after.size();
    w.open = true;
    EXPECT_EQ(jd::decideJump(w), undecided ? jd::Verdict::kDropRunUnlessLonger : jd::Verdict::kDropRun)
        << run << " " << backCount;
    // At the file's end the longer chain decides, never undecided.
    w.open = false;
    const jd::Verdict atEnd = jd::decideJump(w);
    EXPECT_NE(atEnd, jd::Verdict::kDropRunUnlessLonger);
    EXPECT_EQ(jd::dropsRun(atEnd), backCount >= run);  // a tie goes: the records back carry the file on past `before`
  }
}

// A window the look-ahead cut that cannot decide a jump its steps keep asks for a longer one: the
// records back stay back to its end, or nothing comes back and every stamp in it is off. Sound
// gaps, windows that reach the file's end and dips that rise again decide where they are.
TEST(JumpDecision, AWindowThatCannotDecideAsksForALongerOne) {
  const std::vector<int64_t> run = every(at(16, 0, 30), 30 * kSec, 64);
  const std::vector<int64_t> backBeforeTheDay = every(at(10, 0) - kDay, 30 * kSec, 64);
  struct {
    const char* name;
    std::vector<int64_t> after;
    std::string stamps;
    bool open;
    jd::Verdict want;
  } cases[] = {
      {"a run off to the window's end", run, std::string(65, 'O'), true, jd::Verdict::kKeepRunUnlessLonger},
      {"a run off to the file's end", run, std::string(65, 'O'), false, jd::Verdict::kKeepRun},
      {"a gap whose records agree", run, std::string(65, 'A'), true, jd::Verdict::kKeepRun},
      {"a gap whose record agrees", run, "A" + std::string(64, 'O'), true, jd::Verdict::kKeepRun},
      {"a gap without stamps", run, "", true, jd::Verdict::kKeepRun},
      {"records back before the day to the window's end", backBeforeTheDay, "", true,
       jd::Verdict::kKeepRunUnlessLonger},
      {"records back before the day to the file's end", backBeforeTheDay, "", false, jd::Verdict::kBackIsDamage},
      {"records back before the day, then the file", join(backBeforeTheDay, every(at(10, 32), 30 * kSec, 3)), "",
       true, jd::Verdict::kDropRun},
  };
  for (const auto& c : cases) {
    std::vector<jd::Stamp> stamps = stampsOf(c.stamps);
    jd::JumpWindow w;
    w.before = at(10, 30);
    w.key = at(16, 0);
    w.after = c.after.data();
    w.n = c.after.size();
    w.open = c.open;
    w.dayStart = at(19, 0) - kDay;
    w.stamps = stamps.empty() ? nullptr : stamps.data();
    EXPECT_EQ(int(jd::decideJump(w)), int(c.want)) << c.name;
  }
}

// Each step of the decision alone, on a window read as decideJump() reads it: what it decides, and
// that it says nothing of the windows the later steps are for.
struct StepCase {
  const char* name;
  int64_t before;
  int64_t key;
  std::vector<int64_t> after;
  bool open;
  jd::Verdict want;
  int64_t floor = tp::kNoRecord;
  bool endsInError = false;
  std::string stamps = "";  // as in Case
  int64_t dayStart = tp::kNoRecord;
  bool firstOfFile = false;  // no record of the file was kept before the record
};

using StepFn = jd::Verdict (*)(const jd::JumpWindow&, const jd::JumpReading&);

jd::Verdict askStep(StepFn step, const StepCase& c) {
  std::vector<jd::Stamp> stamps = stampsOf(c.stamps);
  EXPECT_TRUE(stamps.empty() || stamps.size() == c.after.size() + 1) << c.name;
  jd::JumpWindow w = windowOf(c, stamps);
  w.firstOfFile = c.firstOfFile;
  return step(w, jd::readJumpWindow(w));
}

void expectStep(StepFn step, const std::vector<StepCase>& cases) {
  for (const StepCase& c : cases) EXPECT_EQ(int(askStep(step, c)), int(c.want)) << c.name;
}

using V = jd::Verdict;
// Twenty records back every 30 s from 09:50:30, and the same rising past 18:56 again.
const std::vector<int64_t> kBack = every(at(9, 50, 30), 30 * kSec, 20);
const std::vector<int64_t> kRise = join(every(at(9, 50, 30), 30 * kSec, 3), every(at(18, 56, 30), 30 * kSec, 5));

TEST(JumpStep, NothingComesBack) {
  expectStep(jd::step::nothingComesBack,
             {{"a gap", at(9, 0), at(10, 0), every(at(10, 0, 30), 30 * kSec, 10), true, V::kKeepRun},
              {"drifting back in small steps", at(9, 4, 19), at(9, 5, 36), every(at(9, 5, 29), -7 * kSec, 12), false,
               V::kKeepRun},
              {"records back", at(9, 50), at(18, 56), kBack, true, V::kNotDecided}});
}

TEST(JumpStep, OnlyCopiesAfterADecodingError) {
  expectStep(jd::step::onlyCopiesAfterADecodingError,
             {{"copies of the second before", at(10, 14, 30), at(10, 30), std::vector<int64_t>(6, at(10, 14, 30, 65)),
               false, V::kBackIsDamage, tp::kNoRecord, true},
              {"three copies of one time", at(10, 14, 30), at(10, 30), std::vector<int64_t>(3, at(10, 2)), false,
               V::kBackIsDamage, tp::kNoRecord, true},
              {"records off by their stamps", at(10, 14, 30), at(10, 30), every(at(10, 20), 37 * kSec, 5), false,
               V::kBackIsDamage, tp::kNoRecord, true, "AOOOOO"},
              {"times of their own", at(10, 14, 30), at(10, 30), every(at(10, 20), 37 * kSec, 5), false,
               V::kNotDecided, tp::kNoRecord, true},
              {"copies without a decoding error", at(10, 14, 30), at(10, 30), std::vector<int64_t>(6, at(10, 14, 30)),
               false, V::kNotDecided}});
}

TEST(JumpStep, AgreeingRunBeforeOffRecords) {
  const std::vector<int64_t> after = join({at(18, 56, 30)}, every(at(9, 50, 30), 30 * kSec, 3));
  // The run of two, one record back (off), one ahead again, then the records behind.
  const std::vector<int64_t> after0 = {at(18, 56, 30), at(9, 20), at(18, 57)};
  expectStep(jd::step::agreeingRunBeforeOffRecords,
             {{"two agreeing, three off", at(9, 50), at(18, 56), after, true, V::kBackIsDamage, tp::kNoRecord, false,
               "AAOOO"},
              {"one agreeing record alone", at(9, 50), at(18, 56), kBack, true, V::kNotDecided, tp::kNoRecord, false,
               "A" + std::string(20, 'O')},
              {"one record back agrees", at(9, 50), at(18, 56), after, true, V::kNotDecided, tp::kNoRecord, false,
               "AAOAO"},
              {"as many agreeing records back behind the dip as the run holds", at(9, 50), at(18, 56),
               join(after0, every(at(9, 51, 30), 30 * kSec, 2)), true, V::kBackIsDamage, tp::kNoRecord, false,
               "AAOA" "AA"},
              {"more agreeing records back behind the dip than the run holds", at(9, 50), at(18, 56),
               join(after0, every(at(9, 51, 30), 30 * kSec, 3)), true, V::kNotDecided, tp::kNoRecord, false,
               "AAOA" "AAA"},
              {"records back behind the dip that are off", at(9, 50), at(18, 56),
               join(after0, every(at(9, 51, 30), 30 * kSec, 20)), true, V::kBackIsDamage, tp::kNoRecord, false,
               "AAOA" + std::string(20, 'O')},
              // One record back agreeing by chance among more off than the run holds; two.
              {"eight back, all off but one", at(9, 50), at(18, 56),
               join({at(18, 56, 30)}, every(at(9, 50, 30), 30 * kSec, 8)), true, V::kBackIsDamage, tp::kNoRecord,
               false, "AA" "OOOAOOOO"},
              {"eight back, all off but two", at(9, 50), at(18, 56),
               join({at(18, 56, 30)}, every(at(9, 50, 30), 30 * kSec, 8)), true, V::kNotDecided, tp::kNoRecord,
               false, "AA" "OOOAOOAO"},
              {"no stamps", at(9, 50), at(18, 56), after, true, V::kNotDecided}});
}

// `v` with every n-th record, from the n-th on, moved by `by`.
std::vector<int64_t> oneInEvery(int n, std::vector<int64_t> v, int64_t by) {
  for (size_t i = size_t(n) - 1; i < v.size(); i += size_t(n)) v[i] += by;
  return v;
}
// The stamps of `count` records whose every n-th, from the n-th on, is off, the others agreeing.
std::string offEvery(int n, int count) {
  std::string s;
  for (int i = 1; i <= count; ++i) s += i % n == 0 ? 'O' : 'A';
  return s;
}

TEST(JumpStep, DipShowsDamageItself) {
  const std::vector<int64_t> run = every(at(10, 30, 30), 30 * kSec, 3);
  const int64_t gap = at(10, 14, 30);
  const int64_t evening = at(19, 0) - kDay;
  const std::vector<int64_t> copies = std::vector<int64_t>(jd::kCopiesOfOneTime, at(10, 14, 30) + 123456 * 1000);
  // Every stamp agrees where a case gives none (only the records back before the file's trading
  // day need none).
  auto agreeing = [](std::vector<StepCase> cases) {
    for (StepCase& c : cases) {
      if (c.stamps.empty() && c.dayStart == tp::kNoRecord) c.stamps = std::string(c.after.size() + 1, 'A');
    }
    return cases;
  };
  expectStep(jd::step::dipShowsDamageItself,
             {{"a stretch that jumps about behind a run whose stamp is off", gap, at(10, 30),
               join(run, alternating(at(9, 40), at(10, 5), 10)), true, V::kNotDecided, tp::kNoRecord, false,
               "AOAA" + std::string(10, 'A')},
              {"copies behind a run without stamps", gap, at(10, 30), join(run, copies), true, V::kNotDecided},
              {"a stretch that jumps about behind one record", gap, at(10, 30),
               alternating(at(9, 40), at(10, 5), 10), true, V::kNotDecided, tp::kNoRecord, false,
               std::string(11, 'A')}});
  expectStep(jd::step::dipShowsDamageItself, agreeing(
             {{"before the file's trading day", at(15, 0) - kDay, at(9, 0),
               join(every(at(9, 0, 30), 30 * kSec, 3), every(at(17, 0) - kDay, 30 * kSec, 20)), true,
               V::kBackIsDamage, tp::kNoRecord, false, "", evening},
              {"reaching into the file's trading day", at(15, 0) - kDay, at(9, 0),
               join(every(at(9, 0, 30), 30 * kSec, 3), every(at(18, 50) - kDay, 30 * kSec, 20)), true,
               V::kNotDecided, tp::kNoRecord, false, "", evening},
              {"alternating by tens of minutes", gap, at(10, 30), join(run, alternating(at(9, 40), at(10, 5), 10)),
               true, V::kBackIsDamage},
              {"going back by jumps once in three", gap, at(10, 30),
               join(run, {at(10, 5), at(10, 5, 30), at(9, 40), at(10, 6), at(10, 6, 30), at(9, 41), at(10, 7),
                          at(10, 7, 30), at(9, 42), at(10, 8), at(10, 8, 30), at(9, 43)}),
               true, V::kBackIsDamage},
              {"going back by jumps three times", gap, at(10, 30), join(run, alternating(at(9, 40), at(10, 5), 7)),
               true, V::kNotDecided},
              // A sparse file at its end with a record damaged back among the records back.
              {"going back by jumps twice in five", at(10, 12), at(18, 2),
               join(every(at(18, 2, 30), 30 * kSec, 2),
                    {at(11, 16), at(7, 16), at(14, 28), at(13, 31), at(13, 30, 50)}),
               false, V::kNotDecided},
              {"going back by jumps less than once in three", gap, at(10, 30),
               join(run, join(every(at(10, 5), 30 * kSec, 6), {at(9, 40), at(9, 40, 30), at(9, 30)})), true,
               V::kNotDecided},
              {"copies of one time", gap, at(10, 30), join(run, copies), true, V::kBackIsDamage},
              {"copies of one time, one fewer", gap, at(10, 30),
               join(run, std::vector<int64_t>(copies.begin() + 1, copies.end())), true, V::kNotDecided},
              {"copies of one time, no more than the run", gap, at(10, 30),
               join(every(at(10, 30, 1), tp::kKeySecond / 10, jd::kCopiesOfOneTime + 1), copies), true,
               V::kNotDecided},
              {"copies of one time to the file's end", gap, at(10, 30), join(run, copies), false, V::kNotDecided},
              {"copies, one a microsecond apart", gap, at(10, 30), join(join(run, copies), {at(10, 14, 30) + 1000}),
               true, V::kNotDecided},
              {"the file going on", at(9, 50), at(18, 56), kBack, true, V::kNotDecided, tp::kNoRecord, false, "",
               evening},
              // One record back before the day between two ahead: the records behind them, in the
              // day, are weighed too.
              {"one before the day, then the day's records back behind a record ahead", at(9, 49, 30), at(12, 30),
               join({at(17, 50, 30) - kDay, at(12, 31)}, every(at(9, 51, 30), 30 * kSec, 20)), true, V::kNotDecided,
               tp::kNoRecord, false, "", evening},
              {"one before the day, then more before it behind a record ahead", at(9, 49, 30), at(12, 30),
               join({at(17, 50, 30) - kDay, at(12, 31)}, every(at(17, 51) - kDay, 30 * kSec, 20)), true,
               V::kBackIsDamage, tp::kNoRecord, false, "", evening},
              // Sound records in order with records among them moved back in their receipt only
              // (their stamps off): one in every third, then one in every second.
              {"records off one in every third among records in order", at(9, 49, 30), at(9, 55),
               join({at(9, 55, 30)}, oneInEvery(3, every(at(9, 51), 30 * kSec, 24), -10 * 3600 * kSec)), true,
               V::kNotDecided, tp::kNoRecord, false, "AA" + offEvery(3, 24)},
              {"records off two in every three: those in sequence are fewer", at(9, 49, 30), at(10, 5),
               join(join({at(10, 5, 30)}, every(at(9, 51), 10 * kSec, 12)), every(at(10, 6), 30 * kSec, 10)), true,
               V::kBackIsDamage, tp::kNoRecord, false, "AA" "AOOAOOAOOAOO" + std::string(10, 'A')},
              {"records off one in every second, jumping about", at(9, 49, 30), at(9, 55),
               join({at(9, 55, 30)}, oneInEvery(2, alternating(at(9, 40), at(9, 20), 24), -10 * 3600 * kSec)), true,
               V::kBackIsDamage, tp::kNoRecord, false, "AA" + offEvery(2, 24)}}));
  // A file's first records, then records back into the night session of its trading day, more of
  // them than the run: in order but for copies of one time, one record ahead among them and jumps
  // back of minutes to an hour, two of them off in a window that mostly agrees; then the file
  // rises past the run. The stretch up to the last record back shows damage once in every three
  // records (three jumps back and two stamps off), though the dip alone (the first four back)
  // does not jump at all.
  const std::vector<int64_t> first = {at(9, 9, 31), at(9, 9, 33), at(9, 12, 32, 500), at(9, 12, 32, 500),
                                      at(9, 11, 26, 500)};
  const std::vector<int64_t> night = {at(21, 43, 28, 500) - kDay, at(21, 43, 28, 500) - kDay,
                                      at(21, 47, 51) - kDay,      at(21, 47, 39, 500) - kDay,
                                      at(10, 18, 45, 500),        at(23, 32, 29) - kDay,
                                      at(23, 32, 29) - kDay,      at(22, 34, 38, 500) - kDay,
                                      at(23, 32, 29) - kDay,      at(23, 32, 29) - kDay,
                                      at(23, 30, 35) - kDay};
  const std::vector<int64_t> day = every(at(9, 59, 32, 500), 2 * 60 * kSec, 10);
  const std::string firstStamps(6, 'A');
  const std::string dayStamps(10, 'A');
  expectStep(jd::step::dipShowsDamageItself,
             {{"a stretch behind the dip that jumps back and shows stamps off", at(12, 54, 11) - kDay, at(9, 9, 22),
               join(first, join(night, day)), true, V::kBackIsDamage, at(12, 54, 11) - kDay, false,
               firstStamps + "AAAOAAAOAAA" + dayStamps, evening, true},
              {"the same stretch agreeing throughout: three jumps back in eleven", at(12, 54, 11) - kDay,
               at(9, 9, 22), join(first, join(night, day)), true, V::kNotDecided, at(12, 54, 11) - kDay, false,
               firstStamps + "AAAAAAAAAAA" + dayStamps, evening, true},
              {"the same behind a run holding a record off", at(12, 54, 11) - kDay, at(9, 9, 22),
               join(first, join(night, day)), true, V::kNotDecided, at(12, 54, 11) - kDay, false,
               "AAOAAA" + std::string("AAAOAAAOAAA") + dayStamps, evening, true},
              {"the same where most stamps are off", at(12, 54, 11) - kDay, at(9, 9, 22),
               join(first, join(night, every(at(9, 59, 32, 500), 60 * kSec, 20))), true, V::kNotDecided,
               at(12, 54, 11) - kDay, false, firstStamps + "AAAOAAAOAAA" + std::string(20, 'O'), evening, true}});
}

TEST(JumpStep, BackBeforeThePreviousFile) {
  expectStep(jd::step::backBeforeThePreviousFile,
             {{"all before the previous file's last", at(9, 0), at(10, 0), every(at(8, 0), kSec, 5), true,
               V::kBackIsDamage, at(9, 0)},
              {"one within a minute of it", at(9, 0), at(10, 0), join(every(at(8, 0), kSec, 4), {at(8, 59, 30)}), true,
               V::kNotDecided, at(9, 0)},
              {"no previous file", at(9, 0), at(10, 0), every(at(8, 0), kSec, 5), true, V::kNotDecided},
              {"the dip rises again", at(9, 0), at(10, 0), kRise, true, V::kNotDecided, at(20, 0)}});
}

TEST(JumpStep, RunOutnumbersTheBackAtADecodingError) {
  const std::vector<int64_t> runOfFive = join(every(at(18, 56, 1), kSec, 4), every(at(9, 50, 30), 30 * kSec, 2));
  expectStep(jd::step::runOutnumbersTheBackAtADecodingError,
             {{"five against two", at(9, 50), at(18, 56), runOfFive, false, V::kBackIsDamage, tp::kNoRecord, true},
              {"five against two, file ends cleanly", at(9, 50), at(18, 56), runOfFive, false, V::kNotDecided},
              {"none past the last kept", at(9, 50), at(18, 56), every(at(9, 40), 30 * kSec, 5), false,
               V::kBackIsDamage, tp::kNoRecord, true},
              {"the file going on", at(9, 50), at(18, 56), kBack, false, V::kNotDecided, tp::kNoRecord, true}});
}

TEST(JumpStep, FileGoesOnWithoutTheRun) {
  const std::vector<int64_t> runOfFive = join(every(at(18, 56, 1), kSec, 4), every(at(9, 50, 30), 30 * kSec, 2));
  expectStep(jd::step::fileGoesOnWithoutTheRun,
             {{"one record later", at(9, 50), at(18, 56), kBack, true, V::kDropRun},
              {"a run longer than the dip", at(9, 50), at(18, 56), runOfFive, true, V::kDropRunUnlessLonger},
              {"the window reaches the file's end", at(9, 50), at(18, 56), kBack, false, V::kNotDecided},
              {"the dip rises again", at(9, 50), at(18, 56), kRise, true, V::kNotDecided}});
}

TEST(JumpStep, ChainsAtTheFileEnd) {
  const std::vector<int64_t> runOfFive = join(every(at(18, 56, 1), kSec, 4), every(at(9, 50, 30), 30 * kSec, 2));
  expectStep(jd::step::chainsAtTheFileEnd,
             {{"the dip is the longer chain", at(9, 50), at(18, 56), kBack, false, V::kDropRun},
              {"the run is the longer chain", at(9, 50), at(18, 56), runOfFive, false, V::kBackIsDamage},
              {"a tie the stamps decide", at(9, 50), at(18, 56), {at(9, 50, 30)}, false, V::kBackIsDamage,
               tp::kNoRecord, false, "AO"},
              {"a tie carried on past the last kept", at(9, 50), at(18, 56), {at(9, 50, 30)}, false, V::kDropRun},
              {"a tie earlier than the last kept", at(9, 50), at(18, 56), {at(9, 40)}, false, V::kBackIsDamage},
              // An agreeing run, then a first record back that is off and agreeing ones behind it:
              // the stamps call the run sound only while the agreeing ones back are no more than it.
              {"more agreeing records back than the run holds behind one that is off", at(9, 50), at(18, 56),
               {at(18, 56, 30), at(9, 50, 10), at(9, 50, 30), at(9, 51), at(9, 51, 30)}, false, V::kDropRun,
               tp::kNoRecord, false, "AAOAAA"},
              {"as many agreeing records back as the run holds behind one that is off", at(9, 50), at(18, 56),
               {at(18, 56, 30), at(9, 50, 10), at(9, 50, 30), at(9, 51)}, false, V::kBackIsDamage, tp::kNoRecord,
               false, "AAOAA"},
              // One record after a gap that agrees, then records a few seconds back that are off,
              // then records days back: a record alone that agrees earns no weight for its window's
              // stamps (where damage decodes times from all over the day, one agrees as often as not).
              {"records back that are off behind one record that agrees", at(9, 36, 16, 500), at(9, 38, 16, 500),
               join(std::vector<int64_t>(3, at(9, 36, 12)), every(at(10, 5, 21) - 3 * kDay, 10 * 60 * kSec, 6)), false,
               V::kDropRun, tp::kNoRecord, false, "AOOOAOAAAA"},
              // The same with the three a few seconds back broken (a type no message has): they
              // are no records of the file, and their times chain for nothing.
              {"records back of no message's type behind one record that agrees", at(9, 36, 16, 500),
               at(9, 38, 16, 500),
               join(std::vector<int64_t>(3, at(9, 36, 12)), every(at(10, 5, 21) - 3 * kDay, 10 * 60 * kSec, 6)), false,
               V::kBackIsDamage, tp::kNoRecord, false, "ABBBAOAAAA"},
              {"the dip rises again", at(9, 50), at(18, 56), kRise, false, V::kNotDecided}});
}

// A session's record after a half-hour gap and five more in order, three records back by a
// minute and more, then one 27 s before the session's first record: within the limit of both the
// records back and the run, it goes on from either; then one hours later, up to a decoding error.
const std::vector<int64_t> kRiseBeforeTheRun =
    join(join(every(at(9, 30, 1), kSec, 5), every(at(9, 28, 20), 10 * kSec, 3)), {at(9, 29, 33), at(13, 0)});

TEST(JumpStep, DipRisesInSequence) {
  expectStep(jd::step::dipRisesInSequence,
             {{"rising past the run in sequence", at(9, 50), at(10, 0),
               join(every(at(9, 50, 30), 30 * kSec, 3), every(at(9, 52), 30 * kSec, 30)), true, V::kDropRun},
              {"rising by a jump", at(9, 50), at(18, 56), kRise, true, V::kNotDecided},
              {"staying back", at(9, 50), at(18, 56), kBack, true, V::kNotDecided},
              {"rising in sequence to before the record jumped to", at(9, 0), at(9, 30), kRiseBeforeTheRun, false,
               V::kNotDecided, tp::kNoRecord, true}});
}

// The whole decision on that window, its stamps agreeing or unknown: the chain through the run
// (eight records) is longer than the one through the records back (five), and the run stays.
TEST(JumpDecision, ARiseBeforeTheRecordJumpedToLeavesItToTheChains) {
  for (const std::string& stamps : {std::string(), std::string(kRiseBeforeTheRun.size() + 1, 'A')}) {
    const StepCase c{"", at(9, 0), at(9, 30), kRiseBeforeTheRun, false, V::kNotDecided, tp::kNoRecord, true, stamps};
    std::vector<jd::Stamp> s = stampsOf(c.stamps);
    jd::JumpWindow w = windowOf(c, s);
    EXPECT_FALSE(jd::dropsRun(jd::decideJump(w))) << "stamps \"" << stamps << "\"";
  }
}

// One time back (09:10:01) among records rising from 09:14:09.5 to 14:14:12.5.
const std::vector<int64_t> kCopiesAmongTheFile =
    join(join(join({at(9, 10, 1), at(9, 14, 9, 500)}, std::vector<int64_t>(4, at(9, 10, 1))),
              join({at(11, 49, 8, 500), at(12, 19, 8, 500)}, std::vector<int64_t>(4, at(9, 10, 1)))),
         {at(13, 59, 10, 500), at(13, 59, 11, 500), at(14, 4, 10, 500), at(14, 4, 12, 500), at(14, 14, 12, 500),
          at(14, 14, 12, 500)});

TEST(JumpStep, ChainsAfterARise) {
  // The run's chain (the record and the five later ones) against the dip's three.
  const std::vector<int64_t> sparse = join(every(at(10, 5), 5 * 60 * kSec, 3), every(at(10, 25), 5 * 60 * kSec, 6));
  expectStep(jd::step::chainsAfterARise,
             {{"a dip that rises again past the run by a jump", at(9, 50), at(18, 56), kRise, true, V::kDropRun},
              {"the run goes on past one record back", at(9, 50), at(18, 56),
               join(every(at(18, 56, 30), 30 * kSec, 4), {at(9, 50, 30), at(19, 10)}), false, V::kBackIsDamage},
              {"a sparse file rises past the run", at(10, 0), at(10, 20), sparse, false, V::kDropRun},
              {"a tie the stamps call damage", at(9, 50), at(18, 56), join({at(9, 50, 30)}, {at(18, 58)}), false,
               V::kDropRun, tp::kNoRecord, false, "OAA"},
              // Two records ahead into a break, the first off, then the session's last two back.
              {"a run holding one that is off before records back that all agree", at(10, 12, 30), at(10, 16),
               {at(10, 16), at(10, 14), at(10, 14, 30), at(10, 30), at(10, 30, 30)}, false, V::kDropRun,
               tp::kNoRecord, false, "OAAAAA"},
              {"a run holding one that is off before records back not all agreeing", at(10, 12, 30), at(10, 16),
               {at(10, 16), at(10, 14), at(10, 14, 30), at(10, 30), at(10, 30, 30)}, false, V::kBackIsDamage,
               tp::kNoRecord, false, "OAAOAA"},
              // The same at a file's first records: `before` is the previous file's, and records back
              // carry on from nothing of their own file.
              {"a run holding one that is off at its file's start", at(10, 12, 30), at(10, 16),
               {at(10, 16), at(10, 14), at(10, 14, 30), at(10, 30), at(10, 30, 30)}, false, V::kBackIsDamage,
               tp::kNoRecord, false, "OAAAAA", tp::kNoRecord, true},
              // One record ahead off, one back off, one ahead again off, then the session's last two
              // back and the next session: the records that are off count for nothing when most
              // stamps agree.
              {"records off ahead and back, most stamps agreeing", at(10, 12), at(10, 20),
               {at(10, 5), at(10, 21), at(10, 14), at(10, 14, 30), at(10, 30), at(10, 30, 30)}, false, V::kDropRun,
               tp::kNoRecord, false, "OOOAAAA"},
              {"records off ahead and back, every stamp off", at(10, 12), at(10, 20),
               {at(10, 5), at(10, 21), at(10, 14), at(10, 14, 30), at(10, 30), at(10, 30, 30)}, false,
               V::kBackIsDamage, tp::kNoRecord, false, "OOOOOOO"},
              // A sound record after a gap, then copies of one time back whose headers carry a type
              // no message has, among the file's records rising on up to a decoding error: the copies
              // chain for nothing, and the record stays. The same copies with valid types but their
              // stamps off outnumber the file's records behind one record that agrees.
              {"copies of no message's type among the file's records", at(9, 10, 1), at(9, 14, 4, 500),
               kCopiesAmongTheFile, false, V::kBackIsDamage, tp::kNoRecord, true, "AB" "A" "BBBB" "AA" "BBBB" "AAAAAA"},
              {"copies off among the file's records", at(9, 10, 1), at(9, 14, 4, 500), kCopiesAmongTheFile, false,
               V::kDropRun, tp::kNoRecord, true, "AO" "A" "OOOO" "AA" "OOOO" "AAAAAA"},
              // A sound record after a gap, then one damaged a few seconds back with its stamp off,
              // then two damaged a minute and a half back with both times alike, then the file: the
              // record off lies behind the agreeing record jumped to, so it carries no jump, and
              // two against two the records back are the damage. The same record off ahead of the
              // record jumped to carries the jump as in a sawtooth of copies.
              {"a record off behind the agreeing record jumped to, then agreeing records back", at(9, 8, 41),
               at(9, 18, 41),
               {at(9, 18, 20), at(9, 16, 59), at(9, 17), at(9, 19, 44, 500), at(9, 20, 44), at(9, 23, 43)}, false,
               V::kBackIsDamage, tp::kNoRecord, false, "AOAAAAA"},
              {"a record off ahead of the agreeing record jumped to, then agreeing records back", at(9, 8, 41),
               at(9, 18, 41),
               {at(9, 18, 50), at(9, 16, 59), at(9, 17), at(9, 19, 44, 500), at(9, 20, 44), at(9, 23, 43)}, false,
               V::kDropRun, tp::kNoRecord, false, "AOAAAAA"},
              // A record ahead, then one off ahead of it; the first record back lies hours before
              // the last kept one (damage of its own), the sound ones behind it carry the file on
              // past it, agreeing, and outnumber the run by one: the run holding the record off goes.
              {"records back carrying the file on behind a first one before the last kept", at(11, 6, 39, 500),
               at(13, 7, 43, 500),
               {at(13, 10, 19, 500), at(7, 34, 57, 500), at(13, 1, 40, 500), at(13, 1, 40, 500), at(13, 3, 40, 500),
                at(14, 3, 40, 500), at(14, 9, 24, 500), at(14, 14, 40)},
               false, V::kDropRun, tp::kNoRecord, false, "AOAAAAAAA"},
              {"the same with the records back ending before the last kept", at(11, 6, 39, 500), at(13, 7, 43, 500),
               {at(13, 10, 19, 500), at(7, 34, 57, 500), at(11, 1, 40, 500), at(11, 1, 40, 500), at(11, 3, 40, 500),
                at(14, 3, 40, 500), at(14, 9, 24, 500), at(14, 14, 40)},
               false, V::kBackIsDamage, tp::kNoRecord, false, "AOAAAAAAA"},
              {"staying back", at(9, 50), at(18, 56), kBack, true, V::kNotDecided}});
}

// A record's exchange time agrees with its receipt when they lie no more than the limit apart,
// give or take whole days.
TEST(JumpDecision, StampAgreesWithinTheLimitGiveOrTakeWholeDays) {
  const int64_t key = tp::timeKey(1704157200, 500000, 0);
  const int64_t day = 86400 * kSec;
  const struct {
    int64_t exchange;
    jd::Stamp stamp;
  } rows[] = {
      {key, jd::Stamp::kAgrees},
      {key - tp::kOutOfPlaceKey, jd::Stamp::kAgrees},
      {key + tp::kOutOfPlaceKey, jd::Stamp::kAgrees},
      {key - tp::kOutOfPlaceKey - 1, jd::Stamp::kOff},
      {key + tp::kOutOfPlaceKey + 1, jd::Stamp::kOff},
      {key + day, jd::Stamp::kAgrees},                     // night sessions dated with the trading day
      {key - 3 * day + 59 * kSec, jd::Stamp::kAgrees},
      {key + day + tp::kOutOfPlaceKey + 1, jd::Stamp::kOff},
      {key + 8 * 3600 * kSec, jd::Stamp::kOff},            // another time zone
      {tp::timeKey(0, 0, 0), jd::Stamp::kOff},
      {tp::timeKey(INT32_MIN, 999999, 999), jd::Stamp::kOff},
      {tp::timeKey(INT32_MAX, 0, 0), jd::Stamp::kOff},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(jd::stampOf(key, r.exchange), r.stamp) << (r.exchange - key) / double(kSec) << " s";
  }
}

// Read from a record: the futures quote's and the snapshots' exchange times; nothing for other
// types; broken for a type no message has or a body too short for its type.
TEST(JumpDecision, StampOfARecordReadsItsExchangeTime) {
  struct Record {
    qn::message_hdr_t hdr;
    alignas(8) char body[sizeof(msg_shse_direct_snapshot) + sizeof(msg_szse_snapshot)] = {};
  };
  const qn::timeval_t sent(1704157200, 0);
  auto make = [&](qn::mtype_t type, unsigned size, size_t exchangeAt, const qn::timeval_t& exchange) {
    Record r;
    r.hdr = qn::message_hdr_t(0, 1, type, sent, size, 0);
    std::memcpy(r.body + exchangeAt, &exchange, sizeof exchange);
    return r;
  };
  const qn::timeval_t near(1704157230, 0), far(1704157300, 0);
  for (const auto& [type, size, at] :
       {std::tuple<qn::mtype_t, unsigned, size_t>{qn::MSG_SHFE_QD, sizeof(msg_shfe_qd), 48},
        {qn::MSG_SHSE_DIRECT_SNAPSHOT, sizeof(msg_shse_direct_snapshot), 0},
        {qn::MSG_SZSE_SNAPSHOT, sizeof(msg_szse_snapshot), 0}}) {
    Record r = make(type, size, at, near);
    EXPECT_EQ(exchangeStampOf(reinterpret_cast<const char*>(&r)), jd::Stamp::kAgrees) << type;
    r = make(type, size, at, far);
    EXPECT_EQ(exchangeStampOf(reinterpret_cast<const char*>(&r)), jd::Stamp::kOff) << type;
    r = make(type, size - 1, at, near);  // shorter than its type: broken
    EXPECT_EQ(exchangeStampOf(reinterpret_cast<const char*>(&r)), jd::Stamp::kBroken) << type;
  }
  Record r = make(qn::MSG_TIMEOUT, sizeof(msg_timeout), 16, far);
  EXPECT_EQ(exchangeStampOf(reinterpret_cast<const char*>(&r)), jd::Stamp::kUnknown);
  // A code no message has: what damage made of a header.
  for (const uint32_t code : {7103u, 0u, 1u, 70000u}) {
    r = make(static_cast<qn::mtype_t>(code), sizeof(msg_shfe_qd), 48, near);
    EXPECT_EQ(exchangeStampOf(reinterpret_cast<const char*>(&r)), jd::Stamp::kBroken) << code;
  }
}

// The key a file's next record is measured against: the record kept, unless it came back more
// than the limit before the one before it (damage).
TEST(JumpDecision, ReferenceStaysAboveARecordThatCameBackByAJump) {
  EXPECT_EQ(jd::referenceAfter(tp::kNoRecord, at(3, 0)), at(3, 0));
  EXPECT_EQ(jd::referenceAfter(at(10, 0), at(11, 0)), at(11, 0));
  EXPECT_EQ(jd::referenceAfter(at(10, 0), at(9, 59)), at(9, 59));
  EXPECT_EQ(jd::referenceAfter(at(10, 0), at(9, 59) - 1), at(10, 0));
  EXPECT_EQ(jd::referenceAfter(at(10, 0), at(10, 0) - kDay), at(10, 0));
}

}  // namespace
}  // namespace backtest
}  // namespace qn
