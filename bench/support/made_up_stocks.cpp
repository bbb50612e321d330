/*
 * Generates each made-up stock's day of tick-by-tick records and loads the reference data the
 * engine reads for them. dayOrderFlow keeps a small book of resting orders and, at each event
 * time, uses a linear congruential generator to choose between adding, trading and cancelling.
 * FlowWriter turns each choice into the exchange's record type, numbers the orders, trades and
 * records, and counts them into the caller's StockDay. The caller's seed carries on from one call
 * to the next, and the bytes reach the day only when done() runs after the last event.
 */
#include "bench/support/made_up_stocks.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "QNBasic/QNMessage.h"
#include "QNBasic/QNTime.h"
#include "backtest/backtest_autogen.h"
#include "support/mongo_server.h"
#include "tools/datawriter/DataWriter.h"

namespace qnbt {
namespace bench {

namespace dw = qn::datawriter;

namespace {

// The exchange's code of the i-th stock: "600000" on, "000001" on.
std::string stockCode(int i) {
  char code[16];
  // Even stocks take Shanghai codes and odd ones Shenzhen codes, each counting up by i/2: stock 2
  // is 600001 and stock 3 is 000002.
  std::snprintf(code, sizeof code, "%06d", stockIsSse(i) ? 600000 + i / 2 : 1 + i / 2);
  return code;
}

const double kTick = 0.01;

// A replayed order resting in the made-up book.
struct Resting {
  std::int64_t id;
  bool buy;
  int ticks;  // its price in ticks
  std::int64_t qty;
};

// Writes one stock's day: the flow of events decided by the caller, in the exchange's records.
class FlowWriter {
 public:
  FlowWriter(int sym, StockDay& out) : sym_(sym), sse_(stockIsSse(sym)), code_(stockCode(sym)), out_(out) {
    // Shanghai stocks spread over channels 1 to 6 by symbol, while every Shenzhen stock shares
    // channel 2011.
    channel_ = sse_ ? 1 + sym % 6 : 2011;
  }

  // One counter numbers order ids, aggressors and, in Shenzhen, every tick record's sequence
  // number, so none of them repeat within a stock's day.
  std::int64_t newId() { return ++lastId_; }

  // A new order (Shanghai: 'A' with its balance; Shenzhen: 948).
  void order(const qn::timeval_t& t, std::int64_t id, bool buy, int ticks, std::int64_t qty) {
    ++out_.orders;
    if (sse_) {
      shse(t, 'A', id, buy, ticks, qty);
      return;
    }
    qn::msg_szse_market_tbt m;
    std::memset(static_cast<void*>(&m), 0, sizeof m);
    m.channel_no = std::uint32_t(channel_);
    m.appl_seq_num = id;
    m.price = ticks * kTick;
    m.order_qty = qty;
    m.transact_time = t;
    m.security_id.strncpy(code_.c_str(), code_.size());
    m.side[0] = buy ? '1' : '2';
    m.order_type[0] = '2';
    add(qn::MSG_SZSE_MARKET_TBT, t, &m, sizeof m);
  }
  // A deletion of a resting order (Shanghai: 'D'; Shenzhen: 949 of exec type '4').
  void cancel(const qn::timeval_t& t, const Resting& r) {
    // A Shanghai deletion is also an order record and a Shenzhen cancel is a tick record, so each
    // also adds to orders or to trades. The Shenzhen cancel names the resting order on its own
    // side and 0 on the other.
    ++out_.cancels;
    if (sse_) {
      ++out_.orders;
      shse(t, 'D', r.id, r.buy, r.ticks, r.qty);
      return;
    }
    ++out_.trades;
    szseTick(t, '4', r.buy ? r.id : 0, r.buy ? 0 : r.id, 0, r.qty);
  }
  // A trade of the resting order `r` whole by an aggressor `aggressor` of the other side.
  void trade(const qn::timeval_t& t, const Resting& r, std::int64_t aggressor) {
    ++out_.trades;
    // The resting order keeps its side and the aggressor takes the other: a resting buy of id 7
    // traded by aggressor 12 gives buy number 7 and sell number 12.
    const std::int64_t buyNo = r.buy ? r.id : aggressor;
    const std::int64_t sellNo = r.buy ? aggressor : r.id;
    if (!sse_) {
      szseTick(t, 'F', buyNo, sellNo, r.ticks * kTick, r.qty);
      return;
    }
    qn::msg_shse_transaction_tbt m;
    std::memset(static_cast<void*>(&m), 0, sizeof m);
    m.shse_code = std::uint64_t(std::stoul(code_));
    qn::shse_transaction_details_extension& x = m.details;
    x.trade_index = int(++tradeIndex_);
    x.trade_channel = channel_;
    x.trade_time = t;
    x.trade_price = r.ticks * kTick;
    x.trade_qty = r.qty;
    x.trade_value = x.trade_price * double(r.qty);
    x.trade_buy_no = buyNo;
    x.trade_sell_no = sellNo;
    // The flag names the aggressor's side, the opposite of the resting order's.
    x.trade_bsflag = r.buy ? 'S' : 'B';
    // One biz index runs across Shanghai orders and trades alike.
    x.biz_index = ++bizIndex_;
    add(qn::MSG_SHSE_TRANSACTION_TBT, t, &m, sizeof m);
  }

