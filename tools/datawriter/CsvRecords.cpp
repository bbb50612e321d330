/*
 * Turns CSV files of catalogue message types into one stream of raw records, each a message header
 * followed by a body of the type's size whose named fields are filled from the line's cells.
 * csvRecords first checks the options that name fields against the inputs' types, then runs one
 * FileReader per file. The reader maps the header line to catalogue columns, finds the send time
 * and the symbol, and refuses replay fields left unnamed; it then reads each line through readCell
 * and the typed readers below. Records of all files are stably sorted by send time, then by the
 * --sequence field, numbered from 1 in the header's seq and joined. Any bad input throws CsvError
 * naming the file, line and column.
 */
#include "tools/datawriter/CsvRecords.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include "QNBasic/QNInstrument.h"
#include "QNBasic/QNMessage.h"
#include "QNBasic/QNSymbol.h"
#include "QNBasic/QNTime.h"
#include "backtest/ConfigKeys.h"
#include "tools/datawriter/CsvFields.h"
#include "tools/datawriter/ExchangeTime.h"
#include "tools/datawriter/ReplayFields.h"

namespace qn {
namespace datawriter {

namespace {

// Why a cell does not read; empty when it does.
using Why = std::string;

// Splits one line into cells; false with *why set for an unclosed quote.
bool splitCells(const std::string& line, std::vector<std::string>* cells, Why* why) {
  // The vector is reused across lines, so it starts empty for each one.
  cells->clear();
  std::string cell;
  // quoted is inside a quoted run; wasQuoted marks a cell that already had one, so a later quote
  // in it is kept as text.
  bool quoted = false, wasQuoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c != '"') {
        cell += c;
      } else if (i + 1 < line.size() && line[i + 1] == '"') {
        cell += '"';
        ++i;
      } else {
        // Characters after the closing quote up to the comma are appended as they stand: "ab"c
        // gives abc.
        quoted = false;
      }
    } else if (c == ',') {
      cells->push_back(cell);
      cell.clear();
      wasQuoted = false;
    } else if (c == '"' && cell.empty() && !wasQuoted) {
      quoted = wasQuoted = true;
    } else {
      cell += c;
    }
  }
  // The column counts the cells already closed plus one: a,"b reports column 2.
  if (quoted) {
    *why = "column " + std::to_string(cells->size() + 1) + ": a quote is not closed";
    return false;
  }
  // The last cell is pushed even when empty, so "a," gives two cells.
  cells->push_back(cell);
  return true;
}

// A cell as a line shows it: quoted, control characters escaped, a long one cut with its size.
std::string shown(const std::string& text) {
  constexpr std::size_t kShown = 40;
  std::string out = "\"";
  // Text is cut only past 48 characters, and then to 40; from 41 to 48 the cut plus its size would
  // be no shorter, so it is shown whole.
  const std::size_t n = text.size() > kShown + 8 ? kShown : text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += char(c);
    }
  }
  if (n == text.size()) return out + "\"";
  std::string size = std::to_string(text.size());
  // Groups the size by thousands from the right: "1234567" takes a comma at 4, then at 1, giving
  // "1,234,567".
  for (int at = int(size.size()) - 3; at > 0; at -= 3) size.insert(std::size_t(at), ",");
  return out + "...\": " + size + " bytes";
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// The one number rule of every column: decimal, no blanks around it, no hexadecimal.
Why blanksAround(const std::string& text) {
  // Only space and tab count; blanks inside the text are refused later by the digit checks.
  if (!text.empty() && (blank(text.front()) || blank(text.back()))) {
    return "blanks around a number: " + shown(text) + " (numbers are written without them)";
  }
  return Why();
}

bool wholeDigits(const std::string& text, bool minus) {
  // A minus is skipped only where allowed; "-" alone or "" leaves nothing to check and is refused.
  std::size_t i = minus && !text.empty() && text[0] == '-' ? 1 : 0;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// -?(digits[.digits]|.digits)([eE][+-]?digits)?
bool decimalText(const std::string& text) {
  // digits counts the whole and the fraction together, so ".5" and "5." pass but "." does not; a
  // leading '+' is refused.
  std::size_t i = !text.empty() && text[0] == '-' ? 1 : 0, digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) ++digits;
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exp = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) ++exp;
    if (exp == 0) return false;
  }
  // Anything left over, as in "1.5x" or "1e", refuses the text.
  return i == text.size();
}

