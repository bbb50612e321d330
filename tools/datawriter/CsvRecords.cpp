#include "tools/datawriter/CsvRecords.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include "QNBasic/QNInstrument.h"
#include "QNBasic/QNMessage.h"
#include "QNBasic/QNSymbol.h"
#include "QNBasic/QNTime.h"
#include "tools/datawriter/CsvFields.h"

namespace qn {
namespace datawriter {

namespace {

// Why a cell does not read; empty when it does.
using Why = std::string;

// Splits one line into cells; false with *why set for an unclosed quote.
bool splitCells(const std::string& line, std::vector<std::string>* cells, Why* why) {
  cells->clear();
  std::string cell;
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
  if (quoted) {
    *why = "a quote is not closed";
    return false;
  }
  cells->push_back(cell);
  return true;
}

Why readSigned(const std::string& text, int width, std::int64_t* out) {
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0') return "not a whole number: \"" + text + "\"";
  const int bits = width * 8;
  const long long lo = bits >= 64 ? std::numeric_limits<long long>::min() : -(1LL << (bits - 1));
  const long long hi = bits >= 64 ? std::numeric_limits<long long>::max() : (1LL << (bits - 1)) - 1;
  if (errno == ERANGE || v < lo || v > hi) {
    return "\"" + text + "\" is out of range: " + std::to_string(lo) + " to " + std::to_string(hi);
  }
  *out = v;
  return Why();
}

Why readUnsigned(const std::string& text, int width, std::uint64_t* out) {
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || text[0] == '-' || text[0] == '+' || text[0] == ' ') {
    return "not a whole number from 0: \"" + text + "\"";
  }
  const unsigned long long hi =
      width >= 8 ? std::numeric_limits<unsigned long long>::max() : (1ULL << (width * 8)) - 1;
  if (errno == ERANGE || v > hi) return "\"" + text + "\" is out of range: 0 to " + std::to_string(hi);
  *out = v;
  return Why();
}

Why readDouble(const std::string& text, double* out) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || !std::isfinite(v) || text[0] == ' ') {
    return "not a number: \"" + text + "\"";
  }
  *out = v;
  return Why();
}

// Reads exactly n digits at p into *out.
bool digits(const char* p, int n, int* out) {
  int v = 0;
  for (int i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    v = v * 10 + (p[i] - '0');
  }
  *out = v;
  return true;
}

// "HH:MM:SS[.fraction]" into seconds of the day and nanoseconds.
bool timeOfDay(const char* p, int* seconds, int* nsec) {
  int h, m, s;
  if (!digits(p, 2, &h) || p[2] != ':' || !digits(p + 3, 2, &m) || p[5] != ':' || !digits(p + 6, 2, &s)) {
    return false;
  }
  if (h > 23 || m > 59 || s > 59) return false;
  p += 8;
  int n = 0, places = 0;
  if (*p == '.') {
    ++p;
    for (; *p >= '0' && *p <= '9' && places < 9; ++p, ++places) n = n * 10 + (*p - '0');
    if (places == 0) return false;
    for (int i = places; i < 9; ++i) n *= 10;
  }
  if (*p != '\0') return false;
  *seconds = h * 3600 + m * 60 + s;
  *nsec = n;
  return true;
}