 private:
  void shse(const qn::timeval_t& t, char type, std::int64_t id, bool buy, int ticks, std::int64_t qty) {
    qn::msg_shse_market_tbt m;
    std::memset(static_cast<void*>(&m), 0, sizeof m);
    m.shse_code = std::uint64_t(std::stoul(code_));
    m.order_index = int(++orderIndex_);
    m.order_channel = channel_;
    m.order_time = t;
    m.order_type = type;
    m.order_no = id;
    m.order_price = ticks * kTick;
    m.balance = qty;
    m.order_bsflag[0] = buy ? 'B' : 'S';
    m.biz_index = ++bizIndex_;
    add(qn::MSG_SHSE_MARKET_TBT, t, &m, sizeof m);
  }
  void szseTick(const qn::timeval_t& t, char exec, std::int64_t bid, std::int64_t offer, double price,
                std::int64_t qty) {
    qn::msg_szse_tick_tbt m;
    std::memset(static_cast<void*>(&m), 0, sizeof m);
    m.channel_no = std::uint32_t(channel_);
    m.appl_seq_num = newId();
    m.bid_appl_seq_num = bid;
    m.offer_appl_seq_num = offer;
    m.last_price = price;
    m.last_qty = qty;
    m.transact_time = t;
    m.security_id.strncpy(code_.c_str(), code_.size());
    m.exec_type[0] = exec;
    add(qn::MSG_SZSE_TICK_TBT, t, &m, sizeof m);
  }
  void add(qn::mtype_t mtype, const qn::timeval_t& t, const void* body, std::size_t n) {
    // Each record carries the stock's id and a sequence number that counts from 1 over all of its
    // records.
    stream_.add(qn::message_hdr_t(0, stockId(sym_), mtype, t, 0, std::uint32_t(++seq_)), body, n);
    ++out_.records;
  }

 public:
  // Hands the records written to the day.
  void done() { out_.bytes = stream_.bytes(); }

