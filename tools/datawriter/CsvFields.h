// The CSV columns of the message catalogue: for each message type, every column a CSV file of
// that type may name, where its value goes in the body and how its text is read. The tables are
// generated from backtest/catalogue/messages.desc (backtest/catalogue/gen_csv.py) and are
// constant data; nothing here is owned by a caller.
#pragma once

#include <cstddef>
#include <cstdint>

#include "QNBasic/QNMType.h"

namespace qn {
namespace datawriter {

// How a column's text becomes bytes.
enum class CsvKind : std::uint8_t {
  kSigned,    // a whole number stored in `width` bytes
  kUnsigned,  // a whole number from 0 (also the trading enums, by their number)
  kDouble,    // a decimal number
  kChar,      // one character
  kText,      // up to `length` characters, the rest of the field zero
  kTime,      // a time (CsvRecords.h lists the forms)
  kInstrument,  // an instrument as the text dump writes it ("FUT_CFFEX_IF:202101")
  kTid,       // a trade id as the text dump writes it ("<first>#<second>")
  kRefused,   // a field with no text form: naming it is refused with `why`
};

struct CsvColumn {
  const char* name;          // as the text dump names the value
  std::uint32_t offset;      // in the body
  CsvKind kind;
  std::uint16_t width;       // bytes of the value
  std::uint16_t length;      // characters of a text field
  std::uint32_t countOffset; // an entry of a counted array: where its count sits,
  std::uint8_t countWidth;   //   its width (0: not an entry of a counted array)
  std::uint16_t entry;       //   and the entry's number from 1
  const char* why;           // kRefused: why the column cannot be read
};

struct CsvMessage {
  const char* name;  // the body struct, e.g. "msg_shse_market_tbt"
  mtype_t type;
  std::uint32_t size;  // body bytes
  const CsvColumn* columns;
  std::size_t columnCount;
};

// The columns of a message type; null for a type without a body in the catalogue.
const CsvMessage* findCsvMessage(mtype_t type);

}  // namespace datawriter
}  // namespace qn
