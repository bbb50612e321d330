#include "backtest/KlineMessageGenerator.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "QNBasic/QNLog.h"
#include "backtest/ActiveContractManager.h"
#include "backtest/UnifiedMessageConverters.h"

namespace qn {
namespace backtest {

namespace {

int64_t pack(int32_t index, int32_t status) {
  return (static_cast<int64_t>(status) << 32) | static_cast<int64_t>(static_cast<uint32_t>(index));
}

bool same(double a, double b) { return std::fabs(a - b) < 1e-6; }

}  // namespace

void KlineMessageGenerator::startsChanged() {
  for (size_t i = 0; i < kKeptStarts; ++i) keepStart(i);
}

// The kept starts move up by k; only those behind them are read from the day's starts.
void KlineMessageGenerator::startsAdvanced(size_t k) {
  const size_t moved = k < kKeptStarts ? kKeptStarts - k : 0;
  for (size_t i = 0; i < moved; ++i) first_[i] = first_[i + k];
  for (size_t i = moved; i < kKeptStarts; ++i) keepStart(i);
}

void KlineMessageGenerator::keepStart(size_t i) {
  Start& kept = first_[i];
  kept = Start();
  if (i >= startsLeft()) return;
  const timeval_t& start = barStarts_[startsHead_ + i];
  kept.present = true;
  kept.normal = normalised(start);
  kept.fits = period > 0 && start.sec <= INT32_MAX - period;
  if (kept.normal) kept.ns = nanos(start);
}

void KlineMessageGenerator::clearBarStarts() {
  barStarts_.clear();
  startsHead_ = 0;
  startsChanged();
}

KlineMessageGenerator::KlineMessageGenerator(const instrument_t& instrument, int period, ChinaInstrParser& parser)
    : instrument(instrument),
      period(period),
      parser(parser),
      continuous_(ActiveContractManager::isContinuous(instrument)) {
  bar.hdr = message_hdr_t(0, instrument.sym, MSG_DATA_KLINE, timeval_t::now(), sizeof(msg_data_kline), 0);
  resetBar();
}

void KlineMessageGenerator::resetBar() {
  bar.body = msg_data_kline();
  bar.body.instr = instrument;
  bar.hdr.symbol = instrument.sym;
  FieldMapperBase::instrToExchStr(bar.body.instr_str, instrument, parser);
  bar.body.period = period;
}

KlineMessageGenerator::~KlineMessageGenerator() { reportDiscarded(); }

void KlineMessageGenerator::reportDiscarded() {
  if (discarded_ > 1) {
    QN_LOG_ERROR("bar builder " << instrument << " period " << period << " on trading day "
                 << bar.body.trading_day.str() << " discarded " << discarded_
                 << " records earlier than the record before them");
  }
  discarded_ = 0;
  if (totalsBack_ > 0) {
    QN_LOG_ERROR("bar builder " << instrument << " period " << period << " on trading day "
                 << bar.body.trading_day.str() << " ignored the totals of " << totalsBack_
                 << (totalsBack_ == 1 ? " record whose volume is" : " records whose volume is")
                 << " below the total of the bar before");
  }
  totalsBack_ = 0;
}

void KlineMessageGenerator::initForTradingDay(const date_t& tradingDay, const std::deque<timeval_t>& starts) {
  reportDiscarded();
  resetBar();
  bar.body.trading_day = tradingDay.strftime("%Y%m%d").c_str();  // eight characters, no terminator
  tradingDay_ = tradingDay;
  barStarts_.assign(starts.begin(), starts.end());
  startsHead_ = 0;
  startsChanged();
  lastTickTime = timeval_t::earliest;
  ownLast_ = timeval_t::earliest;
  lastEmittedBob = timeval_t::earliest;
  totalsFromFirstRecord = false;
}

// Every bar builder classifies every raw record of its type, so the record inside the current
// bar is answered in plain integer nanoseconds. Only normalised times (as the exchanges and the
// calendar give them) take that way; any other time, and every bar change, goes the general way.
int64_t KlineMessageGenerator::getPeriodIdx(const timeval_t& t) {
  if (normalised(t) && normalised(lastTickTime)) {
    const int64_t tNs = nanos(t);
    if (tNs >= nanos(lastTickTime)) return classifyInOrder(t, tNs);
  }
  return getPeriodIdxGeneral(t);
}

// t is normalised and not earlier than the last record time; tNs is nanos(t).
inline int64_t KlineMessageGenerator::classifyInOrder(const timeval_t& t, int64_t tNs) {
  const Start& front = first_[0];
  const Start& second = first_[1];
  const Start& third = first_[2];
  if (front.present && front.normal && front.fits) {
    if (tNs < front.ns) {
      lastTickTime = t;
      return pack(0, PERIOD_RUNNING);
    }
    if (!second.present || (second.normal && tNs < second.ns)) {
      lastTickTime = t;
      if (!second.present || tNs - front.ns < kBarGapNs) {
        return pack(0, front.ns + int64_t(period) * kNanosPerSec <= tNs ? PERIOD_COMPLETE : PERIOD_RUNNING);
      }
      return pack(1, PERIOD_RUNNING);
    }
    // Into the next bar: the second start is the last one not later than the record.
    if (second.normal && second.fits && tNs >= second.ns) {
      if (!third.present || (third.normal && tNs < third.ns)) {
        lastTickTime = t;
        if (!third.present || tNs - second.ns < kBarGapNs) {
          return pack(1, second.ns + int64_t(period) * kNanosPerSec <= tNs ? PERIOD_COMPLETE : PERIOD_RUNNING);
        }
        return pack(2, PERIOD_RUNNING);
      }
    }
  }
  return getPeriodIdxGeneral(t);
}

int64_t KlineMessageGenerator::getPeriodIdxGeneral(const timeval_t& t) {
  if (t < lastTickTime) {
    discard(t, lastTickTime);
    return pack(-1, PERIOD_DISCARDED);
  }
  lastTickTime = t;
  if (startsLeft() == 0) return pack(-1, PERIOD_RUNNING);
  if (t < frontStart()) return pack(0, PERIOD_RUNNING);

  // j: the last bar start not later than t.
  const auto first = barStarts_.begin() + static_cast<std::ptrdiff_t>(startsHead_);
  const auto after = std::upper_bound(first, barStarts_.end(), t);
  const int32_t j = static_cast<int32_t>(after - first) - 1;
  const timeval_t& start = first[j];
  const bool last = after == barStarts_.end();
  // A record after a break (lunch, night) still closes the bar before it while it comes less
  // than barGapLimit after that bar's start; a later one is the pre-open of the next session.
  if (last || t - start < barGapLimit) {
    return pack(j, start + timeval_t(period) <= t ? PERIOD_COMPLETE : PERIOD_RUNNING);
  }
  return pack(j + 1, PERIOD_RUNNING);
}

// Said once per trading day; the rest are counted (a data file out of order would otherwise write
// a line per record and per bar builder).
void KlineMessageGenerator::discard(const timeval_t& t, const timeval_t& last) {
  if (discarded_++ == 0) {
    QN_LOG_ERROR("exchTime: " << t << " is less than lastTickTime: " << last << ", discard the msg");
  }
}

void KlineMessageGenerator::processMarketData(const EmitFn& emit, const instrument_t& instr, const timeval_t& t,
                                              double price, unsigned long volume, double turnover,
                                              unsigned long openInterest) {
  if (instr == instrument) {
    // Out of order is judged against the instrument's own records only: another instrument's
    // time a little ahead (or damaged) must not cost this one its records.
    if (t < ownLast_) {
      discard(t, ownLast_);
      return;
    }
    ownLast_ = t;
    apply(getPeriodIdx(t < lastTickTime ? lastTickTime : t), emit, true, false, price, volume, turnover,
          openInterest);
    return;
  }
  if (t < lastTickTime) return;  // closes nothing that is not closed already
  apply(getPeriodIdx(t), emit, false, endsBarOf(instr), price, volume, turnover, openInterest);
}

void KlineMessageGenerator::processInOrder(const EmitFn& emit, const KlineRecord& r, const timeval_t& t,
                                           int64_t tNs) {
  apply(classifyInOrder(t, tNs), emit, false, endsBarOf(r.instr), r.price, r.volume, r.turnover, r.openInterest);
}

// processMarketData's own-instrument way with what the caller checked left out: r.time is not
// earlier than lastTickTime, so it is classified as it stands.
void KlineMessageGenerator::processOwnInOrder(const EmitFn& emit, const KlineRecord& r, int64_t tNs) {
  if (r.time < ownLast_) {
    discard(r.time, ownLast_);
    return;
  }
  ownLast_ = r.time;
  apply(classifyInOrder(r.time, tNs), emit, true, false, r.price, r.volume, r.turnover, r.openInterest);
}

inline void KlineMessageGenerator::apply(int64_t packed, const EmitFn& emit, bool ours, bool ends, double price,
                                         unsigned long volume, double turnover, unsigned long openInterest) {
  const int32_t k = indexOf(packed);
  if (k < 0) return;  // discarded, or no bar today
  const bool complete = statusOf(packed) == PERIOD_COMPLETE;

  if (k > 0) {
    passStarts(emit, static_cast<size_t>(k));
    if (ours) updateOneKlineMsg(emit, price, volume, turnover, openInterest, frontStart(), complete);
    return;
  }
  if (ours) {
    updateOneKlineMsg(emit, price, volume, turnover, openInterest, frontStart(), complete);
  } else if (complete && ends && lastEmittedBob != bar.body.bob) {
    if (emit) emit(bar);
    lastEmittedBob = bar.body.bob;
  }
}

// The record lies beyond k bar starts: each passed bar is closed with its own last values, so a
// bar without any record of the instrument comes out flat at the previous close.
void KlineMessageGenerator::passStarts(const EmitFn& emit, size_t k) {
  for (size_t i = 0; i < k; ++i) {
    updateOneKlineMsg(emit, bar.body.close, static_cast<unsigned long>(bar.body.volume), bar.body.turnover,
                      static_cast<unsigned long>(bar.body.open_interest), frontStart(), true);
    ++startsHead_;
  }
  startsAdvanced(k);
}

void KlineMessageGenerator::closeReached(const EmitFn& emit, const timeval_t& now) {
  if (startsLeft() == 0) return;
  // The instrument's own record may have reached the bar with nothing new for it.
  const timeval_t& reached = lastTickTime < ownLast_ ? ownLast_ : lastTickTime;
  const timeval_t length(period);
  // The bars that have ended by now, all but the day's last start, which stays the front.
  size_t k = 0;
  while (startsLeft() - k > 1 && !(now < barStarts_[startsHead_ + k] + length)) ++k;
  if (k > 0) passStarts(emit, k);
  const timeval_t& front = frontStart();
  const bool ownRecord = bar.body.bob == front;
  if (lastEmittedBob == front || !(ownRecord || !(reached < front) || !(now < front + length))) return;
  updateOneKlineMsg(emit, bar.body.close, static_cast<unsigned long>(bar.body.volume), bar.body.turnover,
                    static_cast<unsigned long>(bar.body.open_interest), front, true);
}

void KlineMessageGenerator::updateOneKlineMsg(const EmitFn& emit, double price, unsigned long volume,
                                              double turnover, unsigned long openInterest, const timeval_t& barStart,
                                              bool flush) {
  msg_data_kline& b = bar.body;
  if (totalsFromFirstRecord && volume != 0) {
    // What the day traded before the builder started belongs to no bar of its own.
    totalsFromFirstRecord = false;
    b.volume = static_cast<int64_t>(volume);
    b.turnover = turnover;
    b.open_interest = static_cast<int64_t>(openInterest);
  }
  const bool nothingNew = volume == 0 || (same(static_cast<double>(volume), static_cast<double>(b.volume)) &&
                                          same(price, b.close));
  if (nothingNew && !flush) return;

  int64_t vol = static_cast<int64_t>(volume);
  // The day's volume never falls below what the bar opened with (the last totals of the bar
  // before): a record that says so (another day's data, a damaged field) keeps the totals where
  // they are, so that no bar carries a negative increment, and the next sound record brings
  // whatever it missed. Within the bar the totals follow the records as they come. A volume of
  // 0 reports no totals at all: it keeps them where they are too, also in the bar that opened
  // the day's totals, and is not counted.
  const bool newBar = b.bob == timeval_t::earliest || b.bob != barStart;
  if (volume == 0) {
    vol = b.volume;
    turnover = b.turnover;
  } else if (vol < (newBar ? b.volume : b.volume - b.delta_volume)) {
    ++totalsBack_;
    vol = b.volume;
    turnover = b.turnover;
  }
  const int64_t oi = static_cast<int64_t>(openInterest);
  if (newBar) {
    b.bob = barStart;
    b.eob = barStart + timeval_t(period);
    b.open = b.high = b.low = price;
    b.delta_volume = vol - b.volume;
    b.delta_turnover = turnover - b.turnover;
    b.delta_open_interest = 0;
    b.vwap = 0;
  } else {
    if (nothingNew && b.bob == lastEmittedBob) return;
    b.high = std::max(b.high, price);
    b.low = std::min(b.low, price);
    b.delta_volume += vol - b.volume;
    b.delta_open_interest += oi - b.open_interest;
    b.delta_turnover += turnover - b.turnover;
    b.vwap = (b.delta_volume >= 1 && multiplier >= 1)
                 ? b.delta_turnover / static_cast<double>(b.delta_volume) / multiplier
                 : 0;
  }
  b.close = price;
  b.volume = vol;
  b.open_interest = oi;
  b.turnover = turnover;

  if (flush && b.bob != lastEmittedBob) {
    if (emit) emit(bar);
    lastEmittedBob = b.bob;
  }
}

}  // namespace backtest
}  // namespace qn
