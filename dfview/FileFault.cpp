#include "dfview/FileFault.h"

namespace qn {

const char* fileFaultName(FileFault fault) {
  switch (fault) {
    case FileFault::kNone:
      return "none";
    case FileFault::kCannotOpen:
      return "cannot open";
    case FileFault::kNotCompressed:
      return "not compressed data";
    case FileFault::kDamaged:
      return "damaged";
    case FileFault::kReadError:
      return "read error";
  }
  return "unknown";
}

}  // namespace qn
