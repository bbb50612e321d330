// The look-ahead alone, over a fake viewer: where a window's records are (in place or copied),
// what is handed out again and in which order, and a window that meets the end of its file or
// goes on into the next day's file.
#include "backtest/LookAhead.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "QNBasic/QNDate.h"
#include "QNBasic/QNTime.h"
#include "replay_fakes.h"

namespace qn {
namespace backtest {
namespace {

using testing_fakes::makeMsg;
using testing_fakes::tagOf;

// The viewer of a sequence of day files: file f holds the records tagged f * 1000 + i; the first
// `decoded` records after the one handed out last are "decoded" (seen by peekAhead()), and the
// viewer "decodes" more as next() walks on. A file may end damaged or in a read error.
class FakeViewer final : public LookAhead::Source {
 public:
  struct File {
    size_t records;
    bool endDamaged = false;
    bool endsInError = false;
    size_t bodyBytes = 0;  // the records' body, beyond their tag (0: the tag alone)
  };
  FakeViewer(std::vector<File> files, size_t decoded) : files_(std::move(files)), decoded_(decoded) {
    load();
  }

  size_t peekAhead(const char** out, size_t max) override {
    size_t n = 0;
    while (n < max && n < decoded_ && pos_ + n < bytes_.size()) {
      out[n] = bytes_[pos_ + n].data();
      ++n;
    }
    return n;
  }
  const char* next() override {
    ++nextCalls;
    if (pos_ < bytes_.size()) return bytes_[pos_++].data();
    if (files_[file_].endsInError) throw std::runtime_error("inflate: invalid distance");
    return nullptr;
  }
  bool endDamaged() override { return files_[file_].endDamaged; }
  bool openNextFile(const std::string& error, LookAhead::NextFile* opened) override {
    errorsSaid.push_back(error);
    if (file_ + 1 >= files_.size()) return false;
    ++file_;
    load();
    opened->name = "day" + std::to_string(file_);
    opened->date = qn::date_t(2024u, 1u, unsigned(2 + file_), qn::date_t::LOCAL);
    return true;
  }
  // The viewer's own next record, as the reader reads it when the look-ahead holds nothing.
  const char* direct() { return pos_ < bytes_.size() ? bytes_[pos_++].data() : nullptr; }
  bool owns(const char* record) const {
    for (const auto& b : bytes_) {
      if (b.data() == record) return true;
    }
    return false;
  }

  int nextCalls = 0;
  std::vector<std::string> errorsSaid;

