#include "backtest/KlineRouter.h"

#include <algorithm>
#include <utility>

#include "QNBasic/QNMessage.h"
#include "backtest/MarketDataProceedStream.h"
#include "backtest/UnifiedMessageConverters.h"
#include "backtest/backtest_autogen.h"

namespace qn {
namespace backtest {

namespace {

// One reading of the three raw types; the stock codes go through the caller's lookups.
template <typename SseLookup, typename SzseLookup>
bool readRecord(const char* msg, SseLookup&& sse, SzseLookup&& szse, KlineRecord& out) {
  const message_hdr_t* hdr = reinterpret_cast<const message_hdr_t*>(msg);
  const char* body = msg + sizeof(message_hdr_t);
  out.received = hdr->time_sent;
  switch (hdr->mtype) {
    case MSG_SHFE_QD: {
      const auto& q = *reinterpret_cast<const msg_shfe_qd*>(body);
      out.instr = q.instr;
      out.time = q.exchange_time;
      out.price = q.close_price > 0 ? q.close_price : q.last_trade_price;
      out.volume = static_cast<unsigned long>(static_cast<long>(q.total_volume));
      out.turnover = q.turnover;
      out.openInterest = static_cast<unsigned long>(static_cast<long>(q.open_interest));
      return true;
    }
    case MSG_SHSE_DIRECT_SNAPSHOT: {
      const auto& s = *reinterpret_cast<const msg_shse_direct_snapshot*>(body);
      out.instr = sse(s.shse_code);
      out.time = s.data_timestamp;
      out.price = s.close_price > 0 ? s.close_price : s.last_price;
      out.volume = static_cast<unsigned long>(s.total_volume_traded);
      out.turnover = s.total_value_traded;
      out.openInterest = 0;
      return true;
    }
    case MSG_SZSE_SNAPSHOT: {
      const auto& s = *reinterpret_cast<const msg_szse_snapshot*>(body);
      out.instr = szse(s.security_id);
      out.time = s.data_timestamp;
      out.price = s.latest_price;
      out.volume = static_cast<unsigned long>(s.total_volume_trade);
      out.turnover = s.total_value_trade;
      out.openInterest = 0;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

bool readKlineRecord(const char* msg, ChinaInstrParser& parser, KlineRecord& out) {
  return readRecord(
      msg, [&parser](uint64_t code) { return shseInstrument(code, parser); },
      [&parser](const cstr_array<8>& id) { return szseInstrument(id, parser); }, out);
}

bool readKlineRecord(const char* msg, StockCodeIndex& stocks, KlineRecord& out) {
  return readRecord(
      msg, [&stocks](uint64_t code) -> const instrument_t& { return stocks.shse(code); },
      [&stocks](const cstr_array<8>& id) -> const instrument_t& { return stocks.szse(id); }, out);
}

KlineRouter::KlineRouter(std::shared_ptr<EventDistributor> distributor, ChinaInstrParser& parser)
    : KlineRouter(std::move(distributor), std::make_shared<StockCodeIndex>(parser)) {}

KlineRouter::KlineRouter(std::shared_ptr<EventDistributor> distributor, std::shared_ptr<StockCodeIndex> stocks)
    : distributor_(std::move(distributor)), stocks_(std::move(stocks)) {}

KlineRouter::~KlineRouter() {
  for (const Route& r : routes_) distributor_->unsubscribe(r.subscription);
}

unsigned KlineRouter::join(mtype_t mtype, KlineMessageGenerator& generator,
                           const KlineMessageGenerator::EmitFn& emit) {
  if (delivering_) {
    pendingJoins_.push_back(PendingJoin{mtype, &generator, &emit});
    return static_cast<unsigned>(members_.size() + pendingJoins_.size() - 1);
  }
  const unsigned handle = addMember(mtype, &generator, &emit);
  place(handle);
  return handle;
}

unsigned KlineRouter::addMember(mtype_t mtype, KlineMessageGenerator* generator,
                                const KlineMessageGenerator::EmitFn* emit) {
  size_t route = 0;
  while (route < routes_.size() && routes_[route].mtype != mtype) ++route;
  if (route == routes_.size()) {
    routes_.emplace_back();
    routes_.back().mtype = mtype;
    routes_.back().subscription = distributor_->subscribeMTypeEvents(
        mtype, priority::kDerivedStreams, [this, route](const char* msg) { onRecord(route, msg); });
  }
  const unsigned handle = static_cast<unsigned>(members_.size());
  members_.emplace_back();
  Member& m = members_.back();
  m.generator = generator;
  m.emit = emit;
  m.route = static_cast<uint32_t>(route);
  return handle;
}

void KlineRouter::place(unsigned handle) {
  Member& m = members_[handle];
  Route& route = routes_[m.route];
  route.guard.startDay(m.generator->tradingDay());
  route.order.push_back(handle);
  const size_t n = static_cast<size_t>(route.index.insert(m.generator->instrument.sym));
  if (n >= route.firstOfSymbol.size()) route.firstOfSymbol.resize(n + 1, kNoHandle);
  m.symbolNo = static_cast<uint32_t>(n);
  m.nextOfSymbol = kNoHandle;
  unsigned* link = &route.firstOfSymbol[n];
  while (*link != kNoHandle) link = &members_[*link].nextOfSymbol;
  *link = handle;
  assignFreshGroup(route, m);
  m.wake = m.generator->wakeTime();
  m.heapPos = static_cast<uint32_t>(route.heap.size());
  route.heap.push_back(handle);
  heapFix(route, m.heapPos);
  m.placed = true;
}

void KlineRouter::leave(unsigned handle) {
  if (handle >= members_.size()) {
    const size_t pending = handle - members_.size();
    if (pending < pendingJoins_.size()) pendingJoins_[pending].generator = nullptr;
    return;
  }
  if (members_[handle].generator == nullptr) return;
  Member& m = members_[handle];
  // A builder leaving inside its own emit is still being called: from here on the delivery
  // skips it, and its entries go when the delivery ends.
  m.generator = nullptr;
  m.emit = nullptr;
  if (!m.placed) return;
  if (delivering_) {
    pendingLeaves_.push_back(handle);
  } else {
    unplace(handle);
  }
}

void KlineRouter::unplace(unsigned handle) {
  Member& m = members_[handle];
  Route& route = routes_[m.route];
  route.order.erase(std::remove(route.order.begin(), route.order.end(), handle), route.order.end());
  unsigned* link = &route.firstOfSymbol[m.symbolNo];
  while (*link != handle) link = &members_[*link].nextOfSymbol;
  *link = m.nextOfSymbol;
  m.nextOfSymbol = kNoHandle;
  heapRemove(route, m.heapPos);
  leaveGroup(route, m);
  m.placed = false;
}

void KlineRouter::restarted(unsigned handle) {
  if (handle >= members_.size() || !members_[handle].placed || members_[handle].generator == nullptr) return;
  Member& m = members_[handle];
  Route& route = routes_[m.route];
  route.guard.startDay(m.generator->tradingDay());
  leaveGroup(route, m);
  assignFreshGroup(route, m);
  m.wake = m.generator->wakeTime();
  heapFix(route, m.heapPos);
}

void KlineRouter::changed(unsigned handle) {
  if (handle >= members_.size() || !members_[handle].placed || members_[handle].generator == nullptr) return;
  Member& m = members_[handle];
  m.wake = m.generator->wakeTime();
  heapFix(routes_[m.route], m.heapPos);
}

void KlineRouter::closeReached(unsigned handle, const timeval_t& now) {
  if (handle >= members_.size() || !members_[handle].placed || members_[handle].generator == nullptr) return;
  Member& m = members_[handle];
  Route& route = routes_[m.route];
  m.generator->lastTickTime = route.groups[m.group].last;
  m.generator->closeReached(*m.emit, now);
  if (m.generator != nullptr) rewake(route, m);
}

// The builder's last record time is its own from here on: builders restarted together (all bar
// streams at the same daily switch, with no record in between) share a group.
void KlineRouter::assignFreshGroup(Route& route, Member& m) {
  const timeval_t last = m.generator->lastTickTime;
  if (route.groups.empty() || !route.groups.back().fresh || route.groups.back().last != last) {
    route.groups.emplace_back();
    route.groups.back().last = last;
  }
  m.group = static_cast<uint32_t>(route.groups.size() - 1);
  ++route.groups.back().members;
}

void KlineRouter::leaveGroup(Route& route, Member& m) {
  const size_t g = m.group;
  if (--route.groups[g].members != 0) return;
  route.groups.erase(route.groups.begin() + static_cast<std::ptrdiff_t>(g));
  for (unsigned h : route.order) {
    if (members_[h].placed && members_[h].group > g) --members_[h].group;
  }
  if (m.group > g) --m.group;
}

inline void KlineRouter::handOver(Member& m, const KlineRecord& r, const timeval_t& closing, int64_t closingNs,
                           uint64_t stamp) {
  m.stamp = stamp;
  // Normalised and not earlier than the builder's last record time (checked by the caller): as
  // good as it.
  m.generator->lastTickTime = closing;
  if (r.instr == m.generator->instrument) {
    // Its exchange time is normalised and not earlier than the closing time (checked by the
    // caller).
    m.generator->processOwnInOrder(*m.emit, r, KlineMessageGenerator::nanos(r.time));
  } else {
    m.generator->processInOrder(*m.emit, r, closing, closingNs);
  }
}

void KlineRouter::everyoneInOrder(Route& route, const KlineRecord& r, const timeval_t& closing) {
  for (unsigned h : route.order) {
    Member& m = members_[h];
    if (m.generator == nullptr) continue;
    m.stamp = route.stamp;
    m.generator->lastTickTime = route.groups[m.group].last;
    const timeval_t& t = r.instr == m.generator->instrument ? r.time : closing;
    m.generator->processMarketData(*m.emit, r.instr, t, r.price, r.volume, r.turnover, r.openInterest);
  }
  for (Group& g : route.groups) {
    if (!(closing < g.last)) g.last = closing;
    g.fresh = false;
  }
  for (unsigned h : route.order) {
    if (members_[h].generator != nullptr) members_[h].wake = members_[h].generator->wakeTime();
  }
  rebuildHeap(route);
}

void KlineRouter::onRecord(size_t index, const char* msg) {
  KlineRecord r;
  if (!readKlineRecord(msg, *stocks_, r)) return;
  Route& route = routes_[index];
  if (!route.guard.admits(r)) return;
  const timeval_t closing = KlineTimeGuard::closingTime(r);
  const uint64_t stamp = ++route.stamp;
  delivering_ = true;
  try {
    bool inOrder = KlineMessageGenerator::normalised(closing) && KlineMessageGenerator::normalised(r.time);
    for (const Group& g : route.groups) inOrder = inOrder && !(closing < g.last);
    if (!inOrder) {
      everyoneInOrder(route, r, closing);
    } else {
      for (Group& g : route.groups) {
        g.last = closing;
        g.fresh = false;
      }
      // Builders woken by the time: the heap's entries due at it form a subtree at its root.
      const int64_t t = KlineMessageGenerator::nanos(closing);
      if (!route.heap.empty() && members_[route.heap[0]].wake <= t) {
        due_.clear();
        stack_.assign(1, 0);
        while (!stack_.empty()) {
          const size_t pos = stack_.back();
          stack_.pop_back();
          due_.push_back(route.heap[pos]);
          for (size_t c = 2 * pos + 1; c <= 2 * pos + 2 && c < route.heap.size(); ++c) {
            if (members_[route.heap[c]].wake <= t) stack_.push_back(c);
          }
        }
        // In the order the builders joined rather than the heap's: their objects then follow one
        // another in memory, and the bar streams come back to the merge in the order of their
        // numbers.
        sortDue();
        // At a bar end most of the heap is due: its order is made once afterwards instead of
        // one descent per builder.
        const bool rebuild = due_.size() * kRebuildShare >= route.heap.size();
        for (unsigned h : due_) {
          Member& m = members_[h];
          if (m.generator == nullptr) continue;
          handOver(m, r, closing, t, stamp);
          if (m.generator == nullptr) continue;  // it left inside its emit
          if (rebuild) {
            m.wake = m.generator->wakeTime();
          } else {
            rewake(route, m);
          }
        }
        if (rebuild) rebuildHeap(route);
      }
      // The builders of the record's own symbol.
      const int n = route.index.find(r.instr.sym);
      if (n != SymbolIndex::kNone) {
        for (unsigned h = route.firstOfSymbol[static_cast<size_t>(n)]; h != kNoHandle;) {
          Member& m = members_[h];
          h = m.nextOfSymbol;
          if (m.generator == nullptr || m.stamp == stamp) continue;
          handOver(m, r, closing, t, stamp);
          if (m.generator != nullptr) rewake(route, m);
        }
      }
    }
  } catch (...) {
    finishDelivery();
    throw;
  }
  finishDelivery();
}

// At a bar end every builder of a universe is due at once: the handles are put in order through
// a bit per member instead of a sort, as they are distinct and fewer than the members.
void KlineRouter::sortDue() {
  if (due_.size() < 64) {
    std::sort(due_.begin(), due_.end());
    return;
  }
  dueBits_.assign((members_.size() + 63) / 64, 0);
  for (unsigned h : due_) dueBits_[h / 64] |= uint64_t(1) << (h % 64);
  due_.clear();
  for (size_t w = 0; w < dueBits_.size(); ++w) {
    for (uint64_t bits = dueBits_[w]; bits != 0; bits &= bits - 1) {
      due_.push_back(static_cast<unsigned>(w * 64 + static_cast<size_t>(__builtin_ctzll(bits))));
    }
  }
}

void KlineRouter::applyPending() {
  if (!pendingLeaves_.empty()) {
    std::vector<unsigned> leaves;
    leaves.swap(pendingLeaves_);
    for (unsigned h : leaves) unplace(h);
  }
  if (!pendingJoins_.empty()) {
    // In the order of their handles, which count on from the members already there.
    std::vector<PendingJoin> joins;
    joins.swap(pendingJoins_);
    for (const PendingJoin& p : joins) {
      if (p.generator == nullptr) {
        members_.emplace_back();  // left before it was placed: its handle's slot, nothing subscribed
        continue;
      }
      place(addMember(p.mtype, p.generator, p.emit));
    }
  }
}

// Most records leave a builder's wake time where it was (a record inside the current bar): the
// heap is then left alone.
void KlineRouter::rebuildHeap(Route& route) {
  for (size_t i = route.heap.size() / 2; i-- > 0;) siftDown(route, i);
}

void KlineRouter::heapFix(Route& route, size_t pos) {
  const unsigned h = route.heap[pos];
  siftUp(route, pos);
  siftDown(route, members_[h].heapPos);
}

void KlineRouter::siftUp(Route& route, size_t pos) {
  std::vector<unsigned>& heap = route.heap;
  const unsigned h = heap[pos];
  while (pos > 0) {
    const size_t parent = (pos - 1) / 2;
    if (!(members_[h].wake < members_[heap[parent]].wake)) break;
    heap[pos] = heap[parent];
    members_[heap[pos]].heapPos = static_cast<uint32_t>(pos);
    pos = parent;
  }
  heap[pos] = h;
  members_[h].heapPos = static_cast<uint32_t>(pos);
}

void KlineRouter::siftDown(Route& route, size_t pos) {
  std::vector<unsigned>& heap = route.heap;
  const size_t n = heap.size();
  const unsigned h = heap[pos];
  for (;;) {
    size_t child = 2 * pos + 1;
    if (child >= n) break;
    if (child + 1 < n && members_[heap[child + 1]].wake < members_[heap[child]].wake) ++child;
    if (!(members_[heap[child]].wake < members_[h].wake)) break;
    heap[pos] = heap[child];
    members_[heap[pos]].heapPos = static_cast<uint32_t>(pos);
    pos = child;
  }
  heap[pos] = h;
  members_[h].heapPos = static_cast<uint32_t>(pos);
}

void KlineRouter::heapRemove(Route& route, size_t pos) {
  std::vector<unsigned>& heap = route.heap;
  const unsigned last = heap.back();
  heap.pop_back();
  if (pos == heap.size()) return;
  heap[pos] = last;
  members_[last].heapPos = static_cast<uint32_t>(pos);
  heapFix(route, pos);
}

}  // namespace backtest
}  // namespace qn
