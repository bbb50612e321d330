/*
 * Builds the made-up futures products' names, a day of quotes for each product, and the reference
 * data for them. Names come from productLetters. The quotes walk a price, driven by the caller's
 * seed, through the three day sessions, and loadReferenceData writes the matching sessions,
 * multipliers and main contracts into the test database.
 */
#include "bench/support/made_up_universe.h"

#include <cctype>

#include "QNBasic/QNInstrument.h"
#include "QNBasic/QNMessage.h"
#include "QNBasic/QNSymbol.h"
#include "QNBasic/QNTime.h"
#include "backtest/backtest_autogen.h"
#include "support/mongo_server.h"
#include "tools/datawriter/DataWriter.h"

namespace qnbt {
namespace bench {

namespace dw = qn::datawriter;

namespace {

std::string lower(std::string s) {
  // The cast keeps negative char values out of tolower.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string productLetters(int i) {
  std::string s;
  // The last two letters count in base 26, and the first letter moves on from 'Q' every 676: 27
  // gives "QBB" and 676 gives "RAA".
  s += char('Q' + i / 676);
  s += char('A' + i / 26 % 26);
  s += char('A' + i % 26);
  return s;
}

std::string symbolName(int i) { return "FUT_SHFE_" + productLetters(i); }
std::uint32_t symbolId(int i) { return 5000u + unsigned(i); }
std::string contractText(int i) { return lower(productLetters(i)) + "2402.SHFE"; }

std::string dayQuotes(int sym, int day, int intervalMs, std::uint32_t& seed) {
  qn::instrument_t instr(qn::stringToSym(symbolName(sym)), qn::MKT_SHFE, qn::PROD_FUTURE, 202402, 0.0f,
                         qn::RT_NONE, qn::CNY);
  dw::RecordStream out;
  const int sessions[3][2] = {{9 * 60, 10 * 60 + 15}, {10 * 60 + 30, 11 * 60 + 30}, {13 * 60 + 30, 15 * 60}};
  double price = 70000.0 + 10 * sym;
  std::int32_t volume = 0;
  unsigned seq = 0;
  const std::string code = lower(productLetters(sym)) + "2402";
  for (const auto& s : sessions) {
    const qn::timeval_t open = qn::timeval_t::make_time(2024, 1, day, s[0] / 60, s[0] % 60, 0);
    const std::int64_t spanMs = std::int64_t(s[1] - s[0]) * 60000;
    for (std::int64_t ms = (std::int64_t(sym) * 7) % intervalMs; ms < spanMs; ms += intervalMs) {
      seed = seed * 1664525u + 1013904223u;
      // The top three bits of the state move the price by -3 to +4, and the top four bits add 0 to
      // 15 to the day's running volume.
      price += double(int(seed >> 29) - 3);
      volume += int(seed >> 28);
      const qn::timeval_t t = qn::timeval_t::from_microsec(open.to_microsec() + ms * 1000);
      qn::msg_shfe_qd q;
      q.instr = instr;
      q.exchange_time = t;
      // update_index counts from 0, while the header's sequence, incremented on the next line,
      // counts from 1; both run across all sessions.
      q.update_index = int(seq);
      q.last_trade_price = price;
      q.bid = price - 10;
      q.ask = price + 10;
      q.bid_size = int(1 + (seed >> 24) % 20);
      q.ask_size = int(1 + (seed >> 16) % 20);
      q.total_volume = volume;
      // Turnover uses 5, the multiplier that loadReferenceData gives each product.
      q.turnover = 5.0 * volume * price;
      q.open_interest = 100000 + volume / 3;
      q.instr_str.strncpy(code.c_str(), code.size());
      out.add(qn::message_hdr_t(0, instr.sym, qn::MSG_SHFE_QD, t, 0, ++seq), &q, sizeof q);
    }
  }
  return out.bytes();
}

void loadReferenceData(const char* db, int symbols) {
  const char* const tradingDays[] = {"2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05", "2024-01-08",
                                     "2024-01-09", "2024-01-10", "2024-01-11", "2024-01-12"};
  std::string calendar, sessions, products, mainContracts;
  for (const char* d : tradingDays) calendar += std::string("{\"trading_day\": \"") + d + "\"}\n";
  for (int i = 0; i < symbols; ++i) {
    const std::string sym = symbolName(i);
    for (const char* d : tradingDays) {
      const std::string day(d);
      // On every day, each product gets the three sessions dayQuotes writes in, a multiplier of 5,
      // and its 2402 contract as first main contract with 2403 second.
      sessions += "{\"_id\": {\"InstrumentID\": \"" + sym + ":202402\", \"TradeDate\": \"" + day +
                  "\"}, \"TradingSession\": [[\"" + day + " 09:00:00\", \"" + day + " 10:15:00\"], [\"" + day +
                  " 10:30:00\", \"" + day + " 11:30:00\"], [\"" + day + " 13:30:00\", \"" + day + " 15:00:00\"]]}\n";
      products += "{\"_id\": {\"ProductID\": \"" + sym + "\", \"TradeDate\": \"" + day +
                  "\"}, \"Multiplier\": {\"$numberInt\": \"5\"}}\n";
      mainContracts += "{\"symbol\": \"" + sym + "\", \"next_trading_day\": \"" + day + "\", \"top1\": \"" + sym +
                       ":202402\", \"top2\": \"" + sym + ":202403\"}\n";
    }
  }
  const qnbt::test::MongoServer& server = qnbt::test::MongoServer::instance();
  server.loadText(db, "calendar", calendar);
  server.loadText(db, "sessions", sessions);
  server.loadText(db, "products", products);
  server.loadText(db, "maincontract", mainContracts);
}

}  // namespace bench
}  // namespace qnbt
