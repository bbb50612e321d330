// qn::backtest::SessionWatch: what a market-data reader's records say about the trading sessions
// of their instrument. Records stamped outside every session are still replayed (the engine
// does not guess at times), but a day with a real share of them is named in one line (the few that
// sound recordings hold every day are counted in one line of the run), and data that lies mostly
// outside (ticks stamped in another time zone give bars of a whole day at once, hours late) is
// named again at the end of the run with its likely cause. One watch per reader, owned by value
// by the reader; the run's SessionWatchTally (owned by the engine) collects what every
// watch counted and writes the end-of-run lines, among them the trading days of the window on
// which an instrument had no record at all.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "QNBasic/QNInstrument.h"
#include "QNBasic/QNTime.h"
#include "backtest/DFStream.h"
#include "backtest/TradingTimeManager.h"

namespace qn {
namespace backtest {

class SessionWatchTally;

class SessionWatch {
 public:
  // Records of `instrument` (named `label` in the lines) against its sessions; the counts go to
  // `tally`.
  SessionWatch(std::shared_ptr<TradingTimeManager> tradingTime, const qn::instrument_t& instrument,
               std::string label, std::shared_ptr<SessionWatchTally> tally);
  // A watch that counts nothing until start().
  SessionWatch() : from_(INT64_MIN), to_(INT64_MAX) {}
  ~SessionWatch();
  // Starts counting, as the constructor with the same arguments does; once.
  void start(std::shared_ptr<TradingTimeManager> tradingTime, const qn::instrument_t& instrument, std::string label,
             std::shared_ptr<SessionWatchTally> tally);
  SessionWatch(const SessionWatch&) = delete;
  SessionWatch& operator=(const SessionWatch&) = delete;

  // One record handed to the merge. Within the session or gap of the previous record this is two
  // comparisons and a count; the lookup of the next session or gap runs a few times a day.
  void check(const char* record) { check(record, mergeKeyOf(record)); }
  // The same for a record whose merge key the caller has read.
  void check(const char* record, int64_t key) {
    if (key < from_ || key > to_) return move(record, key);
    ++dayRecords_;
    dayOutside_ += outsideStep_;
  }
  // Writes the line of the day being counted and adds it to the run's counts (at the end of the
  // reader's data and of the run).
  void finish();

  // Records of a session may lie this much before its start or after its end: opening auctions
  // and the last quotes of a close are stamped there.
  static constexpr int kMarginSeconds = 15 * 60;
  // A trading day is named in its own line when at least 1 in kDayShare of its records lies
  // outside (data in another time zone, sessions that do not match the data); fewer are what
  // sound recordings hold every day, and only the run's one line counts them.
  static constexpr uint32_t kDayShare = 20;

 private:
  // The record left the span [from_, to_]: the day's line when its trading day ended, then the
  // session or gap that holds it.
  void move(const char* record, int64_t key);

  // What the lookups of move() need, apart from the bytes every record reads.
  struct Lookup {
    std::shared_ptr<TradingTimeManager> tradingTime;
    qn::instrument_t instrument;
    size_t entry;  // of this watch in the tally
    std::shared_ptr<SessionWatchTally> tally;
    TradingTimeManager::SessionList sessions;  // reused by move()
    // The part of a calendar day (to 19:00:00, or after it) the last record lay in: its bounds
    // as merge keys, its trading day, and its sessions widened by the margin, as merge keys.
    std::vector<std::pair<int64_t, int64_t>> spans;
    int64_t partFrom = 1;
    int64_t partTo = 0;
    unsigned partDay = 0;
    unsigned day = 0;  // day key of the trading day counted
    // The day's first record outside: always one that move() placed, since a day and every
    // span begin there.
    qn::timeval_t firstOutside;
  };

  // What every record reads, in front of the reader that holds the watch: the span of the
  // current session or gap as merge keys (both ends included), the counts of the current trading
  // day, and what a record of the span adds to the count outside (1 in a gap, 0 in a session).
  int64_t from_ = 1;
  int64_t to_ = 0;
  uint32_t dayRecords_ = 0;
  uint32_t dayOutside_ = 0;
  uint32_t outsideStep_ = 0;
  // Owned (a plain pointer: the watch lies among the reader's hot fields, which must be
  // standard-layout with every standard library); null until start().
  Lookup* lookup_ = nullptr;
};

// The run's counts of records outside the sessions, per reader; owned by the engine.
class SessionWatchTally {
 public:
  // Finishes the watches still counting, then logs one line per instrument most of whose records
  // lay outside its sessions, with the likely cause. Once per run.
  void report();
  // Logs one line per watched instrument (or group read by one reader) that had no record on
  // trading days of [start, end] on which its sessions lie, naming the first few such days (or
  // the whole window). Once per run, after report().
  void reportDaysWithoutData(const qn::timeval_t& start, const qn::timeval_t& end);

  // How many watches have started.
  size_t watches() const { return entries_.size(); }
  // Forgets the last watches, from the n-th on, whose readers are gone: a reader that never joined
  // the replay (refused by Init) has no days to name. A watch still counting stays.
  void forgetFrom(size_t n);

 private:
  friend class SessionWatch;
  struct Entry {
    std::string label;
    qn::instrument_t instrument;
    std::shared_ptr<TradingTimeManager> tradingTime;
    uint64_t records = 0;
    uint64_t outside = 0;
    qn::timeval_t firstOutside;
    SessionWatch* live = nullptr;  // the watch still counting, if any
    // The trading days (day keys) on which the reader gave a record, one entry per change of
    // the day in progress: ascending but for records out of order around 19:00.
    std::vector<unsigned> days;
  };
  std::vector<Entry> entries_;
  // The days not named in a line of their own (fewer than 1 in SessionWatch::kDayShare records
  // outside), for the run's one line: their counts and the first of them.
  uint64_t fewOutside_ = 0;
  uint64_t fewRecords_ = 0;
  uint64_t fewDays_ = 0;
  std::string fewFirstLabel_;
  unsigned fewFirstDay_ = 0;
  qn::timeval_t fewFirstTime_;
};

}  // namespace backtest
}  // namespace qn
