// qnbt-datawriter: writes market-data files for tests and examples from raw record streams
// (records laid end to end, as the engine's viewers see them after decompression).
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "QNBasic/QNMType.h"
#include "QNBasic/QNMessage.h"
#include "QNBasic/QNSymbol.h"
#include "tools/datawriter/CsvRecords.h"
#include "tools/datawriter/DataWriter.h"
#include "tools/datawriter/ExchangeTime.h"

namespace dw = qn::datawriter;

namespace {

// The only help text: usage prints it after every refusal, and --help or -h prints it alone on
// standard output.
const char kUsage[] =
    "usage:\n"
    "  qnbt-datawriter synth --count N [--symbol ID] [--mtype TYPE] [--start SEC] [--step-us U]\n"
    "                        [--body-size B] > records.bin\n"
    "      N records with increasing times and a patterned body, written raw to standard output\n"
    "  qnbt-datawriter gzip|zstd --out FILE [--in RAW] [--truncate N]\n"
    "      compresses a raw record stream (standard input without --in) into one gzip member or\n"
    "      one zstd frame; --truncate cuts N bytes off the compressed file\n"
    "  qnbt-datawriter gzip-day --template T --date YYYYMMDD --symid ID [--symbol NAME] [--in RAW]\n"
    "                           [--truncate N]\n"
    "      writes the gzip day file at the path template ({year} {month} {day} {symid} {symbol})\n"
    "  qnbt-datawriter tar-month --data-path DIR --table NAME --symid ID --month YYYYMM\n"
    "                            DAY=RAW... [--bad-checksum DAY] [--duplicate DAY] [--end 0|1|2]\n"
    "      writes DIR/YYYY/MM/ID/datafile.NAME.tar with one zstd member DD/datafile.NAME.zst per\n"
    "      DAY=RAW; --bad-checksum and --duplicate damage a day's member, --end sets the number\n"
    "      of closing zero blocks\n"
    "  qnbt-datawriter csv --out RAW [--symid ID] [--date YYYYMMDD] [--time-sent FIELD[,FIELD...]]\n"
    "                      [--sequence FIELD] [--leave-zero FIELD[,FIELD...]] [--symbol-table FILE]\n"
    "                      TYPE=CSV...\n"
    "      reads records of the message TYPE (name or number) from each CSV file (a header line of\n"
    "      the body's field names, one record a line) and writes them raw, merged by time_sent\n"
    "      (a time_sent column, or the first --time-sent field of the type), then --sequence\n"
    "      (for the types that have it; the others after them); the header's symbol is a symbol\n"
    "      column or --symid; times are China Standard Time, times of day of the trading day\n"
    "      --date; the columns the replay reads are required, except those --leave-zero names;\n"
    "      instruments name the symbol table's names (--symbol-table, else ./QNSymbol.table);\n"
    "      a bad line is refused with its line and column and nothing is written\n"
    "Written paths are printed on standard output (except for synth). A file is written whole or\n"
    "not at all: a refused or failed run leaves its destination as it was.\n";

// The file the running command writes, once known: a refusal says what became of it.
std::string destination;

// Appends to a refusal what became of destination. No file there means nothing was written. A
// regular file is one from before, left as it was. A device or a pipe gets no note. destination
// stays empty until a command sets it, so a refusal of an early option adds nothing.
std::string destinationNote() {
  struct stat st;
  if (destination.empty()) return std::string();
  if (::stat(destination.c_str(), &st) != 0) return "; nothing written to " + destination;
  if (!S_ISREG(st.st_mode)) return std::string();  // a device or a pipe, written in place
  return "; nothing written: " + destination + " is an earlier file, left as it was";
}

// Every refusal of bad input ends here with exit status 2. An exception from a command is reported
// by main with status 1 instead.
[[noreturn]] void usage(const std::string& why) {
  std::cerr << "qnbt-datawriter: " << why << destinationNote() << "\n" << kUsage;
  std::exit(2);
}

// Each --name takes the next argument as its value. A repeated ordinary option keeps its last
// value, while --bad-checksum and --duplicate keep every occurrence. Any argument not starting
// with -- is positional, such as DAY=RAW or TYPE=CSV.
struct Args {
  std::string command;
  std::map<std::string, std::string> options;
  std::multimap<std::string, std::string> repeated;  // --bad-checksum, --duplicate
  std::vector<std::string> positional;
};

// argv[1] is always the command, even --help; options and positionals may mix in any order after
// it.
Args parse(int argc, char** argv) {
  if (argc < 2) usage("no command");
  Args a;
  a.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // The argument after an option is always taken as its value, even when it starts with --.
    if (arg.rfind("--", 0) == 0) {
      // An option given last has no value to take, so it is refused instead of reading past argv.
      if (i + 1 >= argc) usage("missing value for " + arg);
      if (arg == "--bad-checksum" || arg == "--duplicate") {
        a.repeated.emplace(arg, argv[++i]);
      } else {
        a.options[arg] = argv[++i];
      }
    } else {
      a.positional.push_back(arg);
    }
  }
  return a;
}

