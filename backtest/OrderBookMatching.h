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
#include "backtest/MatchingWindow.h"
#include "backtest/OrderExecBase.h"
#include "backtest/matching/MarketManager.h"

namespace qn {
namespace backtest {

class alignas(64) OrderBookMatching : public matching::MarketHandler {
 public:
  // An order of the strategy has left the book with this executed quantity.
  typedef std::function<void(const instrument_t&, const unsigned long& id, const unsigned long& executed)>
      DoneCallback;
  // One execution of an order of the strategy.
  typedef std::function<void(const instrument_t&, const unsigned long& id, const double& price,
                             const unsigned long& qty)>
      FillCallback;

  // One instrument's book as the matcher keeps it: its engine, its index, whether it is closed
  // and the trades remembered for orders it has not seen yet. A caller that works on one
  // instrument finds it once (home(), bookOf()) and hands it to every call, which then neither
  // compares nor looks up the instrument. The matcher owns its books and takes only its own; a
  // reference stays valid for the matcher's life (reset() empties the books, it does not drop
  // them).
  class Book {
   public:
    Book() = default;
    Book(const Book&) = delete;
    Book& operator=(const Book&) = delete;

    const instrument_t& instrument() const { return *instr_; }
    // Closed as a snapshot that is not open closes it (see mitigateLevels).
    bool closed() const { return closed_; }
    // The book's engine, null until the book's first order.
    const matching::MarketManager* engine() const { return engine_.get(); }

   private:
    friend class OrderBookMatching;

    std::shared_ptr<matching::MarketManager> engine_;  // null until the book's first order
    uint32_t index_ = 0;
    bool window_ = false;  // Shanghai and Shenzhen: the book matches in the matching window only
    bool closed_ = false;
    const instrument_t* instr_ = nullptr;
    // Order id -> quantity traded before the order reached the book; null while there is none.
    std::unique_ptr<std::map<uint64_t, uint64_t>> preTrade_;
  };

  OrderBookMatching(ChinaInstrParser& parser, DoneCallback onDone, FillCallback onFill);
  // A matcher made for `home`, the instrument whose book home() is.
  OrderBookMatching(ChinaInstrParser& parser, const instrument_t& home, DoneCallback onDone, FillCallback onFill);
  ~OrderBookMatching() override;
  OrderBookMatching(const OrderBookMatching&) = delete;
  OrderBookMatching& operator=(const OrderBookMatching&) = delete;

  // The book of the instrument the matcher was made for (without one, of the first instrument it
  // was asked for). It lies inside the matcher, beside what every call reads of the matcher
  // itself, so that a model of one instrument reaches it without a look elsewhere.
  Book& home() { return home_; }
  // The instrument's book, registered at its first request.
  Book& bookOf(const instrument_t& instr);

