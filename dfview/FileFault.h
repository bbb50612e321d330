// qn::FileFault: what a data-file viewer found wrong with the file it reads, for the owner that
// reports which files of a replay could not be read. Each viewer keeps the fault of its current
// file; open() sets it back to kNone.
#pragma once

namespace qn {

enum class FileFault {
  kNone,            // every byte read so far was whole
  kCannotOpen,      // the file or stream could not be opened or attached
  kNotCompressed,   // the file holds neither the compressed format its layout names nor the other
  kZstdInGzipPath,  // a gzip day file that holds zstd data
  kGzipInZstdPath,  // a zstd file or archive member that holds gzip data
  kDamaged,         // decoding stopped at damage: the records before it were handed out
  kCut,             // the data ends before its end (inside a gzip member or zstd frame, or inside
                    // a record): the records before it were handed out, the rest is missing
  kReadError,       // the system failed to read the file
  kEmpty,           // the file holds 0 bytes
};

// The cause as the end-of-run summary names it: "none", "cannot open", "not compressed data",
// "zstd data in a gzip path", "gzip data in a zstd path", "damaged", "cut short", "read error", "empty".
const char* fileFaultName(FileFault fault);

}  // namespace qn
