/*
 * Implements timeval_t, a time held as whole seconds in a 32-bit field plus microseconds and
 * nanoseconds. carryUsec and carryNsec use floor division to move whole units out of a negative or
 * overfull lower field into the field above. Addition and subtraction pass fieldwise sums through
 * the setters. now() asks an installable process-wide provider, guarded per thread against
 * recursion, and otherwise reads the realtime system clock.
 */
#include "QNBasic/QNTime.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ostream>

#include "QNBasic/QNError.h"

namespace qn {

const timeval_t timeval_t::earliest(raw_tag{}, 0, 0, 0);
// The largest value with every field in range.
const timeval_t timeval_t::latest(raw_tag{}, INT32_MAX, 999999, 999);

// The process-wide source of now(); empty means the system clock.
static std::function<timeval_t()> s_time_provider;
// Set while this thread is inside the provider, to catch a provider that asks for the time.
static thread_local bool in_progress = false;

namespace {

constexpr int64_t kUsecPerSec = 1000000;
constexpr int64_t kNsecPerUsec = 1000;

// Quotient rounded toward minus infinity, so that the remainder is never negative.
int64_t floorDiv(int64_t a, int64_t b) {
  // C++ division truncates toward zero; for a = -1500000 and b = 1000000, q starts at -1 and drops
  // to -2, leaving the remainder 500000.
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Seconds computed in 64 bits must fit the 32-bit field before they are stored.
int32_t checkedSeconds(int64_t s) {
  if (s > INT32_MAX || s < INT32_MIN) QN_RUNTIME_ERROR("seconds outside of int32_t range: " << s);
  return static_cast<int32_t>(s);
}

}  // namespace

void timeval_t::negativeSeconds(int s) { QN_RUNTIME_ERROR("Negative seconds not allowed: " << s); }

timeval_t::timeval_t(int s, int u) : timeval_t(s, u, 0) {}

timeval_t::timeval_t(int s, int u, int n) : timeval_t() {
  if (s < 0) negativeSeconds(s);
  sec = s;
  set_usec(u);
  set_nsec(n);
}

void timeval_t::carryUsec(int u) {
  // With sec = 10 and u = -250000 the carry is -1, so sec becomes 9 and usec 750000; a borrow that
  // would take sec below 0 throws.
  const int64_t carry = floorDiv(u, kUsecPerSec);
  const int64_t newSec = int64_t(sec) + carry;
  if (u < 0 && newSec < 0) {
    QN_RUNTIME_ERROR("sec needs a positive number: " << newSec << " when setting usec: " << u);
  }
  if (newSec > INT32_MAX) {
    QN_RUNTIME_ERROR("seconds outside of int32_t range: " << newSec << " when setting usec: " << u);
  }
  sec = static_cast<int32_t>(newSec);
  usec = static_cast<uint32_t>(int64_t(u) - carry * kUsecPerSec);
}

void timeval_t::carryNsec(int n) {
  // n = 2500 carries 2 into usec and leaves nsec 500; n = -1 borrows one microsecond and leaves
  // nsec 999.
  const int64_t carry = floorDiv(n, kNsecPerUsec);
  // usec is at most 2^20 - 1 and |carry| at most 2^31 / 1000, so the sum fits an int.
  set_usec(static_cast<int>(int64_t(usec) + carry));
  nsec = static_cast<uint32_t>(int64_t(n) - carry * kNsecPerUsec);
}

timeval_t& timeval_t::addCarrying(const timeval_t& other) {
  // The seconds sum is checked in 64 bits before any field is touched.
  const int64_t s = int64_t(sec) + other.sec;
  if (s > INT32_MAX || s < INT32_MIN) {
    QN_RUNTIME_ERROR("seconds outside of int32_t range: " << *this << " + " << other);
  }
  // Work on a copy so that a failed carry leaves this value as it was.
  timeval_t r(*this);
  r.set_sec(static_cast<int>(s));
  r.set_usec(static_cast<int>(r.usec + other.usec));
  r.set_nsec(static_cast<int>(r.nsec + other.nsec));
  *this = r;
  return *this;
}

timeval_t& timeval_t::operator-=(const timeval_t& other) {
  // A result below zero is refused up front; the microsecond and nanosecond differences may still
  // be negative and are handed to the setters as signed ints.
  if (before(other)) {
    QN_RUNTIME_ERROR("Negative timeval is not allowed: " << *this << " - " << other);
  }
  const int64_t s = int64_t(sec) - other.sec;
  if (s > INT32_MAX || s < INT32_MIN) {
    QN_RUNTIME_ERROR("seconds outside of int32_t range: " << *this << " - " << other);
  }
  timeval_t r(*this);
  r.set_sec(static_cast<int>(s));
  r.set_usec(static_cast<int>(r.usec) - static_cast<int>(other.usec));
  r.set_nsec(static_cast<int>(r.nsec) - static_cast<int>(other.nsec));
  *this = r;
  return *this;
}

// Drops nsec: 1 s, 2 microseconds and 999 ns give 1000002.
int64_t timeval_t::to_microsec() const { return int64_t(sec) * kUsecPerSec + usec; }

struct timespec timeval_t::to_timespec() const {
  struct timespec ts;
  ts.tv_sec = sec;
  // 250 microseconds and 7 ns give tv_nsec 250007.
  ts.tv_nsec = static_cast<long>(usec) * 1000 + nsec;
  return ts;
}

double timeval_t::asDouble() const { return (usec * 1e-6 + sec) + nsec * 1e-9; }

timeval_t timeval_t::from_microsec(long micros) {
  if (micros < 0) QN_RUNTIME_ERROR("micros cannot be negative");
  // 2500000 gives 2 s and 500000 microseconds.
  return timeval_t(checkedSeconds(micros / kUsecPerSec), static_cast<int>(micros % kUsecPerSec));
}

timeval_t timeval_t::from_sec_nsec(int s, unsigned n) {
  timeval_t t(s);
  // For n = 3000000000, past INT32_MAX, 3 whole seconds go into sec and 0 ns into set_nsec.
  if (n <= static_cast<unsigned>(INT32_MAX)) {
    t.set_nsec(static_cast<int>(n));
  } else {
    // Too large for the signed setter: move the whole seconds first.
    t.sec = checkedSeconds(int64_t(s) + n / 1000000000u);
    t.set_nsec(static_cast<int>(n % 1000000000u));
  }
  return t;
}

timeval_t timeval_t::from_double(double x) {
  double whole = 0;
  const double frac = std::modf(x, &whole);
  // Checked before the cast, since converting a non-finite or out-of-range double to int is
  // undefined.
  if (!std::isfinite(x) || whole > INT32_MAX || whole < INT32_MIN) {
    QN_RUNTIME_ERROR("seconds outside of int32_t range: " << x);
  }
  timeval_t t(static_cast<int>(whole));
  // The fraction is truncated to whole nanoseconds: 2.5 gives 2 s and 500000000 ns.
  t.set_nsec(static_cast<int>(std::fabs(frac) * 1e9));
  return t;
}

timeval_t timeval_t::now() {
  if (!s_time_provider) return system_now();
  if (in_progress) QN_RUNTIME_ERROR("Recursive call timeval_t::now() !!!");
  // Mark clears the flag on return and also when the provider throws.
  struct Mark {
    Mark() { in_progress = true; }
    ~Mark() { in_progress = false; }
  } mark;
  return s_time_provider();
}

timeval_t timeval_t::system_now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // Nanoseconds are truncated to microseconds and nsec stays 0.
  return timeval_t(raw_tag{}, checkedSeconds(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec / 1000), 0);
}

// An empty function brings back the system clock.
void timeval_t::set_provider(std::function<timeval_t()> f) { s_time_provider = std::move(f); }

const std::function<timeval_t()>& timeval_t::provider() { return s_time_provider; }

std::string timeval_t::microSecStr() const {
  char buf[16];
  const int n = std::snprintf(buf, sizeof buf, "%06u", static_cast<unsigned>(usec));
  return std::string(buf, static_cast<size_t>(n));
}

std::string timeval_t::toString() const {
  char buf[32];
  // Only sec and usec are printed: 5 s and 42 microseconds give 5.000042.
  const int n = std::snprintf(buf, sizeof buf, "%d.%06u", static_cast<int>(sec), static_cast<unsigned>(usec));
  return std::string(buf, static_cast<size_t>(n));
}

bool operator>(const timeval_t& a, const double& b) { return a.asDouble() > b; }
bool operator==(const timeval_t& a, const double& b) { return std::fabs(a.asDouble() - b) < 1e-9; }

timeval_t operator-(const timeval_t& a, const timeval_t& b) {
  // Works on a copy, so a is untouched; throws when b is later than a.
  timeval_t r(a);
  r -= b;
  return r;
}

std::ostream& operator<<(std::ostream& os, const timeval_t& t) {
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%d.%06u", static_cast<int>(t.sec), static_cast<unsigned>(t.usec));
  return os.write(buf, n);
}

}  // namespace qn
