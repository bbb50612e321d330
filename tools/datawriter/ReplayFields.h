// The fields the replay reads, per record kind: the conversion to the exchange-neutral streams
// (308, 310, 311), the execution models and the bars. The CSV reader requires a column for each
// (unless the command leaves the field zero on purpose) and refuses values no exchange sends;
// docs/tools.md lists the same table (replayColumnsMarkdown()). Constant data, owned here.
#pragma once

#include <string>
#include <vector>

#include "QNBasic/QNMType.h"

namespace qn {
namespace datawriter {

struct ReplayField {
  const char* column;  // the CSV column (CsvFields.h)
  const char* readBy;  // who reads it, as a line names it
  bool notNegative;    // a price or a quantity: no exchange sends one below zero
};

struct ReplayKind {
  mtype_t type;
  const char* name;  // the type's name on the command line
  std::vector<ReplayField> fields;
  const char* needsAboveZero;  // where a zero price or quantity is refused, in words; "" for none
};

// The kinds the replay reads, in the order the docs list them.
const std::vector<ReplayKind>& replayKinds();
// The kind of a message type; null for a type the replay reads nothing of.
const ReplayKind* findReplayKind(mtype_t type);

// A value of a record body that no exchange sends (a zero price where the record needs one).
struct ImpossibleValue {
  const char* column = nullptr;  // the field's column; null when the body is sound
  std::string why;
};
// The first such value of body (of the type's size), if any.
ImpossibleValue findImpossibleValue(mtype_t type, const char* body);

// The table of docs/tools.md: per kind, the columns the replay reads and what reads them.
std::string replayColumnsMarkdown();

}  // namespace datawriter
}  // namespace qn
