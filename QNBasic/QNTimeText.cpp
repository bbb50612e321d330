// Time texts and calendar construction of qn::timeval_t: the lenient make_time parser, the
// epoch-seconds text constructor, packed decimal date-times and strftime formatting. All
// calendar arithmetic is local time through the C library.
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>

#include "QNBasic/QNDate.h"
#include "QNBasic/QNError.h"
#include "QNBasic/QNTime.h"
#include "QNBasic/common/utils/utils.h"

namespace qn {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Seconds computed in 64 bits: negative totals get the constructor's message, totals beyond
// the 32-bit field are refused rather than wrapped.
timeval_t fromSeconds64(int64_t s) {
  if (s > INT32_MAX) QN_RUNTIME_ERROR("seconds outside of int32_t range: " << s);
  if (s < INT32_MIN) QN_RUNTIME_ERROR("Negative seconds not allowed: " << s);
  return timeval_t(static_cast<int>(s));
}

// Reads the run of decimal digits [p, p + n) as a number.
int digitsValue(const char* p, int n) {
  int v = 0;
  // Assumes every character is a digit; callers have already checked the run before calling.
  for (int i = 0; i < n; ++i) v = v * 10 + (p[i] - '0');
  return v;
}

// Checks text against a shape: 'D' a digit, ':' a colon, '-' a dash, 'T' a blank or "T".
// After the shape an optional "." and up to nine digits (the caller has bounded the length).
// Returns the fraction in nanoseconds.
int checkShape(const char* text, std::size_t len, const char* shape) {
  // Reads text[i] for each shape position before looking at len, so the caller must make sure len
  // is at least the shape's length.
  const std::size_t n = std::strlen(shape);
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[i];
    switch (shape[i]) {
      case 'D':
        if (!isDigit(c)) QN_RUNTIME_ERROR("make_time expected more digits: " << text);
        break;
      case ':':
        if (c != ':') QN_RUNTIME_ERROR("make_time expected colon in time: " << text);
        break;
      case '-':
        if (c != '-') QN_RUNTIME_ERROR("make_time expected dash in date: " << text);
        break;
      case 'T':
        if (c != ' ' && c != 'T') QN_RUNTIME_ERROR("make_time expected date-time separator: " << text);
        break;
    }
  }
  if (len == n) return 0;
  if (text[n] != '.') QN_RUNTIME_ERROR("make_time expected decimal in time: " << text);
  static const int32_t powers[] = {1,      10,      100,      1000,     10000,
                                   100000, 1000000, 10000000, 100000000};
  const int k = static_cast<int>(len - n - 1);
  for (int i = 0; i < k; ++i) {
    if (!isDigit(text[n + 1 + i])) QN_RUNTIME_ERROR("make_time expected more digits: " << text);
  }
  // The caller's length bounds keep k at nine or less; powers[9 - k] scales k digits to
  // nanoseconds: ".25" gives 25 * 10000000 = 250000000.
  return k == 0 ? 0 : digitsValue(text + n + 1, k) * powers[9 - k];
}

int twoDigits(const char* p) { return fixedstr2num<int, 2, char>(p); }

}  // namespace

timeval_t timeval_t::make_time(int y, int m, int d, int H, int M, int S) {
  // tm_year counts from 1900 and tm_mon from 0; working in 64 bits lets a y or m near INT_MIN be
  // refused instead of wrapping.
  const int64_t year = int64_t(y) - 1900;
  const int64_t mon = int64_t(m) - 1;
  if (year < INT_MIN || mon < INT_MIN) QN_RUNTIME_ERROR("Negative seconds not allowed: " << y << "-" << m << "-" << d);
  struct tm tm;
  // Zeroed time fields make mktime give midnight; tm_isdst -1 lets the C library decide daylight
  // saving, and out-of-range values are normalised, e.g. month 13 becomes January of the next
  // year.
  std::memset(&tm, 0, sizeof tm);
  tm.tm_year = static_cast<int>(year);
  tm.tm_mon = static_cast<int>(mon);
  tm.tm_mday = d;
  tm.tm_isdst = -1;
  // mktime returns -1 both on failure and for one second before the epoch, so only -1 with errno
  // set counts as failure.
  errno = 0;
  const time_t midnight = mktime(&tm);
  if (midnight == time_t(-1) && errno != 0) {
    QN_RUNTIME_ERROR("seconds outside of int32_t range: " << y << "-" << m << "-" << d);
  }
  // H, M and S are added as plain seconds after midnight: 9:30:00 adds 34200, and an H of 25 lands
  // on the next day. Totals out of range throw in fromSeconds64.
  return fromSeconds64(int64_t(midnight) + int64_t(H) * 3600 + int64_t(M) * 60 + S);
}

