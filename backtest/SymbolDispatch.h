// Delivery of one message type to per-instrument consumers by symbol id. Instead of one
// subscription per consumer, each called for every message of the type to find out that most
// are not its own, the dispatch holds one subscription and a table from the symbol id of the
// message's instrument to the consumers of that symbol, called in the order they registered.
// A consumer still checks the whole instrument (contracts of one product share a symbol id),
// unless the dispatch routes by a key its context makes of the message, which may name an
// instrument exactly; a context that numbers its keys densely has them used as their own numbers.
// Consumers register and leave through their handles; the dispatch is shared by its consumers.
// The first registration subscribes it; it stays subscribed until it is destroyed (a dispatch
// without consumers costs one lookup per message), since consumers often leave while the
// distributor itself is being torn down and must not change its subscriptions then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "QNBasic/QNMType.h"
#include "backtest/EventDist.h"
#include "backtest/SymbolIndex.h"

namespace qn {
namespace backtest {

class SymbolDispatch {
 public:
  // The symbol id a message is routed by, read from the message (header followed by body).
  typedef uint32_t (*KeyFn)(const char* msg);
  // The same, read with the help of an object the dispatch keeps (a table of exchange codes).
  typedef uint32_t (*ContextKeyFn)(void* context, const char* msg);
  // A consumer: its object and the function called with it and the whole message.
  typedef void (*HandlerFn)(void* consumer, const char* msg);
  // How keys are numbered: through a hash table (any 32-bit key), or as themselves (kDense: small
  // numbers, from 0, each with a list head up to the largest registered).
  enum Numbering : uint8_t { kHashed, kDense };

  // The symbol id of the instrument at the start of the body of a message of type Body.
  template <typename Body>
  static uint32_t bodyInstrumentSymbol(const char* msg) {
    return reinterpret_cast<const Body*>(msg + sizeof(message_hdr_t))->instr.sym;
  }

  SymbolDispatch(std::shared_ptr<EventDistributor> distributor, mtype_t mtype, EventPriority priority, KeyFn key);
  // How the distributor hands the dispatch a message: the dispatch and the whole message.
  typedef void (*DeliveryFn)(void* dispatch, const char* msg);
  // Routed by key(context, msg); the dispatch shares the ownership of the context. A dense
  // dispatch may be given its delivery: deliverDenseAs with the same key function.
  SymbolDispatch(std::shared_ptr<EventDistributor> distributor, mtype_t mtype, EventPriority priority,
                 ContextKeyFn key, std::shared_ptr<void> context, Numbering numbering = kHashed,
                 DeliveryFn delivery = nullptr);

  // The delivery of a dense dispatch whose key function and usual consumer function are known
  // where it is made: both are called directly, not through pointers, since a replay's record
  // types take turns at every record and the indirect calls of one shared delivery would be
  // mispredicted by turns. Consumers of other functions are called as usual.
  template <ContextKeyFn Key, HandlerFn Handler>
  static void deliverDenseAs(void* dispatch, const char* msg) {
    SymbolDispatch& d = *static_cast<SymbolDispatch*>(dispatch);
    const uint32_t n = Key(d.context_.get(), msg);
    if (n >= d.headCount_) return;
    const Head& h = d.heads_[n];
    if (h.only == Handler) {
      Handler(h.consumer, msg);
    } else if (h.only != nullptr) {
      h.only(h.consumer, msg);
    } else {
      d.deliverAll(n, msg);
    }
  }
  ~SymbolDispatch();
  SymbolDispatch(const SymbolDispatch&) = delete;
  SymbolDispatch& operator=(const SymbolDispatch&) = delete;

  // Registers a consumer of the messages of symbol sym (of key sym, when routed by a context);
  // the first registration subscribes the dispatch at its priority. Returns the handle
  // for remove(). A registration made while a message is being delivered takes effect after it, as
  // a subscription would.
  unsigned add(uint32_t sym, void* consumer, HandlerFn fn);
  // Ends a registration; an unknown handle is ignored. One removed during a delivery is silenced
  // at once and its entry dropped when the delivery is over.
  void remove(unsigned handle);

  // Registrations held, and whether the dispatch is subscribed (for tests and diagnostics).
  size_t registrations() const;
  bool subscribed() const { return subscribed_; }

  // One delivered message of the type.
  void onMessage(const char* msg);

 private:
  struct Consumer {
    unsigned handle;
    void* consumer;
    HandlerFn fn;
  };
  struct Pending {
    uint32_t sym;
    Consumer c;
  };
  static constexpr uint32_t kEnd = ~0u;
  // A registration in the list of its symbol: a message of the symbol reads the head of the list
  // and then one entry after the other, all in one array.
  struct Entry {
    Consumer c;
    uint32_t number;  // of the symbol in index_
    uint32_t next;    // the entry registered after it for the same symbol, or kEnd
  };

  // The symbol's list, and its consumer when that is its only entry and a live one: a message of
  // such a symbol (the common case) is handed over at once, with nothing to do after the call.
  // Registrations made by that consumer during its call need no deferral then, since no list is
  // being walked.
  struct Head {
    HandlerFn only = nullptr;
    void* consumer = nullptr;
    uint32_t first = kEnd;
  };

  static void deliverTo(void* dispatch, const char* msg) { static_cast<SymbolDispatch*>(dispatch)->onMessage(msg); }
  // The list of a symbol with more than one entry or a silenced one.
  void deliverAll(uint32_t n, const char* msg);
  // Sets the head's `only` from its list.
  void refreshHead(uint32_t n);
  void place(uint32_t sym, const Consumer& c);
  // The number of the message's key (its index in heads_), or kEnd for a key no one has.
  uint32_t numberOf(const char* msg) const {
    static_assert(uint32_t(SymbolIndex::kNone) == kEnd, "a key the index lacks has no entries");
    if (dense_) {
      const uint32_t key = contextKey_(context_.get(), msg);
      return key < headCount_ ? key : kEnd;
    }
    if (key_ != nullptr) return uint32_t(index_.find(key_(msg)));
    return uint32_t(index_.find(contextKey_(context_.get(), msg)));
  }
  void unlink(uint32_t entry);
  void finishDelivery();
  // Drops the entries silenced during a delivery.
  void purge();

  std::shared_ptr<EventDistributor> distributor_;
  const mtype_t mtype_;
  const EventPriority priority_;
  const KeyFn key_ = nullptr;
  const ContextKeyFn contextKey_ = nullptr;
  const std::shared_ptr<void> context_;
  const bool dense_ = false;
  const DeliveryFn delivery_ = nullptr;  // the subscription's, when not the usual one
  bool subscribed_ = false;
  unsigned subscription_ = 0;
  bool delivering_ = false;
  bool silenced_ = false;  // an entry was silenced during the delivery in progress
  bool deferred_ = false;  // the same, or a registration made during it waits
  unsigned nextHandle_ = 1;
  SymbolIndex index_;  // empty with dense numbering
  std::vector<Head> heads_;  // by the symbol's number
  uint32_t headCount_ = 0;   // heads_.size(), read at every message without a division
  std::vector<Entry> entries_;
  std::vector<uint32_t> freeEntries_;  // unlinked entries, taken again by the next registrations
  std::vector<Pending> pending_;  // registrations made during a delivery
};

}  // namespace backtest
}  // namespace qn