Why readSigned(const std::string& text, int width, std::int64_t* out) {
  Why why = blanksAround(text);
  if (!why.empty()) return why;
  if (!wholeDigits(text, true)) return "not a whole number: " + shown(text);
  // Cleared so that an ERANGE seen afterwards comes from this strtoll alone.
  errno = 0;
  const long long v = std::strtoll(text.c_str(), nullptr, 10);
  const int bits = width * 8;
  // The range follows the width: 2 bytes give -32768 to 32767; 8 bytes take the type's limits, so
  // no shift by 63 is made.
  const long long lo = bits >= 64 ? std::numeric_limits<long long>::min() : -(1LL << (bits - 1));
  const long long hi = bits >= 64 ? std::numeric_limits<long long>::max() : (1LL << (bits - 1)) - 1;
  if (errno == ERANGE || v < lo || v > hi) {
    return shown(text) + " is out of range: " + std::to_string(lo) + " to " + std::to_string(hi);
  }
  *out = v;
  return Why();
}

Why readUnsigned(const std::string& text, int width, std::uint64_t* out) {
  Why why = blanksAround(text);
  if (!why.empty()) return why;
  if (!wholeDigits(text, false)) return "not a whole number from 0: " + shown(text);
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  const unsigned long long hi =
      width >= 8 ? std::numeric_limits<unsigned long long>::max() : (1ULL << (width * 8)) - 1;
  if (errno == ERANGE || v > hi) return shown(text) + " is out of range: 0 to " + std::to_string(hi);
  *out = v;
  return Why();
}

Why readDouble(const std::string& text, double* out) {
  Why why = blanksAround(text);
  if (!why.empty()) return why;
  // strtod runs only on text matching the decimal pattern, so "inf", "nan" and hexadecimal are
  // refused; isfinite refuses overflow such as 1e400.
  const double v = decimalText(text) ? std::strtod(text.c_str(), nullptr) : 0.0;
  if (!decimalText(text) || !std::isfinite(v)) return "not a number: " + shown(text);
  *out = v;
  return Why();
}

// Reads exactly n digits at p into *out.
bool digits(const char* p, int n, int* out) {
  int v = 0;
  for (int i = 0; i < n; ++i) {
    // A terminating NUL fails the digit test, so a short string returns false without reading past
    // its end.
    if (p[i] < '0' || p[i] > '9') return false;
    v = v * 10 + (p[i] - '0');
  }
  *out = v;
  return true;
}

// Up to nine digits of a fraction at p (after the dot) into nanoseconds; false for none or more.
bool fraction(const char* p, int* nsec) {
  int n = 0, places = 0;
  for (; *p >= '0' && *p <= '9'; ++p, ++places) {
    // A tenth digit would be finer than a nanosecond.
    if (places == 9) return false;
    n = n * 10 + (*p - '0');
  }
  // The fraction must end the text; "12.5x" fails here.
  if (places == 0 || *p != '\0') return false;
  // Scales to nanoseconds: ".5" gives 500000000, ".123" gives 123000000.
  for (int i = places; i < 9; ++i) n *= 10;
  *nsec = n;
  return true;
}

const char kTimeForms[] =
    " (the forms: YYYY-MM-DD HH:MM:SS[.fraction], YYYYMMDD HH:MM:SS[.fraction], YYYYMMDDHHMMSSmmm, "
    "HH:MM:SS[.fraction] or HHMMSSmmm with --date, epoch seconds of 10 digits)";

// A time of day into *seconds; why not, when it is none.
Why secondsOfDay(const std::string& text, int h, int m, int s, int* seconds) {
  // Fields are parsed digits and cannot be negative, so only upper bounds are checked; a second of
  // 60 is refused.
  if (h > 23 || m > 59 || s > 59) {
    char t[32];
    std::snprintf(t, sizeof t, "%02d:%02d:%02d", h, m, s);
    return shown(text) + ": there is no time of day " + t;
  }
  *seconds = h * 3600 + m * 60 + s;
  return Why();
}

