// The CPU time the benchmark programs measure with: user and system time of the whole process.
#pragma once

#include <time.h>

namespace qnbt {
namespace bench {

// Seconds of CPU time this process has used so far.
inline double cpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

}  // namespace bench
}  // namespace qnbt
