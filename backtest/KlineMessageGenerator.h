// The bar (K-line) builder of one instrument and period. It walks through the bar start times of
// a trading day, driven by the exchange times of the raw records of its message type (of every
// instrument), and hands each finished bar to the caller's emit function. It owns the bar being
// built and borrows the exchange-code parser.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "QNBasic/QNChinaInstrId.h"
#include "QNBasic/QNDate.h"
#include "QNBasic/QNInstrument.h"
#include "QNBasic/QNMessage.h"
#include "QNBasic/QNTime.h"
#include "backtest/backtest_autogen.h"

namespace qn {
namespace backtest {

// What a bar builder reads from one raw record.
struct KlineRecord {
  instrument_t instr;
  timeval_t time;      // the exchange's
  timeval_t received;  // the header's: the replay clock at the record's delivery
  double price = 0;
  unsigned long volume = 0;
  double turnover = 0;
  unsigned long openInterest = 0;
};

class KlineMessageGenerator {
 public:
  typedef common::CompactMsg<msg_data_kline> Bar;
  typedef std::function<void(Bar&)> EmitFn;

  // Status of a record time in the high half of getPeriodIdx's result.
  enum PeriodStatus : int32_t { PERIOD_DISCARDED = 0, PERIOD_RUNNING = 1, PERIOD_COMPLETE = 2 };

  KlineMessageGenerator(const instrument_t& instrument, int period, ChinaInstrParser& parser);
  // Logs the count of the day's discarded records, as the next day's start would.
  ~KlineMessageGenerator();

  // Starts a trading day: an empty bar stamped with the day, the day's bar starts (ascending),
  // no record seen yet. The header's time_sent is left alone.
  void initForTradingDay(const date_t& tradingDay, const std::deque<timeval_t>& starts);

  // Classifies a record time: bar index (signed 32-bit, -1 for none) in the low half, status in
  // the high half. A time earlier than the last accepted one is logged and discarded.
  int64_t getPeriodIdx(const timeval_t& t);

  // Record times in integer nanoseconds, as getPeriodIdx and the bar router both read them: only
  // times in canonical form order and subtract there as timeval_t itself does.
  static bool normalised(const timeval_t& t) { return t.usec < 1000000 && t.nsec < 1000; }
  static int64_t nanos(const timeval_t& t) {
    return int64_t(t.sec) * kNanosPerSec + int64_t(t.usec) * 1000 + int64_t(t.nsec);
  }
  static constexpr int64_t kNanosPerSec = 1000000000;
  static constexpr int64_t kNever = INT64_MAX;   // no record changes more than the last record time
  static constexpr int64_t kAlways = INT64_MIN;  // every record may matter
  // The earliest record time (nanoseconds) at which a record of another instrument changes more
  // than the last record time: the end of a bar not emitted yet, the next bar start and the gap
  // limit behind the current bar start. Kept beside getPeriodIdx, which it answers for: a record
  // earlier than this is classified PERIOD_RUNNING in the current bar.
  int64_t wakeTime() const;

  static int32_t indexOf(int64_t packed) { return static_cast<int32_t>(packed & 0xffffffff); }
  static int32_t statusOf(int64_t packed) { return static_cast<int32_t>(packed >> 32); }

  // Takes one raw record: closes the bars it has passed (emitting each) and, when it is a record
  // of this instrument, adds it to its bar; a record at or after its bar's end emits the bar (of
  // another instrument, one that endsBarOf allows).
  // For a record of another instrument t is the time up to which it may close bars (see
  // KlineTimeGuard::closingTime); one earlier than the last record time changes nothing. A record
  // of this instrument is discarded only when it is earlier than the instrument's own last
  // record: one behind another instrument's time goes into the current bar, whose earlier bars
  // are closed already.
  void processMarketData(const EmitFn& emit, const instrument_t& instr, const timeval_t& t, double price,
                         unsigned long volume, double turnover, unsigned long openInterest);

  // The same for a record of another instrument that the caller has put in order (the bar router
  // checks the order once for a whole group of builders): t is normalised, tNs is t in
  // nanoseconds, and lastTickTime is already t.
  void processInOrder(const EmitFn& emit, const KlineRecord& r, const timeval_t& t, int64_t tNs);
  // The same for a record of this instrument: r.time is normalised and not earlier than
  // lastTickTime, tNs is r.time in nanoseconds. Only its own last record can discard it.
  void processOwnInOrder(const EmitFn& emit, const KlineRecord& r, int64_t tNs);

  // The day is over up to `now` (its after-close time, the end of the run): every bar not
  // emitted yet that ends at or before `now` is emitted, flat when the instrument has no record
  // in it (at 0 when it had none all day), as a record at `now` would have closed them; so is the
  // bar the records reached (its instrument's records in it, or the last record time at or after
  // its start). A bar's end otherwise waits for a later record of the type, which may never come:
  // the records after it may be damaged, missing or in no file at all.
  void closeReached(const EmitFn& emit, const timeval_t& now);