Why readTime(const std::string& text, int date, timeval_t* out) {
  const Why bad = "not a time: " + shown(text) + kTimeForms;
  const char* p = text.c_str();
  const std::size_t n = text.size();
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, nsec = 0, seconds = 0;
  bool ofDay = false;  // a time of day of --date
  bool haveEpoch = false;
  std::int64_t epoch = 0;
  const std::size_t dot = text.find('.');
  // find gives the first dot, so a second dot lands in the fraction part and fails wholeDigits;
  // "123." fails on its empty fraction.
  const bool allDigits = wholeDigits(text.substr(0, dot), false) &&
                         (dot == std::string::npos || wholeDigits(text.substr(dot + 1), false));
  if (!blanksAround(text).empty()) return "blanks around a time: " + shown(text);
  if (allDigits) {
    const std::size_t whole = dot == std::string::npos ? n : dot;
    if (whole == 10) {  // epoch seconds, as the text dump writes them
      // Only the epoch form takes a fraction among the all-digit forms, up to nine digits.
      if (dot != std::string::npos && !fraction(p + dot + 1, &nsec)) return bad;
      // Ten digits reach at most 9999999999, which fits the int64; the range is checked below.
      epoch = std::strtoll(text.substr(0, whole).c_str(), nullptr, 10);
      haveEpoch = true;
    } else if (dot != std::string::npos) {
      return bad;
    } else if (n == 17) {  // YYYYMMDDHHMMSSmmm
      // allDigits has already vouched for every character, so these reads cannot fail.
      digits(p, 4, &y), digits(p + 4, 2, &mo), digits(p + 6, 2, &d);
      digits(p + 8, 2, &h), digits(p + 10, 2, &mi), digits(p + 12, 2, &s), digits(p + 14, 3, &nsec);
      // Milliseconds to nanoseconds: 123 becomes 123000000.
      nsec *= 1000000;
    } else if (n == 8 || n == 9) {  // [H]HMMSSmmm
      // Eight digits of a date (20240103) also read as a time of day before 03:00 (02:02:40.103).
      if (n == 8 && text[0] == '2' && text[1] == '0' && whyNoDate(std::stoll(text)).empty()) {
        return shown(text) + " reads as a date (YYYYMMDD) as well as a time of day: write a time of day with "
               "nine digits (0" + text + ")";
      }
      // q marks the last eight digits, so minutes, seconds and milliseconds sit at the same
      // offsets in both lengths: 93015500 and 093015500 both read 09:30:15.500.
      const char* q = p + (n - 8);
      if (n == 9) digits(p, 2, &h);
      if (n == 8) digits(p, 1, &h);
      digits(q + 1, 2, &mi), digits(q + 3, 2, &s), digits(q + 5, 3, &nsec);
      nsec *= 1000000;
      ofDay = true;
    } else {
      return bad;
    }
  } else {
    // A dashed date followed by a space or 'T'; p then moves to the hour.
    if (n >= 19 && digits(p, 4, &y) && p[4] == '-' && digits(p + 5, 2, &mo) && p[7] == '-' &&
        digits(p + 8, 2, &d) && (p[10] == ' ' || p[10] == 'T')) {
      p += 11;
    } else if (n >= 17 && digits(p, 4, &y) && digits(p + 4, 2, &mo) && digits(p + 6, 2, &d) && p[8] == ' ') {
      p += 9;
    } else if (n >= 8 && text[2] == ':') {
      ofDay = true;
    } else {
      return bad;
    }
    if (!digits(p, 2, &h) || p[2] != ':' || !digits(p + 3, 2, &mi) || p[5] != ':' || !digits(p + 6, 2, &s)) {
      return bad;
    }
    // An optional fraction runs to the end; without one, the text must end right after the
    // seconds.
    if (p[8] == '.' ? !fraction(p + 9, &nsec) : p[8] != '\0') return bad;
  }
  // Epoch seconds are taken as given, with no calendar checks.
  if (!haveEpoch) {
    Why why = secondsOfDay(text, h, mi, s, &seconds);
    if (!why.empty()) return why;
    if (ofDay) {
      if (date == 0) return "a time of day needs --date: " + shown(text);
      epoch = tradingDayEpoch(date, seconds);
    } else {
      why = whyNoDate(y, mo, d);
      if (!why.empty()) return shown(text) + ": " + why;
      epoch = exchangeEpoch(y, mo, d, seconds);
    }
  }
  // The epoch must fit the int passed to from_sec_nsec: 0 to 2147483647 seconds.
  if (epoch < 0 || epoch > std::numeric_limits<std::int32_t>::max()) {
    return shown(text) + " is out of range: " + exchangeText(0) + " to " +
           exchangeText(std::numeric_limits<std::int32_t>::max()) + " (China Standard Time)";
  }
  *out = timeval_t::from_sec_nsec(int(epoch), unsigned(nsec));
  return Why();
}