std::string need(const Args& a, const std::string& key) {
  const auto it = a.options.find(key);
  if (it == a.options.end()) usage("missing " + key);
  return it->second;
}

std::string opt(const Args& a, const std::string& key, const std::string& fallback) {
  const auto it = a.options.find(key);
  return it == a.options.end() ? fallback : it->second;
}

// The whole text must be a base-10 number: "12x" and "" are refused, while strtoll itself accepts
// leading spaces and a sign.
long long number(const std::string& text, const std::string& what) {
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0') usage("not a number for " + what + ": " + text);
  return v;
}

// All of in; a read that fails (a directory, an I/O error) is refused rather than taken for the
// end of what was there.
std::string readAll(std::istream& in, const std::string& from) {
  // errno is cleared first, so the message names a failure of this read and not an earlier one.
  std::string bytes;
  char buffer[1 << 16];
  errno = 0;
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) bytes.append(buffer, std::size_t(in.gcount()));
  // bad() tells an I/O failure apart from end of file, which sets only eof and fail.
  if (in.bad()) usage("cannot read " + from + ": " + (errno != 0 ? std::strerror(errno) : "read error"));
  return bytes;
}

// Without --in, or with an empty value, the stream comes from standard input.
std::string readInput(const Args& a) {
  const std::string path = opt(a, "--in", "");
  if (path.empty()) return readAll(std::cin, "standard input");
  std::ifstream in(path, std::ios::binary);
  if (!in) usage("cannot read " + path);
  return readAll(in, path);
}

// Drops n bytes from the end, never more than there are: cutting 10 bytes off 4 leaves an empty
// string instead of wrapping.
std::string cut(std::string bytes, const Args& a) {
  const long long n = number(opt(a, "--truncate", "0"), "--truncate");
  if (n < 0) usage("--truncate must not be negative");
  bytes.resize(bytes.size() - std::min<std::size_t>(static_cast<std::size_t>(n), bytes.size()));
  return bytes;
}

// Each record gets its own RecordStream and is written at once, so the output is never held whole.
// Record i is stamped start seconds plus i times step microseconds: with start 1700000000 and step
// 500000, the third record falls at 1700000001.0. Body byte k is (i+k) mod 256, so consecutive
// bodies differ.
int synth(const Args& a) {
  const long long count = number(need(a, "--count"), "--count");
  const auto symbol = static_cast<std::uint32_t>(number(opt(a, "--symbol", "100"), "--symbol"));
  const qn::mtype_t mtype = qn::parseMtype(opt(a, "--mtype", "shfe_qd"));
  const long long start = number(opt(a, "--start", "1700000000"), "--start");
  const long long step = number(opt(a, "--step-us", "500000"), "--step-us");
  const long long bodySize = number(opt(a, "--body-size", "64"), "--body-size");
  // start must be positive; a zero step gives every record the same time.
  if (count < 0 || bodySize < 0 || start <= 0 || step < 0) usage("bad synth arguments");
  std::string body(static_cast<std::size_t>(bodySize), '\0');
  for (long long i = 0; i < count; ++i) {
    const long long micros = start * 1000000 + i * step;
    for (std::size_t k = 0; k < body.size(); ++k) body[k] = static_cast<char>((i + k) & 0xFF);
    dw::RecordStream rec;
    rec.add(qn::message_hdr_t(0, symbol, mtype, qn::timeval_t::from_microsec(micros), 0,
                              static_cast<unsigned>(i)),
            body);
    // Writes the header and body bytes as RecordStream laid them out.
    std::cout.write(rec.bytes().data(), static_cast<std::streamsize>(rec.size()));
  }
  std::cout.flush();
  // Status 1 if any write to standard output failed.
  return std::cout ? 0 : 1;
}

// Serves both gzip and zstd, with the command name choosing the compressor. destination is set
// before the input is read, so a refusal of the input still says what became of --out.
int compress(const Args& a) {
  const std::string out = need(a, "--out");
  destination = out;
  const std::string raw = readInput(a);
  // The cut is applied after compression, so it lands inside the gzip member or zstd frame.
  dw::writeWhole(out, cut(a.command == "gzip" ? dw::gzipBytes(raw) : dw::zstdBytes(raw), a), true);
  std::cout << out << "\n";
  return 0;
}

