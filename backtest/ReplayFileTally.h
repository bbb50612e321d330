// qn::backtest::ReplayFileTally: what the market-data readers of one engine met during a replay,
// for the summary at the end of the run: the data files that could not be read (the first few
// by name) and how many records were replayed. Owned by the merge; each reader adds to it.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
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

  uint64_t records() const { return records_; }
  size_t unreadableCount() const { return unreadable_; }
  uint64_t droppedCount() const { return dropped_.records; }
  uint64_t foreignCount() const { return foreign_.records; }

  // Logs the end-of-run lines: one error counting the unreadable files and naming the first few,
  // one counting the records dropped for their time and naming the first few of their files, the
  // same for the records of another symbol, one warning when no market data was replayed in
  // [start, end]. Nothing when all was well.
  void report(const qn::timeval_t& start, const qn::timeval_t& end) const;

 private:
  // Records dropped for one reason: how many, of how many files (counted once each), the first
  // few named.
  struct Drops {
    uint64_t records = 0;
    std::unordered_set<std::string> files;
    std::vector<std::string> named;
    void add(const std::string& name);
    // "<n> record(s) of <m> data file(s) dropped <why>: <first names>[, ...]", when any.
    void report(const char* why) const;
  };

  uint64_t records_ = 0;
  size_t unreadable_ = 0;
  std::vector<std::string> named_;
  Drops dropped_;
  Drops foreign_;
};

}  // namespace backtest
}  // namespace qn
