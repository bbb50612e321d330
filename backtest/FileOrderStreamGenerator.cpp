#include "backtest/FileOrderStreamGenerator.h"

#include <algorithm>
#include <utility>

#include "QNBasic/QNLog.h"
#include "backtest/ReferenceData.h"

namespace qn {
namespace backtest {

namespace {

// Time since local midnight of the time's own day.
timeval_t timeOfDay(const timeval_t& t) {
  return t - qn::date_t(t, qn::date_t::LOCAL).getMidnight();
}

// "orders[3] (cu2402.SHFE at 12:00:00)", or the internal name and time of an order no file wrote.
std::string writtenAs(const WrittenOrders* written, const FileOrderMsg& order) {
  if (written != nullptr) {
    auto it = written->find(&order);
    if (it != written->end()) return it->second;
  }
  return "(" + order.body.instr.toString() + " at " + order.hdr.time_sent.strftime("%Y-%m-%d %H:%M:%S") + ")";
}

// The line of a configured order the admission refused outside trading time, at `at` (its send
// time on that day plus the order delay).
void logSkipped(const WrittenOrders* written, const FileOrderMsg& order, OffTradingTime why, const timeval_t& at,
                bool repeated) {
  const std::string when = at.strftime("%Y-%m-%d %H:%M:%S.") + at.microSecStr();
  if (repeated) {
    QN_LOG_ERROR("configured order " << writtenAs(written, order) << " not sent on " << at.strftime("%Y-%m-%d")
                                     << ": " << offTradingTimeText(why) << " at " << when
                                     << "; later trading days that skip it for this reason are not logged");
  } else {
    QN_LOG_ERROR("configured order " << writtenAs(written, order) << " not sent: " << offTradingTimeText(why)
                                     << " at " << when);
  }
}

// Whether an order sent at `sent` reaches the replay only after `end`, once the order delay is
// added: the replay takes nothing dated after its end, so neither the order's fills nor its
// status changes could ever be delivered.
bool arrivesAfter(const timeval_t& sent, const timeval_t& delay, const timeval_t& end) {
  return end < sent || end - sent < delay;
}

}  // namespace

FixedTimeFileOrderStream::FixedTimeFileOrderStream(
    std::shared_ptr<UserOrdersPreprocessor> preprocessor_, FileOrderList orders_,
    std::shared_ptr<const WrittenOrders> written_, const timeval_t& endTime_)
    : preprocessor(std::move(preprocessor_)),
      orders(std::move(orders_)),
      written(std::move(written_)),
      endTime(endTime_) {
  // Stable, so that orders of the same moment go out in the order of the file.
  std::stable_sort(orders.begin(), orders.end(), [](const FileOrderPtr& a, const FileOrderPtr& b) {
    return a->hdr.time_sent < b->hdr.time_sent;
  });
}

const char* FixedTimeFileOrderStream::next() {
  while (nextIndex < orders.size()) {
    // The configured order stays as read; the admission writes into the stream's own copy.
    const FileOrderMsg& order = *orders[nextIndex++];
    message = order;
    const timeval_t& delay = preprocessor->delay();
    // One the delay would carry past the last representable time is the admission's to refuse.
    const bool representable = !(timeval_t::latest - delay < order.hdr.time_sent);
    if (representable && arrivesAfter(order.hdr.time_sent, delay, endTime)) {
      const timeval_t at = order.hdr.time_sent + delay;
      QN_LOG_ERROR("configured order " << writtenAs(written.get(), order) << " not sent: it would arrive at "
                                       << at.strftime("%Y-%m-%d %H:%M:%S.") << at.microSecStr()
                                       << " (its send time plus order_delay), after the run's end "
                                       << endTime.strftime("%Y-%m-%d %H:%M:%S"));
      continue;
    }
    if (preprocessor->handleOrderFromFile(message)) return reinterpret_cast<const char*>(&message);
    const OffTradingTime why = preprocessor->lastRefusal();
    if (why != OffTradingTime::kNone) logSkipped(written.get(), order, why, message.hdr.time_sent, false);
  }
  return nullptr;
}

RepeatedTimeFileOrderStream::RepeatedTimeFileOrderStream(
    const std::shared_ptr<HistMStreamManager>& manager,
    std::shared_ptr<UserOrdersPreprocessor> preprocessor_, const qn::instrument_t& instrument_,
    FileOrderList orders_, std::shared_ptr<const WrittenOrders> written_)
    : preprocessor(std::move(preprocessor_)),
      startTime(manager->startTime),
      endTime(manager->endTime),
      instrument(instrument_),
      currentDate(qn::date_t(manager->startTime, qn::date_t::LOCAL).getMidnight(),
                  qn::date_t::LOCAL),
      orders(std::move(orders_)),
      written(std::move(written_)) {
  // By time of day, so that each day's orders go out in time order; stable, so that orders of
  // the same moment keep the order of the file.
  std::stable_sort(orders.begin(), orders.end(), [](const FileOrderPtr& a, const FileOrderPtr& b) {
    return timeOfDay(a->hdr.time_sent) < timeOfDay(b->hdr.time_sent);
  });
}

const char* RepeatedTimeFileOrderStream::next() {
  const unsigned lastDay = dayKey(qn::date_t(endTime, qn::date_t::LOCAL));
  while (dayKey(currentDate) <= lastDay) {
    if (nextIndex >= orders.size()) {
      currentDate = currentDate.nextDay();
      nextIndex = 0;
      continue;
    }
    const FileOrderMsg& order = *orders[nextIndex++];
    message = order;
    message.hdr.time_sent = currentDate.getMidnight() + timeOfDay(order.hdr.time_sent);
    // On the first and the last day a time of day outside the window is not sent, nor one that
    // the order delay carries past the window's end.
    if (message.hdr.time_sent < startTime || arrivesAfter(message.hdr.time_sent, preprocessor->delay(), endTime)) {
      continue;
    }
    if (preprocessor->handleOrderFromFile(message)) return reinterpret_cast<const char*>(&message);
    const OffTradingTime why = preprocessor->lastRefusal();
    if (why == OffTradingTime::kNone) continue;
    // A day without trading skips every repeated order, as the user expects.
    if (why == OffTradingTime::kOutsideSessions && !preprocessor->isTradingDay(currentDate)) continue;
    if (told.emplace(&order, why).second) logSkipped(written.get(), order, why, message.hdr.time_sent, true);
  }
  return nullptr;
}

bool RepeatedTimeFileOrderStream::advance() {
  if (nextIndex >= orders.size()) return false;
  return dayKey(currentDate) <= dayKey(qn::date_t(endTime, qn::date_t::LOCAL));
}

void FileOrderStreamGenerator::generate(const std::shared_ptr<HistMStreamManager>& manager,
                                        const std::shared_ptr<UserOrdersPreprocessor>& preprocessor,
                                        const FileOrderList& fixed,
                                        const std::map<qn::instrument_t, FileOrderList>& repeated,
                                        const WrittenOrders& written) {
  DFStreamMplex& merge = *manager->mplex;
  auto names = std::make_shared<const WrittenOrders>(written);
  if (!fixed.empty()) {
    merge.add(std::make_shared<FixedTimeFileOrderStream>(preprocessor, fixed, names, manager->endTime));
  }
  for (const auto& entry : repeated) {
    merge.add(std::make_shared<RepeatedTimeFileOrderStream>(manager, preprocessor, entry.first,
                                                            entry.second, names));
  }
}

}  // namespace backtest
}  // namespace qn