timeval_t timeval_t::make_time(int y, int m, int d, int H, int M, int S, int us) {
  timeval_t t = make_time(y, m, d, H, M, S);
  t.set_usec(us);
  return t;
}

timeval_t timeval_t::make_time_nsec(int y, int m, int d, int H, int M, int S, int n) {
  timeval_t t = make_time(y, m, d, H, M, S);
  t.set_nsec(n);
  return t;
}

timeval_t timeval_t::make_time(int yyyymmdd, int H, int M, int S) {
  return make_time(yyyymmdd / 10000, yyyymmdd % 10000 / 100, yyyymmdd % 100, H, M, S);
}

timeval_t timeval_t::make_time(const unsigned long& packed) {
  unsigned long n = packed;
  int ms = 0, S = 0, M = 0, H = 0, d = 0, m = 0;
  // Fields are taken from the right by digit count: a full 19-digit value loses mmm first, then
  // cc, which leaves 14 digits. The milliseconds passed on are mmm plus ten times cc.
  if (n > 10000000000000000UL) {
    ms = static_cast<int>(n % 1000);
    n /= 1000;
  }
  if (n > 1000000000000000UL) {
    ms += 10 * static_cast<int>(n % 100);
    n /= 100;
  }
  // Two-digit fields from the right, each only while the number is still long enough.
  const struct {
    unsigned long bound;
    int* field;
  } fields[] = {{10000000000000UL, &S}, {100000000000UL, &M}, {1000000000UL, &H},
                {10000000UL, &d},       {100000UL, &m}};
  // A field is taken only while n exceeds its bound, that is, while n still holds the year and
  // this field: 20200131 gives d 31, m 1 and y 2020.
  for (const auto& f : fields) {
    if (n > f.bound) {
      *f.field = static_cast<int>(n % 100);
      n /= 100;
    }
  }
  return make_time(static_cast<int>(n), m, d, H, M, S, ms * 1000);
}

timeval_t timeval_t::make_time(const std::string& text) { return make_time(text.c_str()); }

timeval_t timeval_t::make_time(const char* text) {
  if (text == nullptr) text = "";
  const std::size_t len = std::strlen(text);
  std::size_t lead = 0;
  while (lead < len && isDigit(text[lead])) ++lead;

  auto lengthIn = [len](std::size_t lo, std::size_t hi) { return len >= lo && len <= hi; };
  auto invalid = [text]() { QN_RUNTIME_ERROR("make_time input invalid: " << text); };

  int y = 0, m = 0, d = 0, H = 0, M = 0, S = 0, ns = 0;
  bool today = false;
  switch (lead) {
    case 1:
      // Each bound fits the shape plus "." and at most nine fraction digits, as checkShape
      // requires.
      if (!lengthIn(7, 17)) invalid();
      ns = checkShape(text, len, "D:DD:DD");
      H = text[0] - '0';
      M = twoDigits(text + 2);
      S = twoDigits(text + 5);
      today = true;
      break;
    case 2:
      if (!lengthIn(8, 18)) invalid();
      ns = checkShape(text, len, "DD:DD:DD");
      H = twoDigits(text);
      M = twoDigits(text + 3);
      S = twoDigits(text + 6);
      today = true;
      break;
    case 4:
      if (len == 10) {
        checkShape(text, len, "DDDD-DD-DD");
      } else if (lengthIn(19, 29)) {
        ns = checkShape(text, len, "DDDD-DD-DDTDD:DD:DD");
        H = twoDigits(text + 11);
        M = twoDigits(text + 14);
        S = twoDigits(text + 17);
      } else {
        invalid();
      }
      y = digitsValue(text, 4);
      m = twoDigits(text + 5);
      d = twoDigits(text + 8);
      break;
    case 6: {
      if (!lengthIn(6, 16)) invalid();
      ns = checkShape(text, len, "DDDDDD");
      const int hms = digitsValue(text, 6);
      H = hms / 10000;
      M = hms / 100 % 100;
      S = hms % 100;
      today = true;
      break;
    }
    case 8: {
      // Eight leading digits and a length of 8 mean the text is all digits, so no shape check is
      // needed.
      if (len == 8) {
        // date only
      } else if (lengthIn(15, 25)) {
        ns = checkShape(text, len, "DDDDDDDDTDDDDDD");
        const int hms = digitsValue(text + 9, 6);
        H = hms / 10000;
        M = hms / 100 % 100;
        S = hms % 100;
      } else {
        invalid();
      }
      const int ymd = digitsValue(text, 8);
      y = ymd / 10000;
      m = ymd / 100 % 100;
      d = ymd % 100;
      break;
    }
    // Nine or ten leading digits are epoch seconds; 20 characters allow ten digits, a point and
    // nine fraction digits.
    case 9:
    case 10:
      if (len > 20) QN_RUNTIME_ERROR("make_time input too long: " << text);
      return timeval_t(text);
    default:
      invalid();
  }
  // Forms without a date take the current date from date_t.
  if (today) {
    const date_t t = date_t::today(0);
    y = t.year;
    m = t.month;
    d = t.day;
  }
  // ns can be as large as 999999999; set_nsec carries it into usec and seconds.
  return make_time_nsec(y, m, d, H, M, S, ns);
}