  void updateOneKlineMsg(const EmitFn& emit, double price, unsigned long volume, double turnover,
                         unsigned long openInterest, const timeval_t& barStart, bool flush);

  const instrument_t instrument;
  const int period;
  ChinaInstrParser& parser;
  int32_t multiplier = 0;  // contract multiplier of the trading day; 0 when unknown
  Bar bar;
  timeval_t lastEmittedBob = timeval_t::earliest;
  // A record after a break still closes the bar before it while it comes less than this after
  // that bar's start. Whole seconds: the fast paths below read it as kBarGapNs.
  static constexpr int kBarGapSeconds = 7200;
  static constexpr int64_t kBarGapNs = int64_t(kBarGapSeconds) * kNanosPerSec;
  const timeval_t barGapLimit = timeval_t(kBarGapSeconds);
  timeval_t lastTickTime = timeval_t::earliest;
 private:
  // Exchange time of the instrument's last record today; beside lastTickTime, which every record
  // of the instrument reads with it.
  timeval_t ownLast_ = timeval_t::earliest;
  // The instrument is a continuous contract (a main or second contract), whose records are copies.
  const bool continuous_;

 public:
  // Set by a builder that starts after the day began: the first record of the instrument gives
  // the running totals its bar counts from (cleared by it and by initForTradingDay).
  bool totalsFromFirstRecord = false;

  // The bar starts of the day not passed yet; the front is the current bar. A copy, for tests.
  std::deque<timeval_t> barStarts() const {
    return std::deque<timeval_t>(barStarts_.begin() + static_cast<std::ptrdiff_t>(startsHead_), barStarts_.end());
  }
  // No bar is left to build (the calendar has no trading day left).
  void clearBarStarts();
  // The trading day of the bars being built (set by initForTradingDay).
  const date_t& tradingDay() const { return tradingDay_; }

 private:
  // The first three bar starts as the record classification reads them, kept beside the last
  // record time: every record reaches the builders of its instrument and every builder whose
  // wake time it passes (most often into the next bar), and the starts' own storage is a further
  // cache miss away. Renewed whenever the bar starts change.
  struct Start {
    bool present = false;
    bool normal = false;
    bool fits = false;  // start + period is a representable time
    int64_t ns = 0;     // when normal
  };
  static constexpr size_t kKeptStarts = 3;
  void startsChanged();
  void startsAdvanced(size_t k);  // after k starts passed
  // Closes the first k bars (each emitted unless it was, flat when it has no record of the
  // instrument) and moves on to the bar after them.
  void passStarts(const EmitFn& emit, size_t k);
  void keepStart(size_t i);
  int64_t classifyInOrder(const timeval_t& t, int64_t tNs);
  // ours: the record is of the builder's own instrument. ends: a record of another instrument
  // that emits the current bar when it lies at or after the bar's end (endsBarOf).
  void apply(int64_t packed, const EmitFn& emit, bool ours, bool ends, double price, unsigned long volume,
             double turnover, unsigned long openInterest);
  // Whether a record of `other` at or after the end of the current bar emits it while the record
  // still belongs to it (after a session's last bar): not a quote of a continuous contract's own
  // product, whose copy under the continuous contract comes right behind it and belongs to the bar.
  bool endsBarOf(const instrument_t& other) const { return !continuous_ || other.sym != instrument.sym; }

  Start first_[kKeptStarts];  // front, second, third
  // The day's bar starts from startsHead_ on; the passed ones stay in front until the next day,
  // so that a bar end costs no allocation and the next starts lie in the same cache line.
  std::vector<timeval_t> barStarts_;
  size_t startsHead_ = 0;
  size_t startsLeft() const { return barStarts_.size() - startsHead_; }
  const timeval_t& frontStart() const { return barStarts_[startsHead_]; }
  void resetBar();
  // The first record of a day out of time order is logged as it comes; when more follow, one
  // line with their count ends the day. So does the count of records whose totals went back.
  void reportDiscarded();
  unsigned long discarded_ = 0;  // records of the current trading day out of time order
  void discard(const timeval_t& t, const timeval_t& last);
  unsigned long totalsBack_ = 0;  // records of the day whose volume was below their bar's opening
  date_t tradingDay_;
  int64_t getPeriodIdxGeneral(const timeval_t& t);
};

// Asked after every record a builder is handed: kept where the router's call can inline it.
inline int64_t KlineMessageGenerator::wakeTime() const {
  const Start& front = first_[0];
  const Start& second = first_[1];
  if (!front.present) return kNever;
  if (!front.normal || period <= 0) return kAlways;
  int64_t wake = kNever;
  if (lastEmittedBob != bar.body.bob) wake = front.ns + int64_t(period) * kNanosPerSec;
  if (second.present) {
    if (!second.normal) return kAlways;
    wake = std::min(wake, std::min(second.ns, front.ns + kBarGapNs));
  }
  return wake;
}

}  // namespace backtest
}  // namespace qn
