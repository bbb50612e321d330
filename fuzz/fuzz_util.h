// Small helpers shared by the fuzz targets: the symbol table the contract-code and configuration
// targets parse against, and a scratch file for the inputs that the engine reads from a path.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QNBasic/QNMessage.h"
#include "QNBasic/QNSymbol.h"

namespace qnbt::fuzz {

// The symbol table of the contract-code tests (futures, options and ETF products of every
// exchange), loaded once.
inline const std::string& symbolTable() {
  static const std::string path = [] {
    const std::string p = std::string(QNBT_SOURCE_DIR) + "/tests/QNBasic/fixtures/instrument_symbols.table";
    qn::getSymId2StrMap(p);
    qn::getStr2SymIdMap(p);
    return p;
  }();
  return path;
}

// Writes the input to this process's scratch file (removed at exit) and returns its path.
inline const std::string& scratchFile(const uint8_t* data, size_t size, const char* suffix) {
  static const std::string path = [suffix] {
    const char* dir = std::getenv("TMPDIR");
    std::string p = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/qnbt-fuzz-" +
                    std::to_string(getpid()) + suffix;
    static std::string removeAtExit;
    removeAtExit = p;
    std::atexit([] { std::remove(removeAtExit.c_str()); });
    return p;
  }();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size != 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  return path;
}

// Reads every byte of a record a viewer handed out (header and body), so that the sanitizer sees
// any byte the viewer promised but does not hold.
inline volatile unsigned char recordSink;
inline void touchRecord(const char* record) {
  qn::message_hdr_t hdr;  // records sit at any byte offset in the viewer's buffer
  std::memcpy(&hdr, record, sizeof hdr);
  unsigned char sum = 0;
  for (size_t i = 0; i < sizeof hdr + hdr.size; ++i) sum += static_cast<unsigned char>(record[i]);
  recordSink = sum;
}

}  // namespace qnbt::fuzz
