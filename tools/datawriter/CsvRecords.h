// Records from CSV: turns CSV files of message bodies into a raw record stream (the 40-byte
// header and the body of each record, laid end to end, as the gzip-day and tar-month commands
// take it). Used by `qnbt-datawriter csv`.
//
// A file holds one message type. Its first line names the columns as the catalogue names the
// body's fields (tools/datawriter/CsvFields.h; e.g. order_price, order_bsflag, bid_px_1), plus
// optionally `time_sent` and `symbol` for the record header; every further line is one record.
// Cells are separated by commas and may be quoted ("a, b"; "" for a quote inside); an empty
// cell leaves its field zero. Times read as "YYYY-MM-DD HH:MM:SS[.fraction]" or
// "YYYYMMDD HH:MM:SS[.fraction]" (local time), "HH:MM:SS[.fraction]" on the day of
// CsvOptions::date, or epoch seconds "S[.fraction]" as the text dump writes them.
//
// The records of all files are merged in the order of their time_sent, then of the sequence
// field when one is named, then of the files as given and of their lines. A bad line refuses the
// whole input: CsvError names the file, the line, the column and what is wrong.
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
};

// The raw records of all inputs, merged; throws CsvError (a refused line, an unreadable file).
std::string csvRecords(const std::vector<CsvInput>& inputs, const CsvOptions& options);

}  // namespace datawriter
}  // namespace qn
