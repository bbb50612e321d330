#include "backtest/FileOrderStreamGenerator.h"

#include <algorithm>
#include <utility>

#include "backtest/ReferenceData.h"

namespace qn {
namespace backtest {

namespace {

// Time since local midnight of the time's own day.
timeval_t timeOfDay(const timeval_t& t) {
  return t - qn::date_t(t, qn::date_t::LOCAL).getMidnight();
}

}  // namespace

FixedTimeFileOrderStream::FixedTimeFileOrderStream(
    std::shared_ptr<UserOrdersPreprocessor> preprocessor_, FileOrderList orders_)
    : preprocessor(std::move(preprocessor_)), orders(std::move(orders_)) {
  // Stable, so that orders of the same moment go out in the order of the file.
  std::stable_sort(orders.begin(), orders.end(), [](const FileOrderPtr& a, const FileOrderPtr& b) {
    return a->hdr.time_sent < b->hdr.time_sent;
  });
}

const char* FixedTimeFileOrderStream::next() {
  while (nextIndex < orders.size()) {
    // The configured order stays as read; the admission writes into the stream's own copy.
    message = *orders[nextIndex++];
    if (preprocessor->handleOrderFromFile(message)) return reinterpret_cast<const char*>(&message);
  }
  return nullptr;
}

RepeatedTimeFileOrderStream::RepeatedTimeFileOrderStream(
    const std::shared_ptr<HistMStreamManager>& manager,
    std::shared_ptr<UserOrdersPreprocessor> preprocessor_, const qn::instrument_t& instrument_,
    FileOrderList orders_)
    : preprocessor(std::move(preprocessor_)),
      startTime(manager->startTime),
      endTime(manager->endTime),
      instrument(instrument_),
      currentDate(qn::date_t(manager->startTime, qn::date_t::LOCAL).getMidnight(),
                  qn::date_t::LOCAL),
      orders(std::move(orders_)) {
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
    // On the first and the last day a time of day outside the window is not sent.
    if (message.hdr.time_sent < startTime || endTime < message.hdr.time_sent) continue;
    if (preprocessor->handleOrderFromFile(message)) return reinterpret_cast<const char*>(&message);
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
                                        const std::map<qn::instrument_t, FileOrderList>& repeated) {
  DFStreamMplex& merge = *manager->mplex;
  if (!fixed.empty()) {
    merge.add(std::make_shared<FixedTimeFileOrderStream>(preprocessor, fixed), merge.streamCounter++);
  }
  for (const auto& entry : repeated) {
    merge.add(std::make_shared<RepeatedTimeFileOrderStream>(manager, preprocessor, entry.first,
                                                            entry.second),
              merge.streamCounter++);
  }
}

}  // namespace backtest
}  // namespace qn
