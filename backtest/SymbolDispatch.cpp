#include "backtest/SymbolDispatch.h"

#include <algorithm>
#include <utility>

namespace qn {
namespace backtest {

SymbolDispatch::SymbolDispatch(std::shared_ptr<EventDistributor> distributor, mtype_t mtype,
                               EventPriority priority, KeyFn key)
    : distributor_(std::move(distributor)), mtype_(mtype), priority_(priority), key_(key) {}

SymbolDispatch::~SymbolDispatch() {
  if (subscribed_) distributor_->unsubscribe(subscription_);
}

unsigned SymbolDispatch::add(uint32_t sym, void* consumer, HandlerFn fn) {
  if (!subscribed_) {
    subscription_ = distributor_->subscribeMTypeEvents(mtype_, priority_, [this](const char* msg) { onMessage(msg); });
    subscribed_ = true;
  }
  const Consumer c{nextHandle_++, consumer, fn};
  if (delivering_) {
    pending_.push_back(Pending{sym, c});
  } else {
    place(sym, c);
  }
  return c.handle;
}

void SymbolDispatch::place(uint32_t sym, const Consumer& c) {
  const size_t n = static_cast<size_t>(index_.insert(sym));
  if (n >= bySymbol_.size()) bySymbol_.resize(n + 1);
  bySymbol_[n].push_back(c);
}

void SymbolDispatch::remove(unsigned handle) {
  const auto waiting = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.c.handle == handle; });
  if (waiting != pending_.end()) {
    pending_.erase(waiting);
    return;
  }
  for (std::vector<Consumer>& list : bySymbol_) {
    for (Consumer& c : list) {
      if (c.handle != handle || !c.fn) continue;
      // During a delivery the list may be walked right now: the entry is only silenced, and
      // dropped when the delivery is over.
      c.fn = nullptr;
      if (delivering_) {
        silenced_ = true;
      } else {
        list.erase(std::remove_if(list.begin(), list.end(), [](const Consumer& e) { return !e.fn; }), list.end());
      }
      return;
    }
  }
}

size_t SymbolDispatch::registrations() const {
  size_t n = pending_.size();
  for (const std::vector<Consumer>& list : bySymbol_) n += list.size();
  return n;
}

void SymbolDispatch::purge() {
  silenced_ = false;
  for (std::vector<Consumer>& list : bySymbol_) {
    list.erase(std::remove_if(list.begin(), list.end(), [](const Consumer& e) { return !e.fn; }), list.end());
  }
}

void SymbolDispatch::onMessage(const char* msg) {
  const int n = index_.find(key_(msg));
  if (n == SymbolIndex::kNone) return;
  delivering_ = true;
  try {
    for (const Consumer& c : bySymbol_[static_cast<size_t>(n)]) {
      if (c.fn) c.fn(c.consumer, msg);
    }
  } catch (...) {
    finishDelivery();
    throw;
  }
  finishDelivery();
}

void SymbolDispatch::finishDelivery() {
  delivering_ = false;
  if (!pending_.empty()) {
    std::vector<Pending> later;
    later.swap(pending_);
    for (const Pending& p : later) place(p.sym, p.c);
  }
  if (silenced_) purge();
}

}  // namespace backtest
}  // namespace qn