void store(char* body, const CsvColumn& c, std::uint64_t bits) {
  std::memcpy(body + c.offset, &bits, c.width);  // little-endian: the low bytes
}

// Reads one cell into its field of body.
Why readCell(const std::string& text, const CsvColumn& c, int date, char* body) {
  switch (c.kind) {
    case CsvKind::kSigned: {
      std::int64_t v = 0;
      Why why = readSigned(text, c.width, &v);
      if (why.empty()) store(body, c, std::uint64_t(v));
      return why;
    }
    case CsvKind::kUnsigned: {
      std::uint64_t v = 0;
      Why why = readUnsigned(text, c.width, &v);
      if (why.empty()) store(body, c, v);
      return why;
    }
    case CsvKind::kDouble: {
      double v = 0;
      Why why = readDouble(text, &v);
      if (why.empty()) std::memcpy(body + c.offset, &v, sizeof v);
      return why;
    }
    case CsvKind::kChar:
      // Exactly one byte; a character of several UTF-8 bytes is refused.
      if (text.size() != 1) return "one character expected: " + shown(text);
      body[c.offset] = text[0];
      return Why();
    case CsvKind::kText:
      // A shorter text leaves the rest of the field as the zeroed body has it.
      if (text.size() > c.length) {
        return shown(text) + " is longer than " + std::to_string(c.length) + " characters";
      }
      std::memcpy(body + c.offset, text.data(), text.size());
      return Why();
    case CsvKind::kTime: {
      timeval_t t;
      Why why = readTime(text, date, &t);
      if (why.empty()) std::memcpy(body + c.offset, &t, sizeof t);
      return why;
    }
    case CsvKind::kInstrument: {
      const instrument_t k = instrument_t::fromString(text);
      // A failed parse shows as the unknown instrument or as one whose symbol is unknown.
      if (k == instrument_t::unknown() || k.sym == SYM_UNKNOWN) {
        return "not an instrument: " + shown(text) + " (a name of the symbol table with its expiry, " +
               "e.g. FUT_CFFEX_IF:202101; --symbol-table names the table)";
      }
      std::memcpy(body + c.offset, &k, sizeof k);
      return Why();
    }
    case CsvKind::kTid: {
      const std::size_t hash = text.find('#');
      std::uint64_t first, second;
      // Each half must be a whole number that fits 4 bytes, as in "12#34"; blanks around either
      // half are refused.
      if (hash == std::string::npos || !readUnsigned(text.substr(0, hash), 4, &first).empty() ||
          !readUnsigned(text.substr(hash + 1), 4, &second).empty()) {
        return "not a trade id: " + shown(text) + " (<first>#<second>)";
      }
      const tid_t tid{std::uint32_t(first), std::uint32_t(second)};
      std::memcpy(body + c.offset, &tid, sizeof tid);
      return Why();
    }
    case CsvKind::kRefused:
      break;
  }
  // A refused column returns its reason; readHeader fails on naming one, so readLine never sends
  // such a cell here.
  return c.why;
}

const CsvColumn* findColumn(const CsvMessage& m, const std::string& name) {
  // Linear search by exact name; the first match wins.
  for (std::size_t i = 0; i < m.columnCount; ++i) {
    if (name == m.columns[i].name) return &m.columns[i];
  }
  return nullptr;
}

// The value of a whole-number field as an ordering: below zero first, then as numbers.
struct SequenceKey {
  bool has = false;       // the record's type has the field
  bool negative = false;  // a signed field below zero
  std::uint64_t bits = 0;