  // A limit order; clientOrder marks the strategy's orders, the only ones that are reported. The
  // strategy never trades with itself: its orders trade only with replayed ones.
  MatchErrorCode addOrder(Book& book, const timeval_t& time, uint64_t id, double price, uint64_t qty, dir_t dir,
                          bool clientOrder);
  MatchErrorCode addOrder(const instrument_t& instr, const timeval_t& time, uint64_t id, double price,
                          uint64_t qty, dir_t dir, bool clientOrder) {
    return addOrder(bookOf(instr), time, id, price, qty, dir, clientOrder);
  }
  // addOrder of a replayed order, with one argument fewer: a caller hands the order on as its
  // last act without a frame of its own.
  MatchErrorCode addReplayedOrder(Book& book, const timeval_t& time, uint64_t id, double price, uint64_t qty,
                                  dir_t dir);
  // Adds qty to the replayed order of that id at the new price (it loses its queue place), or
  // adds it as a new replayed order.
  MatchErrorCode amendOrder(Book& book, const timeval_t& time, uint64_t id, double price, uint64_t qty, dir_t dir);
  MatchErrorCode amendOrder(const instrument_t& instr, const timeval_t& time, uint64_t id, double price,
                            uint64_t qty, dir_t dir) {
    return amendOrder(bookOf(instr), time, id, price, qty, dir);
  }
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
  MatchErrorCode cancelOrder(Book& book, const timeval_t& time, uint64_t id, bool clientOrder);
  MatchErrorCode cancelOrder(const instrument_t& instr, const timeval_t& time, uint64_t id, bool clientOrder) {
    return cancelOrder(bookOf(instr), time, id, clientOrder);
  }
  // A trade reported by the exchange between two replayed orders. Applied only while the book
  // does not match (call auctions); a side not yet in the book is remembered and taken off that
  // order when it arrives.
  MatchErrorCode fillOrder(Book& book, const timeval_t& time, uint64_t buyId, uint64_t sellId, double price,
                           uint64_t qty);
  MatchErrorCode fillOrder(const instrument_t& instr, const timeval_t& time, uint64_t buyId,
                           uint64_t sellId, double price, uint64_t qty) {
    return fillOrder(bookOf(instr), time, buyId, sellId, price, qty);
  }
  // Whether the book matches at `time` and an amendment then leaves it matching: a trade reported
  // at that time is one its matching has produced, and fillOrder does nothing with it.
  bool producesTrades(const Book& book, const timeval_t& time) const {
    const matching::MarketManager* engine = book.engine_.get();
    return engine != nullptr && engine->IsMatchingEnabled() && windowSteady(book, *engine, time);
  }
  // Best bid for BUY, best ask for SELL, among the replayed orders: the strategy's own orders
  // never set a market price.
  std::pair<bool, double> getMarketPrice(const Book& book, dir_t dir) const;
  std::pair<bool, double> getMarketPrice(const instrument_t& instr, dir_t dir) {
    return getMarketPrice(bookOf(instr), dir);
  }
  // True when the side dir (BUY bids, SELL asks) holds the strategy's orders and no replayed one.
  bool ownOrdersOnly(const Book& book, dir_t dir) const;
  bool ownOrdersOnly(const instrument_t& instr, dir_t dir) { return ownOrdersOnly(bookOf(instr), dir); }
  // Opens the instrument's book (see mitigateLevels) and switches its matching on, with a
  // matching pass; no book, nothing but the opening.
  void enableMatching(const instrument_t& instr);
  // Closes the book as a snapshot that is not open does (see mitigateLevels).
  void closeBook(Book& book);
  void closeBook(const instrument_t& instr) { closeBook(bookOf(instr)); }
  // Opens a closed book without a matching pass: the next order, amendment or trade of the
  // instrument switches matching on as the matching window says.
  void openBook(Book& book) { book.closed_ = false; }
  void openBook(const instrument_t& instr) { openBook(bookOf(instr)); }
  // Matching off for the instrument's book; no book, nothing.
  void disableMatching(const instrument_t& instr);
  // Whether a call on the book at `time`, with the book's engine matching as `matching` says,
  // switches the engine's matching (see applyMatchingWindow), for a caller that knows whether the
  // engine matches without reading it.
  bool windowSwitches(const Book& b, bool matching, const timeval_t& time) {
    return b.window_ && (!b.closed_ && window_.inside(time.sec)) != matching;
  }
  // The instrument's engine, or null when it has no book yet.
  std::shared_ptr<matching::MarketManager> getMarketManager(const instrument_t& instr);
  // Forgets every order, client id and remembered trade and the books' engines, without
  // callbacks. The books themselves stay, empty and open.
  void reset();

  static const char* errorCode2str(MatchErrorCode code);

  // The book works in integer prices: price x 1000, rounded to the nearest integer. False for a
  // price the book cannot hold (negative, not a number, or beyond the integer range).
  static bool toIntPrice(double price, uint64_t& out);
  static double fromIntPrice(uint64_t price) { return double(price) / 1000.0; }
  // The integer price a strategy's limit rests at, given its nearest one (toIntPrice): a limit
  // between two units goes to the one that does not pass it, the lower for a buy and the higher
  // for a sell.
  static uint64_t limitIntPrice(double price, uint64_t nearest, dir_t dir);