// A placeholder without a value would stay in the path, or leave a bare ".gz" behind.
void checkPlaceholders(const std::string& pathTemplate, bool haveSymbol) {
  for (std::size_t open = pathTemplate.find('{'); open != std::string::npos;
       open = pathTemplate.find('{', open + 1)) {
    const std::size_t close = pathTemplate.find('}', open);
    if (close == std::string::npos) return;
    const std::string name = pathTemplate.substr(open, close - open + 1);
    if (name == "{year}" || name == "{month}" || name == "{day}" || name == "{symid}") continue;
    if (name == "{symbol}" && haveSymbol) continue;
    if (name == "{symbol}") usage("--template names {symbol}, but no --symbol NAME gives its value");
    usage("--template names " + name + ", which has no value; the placeholders are {year} {month} {day} {symid} "
          "{symbol}");
  }
}

// A date option checked against the calendar.
long long dateOption(const Args& a, const std::string& key, bool required) {
  // An optional date defaults to 0, meaning no date, and skips the calendar check; a required date
  // always goes through whyNoDate.
  const std::string text = required ? need(a, key) : opt(a, key, "0");
  const long long date = number(text, key);
  if (date == 0 && !required) return 0;
  const std::string why = dw::whyNoDate(date);
  if (!why.empty()) usage(key + " takes YYYYMMDD, not " + text + " (" + why + ")");
  return date;
}

// The text of --symid as a symbol id: a number beyond 32 bits would wrap into another symbol's
// id, and its file's path.
std::uint32_t symidOption(const std::string& text) {
  // The range is checked on the 64-bit value before the cast, so 4294967396 is refused instead of
  // becoming symbol 100.
  const long long symid = number(text, "--symid");
  if (symid < 0 || symid > 0xFFFFFFFFLL) usage("--symid takes a symbol id from 1 to 4294967295");
  return static_cast<std::uint32_t>(symid);
}

// A raw record stream to pack: one without a record is refused.
std::string recordsToPack(const std::string& raw, const std::string& from) {
  // Thrown rather than passed to usage, so main reports it with status 1 and the destination note.
  if (raw.empty()) throw std::runtime_error(from + ": no records to write");
  return raw;
}

int gzipDay(const Args& a) {
  // The order matters: the date, symid and template are checked before the path is built,
  // destination is set before the input is read, and the write comes last.
  const long long date = dateOption(a, "--date", true);
  const std::uint32_t symid = symidOption(need(a, "--symid"));
  // The template is checked before dayFilePath, so a placeholder with no value is refused instead
  // of staying in the path.
  checkPlaceholders(need(a, "--template"), !opt(a, "--symbol", "").empty());
  // Splits YYYYMMDD by division: 20240315 gives year 2024, month 3 and day 15.
  const std::string path = dw::dayFilePath(need(a, "--template"), int(date / 10000),
                                           int(date / 100 % 100), int(date % 100), symid,
                                           opt(a, "--symbol", ""));
  destination = path;
  const std::string raw = recordsToPack(readInput(a), opt(a, "--in", "standard input"));
  dw::writeWhole(path, cut(dw::gzipBytes(raw), a), true);
  std::cout << path << "\n";
  return 0;
}

int tarMonth(const Args& a) {
  const long long month = number(need(a, "--month"), "--month");
  // A month is valid when its first day is a valid date: 202402 checks 20240201, and 202413 fails
  // because 20241301 does.
  if (!dw::whyNoDate(month * 100 + 1).empty()) usage("--month takes YYYYMM, not " + need(a, "--month"));
  const std::uint32_t symid = symidOption(need(a, "--symid"));
  const std::string table = need(a, "--table");
  const long long end = number(opt(a, "--end", "2"), "--end");
  if (end < 0 || end > 2) usage("--end takes 0, 1 or 2");
  std::set<int> bad, dup;
  // Each value goes into the set its option names. Only days given as DAY=RAW are looked up in
  // these sets later, so any other day listed here has no effect.
  for (const auto& r : a.repeated) {
    (r.first == "--bad-checksum" ? bad : dup).insert(int(number(r.second, r.first)));
  }
  const std::string path =
      dw::monthArchivePath(need(a, "--data-path"), int(month / 100), int(month % 100), symid, table);
  destination = path;
  std::vector<dw::TarMember> members;
  // Members follow the order of the arguments. Each day must be a real date of the month, so 30 in
  // 202402 is refused.
  for (const std::string& p : a.positional) {
    const auto eq = p.find('=');
    if (eq == std::string::npos) usage("expected DAY=RAW, got " + p);
    const int day = int(number(p.substr(0, eq), "DAY"));
    if (!dw::whyNoDate(month * 100 + day).empty()) {
      usage("DAY " + p.substr(0, eq) + " is no day of " + std::to_string(month) + " (" +
            dw::whyNoDate(month * 100 + day) + ")");
    }
    std::ifstream in(p.substr(eq + 1), std::ios::binary);
    if (!in) usage("cannot read " + p.substr(eq + 1));
    const std::string raw = recordsToPack(readAll(in, p.substr(eq + 1)), p.substr(eq + 1));
    dw::TarMember m{dw::dayMemberName(day, table), dw::zstdBytes(raw), bad.count(day) != 0};
    members.push_back(m);
    // A duplicated day is the same member appended twice, one right after the other.
    if (dup.count(day)) members.push_back(m);
  }
  if (members.empty()) usage("no DAY=RAW");
  // --end indexes this array, giving 0, 1 or 2 closing zero blocks; its range was checked above.
  const dw::TarEnd ends[] = {dw::TarEnd::None, dw::TarEnd::OneZeroBlock, dw::TarEnd::TwoZeroBlocks};
  dw::writeWhole(path, dw::tarBytes(members, ends[end]), true);
  std::cout << path << "\n";
  return 0;
}

