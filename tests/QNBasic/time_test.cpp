/*
 * Tests for qn::timeval_t, which holds whole seconds plus microseconds and nanoseconds packed into
 * eight bytes. Each test builds values through constructors, setters, arithmetic or conversions.
 * It then reads them back through sec, getUSec and getNSec via expectParts, or matches the
 * runtime_error text that failureOf captures. Failure texts carry a "[file:line] " prefix, so they
 * are matched by suffix. Provider tests install a simulated clock and declare a ProviderReset
 * first, so the system clock comes back when the test leaves, even through an early ASSERT return.
 */
#include "QNBasic/QNTime.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "test_util.h"

namespace {

using qnbt::test::failureOf;
using qnbt::test::ProviderReset;

// Expected split of a timeval_t: seconds, microseconds (0..999999) and the nanoseconds left below
// one microsecond (0..999), as the carry cases below show.
struct Parts {
  int sec;
  unsigned usec;
  unsigned nsec;
};

// The what text labels any failure with the input that produced t.
void expectParts(const qn::timeval_t& t, Parts p, const std::string& what = "") {
  EXPECT_EQ(t.sec, p.sec) << what;
  EXPECT_EQ(t.getUSec(), p.usec) << what;
  EXPECT_EQ(t.getNSec(), p.nsec) << what;
}

// The size check comes first so the compare offset never goes negative; an empty suffix always
// matches.
bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Bytes 0-3 hold the seconds and bytes 4-7 hold one word. Microseconds sit in its low 20 bits,
// whose maximum of 1048575 covers 999999. Nanoseconds sit in the next 10 bits, whose maximum of
// 1023 covers 999. The top two bits stay spare.
TEST(TimevalLayout, IsEightBytesWithPackedSubseconds) {
  static_assert(sizeof(qn::timeval_t) == 8, "");
  static_assert(std::is_trivially_copyable<qn::timeval_t>::value, "");
  qn::timeval_t t(12, 345678, 901);
  unsigned char raw[8];
  std::memcpy(raw, &t, 8);
  int32_t sec;
  uint32_t word;
  std::memcpy(&sec, raw, 4);
  std::memcpy(&word, raw + 4, 4);
  EXPECT_EQ(sec, 12);
  EXPECT_EQ(word & 0xFFFFFu, 345678u);
  EXPECT_EQ((word >> 20) & 0x3FFu, 901u);
}

// Parts that overflow or go below zero carry into or borrow from the next part. For example (1, 0,
// -1) borrows a microsecond, which borrows a second, giving 0 s, 999999 us, 999 ns. (0, 0, 2500)
// becomes 2 us and 500 ns.
TEST(Timeval, ConstructorsCarryAndBorrow) {
  struct Case {
    int sec, usec, nsec;
    Parts expected;
  };
  const Case cases[] = {
      {0, 1500000, 0, {1, 500000, 0}},
      {1, 0, -1, {0, 999999, 999}},
      {5, 0, -1000, {4, 999999, 0}},
      {5, -1, 0, {4, 999999, 0}},
      {5, -1000000, 0, {4, 0, 0}},
      {1, 999999, 1000, {2, 0, 0}},
      {0, 0, 2500, {0, 2, 500}},
      {7, 3, 4, {7, 3, 4}},
  };
  for (const auto& c : cases) {
    expectParts(qn::timeval_t(c.sec, c.usec, c.nsec), c.expected,
                std::to_string(c.sec) + "," + std::to_string(c.usec) + "," + std::to_string(c.nsec));
  }
}

// Only a negative total is refused. Each message must also start with "[" and name QNTime.cpp,
// which checks the location prefix as well as the text.
TEST(Timeval, NegativeTotalsAreRefused) {
  struct Case {
    std::function<void()> f;
    const char* suffix;
  };
  const Case cases[] = {
      {[] { qn::timeval_t(0, 0, -1); }, "] sec needs a positive number: -1 when setting usec: -1"},
      {[] { qn::timeval_t(0, -1, 0); }, "] sec needs a positive number: -1 when setting usec: -1"},
      {[] { qn::timeval_t(-1); }, "] Negative seconds not allowed: -1"},
      {[] { qn::timeval_t(1) - qn::timeval_t(2); },
       "] Negative timeval is not allowed: 1.000000 - 2.000000"},
      {[] { qn::timeval_t::from_microsec(-1); }, "] micros cannot be negative"},
      {[] { qn::timeval_t::from_double(-1.5); }, "] Negative seconds not allowed: -1"},
  };
  for (const auto& c : cases) {
    const std::string msg = failureOf(c.f);
    EXPECT_TRUE(endsWith(msg, c.suffix)) << msg;
    EXPECT_EQ(msg.rfind("[", 0), 0u) << msg;
    EXPECT_NE(msg.find("QNTime.cpp:"), std::string::npos) << msg;
  }
}

// A throwing setter or -= leaves every part as it was before the call.
TEST(Timeval, FailedSetterChangesNothing) {
  qn::timeval_t t(0, 5, 7);
  EXPECT_THROW(t.set_usec(-1), std::runtime_error);
  expectParts(t, {0, 5, 7});
  EXPECT_THROW(t.set_nsec(-6000), std::runtime_error);
  expectParts(t, {0, 5, 7});
  qn::timeval_t a(1), b(2);
  EXPECT_THROW(a -= b, std::runtime_error);
  expectParts(a, {1, 0, 0});
}

// set_sec does no range check, so it stores negative seconds that the constructors refuse.
TEST(Timeval, SetSecStoresAnyValue) {
  qn::timeval_t t(5, 1, 2);
  t.set_sec(-3);
  expectParts(t, {-3, 1, 2});
}

// 1.999999999 s plus 1 ns carries through both sub-second parts into 2 s. 3 s minus 1.000000001 s
// borrows down to 1.999999999 s.
TEST(Timeval, SumsAndDifferencesCarry) {
  expectParts(qn::timeval_t(1, 999999, 999) + qn::timeval_t(0, 0, 1), {2, 0, 0});
  const qn::timeval_t a(10, 20, 30);
  EXPECT_EQ(a - a, qn::timeval_t::earliest);
  expectParts(qn::timeval_t(3, 0, 0) - qn::timeval_t(1, 0, 1), {1, 999999, 999});
  qn::timeval_t c(1, 500000);
  c += qn::timeval_t(0, 700000);
  expectParts(c, {2, 200000, 0});
  c -= qn::timeval_t(2, 200000);
  EXPECT_EQ(c, qn::timeval_t::earliest);
}

// Each lambda pushes the seconds past int32_t range; infinity and NaN from from_double get the
// same message. The last case subtracts INT_MIN, which only set_sec can store, from INT_MAX. After
// the loop, a failed += must leave latest unchanged.
TEST(Timeval, OverflowOfSecondsIsRefused) {
  const std::function<void()> cases[] = {
      [] { qn::timeval_t::latest + qn::timeval_t(0, 0, 1); },
      [] { qn::timeval_t::latest + qn::timeval_t(1); },
      [] { qn::timeval_t(INT_MAX, 1000000); },
      [] { qn::timeval_t::from_double(3e9); },
      [] { qn::timeval_t::from_double(1.0 / 0.0); },
      [] { qn::timeval_t::from_double(0.0 / 0.0); },
      [] { qn::timeval_t::from_microsec(3000000000L * 1000000L); },
      [] {
        qn::timeval_t t(0);
        t.set_sec(INT_MIN);
        qn::timeval_t(INT_MAX) - t;
      },
  };
  // i names the failing case in the output.
  int i = 0;
  for (const auto& f : cases) {
    const std::string msg = failureOf(f);
    EXPECT_NE(msg.find("] seconds outside of int32_t range: "), std::string::npos) << i << ": " << msg;
    ++i;
  }
  qn::timeval_t t = qn::timeval_t::latest;
  EXPECT_THROW(t += qn::timeval_t(0, 0, 1), std::runtime_error);
  EXPECT_EQ(t, qn::timeval_t::latest);
}

// Ordering goes down to nanoseconds. The two spare top bits of the sub-second word must not affect
// equality, and the setters must keep whatever those bits hold.
TEST(Timeval, OrderUsesNanosecondsAndIgnoresSpareBits) {
  const qn::timeval_t a(3, 5, 7), b(3, 5, 8);
  EXPECT_TRUE(a < b);
  EXPECT_TRUE(b > a);
  EXPECT_TRUE(a <= b && a <= a && a >= a && !(a >= b));
  EXPECT_NE(a, b);
  EXPECT_TRUE(qn::timeval_t(2, 999999, 999) < qn::timeval_t(3));

  qn::timeval_t c(a);
  uint32_t word;
  std::memcpy(&word, reinterpret_cast<const char*>(&c) + 4, 4);
  // Sets both spare bits without touching any value bit.
  word |= 0xC0000000u;
  std::memcpy(reinterpret_cast<char*>(&c) + 4, &word, 4);
  EXPECT_EQ(a, c);
  c.set_usec(6);
  c.set_nsec(9);
  std::memcpy(&word, reinterpret_cast<const char*>(&c) + 4, 4);
  EXPECT_EQ(word >> 30, 3u);  // setters leave the spare bits alone

  // Equality compares every value bit, whatever the spare bits hold.
  const qn::timeval_t base(5, 524288, 512);
  // 524288 is the top microsecond bit and 512 the top nanosecond bit. Each entry differs from base
  // in exactly one field, one of them only in a high seconds bit. An equality that masked away too
  // much would therefore miss at least one of these.
  const qn::timeval_t others[] = {qn::timeval_t(4, 524288, 512), qn::timeval_t(5, 524289, 512),
                                  qn::timeval_t(5, 0, 512),      qn::timeval_t(5, 524288, 513),
                                  qn::timeval_t(5, 524288, 0),   qn::timeval_t(5 | 0x40000000, 524288, 512)};
  for (const qn::timeval_t& other : others) {
    qn::timeval_t spare(other);
    std::memcpy(&word, reinterpret_cast<const char*>(&spare) + 4, 4);
    // Sets only the highest spare bit, so spare must equal other yet still differ from base.
    word |= 0x80000000u;
    std::memcpy(reinterpret_cast<char*>(&spare) + 4, &word, 4);
    EXPECT_NE(base, other) << other;
    EXPECT_NE(base, spare) << other;
    EXPECT_EQ(other, spare) << other;
  }
}

// Comparison with a double: 1.5 s matches exactly, and 1.5001 does not.
TEST(Timeval, ComparesWithDoubles) {
  const qn::timeval_t t(1, 500000);
  EXPECT_TRUE(t == 1.5);
  EXPECT_FALSE(t == 1.5001);
  EXPECT_TRUE(t > 1.4);
  EXPECT_FALSE(t > 1.5);
}

// to_microsec drops nanoseconds, so 2 s, 3 us, 999 ns gives 2000003. to_timespec keeps them:
// 3*1000 + 999 = 3999 ns. from_sec_nsec(3, 4000000000) carries 4 s, giving 7 s. A negative double
// of -0.5 is accepted as 0.5 s.
TEST(Timeval, Conversions) {
  const qn::timeval_t t(2, 3, 999);
  EXPECT_EQ(t.to_microsec(), 2000003);
  const timespec ts = t.to_timespec();
  EXPECT_EQ(ts.tv_sec, 2);
  EXPECT_EQ(ts.tv_nsec, 3999);
  EXPECT_DOUBLE_EQ(qn::timeval_t(1, 250000).asDouble(), 1.25);

  expectParts(qn::timeval_t::from_microsec(1500000), {1, 500000, 0});
  expectParts(qn::timeval_t::from_double(1577836800.123456), {1577836800, 123456, 1});
  expectParts(qn::timeval_t::from_double(-0.5), {0, 500000, 0});
  expectParts(qn::timeval_t::from_sec_nsec(3, 1500), {3, 1, 500});
  expectParts(qn::timeval_t::from_sec_nsec(3, 4000000000u), {7, 0, 0});
}

// Text output shows seconds and six microsecond digits only, so latest prints without its 999 ns.
TEST(Timeval, TextForm) {
  struct Case {
    qn::timeval_t t;
    const char* text;
  };
  const Case cases[] = {
      {qn::timeval_t(12, 5, 7), "12.000005"},
      {qn::timeval_t::earliest, "0.000000"},
      {qn::timeval_t::latest, "2147483647.999999"},
      {qn::timeval_t(1577836800, 123456), "1577836800.123456"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.toString(), c.text);
    std::ostringstream os;
    os << c.t;
    EXPECT_EQ(os.str(), c.text);
  }
  // microSecStr pads the microseconds to six digits.
  EXPECT_EQ(qn::timeval_t(1, 42).microSecStr(), "000042");
  expectParts(qn::timeval_t::latest, {INT_MAX, 999999, 999});
}

// With no provider installed, now() falls between two system_now() calls and has zero nanoseconds.
// provider() returns the stored std::function, so target<Fixed>() lets its installer recognise its
// own clock. Installing an empty function behaves like nullptr.
TEST(TimeProvider, NowFollowsTheInstalledProvider) {
  ProviderReset reset;
  qn::timeval_t::set_provider(nullptr);
  const qn::timeval_t before = qn::timeval_t::system_now();
  const qn::timeval_t n = qn::timeval_t::now();
  const qn::timeval_t after = qn::timeval_t::system_now();
  EXPECT_LE(before, n);
  EXPECT_LE(n, after);
  EXPECT_EQ(n.getNSec(), 0u);

  EXPECT_FALSE(qn::timeval_t::provider());

  // An owner recognises its own provider by the callable's type and state.
  struct Fixed {
    int sec;
    qn::timeval_t operator()() const { return qn::timeval_t(sec); }
  };
  qn::timeval_t::set_provider(Fixed{1614841200});
  EXPECT_EQ(qn::timeval_t::now(), qn::timeval_t(1614841200));
  ASSERT_NE(qn::timeval_t::provider().target<Fixed>(), nullptr);
  EXPECT_EQ(qn::timeval_t::provider().target<Fixed>()->sec, 1614841200);

  qn::timeval_t::set_provider(std::function<qn::timeval_t()>());
  EXPECT_FALSE(qn::timeval_t::provider());
  EXPECT_LT(qn::timeval_t(1614841200), qn::timeval_t::now());
}

// A provider that calls now() is refused instead of recursing. After a provider throws, the next
// now() succeeds, so the recursion guard is released on the exception path too.
TEST(TimeProvider, RecursiveCallIsRefusedAndRecovers) {
  ProviderReset reset;
  qn::timeval_t::set_provider([] { return qn::timeval_t::now(); });
  const std::string msg = failureOf([] { qn::timeval_t::now(); });
  EXPECT_TRUE(endsWith(msg, "] Recursive call timeval_t::now() !!!")) << msg;

  int calls = 0;
  qn::timeval_t::set_provider([&calls] {
    if (++calls == 1) throw std::runtime_error("clock broke");
    return qn::timeval_t(9);
  });
  EXPECT_THROW(qn::timeval_t::now(), std::runtime_error);
  EXPECT_EQ(qn::timeval_t::now(), qn::timeval_t(9));
}

}  // namespace
