#include "backtest/SessionWatch.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "QNBasic/QNDate.h"
#include "QNBasic/QNLog.h"
#include "backtest/ReferenceData.h"
#include "backtest/TimePolicy.h"

namespace qn {
namespace backtest {

namespace {

// A time as the merge orders it (mergeKeyOf).
int64_t keyOf(const qn::timeval_t& t) { return timepolicy::timeKeyOf(t); }

int64_t seconds(int64_t s) { return s * timepolicy::kKeySecond; }

std::string localText(const qn::timeval_t& t) { return t.strftime("%Y-%m-%d %H:%M:%S.") + t.microSecStr(); }

std::string dayText(unsigned day) {
  char text[16];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u", day / 10000, day / 100 % 100, day % 100);
  return text;
}

// What most records outside the sessions suggest: times 8 hours off (a time zone mistaken when
// the data was written) fall inside the sessions once moved back.
std::string likelyCause(const TradingTimeManager& tradingTime, const qn::instrument_t& instrument,
                        const qn::timeval_t& first) {
  constexpr int kZoneOffset = 8 * 3600;
  if (first.sec > kZoneOffset && tradingTime.isTradingTime(instrument, first - qn::timeval_t(kZoneOffset))) {
    return "likely cause: the data's time zone; 8 hours earlier they lie inside the sessions, as Asia/Shanghai "
           "clock times written as UTC would (write the day files with TZ=Asia/Shanghai)";
  }
  if (tradingTime.isTradingTime(instrument, first + qn::timeval_t(kZoneOffset))) {
    return "likely cause: the data's time zone; 8 hours later they lie inside the sessions, as UTC clock times "
           "written as Asia/Shanghai times would (write the day files with TZ=Asia/Shanghai)";
  }
  return "likely cause: the data's time zone (times are read as Asia/Shanghai local time) or sessions of the "
         "reference data that do not match the data";
}

}  // namespace

SessionWatch::SessionWatch(std::shared_ptr<TradingTimeManager> tradingTime, const qn::instrument_t& instrument,
                           std::string label, std::shared_ptr<SessionWatchTally> tally) {
  start(std::move(tradingTime), instrument, std::move(label), std::move(tally));
}

void SessionWatch::start(std::shared_ptr<TradingTimeManager> tradingTime, const qn::instrument_t& instrument,
                         std::string label, std::shared_ptr<SessionWatchTally> tally) {
  if (lookup_ || !tally) return;
  from_ = 1;
  to_ = 0;
  lookup_ = new Lookup{std::move(tradingTime), instrument, tally->entries_.size(), std::move(tally), {}, {}, 1, 0,
                       0, 0, qn::timeval_t()};
  SessionWatchTally::Entry e;
  e.label = std::move(label);
  e.instrument = instrument;
  e.tradingTime = lookup_->tradingTime;
  e.live = this;
  lookup_->tally->entries_.push_back(std::move(e));
}

SessionWatch::~SessionWatch() {
  if (!lookup_) return;
  SessionWatchTally::Entry& e = lookup_->tally->entries_[lookup_->entry];
  if (e.live == this) e.live = nullptr;
  delete lookup_;
}

void SessionWatch::finish() {
  if (!lookup_) return;
  SessionWatchTally::Entry& e = lookup_->tally->entries_[lookup_->entry];
  if (dayOutside_ != 0) {
    if (uint64_t(dayOutside_) * kDayShare >= dayRecords_) {
      QN_LOG_INFO("market data of " << e.label << " outside its trading sessions on trading day "
                                    << dayText(lookup_->day) << ": " << dayOutside_ << " of " << dayRecords_
                                    << " records, the first at " << localText(lookup_->firstOutside));
    } else {
      // Sound recordings hold a few such records every day (the snapshots a stock exchange sends
      // before its opening auction and through the lunch break, a futures exchange's settlement
      // ticks after the close): counted for the run's one line, not named day by day.
      SessionWatchTally& t = *lookup_->tally;
      if (t.fewOutside_ == 0) {
        t.fewFirstLabel_ = e.label;
        t.fewFirstDay_ = lookup_->day;
        t.fewFirstTime_ = lookup_->firstOutside;
      }
      t.fewOutside_ += dayOutside_;
      t.fewRecords_ += dayRecords_;
      ++t.fewDays_;
    }
    if (e.outside == 0) e.firstOutside = lookup_->firstOutside;
  }
  e.records += dayRecords_;
  e.outside += dayOutside_;
  dayRecords_ = 0;
  dayOutside_ = 0;
}

void SessionWatch::move(const char* record, int64_t key) {
  const qn::timeval_t t = reinterpret_cast<const message_hdr_t*>(record)->time_sent;
  Lookup& l = *lookup_;
  if (!l.tradingTime) {
    from_ = INT64_MIN;
    to_ = INT64_MAX;
    outsideStep_ = 0;
    ++dayRecords_;
    return;
  }
  // The trading day of a time is its own calendar day up to 19:00:00 (to the whole second) and
  // the next trading day after it: a span never crosses either bound. The calendar and the
  // sessions are asked once per such part of a day, not at every session or gap: sparse data
  // leaves a handful of records between two lookups, and the local-time conversions they need
  // would otherwise cost more than the records.
  if (key < l.partFrom || key > l.partTo) {
    const qn::date_t date(t, qn::date_t::LOCAL);
    const qn::timeval_t midnight = date.getMidnight();
    const int64_t evening = timepolicy::eveningKey(midnight.sec);
    if (key <= evening) {
      l.partFrom = keyOf(midnight);
      l.partTo = evening;
    } else {
      l.partFrom = evening + 1;
      l.partTo = keyOf(date.nextDay().getMidnight()) - 1;
    }
    l.partDay = dayKey(l.tradingTime->getTradingDay(t));
    l.tradingTime->sessionsAround(l.instrument, t, l.sessions);
    const int64_t margin = seconds(kMarginSeconds);
    l.spans.clear();
    for (const auto& session : l.sessions) {
      l.spans.emplace_back(keyOf(session.first) - margin, keyOf(session.second) + margin);
    }
  }
  // A record out of time order that belongs to an earlier trading day is counted with the day
  // in progress: one line per trading day, however the records around 19:00 are ordered.
  if (l.partDay > l.day) {
    finish();
    l.day = l.partDay;
    l.tally->entries_[l.entry].days.push_back(l.day);
  }

  int64_t from = l.partFrom;
  int64_t to = l.partTo;
  bool inside = false;
  for (const auto& span : l.spans) {
    if (key >= span.first && key <= span.second) {
      inside = true;
      from = std::max(from, span.first);
      to = std::min(to, span.second);
      break;
    }
    if (span.second < key) from = std::max(from, span.second + 1);
    if (span.first > key) to = std::min(to, span.first - 1);
  }
  from_ = from;
  to_ = to;
  outsideStep_ = inside ? 0 : 1;
  ++dayRecords_;
  if (!inside && dayOutside_++ == 0) l.firstOutside = t;
}

void SessionWatchTally::report() {
  for (Entry& e : entries_) {
    if (e.live != nullptr) e.live->finish();
  }
  for (Entry& e : entries_) {
    if (e.records == 0 || e.outside * 2 <= e.records) continue;
    QN_LOG_ERROR("most market data of " << e.label << " lay outside its trading sessions: " << e.outside << " of "
                                        << e.records << " records, the first at " << localText(e.firstOutside)
                                        << "; " << likelyCause(*e.tradingTime, e.instrument, e.firstOutside));
    e.records = 0;
    e.outside = 0;
  }
  if (fewOutside_ != 0) {
    QN_LOG_INFO("market data outside the trading sessions in small numbers, not named day by day: "
                << fewOutside_ << " of " << fewRecords_ << " records on " << fewDays_
                << " instrument trading day(s) where fewer than 1 in " << SessionWatch::kDayShare
                << " records lay outside, the first of " << fewFirstLabel_ << " on trading day "
                << dayText(fewFirstDay_) << " at " << localText(fewFirstTime_)
                << " (sound recordings hold such records: quotes before the opening auction, in the lunch break, "
                   "settlement ticks after the close)");
    fewOutside_ = 0;
    fewRecords_ = 0;
    fewDays_ = 0;
  }
}

void SessionWatchTally::forgetFrom(size_t n) {
  while (entries_.size() > n && entries_.back().live == nullptr) entries_.pop_back();
}

void SessionWatchTally::reportDaysWithoutData(const qn::timeval_t& start, const qn::timeval_t& end) {
  // Named in a line before the rest is only counted.
  constexpr size_t kNamedDays = 3;
  if (!(start < end)) return;
  for (Entry& e : entries_) {
    if (!e.tradingTime) continue;
    const TradingTimeManager& tradingTime = *e.tradingTime;
    std::vector<unsigned> seen = e.days;
    std::sort(seen.begin(), seen.end());
    // The unseen trading days whose sessions of the instrument overlap the window: a window that
    // starts or ends between two sessions asks for no record of the day beyond it. Only days
    // without a record ask for the sessions, so a sound run asks none.
    const unsigned last = tradingTime.lastWindowDayKey(end);
    std::vector<unsigned> missing;
    for (qn::date_t d(qn::date_t(start, qn::date_t::LOCAL).getMidnight(), qn::date_t::LOCAL); dayKey(d) <= last;
         d = d.nextDay()) {
      if (std::binary_search(seen.begin(), seen.end(), dayKey(d)) || !tradingTime.isTradingDay(d)) continue;
      const qn::timeval_t open = tradingTime.getTradingTime(d, e.instrument, MT_OPEN);
      const qn::timeval_t close = tradingTime.getTradingTime(d, e.instrument, MT_CLOSE);
      if (open == qn::timeval_t::earliest || close == qn::timeval_t::earliest) continue;
      if (!(open < end) || !(start < close)) continue;
      missing.push_back(dayKey(d));
    }
    if (missing.empty()) continue;
    std::string days;
    if (seen.empty()) {
      days = "in the whole window (" + std::to_string(missing.size()) + " trading day(s))";
    } else {
      days = missing.size() == 1 ? "on trading day " : "on trading days ";
      const size_t named = missing.size() <= kNamedDays + 1 ? missing.size() : kNamedDays;
      for (size_t i = 0; i < named; ++i) {
        if (i != 0) days += i + 1 == missing.size() ? " and " : ", ";
        days += dayText(missing[i]);
      }
      if (named < missing.size()) days += " and " + std::to_string(missing.size() - named) + " more days";
      days += " of the window";
    }
    QN_LOG_ERROR("no market data of " << e.label << " " << days
                                      << ": its bars stay flat there; check the data path, the instrument code "
                                         "and the window");
  }
}

}  // namespace backtest
}  // namespace qn