Why readTime(const std::string& text, int date, timeval_t* out) {
  const char* p = text.c_str();
  const Why bad = "not a time: \"" + text +
                  "\" (YYYY-MM-DD HH:MM:SS[.fraction], HH:MM:SS[.fraction] with --date, or epoch seconds)";
  int y, mo, d, seconds, nsec;
  if (std::strchr(p, ':') == nullptr) {  // epoch seconds, as the text dump writes them
    const char* dot = std::strchr(p, '.');
    const std::string whole = dot ? std::string(p, dot) : text;
    std::uint64_t sec;
    if (!readUnsigned(whole, 4, &sec).empty() || sec > 2147483647u) return bad;
    int frac = 0, places = 0;
    if (dot) {
      const char* f = dot + 1;
      for (; *f >= '0' && *f <= '9' && places < 9; ++f, ++places) frac = frac * 10 + (*f - '0');
      if (places == 0 || *f != '\0') return bad;
      for (int i = places; i < 9; ++i) frac *= 10;
    }
    *out = timeval_t::from_sec_nsec(int(sec), unsigned(frac));
    return Why();
  }
  if (text.size() >= 19 && digits(p, 4, &y) && p[4] == '-' && digits(p + 5, 2, &mo) && p[7] == '-' &&
      digits(p + 8, 2, &d) && (p[10] == ' ' || p[10] == 'T')) {
    p += 11;
  } else if (text.size() >= 17 && digits(p, 4, &y) && digits(p + 4, 2, &mo) && digits(p + 6, 2, &d) &&
             p[8] == ' ') {
    p += 9;
  } else if (text.size() >= 8 && text[2] == ':') {
    if (date == 0) return "a time of day needs --date: \"" + text + "\"";
    y = date / 10000;
    mo = date / 100 % 100;
    d = date % 100;
  } else {
    return bad;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || !timeOfDay(p, &seconds, &nsec)) return bad;
  *out = timeval_t::make_time_nsec(y, mo, d, seconds / 3600, seconds / 60 % 60, seconds % 60, nsec);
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
      if (text.size() != 1) return "one character expected: \"" + text + "\"";
      body[c.offset] = text[0];
      return Why();
    case CsvKind::kText:
      if (text.size() > c.length) {
        return "\"" + text + "\" is longer than " + std::to_string(c.length) + " characters";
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
      if (k == instrument_t::unknown() || k.sym == SYM_UNKNOWN) {
        return "not an instrument: \"" + text + "\" (a name of the symbol table with its expiry, " +
               "e.g. FUT_CFFEX_IF:202101; --symbol-table names the table)";
      }
      std::memcpy(body + c.offset, &k, sizeof k);
      return Why();
    }
    case CsvKind::kTid: {
      const std::size_t hash = text.find('#');
      std::uint64_t first, second;
      if (hash == std::string::npos || !readUnsigned(text.substr(0, hash), 4, &first).empty() ||
          !readUnsigned(text.substr(hash + 1), 4, &second).empty()) {
        return "not a trade id: \"" + text + "\" (<first>#<second>)";
      }
      const tid_t tid{std::uint32_t(first), std::uint32_t(second)};
      std::memcpy(body + c.offset, &tid, sizeof tid);
      return Why();
    }
    case CsvKind::kRefused:
      break;
  }
  return c.why;
}

const CsvColumn* findColumn(const CsvMessage& m, const std::string& name) {
  for (std::size_t i = 0; i < m.columnCount; ++i) {
    if (name == m.columns[i].name) return &m.columns[i];
  }
  return nullptr;
}

// One record read, with what orders it.
struct Record {
  timeval_t time;
  std::int64_t sequence;
  std::string bytes;
};

// Reads one file's records into out.
class FileReader {
 public:
  FileReader(const CsvInput& input, const CsvOptions& options) : input_(input), options_(options) {}

  void read(std::vector<Record>* out) {
    message_ = findCsvMessage(input_.type);
    if (message_ == nullptr) {
      throw CsvError(input_.path + ": type " + std::to_string(unsigned(input_.type)) +
                     " has no body in the message catalogue");
    }
    std::ifstream in(input_.path, std::ios::binary);
    if (!in) throw CsvError(input_.path + ": cannot be read");
    std::string line;
    int number = 0;
    bool header = false;
    std::vector<std::string> cells;
    while (std::getline(in, line)) {
      ++number;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      Why why;
      if (!splitCells(line, &cells, &why)) fail(number, 0, why);
      if (!header) {
        readHeader(number, cells);
        header = true;
      } else {
        out->push_back(readLine(number, cells));
      }
    }
    if (!header) throw CsvError(input_.path + ": no header line");
  }

 private:
  [[noreturn]] void fail(int line, std::size_t column, const std::string& why) const {
    std::ostringstream os;
    os << input_.path << ":" << line << ": ";
    if (column > 0) os << "column " << column << " (" << names_[column - 1] << "): ";
    os << why;
    throw CsvError(os.str());
  }

