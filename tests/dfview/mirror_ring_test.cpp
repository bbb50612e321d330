// The zstd viewer's decoding ring when the system refuses memory: the old ring stays mapped and
// the viewer reads on once the memory is there.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <cstring>
#include <sstream>
#include <string>

#include "dfview/MirrorRing.h"
#include "dfview/ZstdDataViewer.h"
#include "record_fixtures.h"

namespace dw = qn::datawriter;
using namespace dfview_test;

namespace {

// No file larger than 512 KiB while alive: the system refuses to size a ring beyond that.
class SmallFiles {
 public:
  SmallFiles() {
    signal_ = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit small = saved_;
    small.rlim_cur = 512 * 1024;
    setrlimit(RLIMIT_FSIZE, &small);
  }
  ~SmallFiles() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, signal_);
  }

 private:
  rlimit saved_;
  void (*signal_)(int);
};

TEST(MirrorRing, RefusedMemoryLeavesTheOldRingInPlace) {
  qn::detail::MirrorRing ring;
  ring.reset(64 * 1024, 0);
  std::memcpy(ring.base(), "ring bytes", 10);
  std::string what;
  {
    SmallFiles limit;
    try {
      ring.reset(4 << 20, 0);
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
  }
  EXPECT_NE(what.find("ftruncate: File too large"), std::string::npos) << what;
  ASSERT_NE(ring.base(), nullptr);
  EXPECT_EQ(ring.size(), 64u * 1024);
  EXPECT_EQ(std::string(ring.base(), 10), "ring bytes");
  EXPECT_EQ(std::string(ring.base() - ring.size(), 10), "ring bytes");
}

TEST(ZstdViewer, RefusedRingIsRetriedAtTheNextRead) {
  // A small frame, then a large one that needs a larger ring, with a record split between them.
  dw::RecordStream raw;
  for (std::uint32_t i = 0; i < 3000; ++i) raw.add(header(i), body(i, 300));
  const std::string bytes = raw.bytes();
  std::vector<std::string> expected;
  for (std::size_t at = 0; at < bytes.size();) {
    expected.push_back(recordBytes(bytes.data() + at));
    at += expected.back().size();
  }
  const std::size_t cut = 1000 * 340 + 17;
  std::istringstream in(dw::zstdBytes(bytes.substr(0, cut)) + dw::zstdBytes(bytes.substr(cut)));
  qn::ZstdDataStreamViewer v;
  ASSERT_TRUE(v.open(in));
  std::vector<std::string> got;
  std::string what;
  {
    SmallFiles limit;
    try {
      while (const char* p = v.next()) got.push_back(recordBytes(p));
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
  }
  EXPECT_NE(what.find("cannot map the decoding ring"), std::string::npos) << what;
  EXPECT_EQ(got.size(), 1000u);
  while (const char* p = v.next()) got.push_back(recordBytes(p));
  EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size();
}

}  // namespace
