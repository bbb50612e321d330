// Pieces shared by the reference-data holders (calendar, sessions, product data, main contracts)
// and the date walks of the engine: the day key that their tables are indexed by and the date
// text the collections store. The query builders are in qnMongoDB/BsonQuery.h.
#pragma once

#include <string>

#include "QNBasic/QNDate.h"
#include "QNBasic/QNTime.h"

namespace qn {
namespace backtest {

// year * 10000 + month * 100 + day of the date's own calendar fields: 2024-01-05 is 20240105.
inline unsigned dayKey(const qn::date_t& date) {
  return date.year * 10000u + date.month * 100u + date.day;
}

// The local date of a time as the collections store it: "2024-01-05".
std::string dayText(const qn::timeval_t& t);

}  // namespace backtest
}  // namespace qn