timeval_t::timeval_t(const char* text) : timeval_t() {
  if (text == nullptr) QN_RUNTIME_ERROR("timeval string was NULL");
  if (*text == '\0') QN_RUNTIME_ERROR("timeval string was empty");
  if (*text == '-') QN_RUNTIME_ERROR("Negative timeval not allowed: " << text);
  const char* p = text;
  int64_t seconds = 0;
  bool tooBig = false;
  for (; isDigit(*p); ++p) {
    // Stop growing once beyond 32 bits so that long digit runs cannot overflow.
    if (!tooBig) seconds = seconds * 10 + (*p - '0');
    if (seconds > INT32_MAX) tooBig = true;
  }
  int fraction = 0;
  if (*p == '.') {
    // A lone "." is refused; ".5" reads as 0.5 s and "5." as 5 s.
    if (p == text && p[1] == '\0') QN_RUNTIME_ERROR("invalid timeval string: " << text);
    int digits = 0;
    for (++p; *p != '\0'; ++p, ++digits) {
      if (!isDigit(*p)) QN_RUNTIME_ERROR("invalid timeval string: " << text);
      if (digits == 9) QN_RUNTIME_ERROR("excess nanosecond precision in timeval string: " << text);
      fraction = fraction * 10 + (*p - '0');
    }
    // Pads the fraction to nine digits: "25" becomes 250000000 ns.
    for (; digits < 9; ++digits) fraction *= 10;
  } else if (*p != '\0') {
    QN_RUNTIME_ERROR("invalid timeval string: " << text);
  }
  // The range error comes only after the syntax checks, so malformed text is reported as invalid
  // first.
  if (tooBig) QN_RUNTIME_ERROR("seconds outside of int32_t range: " << text);
  sec = static_cast<int32_t>(seconds);
  set_nsec(fraction);
}

int timeval_t::strftime(char* buf, int size, const std::string& format) const {
  // Only whole seconds are formatted. 0 means a bad buffer, a failed local-time conversion, or
  // output that did not fit.
  if (buf == nullptr || size <= 0) return 0;
  const time_t t = sec;
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int>(std::strftime(buf, static_cast<std::size_t>(size), format.c_str(), &tm));
}

std::string timeval_t::strftime(const std::string& format) const {
  // The buffer is 24 bytes per format character; an empty format, a result of 0 or a result that
  // fills the buffer throws.
  const std::size_t size = 24 * format.size();
  if (size > 0 && size <= static_cast<std::size_t>(INT_MAX)) {
    std::string buf(size, '\0');
    const int n = strftime(&buf[0], static_cast<int>(size), format);
    if (n != 0 && static_cast<std::size_t>(n) < size) return std::string(buf.c_str());
  }
  QN_RUNTIME_ERROR("error in strftime(" << format << ")");
}

std::string make_time(int t) {
  char buf[80] = {0};
  const time_t tt = t;
  struct tm tm;
  // If the conversion fails, buf stays zeroed and an empty string is returned.
  if (localtime_r(&tt, &tm) != nullptr) std::strftime(buf, sizeof buf, "%Y%m%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace qn
