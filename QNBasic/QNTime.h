// qn::timeval_t, the one time point of the system: 8 bytes, part of every message header,
// counted from the Unix epoch with nanosecond resolution and never negative. now() goes
// through one replaceable process-wide provider (the engine's simulated clock during a run).
#pragma once

#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <iosfwd>
#include <string>

namespace qn {

class timeval_t {
 public:
  static const timeval_t earliest;  // 0 s
  static const timeval_t latest;    // 2147483647 s, 999999 us, 999 ns

  constexpr timeval_t() : sec(0), usec(0), nsec(0), unused(0) {}
  // Out-of-range microseconds and nanoseconds carry or borrow; a negative total throws.
  explicit timeval_t(int s) : timeval_t() {
    if (s < 0) negativeSeconds(s);
    sec = s;
  }
  timeval_t(int sec, int usec);
  timeval_t(int sec, int usec, int nsec);
  // Epoch seconds with an optional fraction of up to nine digits, e.g. "1577836800.25".
  explicit timeval_t(const char* text);

  void set_sec(int s) { sec = s; }  // stored as given, no normalisation
  void set_usec(int u) {
    if (u >= 0 && u < 1000000) {
      usec = static_cast<uint32_t>(u);
    } else {
      carryUsec(u);
    }
  }
  void set_nsec(int n) {
    if (n >= 0 && n < 1000) {
      nsec = static_cast<uint32_t>(n);
    } else {
      carryNsec(n);
    }
  }
  unsigned getUSec() const { return usec; }
  unsigned getNSec() const { return nsec; }

  bool before(const timeval_t& other) const {
    if (sec != other.sec) return sec < other.sec;
    return int64_t(usec) * 1000 + nsec < int64_t(other.usec) * 1000 + other.nsec;
  }

  timeval_t& operator+=(const timeval_t& other) {
    // Sums that need no carry and stay in range are done here; the rest carry, or throw.
    const int64_t s = int64_t(sec) + other.sec;
    const uint32_t u = usec + other.usec;
    const uint32_t n = nsec + other.nsec;
    if (s < INT32_MIN || s > INT32_MAX || u >= 1000000 || n >= 1000) return addCarrying(other);
    sec = static_cast<int32_t>(s);
    usec = u;
    nsec = n;
    return *this;
  }
  timeval_t& operator-=(const timeval_t& other);

  int64_t to_microsec() const;
  struct timespec to_timespec() const;
  double asDouble() const;

  static timeval_t from_microsec(long micros);
  static timeval_t from_sec_nsec(int sec, unsigned nsec);
  static timeval_t from_double(double seconds);

  // The provider's time when one is installed, otherwise system_now().
  static timeval_t now();
  // The system real-time clock, to the microsecond.
  static timeval_t system_now();
  // Installs f as the process-wide provider; an empty f restores the system clock.
  // Install only while no other thread can be calling now().
  static void set_provider(std::function<timeval_t()> f);
  // The installed provider; empty while now() reads the system clock. Lets an owner that
  // installed a provider tell whether it is still the one in place.
  static const std::function<timeval_t()>& provider();

  // Local calendar time: midnight of y-m-d (normalised by mktime) plus H:M:S as seconds.
  static timeval_t make_time(int y, int m, int d, int H, int M, int S);
  static timeval_t make_time(int y, int m, int d, int H, int M, int S, int usec);
  static timeval_t make_time_nsec(int y, int m, int d, int H, int M, int S, int nsec);
  static timeval_t make_time(int yyyymmdd, int H, int M, int S);
  // Packed decimal date-time: YYYY[MM[DD[HH[MM[SS[cc[mmm]]]]]]].
  static timeval_t make_time(const unsigned long& packed);
  // Lenient text: dates, date-times, times of day (today) and epoch seconds, by their shape.
  static timeval_t make_time(const char* text);
  static timeval_t make_time(const std::string& text);

  // C strftime of the local time of sec into buf; the count written, 0 on failure.
  int strftime(char* buf, int size, const std::string& format) const;
  std::string strftime(const std::string& format) const;

  std::string microSecStr() const;  // usec, at least six digits
  std::string toString() const;     // "<sec>.<usec, six digits>"

  // Public so that message structs holding a time stay standard-layout.
  int32_t sec;
  uint32_t usec : 20;
  uint32_t nsec : 10;
  uint32_t unused : 2;  // not part of the value: never read, left alone by the setters

 private:
  struct raw_tag {};
  [[noreturn]] static void negativeSeconds(int s);
  void carryUsec(int u);
  void carryNsec(int n);
  timeval_t& addCarrying(const timeval_t& other);
  constexpr timeval_t(raw_tag, int32_t s, uint32_t us, uint32_t ns)
      : sec(s), usec(us), nsec(ns), unused(0) {}
};

static_assert(sizeof(timeval_t) == 8, "timeval_t is part of the 8-byte message layout");

inline bool operator<(const timeval_t& a, const timeval_t& b) { return a.before(b); }
inline bool operator>(const timeval_t& a, const timeval_t& b) { return b < a; }
inline bool operator<=(const timeval_t& a, const timeval_t& b) { return !(a > b); }
inline bool operator>=(const timeval_t& a, const timeval_t& b) { return !(a < b); }
// One comparison of the whole eight bytes but the two spare bits (g++ places bit-fields from the
// low end on this little-endian layout): equality is asked on every delivered record's time.
inline bool operator==(const timeval_t& a, const timeval_t& b) {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the spare bits are the top two of the eight bytes");
  constexpr uint64_t kValueBits = ~(uint64_t(3) << 62);
  uint64_t x;
  uint64_t y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return ((x ^ y) & kValueBits) == 0;
}
inline bool operator!=(const timeval_t& a, const timeval_t& b) { return !(a == b); }
bool operator>(const timeval_t& a, const double& b);
bool operator==(const timeval_t& a, const double& b);  // within 1e-9 s
inline timeval_t operator+(const timeval_t& a, const timeval_t& b) {
  timeval_t r(a);
  r += b;
  return r;
}
timeval_t operator-(const timeval_t& a, const timeval_t& b);  // throws when a < b
std::ostream& operator<<(std::ostream& os, const timeval_t& t);

// Local time of t epoch seconds as "%Y%m%d %H:%M:%S".
std::string make_time(int t);

}  // namespace qn
