// qn::backtest::TickMatching: the "tick_match" execution model for Shanghai and Shenzhen
// securities. It rebuilds the exchange's order book order by order from the replayed
// tick-by-tick orders and trades inside its own OrderBookMatching, where the strategy's orders
// rest among the replayed ones and are filled by the replayed order flow in price-time
// priority. It borrows the engine's contract-code parser to read the exchanges' codes. Where the
// replay knows the security's records stop before the day ends (see QuoteLoss), the book is gone
// from the last record before the loss: a new order only rests, and the security's next record
// opens the book again. A record that carries a price, quantity or exchange time no exchange sends,
// and a replayed market order with no price in the book to take, stay out of the book (see
// TapeAdmission), each kind counted for the line of its file.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "QNBasic/QNChinaInstrId.h"
#include "QNBasic/QNMessage.h"
#include "backtest/DFStreamHints.h"
#include "backtest/OrderBookMatching.h"
#include "backtest/OrderExecBase.h"
#include "backtest/StockCodeIndex.h"
#include "backtest/TapeBacklog.h"
#include "backtest/TapeAdmission.h"
#include "backtest/backtest_autogen.h"

namespace qn {
namespace backtest {

class DFStreamMplex;
class TapeKeys;

class TickMatching : public OrderExecBase {
 public:
  TickMatching(const OrderExecComponents& components, const qn::instrument_t& instrument,
               ChinaInstrParser& parser);

  MatchErrorCode addOrder(const qn::timeval_t& time, const unsigned long& id, const double& price,
                          const unsigned long& qty, qn::dir_t dir) override;
  MatchErrorCode cancelOrder(const qn::timeval_t& time, const unsigned long& id) override;
  std::pair<bool, double> getMarketPrice(qn::dir_t dir) override;
  bool ownOrdersOnly(qn::dir_t dir) override;
  const QuoteLoss::Loss* lostBook(const qn::timeval_t& now) const override;

  // Routes the four tick-by-tick types (991, 986, 948, 949) of the model's own security to their
  // handlers; records of other securities are ignored. The way of a model subscribed by type;
  // a model subscribed to the tape dispatches is handed its own records alone.
  void onMarketData(const char* msg) override;

  // The model's book, with every record received so far applied.
  OrderBookMatching& book() {
    backlog_.apply(matcher);
    return matcher;
  }

  // Whether the model's own security's records may wait for its book in a batch (see
  // TapeBacklog): kAuto while the replay merges at least kBatchFrom streams and fetches ahead
  // (see StreamHints), when the books have left the cache by their securities' next records (a
  // stock's order flow comes in two streams: from about 256 stocks on).
  enum class Batching : uint8_t { kAuto, kOn, kOff };
  void setBatching(Batching batching) { batching_ = batching; }
  static constexpr size_t kBatchFrom = 512;
  // The records waiting for the book (for tests and diagnostics).
  size_t waitingRecords() const { return backlog_.size(); }
  // At most this many records wait (TapeBacklog::kCapacity unless set): for tests whose short flows
  // fill a smaller ring. Before the first record.
  void setBacklogLimit(size_t records) { backlog_.setLimit(records); }

  // The four tick-by-tick types, each delivering a record only to the model of its own security:
  // one dispatch a type, routed by the record's exchange code to the key of the model made for
  // its instrument (see TapeKeys). The dispatches share the models' keys; a model subscribes to
  // all four with subscribeTape().
  struct TapeDispatches {
    std::array<std::shared_ptr<SymbolDispatch>, 4> types;  // 991, 986, 948, 949
    std::shared_ptr<TapeKeys> keys;
  };
  static TapeDispatches makeTapeDispatches(const std::shared_ptr<EventDistributor>& distributor,
                                           const std::shared_ptr<StockCodeIndex>& stocks);
  // Registers the model's handler of each type with the tape dispatches: a record reaches it with
  // its code read once and its type known, without onMarketData.
  void subscribeTape(const TapeDispatches& tape);

