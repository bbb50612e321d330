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
#include "QNBasic/QNMessage.h"
#include "backtest/ActiveContractManager.h"
#include "backtest/ActiveContractMarketData.h"
#include "backtest/StockCodeIndex.h"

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
  // otherwise the continuous-contract copy made of it; null when there is neither. A quote or
  // snapshot whose instrument names another symbol than the group's (not blank), and a stock
  // record whose code names another stock (see checkStockCodes()), is dropped too: null, with the
  // id it names in `named` (left alone otherwise). A record too short for its type's body or its
  // instrument is dropped with kDroppedForLength in `named`.
  const char* filter(const char* record, uint32_t* named);

  // Whether `record`'s header names the group's symbol or none (0); otherwise sets `named` to the
  // id it names. A symbol's data file holds that symbol's records only: another id is damage, and
  // read as that symbol's the record would reach its bars and its strategy. (filter() checks the
  // instrument of a quote or a snapshot the same way.) Always true for a group without
  // instruments.
  bool ownSymbol(const char* record, uint32_t* named) const {
    uint32_t id;
    std::memcpy(&id, record + offsetof(qn::message_hdr_t, symbol), sizeof id);
    if (__builtin_expect(id == symbolId_, 1)) return true;
    if (id == 0 || symbolId_ == 0) return true;
    *named = id;
    return false;
  }

  // Whether `record` names the group's symbol or none, by its header and, for a quote or a
  // snapshot whole up to its instrument, by its instrument too, for a whole stock record by its
  // code (what ownSymbol() and filter() check between them); otherwise sets `named` to the id it
  // names.
  bool namesOwnSymbol(const char* record, uint32_t* named) const;

  // Makes filter() and namesOwnSymbol() take a stock record (an SSE or SZSE snapshot, order list,
  // order or trade) whose exchange code names another stock than the group's for a record naming
  // that symbol (see StockCodeIndex), asking `parser`, which outlives the filter.
  void checkStockCodes(ChinaInstrParser* parser) {
    parser_ = symbolId_ != 0 ? parser : nullptr;
    checkCodes_ = parser_ != nullptr;
  }

  // What filter() sets `named` to for a record it drops for its length: the caller says so with
  // sayDropped(), naming the file it reads.
  static constexpr uint32_t kDroppedForLength = 0xffffffffu;
  // The line of a record filter() dropped for its length, ending with the data file's name.
  static void sayDropped(const char* record, const std::string& file);

  // Resolves the continuous instruments for a day whose file was just opened.
  void updateActualContracts(const qn::date_t& date) { contracts_.updateActualContracts(date); }

  // The symbol id of the group's first instrument (0 for an empty group).
  unsigned symbolId() const { return symbolId_; }
  const std::set<qn::instrument_t>& instruments() const { return filter_; }
  const ActiveContractMarketData& continuousContracts() const { return contracts_; }


  // How many of the filter's first bytes every record reads: the symbol id, whether it filters,
  // the code of its own stock and the continuous contracts' flags. (A group with a continuous
  // contract reads the contract it stands for today too, one that filters by instrument its set,
  // and a stock record under a code other than the last one of its stock the code check.)
  static constexpr std::size_t kHotBytes = 24;

 private:
  // filter() of a record of `size` body bytes that holds its instrument whole at `instrOffset` in
  // its body.
  const char* ofInstrument(const char* record, uint32_t size, std::size_t instrOffset, uint32_t* named);
  // Whether the record of type `mtype` and `size` body bytes is a whole stock record whose code
  // names another stock than the group's; sets `named` then.
  bool namesOtherStock(uint32_t mtype, const char* record, uint32_t size, uint32_t* named);
  // The same for a code other than the last one found to name the group's stock.
  __attribute__((noinline)) bool namesOtherStockByCode(StockCodeIndex::Exchange exchange, uint64_t code,
                                                      uint32_t* named);
  // The symbol id of the stock that `code` of `exchange` names; 0 for a code that names no stock
  // the parser knows (a blank SZSE one among them).
  uint32_t symbolOf(StockCodeIndex::Exchange exchange, uint64_t code) const {
    return lastCodes_[exchange].get(
        code, [this, exchange](uint64_t c) { return StockCodeIndex::parse(exchange, c, *parser_).sym; });
  }

  // What every record is tested against first: it shares the reader's first cache lines.
  unsigned symbolId_ = 0;
  bool filterInstrument_;
  bool checkCodes_ = false;  // whether stock records are checked by their codes
  // The exchange and code of the last stock record found to name the group's stock: the records
  // under it pass without the code check.
  StockCodeIndex::Exchange ownExchange_ = StockCodeIndex::kNoExchange;
  uint64_t ownCode_ = 0;
  ActiveContractMarketData contracts_;  // its flags first
  std::set<qn::instrument_t> filter_;
  // The code check's: a file holds one stock's records, so the last code of each exchange and
  // its symbol stand in front of the parser, which outlives the filter.
  ChinaInstrParser* parser_ = nullptr;
  mutable LastStockCode<uint32_t> lastCodes_[3];
};

}  // namespace backtest
}  // namespace qn
