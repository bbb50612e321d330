/*
 * Routes each message to its subscribers by message type, merging that type's subscribers with the
 * all-message subscribers into a delivery list cached per type. Subscribing makes a shared Entry
 * and a handle stored in subscriptions_ under a fresh id, and destroying that handle removes the
 * entry. Every change to the sorted subscriber vectors marks the affected delivery lists invalid,
 * and deliverFirst() rebuilds one only when it is next used. While a message is processed, inserts
 * and removals are queued and replayed by endDelivery(), so no list changes under a running
 * delivery.
 */
#include "backtest/EventDist.h"

#include <algorithm>
#include <utility>

#include "QNBasic/QNError.h"
#include "QNBasic/QNMessage.h"

namespace qn {
namespace backtest {

// A handle without an entry has nothing to remove.
EventDistributor::EventSub::~EventSub() {
  if (entry) distributor->remove_from_vector_all(entry);
}

// The removal may be queued with its own copy of the entry, so releasing the handle's reference
// here leaves that copy as the last owner.
EventDistributor::MTypeEventSub::~MTypeEventSub() {
  distributor->remove_from_vector_mtype(mtype, entry);
  entry.reset();
}

// Queueing is only valid during delivery, and any other call throws.
void EventDistributor::pending_subscriptions_t::push_back(const std::function<void()>& change) {
  if (!processing) QN_THROW_ERROR("Only expect to add back to queue if we're processing a message");
  queue.push_back(change);
}

// Swapped out first so that the queue may change while the changes run; anything they add waits
// for a later call.
void EventDistributor::pending_subscriptions_t::processQueue() {
  std::vector<std::function<void()>> changes;
  changes.swap(queue);
  for (auto& change : changes) change();
}

// lists_ starts with one list so that slot 0 can mean "no list yet" in slotOf_ and slotOfLarge_.
EventDistributor::EventDistributor(std::shared_ptr<HistMStreamManager> manager)
    : manager_(std::move(manager)), lists_(1), slotOf_(kDirectTypes, 0) {}

EventDistributor::~EventDistributor() {
  // The handles remove their entries from the lists, so they go before the lists do.
  subscriptions_.clear();
}

EventDistributor::EntryPtr EventDistributor::makeEntry(EventPriority priority, const Callback& fn) {
  // A callback entry dispatches through callFunction with the entry itself as object, so both
  // kinds of entry give the same Target; the address is only known after make_shared.
  EntryPtr entry = std::make_shared<Entry>(Entry{priority, fn, &callFunction, nullptr});
  entry->object = entry.get();
  return entry;
}

EventDistributor::EntryPtr EventDistributor::makeEntry(EventPriority priority, Handler fn, void* object) {
  return std::make_shared<Entry>(Entry{priority, Callback(), fn, object});
}

// The handle in subscriptions_ owns removal, while the entry joins its list at once or after the
// current delivery.
unsigned EventDistributor::addMType(mtype_t mtype, EntryPtr entry) {
  unsigned id = nextSubscriptionId_.fetch_add(1);
  subscriptions_[id] = std::make_shared<MTypeEventSub>(this, entry, mtype);
  insert_in_priority_order_mtype(mtype, entry);
  return id;
}

unsigned EventDistributor::addAll(EntryPtr entry) {
  unsigned id = nextSubscriptionId_.fetch_add(1);
  subscriptions_[id] = std::make_shared<EventSub>(this, entry);
  insert_in_priority_order_all(entry);
  return id;
}

unsigned EventDistributor::subscribeMTypeEvents(mtype_t mtype, EventPriority priority, const Callback& fn) {
  return addMType(mtype, makeEntry(priority, fn));
}

unsigned EventDistributor::subscribeAllEvents(EventPriority priority, const Callback& fn) {
  return addAll(makeEntry(priority, fn));
}

unsigned EventDistributor::subscribeMTypeEvents(mtype_t mtype, EventPriority priority, Handler fn, void* object) {
  return addMType(mtype, makeEntry(priority, fn, object));
}

unsigned EventDistributor::subscribeAllEvents(EventPriority priority, Handler fn, void* object) {
  return addAll(makeEntry(priority, fn, object));
}

unsigned EventDistributor::subscribeTimeKeeper(EventPriority priority, Handler fn, void* object) {
  EntryPtr entry = makeEntry(priority, fn, object);
  // A time keeper is left out of derivedTargets, so it receives only messages delivered with
  // derived false.
  entry->keepsTime = true;
  return addAll(std::move(entry));
}

void EventDistributor::unsubscribe(unsigned id) {
  auto it = subscriptions_.find(id);
  if (it == subscriptions_.end()) return;
  // Take the handle out of the map before it is destroyed, so its removal sees a settled map.
  std::shared_ptr<EventSub> handle = std::move(it->second);
  subscriptions_.erase(it);
}

// Ascending priority; a new entry goes in front of the first of equal or higher priority, so
// that among equal priorities the oldest stands last and is delivered first.
void EventDistributor::insertSorted(std::vector<EntryPtr>& list, const EntryPtr& entry) {
  // The list stays ascending by priority; e.g. inserting priority 3 into [1,3,3] lands at index 1,
  // ahead of the older 3s.
  auto pos = std::partition_point(list.begin(), list.end(),
                                  [&](const EntryPtr& e) { return e->priority < entry->priority; });
  list.insert(pos, entry);
}

void EventDistributor::insert_in_priority_order_mtype(mtype_t mtype, const EntryPtr& entry) {
  // During delivery the change is queued and replayed by endDelivery().
  if (pending_.processing) {
    pending_.push_back([this, mtype, entry] { insert_in_priority_order_mtype(mtype, entry); });
    return;
  }
  invalidate(mtype);
  insertSorted(mtypeSubscribers_[mtype], entry);
}

void EventDistributor::insert_in_priority_order_all(const EntryPtr& entry) {
  if (pending_.processing) {
    pending_.push_back([this, entry] { insert_in_priority_order_all(entry); });
    return;
  }
  invalidateAll();
  insertSorted(allSubscribers_, entry);
}

void EventDistributor::remove_from_vector_mtype(mtype_t mtype, const EntryPtr& entry) {
  if (pending_.processing) {
    pending_.push_back([this, mtype, entry] { remove_from_vector_mtype(mtype, entry); });
    return;
  }
  invalidate(mtype);
  auto& list = mtypeSubscribers_[mtype];
  list.erase(std::remove(list.begin(), list.end(), entry), list.end());
}

void EventDistributor::remove_from_vector_all(const EntryPtr& entry) {
  if (pending_.processing) {
    pending_.push_back([this, entry] { remove_from_vector_all(entry); });
    return;
  }
  invalidateAll();
  allSubscribers_.erase(std::remove(allSubscribers_.begin(), allSubscribers_.end(), entry),
                        allSubscribers_.end());
}

void EventDistributor::invalidate(mtype_t mtype) {
  const uint32_t code = static_cast<uint32_t>(mtype);
  uint32_t slot = 0;
  if (code < kDirectTypes) {
    slot = slotOf_[code];
  } else {
    auto it = slotOfLarge_.find(code);
    if (it != slotOfLarge_.end()) slot = it->second;
  }
  // Slot 0 means no delivery list was built for this type, so there is nothing to invalidate.
  if (slot != 0) lists_[slot].valid = false;
}

void EventDistributor::invalidateAll() {
  // A change to the all-message subscribers affects every type's list.
  for (DeliveryList& list : lists_) list.valid = false;
}

EventDistributor::DeliveryList& EventDistributor::deliveryList(uint32_t code) {
  // A reference to the slot, so a new list's index is written straight into the table;
  // emplace_back may move the lists, so no earlier reference to one is kept.
  uint32_t& slot = code < kDirectTypes ? slotOf_[code] : slotOfLarge_[code];
  if (slot == 0) {
    lists_.emplace_back();
    slot = static_cast<uint32_t>(lists_.size() - 1);
  }
  return lists_[slot];
}

// Merges the all-message and the type subscribers into delivery order: highest priority first,
// at equal priority the type subscribers before the all-message ones, and within one list the
// older subscriber first.
void EventDistributor::build(uint32_t code, DeliveryList& list) {
  static const std::vector<EntryPtr> kNone;
  auto it = mtypeSubscribers_.find(static_cast<mtype_t>(code));
  const std::vector<EntryPtr>& typed = it == mtypeSubscribers_.end() ? kNone : it->second;
  const std::vector<EntryPtr>& all = allSubscribers_;
  list.targets.clear();
  list.targets.reserve(typed.size() + all.size());
  list.derivedTargets.clear();
  list.derivedTargets.reserve(typed.size() + all.size());
  // Both vectors are ascending, so walking them from the back gives the highest priority first;
  // ties take the typed entry. E.g. typed [2], all [2,5] give all-5, typed-2, all-2.
  auto t = typed.rbegin();
  auto a = all.rbegin();
  while (t != typed.rend() || a != all.rend()) {
    const bool typedFirst = a == all.rend() || (t != typed.rend() && (*t)->priority >= (*a)->priority);
    const Entry& e = typedFirst ? **t++ : **a++;
    list.targets.push_back(Target{e.handler, e.object});
    if (!e.keepsTime) list.derivedTargets.push_back(Target{e.handler, e.object});
  }
  list.valid = true;
}

void EventDistributor::deliverFirst(uint32_t code, const char* msg, bool derived) {
  DeliveryList& list = deliveryList(code);
  if (!list.valid) build(code, list);
  deliver(derived ? list.derivedTargets : list.targets, msg);
}

void EventDistributor::endDelivery() {
  // Cleared before the replay so that the queued changes reach the lists instead of queueing
  // again.
  pending_.processing = false;
  pending_.processQueue();
}

}  // namespace backtest
}  // namespace qn
