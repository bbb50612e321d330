/*
 * Maps each FileFault to the fixed text the end-of-run summary prints for it, one case per
 * enumerator.
 */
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
    case FileFault::kZstdInGzipPath:
      return "zstd data in a gzip path";
    case FileFault::kGzipInZstdPath:
      return "gzip data in a zstd path";
    case FileFault::kDamaged:
      return "damaged";
    case FileFault::kCut:
      return "cut short";
    case FileFault::kReadError:
      return "read error";
    case FileFault::kEmpty:
      return "empty";
  }
  // Reached only by a value cast into FileFault that names no enumerator, since every listed case
  // returns above.
  return "unknown";
}

}  // namespace qn