int csv(const Args& a) {
  dw::CsvOptions options;
  options.symbol = symidOption(opt(a, "--symid", "0"));
  const long long date = dateOption(a, "--date", false);
  // Besides the calendar check, the date must fall between 19700101 and 20380118 and on a weekday.
  // A date of 0 means no --date and skips both checks.
  if (date != 0 && (date < 19700101 || date > 20380118)) usage("--date takes YYYYMMDD, not " + opt(a, "--date", ""));
  if (date != 0 && dw::weekend(int(date))) {
    usage("--date " + opt(a, "--date", "") + " is a Saturday or a Sunday, no trading day");
  }
  options.date = int(date);
  std::istringstream fields(opt(a, "--time-sent", ""));
  // Splits the comma list: "a,b" gives a and b, "a,,b" keeps an empty middle field, and an empty
  // option gives no entries.
  for (std::string field; std::getline(fields, field, ',');) options.timeSent.push_back(field);
  options.sequence = opt(a, "--sequence", "");
  std::istringstream zero(opt(a, "--leave-zero", ""));
  for (std::string field; std::getline(zero, field, ',');) options.leaveZero.push_back(field);
  const std::string table = opt(a, "--symbol-table", "");
  if (!table.empty()) {
    if (!std::ifstream(table)) usage("cannot read --symbol-table " + table);
    // Both name maps are requested with the named table before any CSV is read; without the option
    // nothing is requested here.
    qn::getSymId2StrMap(table);
    qn::getStr2SymIdMap(table);
  }
  std::vector<dw::CsvInput> inputs;
  for (const std::string& p : a.positional) {
    const auto eq = p.find('=');
    if (eq == std::string::npos) usage("expected TYPE=CSV, got " + p);
    qn::mtype_t type;
    // parseMtype throws on a name it does not know, and that becomes a refusal that shows a valid
    // type.
    try {
      type = qn::parseMtype(p.substr(0, eq));
    } catch (const std::exception&) {
      usage("unknown message type " + p.substr(0, eq) + " in " + p +
            " (a type's name, e.g. shse_market_tbt, or its number)");
    }
    inputs.push_back({type, p.substr(eq + 1)});
  }
  if (inputs.empty()) usage("no TYPE=CSV");
  // --out is required only after the inputs are checked, so a missing TYPE=CSV is reported first.
  const std::string out = need(a, "--out");
  destination = out;
  dw::writeWhole(out, dw::csvRecords(inputs, options), true);
  std::cout << out << "\n";
  return 0;
}

}  // namespace

// Parsing runs before the try and can only exit through usage with status 2. An exception from a
// command gives status 1, and a command no branch matches falls through to usage.
int main(int argc, char** argv) {
  // A write past the file-size limit fails with EFBIG and is reported, instead of a signal
  // ending the process with a part of the file written.
  std::signal(SIGXFSZ, SIG_IGN);
  const Args a = parse(argc, argv);
  try {
    if (a.command == "synth") return synth(a);
    if (a.command == "gzip" || a.command == "zstd") return compress(a);
    if (a.command == "gzip-day") return gzipDay(a);
    if (a.command == "tar-month") return tarMonth(a);
    if (a.command == "csv") return csv(a);
    if (a.command == "--help" || a.command == "-h") {
      std::cout << kUsage;
      return 0;
    }
  } catch (const std::exception& e) {
    // The library's own prefix says nothing more than the tool's.
    std::string what = e.what();
    // Strips a leading "datawriter: " (12 characters), so the message is not prefixed twice.
    if (what.compare(0, 12, "datawriter: ") == 0) what.erase(0, 12);
    std::cerr << "qnbt-datawriter: " << what << destinationNote() << "\n";
    return 1;
  }
  // Reached only when no branch above took the command.
  usage("unknown command " + a.command);
}
