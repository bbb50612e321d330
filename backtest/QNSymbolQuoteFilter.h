// qn::backtest::QNSymbolQuoteFilter: what a per-symbol data-file reader does with each futures
// quote (300) and exchange-neutral snapshot (308) of its window: it drops the quotes of contracts
// nobody configured and makes the re-labelled copy of each quote of the day's main (second)
// contract under the continuous instrument. Owned by value by its reader; the copy lives in the
// filter's ActiveContractMarketData.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>

#include "QNBasic/QNDate.h"
#include "QNBasic/QNInstrument.h"
#include "backtest/ActiveContractManager.h"
#include "backtest/ActiveContractMarketData.h"

namespace qn {
namespace backtest {

class QNSymbolQuoteFilter {
 public:
  // Continuous futures instruments (expiry ending in 999 or 998) become the main and second
  // contract; every other instrument goes into the filter set.
  QNSymbolQuoteFilter(std::shared_ptr<ActiveContractManager> mainContracts,
                      const std::set<qn::instrument_t>& instruments, bool filterInstrument);

  // Whether a copy waits to be handed out before the next record is read.
  bool pending() const { return contracts_.pending(); }
  const char* takeCopy() { return contracts_.takeCopy(); }

  // A record of the window: feeds the main-contract tracker, then applies the instrument
  // filter. Returns the record itself when it is not a quote or its instrument is wanted,
  // otherwise the continuous-contract copy made of it; null when there is neither.
  const char* filter(const char* record);

  // Whether `record` is of the group's own symbol: its header's symbol id, and for a futures quote
  // or a snapshot its instrument's, are the group's or 0 (no symbol: a blank instrument); always
  // true for a group without instruments, and for a record too short for its instrument, which
  // filter() drops with its own line. A
  // symbol's data file holds its own records only: another id is damage, and read as that
  // symbol's the record would reach its bars and its strategy. `named` gets the id found.
  bool ownSymbol(const char* record, uint32_t* named) const {
    // The common cases first, in the record's first cache line: a futures quote of the symbol,
    // and a record of the symbol of a type without an instrument.
    uint64_t symbolAndType;  // the header's symbol and mtype words, side by side
    std::memcpy(&symbolAndType, record + kSymbolAt, sizeof symbolAndType);
    if (symbolAndType == ownQuote_) {
      if (load32(record + kSizeAt) >= sizeof(qn::instrument_t) &&
          load32(record + kQdInstrAt + kInstrSymAt) == symbolId_) {
        return true;
      }
    } else if (uint32_t(symbolAndType) == symbolId_ && uint32_t(symbolAndType >> 32) != kSnapshotType &&
               uint32_t(symbolAndType >> 32) != kQdType) {
      return true;
    }
    return ownSymbolAnyType(record, named);
  }

  // Resolves the continuous instruments for a day whose file was just opened.
  void updateActualContracts(const qn::date_t& date) { contracts_.updateActualContracts(date); }

  // The symbol id of the group's first instrument (0 for an empty group).
  unsigned symbolId() const { return symbolId_; }
  const std::set<qn::instrument_t>& instruments() const { return filter_; }
  const ActiveContractMarketData& continuousContracts() const { return contracts_; }

 private:
  // ownSymbol() for every record.
  bool ownSymbolAnyType(const char* record, uint32_t* named) const;

  // Where a record holds what ownSymbol() reads (checked against the catalogue in the source).
  static constexpr size_t kSymbolAt = 4, kMtypeAt = 8, kSizeAt = 24, kHeaderBytes = 40;  // little-endian
  static constexpr uint32_t kQdType = 300, kSnapshotType = 308;
  static constexpr size_t kQdInstrAt = kHeaderBytes + 0, kSnapshotInstrAt = kHeaderBytes + 448, kInstrSymAt = 0;
  static uint32_t load32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }

  // What every record is tested against first: it shares the reader's first cache lines.
  unsigned symbolId_ = 0;
  // The header's symbol and mtype words of a futures quote of the symbol.
  uint64_t ownQuote_ = 0;
  bool filterInstrument_;
  std::set<qn::instrument_t> filter_;
  ActiveContractMarketData contracts_;
};

}  // namespace backtest
}  // namespace qn
