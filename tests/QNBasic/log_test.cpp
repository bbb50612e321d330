/*
 * Tests the logging layer and its helpers: the Spinlock that guards output, getSource's path
 * trimming, the QN_LOG_* macros, and the fixed-width character fields. Each log line is built as
 * "[time] [level] [source:line]: message". Error lines go to stderr and info lines to stdout. The
 * time comes from timeval_t's provider, which tests replace and ProviderReset puts back at scope
 * end. The global g_logLock is shared by every log call, so tests that throw from a message piece
 * or from the clock, or that log inside a log call, finish by checking that trylock still
 * succeeds.
 */
#include "QNBasic/QNLog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "QNBasic/QNCStrArray.h"
#include "QNBasic/common/utils/Spinlock.h"
#include "test_util.h"

namespace {

using qnbt::test::ProviderReset;

// Returns the text after the first "]: ", which ends the prefix, or an empty string when there is
// none; for example "[3.000000] [I] [a/b/c:9]: run finished." gives "run finished.".
std::string suffixAfterPrefix(const std::string& line) {
  const auto pos = line.find("]: ");
  return pos == std::string::npos ? std::string() : line.substr(pos + 3);
}

// trylock reports true only when it takes the lock, and the lock is not recursive: a second
// trylock from the same thread fails while it is held.
TEST(Spinlock, TrylockFailsWhileHeldAndSucceedsAfterUnlock) {
  qn::common::Spinlock l;
  EXPECT_TRUE(l.trylock());
  EXPECT_FALSE(l.trylock());
  EXPECT_TRUE(l.unlock());
  EXPECT_TRUE(l.lock());
  EXPECT_FALSE(l.trylock());
  l.unlock();
  EXPECT_TRUE(l.trylock());
  l.unlock();
}

// Four threads each add 20000 under the lock, so any lost update leaves the total below 4 × 20000
// = 80000.
TEST(Spinlock, SerialisesIncrementsAcrossThreads) {
  qn::common::Spinlock l;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        l.lock();
        ++counter;
        l.unlock();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, 80000);
}

// getSource keeps the last three '/'-separated parts, so "/a/b/c/d" becomes "b/c/d". With exactly
// three parts after a leading slash, as in "/b/c/d", the whole path comes back, slash included.
TEST(GetSource, KeepsTheLastThreeComponents) {
  struct Case {
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {"/a/b/c/d", "b/c/d"},
      {"/b/c/d", "/b/c/d"},
      {"d", "d"},
      {"a/b", "a/b"},
      {"", ""},
      {"/src/proj/backtest/OMSApiImp", "proj/backtest/OMSApiImp"},
      {"x/a/b/c/", "a/b/c/"},  // the last character is not looked at
      {"root/a/b/c", "a/b/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(getSource(c.path), c.expected) << c.path;
}

// The provider fixes now() at 16 s and 500000 µs, which prints as "16.500000" with six fractional
// digits. The expected line number is taken one line above the macro, so the two lines must stay
// adjacent.
TEST(Log, ErrorLineGoesToStderrWithTimeLevelSourceAndLine) {
  ProviderReset reset;
  qn::timeval_t::set_provider([] { return qn::timeval_t(16, 500000); });
  testing::internal::CaptureStderr();
  const int line = __LINE__ + 1;
  QN_LOG_ERROR("you have not subscribed this message type. mtype:" << 7);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "[16.500000] [E] [" + getSource(__FILE__) + ":" + std::to_string(line) +
                     "]: you have not subscribed this message type. mtype:7\n");
}

// Stderr is captured as well, to prove that an info line writes nothing there; rfind(prefix, 0) ==
// 0 is a starts-with test on "[3.000000] [I] [".
TEST(Log, InfoLineGoesToStdout) {
  ProviderReset reset;
  qn::timeval_t::set_provider([] { return qn::timeval_t(3); });
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  QN_LOG_INFO("run finished.");
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.rfind("[3.000000] [I] [", 0), 0u) << out;
  EXPECT_EQ(suffixAfterPrefix(out), "run finished.\n");
  EXPECT_EQ(err, "");
}

// bad() throws while the message is still being built, so nothing reaches stderr; the trylock
// afterwards fails if the throw left g_logLock held.
TEST(Log, PieceThatThrowsLeavesTheLockFree) {
  auto bad = []() -> int { throw std::runtime_error("piece failed"); };
  testing::internal::CaptureStderr();
  EXPECT_THROW(QN_LOG_ERROR("value " << bad()), std::runtime_error);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  EXPECT_TRUE(g_logLock.trylock());
  g_logLock.unlock();
}

// The inner line is expected complete and first, then "outer 5", so the pieces of the outer
// message are evaluated before anything of it is written.
TEST(Log, PieceThatLogsDoesNotDeadlock) {
  auto inner = []() -> int {
    QN_LOG_ERROR("inner");
    return 5;
  };
  testing::internal::CaptureStderr();
  QN_LOG_ERROR("outer " << inner());
  const std::string out = testing::internal::GetCapturedStderr();
  std::istringstream lines(out);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_EQ(suffixAfterPrefix(first), "inner");
  EXPECT_EQ(suffixAfterPrefix(second), "outer 5");
}

