// Where the benchmarks' database server runs. A benchmark is usually pinned to one core
// (`taskset -c 6`) and the server it starts would inherit that core: the JVM's compiler and
// garbage-collector threads would then take turns with the measured replay and leave their
// data in its caches.
#pragma once

#include <sched.h>
#include <unistd.h>

#include "support/mongo_server.h"

namespace qnbt {
namespace bench {

// Starts the shared database server on the cores this process may not use (all of them when it
// may use every core), and returns with the process's own cores unchanged.
inline void startServerOffOwnCores() {
  cpu_set_t own;
  CPU_ZERO(&own);
  if (sched_getaffinity(0, sizeof own, &own) != 0) {
    qnbt::test::MongoServer::instance();
    return;
  }
  cpu_set_t others;
  CPU_ZERO(&others);
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  for (long c = 0; c < cores && c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &own)) CPU_SET(c, &others);
  }
  const bool moved = CPU_COUNT(&others) > 0 && sched_setaffinity(0, sizeof others, &others) == 0;
  try {
    qnbt::test::MongoServer::instance();
  } catch (...) {
    if (moved) sched_setaffinity(0, sizeof own, &own);
    throw;
  }
  if (moved) sched_setaffinity(0, sizeof own, &own);
}

}  // namespace bench
}  // namespace qnbt
