#include "backtest/TapeAdmission.h"

#include <climits>

#include "QNBasic/QNDate.h"

namespace qn {
namespace backtest {
namespace tape {

bool ReceiptDay::moveTo(const timeval_t& received) {
  start_ = 0;
  length_ = 0;
  if (received.sec < 0) return false;
  // Counted back from the receipt: the first local day began before the epoch, where no time
  // point is held.
  const int64_t midnight =
      int64_t(received.sec) - date_t(timeval_t(received.sec), date_t::LOCAL).sinceMidnight().sec;
  // The next midnight, read from the calendar: a day of a clock change is not 24 hours long.
  const int64_t later = midnight + 86400 + 3 * 3600;
  const int64_t next =
      later > INT32_MAX ? int64_t(INT32_MAX) + 1
                        : int64_t(date_t(timeval_t(int(later)), date_t::LOCAL).getMidnight().sec);
  start_ = midnight;
  length_ = uint64_t(next - midnight);
  return true;
}

}  // namespace tape
}  // namespace backtest
}  // namespace qn
