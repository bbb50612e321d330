// The zstd viewer's decoding memory, plain or wrapping, and what happens when the system refuses
// it: the old ring stays mapped and the viewer reads on once the memory is there.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/resource.h>

#include <zstd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dfview/MirrorRing.h"
#include "dfview/ZstdDataViewer.h"
#include "record_fixtures.h"

namespace dw = qn::datawriter;
using namespace dfview_test;

namespace {

// While alive, no file larger than 512 KiB and no more than 1 MiB of private memory beyond what
// the process holds already: the system refuses a larger ring of either layout. The private
// memory keeps room for the sanitizers' own bookkeeping, which maps memory as it needs it.
class LittleMemory {
 public:
  LittleMemory() {
    signal_ = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &savedFiles_);
    rlimit files = savedFiles_;
    files.rlim_cur = 512 * 1024;
    setrlimit(RLIMIT_FSIZE, &files);
    getrlimit(RLIMIT_DATA, &savedData_);
    rlimit data = savedData_;
    data.rlim_cur = privateBytes() + 1024 * 1024;
    setrlimit(RLIMIT_DATA, &data);
  }
  ~LittleMemory() {
    setrlimit(RLIMIT_DATA, &savedData_);
    setrlimit(RLIMIT_FSIZE, &savedFiles_);
    signal(SIGXFSZ, signal_);
  }

 private:
  static rlim_t privateBytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    rlim_t kb = 0;
    while (status >> key) {
      if (key == "VmData:") {
        status >> kb;
        break;
      }
    }
    return kb * 1024;
  }

  rlimit savedFiles_;
  rlimit savedData_;
  void (*signal_)(int);
};

using Layout = qn::detail::MirrorRing::Layout;

TEST(MirrorRing, RefusedMemoryLeavesTheOldRingInPlace) {
  struct Case {
    Layout old, refused;
    const char* why;
  };
  const Case cases[] = {
      {Layout::kMirrored, Layout::kMirrored, "ftruncate: File too large"},
      {Layout::kMirrored, Layout::kLinear, "mmap: Cannot allocate memory"},
      {Layout::kLinear, Layout::kMirrored, "ftruncate: File too large"},
      {Layout::kLinear, Layout::kLinear, "mmap: Cannot allocate memory"},
  };
  qn::detail::MirrorRing::releaseCached();  // a kept ring would serve the refused size
  for (const Case& c : cases) {
    qn::detail::MirrorRing ring;
    ring.reset(64 * 1024, 0, c.old);
    std::memcpy(ring.base(), "ring bytes", 10);
    std::string what;
    {
      LittleMemory limit;
      try {
        ring.reset(4 << 20, 0, c.refused);
      } catch (const std::runtime_error& e) {
        what = e.what();
      }
    }
    EXPECT_NE(what.find(std::string("cannot map the decoding ring of 4194304 bytes: ") + c.why), std::string::npos)
        << what;
    ASSERT_NE(ring.base(), nullptr);
    EXPECT_EQ(ring.size(), 64u * 1024);
    EXPECT_EQ(ring.mirrored(), c.old == Layout::kMirrored);
    EXPECT_EQ(std::string(ring.base(), 10), "ring bytes");
    if (ring.mirrored()) {
      EXPECT_EQ(std::string(ring.base() - ring.size(), 10), "ring bytes");
    }
  }
}

TEST(MirrorRing, PlainMemoryIsWholeAndPrivate) {
  qn::detail::MirrorRing ring;
  ring.reset(100 * 1000, 100 * 1000, Layout::kLinear);
  ASSERT_EQ(ring.size(), 128u * 1024);
  EXPECT_FALSE(ring.mirrored());
  std::memset(ring.base(), 'x', ring.size());
  EXPECT_EQ(std::string(ring.base() + ring.size() - 3, 3), "xxx");
  // A new ring of the other layout replaces it whole.
  ring.reset(64 * 1024, 0, Layout::kMirrored);
  EXPECT_TRUE(ring.mirrored());
  ring.base()[ring.size() - 1] = 'y';
  EXPECT_EQ(ring.base()[-1], 'y');
}

