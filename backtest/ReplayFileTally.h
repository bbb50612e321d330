// qn::backtest::ReplayFileTally: what the market-data readers of one engine met during a replay,
// for the summary at the end of the run: the data files that could not be read (the first few
// by name) and how many records were replayed. Part of ReplayFacts; each reader adds to it, and
// tells it which file it reads, so that a model that meets a record it cannot read can have the
// record's file named.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "QNBasic/QNTime.h"

namespace qn {
namespace backtest {

class ReplayFileTally {
 public:
  // How many unreadable files the summary names; the rest are only counted.
  static constexpr size_t kNamed = 3;

  // A file (or archive member) `name` that could not be read, and why.
  void unreadable(const std::string& name, const std::string& why);
  // Called for every record a reader hands to the merge.
  void replayed() { ++records_; }
  // A record of file `name` dropped because its time cannot be right (past the window's end in
  // a file of an earlier day, or far later than the records around it). Files are counted once
  // each, however the readers' drops interleave.
  void dropped(const std::string& name);
  // A record of file `name` dropped because it names another symbol than the file's.
  void foreign(const std::string& name);
  // The reader of `symbol` begins the file `name` ("" once its data has ended): the file before
  // it is over, and the lines of the unknown record kinds it held are said now.
  void fileBegins(uint32_t symbol, const std::string& name);
  // A record of `symbol` of a kind its model does not know (`kind`: "order_type X in
  // shse_market_tbt"), with its time and number ("order number 5 (channel 1)") and what became
  // of it. Each file gets one line per kind when it is over: the count, the file, the first
  // record's time and number, and `done`.
  void unknownKind(uint32_t symbol, const std::string& kind, const qn::timeval_t& time, const std::string& number,
                   const char* done);
  // A record of `symbol` its model kept out of the book for what it carries (`kind`: "shse_market_tbt
  // with no price in order_price (...)"): counted and said as unknownKind's, its line naming the
  // first record by `time`, which is `stamp` ("stamped": its exchange time, "received": its receipt).
  void refused(uint32_t symbol, const std::string& kind, const char* stamp, const qn::timeval_t& time,
               const std::string& number, const char* done);

  uint64_t records() const { return records_; }
  size_t unreadableCount() const { return unreadable_; }
  uint64_t droppedCount() const { return dropped_.records; }
  uint64_t foreignCount() const { return foreign_.records; }
  uint64_t unknownKindCount() const { return unknownKinds_.records; }
  uint64_t refusedCount() const { return refused_.records; }

  // Logs the end-of-run lines: one error counting the unreadable files and naming the first few,
  // one counting the records dropped for their time and naming the first few of their files, the
  // same for the records of another symbol, for the records of unknown kinds and for those kept out
  // of the book (after the lines of the files whose end no reader told), one warning when no market data was replayed in
  // [start, end]. Nothing when all was well.
  void report(const qn::timeval_t& start, const qn::timeval_t& end);

 private:
  // Records dropped for one reason: how many, of how many files (counted once each), the first
  // few named.
  struct Drops {
    uint64_t records = 0;
    std::unordered_set<std::string> files;
    std::vector<std::string> named;
    void add(const std::string& name);
    // "<n> record(s) of <m> data file(s) <what>: <first names>[, ...]", when any.
    void report(const char* what) const;
  };

  // The records of one unknown or refused kind in one file, as long as the file is read.
  struct Kind {
    std::string file;
    uint64_t count = 0;
    const char* stamp = "stamped";
    qn::timeval_t first;
    std::string number;
    const char* done = "";
  };
  // Counts a record of `phrase` ("unknown order_type X in ...") for its file's line.
  void noteKind(Drops& drops, uint32_t symbol, const std::string& phrase, const char* stamp,
                const qn::timeval_t& time, const std::string& number, const char* done);
  // Says the lines of the kinds of `symbol`'s file and forgets them.
  void fileOver(uint32_t symbol);

  uint64_t records_ = 0;
  size_t unreadable_ = 0;
  std::vector<std::string> named_;
  Drops dropped_;
  Drops foreign_;
  Drops unknownKinds_;
  Drops refused_;
  std::unordered_map<uint32_t, std::string> reading_;      // the file each reader reads
  std::map<std::pair<uint32_t, std::string>, Kind> kinds_;  // by symbol and phrase, in order
};

}  // namespace backtest
}  // namespace qn
