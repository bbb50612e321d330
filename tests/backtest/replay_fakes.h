// Fake replay streams and message builders shared by the replay-kernel tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "QNBasic/QNMessage.h"
#include "QNBasic/QNTime.h"
#include "backtest/DFStream.h"

namespace qn {
namespace backtest {
namespace testing_fakes {

// A message with an 8-byte body holding a tag, so tests can tell messages apart.
inline std::vector<char> makeMsg(const timeval_t& t, uint32_t mtype, uint64_t tag) {
  std::vector<char> bytes(sizeof(message_hdr_t) + sizeof(uint64_t));
  message_hdr_t hdr(0, 0, static_cast<mtype_t>(mtype), t, sizeof(uint64_t), 0);
  std::memcpy(bytes.data(), &hdr, sizeof hdr);
  std::memcpy(bytes.data() + sizeof hdr, &tag, sizeof tag);
  return bytes;
}

inline uint64_t tagOf(const char* msg) {
  uint64_t tag;
  std::memcpy(&tag, msg + sizeof(message_hdr_t), sizeof tag);
  return tag;
}

inline const message_hdr_t& hdrOf(const char* msg) { return *reinterpret_cast<const message_hdr_t*>(msg); }

// A stream over a fixed list of messages that counts how the merge treats it.
class FakeStream final : public IHistMStream {
 public:
  explicit FakeStream(std::vector<std::vector<char>> msgs) : msgs_(std::move(msgs)) {}
  const char* next() override {
    ++nextCalls;
    if (pos_ >= msgs_.size()) return nullptr;
    return msgs_[pos_++].data();
  }
  bool advance() override { return pos_ < msgs_.size(); }
  void outOfManagerControl() override { ++outCalls; }

  int nextCalls = 0;
  int outCalls = 0;

 private:
  std::vector<std::vector<char>> msgs_;
  size_t pos_ = 0;
};

// The text after "]: " of every log line in captured output.
inline std::vector<std::string> logTexts(const std::string& captured) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < captured.size()) {
    size_t end = captured.find('\n', start);
    if (end == std::string::npos) end = captured.size();
    std::string line = captured.substr(start, end - start);
    size_t p = line.find("]: ");
    if (p != std::string::npos) out.push_back(line.substr(p + 3));
    start = end + 1;
  }
  return out;
}

}  // namespace testing_fakes
}  // namespace backtest
}  // namespace qn
