// qn::backtest::OrderBookMatching: the simulated exchange book behind the snapshot and
// tick-by-tick execution models. It keeps one matching engine with one book per instrument,
// holds the strategy's own orders (client orders) among the orders replayed from market data,
// and reports fills and order ends of the client orders through two callbacks. Each model owns
// one matcher; the matcher owns its books and borrows the engine's contract-code parser.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "QNBasic/QNChinaInstrId.h"
#include "QNBasic/QNEnums.h"
#include "QNBasic/QNInstrument.h"
#include "QNBasic/QNTime.h"
#include "backtest/OrderExecBase.h"
#include "backtest/matching/MarketManager.h"

namespace qn {
namespace backtest {

class OrderBookMatching : public matching::MarketHandler {
 public:
  // An order of the strategy has left the book with this executed quantity.
  typedef std::function<void(const instrument_t&, const unsigned long& id, const unsigned long& executed)>
      DoneCallback;
  // One execution of an order of the strategy.
  typedef std::function<void(const instrument_t&, const unsigned long& id, const double& price,
                             const unsigned long& qty)>
      FillCallback;

  OrderBookMatching(ChinaInstrParser& parser, DoneCallback onDone, FillCallback onFill);
  ~OrderBookMatching() override;
  OrderBookMatching(const OrderBookMatching&) = delete;
  OrderBookMatching& operator=(const OrderBookMatching&) = delete;

  // A limit order; clientOrder marks the strategy's orders, the only ones that are reported. The
  // strategy never trades with itself: its orders trade only with replayed ones.
  MatchErrorCode addOrder(const instrument_t& instr, const timeval_t& time, uint64_t id, double price,
                          uint64_t qty, dir_t dir, bool clientOrder);
  // Adds qty to the replayed order of that id at the new price (it loses its queue place), or
  // adds it as a new replayed order.
  MatchErrorCode amendOrder(const instrument_t& instr, const timeval_t& time, uint64_t id, double price,
                            uint64_t qty, dir_t dir);
  // Sets the replayed order's price and total quantity, keeping what it has executed, or adds
  // it as a new replayed order.
  MatchErrorCode mitigateOrder(const instrument_t& instr, const timeval_t& time, uint64_t id,
                               double price, uint64_t qty, dir_t dir);
  // The replayed orders standing for a snapshot's price levels, moved as mitigateOrder moves
  // each of them while the book does not match, and matched once at the end: what
  // disableMatching, mitigateOrder of every level in turn and enableMatching do, with the
  // instrument looked up once. A snapshot that is not `open` (received outside the trading
  // sessions) moves the levels without matching and closes the book: it matches nothing, the
  // strategy's new orders only rest and the Shanghai and Shenzhen matching window does not switch
  // it on, until the next open snapshot (or enableMatching) opens it with a matching pass.
  struct LevelOrder {
    uint64_t id;
    double price;
    uint64_t qty;
    dir_t dir;
  };
  void mitigateLevels(const instrument_t& instr, const timeval_t& time, const LevelOrder* levels, size_t count,
                      bool open = true);
  // Fetches ahead what the last mitigateLevels went through: the book's engine and the nodes,
  // levels and book of its level orders. A snapshot model moves the same level orders at every
  // quote, and with many models each of these has left the cache since the model's last quote;
  // fetched together they cost one wait instead of one after another.
  void prefetchLevels() const {
    for (size_t i = 0; i < warmCount_; ++i) __builtin_prefetch(warm_[i]);
  }
  // Cancels order `id`; clientOrder: the strategy's cancel, whose failure (an order no longer
  // resting) is logged and returned, whereas a replayed cancel of an order the book never held
  // is no error.
  MatchErrorCode cancelOrder(const instrument_t& instr, const timeval_t& time, uint64_t id, bool clientOrder);
  // A trade reported by the exchange between two replayed orders. Applied only while the book
  // does not match (call auctions); a side not yet in the book is remembered and taken off that
  // order when it arrives.
  MatchErrorCode fillOrder(const instrument_t& instr, const timeval_t& time, uint64_t buyId,
                           uint64_t sellId, double price, uint64_t qty);
  // Best bid for BUY, best ask for SELL, among the replayed orders: the strategy's own orders
  // never set a market price.
  std::pair<bool, double> getMarketPrice(const instrument_t& instr, dir_t dir);
  // True when the side dir (BUY bids, SELL asks) holds the strategy's orders and no replayed one.
  bool ownOrdersOnly(const instrument_t& instr, dir_t dir);
  // Opens the instrument's book (see mitigateLevels) and switches its matching on, with a
  // matching pass; no book, nothing but the opening.
  void enableMatching(const instrument_t& instr);
  // Closes the instrument's book as a snapshot that is not open does (see mitigateLevels).
  void closeBook(const instrument_t& instr);
  // Opens a closed book without a matching pass: the next order, amendment or trade of the
  // instrument switches matching on as the matching window says.
  void openBook(const instrument_t& instr);
  // Matching off for the instrument's book; no book, nothing.
  void disableMatching(const instrument_t& instr);
  // The instrument's engine, or null when it has no book yet.
  std::shared_ptr<matching::MarketManager> getMarketManager(const instrument_t& instr);
  // Forgets every book, order, client id and remembered trade, without callbacks.
  void reset();

