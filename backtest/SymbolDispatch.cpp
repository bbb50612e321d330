/*
 * Keeps one subscription per message type and routes each message to the consumers registered
 * under its key. numberOf turns the key into a list number, and heads_ holds each list's first
 * entry and, when the list has one live consumer, that consumer for a direct call. Entries of all
 * lists share one array whose freed slots are reused, and each list keeps registration order
 * because new entries go at its tail. While deliverAll walks a list, add and remove only queue or
 * silence entries; finishDelivery then places the queued registrations and purge unlinks the
 * silenced entries.
 */
#include "backtest/SymbolDispatch.h"

#include <algorithm>
#include <utility>

namespace qn {
namespace backtest {

SymbolDispatch::SymbolDispatch(std::shared_ptr<EventDistributor> distributor, mtype_t mtype,
                               EventPriority priority, KeyFn key)
    : distributor_(std::move(distributor)), mtype_(mtype), priority_(priority), key_(key) {}

// delivery_ is kept only with dense numbering, so a hashed dispatch subscribes with deliverTo even
// when it is given a delivery function.
SymbolDispatch::SymbolDispatch(std::shared_ptr<EventDistributor> distributor, mtype_t mtype,
                               EventPriority priority, ContextKeyFn key, std::shared_ptr<void> context,
                               Numbering numbering, DeliveryFn delivery)
    : distributor_(std::move(distributor)),
      mtype_(mtype),
      priority_(priority),
      contextKey_(key),
      context_(std::move(context)),
      dense_(numbering == kDense),
      delivery_(numbering == kDense ? delivery : nullptr) {}

SymbolDispatch::~SymbolDispatch() {
  // The subscription ends only here, never when the last consumer leaves.
  if (subscribed_) distributor_->unsubscribe(subscription_);
}

unsigned SymbolDispatch::add(uint32_t sym, void* consumer, HandlerFn fn) {
  if (!subscribed_) {
    // The dispatch subscribes lazily on the first add, using the kept dense delivery if there is
    // one, and otherwise deliverTo, which goes through onMessage.
    subscription_ =
        distributor_->subscribeMTypeEvents(mtype_, priority_, delivery_ != nullptr ? delivery_ : &deliverTo, this);
    subscribed_ = true;
  }
  // Handles start at 1 and only increase, and a queued registration gets its handle at once, so
  // remove can find it in pending_.
  const Consumer c{nextHandle_++, consumer, fn};
  if (delivering_) {
    pending_.push_back(Pending{sym, c});
    deferred_ = true;
  } else {
    place(sym, c);
  }
  return c.handle;
}

void SymbolDispatch::place(uint32_t sym, const Consumer& c) {
  // Dense keys are their own list numbers, while hashed keys are numbered by first insertion, so
  // the third distinct symbol added gets 2.
  const uint32_t n = dense_ ? sym : static_cast<uint32_t>(index_.insert(sym));
  // heads_ grows just enough to cover n, and headCount_ is kept equal to its size.
  if (n >= heads_.size()) {
    heads_.resize(size_t(n) + 1);
    headCount_ = n + 1;
  }
  uint32_t e;
  if (!freeEntries_.empty()) {
    e = freeEntries_.back();
    freeEntries_.pop_back();
  } else {
    e = static_cast<uint32_t>(entries_.size());
    entries_.emplace_back();
  }
  entries_[e] = Entry{c, n, kEnd};
  // The walk goes to the tail, so consumers of one symbol are called in registration order; its
  // cost grows with the list's length.
  uint32_t* link = &heads_[n].first;
  while (*link != kEnd) link = &entries_[*link].next;
  *link = e;
  refreshHead(n);
}

void SymbolDispatch::refreshHead(uint32_t n) {
  Head& h = heads_[n];
  // The direct call applies only to a single entry that is not silenced. A silenced sole entry
  // leaves only null, so the message goes through deliverAll, which skips the entry.
  const bool alone = h.first != kEnd && entries_[h.first].next == kEnd && entries_[h.first].c.fn != nullptr;
  h.only = alone ? entries_[h.first].c.fn : nullptr;
  h.consumer = alone ? entries_[h.first].c.consumer : nullptr;
}

void SymbolDispatch::unlink(uint32_t e) {
  const uint32_t n = entries_[e].number;
  uint32_t* link = &heads_[n].first;
  while (*link != e) link = &entries_[*link].next;
  *link = entries_[e].next;
  // The slot is reused by a later place, which overwrites its stale contents.
  freeEntries_.push_back(e);
  refreshHead(n);
}

void SymbolDispatch::remove(unsigned handle) {
  // A registration still queued from a delivery is simply dropped from the queue.
  const auto waiting = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.c.handle == handle; });
  if (waiting != pending_.end()) {
    pending_.erase(waiting);
    return;
  }
  // Every list is scanned for the handle. Already silenced entries are skipped, so removing the
  // same handle twice does nothing the second time.
  for (uint32_t n = 0; n < heads_.size(); ++n) {
    for (uint32_t e = heads_[n].first; e != kEnd; e = entries_[e].next) {
      Consumer& c = entries_[e].c;
      if (c.handle != handle || !c.fn) continue;
      // During a delivery the list may be walked right now: the entry is only silenced, and
      // unlinked when the delivery is over.
      c.fn = nullptr;
      if (delivering_) {
        silenced_ = true;
        deferred_ = true;
        // This clears the direct call when the silenced entry was its list's only one.
        refreshHead(n);
      } else {
        unlink(e);
      }
      return;
    }
  }
}

// Silenced entries not yet purged still count until their delivery ends.
size_t SymbolDispatch::registrations() const { return pending_.size() + entries_.size() - freeEntries_.size(); }

void SymbolDispatch::purge() {
  silenced_ = false;
  for (uint32_t n = 0; n < heads_.size(); ++n) {
    for (uint32_t e = heads_[n].first; e != kEnd;) {
      // next is read before unlink puts the entry on the free list.
      const uint32_t next = entries_[e].next;
      if (!entries_[e].c.fn) unlink(e);
      e = next;
    }
  }
}

void SymbolDispatch::onMessage(const char* msg) {
  const uint32_t n = numberOf(msg);
  // kEnd means the key has no list, for example a hashed symbol never added, or a dense key at or
  // above headCount_.
  if (n == kEnd) return;
  const Head& h = heads_[n];
  if (h.only != nullptr) {
    h.only(h.consumer, msg);
    return;
  }
  deliverAll(n, msg);
}

void SymbolDispatch::deliverAll(uint32_t n, const char* msg) {
  // While this flag is set, add and remove defer their work, since they could grow entries_ or
  // relink the list being walked.
  delivering_ = true;
  try {
    // Registrations made and removed meanwhile wait for the end of the delivery: the list stands.
    for (uint32_t e = heads_[n].first; e != kEnd; e = entries_[e].next) {
      const Consumer& c = entries_[e].c;
      if (c.fn) c.fn(c.consumer, msg);
    }
  } catch (...) {
    // When a consumer throws, the deferred work is still done before the exception passes on, so
    // the dispatch does not stay in delivery mode.
    finishDelivery();
    throw;
  }
  delivering_ = false;
  // The slower finish runs only when something was deferred.
  if (__builtin_expect(deferred_, 0)) finishDelivery();
}

void SymbolDispatch::finishDelivery() {
  delivering_ = false;
  deferred_ = false;
  if (!pending_.empty()) {
    std::vector<Pending> later;
    later.swap(pending_);
    for (const Pending& p : later) place(p.sym, p.c);
  }
  if (silenced_) purge();
}

}  // namespace backtest
}  // namespace qn