  // The engine's key of the strategy's order `id`: the id with the top bit set, so that no replayed
  // order's id (a channel in the upper half, 0 in a file without channels, and a number below 2^32)
  // is ever the key of an order of the strategy. 0 for an id that has no key (0, or the top bit
  // set), which the engine refuses as it refuses id 0.
  static constexpr uint64_t kOwnKeyBit = uint64_t(1) << 63;
  static uint64_t ownKey(uint64_t id) { return id != 0 && id < kOwnKeyBit ? id | kOwnKeyBit : 0; }

  // The instrument of a book index; instrument_t::unknown() for an index never handed out.
  const instrument_t& getInstrFromSymId(uint32_t index) const;

  void onExecuteOrder(const matching::Order& order, uint64_t price, uint64_t quantity) override;
  void onDeleteOrder(const matching::Order& order) override;

 private:
  // Registers instr's book: home_ for the first, a new one after.
  Book& registerBook(const instrument_t& instr);
  // The book's engine, made at the book's first order.
  matching::MarketManager& engineOf(Book& book) { return book.engine_ ? *book.engine_ : makeEngine(book); }
  matching::MarketManager& makeEngine(Book& book);
  // Shanghai and Shenzhen books match only during continuous trading; switching on runs a
  // matching pass. True when this call switched matching on.
  bool applyMatchingWindow(const Book& b, matching::MarketManager& engine, const timeval_t& time) {
    if (!b.window_) return false;
    // A closed book stays off whatever the time (see mitigateLevels).
    const bool shouldMatch = !b.closed_ && window_.inside(time.sec);
    return shouldMatch != engine.IsMatchingEnabled() && switchMatching(engine, shouldMatch);
  }
  // Whether applyMatchingWindow would leave the engine as it is, told without a call: false too
  // when the window's answer for the time is not at hand.
  bool windowSteady(const Book& b, const matching::MarketManager& engine, const timeval_t& time) const {
    if (!b.window_) return true;
    bool inside;
    if (!window_.knows(time.sec, inside)) return false;
    return (!b.closed_ && inside) == engine.IsMatchingEnabled();
  }
  // Switches the engine's matching on (with a matching pass: true) or off (false).
  bool switchMatching(matching::MarketManager& engine, bool on);
  MatchErrorCode mitigateOrderAt(Book& book, const timeval_t& time, uint64_t id, double price, uint64_t qty,
                                 dir_t dir);
  // Any amendment, cancel or trade, the common ones included (see amendOrder, cancelOrder, fillOrder).
  [[gnu::noinline]] MatchErrorCode amendOther(Book& book, const timeval_t& time, uint64_t id, double price,
                                              uint64_t qty, dir_t dir);
  [[gnu::noinline]] MatchErrorCode cancelOther(Book& book, const timeval_t& time, uint64_t id, bool clientOrder);
  [[gnu::noinline]] MatchErrorCode fillOther(Book& book, const timeval_t& time, uint64_t buyId, uint64_t sellId,
                                             double price, uint64_t qty);
  MatchErrorCode addAt(Book& book, const timeval_t& time, uint64_t id, double price, uint64_t qty, dir_t dir,
                       bool clientOrder);
  MatchErrorCode addOrderInner(Book& book, matching::MarketManager& engine, uint64_t id, double price, uint64_t qty,
                               dir_t dir, bool clientOrder);
  void addPreTrade(Book& book, uint64_t id, uint64_t qty);
  // Takes the quantity remembered as traded off order id's qty (see fillOrder); what is left.
  uint64_t takePreTrade(Book& book, uint64_t id, uint64_t qty);

  // What every call reads of the matcher: the home book and the run of seconds last found inside
  // or outside the matching window (so that most calls need no calendar conversion), on the
  // matcher's first cache line, behind the handler's table pointer.
  Book home_;
  MatchingWindow window_;

  // The instrument asked for last and its book, for the calls that name the instrument: an
  // execution model works on one instrument, so nearly every such call asks for the same book
  // again and finds it here instead of in a map whose nodes have left the cache since.
  Book* last_ = nullptr;
  instrument_t lastInstr_;
  // Every book by instrument (home_ among them) and by index - 1; the matcher owns those beside
  // home_ in others_.
  std::map<instrument_t, Book*> byInstr_;
  std::vector<Book*> byIndex_;
  std::vector<std::unique_ptr<Book>> others_;
  ChinaInstrParser& parser;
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