// The wrapping ring of a finished replay serves the next ring of about its size, still mirrored;
// a ring much larger than asked for is not taken, and what is kept stays within its bound.
TEST(MirrorRing, DestroyedRingServesTheNextOneWithinABound) {
  using qn::detail::MirrorRing;
  MirrorRing::releaseCached();
  char* first = nullptr;
  {
    MirrorRing ring;
    ring.reset(1 << 20, 0, Layout::kMirrored);
    first = ring.base();
    std::memcpy(ring.base(), "kept", 4);
  }
  EXPECT_EQ(MirrorRing::cachedBytes(), 1u << 20);
  {
    MirrorRing small;
    small.reset(512 * 1024, 0, Layout::kMirrored);  // half the size: a fresh ring
    EXPECT_NE(small.base(), first);
    MirrorRing ring;
    ring.reset(1000 * 1000, 0, Layout::kMirrored);
    EXPECT_EQ(ring.base(), first);
    EXPECT_EQ(ring.size(), 1u << 20);
    EXPECT_EQ(MirrorRing::cachedBytes(), 0u);
    ring.base()[ring.size() - 1] = 'z';
    EXPECT_EQ(ring.base()[-1], 'z');
    EXPECT_EQ(std::string(ring.base() + ring.size(), 4), "kept");
  }
  EXPECT_EQ(MirrorRing::cachedBytes(), (1u << 20) + 512u * 1024);
  {
    std::vector<std::unique_ptr<MirrorRing>> many;
    for (int i = 0; i < 40; ++i) {
      many.push_back(std::make_unique<MirrorRing>());
      many.back()->reset(4 << 20, 0, Layout::kMirrored);
    }
  }
  EXPECT_LE(MirrorRing::cachedBytes(), MirrorRing::kRingCacheBytes);
  EXPECT_GE(MirrorRing::cachedBytes(), MirrorRing::kRingCacheBytes - (4u << 20));
  MirrorRing::releaseCached();
  EXPECT_EQ(MirrorRing::cachedBytes(), 0u);
}

// A kept ring is shared memory: a forked child that took its parent's kept ring would write into
// the ring the parent takes next. The child keeps none of them, and a ring it destroys that its
// parent mapped is not kept either.
TEST(MirrorRing, ForkedChildNeverTakesItsParentsRings) {
  using qn::detail::MirrorRing;
  MirrorRing::releaseCached();
  MirrorRing live;
  live.reset(1 << 20, 0, Layout::kMirrored);
  std::memset(live.base(), 'l', live.size());
  {
    MirrorRing ring;
    ring.reset(1 << 20, 0, Layout::kMirrored);
    std::memset(ring.base(), 'p', ring.size());
  }
  ASSERT_EQ(MirrorRing::cachedBytes(), 1u << 20);
  const pid_t pid = fork();
  if (pid == 0) {
    {
      MirrorRing inherited;
      inherited.swap(live);  // the parent's live ring, destroyed here
    }
    MirrorRing a, b;
    a.reset(1 << 20, 0, Layout::kMirrored);
    b.reset(1 << 20, 0, Layout::kMirrored);
    std::memset(a.base(), 'c', a.size());
    std::memset(b.base(), 'c', b.size());
    _exit(0);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(std::string(live.base(), 4), "llll");
  EXPECT_EQ(std::string(live.base() + live.size() - 4, 4), "llll");
  MirrorRing kept;
  kept.reset(1 << 20, 0, Layout::kMirrored);
  EXPECT_EQ(std::string(kept.base(), 4), "pppp");
  EXPECT_EQ(std::string(kept.base() + kept.size() - 4, 4), "pppp");
}

// A size-less frame is decoded in a ring that wraps, a frame that says its size in plain memory.
std::string frame(const std::string& raw, bool sized) {
  if (sized) return dw::zstdBytes(raw);
  std::unique_ptr<ZSTD_CCtx, std::size_t (*)(ZSTD_CCtx*)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, 0);
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  ZSTD_outBuffer o{&out[0], out.size(), 0};
  ZSTD_inBuffer in{raw.data(), raw.size(), 0};
  while (ZSTD_compressStream2(cctx.get(), &o, &in, ZSTD_e_end) != 0) {
  }
  out.resize(o.pos);
  return out;
}

TEST(ZstdViewer, RefusedRingIsRetriedAtTheNextRead) {
  qn::detail::MirrorRing::releaseCached();
  // A small frame, then a large one that needs a larger ring, with a record split between them.
  // The large one needs more plain memory than the viewers' shared arena hands out from its
  // chunks: it is mapped on its own, which the system refuses.
  dw::RecordStream raw;
  for (std::uint32_t i = 0; i < 5000; ++i) raw.add(header(i), body(i, 300));
  const std::string bytes = raw.bytes();
  std::vector<std::string> expected;
  for (std::size_t at = 0; at < bytes.size();) {
    expected.push_back(recordBytes(bytes.data() + at));
    at += expected.back().size();
  }
  const std::size_t cut = 1000 * 340 + 17;
  for (bool sized : {false, true}) {
    std::istringstream in(dw::zstdBytes(bytes.substr(0, cut)) + frame(bytes.substr(cut), sized));
    qn::ZstdDataStreamViewer v;
    ASSERT_TRUE(v.open(in));
    std::vector<std::string> got;
    // The first records are read before memory runs short: a misaligned one takes the viewer's
    // buffer of aligned copies, which it allocates once.
    for (int i = 0; i < 2; ++i) got.push_back(recordBytes(v.next()));
    std::string what;
    {
      LittleMemory limit;
      try {
        while (const char* p = v.next()) got.push_back(recordBytes(p));
      } catch (const std::runtime_error& e) {
        what = e.what();
      }
    }
    EXPECT_NE(what.find("cannot map the decoding ring"), std::string::npos) << sized << ": " << what;
    EXPECT_EQ(got.size(), 1000u) << sized;
    while (const char* p = v.next()) got.push_back(recordBytes(p));
    EXPECT_TRUE(got == expected) << sized << ": " << got.size() << " of " << expected.size();
  }
}

}  // namespace
