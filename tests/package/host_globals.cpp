// A host program with globals of the names the library once exported: loading the library and
// calling into it must leave them the host's own. Exits 0 when they kept their values.
#include <cstdio>
#include <cstring>

#include "backtest/QNOMSApi.h"

int i = 7;
int g_logLock = 11;

int main() {
  const char* version = QNOMSApi::GetApiVersion();
  if (version == nullptr || std::strlen(version) == 0) {
    std::fprintf(stderr, "the library gave no version\n");
    return 1;
  }
  if (i != 7 || g_logLock != 11) {
    std::fprintf(stderr, "host globals overwritten: i = %d, g_logLock = %d\n", i, g_logLock);
    return 1;
  }
  return 0;
}
