// The time policy alone: the merge key, the trading-day boundary and the decision about a record
// more than a minute later than the last kept one, on keys of made-up records.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "QNBasic/QNTime.h"
#include "backtest/DFStream.h"
#include "backtest/TimePolicy.h"

namespace qn {
namespace backtest {
namespace {

namespace tp = timepolicy;

int64_t at(int h, int m, int s = 0, int ms = 0) {
  return tp::timeKey(int64_t(h) * 3600 + m * 60 + s, int64_t(ms) * 1000, 0);
}

TEST(TimePolicy, KeyOrdersAsTheTimeAndMatchesTheMergeKey) {
  const qn::timeval_t t(1704157200, 123456);
  qn::message_hdr_t hdr;
  hdr.time_sent = t;
  EXPECT_EQ(tp::timeKeyOf(t), mergeKeyOf(reinterpret_cast<const char*>(&hdr)));
  EXPECT_EQ(tp::keySeconds(tp::timeKeyOf(t)), 1704157200);
  EXPECT_EQ(tp::keySubsecond(tp::timeKeyOf(t)), 123456000);
  EXPECT_LT(tp::timeKey(5, 999999, 999), tp::timeKey(6, 0, 0));
}

TEST(TimePolicy, TradingDaySwitchesAfterNineteenAndItsWholeSecond) {
  EXPECT_FALSE(tp::afterTradingDaySwitch(19 * 3600));
  EXPECT_TRUE(tp::afterTradingDaySwitch(19 * 3600 + 1));
  EXPECT_EQ(tp::eveningKey(0) + 1, tp::timeKey(19 * 3600 + 1, 0, 0));
  EXPECT_GT(tp::eveningKey(0), tp::timeKey(19 * 3600, 999999, 999));
}

struct Case {
  const char* name;
  int64_t before;
  int64_t key;
  std::vector<int64_t> after;
  bool damage;
  int64_t floor = tp::kNoRecord;  // the last kept record of the previous file
  bool endsInError = false;        // the file stopped decoding after the last record of `after`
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

class LaterRun : public ::testing::TestWithParam<Case> {};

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
    {"NothingAfter", at(9, 0), at(10, 0), {}, false},
    // Runs of damaged records later than what surrounds them.
    {"OneLater", at(9, 50), at(18, 56), every(at(9, 50, 30), 30 * kSec, 20), true},
    {"RunOfTwo", at(9, 50), at(18, 56), join({at(18, 56, 30)}, every(at(9, 50, 30), 30 * kSec, 20)), true},
    {"RunOfThree", at(9, 50), at(18, 56), join(every(at(18, 56, 1), kSec, 2), every(at(9, 50, 30), 30 * kSec, 20)),
     true},
    {"RunOfFifty", at(9, 50), at(18, 56), join(every(at(18, 56, 1), kSec, 49), every(at(9, 50, 30), 30 * kSec, 20)),
     true},
    {"LastOfAFileADayLater", at(14, 59), at(15, 0) + 24 * 3600 * kSec, {at(21, 0)}, true},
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
     join({at(9, 0)}, every(at(9, 0) - 27 * kDay, 30 * kSec, 5)), false, at(15, 0) - kDay},
    {"LaterThenWeeksEarlierToTheEnd", at(9, 50), at(18, 56), every(at(9, 50) - 27 * kDay, 30 * kSec, 20), false,
     at(15, 0) - kDay},
    // ... but when one of them does not, the file goes on there; and a record kept before is no
    // floor (it may be damage itself).
    {"LaterThenWeeksEarlierThenTheFileGoesOn", at(9, 50), at(18, 56),
     join(every(at(9, 50) - 27 * kDay, 30 * kSec, 3), every(at(9, 50, 30), 30 * kSec, 20)), true, at(15, 0) - kDay},
    {"LaterThanALaterRecordKeptBefore", at(18, 14), at(19, 22), every(at(13, 42), 30 * kSec, 20), true,
     at(15, 0) - kDay},
    // Records back up to where the file stopped decoding: damage spoils what is decoded after it,
    // so the fewer records are the damaged ones.
    {"SoundRecordsThenAnEarlierTailToADecodingError", tp::kNoRecord, at(9, 0),
     join(every(at(9, 0, 30), 30 * kSec, 19), every(at(2, 59), kSec, 5)), false, tp::kNoRecord, true},
    {"SoundRecordsThenAnEarlierTailThatDecodes", tp::kNoRecord, at(9, 0),
     join(every(at(9, 0, 30), 30 * kSec, 19), every(at(2, 59), kSec, 5)), true},
    {"OneLaterThenTheRestToADecodingError", at(9, 50), at(18, 56), every(at(9, 50, 30), 30 * kSec, 20), true,
     tp::kNoRecord, true},
    {"TwoLaterThenOneToADecodingError", at(9, 39, 59), at(10, 9, 52), {at(10, 9, 52), at(9, 40, 1)}, true,
     tp::kNoRecord, true},
    {"ThreeThenOneEarlierToADecodingError", tp::kNoRecord, at(9, 0), {at(9, 0, 30), at(9, 1), at(2, 59)}, false,
     tp::kNoRecord, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, LaterRun, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST_P(LaterRun, IsDamageOnlyWhenTheRecordsAroundItSaySo) {
  const Case& c = GetParam();
  ASSERT_GT(c.key - c.before, tp::kOutOfPlaceKey);
  EXPECT_EQ(tp::laterRunIsDamage(c.before, c.key, c.after.data(), c.after.size(), nullptr, c.floor, c.endsInError),
            c.damage);
}

// The key a file's next record is measured against: the record kept, unless it came back more
// than the limit before the one before it (damage).
TEST(TimePolicy, ReferenceStaysAboveARecordThatCameBackByAJump) {
  EXPECT_EQ(tp::referenceAfter(tp::kNoRecord, at(3, 0)), at(3, 0));
  EXPECT_EQ(tp::referenceAfter(at(10, 0), at(11, 0)), at(11, 0));
  EXPECT_EQ(tp::referenceAfter(at(10, 0), at(9, 59)), at(9, 59));
  EXPECT_EQ(tp::referenceAfter(at(10, 0), at(9, 59) - 1), at(10, 0));
  EXPECT_EQ(tp::referenceAfter(at(10, 0), at(10, 0) - kDay), at(10, 0));
}

}  // namespace
}  // namespace backtest
}  // namespace qn