 protected:
  void resetDailyState() override;

 private:
  // Whether the exchange's code names this model's instrument. The answer for the last code of
  // each exchange is kept, since a model sees its own security's records almost exclusively.
  bool isOwnShse(uint64_t shseCode);
  bool isOwnSzse(const cstr_array<8>& securityId);
  // A record of type Msg handed to the model by a tape dispatch: its own security's.
  template <typename Msg>
  static void onTape(void* model, const char* msg);
  // The tape dispatch of type Msg, routed by Key, whose delivery calls Key and onTape<Msg>
  // directly (see SymbolDispatch::deliverDenseAs).
  template <typename Msg, uint32_t (*Key)(void*, const char*)>
  static std::shared_ptr<SymbolDispatch> makeTapeDispatch(const std::shared_ptr<EventDistributor>& distributor,
                                                          mtype_t type, const std::shared_ptr<TapeKeys>& keys);
  // A record of the model's own security: to the book, when admitted.
  template <typename Msg>
  void take(const qn::message_hdr_t& hdr, const Msg& msg);
  // Whether the records of the stream with these hints (null for none) go to the backlog.
  bool batching(const StreamHints* hints) const;
  // Keeps the record in the backlog when it may wait there (true); otherwise applies the backlog,
  // for the record to go to the book at once. Out of take()'s way: a replay that does not batch
  // pays nothing for it.
  template <typename Msg>
  [[gnu::noinline]] bool wait(const Msg& m, StreamHints* hints);
  // The book's call a record makes when its handler passes it to the book as it is, in e; false
  // for a record the handler refuses, a kind it does not know, and a market or own-best order.
  static bool entryOf(const msg_shse_market_tbt& m, TapeBacklog::Entry& e);
  static bool entryOf(const msg_shse_transaction_tbt& m, TapeBacklog::Entry& e);
  static bool entryOf(const msg_szse_market_tbt& m, TapeBacklog::Entry& e);
  static bool entryOf(const msg_szse_tick_tbt& m, TapeBacklog::Entry& e);
  // The id a record may add to the book, 0 for none.
  static uint64_t addedId(const msg_shse_market_tbt& m);
  static uint64_t addedId(const msg_shse_transaction_tbt& m);
  static uint64_t addedId(const msg_szse_market_tbt& m);
  static uint64_t addedId(const msg_szse_tick_tbt& m);
  // Records go to the book at once from now on: the backlog is applied and no longer knows the
  // ids added.
  [[gnu::cold, gnu::noinline]] void leaveBacklog();
  // The handlers of the model's own security's records.
  void onMarketMsg(const msg_shse_market_tbt& msg);
  void onMarketMsg(const msg_shse_transaction_tbt& msg);
  void onMarketMsg(const msg_szse_market_tbt& msg);
  void onMarketMsg(const msg_szse_tick_tbt& msg);
  // A Shanghai trade's aggressor and the trade itself, as the book takes them when it may not have
  // produced the trade itself.
  [[gnu::noinline]] void applyTrade(const shse_transaction_details_extension& details);
  // The Shanghai trade's aggressor, when it names one, entering the book for what it traded.
  void enterAggressor(const shse_transaction_details_extension& details);
  // A Shenzhen market or own-best order: priced by the book's best replayed price, or refused.
  [[gnu::noinline]] void addSzseAtBest(const msg_szse_market_tbt& msg, qn::dir_t dir);
  // A Shenzhen order at `price`, when its quantity is one the book takes.
  void addSzse(const msg_szse_market_tbt& msg, double price, qn::dir_t dir);
  // Counts a record of a kind the model does not read (its line is said already) for the line
  // of its file: the run's file tally names the file.
  void noteUnknown(const std::string& kind, const qn::timeval_t& time, const std::string& number, const char* done);
  // Counts a record kept out of the book for the line of its file (no line of its own: a damaged
  // file may hold thousands).
  void noteRefused(const std::string& kind, const char* stamp, const qn::timeval_t& time, const std::string& number,
                   const char* done);
  // The handlers' refusals and records of unknown kinds, out of their way: the texts of their
  // lines would otherwise cost every record the setting up of the handler that holds them.
  enum Refusal { kNoPrice, kNoQuantity };
  [[gnu::cold, gnu::noinline]] void refuseRecord(Refusal why, const char* type, const char* field,
                                                 const qn::timeval_t& time, const char* what, int64_t number,
                                                 int64_t channel, const char* done);
  // A Shenzhen market or own-best order meeting no price to take.
  [[gnu::cold, gnu::noinline]] void refuseUnpriced(const msg_szse_market_tbt& m, qn::dir_t dir, qn::dir_t from);
  [[gnu::cold, gnu::noinline]] void unknownRecord(const char* name, const char* label, char kind, const char* type,
                                                  const qn::timeval_t& time, const char* what, int64_t number,
                                                  int64_t channel, const char* done);
  // Whether a record of the model's own security goes to the book: when the book can read its
  // exchange time, the record's receipt is the security's last and a book closed for a loss opens
  // again; otherwise the record is counted (refuseTime) and left out.
  template <typename Msg>
  bool admit(const qn::message_hdr_t& hdr, const qn::timeval_t& exchangeTime, const Msg& msg);
  // Counts a record whose exchange time the book cannot read.
  void refuseTime(const qn::message_hdr_t& hdr, const msg_shse_market_tbt& m);
  void refuseTime(const qn::message_hdr_t& hdr, const msg_shse_transaction_tbt& m);
  void refuseTime(const qn::message_hdr_t& hdr, const msg_szse_market_tbt& m);
  void refuseTime(const qn::message_hdr_t& hdr, const msg_szse_tick_tbt& m);
  void refuseTime(const qn::message_hdr_t& hdr, const char* type, const char* field, const std::string& number);
  // The best replayed price of a side; a price of 0 is no price.
  std::pair<bool, double> marketPrice(qn::dir_t dir);
  // After a record: leaves in its stream's place in the merge the lines the stream's next record
  // will read of the model and its book, for the merge to fetch while the record before that one
  // is delivered (see StreamHints).
  void leaveHints(StreamHints* hints);
  // The same after a record that waits in the backlog: what the next record reads to wait too, or
  // the book's lines when it fills the backlog.
  void leaveBatchHints(StreamHints* hints);

