// QN_EXPORT marks what libqnbacktest offers to programs outside it (strategy hosts, the Python
// module). The engine is built with hidden symbols by default, so everything else stays private
// to the library and its own calls bind directly, without going through the PLT.
// QN_HIDDEN keeps a declaration of an installed header inside the library even where the
// header's surroundings are exported (the basic library's detail namespaces): what hosts never
// call is no part of the ABI the library's SONAME promises.
#pragma once

#define QN_EXPORT __attribute__((visibility("default")))
#define QN_HIDDEN __attribute__((visibility("hidden")))
