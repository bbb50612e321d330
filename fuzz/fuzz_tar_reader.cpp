// A month archive of any bytes: indexing throws or succeeds, and every member indexed (before
// the damage, a cut one included) reads back through the zstd viewer as the replay reads it.
#include <cstdint>
#include <exception>
#include <string>

#include "dfview/TarReader.h"
#include "dfview/ZstdDataViewer.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = qnbt::fuzz::scratchFile(data, size, ".tar");
  tar::tar_reader reader;
  if (!reader.open(path)) return 0;
  try {
    reader.init();
  } catch (const std::exception&) {
    // Damage: the members before it stay and are read below.
  }
  static qn::ZstdDataStreamViewer viewer;
  for (const auto& member : reader.members()) {
    io_tools::isubstream& in = reader.get(member.first);
    in.clear();
    in.seekg(0);
    if (!viewer.open(in)) continue;
    try {
      while (const char* record = viewer.next()) qnbt::fuzz::touchRecord(record);
    } catch (const std::exception&) {
      // Damage inside a member is thrown, and the reader logs it and moves on.
    }
  }
  return 0;
}
