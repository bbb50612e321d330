// Records from CSV: turns CSV files of message bodies into a raw record stream (the 40-byte
// header and the body of each record, laid end to end, as the gzip-day and tar-month commands
// take it). Used by `qnbt-datawriter csv`.
//
// A file holds one message type. Its first line names the columns as the catalogue names the
// body's fields (tools/datawriter/CsvFields.h; e.g. order_price, order_bsflag, bid_1_price), plus
// optionally `time_sent` and `symbol` for the record header; every further line is one record.
// A UTF-8 byte order mark before the header is skipped. Cells are separated by commas and may be
// quoted ("a, b"; "" for a quote inside); an empty cell leaves its field zero. The columns the
// replay reads (ReplayFields.h) are required unless CsvOptions::leaveZero names them.
//
// Numbers are decimal, without blanks around them. Times are the exchanges' clock (China
// Standard Time, whatever TZ): "YYYY-MM-DD HH:MM:SS[.fraction]", "YYYYMMDD HH:MM:SS[.fraction]",
// "YYYYMMDDHHMMSSmmm", epoch seconds of ten digits "S[.fraction]" as the text dump writes them,
// and with CsvOptions::date (the trading day) a time of day "HH:MM:SS[.fraction]" or
// "HHMMSSmmm", which lands on that trading day by the engine's switch rule (after 19:00: the
// evening of the weekday before). With a date, a record whose time is of another trading day is
// refused.
//
// The records of all files are merged in the order of their time_sent; records of one time by
// the sequence field, when one is named, for the types that have it (as numbers, signed fields
// below zero first), then the records of types without it; then in the order of the files as
// given and of their lines. A bad line refuses the whole input: CsvError names the file, the
// line, the column and what is wrong; so does an input without a single record.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "QNBasic/QNMType.h"

namespace qn {
namespace datawriter {

class CsvError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CsvInput {
  mtype_t type;
  std::string path;
};

struct CsvOptions {
  // The header's symbol for files without a `symbol` column; 0 when none is given.
  std::uint32_t symbol = 0;
  // YYYYMMDD: the day of times written as a time of day; 0 when none is given.
  int date = 0;
  // The body fields whose time becomes the header's time_sent in files without a `time_sent`
  // column: the first of them that the file's type has.
  std::vector<std::string> timeSent;
  // A whole-number field by which records of one time_sent are ordered; empty for none.
  std::string sequence;
  // Fields the replay reads that the files lack on purpose: their columns may be left out.
  std::vector<std::string> leaveZero;
};

// The raw records of all inputs, merged; throws CsvError (a refused line, an unreadable file).
std::string csvRecords(const std::vector<CsvInput>& inputs, const CsvOptions& options);

}  // namespace datawriter
}  // namespace qn
