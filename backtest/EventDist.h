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
#include "backtest/EventPriority.h"
#include "backtest/HistMStreamManager.h"

namespace qn {
namespace backtest {

class EventDistributor final : public IMStreamCallback {
 public:
  typedef std::function<void(const char*)> Callback;

  explicit EventDistributor(std::shared_ptr<HistMStreamManager> manager);
  ~EventDistributor() override;
  EventDistributor(const EventDistributor&) = delete;
  EventDistributor& operator=(const EventDistributor&) = delete;

  // Subscribes fn (called with the whole message) to one message type; returns the
  // subscription id. Ids of both kinds come from one counter starting at 0.
  unsigned subscribeMTypeEvents(mtype_t mtype, EventPriority priority, const Callback& fn);
  // Subscribes fn to every message; returns the subscription id.
  unsigned subscribeAllEvents(EventPriority priority, const Callback& fn);
  // Ends the subscription of that id; an unknown id is ignored.
  void unsubscribe(unsigned id);

  // Delivers one message. Subscriptions made or dropped by its callbacks take effect after its
  // last callback. A throwing callback stops the delivery; the exception goes on to the caller
  // after the changes queued so far are applied.
  void onMessage(const char* msg) override;

  std::shared_ptr<HistMStreamManager> manager() const { return manager_; }

 private:
  struct Entry {
    EventPriority priority;
    Callback fn;
  };
  typedef std::shared_ptr<Entry> EntryPtr;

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
  // order; built at the type's first delivery and rebuilt after a change. Plain pointers: the
  // entries are owned by the subscriber lists, and any change that could free one invalidates
  // the list first.
  struct DeliveryList {
    bool valid = false;
    std::vector<Entry*> entries;
  };

  void insert_in_priority_order_mtype(mtype_t mtype, const EntryPtr& entry);
  void insert_in_priority_order_all(const EntryPtr& entry);
  void remove_from_vector_mtype(mtype_t mtype, const EntryPtr& entry);
  void remove_from_vector_all(const EntryPtr& entry);
  static void insertSorted(std::vector<EntryPtr>& list, const EntryPtr& entry);
  void invalidate(mtype_t mtype);
  void invalidateAll();
  DeliveryList& deliveryList(uint32_t mtype);
  void build(uint32_t mtype, DeliveryList& list);

  // Declaration order matters: the handles are destroyed first and still find the lists.
  std::shared_ptr<HistMStreamManager> manager_;
  pending_subscriptions_t pending_;
  std::map<mtype_t, std::vector<EntryPtr>> mtypeSubscribers_;  // ascending priority
  std::vector<EntryPtr> allSubscribers_;                        // ascending priority
  std::vector<DeliveryList> mergedCache_;
  std::vector<uint32_t> cacheSlotOf_;  // by type code below kDirectTypes: slot + 1, 0 when none
  std::unordered_map<uint32_t, uint32_t> cacheSlotOfLarge_;
  std::map<unsigned, std::shared_ptr<EventSub>> subscriptions_;
  std::atomic<unsigned> nextSubscriptionId_{0};
};

}  // namespace backtest
}  // namespace qn
