// The raw-record side of all bar streams of one engine. A bar builder needs every record of its
// instrument, but of the records of other instruments only their times, and those only when a
// time passes the end of its current bar (or the next bar start, or the gap limit): until then
// such a record changes nothing but the builder's last record time. So the router holds one
// subscription per raw type instead of one per bar stream, hands a record to the builders of its
// own symbol id, and wakes other builders from a heap ordered by the time at which a record would
// first matter to them. Last record times are kept per group of builders started together and
// written into a builder before it is called; a record out of time order for any group is handed
// to every builder in the order they joined, exactly as separate subscriptions would have done.
// A record stamped far ahead of its receipt reaches no builder, and other instruments' builders
// see a record's time only up to its receipt and a little more (KlineTimeGuard); the builders of
// its own instrument see its exchange time. Builders may
// join and leave while a record is being handed out (from inside an emit): nothing the delivery
// walks is changed or moved before it ends. The bar streams own the builders and register them;
// the router is shared by the streams.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "QNBasic/QNCStrArray.h"
#include "QNBasic/QNChinaInstrId.h"
#include "QNBasic/QNInstrument.h"
#include "QNBasic/QNMType.h"
#include "QNBasic/QNTime.h"
#include "backtest/EventDist.h"
#include "backtest/KlineMessageGenerator.h"
#include "backtest/KlineTimeGuard.h"
#include "backtest/StockCodeIndex.h"
#include "backtest/SymbolIndex.h"

namespace qn {
namespace backtest {

// Reads a futures quote (300), an SSE (954) or SZSE (1012) snapshot; false for any other type.
bool readKlineRecord(const char* msg, ChinaInstrParser& parser, KlineRecord& out);
// The same, a stock snapshot's instrument found in `stocks`.
bool readKlineRecord(const char* msg, StockCodeIndex& stocks, KlineRecord& out);

class KlineRouter {
 public:
  // Stock snapshots find their instruments in `stocks`, the engine's index shared with its other
  // readers of codes, or in an index of the router's own.
  KlineRouter(std::shared_ptr<EventDistributor> distributor, ChinaInstrParser& parser);
  KlineRouter(std::shared_ptr<EventDistributor> distributor, std::shared_ptr<StockCodeIndex> stocks);
  ~KlineRouter();
  KlineRouter(const KlineRouter&) = delete;
  KlineRouter& operator=(const KlineRouter&) = delete;

  // Registers a builder for the raw records of mtype (subscribed at the derived streams' priority
  // with the first builder of the type); emit is called with every finished bar. Both must
  // outlive the registration. Returns the handle. A builder that joins while a record is being
  // handed out is registered when that delivery ends and sees the records after it, as a
  // subscription made during a delivery would; one that leaves meanwhile gets nothing more.
  unsigned join(mtype_t mtype, KlineMessageGenerator& generator, const KlineMessageGenerator::EmitFn& emit);
  void leave(unsigned handle);
  // To be called after the owner started the builder on a new day (bar starts and last record
  // time reset), and after it changed only its bar starts.
  void restarted(unsigned handle);
  void changed(unsigned handle);
  // Emits the builder's bars that ended by `now` or that the records reached, and that no
  // record closed (KlineMessageGenerator::closeReached).
  void closeReached(unsigned handle, const timeval_t& now);

 private:
  static constexpr unsigned kNoHandle = ~0u;
  // One cache line: a record of the member's own symbol reads nothing else of the router.
  struct alignas(64) Member {
    KlineMessageGenerator* generator = nullptr;
    const KlineMessageGenerator::EmitFn* emit = nullptr;
    int64_t wake = 0;        // nanoseconds: a record at or after this time must be handed over
    uint64_t stamp = 0;      // the record it was last handed
    uint32_t route = 0;
    uint32_t group = 0;      // index into the route's groups
    uint32_t heapPos = 0;
    uint32_t symbolNo = 0;   // its symbol's number in the route's index
    unsigned nextOfSymbol = kNoHandle;  // the member of the same symbol that joined after it
    bool placed = false;     // in its route's lists
  };
  // A builder that joined during a delivery: its handle is members_.size() plus its index here.
  struct PendingJoin {
    mtype_t mtype;
    KlineMessageGenerator* generator;  // null once it left again
    const KlineMessageGenerator::EmitFn* emit;
  };
  // Builders whose last record times are equal: started together and handed the same records since.
  struct Group {
    timeval_t last;
    size_t members = 0;
    bool fresh = true;  // no record since it was made
  };
  struct Route {
    mtype_t mtype;
    unsigned subscription = 0;
    std::vector<unsigned> order;  // handles in joining order
    SymbolIndex index;
    // By the symbol's number in index: its first member; the others follow through nextOfSymbol.
    std::vector<unsigned> firstOfSymbol;
    std::vector<unsigned> heap;  // handles, earliest wake first
    std::vector<Group> groups;
    uint64_t stamp = 0;
    KlineTimeGuard guard;
  };

  unsigned addMember(mtype_t mtype, KlineMessageGenerator* generator, const KlineMessageGenerator::EmitFn* emit);
  void place(unsigned handle);
  void unplace(unsigned handle);
  void onRecord(size_t route, const char* msg);
  // Builders that joined or left during the delivery join or leave now.
  void finishDelivery() {
    delivering_ = false;
    if (!pendingLeaves_.empty() || !pendingJoins_.empty()) applyPending();
  }
  void applyPending();
  void sortDue();
  void handOver(Member& m, const KlineRecord& r, const timeval_t& closing, int64_t closingNs, uint64_t stamp);
  void everyoneInOrder(Route& route, const KlineRecord& r, const timeval_t& closing);
  void assignFreshGroup(Route& route, Member& m);
  void leaveGroup(Route& route, Member& m);
  // After every record a builder is handed; its wake time most often stays, so the check is
  // kept where the delivery loops can inline it.
  void rewake(Route& route, Member& m) {
    const int64_t wake = m.generator->wakeTime();
    if (wake == m.wake) return;
    m.wake = wake;
    heapFix(route, m.heapPos);
  }
  // Due builders, as a share of the heap, from which the heap is rebuilt rather than fixed.
  static constexpr size_t kRebuildShare = 8;
  // Orders the whole heap anew, after many wake times changed at once.
  void rebuildHeap(Route& route);
  void heapFix(Route& route, size_t pos);
  void siftUp(Route& route, size_t pos);
  void siftDown(Route& route, size_t pos);
  void heapRemove(Route& route, size_t pos);

  std::shared_ptr<EventDistributor> distributor_;
  std::shared_ptr<StockCodeIndex> stocks_;  // the stock codes of every route, parsed once each
  std::vector<Route> routes_;
  std::vector<Member> members_;  // by handle; a left member keeps its slot with no generator
  // While a record is handed out, routes_ and members_ neither grow nor lose an entry: the
  // delivery holds references into both. Joins and leaves wait here for its end.
  bool delivering_ = false;
  std::vector<PendingJoin> pendingJoins_;
  std::vector<unsigned> pendingLeaves_;
  std::vector<unsigned> due_;  // scratch of onRecord, kept to allocate nothing per record
  std::vector<size_t> stack_;
  std::vector<uint64_t> dueBits_;  // scratch of sortDue
};

}  // namespace backtest
}  // namespace qn
