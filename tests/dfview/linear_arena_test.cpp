// The plain decoding memory shared by the zstd viewers: every piece is whole and its own, memory
// given back is handed out again, and a chunk goes back to the system once nothing in it is used.
#include "dfview/LinearArena.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dfview/MirrorRing.h"

namespace {

using qn::detail::LinearArena;

struct Piece {
  char* at;
  std::size_t size;
  unsigned char mark;
};

void fill(const Piece& p) { std::memset(p.at, p.mark, p.size); }

bool intact(const Piece& p) {
  for (std::size_t i = 0; i < p.size; i += 997) {
    if (static_cast<unsigned char>(p.at[i]) != p.mark) return false;
  }
  return static_cast<unsigned char>(p.at[p.size - 1]) == p.mark;
}

TEST(LinearArena, PiecesAreWholeAndSeparateAndTheirMemoryGoesBackWhenAllAreGiven) {
  LinearArena& arena = LinearArena::instance();
  const std::size_t before = arena.mappedBytes();
  // Small pieces share chunks; the largest are mapped on their own.
  const std::size_t sizes[] = {64 << 10, 192 << 10, 128 << 10, 1 << 20, 256 << 10, 4 << 20};
  std::vector<Piece> pieces;
  for (unsigned i = 0; i < 240; ++i) {
    const std::size_t size = sizes[i % 6];
    pieces.push_back(Piece{arena.take(size, i % 2 ? size : 0), size, static_cast<unsigned char>(1 + i % 250)});
    fill(pieces.back());
  }
  for (const Piece& p : pieces) ASSERT_TRUE(intact(p)) << p.size;
  EXPECT_GT(arena.mappedBytes(), before);
  // Every other piece back, and pieces of other sizes cut from them: the rest stay untouched.
  for (std::size_t i = 0; i < pieces.size(); i += 2) arena.give(pieces[i].at, pieces[i].size);
  const std::size_t held = arena.mappedBytes();
  for (std::size_t i = 0; i < pieces.size(); i += 2) {
    pieces[i].size = pieces[i].size > (64 << 10) && pieces[i].size <= LinearArena::kLargest ? 64 << 10 : pieces[i].size;
    pieces[i].at = arena.take(pieces[i].size, 0);
    pieces[i].mark ^= 0x5A;
    fill(pieces[i]);
  }
  for (const Piece& p : pieces) ASSERT_TRUE(intact(p)) << p.size;
  EXPECT_LE(arena.mappedBytes(), held + 2 * (4 << 20)) << "memory given back was not handed out again";
  for (const Piece& p : pieces) arena.give(p.at, p.size);
  EXPECT_EQ(arena.mappedBytes(), before);
}

TEST(LinearArena, MemoryGivenBackIsHandedOutAgainBeforeAnyNew) {
  LinearArena& arena = LinearArena::instance();
  const std::size_t before = arena.mappedBytes();
  char* keep = arena.take(192 << 10, 0);  // keeps the chunk in use
  char* a = arena.take(192 << 10, 192 << 10);
  const std::size_t mapped = arena.mappedBytes();
  arena.give(a, 192 << 10);
  char* b = arena.take(128 << 10, 128 << 10);
  char* c = arena.take(64 << 10, 64 << 10);
  EXPECT_EQ(arena.mappedBytes(), mapped);
  EXPECT_TRUE(b == a || c == a || b == a + (64 << 10) || c == a + (128 << 10)) << "a piece given back was not reused";
  arena.give(c, 64 << 10);
  arena.give(b, 128 << 10);
  arena.give(keep, 192 << 10);
  EXPECT_EQ(arena.mappedBytes(), before);
}

TEST(LinearArena, ViewersOnManyThreadsShareIt) {
  LinearArena& arena = LinearArena::instance();
  const std::size_t before = arena.mappedBytes();
  std::vector<std::thread> threads;
  std::vector<int> bad(8, 0);
  for (unsigned t = 0; t < 8; ++t) {
    threads.emplace_back([&arena, &bad, t] {
      std::vector<Piece> held;
      std::uint32_t x = 12345 + t;
      for (unsigned i = 0; i < 400; ++i) {
        x = x * 1664525u + 1013904223u;
        if (held.size() < 6 && (x >> 28) < 10) {
          const std::size_t size = (1 + (x >> 8) % 8) * LinearArena::kUnit;
          held.push_back(Piece{arena.take(size, size / 2), size, static_cast<unsigned char>(t * 31 + i)});
          fill(held.back());
        } else if (!held.empty()) {
          const Piece p = held[(x >> 4) % held.size()];
          if (!intact(p)) ++bad[t];
          arena.give(p.at, p.size);
          for (Piece& h : held) {
            if (h.at == p.at) {
              h = held.back();
              held.pop_back();
              break;
            }
          }
        }
      }
      for (const Piece& p : held) {
        if (!intact(p)) ++bad[t];
        arena.give(p.at, p.size);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(bad, std::vector<int>(8, 0));
  EXPECT_EQ(arena.mappedBytes(), before);
}

// Pages of [at, at + size) that are resident; none when the range is no longer mapped.
std::size_t residentPages(const char* at, std::size_t size) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in((size + page - 1) / page);
  if (mincore(const_cast<char*>(at), size, in.data()) != 0) return 0;
  std::size_t n = 0;
  for (unsigned char b : in) n += b & 1;
  return n;
}

// A viewer that outgrows its piece goes on with a larger one: the old piece's pages go back to
// the system at once, though the chunk stays in use. The pieces of a finished replay stay
// resident for the next taker until their chunk goes.
TEST(LinearArena, PieceGivenBackByAViewerThatGoesOnLeavesNoResidentPages) {
  LinearArena& arena = LinearArena::instance();
  const std::size_t size = 4 * LinearArena::kUnit;
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  char* keep = arena.take(size, size);  // keeps the chunk in use
  char* outgrown = arena.take(size, size);
  char* finished = arena.take(size, size);
  std::memset(outgrown, 1, size);
  std::memset(finished, 2, size);
  ASSERT_EQ(residentPages(outgrown, size), size / page);
  ASSERT_EQ(residentPages(finished, size), size / page);
  arena.give(outgrown, size, true);
  arena.give(finished, size, false);
  EXPECT_EQ(residentPages(outgrown, size), 0u);
  EXPECT_EQ(residentPages(finished, size), size / page);
  // Taken again, the released piece is whole and zero.
  char* again = arena.take(size, size);
  char* again2 = arena.take(size, size);
  for (char* p : {again, again2}) {
    if (p == outgrown) {
      EXPECT_EQ(std::string(size, '\0'), std::string(p, size));
    }
  }
  std::memset(again, 3, size);
  std::memset(again2, 4, size);
  arena.give(again, size);
  arena.give(again2, size);
  arena.give(keep, size);
}

// A ring replaced by a larger one gives its plain memory back at once, whether it is reset in
// place or, as a viewer does to carry bytes over, swapped with a new one and released.
TEST(LinearArena, RingReplacedByALargerOneLeavesNoResidentPages) {
  using qn::detail::MirrorRing;
  LinearArena& arena = LinearArena::instance();
  char* keep = arena.take(LinearArena::kUnit, 0);  // keeps the chunk in use
  for (const bool swapped : {false, true}) {
    MirrorRing ring;
    ring.reset(128 * 1024, 128 * 1024, MirrorRing::Layout::kLinear);
    std::memset(ring.base(), 1, ring.size());
    const char* old = ring.base();
    const std::size_t oldSize = ring.size();
    if (swapped) {
      MirrorRing fresh;
      fresh.reset(512 * 1024, 512 * 1024, MirrorRing::Layout::kLinear);
      std::memcpy(fresh.base(), ring.base(), 1024);
      ring.swap(fresh);
      fresh.release();
    } else {
      ring.reset(512 * 1024, 512 * 1024, MirrorRing::Layout::kLinear);
    }
    EXPECT_EQ(residentPages(old, oldSize), 0u) << (swapped ? "swapped" : "reset");
  }
  arena.give(keep, LinearArena::kUnit);
}

// A sweep may fork while a replay on another thread takes and gives memory: the child must not
// inherit the arena locked. Each child takes and gives a piece and exits; one that hangs is
// stopped by its alarm.
TEST(LinearArena, ProcessForkedWhileAnotherThreadUsesItCanUseIt) {
  LinearArena& arena = LinearArena::instance();
  std::atomic<bool> stop{false};
  std::thread busy([&arena, &stop] {
    while (!stop.load()) {
      char* p = arena.take(LinearArena::kUnit, 0);
      arena.give(p, LinearArena::kUnit);
    }
  });
  int hung = 0;
  for (int i = 0; i < 40; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(5);
      char* p = arena.take(2 * LinearArena::kUnit, LinearArena::kUnit);
      arena.give(p, 2 * LinearArena::kUnit);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++hung;
  }
  stop = true;
  busy.join();
  EXPECT_EQ(hung, 0);
}

}  // namespace
