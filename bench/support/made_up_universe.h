// The generated market of the replay benchmarks: made-up SHFE futures products "QAA", "QAB", ...
// (three letters; past "QZZ" the first letter moves on to "R"), one 2402 contract each, quoted
// over the day sessions of January 2024, with the reference data the engine needs for them.
// Everything returned is owned by the caller; nothing here keeps state.
#ifndef QNBT_BENCH_SUPPORT_MADE_UP_UNIVERSE_H_
#define QNBT_BENCH_SUPPORT_MADE_UP_UNIVERSE_H_

#include <cstdint>
#include <string>

namespace qnbt {
namespace bench {

// Product letters of the i-th product: "QAA" for 0.
std::string productLetters(int i);
// The symbol name "FUT_SHFE_QAA" and id (5000 + i) of the i-th product.
std::string symbolName(int i);
std::uint32_t symbolId(int i);
// The configuration's text of the i-th product's contract: "qaa2402.SHFE".
std::string contractText(int i);

// The futures quotes (type 300) of product `sym` on 2024-01-`day` as data-file records: one every
// intervalMs over the day sessions, each product a few milliseconds after the one before so that
// the merge interleaves them; prices walk a little, driven by `seed`.
std::string dayQuotes(int sym, int day, int intervalMs, std::uint32_t& seed);

// Loads into the test database server's database `db` the calendar of 2 to 12 January 2024 and,
// for the first `symbols` products, the day sessions of their 2402 contracts, multipliers and
// main contracts, as the collections "calendar", "sessions", "products" and "maincontract".
void loadReferenceData(const char* db, int symbols);

}  // namespace bench
}  // namespace qnbt

#endif  // QNBT_BENCH_SUPPORT_MADE_UP_UNIVERSE_H_
