// QN_EXPORT marks what libqnbacktest offers to programs outside it (strategy hosts, the Python
// module). The engine is built with hidden symbols by default, so everything else stays private
// to the library and its own calls bind directly, without going through the PLT.
#pragma once

#define QN_EXPORT __attribute__((visibility("default")))
