// The text dump of a damaged message: a 40-byte header naming any type, then body bytes of any
// content (counts beyond their arrays, texts without terminator, enum values out of range).
// The body lies in a buffer as large as the largest message, as in the engine.
#include <cstdint>
#include <cstring>
#include <sstream>

#include "QNBasic/QNMessage.h"
#include "backtest/backtest_autogen.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kBodyRoom = 65536;
  if (size < sizeof(qn::message_hdr_t)) return 0;
  qn::message_hdr_t hdr;
  std::memcpy(&hdr, data, sizeof hdr);
  static unsigned char body[kBodyRoom];
  const size_t given = size - sizeof hdr < kBodyRoom ? size - sizeof hdr : kBodyRoom;
  std::memset(body, 0, sizeof body);
  std::memcpy(body, data + sizeof hdr, given);
  std::ostringstream os;
  qn::msg_print(os, hdr.mtype, body);
  return 0;
}
