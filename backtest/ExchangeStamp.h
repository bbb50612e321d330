// qn::backtest::exchangeStampOf: what a market-data record's own fields (its exchange time, its
// type and size) say of its receipt time (the merge key). The readers ask it only when a record's
// time is in question (a record far later than the one before it, with records back behind it):
// a changed byte of a file usually spoils one of the two times, not both.
#pragma once

#include "backtest/JumpDecision.h"

namespace qn {
namespace backtest {

// The stamp of the record at `record` (a whole header and body): kBroken for a type no message
// has or a body shorter than its type's (futures quotes, SSE and SZSE snapshots); kUnknown for any
// other type, which carries no exchange time of the bars' kind; otherwise jumpdecision::stampOf()
// of its receipt and exchange times.
jumpdecision::Stamp exchangeStampOf(const char* record);

}  // namespace backtest
}  // namespace qn
