#include "backtest/EventDist.h"

#include <algorithm>
#include <utility>

#include "QNBasic/QNError.h"
#include "QNBasic/QNMessage.h"

namespace qn {
namespace backtest {

namespace {
// Every named message type code lies below this; their delivery lists are found by indexing.
constexpr uint32_t kDirectTypes = 65551;
}  // namespace

EventDistributor::EventSub::~EventSub() {
  if (entry) distributor->remove_from_vector_all(entry);
}

EventDistributor::MTypeEventSub::~MTypeEventSub() {
  distributor->remove_from_vector_mtype(mtype, entry);
  entry.reset();
}

void EventDistributor::pending_subscriptions_t::push_back(const std::function<void()>& change) {
  if (!processing) QN_THROW_ERROR("Only expect to add back to queue if we're processing a message");
  queue.push_back(change);
}

void EventDistributor::pending_subscriptions_t::processQueue() {
  std::vector<std::function<void()>> changes;
  changes.swap(queue);
  for (auto& change : changes) change();
}

EventDistributor::EventDistributor(std::shared_ptr<HistMStreamManager> manager)
    : manager_(std::move(manager)) {}

EventDistributor::~EventDistributor() {
  // The handles remove their entries from the lists, so they go before the lists do.
  subscriptions_.clear();
}

unsigned EventDistributor::subscribeMTypeEvents(mtype_t mtype, EventPriority priority, const Callback& fn) {
  EntryPtr entry = std::make_shared<Entry>(Entry{priority, fn});
  unsigned id = nextSubscriptionId_.fetch_add(1);
  subscriptions_[id] = std::make_shared<MTypeEventSub>(this, entry, mtype);
  insert_in_priority_order_mtype(mtype, entry);
  return id;
}

unsigned EventDistributor::subscribeAllEvents(EventPriority priority, const Callback& fn) {
  EntryPtr entry = std::make_shared<Entry>(Entry{priority, fn});
  unsigned id = nextSubscriptionId_.fetch_add(1);
  subscriptions_[id] = std::make_shared<EventSub>(this, entry);
  insert_in_priority_order_all(entry);
  return id;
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
  auto pos = std::partition_point(list.begin(), list.end(),
                                  [&](const EntryPtr& e) { return e->priority < entry->priority; });
  list.insert(pos, entry);
}

void EventDistributor::insert_in_priority_order_mtype(mtype_t mtype, const EntryPtr& entry) {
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
    if (code < cacheSlotOf_.size()) slot = cacheSlotOf_[code];
  } else {
    auto it = cacheSlotOfLarge_.find(code);
    if (it != cacheSlotOfLarge_.end()) slot = it->second;
  }
  if (slot != 0) mergedCache_[slot - 1].valid = false;
}

void EventDistributor::invalidateAll() {
  for (DeliveryList& list : mergedCache_) list.valid = false;
}

EventDistributor::DeliveryList& EventDistributor::deliveryList(uint32_t code) {
  uint32_t* slot;
  if (code < kDirectTypes) {
    if (cacheSlotOf_.empty()) cacheSlotOf_.assign(kDirectTypes, 0);
    slot = &cacheSlotOf_[code];
  } else {
    slot = &cacheSlotOfLarge_[code];
  }
  if (*slot == 0) {
    mergedCache_.emplace_back();
    *slot = static_cast<uint32_t>(mergedCache_.size());
  }
  return mergedCache_[*slot - 1];
}

// Merges the all-message and the type subscribers into delivery order: highest priority first,
// at equal priority the type subscribers before the all-message ones, and within one list the
// older subscriber first.
void EventDistributor::build(uint32_t code, DeliveryList& list) {
  static const std::vector<EntryPtr> kNone;
  auto it = mtypeSubscribers_.find(static_cast<mtype_t>(code));
  const std::vector<EntryPtr>& typed = it == mtypeSubscribers_.end() ? kNone : it->second;
  const std::vector<EntryPtr>& all = allSubscribers_;
  list.entries.clear();
  list.entries.reserve(typed.size() + all.size());
  auto t = typed.rbegin();
  auto a = all.rbegin();
  while (t != typed.rend() || a != all.rend()) {
    if (a == all.rend() || (t != typed.rend() && (*t)->priority >= (*a)->priority)) {
      list.entries.push_back(t->get());
      ++t;
    } else {
      list.entries.push_back(a->get());
      ++a;
    }
  }
  list.valid = true;
}

void EventDistributor::onMessage(const char* msg) {
  const uint32_t code = static_cast<uint32_t>(reinterpret_cast<const message_hdr_t*>(msg)->mtype);
  DeliveryList& list = deliveryList(code);
  if (!list.valid) build(code, list);
  pending_.processing = true;
  try {
    for (Entry* e : list.entries) e->fn(msg);
  } catch (...) {
    pending_.processing = false;
    pending_.processQueue();
    throw;
  }
  pending_.processing = false;
  if (!pending_.queue.empty()) pending_.processQueue();
}

}  // namespace backtest
}  // namespace qn