  bool operator<(const SequenceKey& o) const {
    // Records whose type lacks the field sort after all that have it.
    if (has != o.has) return has;  // records without the field after those with it
    if (negative != o.negative) return negative;
    // Negatives compare as signed and the rest as unsigned: -5, -1, 0, 7 in that order.
    return negative ? std::int64_t(bits) < std::int64_t(o.bits) : bits < o.bits;
  }
};

SequenceKey sequenceKey(const CsvColumn& c, const char* body) {
  SequenceKey k;
  k.has = true;
  std::memcpy(&k.bits, body + c.offset, c.width);
  // For a signed field narrower than 8 bytes with its top bit set, the high bytes are filled with
  // ones: 2 bytes 0xFFFE become -2.
  if (c.kind == CsvKind::kSigned && c.width < 8 && (k.bits >> (c.width * 8 - 1)) != 0) {
    k.bits |= ~std::uint64_t(0) << (c.width * 8);  // sign-extended
  }
  // An unsigned field is never negative, even with its top bit set.
  k.negative = c.kind == CsvKind::kSigned && std::int64_t(k.bits) < 0;
  return k;
}

bool wholeNumber(const CsvColumn* c) {
  return c != nullptr && (c->kind == CsvKind::kSigned || c->kind == CsvKind::kUnsigned);
}

// A value of a numeric field as a double, to compare with zero.
double numeric(const CsvColumn& c, const char* body) {
  switch (c.kind) {
    // Reuses sequenceKey for the sign extension of narrow signed fields.
    case CsvKind::kSigned: return double(std::int64_t(sequenceKey(c, body).bits));
    case CsvKind::kUnsigned: return double(sequenceKey(c, body).bits);
    case CsvKind::kDouble: {
      double v;
      std::memcpy(&v, body + c.offset, sizeof v);
      return v;
    }
    // Other kinds read as 0, so they are never flagged below zero.
    default: return 0;
  }
}

// One record read, with what orders it.
struct Record {
  timeval_t time;
  SequenceKey sequence;
  std::string bytes;
};

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Reads one file's records into out.
class FileReader {
 public:
  FileReader(const CsvInput& input, const CsvOptions& options) : input_(input), options_(options) {}

  // The number of records read.
  std::size_t read(std::vector<Record>* out) {
    // An unknown type throws before the file is opened.
    message_ = findCsvMessage(input_.type);
    if (message_ == nullptr) {
      throw CsvError(input_.path + ": type " + std::to_string(unsigned(input_.type)) +
                     " has no body in the message catalogue");
    }
    std::ifstream in(input_.path, std::ios::binary);
    if (!in) throw CsvError(input_.path + ": cannot be read");
    // Cleared so that the message after a failed read reports that read's errno.
    errno = 0;
    std::string line;
    int number = 0;
    bool header = false;
    std::size_t count = 0;
    std::vector<std::string> cells;
    while (std::getline(in, line)) {
      ++number;
      // Only the first line can carry the mark.
      if (number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);  // Excel's byte order mark
      // Lines ending in CR LF lose the CR.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Blank lines are skipped anywhere, before the header too.
      if (line.empty()) continue;
      Why why;
      if (!splitCells(line, &cells, &why)) fail(number, 0, why);
      // The first nonblank line is the header; every later one is a record.
      if (!header) {
        readHeader(number, cells);
        header = true;
      } else {
        out->push_back(readLine(number, cells));
        ++count;
      }
    }
    // A read that fails (a directory, an I/O error) is not the end of the file.
    if (in.bad()) {
      throw CsvError(input_.path + ": cannot be read" + (number > 0 ? " after line " + std::to_string(number) : "") +
                     ": " + (errno != 0 ? std::strerror(errno) : "read error"));
    }
    // An empty file, or one of blank lines only, has no header; a header with no records is
    // refused later, by csvRecords across all files.
    if (!header) throw CsvError(input_.path + ": no header line");
    return count;
  }

