// Priority dispatch of replayed messages. The EventDistributor receives every message of the
// replay loop and calls the callbacks subscribed to its type and to all messages, highest
// priority first. It owns the subscriber entries and the subscription handles; subscribers hold
// only their subscription ids.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "QNBasic/QNMType.h"
#include "QNBasic/QNMessage.h"
#include "backtest/EventPriority.h"
#include "backtest/HistMStreamManager.h"

namespace qn {
namespace backtest {

class EventDistributor final : public IMStreamCallback {
 public:
  typedef std::function<void(const char*)> Callback;
  // A subscriber called without std::function: a plain function and the object it is called
  // with, which the subscriber keeps alive for as long as the subscription lasts. For the
  // subscribers of every replayed message, where the indirection of a std::function costs as
  // much as their own work.
  typedef void (*Handler)(void* object, const char* msg);

  explicit EventDistributor(std::shared_ptr<HistMStreamManager> manager);
  ~EventDistributor() override;
  EventDistributor(const EventDistributor&) = delete;
  EventDistributor& operator=(const EventDistributor&) = delete;

  // Subscribes fn (called with the whole message) to one message type; returns the
  // subscription id. Ids of both kinds come from one counter starting at 0.
  unsigned subscribeMTypeEvents(mtype_t mtype, EventPriority priority, const Callback& fn);
  // Subscribes fn to every message; returns the subscription id.
  unsigned subscribeAllEvents(EventPriority priority, const Callback& fn);
  // The same with a handler called as fn(object, msg).
  unsigned subscribeMTypeEvents(mtype_t mtype, EventPriority priority, Handler fn, void* object);
  unsigned subscribeAllEvents(EventPriority priority, Handler fn, void* object);
  // Subscribes fn to every message but the derived ones (see onDerived()): for a subscriber that
  // follows the replay's time, which a derived message never moves on.
  unsigned subscribeTimeKeeper(EventPriority priority, Handler fn, void* object);
  // Ends the subscription of that id; an unknown id is ignored.
  void unsubscribe(unsigned id);

  // Delivers one message. Subscriptions made or dropped by its callbacks take effect after its
  // last callback. A throwing callback stops the delivery; the exception goes on to the caller
  // after the changes queued so far are applied.
  void onMessage(const char* msg) override { dispatch<false>(msg); }
  // The same for a derived message, which skips the time keepers.
  void onDerived(const char* msg) override { dispatch<true>(msg); }

  std::shared_ptr<HistMStreamManager> manager() const { return manager_; }

 private:
  // One subscriber: its handler, or its std::function called through callFunction.
  struct Entry {
    EventPriority priority;
    Callback fn;
    Handler handler;
    void* object;
    bool keepsTime = false;  // left out of the delivery of derived messages
  };
  typedef std::shared_ptr<Entry> EntryPtr;
  static void callFunction(void* entry, const char* msg) { static_cast<Entry*>(entry)->fn(msg); }
  static EntryPtr makeEntry(EventPriority priority, const Callback& fn);
  static EntryPtr makeEntry(EventPriority priority, Handler fn, void* object);
  unsigned addMType(mtype_t mtype, EntryPtr entry);
  unsigned addAll(EntryPtr entry);

  // The handle of a subscription; destroying it removes its entry (deferred during a delivery).
  class EventSub {
   public:
    EventSub(EventDistributor* d, EntryPtr e) : distributor(d), entry(std::move(e)) {}
    virtual ~EventSub();

   protected:
    EventDistributor* distributor;
    EntryPtr entry;
  };
  class MTypeEventSub final : public EventSub {
   public:
    MTypeEventSub(EventDistributor* d, EntryPtr e, mtype_t m) : EventSub(d, std::move(e)), mtype(m) {}
    ~MTypeEventSub() override;

   private:
    mtype_t mtype;
  };

  // Changes asked for while a message is being delivered, run in order after its delivery.
  struct pending_subscriptions_t {
    bool processing = false;
    std::vector<std::function<void()>> queue;
    void push_back(const std::function<void()>& change);
    void processQueue();
  };

  // The subscribers of one message type merged with the all-message subscribers, in delivery
  // order; built at the type's first delivery and rebuilt after a change. Each target is called
  // as it stands, without a look at its entry: the objects are the subscribers' own or the
  // entries, which the subscriber lists own, and any change that could free one invalidates the
  // list first.
  struct Target {
    Handler fn;
    void* object;
  };
  struct DeliveryList {
    bool valid = false;
    std::vector<Target> targets;
    std::vector<Target> derivedTargets;  // the same without the time keepers
  };
  // Every named message type code lies below this; their delivery lists are found by indexing.
  static constexpr uint32_t kDirectTypes = 65551;

  void insert_in_priority_order_mtype(mtype_t mtype, const EntryPtr& entry);
  void insert_in_priority_order_all(const EntryPtr& entry);
  void remove_from_vector_mtype(mtype_t mtype, const EntryPtr& entry);
  void remove_from_vector_all(const EntryPtr& entry);
  static void insertSorted(std::vector<EntryPtr>& list, const EntryPtr& entry);
  void invalidate(mtype_t mtype);
  void invalidateAll();
  DeliveryList& deliveryList(uint32_t mtype);
  void build(uint32_t mtype, DeliveryList& list);
  // The type's list at hand and up to date is the usual case, delivered without a call.
  template <bool kDerived>
  void dispatch(const char* msg) {
    const uint32_t code = static_cast<uint32_t>(reinterpret_cast<const message_hdr_t*>(msg)->mtype);
    if (__builtin_expect(code < kDirectTypes, 1)) {
      const DeliveryList& list = lists_[slotOf_[code]];
      if (__builtin_expect(list.valid, 1)) return deliver(kDerived ? list.derivedTargets : list.targets, msg);
    }
    deliverFirst(code, msg, kDerived);
  }
  // Calls the list's targets in order; subscription changes asked for meanwhile are applied after
  // the last one, or after the one that threw.
  void deliver(const std::vector<Target>& targets, const char* msg) {
    pending_.processing = true;
    const Target* t = targets.data();
    const Target* const end = t + targets.size();
    try {
      for (; t != end; ++t) t->fn(t->object, msg);
    } catch (...) {
      endDelivery();
      throw;
    }
    pending_.processing = false;
    if (__builtin_expect(!pending_.queue.empty(), 0)) endDelivery();
  }
  void endDelivery();
  // The delivery of a type whose list is yet to be made or to be made again, or of a code
  // beyond the indexed ones.
  __attribute__((noinline)) void deliverFirst(uint32_t code, const char* msg, bool derived);

  // Declaration order matters: the handles are destroyed first and still find the lists.
  std::shared_ptr<HistMStreamManager> manager_;
  pending_subscriptions_t pending_;
  std::map<mtype_t, std::vector<EntryPtr>> mtypeSubscribers_;  // ascending priority
  std::vector<EntryPtr> allSubscribers_;                        // ascending priority
  // The delivery lists by slot; slot 0 is no type's and never valid, so that a type without a
  // list of its own finds one to be made.
  std::vector<DeliveryList> lists_;
  std::vector<uint32_t> slotOf_;  // by type code below kDirectTypes: the list's slot, 0 when none
  std::unordered_map<uint32_t, uint32_t> slotOfLarge_;
  std::map<unsigned, std::shared_ptr<EventSub>> subscriptions_;
  std::atomic<unsigned> nextSubscriptionId_{0};
};

}  // namespace backtest
}  // namespace qn
