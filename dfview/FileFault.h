// qn::FileFault: what a data-file viewer found wrong with the file it reads, for the owner that
// reports which files of a replay could not be read. Each viewer keeps the fault of its current
// file; open() sets it back to kNone.
#pragma once

namespace qn {

enum class FileFault {
  kNone,           // every byte read so far was whole
  kCannotOpen,     // the file or stream could not be opened or attached
  kNotCompressed,  // the file does not hold the compressed format its layout names
  kDamaged,        // decoding stopped at damage: the records before it were handed out
  kReadError,      // the system failed to read the file
};

// "none", "cannot open", "not gzip/zstd data" (as "not compressed data"), "damaged", "read error".
const char* fileFaultName(FileFault fault);

}  // namespace qn