 private:
  int sym_;
  bool sse_;
  std::string code_;
  StockDay& out_;
  int channel_ = 0;
  dw::RecordStream stream_;
  std::int64_t lastId_ = 0;  // Shanghai order numbers; Shenzhen sequence numbers of all records
  std::int64_t orderIndex_ = 0, tradeIndex_ = 0, bizIndex_ = 0, seq_ = 0;
};

}  // namespace

std::string stockName(int i) { return (stockIsSse(i) ? "SHSE_" : "SZSE_") + stockCode(i); }
std::uint32_t stockId(int i) { return 30000u + unsigned(i); }
std::string stockContractText(int i) { return stockCode(i) + (stockIsSse(i) ? ".SHSE" : ".SZSE"); }

StockDay dayOrderFlow(int sym, int day, int intervalMs, std::uint32_t& seed) {
  StockDay out;
  FlowWriter w(sym, out);
  std::vector<Resting> book;
  // Prices are held in ticks: stock 3 starts at 1021 ticks, 10.21.
  int mid = 1000 + 7 * (sym % 300);  // 10.00 and up
  int lowestBid = mid;
  // Steps the caller's seed, so the next call goes on from where this one stopped, and returns its
  // upper 24 bits.
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  // The best resting order of one side, or -1.
  auto best = [&book](bool buy) {
    int at = -1;
    for (int i = 0; i < int(book.size()); ++i) {
      if (book[i].buy != buy) continue;
      if (at < 0 || (buy ? book[i].ticks > book[at].ticks : book[i].ticks < book[at].ticks)) at = i;
    }
    return at;
  };
  // Moves the last order into the gap, so removal takes constant time but the book's order is not
  // kept.
  auto remove = [&book](int i) {
    book[i] = book.back();
    book.pop_back();
  };
  const int sessions[2][2] = {{9 * 60 + 30, 11 * 60 + 30}, {13 * 60, 14 * 60 + 57}};
  for (const auto& s : sessions) {
    const qn::timeval_t open = qn::timeval_t::make_time(2024, 1, day, s[0] / 60, s[0] % 60, 0);
    const std::int64_t spanMs = std::int64_t(s[1] - s[0]) * 60000;
    // Events fall every intervalMs. Each stock starts sym*7 ms (mod intervalMs) into the session,
    // plus sym%1000 microseconds: with 500 ms, stock 3 starts at 21 ms plus 3 microseconds.
    for (std::int64_t ms = (std::int64_t(sym) * 7) % intervalMs; ms < spanMs; ms += intervalMs) {
      const qn::timeval_t t = qn::timeval_t::from_microsec(open.to_microsec() + ms * 1000 + sym % 1000);
      const unsigned r = next();
      unsigned kind = r % 6;  // 0-2 add, 3-4 trade, 5 cancel
      // The book stays a few dozen orders deep: adds give way to cancels past that, and an
      // empty book takes adds only.
      if (kind < 3 && book.size() > 48) kind = 5;
      // Fewer than four resting orders force an add, which also keeps the cancel below from
      // picking from an empty book.
      if (book.size() < 4) kind = 0;
      const bool buy = (r >> 4) & 1;
      if (kind == 3 || kind == 4) {
        const int at = best(!buy);  // the aggressor takes the best order of the other side
        if (at < 0) {
          kind = 0;
        } else {
          // Copied before remove() overwrites its slot.
          const Resting taken = book[at];
          remove(at);
          const std::int64_t aggressor = w.newId();
          // Shenzhen sends the aggressor's order; in Shanghai an order traded whole at once has none.
          if (!stockIsSse(sym)) w.order(t, aggressor, buy, taken.ticks, taken.qty);
          w.trade(t, taken, aggressor);
          // The last trade's price becomes the mid around which new orders are placed.
          mid = taken.ticks;
          continue;
        }
      }
      if (kind == 5) {
        const int at = int((r >> 5) % book.size());
        // Written before remove(), which moves another order into this slot.
        w.cancel(t, book[at]);
        remove(at);
        continue;
      }
      // Buys rest 1 to 5 ticks below the mid and sells 1 to 5 above it, for 100 to 1000 shares:
      // with mid 1021 and offset 2, a buy rests at 1018.
      Resting o{w.newId(), buy, buy ? mid - 1 - int((r >> 6) % 5) : mid + 1 + int((r >> 6) % 5),
                std::int64_t(100 * (1 + (r >> 9) % 10))};
      // A low mid could push a buy to zero ticks or below, so its price is held at one tick.
      if (o.ticks < 1) o.ticks = 1;
      if (buy) lowestBid = std::min(lowestBid, o.ticks);
      w.order(t, o.id, o.buy, o.ticks, o.qty);
      book.push_back(o);
    }
  }
  w.done();
  // lowestBid is tracked in ticks and turned into a price only here.
  out.lowestBid = lowestBid * kTick;
  return out;
}

void loadReferenceData(const char* db, const std::vector<std::string>& tradingDays,
                       const std::vector<std::string>& productIds) {
  std::string calendar, products;
  // Each trading day, and each product on each day, becomes one line of JSON text for the server
  // to load.
  for (const std::string& d : tradingDays) calendar += "{\"trading_day\": \"" + d + "\"}\n";
  for (const std::string& id : productIds) {
    for (const std::string& d : tradingDays) {
      products += "{\"_id\": {\"ProductID\": \"" + id + "\", \"TradeDate\": \"" + d +
                  "\"}, \"Multiplier\": {\"$numberInt\": \"1\"}}\n";
    }
  }
  const qnbt::test::MongoServer& server = qnbt::test::MongoServer::instance();
  server.loadText(db, "calendar", calendar);
  server.loadText(db, "products", products);
  server.loadText(db, "sessions", "");
  server.loadText(db, "maincontract", "");
}

void loadStockReferenceData(const char* db, int stocks) {
  std::vector<std::string> names;
  for (int i = 0; i < stocks; ++i) names.push_back(stockName(i));
  loadReferenceData(db,
                    {"2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05", "2024-01-08", "2024-01-09",
                     "2024-01-10", "2024-01-11", "2024-01-12"},
                    names);
}

}  // namespace bench
}  // namespace qnbt
