// The cleaning of one day file's records over records in memory, no files: which records reach
// the merge when one jumps, when a run is damaged, when one lies past the window's end and when
// one names another symbol.
#include "backtest/RecordCleaning.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "QNBasic/QNDate.h"
#include "QNBasic/QNInstrument.h"
#include "QNBasic/QNMessage.h"
#include "QNBasic/QNTime.h"
#include "backtest/RecordCleaningImpl.h"
#include "backtest/ReplayFileTally.h"
#include "dfview/FileFault.h"
#include "replay_fakes.h"

namespace qn {
namespace backtest {
namespace {

using testing_fakes::makeMsg;
using testing_fakes::tagOf;

constexpr unsigned kSymbol = 7;
// A type the quote filter and the exchange stamps do not look into: its header decides alone.
constexpr uint32_t kPlainType = 9001;

// One day file's records, decoded whole: what a viewer offers the cleaning.
class MemorySource {
 public:
  void load(std::vector<std::vector<char>> records) {
    records_ = std::move(records);
    pos_ = 0;
  }
  const char* next() { return pos_ < records_.size() ? records_[pos_++].data() : nullptr; }
  size_t peekAhead(const char** out, size_t max) const {
    size_t n = 0;
    for (; n < max && pos_ + n < records_.size(); ++n) out[n] = records_[pos_ + n].data();
    return n;
  }
  template <typename Test>
  bool plainAhead(size_t max, Test&& test) const {
    if (pos_ + max > records_.size()) return false;
    for (size_t k = 0; k < max; ++k) {
      if (!test(records_[pos_ + k].data())) return false;
    }
    return true;
  }
  qn::FileFault fault() const { return qn::FileFault::kNone; }
  bool endedInsideARecord() const { return false; }

 private:
  std::vector<std::vector<char>> records_;
  size_t pos_ = 0;
};

// One file, then none.
class OneFile final : public RecordCleaning<MemorySource>::Files {
 public:
  bool openNext() override { return false; }
  void readFailed(const std::string& error) override { errors.push_back(error); }
  void fileDone() override {}
  void leaveFile() override {}
  std::vector<std::string> errors;
};

// A record of the file, `second` seconds after 09:00 of 2024-01-03, tagged with its place.
struct Rec {
  int second;
  unsigned symbol = kSymbol;
};

std::vector<char> recordAt(const Rec& r, uint64_t tag) {
  const int nine = qn::timeval_t::make_time(2024, 1, 3, 9, 0, 0).sec;
  std::vector<char> bytes = makeMsg(qn::timeval_t(nine + r.second), kPlainType, tag);
  std::memcpy(bytes.data() + offsetof(qn::message_hdr_t, symbol), &r.symbol, sizeof r.symbol);
  return bytes;
}

struct Case {
  const char* what;
  std::vector<Rec> records;
  std::vector<uint64_t> delivered;  // the places of the records that reach the merge, in order
  uint64_t dropped;
  uint64_t foreign;
};

TEST(RecordCleaning, KeepsAndDropsRecordsOfAFile) {
  // The window is 09:00 to 11:00 of the file's own day.
  const Case cases[] = {
      {"a session's first record jumps an hour and a half, and is kept",
       {{0}, {1}, {2}, {5400}, {5401}, {5402}},
       {0, 1, 2, 3, 4, 5},
       0,
       0},
      {"a damaged run stamped forty minutes on, with the records after it back, is dropped",
       {{0}, {1}, {2400}, {2401}, {2}, {3}},
       {0, 1, 4, 5},
       2,
       0},
      {"a record half an hour past the end, with a record inside the window after it, is dropped",
       {{0}, {1}, {9000}, {2}, {3}},
       {0, 1, 3, 4},
       1,
       0},
      {"records past the end with none inside the window after them end the stream",
       {{0}, {1}, {7300}, {7301}, {7302}},
       {0, 1},
       0,
       0},
      {"a record naming another symbol is dropped, the records around it are not",
       {{0}, {1, 8}, {2}},
       {0, 2},
       0,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OneFile files;
    ReplayFileTally tally;
    const std::set<qn::instrument_t> instruments{
        qn::instrument_t(kSymbol, qn::MKT_UNKNOWN, qn::PROD_STOCK, 0, 0.0f, qn::RT_NONE, qn::CNY)};
    RecordCleaning<MemorySource> cleaning(&files, nullptr, nullptr, instruments, false,
                                          qn::timeval_t::make_time(2024, 1, 3, 9, 0, 0),
                                          qn::timeval_t::make_time(2024, 1, 3, 11, 0, 0));
    cleaning.reportTo(&tally);
    std::vector<std::vector<char>> records;
    for (size_t k = 0; k < c.records.size(); ++k) records.push_back(recordAt(c.records[k], k));
    cleaning.source().load(std::move(records));
    DayFileSpan span;
    span.previousSwitchKey = timepolicy::timeKeyOf(qn::timeval_t::make_time(2024, 1, 2, 19, 0, 0));
    span.switchKey = timepolicy::timeKeyOf(qn::timeval_t::make_time(2024, 1, 3, 19, 0, 0));
    cleaning.fileOpened("day", qn::date_t(2024u, 1u, 3u, qn::date_t::LOCAL), span);

    std::vector<uint64_t> delivered;
    int64_t key = 0;
    while (const char* record = cleaning.nextRecord(&key)) delivered.push_back(tagOf(record));
    EXPECT_EQ(delivered, c.delivered);
    EXPECT_EQ(tally.droppedCount(), c.dropped);
    EXPECT_EQ(tally.foreignCount(), c.foreign);
    EXPECT_EQ(tally.records(), c.delivered.size());
    EXPECT_TRUE(files.errors.empty());
    EXPECT_EQ(cleaning.nextRecord(&key), nullptr);
  }
}

}  // namespace
}  // namespace backtest
}  // namespace qn
