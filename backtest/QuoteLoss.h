// qn::backtest::QuoteLoss: where the replay knows that a symbol's records of a day stop before
// the day ends (its file is cut, fails to decode part-way, or cannot be opened inside the
// window), the time of the last record it handed out and why. The market-data readers write it
// when they leave such a file; the execution models read it before they fill from a book, which
// stands as it stood before the loss until a record of the instrument comes again, and the order
// manager names it where a market order finds no quote on the day of the loss. Part of ReplayFacts.
// Written rarely, but read often: every strategy order a snapshot or tick model takes asks
// before() (a market order once more, and ofDayAt() when it finds no quote), so both reads stay
// inline and a run without loss costs each of them one test of whether the table is empty.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "QNBasic/QNTime.h"

namespace qn {
namespace backtest {

class QuoteLoss {
 public:
  struct Loss {
    // Merge key of the symbol's last record handed out before the loss; timepolicy::kNoRecord
    // when none was (the replay's first file of the symbol is lost).
    int64_t sinceKey;
    // The merge keys after which and up to which the lost file's trading day holds records.
    int64_t dayFromKey;
    int64_t dayToKey;
    std::string why;  // "its data file /d/IF.gz is cut"
  };

  // The records of `symbol` stop after the one of merge key `sinceKey`, for `why`; the file lost
  // is of the trading day spanning (dayFromKey, dayToKey]. A later loss of the symbol takes the
  // place of an earlier one.
  void lost(uint32_t symbol, int64_t sinceKey, int64_t dayFromKey, int64_t dayToKey, std::string why);

  // The loss of `symbol` that a book last moved by a record received at `lastRecord` stands
  // before at `now`: one known by now (its last record handed out no later than now) that no
  // record of the book came after. Null otherwise, and for a loss with no record before it (there
  // is no book it could have left behind).
  const Loss* before(uint32_t symbol, const qn::timeval_t& lastRecord, const qn::timeval_t& now) const {
    if (losses_.empty()) return nullptr;
    return find(symbol, lastRecord, now);
  }

  // The loss of `symbol` known by `now` whose lost trading day `now` lies in: why a book emptied
  // by the day's reset, or never built, has no quote. Null when there is none.
  const Loss* ofDayAt(uint32_t symbol, const qn::timeval_t& now) const {
    if (losses_.empty()) return nullptr;
    return findOfDay(symbol, now);
  }

  // "11:03:19.400": the local time of a loss, to the millisecond.
  static std::string sinceText(int64_t sinceKey);

 private:
  const Loss* find(uint32_t symbol, const qn::timeval_t& lastRecord, const qn::timeval_t& now) const;
  const Loss* findOfDay(uint32_t symbol, const qn::timeval_t& now) const;

  std::unordered_map<uint32_t, Loss> losses_;
};

}  // namespace backtest
}  // namespace qn