// The clock provider logs while the outer call asks it for the time; that nested now() is refused
// with a runtime_error that escapes QN_LOG_INFO("x"), and the lock must still be free afterwards.
TEST(Log, ProviderThatLogsDoesNotDeadlock) {
  ProviderReset reset;
  qn::timeval_t::set_provider([] {
    QN_LOG_INFO("clock asked");  // its own now() is refused as recursive
    return qn::timeval_t(1);
  });
  testing::internal::CaptureStdout();
  EXPECT_THROW(QN_LOG_INFO("x"), std::runtime_error);
  // The captured output is discarded; the call only ends the capture.
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(g_logLock.trylock());
  g_logLock.unlock();
}

// Four threads write 200 lines each, so 800 lines are expected. Each line must start with "thread
// " and end with " end" after its prefix, which fails if lines from different threads are
// interleaved.
TEST(Log, LinesFromManyThreadsStayWhole) {
  testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) QN_LOG_INFO("thread " << t << " line " << i << " end");
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream lines(testing::internal::GetCapturedStdout());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    const std::string text = suffixAfterPrefix(line);
    // ASSERT stops at the first torn line; it also guarantees the text is at least seven
    // characters long before the substr below.
    ASSERT_EQ(text.rfind("thread ", 0), 0u) << line;
    ASSERT_EQ(text.substr(text.size() - 4), " end") << line;
  }
  EXPECT_EQ(count, 800);
}

// With n = 3, strncpy writes "abc" plus one NUL and leaves the other bytes as 'Z'. With n = 100 it
// zero-fills to the full width of 8. Ten characters with n = 8 fill all 8 bytes with no
// terminator, and both the stream operator and str() stop at the width.
TEST(CStrArray, StrncpyFollowsTheFieldWidth) {
  qn::cstr_array<8> a;
  std::memset(a.buf, 'Z', 8);
  a.strncpy("abc", 3);
  EXPECT_EQ(std::string(a.buf, 8), std::string("abc\0ZZZZ", 8));

  std::memset(a.buf, 'Z', 8);
  a.strncpy("abc", 100);
  EXPECT_EQ(std::string(a.buf, 8), std::string("abc\0\0\0\0\0", 8));

  a.strncpy("abcdefghij", 8);
  EXPECT_EQ(std::string(a.buf, 8), "abcdefgh");
  std::ostringstream os;
  os << a;
  EXPECT_EQ(os.str(), "abcdefgh");
  EXPECT_EQ(a.str(), "abcdefgh");
}

TEST(CStrArray, AssignmentAndStreamStopAtNul) {
  // The braces zero the buffer before the first assignment.
  qn::cstr_array<16> a{};
  a = "direct";
  std::ostringstream os;
  os << a;
  EXPECT_EQ(os.str(), "direct");
  EXPECT_EQ(a.length(), 6u);
  // Assigning nullptr leaves an empty string rather than failing.
  a = nullptr;
  EXPECT_EQ(a.str(), "");
  // The array is exactly N bytes, with no length field or terminator slot beside it.
  static_assert(sizeof(qn::cstr_array<32>) == 32, "exactly N bytes");
}

// A char[8] field that held "ZZZZZZZZ" before each copy.
TEST(TextField, CopyFillsTheWholeWidthAndReadsBackToTheFirstNul) {
  struct Case {
    const char* name;
    std::string text;
    std::string field;  // all 8 bytes after the copy
    std::string read;
  };
  // The embedded-NUL case gives a five-byte text "ab\0cd"; the copy stops at the NUL and
  // zero-fills the rest, so "cd" never lands in the field.
  const std::vector<Case> cases = {
      {"shorter text: the rest zero-filled", "abc", std::string("abc\0\0\0\0\0", 8), "abc"},
      {"empty text clears the field", "", std::string(8, '\0'), ""},
      {"text of the width: no terminator", "abcdefgh", "abcdefgh", "abcdefgh"},
      {"longer text cut at the width", "abcdefghij", "abcdefgh", "abcdefgh"},
      {"a NUL inside the text ends it", std::string("ab\0cd", 5), std::string("ab\0\0\0\0\0\0", 8), "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char field[8];
    // Filling with 'Z' first makes any byte the copy leaves alone show up in the 8-byte
    // comparison.
    std::memset(field, 'Z', sizeof field);
    qn::copyTextField(field, c.text);
    EXPECT_EQ(std::string(field, sizeof field), c.field);
    // textOfField reads up to the first NUL, or all 8 bytes when there is none, as in the
    // full-width and truncated cases.
    EXPECT_EQ(qn::textOfField(field), c.read);
  }
}

}  // namespace
