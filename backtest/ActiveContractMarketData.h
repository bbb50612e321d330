// qn::backtest::ActiveContractMarketData: the continuous-contract part of a per-symbol data-file
// reader. It knows the group's continuous main and second instruments, the dated contracts they
// stand for on the day being read, and holds the one re-labelled copy of a quote waiting to be
// handed out. Owned by value by its reader; shares the main-contract table with the configuration.
#pragma once

#include <cstddef>
#include <memory>

#include "QNBasic/QNDate.h"
#include "QNBasic/QNInstrument.h"
#include "backtest/ActiveContractManager.h"

namespace qn {
namespace backtest {

class ActiveContractMarketData {
  // First in the object: a reader asks pending() and labelFor() for every record, and these
  // flags then share the cache lines the merge fetches ahead of the reader's turn.
  bool mainActive_ = false;    // continuousMain is valid and actualMain resolved
  bool secondActive_ = false;  // the same for the second contract
  bool pending_ = false;

 public:
  // The longest record that can be copied under a continuous instrument.
  static constexpr std::size_t MAX_MSG_SIZE = 2048;

  explicit ActiveContractMarketData(std::shared_ptr<ActiveContractManager> contracts);

  // Copies the `length` bytes of `record` into the buffer with `instrument` written over the
  // 48 bytes at `offset`, and marks the copy pending. A record longer than MAX_MSG_SIZE is not
  // copied (logged; the pending flag stays as it is).
  void onMarketData(const char* record, std::size_t length, std::size_t offset,
                    const qn::instrument_t& instrument);

  // Resolves the contracts the continuous instruments stand for on `date`. A continuous
  // instrument whose product has no entry for the date stands for itself, which no record
  // carries, so nothing is copied that day.
  void updateActualContracts(const qn::date_t& date);

  // The continuous instrument under which a quote of `instrument` is copied today, or null. A
  // group without a main (second) instrument copies nothing for it, whatever a record carries.
  const qn::instrument_t* labelFor(const qn::instrument_t& instrument) const {
    if (mainActive_ && instrument == actualMain) return &continuousMain;
    if (secondActive_ && instrument == actualSecond) return &continuousSecond;
    return nullptr;
  }

  // Whether labelFor() can name a label today (a continuous contract stands for one).
  bool tracking() const { return mainActive_ || secondActive_; }
  bool pending() const { return pending_; }
  // Hands out the pending copy and clears the flag; valid until the next onMarketData.
  const char* takeCopy() {
    pending_ = false;
    return buffer_;
  }
  const char* buffer() const { return buffer_; }

  qn::instrument_t continuousMain;    // expiry ending in 999; invalid when the group has none
  qn::instrument_t continuousSecond;  // expiry ending in 998; invalid when the group has none
  qn::instrument_t actualMain;        // the contract continuousMain stands for today
  qn::instrument_t actualSecond;      // the contract continuousSecond stands for today

 private:
  std::shared_ptr<ActiveContractManager> contracts_;
  // Aligned like a message so that a consumer may read the copy's fields in place.
  alignas(8) char buffer_[MAX_MSG_SIZE];
};

}  // namespace backtest
}  // namespace qn