  static const char* errorCode2str(MatchErrorCode code);

  // The book works in integer prices: price x 1000, rounded to the nearest integer. False for a
  // price the book cannot hold (negative, not a number, or beyond the integer range).
  static bool toIntPrice(double price, uint64_t& out);
  static double fromIntPrice(uint64_t price) { return double(price) / 1000.0; }

  // The instrument of a book index; instrument_t::unknown() for an index never handed out.
  const instrument_t& getInstrFromSymId(uint32_t index) const;

  void onExecuteOrder(const matching::Order& order, uint64_t price, uint64_t quantity) override;
  void onDeleteOrder(const matching::Order& order) override;

 private:
  uint32_t indexOf(const instrument_t& instr);
  matching::MarketManager* findBook(uint32_t index) const;
  matching::MarketManager& ensureOrderBookExists(const instrument_t& instr, uint32_t index);
  // Hour * 10000 + minute * 100 + second of local wall time.
  uint32_t localTimeOfDay(const timeval_t& time);
  // Shanghai and Shenzhen books match only during continuous trading; switching on runs a
  // matching pass. True when this call switched matching on.
  bool applyMatchingWindow(const instrument_t& instr, matching::MarketManager& book, const timeval_t& time);
  bool insideMatchingWindow(const timeval_t& time);
  MatchErrorCode mitigateOrderAt(const instrument_t& instr, uint32_t index, const timeval_t& time, uint64_t id,
                                 double price, uint64_t qty, dir_t dir);
  MatchErrorCode addOrderInner(const instrument_t& instr, uint32_t index, matching::MarketManager& book,
                               uint64_t id, double price, uint64_t qty, dir_t dir, bool clientOrder);
  void addPreTrade(const instrument_t& instr, uint64_t id, uint64_t qty);
  bool isClosed(uint32_t index) const { return index < closed_.size() && closed_[index] != 0; }
  void setClosed(uint32_t index, bool closed);

  // The instrument asked for last, its index and its book (null until it has one). An execution
  // model works on one instrument, so nearly every call asks for the same book again and finds
  // it here instead of in two maps whose nodes have left the cache since its last quote. It and
  // the rest every call reads come first, near the object's start.
  struct LastBook {
    bool valid = false;
    instrument_t instr;
    uint32_t index = 0;
    matching::MarketManager* book = nullptr;
  };
  LastBook last;
  // The local hour last converted, so that most operations need no calendar conversion.
  int64_t cachedHourStart = -1;
  uint32_t cachedHourBase = 0;
  // By book index: whether the book is closed (see mitigateLevels). Grows once per instrument.
  std::vector<uint8_t> closed_;
  std::map<instrument_t, std::map<uint64_t, uint64_t>> preTrade;

  std::map<uint32_t, std::shared_ptr<matching::MarketManager>> books;
  ChinaInstrParser& parser;
  uint32_t indexCounter = 0;
  std::map<instrument_t, uint32_t> instrToIndex;
  std::map<uint32_t, instrument_t> indexToInstr;
  DoneCallback onDone;
  FillCallback onFill;

  static constexpr size_t kWarmLines = 8;
  const void* warm_[kWarmLines] = {};
  size_t warmCount_ = 0;
  const matching::MarketManager* warmBook_ = nullptr;  // the engine warm_ was taken from
  uint64_t warmLinks_ = 0;                             // and its LinkCount() then
};

}  // namespace backtest
}  // namespace qn