 private:
  // column counts from 1; 0 reports the whole line. names_ must be filled already, which
  // readHeader does first; a name longer than 48 characters is shown cut.
  [[noreturn]] void fail(int line, std::size_t column, const std::string& why) const {
    std::ostringstream os;
    os << input_.path << ":" << line << ": ";
    if (column > 0) {
      const std::string& name = names_[column - 1];
      os << "column " << column << " (" << (name.size() > 48 ? shown(name) : name) << "): ";
    }
    os << why;
    throw CsvError(os.str());
  }

  // Returns the header column from 1, or 0 when the field is not named; time_sent and symbol have
  // null entries and are skipped.
  std::size_t columnOf(const char* name) const {
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (columns_[i] != nullptr && std::strcmp(columns_[i]->name, name) == 0) return i + 1;
    }
    return 0;
  }

  // Suggestions leave out refused columns, which cannot be named, and add time_sent and symbol.
  std::string didYouMean(const std::string& name) const {
    std::vector<std::string> known = {"time_sent", "symbol"};
    for (std::size_t i = 0; i < message_->columnCount; ++i) {
      if (message_->columns[i].kind != CsvKind::kRefused) known.push_back(message_->columns[i].name);
    }
    const std::string near = backtest::closestWord(name, known);
    return near.empty() ? std::string() : "; did you mean " + near + "?";
  }

  void readHeader(int number, const std::vector<std::string>& cells) {
    names_ = cells;
    std::map<std::string, std::size_t> seen;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      const std::string& name = cells[i];
      // The map keeps the first column of each name, for the message about the second.
      if (!seen.emplace(name, i + 1).second) {
        fail(number, i + 1, "named twice (first in column " + std::to_string(seen[name]) + ")");
      }
      const CsvColumn* c = nullptr;
      if (name == "time_sent") {
        timeColumn_ = i;
      } else if (name == "symbol") {
        symbolColumn_ = i;
      } else if ((c = findColumn(*message_, name)) == nullptr) {
        fail(number, i + 1, std::string(message_->name) + " has no field of that name" + didYouMean(name));
      } else if (c->kind == CsvKind::kRefused) {
        fail(number, i + 1, std::string(c->why) + "; leave the column out (the field stays zero)");
      } else if (c->countWidth != 0) {
        // Keeps, for each count field, the highest entry number named: columns of entries 1 and 3
        // set the count to 3.
        counts_[c->countOffset] = {c->countWidth, std::max(counts_[c->countOffset].second, std::uint64_t(c->entry))};
      }
      columns_.push_back(c);
    }
    // Without a time_sent column, the first --time-sent name that is a time field of this type
    // gives each record's send time from its body.
    if (timeColumn_ == kNone) {
      for (const std::string& field : options_.timeSent) {
        const CsvColumn* c = findColumn(*message_, field);
        if (c != nullptr && c->kind == CsvKind::kTime) {
          timeField_ = c;
          break;
        }
      }
      // The hint uses the first --time-sent name with a near time field.
      if (timeField_ == nullptr) {
        std::vector<std::string> times;
        for (std::size_t i = 0; i < message_->columnCount; ++i) {
          if (message_->columns[i].kind == CsvKind::kTime) times.push_back(message_->columns[i].name);
        }
        std::string hint;
        for (const std::string& field : options_.timeSent) {
          const std::string near = backtest::closestWord(field, times);
          if (!near.empty() && hint.empty()) hint = "; did you mean " + near + "?";
        }
        fail(number, 0, "no time_sent column, and --time-sent names no time field of " +
                            std::string(message_->name) + hint);
      }
      // 0 when that field is not a header column, so its errors name the line alone.
      timeFieldColumn_ = columnOf(timeField_->name);
    }
    // The symbol comes from its column or else --symid; a column overrides --symid in readLine.
    if (symbolColumn_ == kNone && options_.symbol == 0) fail(number, 0, "no symbol column and no --symid");
    if (!options_.sequence.empty()) {
      const CsvColumn* c = findColumn(*message_, options_.sequence);
      // A type without that whole-number field gets no sequence; checkFieldOptions has already
      // made sure some input's type has it.
      if (wholeNumber(c)) sequenceField_ = c;
    }
    // Each field the replay reads must be named, listed by --leave-zero, or be the field that
    // gives the send time.
    kind_ = findReplayKind(message_->type);
    if (kind_ != nullptr) {
      for (const ReplayField& f : kind_->fields) {
        if (columnOf(f.column) != 0 || contains(options_.leaveZero, f.column)) continue;
        if (timeField_ != nullptr && f.column == std::string(timeField_->name)) continue;
        fail(number, 0, std::string("no column ") + f.column + " (read by " + f.readBy + "); name it, or " +
                            "--leave-zero " + f.column + " where the data lack it");
      }
    }
  }

  Record readLine(int number, const std::vector<std::string>& cells) {
    // The first missing column is reported, numbered after the last cell.
    if (cells.size() < names_.size()) {
      fail(number, cells.size() + 1,
           "no cell: the line has " + std::to_string(cells.size()) + ", the header names " +
               std::to_string(names_.size()));
    }
    if (cells.size() > names_.size()) {
      fail(number, 0,
           "column " + std::to_string(names_.size() + 1) + ": a cell beyond the header's " +
               std::to_string(names_.size()) + " columns (the line has " + std::to_string(cells.size()) + ")");
    }
    // Unnamed fields and empty cells leave their bytes zero.
    std::string body(message_->size, '\0');
    Record r{timeval_t(), SequenceKey(), std::string()};
    std::uint64_t symbol = options_.symbol;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      Why why;
      if (i == timeColumn_) {
        why = readTime(cells[i], options_.date, &r.time);
      } else if (i == symbolColumn_) {
        why = readUnsigned(cells[i], 4, &symbol);
        if (why.empty() && symbol == 0) why = "the symbol id must not be 0";
      } else if (!cells[i].empty()) {
        why = readCell(cells[i], *columns_[i], options_.date, &body[0]);
      }
      if (!why.empty()) fail(number, i + 1, why);
    }
    // Counts are written after the cells, so each record carries the count found from the header.
    for (const auto& count : counts_) {
      std::memcpy(&body[count.first], &count.second.second, count.second.first);
    }
    // Done after the counts are written, so the checks see the finished body.
    checkValues(number, cells, body.data());
    // The send time from the body field replaces the zero time this record has had so far.
    if (timeField_ != nullptr) std::memcpy(&r.time, &body[timeField_->offset], sizeof r.time);
    const std::size_t timeAt = timeColumn_ != kNone ? timeColumn_ + 1 : timeFieldColumn_;
    // A zero time means its cell or field was empty.
    if (r.time == timeval_t()) {
      fail(number, timeAt,
           "no time_sent" + (timeField_ ? " (" + std::string(timeField_->name) + " is empty)" : std::string()));
    }
    if (options_.date != 0) {
      // With --date, every record must fall on that trading day.
      const int day = tradingDayOf(r.time.sec);
      if (day != options_.date) {
        fail(number, timeAt,
             shown(cells[timeAt - 1]) + " is of trading day " + std::to_string(day) + ", not --date " +
                 std::to_string(options_.date));
      }
    }
    if (sequenceField_ != nullptr) r.sequence = sequenceKey(*sequenceField_, body.data());
    // The header's seq is set by csvRecords once all records are sorted.
    const message_hdr_t hdr(0, unsigned(symbol), message_->type, r.time, unsigned(body.size()), 0);
    r.bytes.assign(reinterpret_cast<const char*>(&hdr), sizeof hdr);
    r.bytes += body;
    return r;
  }

  // Prices and quantities no exchange sends.
  void checkValues(int number, const std::vector<std::string>& cells, const char* body) const {
    if (kind_ == nullptr) return;
    for (const ReplayField& f : kind_->fields) {
      // Only notNegative fields that the header names are checked.
      const std::size_t at = f.notNegative ? columnOf(f.column) : 0;
      if (at != 0 && numeric(*columns_[at - 1], body) < 0) {
        fail(number, at, shown(cells[at - 1]) + ": no exchange sends a value below zero");
      }
    }
    const ImpossibleValue v = findImpossibleValue(message_->type, body);
    // --leave-zero for the column lets the value through.
    if (v.column != nullptr && !contains(options_.leaveZero, v.column)) {
      const std::size_t at = columnOf(v.column);
      // "empty" stands for a column not named or a cell left empty.
      fail(number, at, (at != 0 && !cells[at - 1].empty() ? shown(cells[at - 1]) : std::string("empty")) + ": " + v.why);
    }
  }

  // Marks no time_sent or no symbol column.
  static constexpr std::size_t kNone = std::size_t(-1);
  const CsvInput& input_;
  const CsvOptions& options_;
  const CsvMessage* message_ = nullptr;
  const ReplayKind* kind_ = nullptr;
  std::vector<std::string> names_;
  std::vector<const CsvColumn*> columns_;  // null for time_sent and symbol
  std::size_t timeColumn_ = kNone;
  std::size_t symbolColumn_ = kNone;
  const CsvColumn* timeField_ = nullptr;
  std::size_t timeFieldColumn_ = 0;  // from 1; 0 when no column fills it
  const CsvColumn* sequenceField_ = nullptr;
  std::map<std::uint32_t, std::pair<std::uint8_t, std::uint64_t>> counts_;  // offset -> width, count
};

