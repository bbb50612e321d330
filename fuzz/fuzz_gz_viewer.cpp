// The gzip data-file viewer over any bytes: whole records or a clean end, never a read outside
// the buffers, whatever the stream holds (cut members, garbage, lengths that lie).
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>

#include "dfview/DataFileViewer.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  static qn::ZDataViewer viewer(true);  // reused, as one reader reuses it for every day
  try {
    viewer.open(in);
  } catch (const std::exception&) {
    return 0;
  }
  // Damage the decoder cannot pass is thrown, and the reader of the day logs it and moves on.
  try {
    while (const char* record = viewer.next()) qnbt::fuzz::touchRecord(record);
  } catch (const std::exception&) {
  }
  return 0;
}
