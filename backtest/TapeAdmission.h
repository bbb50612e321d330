// qn::backtest::TapeAdmission: what a replayed tick-by-tick record must carry before the tick
// model lets it into the rebuilt book: a price that is a whole number of the book's price unit,
// at least one, once rounded; a quantity above 0; and an exchange time on the local day the
// record was received. A record without them is one no exchange sends (damage, or a CSV column
// the writer was not given); left out of the book, it costs itself alone. Pure checks and one
// cache of the receipt's day; the book's state is not touched here.
#pragma once

#include <cstdint>

#include "QNBasic/QNTime.h"

namespace qn {
namespace backtest {
namespace tape {

// A price someone could have quoted: the book holds it (not a number, below 0 and beyond the
// integer range do not), and rounded to the book's unit of 0.001 it is at least one unit. What
// OrderBookMatching::toIntPrice accepts, less 0, without the rounding.
inline bool isQuotedPrice(double price) {
  const double units = price * 1000.0;
  return units >= 0.5 && units < 18446744073709551616.0;  // rounds to 1 or more, below 2^64
}

inline bool isQuantity(int64_t qty) { return qty > 0; }

// Whether a record's exchange time is one the book can read: on the local calendar day of the
// record's receipt, with a fraction below one second. The book reads the exchange time of day
// for its matching window, so a time of another day (before 1970, a damaged year) would switch
// matching on or off for the wrong hour, or cannot be read at all.
class ReceiptDay {
 public:
  bool holds(const timeval_t& received, const timeval_t& exchange) {
    if (!onDay(received.sec) && !moveTo(received)) return false;
    return onDay(exchange.sec) && exchange.getUSec() < 1000000u;
  }

 private:
  // One compare: a second before the day's start wraps to a large distance.
  bool onDay(int64_t sec) const { return uint64_t(sec - start_) < length_; }
  // Takes the local day of `received`; false (and no day) for a receipt before 1970.
  bool moveTo(const timeval_t& received);

  // The local day last received: length_ seconds from start_, in epoch seconds; none while 0.
  int64_t start_ = 0;
  uint64_t length_ = 0;
};

}  // namespace tape
}  // namespace backtest
}  // namespace qn