// Options that name fields: each must be a field of some input's type.
void checkFieldOptions(const std::vector<CsvInput>& inputs, const CsvOptions& options) {
  std::vector<const CsvMessage*> messages;
  std::string types;
  for (const CsvInput& input : inputs) {
    const CsvMessage* m = findCsvMessage(input.type);
    // Types without a body are skipped, left for FileReader to refuse, and each type is listed
    // once.
    if (m == nullptr || std::find(messages.begin(), messages.end(), m) != messages.end()) continue;
    messages.push_back(m);
    types += (types.empty() ? "" : ", ") + std::string(m->name);
  }
  // Gathers the names of all input types, or only their whole-number fields, to find the nearest
  // to a mistyped name.
  auto hint = [&](const std::string& name, bool wholeOnly) {
    std::vector<std::string> known;
    for (const CsvMessage* m : messages) {
      for (std::size_t i = 0; i < m->columnCount; ++i) {
        if (!wholeOnly || wholeNumber(&m->columns[i])) known.push_back(m->columns[i].name);
      }
    }
    const std::string near = backtest::closestWord(name, known);
    return near.empty() ? std::string() : "; did you mean " + near + "?";
  };
  if (!options.sequence.empty()) {
    bool found = false;
    // A name is accepted if any input's type has it as a whole-number field.
    for (const CsvMessage* m : messages) found = found || wholeNumber(findColumn(*m, options.sequence));
    if (!found) {
      throw CsvError("--sequence " + options.sequence + " is no whole-number field of " + types +
                     hint(options.sequence, true));
    }
  }
  for (const std::string& name : options.leaveZero) {
    bool found = false;
    for (const CsvMessage* m : messages) found = found || findColumn(*m, name) != nullptr;
    // A --leave-zero name must be a field of at least one input's type, of any kind.
    if (!found) throw CsvError("--leave-zero " + name + " is no field of " + types + hint(name, false));
  }
}

}  // namespace

std::string csvRecords(const std::vector<CsvInput>& inputs, const CsvOptions& options) {
  // Options are checked before any file is read, so a misnamed option fails first.
  checkFieldOptions(inputs, options);
  std::vector<Record> records;
  std::size_t count = 0;
  // Files are read in input order into one vector, each line in file order.
  for (const CsvInput& input : inputs) count += FileReader(input, options).read(&records);
  // The check covers all files together; one file with no records is accepted if another has some.
  if (count == 0) {
    std::string files;
    for (const CsvInput& input : inputs) files += (files.empty() ? "" : ", ") + input.path;
    throw CsvError(files + ": no records after the header");
  }
  // The sort is stable, so records equal in time and sequence keep their file and line order.
  std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
    if (a.time < b.time) return true;
    if (b.time < a.time) return false;
    return a.sequence < b.sequence;
  });
  std::string raw;
  std::uint32_t seq = 0;
  for (Record& r : records) {
    // seq numbers the sorted records from 1.
    ++seq;
    // The counter is copied into the seq field of each record's header bytes.
    std::memcpy(&r.bytes[offsetof(message_hdr_t, seq)], &seq, sizeof seq);
    raw += r.bytes;
  }
  return raw;
}

}  // namespace datawriter
}  // namespace qn