 private:
  void load() {
    // Records of an earlier file stay readable, as a viewer's buffer does until it reads on.
    kept_.insert(kept_.end(), std::make_move_iterator(bytes_.begin()), std::make_move_iterator(bytes_.end()));
    bytes_.clear();
    pos_ = 0;
    for (size_t i = 0; i < files_[file_].records; ++i) {
      bytes_.push_back(makeMsg(qn::timeval_t(1704160800 + int(i)), 300, file_ * 1000 + i));
      if (files_[file_].bodyBytes > sizeof(uint64_t)) {
        std::vector<char>& b = bytes_.back();
        const uint32_t size = static_cast<uint32_t>(files_[file_].bodyBytes);
        b.resize(sizeof(qn::message_hdr_t) + size);
        std::memcpy(b.data() + offsetof(qn::message_hdr_t, size), &size, sizeof size);
      }
    }
  }
  std::vector<File> files_;
  size_t decoded_;
  size_t file_ = 0;
  size_t pos_ = 0;
  std::vector<std::vector<char>> bytes_;
  std::vector<std::vector<char>> kept_;
};

std::vector<uint64_t> tags(const char* const* records, size_t n) {
  std::vector<uint64_t> out;
  for (size_t k = 0; k < n; ++k) out.push_back(tagOf(records[k]));
  return out;
}

std::vector<uint64_t> range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> out;
  for (uint64_t t = from; t < to; ++t) out.push_back(t);
  return out;
}

// What the reader reads next: the look-ahead's records first, then the viewer's.
const char* readNext(LookAhead& ahead, FakeViewer& viewer, std::vector<std::string>* entered = nullptr) {
  while (ahead.queued()) {
    const LookAhead::Queued item = ahead.take();
    switch (item.kind) {
      case LookAhead::Queued::Kind::kRecord:
        return item.record;
      case LookAhead::Queued::Kind::kNextFile:
        if (entered != nullptr) entered->push_back(item.next->name);
        continue;
      case LookAhead::Queued::Kind::kEnd:
      case LookAhead::Queued::Kind::kError:
        return nullptr;
      case LookAhead::Queued::Kind::kSource:
        break;
    }
    break;
  }
  return viewer.direct();
}

TEST(LookAhead, LooksInPlaceWhenTheViewerHoldsTheWholeWindow) {
  LookAhead ahead;
  FakeViewer viewer({{200}}, 100);
  const char* record = readNext(ahead, viewer);
  const char* records[LookAhead::kLongWindow];
  const LookAhead::Window w = ahead.window(viewer, record, LookAhead::kWindow, records);
  EXPECT_FALSE(w.copied);
  EXPECT_EQ(w.record, record);
  EXPECT_TRUE(w.open);
  ASSERT_EQ(w.n, LookAhead::kWindow);
  EXPECT_EQ(w.inFile, w.n);
  EXPECT_EQ(tags(records, w.n), range(1, 65));
  EXPECT_TRUE(viewer.owns(records[0]));
  EXPECT_EQ(viewer.nextCalls, 0);  // looking decodes nothing
  EXPECT_FALSE(ahead.queued());
  // Dropping three records after it takes them from the viewer.
  ahead.drop(viewer, w, 3);
  EXPECT_EQ(tagOf(readNext(ahead, viewer)), 4u);
}

TEST(LookAhead, CopiesWhatTheViewerHoldsTooFewOfAndHandsItOutInOrder) {
  LookAhead ahead;
  FakeViewer viewer({{200}}, 5);
  readNext(ahead, viewer);
  const char* record = readNext(ahead, viewer);  // tag 1
  const char* records[LookAhead::kLongWindow];
  const LookAhead::Window w = ahead.window(viewer, record, LookAhead::kWindow, records);
  EXPECT_TRUE(w.copied);
  EXPECT_NE(w.record, record);
  EXPECT_EQ(tagOf(w.record), 1u);
  EXPECT_TRUE(w.open);
  EXPECT_EQ(tags(records, w.n), range(2, 66));
  EXPECT_FALSE(viewer.owns(records[0]));
  // Two records after it go with it; the rest come out of the queue, then the viewer goes on.
  ahead.drop(viewer, w, 2);
  std::vector<uint64_t> out;
  while (const char* r = readNext(ahead, viewer)) out.push_back(tagOf(r));
  EXPECT_EQ(out, range(4, 200));
  EXPECT_FALSE(ahead.queued());
}

TEST(LookAhead, AWindowFromACopyReadsOnBehindTheQueue) {
  LookAhead ahead;
  FakeViewer viewer({{300}}, 0);
  const char* records[LookAhead::kLongWindow];
  const char* record = readNext(ahead, viewer);
  ahead.window(viewer, record, 10, records);  // tags 1..10 copied
  readNext(ahead, viewer);
  record = readNext(ahead, viewer);  // tag 2, a copy
  ASSERT_EQ(tagOf(record), 2u);
  constexpr size_t kLonger = 2 * LookAhead::kWindow;
  const LookAhead::Window w = ahead.window(viewer, record, kLonger, records);
  EXPECT_TRUE(w.copied);
  EXPECT_EQ(tagOf(w.record), 2u);
  EXPECT_EQ(tags(records, w.n), range(3, 3 + kLonger));
  std::vector<uint64_t> out;
  while (const char* r = readNext(ahead, viewer)) out.push_back(tagOf(r));
  EXPECT_EQ(out, range(3, 300));
}

// Windows grown step by step to the longest: the copies grow with them, a shorter window after a
// longer one is cut where asked (the file going on behind it), and every record is handed out
// once, in order.
TEST(LookAhead, WindowsGrowToTheLongestAndAShorterOneIsCutAfterThem) {
  LookAhead ahead;
  FakeViewer viewer({{LookAhead::kLongWindow + 300}}, 0);
  std::vector<const char*> records(LookAhead::kLongWindow);
  const char* record = readNext(ahead, viewer);
  for (size_t want = LookAhead::kWindow;; want = qn::backtest::jumpdecision::longerWindow(want)) {
    const LookAhead::Window w = ahead.window(viewer, record, want, records.data());
    record = w.record;
    ASSERT_EQ(w.n, want);
    EXPECT_TRUE(w.open);
    EXPECT_EQ(tags(records.data(), w.n), range(1, 1 + want));
    if (want == LookAhead::kLongWindow) break;
  }
  EXPECT_EQ(ahead.window(viewer, record, LookAhead::kLongWindow + 1000, records.data()).n, LookAhead::kLongWindow);
  readNext(ahead, viewer);
  record = readNext(ahead, viewer);  // tag 2, a copy
  const LookAhead::Window w = ahead.window(viewer, record, LookAhead::kWindow, records.data());
  EXPECT_EQ(w.n, LookAhead::kWindow);
  EXPECT_EQ(w.inFile, LookAhead::kWindow);
  EXPECT_TRUE(w.open);
  EXPECT_EQ(tags(records.data(), w.n), range(3, 3 + LookAhead::kWindow));
  std::vector<uint64_t> out;
  while (const char* r = readNext(ahead, viewer)) out.push_back(tagOf(r));
  EXPECT_EQ(out, range(3, LookAhead::kLongWindow + 300));
}

// Past its first kWindow records a window stops copying at kLongWindowBytes: records framed huge
// cost megabytes, not gigabytes. The window is cut there, and every record is handed out in order.
TEST(LookAhead, ALongWindowOfHugeRecordsStopsAtItsBytes) {
  constexpr size_t kBody = 64 * 1024;
  LookAhead ahead;
  FakeViewer viewer({{300, false, false, kBody}}, 0);
  std::vector<const char*> records(LookAhead::kLongWindow);
  const char* record = readNext(ahead, viewer);
  const LookAhead::Window w = ahead.window(viewer, record, LookAhead::kLongWindow, records.data());
  EXPECT_TRUE(w.open);
  EXPECT_GE(w.n, LookAhead::kWindow);
  EXPECT_LE(w.n * kBody, LookAhead::kLongWindowBytes + kBody);
  EXPECT_EQ(tags(records.data(), w.n), range(1, 1 + w.n));
  std::vector<uint64_t> out;
  while (const char* r = readNext(ahead, viewer)) out.push_back(tagOf(r));
  EXPECT_EQ(out, range(1, 300));
}

TEST(LookAhead, AWindowMeetsTheEndOfTheLastFile) {
  struct Case {
    const char* name;
    bool damaged;
    bool error;
  };
  for (const Case& c : {Case{"clean end", false, false}, Case{"damaged end", true, false},
                        Case{"read error", true, true}}) {
    SCOPED_TRACE(c.name);
    LookAhead ahead;
    FakeViewer viewer({{20, c.damaged && !c.error, c.error}}, 0);
    const char* records[LookAhead::kLongWindow];
    for (int i = 0; i < 10; ++i) readNext(ahead, viewer);
    const char* record = readNext(ahead, viewer);  // tag 10
    const LookAhead::Window w = ahead.window(viewer, record, LookAhead::kWindow, records);
    EXPECT_EQ(tags(records, w.n), range(11, 20));
    EXPECT_EQ(w.inFile, w.n);
    EXPECT_FALSE(w.open);
    EXPECT_EQ(w.endDamaged, c.damaged);
    EXPECT_TRUE(ahead.filesDone());
    // The error is said where the walk would go on, and the end comes after the queue.
    ASSERT_EQ(viewer.errorsSaid.size(), 1u);
    EXPECT_EQ(viewer.errorsSaid[0], c.error ? "inflate: invalid distance" : "");
    for (uint64_t t = 11; t < 20; ++t) EXPECT_EQ(tagOf(readNext(ahead, viewer)), t);
    EXPECT_TRUE(ahead.queued());
    EXPECT_EQ(int(ahead.take().kind), int(LookAhead::Queued::Kind::kEnd));
    EXPECT_FALSE(ahead.queued());
  }
}

TEST(LookAhead, AWindowGoesOnIntoTheNextDaysFile) {
  LookAhead ahead;
  FakeViewer viewer({{20, true}, {100}, {100}}, 0);
  const char* records[LookAhead::kLongWindow];
  for (int i = 0; i < 15; ++i) readNext(ahead, viewer);
  const char* record = readNext(ahead, viewer);  // tag 15
  const LookAhead::Window w = ahead.window(viewer, record, LookAhead::kWindow, records);
  ASSERT_EQ(w.n, LookAhead::kWindow);
  EXPECT_EQ(w.inFile, 4u);  // 16..19 of its own file, then the next day's 1000..
  EXPECT_EQ(tagOf(records[4]), 1000u);
  EXPECT_EQ(tagOf(records[w.n - 1]), 1000u + LookAhead::kWindow - 5);
  EXPECT_FALSE(w.open);  // its own file ends inside the window
  EXPECT_TRUE(w.endDamaged);
  EXPECT_FALSE(ahead.filesDone());
  // The next file takes over at its first record, with its own end not yet met.
  std::vector<std::string> entered;
  for (uint64_t t = 16; t < 20; ++t) EXPECT_EQ(tagOf(readNext(ahead, viewer, &entered)), t);
  EXPECT_TRUE(entered.empty());
  EXPECT_EQ(tagOf(readNext(ahead, viewer, &entered)), 1000u);
  EXPECT_EQ(entered, std::vector<std::string>{"day1"});
  EXPECT_FALSE(ahead.fileEndDamaged());
  // A window of the next file from one of its copies reads on in it and, one file ahead at most,
  // into the file after it only once that one is the file handed out.
  for (uint64_t t = 1001; t < 1090; ++t) ASSERT_EQ(tagOf(readNext(ahead, viewer, &entered)), t);
  record = readNext(ahead, viewer, &entered);  // 1090
  const LookAhead::Window next = ahead.window(viewer, record, LookAhead::kWindow, records);
  EXPECT_EQ(next.inFile, 9u);
  EXPECT_EQ(tagOf(records[9]), 2000u);
  std::vector<uint64_t> out;
  while (const char* r = readNext(ahead, viewer, &entered)) out.push_back(tagOf(r));
  std::vector<uint64_t> want = range(1091, 1100);
  for (uint64_t t = 2000; t < 2100; ++t) want.push_back(t);
  EXPECT_EQ(out, want);
  EXPECT_EQ(entered, (std::vector<std::string>{"day1", "day2"}));
}

TEST(LookAhead, RecordsDroppedWithARunAreNotHandedOutAcrossTheNextFile) {
  LookAhead ahead;
  FakeViewer viewer({{5}, {5}}, 0);
  const char* records[LookAhead::kLongWindow];
  const char* record = readNext(ahead, viewer);  // 0
  const LookAhead::Window w = ahead.window(viewer, record, LookAhead::kWindow, records);
  EXPECT_EQ(w.n, 9u);
  EXPECT_EQ(w.inFile, 4u);
  ahead.drop(viewer, w, 4);  // the rest of its file
  std::vector<std::string> entered;
  std::vector<uint64_t> out;
  while (const char* r = readNext(ahead, viewer, &entered)) out.push_back(tagOf(r));
  EXPECT_EQ(out, range(1000, 1005));
  EXPECT_EQ(entered, std::vector<std::string>{"day1"});
}

}  // namespace
}  // namespace backtest
}  // namespace qn
