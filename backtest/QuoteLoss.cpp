/*
 * Keeps one loss per symbol, with a later lost() overwriting the earlier one, and answers the
 * header's inline reads by comparing the merge keys of now and of the book's last record with the
 * stored keys.
 */
#include "backtest/QuoteLoss.h"

#include <cstdio>
#include <ctime>
#include <utility>

#include "backtest/TimePolicy.h"

namespace qn {
namespace backtest {

void QuoteLoss::lost(uint32_t symbol, int64_t sinceKey, int64_t dayFromKey, int64_t dayToKey, std::string why) {
  Loss& loss = losses_[symbol];
  loss.sinceKey = sinceKey;
  loss.dayFromKey = dayFromKey;
  loss.dayToKey = dayToKey;
  loss.why = std::move(why);
}

const QuoteLoss::Loss* QuoteLoss::find(uint32_t symbol, const qn::timeval_t& lastRecord,
                                       const qn::timeval_t& now) const {
  const auto it = losses_.find(symbol);
  if (it == losses_.end()) return nullptr;
  const Loss& loss = it->second;
  if (loss.sinceKey == timepolicy::kNoRecord) return nullptr;
  // A loss that now has not reached yet, or one that a later record of the book already moved
  // past, is not returned.
  if (timepolicy::timeKeyOf(now) < loss.sinceKey || timepolicy::timeKeyOf(lastRecord) > loss.sinceKey) {
    return nullptr;
  }
  return &loss;
}

const QuoteLoss::Loss* QuoteLoss::findOfDay(uint32_t symbol, const qn::timeval_t& now) const {
  const auto it = losses_.find(symbol);
  if (it == losses_.end()) return nullptr;
  const Loss& loss = it->second;
  const int64_t key = timepolicy::timeKeyOf(now);
  // Only keys inside the lost day's span (dayFromKey, dayToKey] match, and only once now has
  // reached the loss.
  if (key < loss.sinceKey || key <= loss.dayFromKey || key > loss.dayToKey) return nullptr;
  return &loss;
}

std::string QuoteLoss::sinceText(int64_t sinceKey) {
  const time_t seconds = static_cast<time_t>(timepolicy::keySeconds(sinceKey));
  struct tm local;
  char text[32] = "";
  size_t n = 0;
  if (localtime_r(&seconds, &local) != nullptr) n = std::strftime(text, sizeof text, "%H:%M:%S", &local);
  // Appends the milliseconds after the seconds; when localtime_r fails, text holds only that part.
  std::snprintf(text + n, sizeof text - n, ".%03d", static_cast<int>(timepolicy::keySubsecond(sinceKey) / 1000000));
  return text;
}

}  // namespace backtest
}  // namespace qn
