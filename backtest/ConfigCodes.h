// The contract codes a run configuration writes ("IF2101.CFFEX", "600000.SH"): the exchange word
// of a market, and why a code cannot be read, in the user's terms. Free functions; nothing is kept.
#pragma once

#include <string>

#include "QNBasic/QNChinaInstrId.h"
#include "QNBasic/QNInstrument.h"

namespace qn {
namespace backtest {

// The word a code ends in for the market ("SHFE", "SH"); "" for a market no code names.
const char* marketWord(qn::mktdest_t mkt);

// Why the parser could not turn code and exchange word into an instrument: no exchange, an
// unknown one (with the nearest known), a product of another exchange (with the code it means).
std::string unreadableReason(const std::string& code, const std::string& word);
// The same for a text of code, ".", exchange word.
std::string unreadableReason(const std::string& text);

// The instrument a code text names under the parser's date; invalid when it names none.
qn::instrument_t instrumentOf(qn::ChinaInstrParser& parser, const std::string& text);

}  // namespace backtest
}  // namespace qn