  // The replay's record losses (null without a stream manager).
  const QuoteLoss* losses_;
  ChinaInstrParser& parser;
  // What every record reads, on one cache line: the local day of the last receipt, the receipt
  // time of the security's last record, and the replay's merge, where the model leaves its hints
  // (null without a stream manager), with the number it writes them under; whether records wait,
  // and what the backlog reads of itself for every record. Then the waiting records, the last
  // exchange codes seen and whether they are the model's own, read only when the model is
  // subscribed by type (a tape dispatch hands the model its own records alone). The matcher
  // follows with what every record reads of it, the model's book (home()) first; a book closed
  // for a loss (closed()) waits there for the security's next record.
  alignas(64) tape::ReceiptDay receiptDay_;
  qn::timeval_t lastReceived_ = qn::timeval_t::earliest;
  DFStreamMplex* merge_;
  const uint32_t hintOwner_;
  Batching batching_ = Batching::kAuto;
  // Whether the backlog may hold records or know the ids added: a record that goes to the book
  // at once outside batching must leave it (leaveBacklog) first.
  bool backlogLive_ = true;
  // The records waiting for the book and what decides whether a record may wait: what every
  // record reads of it on the same line, the records after.
  TapeBacklog backlog_;
  LastStockCode<bool> lastShse_;
  LastStockCode<bool> lastSzse_;
  OrderBookMatching matcher;
};

}  // namespace backtest
}  // namespace qn