  void readHeader(int number, const std::vector<std::string>& cells) {
    names_ = cells;
    std::map<std::string, std::size_t> seen;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      const std::string& name = cells[i];
      if (!seen.emplace(name, i + 1).second) {
        fail(number, i + 1, "named twice (first in column " + std::to_string(seen[name]) + ")");
      }
      const CsvColumn* c = nullptr;
      if (name == "time_sent") {
        timeColumn_ = i;
      } else if (name == "symbol") {
        symbolColumn_ = i;
      } else if ((c = findColumn(*message_, name)) == nullptr) {
        fail(number, i + 1, std::string(message_->name) + " has no field of that name");
      } else if (c->kind == CsvKind::kRefused) {
        fail(number, i + 1, std::string(c->why) + "; leave the column out (the field stays zero)");
      } else if (c->countWidth != 0) {
        counts_[c->countOffset] = {c->countWidth, std::max(counts_[c->countOffset].second, std::uint64_t(c->entry))};
      }
      columns_.push_back(c);
    }
    if (timeColumn_ == kNone) {
      for (const std::string& field : options_.timeSent) {
        const CsvColumn* c = findColumn(*message_, field);
        if (c != nullptr && c->kind == CsvKind::kTime) {
          timeField_ = c;
          break;
        }
      }
      if (timeField_ == nullptr) {
        fail(number, 0, "no time_sent column, and --time-sent names no time field of " +
                            std::string(message_->name));
      }
    }
    if (symbolColumn_ == kNone && options_.symbol == 0) fail(number, 0, "no symbol column and no --symid");
    if (!options_.sequence.empty()) {
      sequenceField_ = findColumn(*message_, options_.sequence);
      if (sequenceField_ == nullptr ||
          (sequenceField_->kind != CsvKind::kSigned && sequenceField_->kind != CsvKind::kUnsigned)) {
        fail(number, 0, "--sequence " + options_.sequence + " is no whole-number field of " + message_->name);
      }
    }
  }

  Record readLine(int number, const std::vector<std::string>& cells) {
    if (cells.size() != names_.size()) {
      fail(number, 0, std::to_string(cells.size()) + " cells, the header names " + std::to_string(names_.size()));
    }
    std::string body(message_->size, '\0');
    Record r{timeval_t(), 0, std::string()};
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
    for (const auto& count : counts_) {
      std::memcpy(&body[count.first], &count.second.second, count.second.first);
    }
    if (timeField_ != nullptr) std::memcpy(&r.time, &body[timeField_->offset], sizeof r.time);
    if (r.time == timeval_t()) {
      fail(number, timeColumn_ == kNone ? 0 : timeColumn_ + 1,
           "no time_sent" + (timeField_ ? " (" + std::string(timeField_->name) + " is empty)" : std::string()));
    }
    if (sequenceField_ != nullptr) {
      std::uint64_t v = 0;
      std::memcpy(&v, &body[sequenceField_->offset], sequenceField_->width);
      r.sequence = std::int64_t(v);
    }
    const message_hdr_t hdr(0, unsigned(symbol), message_->type, r.time, unsigned(body.size()), 0);
    r.bytes.assign(reinterpret_cast<const char*>(&hdr), sizeof hdr);
    r.bytes += body;
    return r;
  }

  static constexpr std::size_t kNone = std::size_t(-1);
  const CsvInput& input_;
  const CsvOptions& options_;
  const CsvMessage* message_ = nullptr;
  std::vector<std::string> names_;
  std::vector<const CsvColumn*> columns_;  // null for time_sent and symbol
  std::size_t timeColumn_ = kNone;
  std::size_t symbolColumn_ = kNone;
  const CsvColumn* timeField_ = nullptr;
  const CsvColumn* sequenceField_ = nullptr;
  std::map<std::uint32_t, std::pair<std::uint8_t, std::uint64_t>> counts_;  // offset -> width, count
};

}  // namespace

std::string csvRecords(const std::vector<CsvInput>& inputs, const CsvOptions& options) {
  std::vector<Record> records;
  for (const CsvInput& input : inputs) FileReader(input, options).read(&records);
  std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
    if (a.time < b.time) return true;
    if (b.time < a.time) return false;
    return a.sequence < b.sequence;
  });
  std::string raw;
  std::uint32_t seq = 0;
  for (Record& r : records) {
    ++seq;
    std::memcpy(&r.bytes[offsetof(message_hdr_t, seq)], &seq, sizeof seq);
    raw += r.bytes;
  }
  return raw;
}

}  // namespace datawriter
}  // namespace qn
