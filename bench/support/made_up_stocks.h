// The generated stock market of the tick-by-tick replay benchmarks: made-up Shanghai stocks
// "SHSE_600000", "SHSE_600001", ... and Shenzhen stocks "SZSE_000001", ... (even stock numbers
// trade in Shanghai, odd ones in Shenzhen), each day's order flow as the exchanges send it, with
// the reference data the engine needs for them. Everything returned is owned by the caller;
// nothing here keeps state.
#ifndef QNBT_BENCH_SUPPORT_MADE_UP_STOCKS_H_
#define QNBT_BENCH_SUPPORT_MADE_UP_STOCKS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qnbt {
namespace bench {

// Whether the i-th stock trades in Shanghai (else in Shenzhen).
inline bool stockIsSse(int i) { return i % 2 == 0; }
// The symbol name ("SHSE_600000", "SZSE_000001"), id (30000 + i) and configuration text
// ("600000.SHSE") of the i-th stock.
std::string stockName(int i);
std::uint32_t stockId(int i);
std::string stockContractText(int i);

// One stock's day of order flow as data-file records, and what it holds.
struct StockDay {
  std::string bytes;
  std::size_t records = 0;
  std::size_t orders = 0;   // order events: new orders and (Shanghai) deletions
  std::size_t trades = 0;
  std::size_t cancels = 0;  // of which (Shenzhen: exec type '4' records) cancels
  // The lowest bid of the day's replayed orders: a buy order a few ticks below it rests all day.
  double lowestBid = 0;
};

// The order flow of stock `sym` on 2024-01-`day` over continuous trading (09:30 to 11:30 and
// 13:00 to 14:57), an event every intervalMs on average, each stock's events a little apart from
// the others' so that the merge interleaves them. Half the events add a passive limit order a
// few ticks from the best price, a third trade a whole resting order at its price (the aggressor
// named by the trade), the rest cancel one: about two order events a trade, as on recorded days.
// Shanghai: orders and deletions as 991 (order type 'A' and 'D'), trades as 986. Shenzhen: new
// orders, the aggressors included, as 948 (120-byte bodies), trades and cancels as 949 (72
// bytes, exec type 'F' and '4'), so that the two lengths take turns. `seed` drives it.
StockDay dayOrderFlow(int sym, int day, int intervalMs, std::uint32_t& seed);

// Loads into the test database server's database `db` the calendar `tradingDays` ("2024-01-02"),
// a multiplier of 1 for each of `productIds` on each of those days, and empty session and
// main-contract collections.
void loadReferenceData(const char* db, const std::vector<std::string>& tradingDays,
                       const std::vector<std::string>& productIds);

// Loads into the test database server's database `db` the calendar of 2 to 12 January 2024 and
// the multipliers of the first `stocks` stocks, with empty session and main-contract collections
// (stocks trade in the exchanges' fixed sessions).
void loadStockReferenceData(const char* db, int stocks);

}  // namespace bench
}  // namespace qnbt

#endif  // QNBT_BENCH_SUPPORT_MADE_UP_STOCKS_H_
