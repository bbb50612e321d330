// Whether the process reads local time as the exchanges do. A replay places its made-up days,
// their sessions and the strategy's hours in local time: run in another time zone, the benchmarks
// would measure a different replay (records outside the sessions dropped, books that never
// match) and print its figures as if nothing were wrong.
#pragma once

#include <cstdio>
#include <ctime>

namespace qnbt {
namespace bench {

// True when local time runs 8 hours ahead of UTC on the benchmarks' days; otherwise prints one
// line naming the zone's offset and what to run with, and returns false.
inline bool inExchangeTimeZone(const char* program) {
  std::tm utc{};
  utc.tm_year = 2024 - 1900;  // 2024-01-03 12:00 UTC, a day the made-up data covers
  utc.tm_mon = 0;
  utc.tm_mday = 3;
  utc.tm_hour = 12;
  const std::time_t instant = timegm(&utc);
  std::tm local{};
  if (localtime_r(&instant, &local) == nullptr) {
    std::fprintf(stderr, "%s: the local time cannot be read; run with TZ=Asia/Shanghai\n", program);
    return false;
  }
  constexpr long kExchangeOffset = 8 * 3600;
  if (local.tm_gmtoff == kExchangeOffset) return true;
  const long minutes = local.tm_gmtoff / 60;
  std::fprintf(stderr,
               "%s: local time is UTC%c%02ld:%02ld, not the exchanges' UTC+08:00; run with "
               "TZ=Asia/Shanghai\n",
               program, minutes < 0 ? '-' : '+', (minutes < 0 ? -minutes : minutes) / 60,
               (minutes < 0 ? -minutes : minutes) % 60);
  return false;
}

}  // namespace bench
}  // namespace qnbt
