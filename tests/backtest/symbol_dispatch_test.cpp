// SymbolDispatch: per-instrument consumers of one message type behind one subscription.
#include "backtest/SymbolDispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "QNBasic/QNMessage.h"
#include "backtest/DFStream.h"
#include "backtest/EventDist.h"
#include "backtest/HistMStreamManager.h"
#include "backtest/SymbolIndex.h"
#include "backtest/backtest_autogen.h"

namespace qn {
namespace backtest {
namespace {

std::vector<char> quoteOf(uint32_t bodySym, uint32_t headerSym) {
  std::vector<char> bytes(sizeof(message_hdr_t) + sizeof(msg_shfe_qd));
  message_hdr_t hdr(0, headerSym, MSG_SHFE_QD, timeval_t(1704243600), sizeof(msg_shfe_qd), 0);
  msg_shfe_qd q;
  q.instr.sym = bodySym;
  std::memcpy(bytes.data(), &hdr, sizeof hdr);
  std::memcpy(bytes.data() + sizeof hdr, &q, sizeof q);
  return bytes;
}

struct Log {
  std::vector<std::string> calls;
};

struct Consumer {
  Log* log;
  std::string name;
  static void call(void* self, const char*) {
    Consumer* c = static_cast<Consumer*>(self);
    c->log->calls.push_back(c->name);
  }
};

class SymbolDispatchTest : public ::testing::Test {
 protected:
  std::shared_ptr<EventDistributor> dist = std::make_shared<EventDistributor>(std::make_shared<HistMStreamManager>(
      std::make_shared<DFStreamMplex>(), timeval_t(1704200000), timeval_t(1704300000)));
  std::shared_ptr<SymbolDispatch> dispatch = std::make_shared<SymbolDispatch>(
      dist, MSG_SHFE_QD, 3, &SymbolDispatch::bodyInstrumentSymbol<msg_shfe_qd>);
  Log log;
};

TEST_F(SymbolDispatchTest, EachMessageReachesOnlyTheConsumersOfItsBodyInstrumentInTheirOrder) {
  Consumer a1{&log, "a1"}, b{&log, "b"}, a2{&log, "a2"}, stock{&log, "stock"};
  dist->subscribeMTypeEvents(MSG_SHFE_QD, 4, [&](const char*) { log.calls.push_back("above"); });
  dispatch->add(1011, &a1, &Consumer::call);
  dispatch->add(1012, &b, &Consumer::call);
  dispatch->add(1011, &a2, &Consumer::call);
  dispatch->add((80u << 24) | 600000u, &stock, &Consumer::call);
  dist->subscribeMTypeEvents(MSG_SHFE_QD, 2, [&](const char*) { log.calls.push_back("below"); });

  struct Case {
    uint32_t bodySym, headerSym;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {1011, 1011, {"above", "a1", "a2", "below"}},
      {1012, 1011, {"above", "b", "below"}},  // routed by the body's instrument, not the header
      {(80u << 24) | 600000u, 0, {"above", "stock", "below"}},
      {1013, 1013, {"above", "below"}},
  };
  for (const Case& c : cases) {
    log.calls.clear();
    dist->onMessage(quoteOf(c.bodySym, c.headerSym).data());
    EXPECT_EQ(log.calls, c.calls) << c.bodySym;
  }
}

TEST_F(SymbolDispatchTest, RegistrationDuringADeliveryCountsFromTheNextMessageAndRemovalAtOnce) {
  Consumer first{&log, "first"}, late{&log, "late"}, gone{&log, "gone"};
  struct Adder {
    SymbolDispatch* dispatch;
    Consumer* late;
    bool done = false;
    static void call(void* self, const char*) {
      Adder* a = static_cast<Adder*>(self);
      if (!a->done) a->dispatch->add(1011, a->late, &Consumer::call);
      a->done = true;
    }
  } adder{dispatch.get(), &late};
  dispatch->add(1011, &first, &Consumer::call);
  dispatch->add(1011, &adder, &Adder::call);
  const unsigned goneHandle = dispatch->add(1011, &gone, &Consumer::call);
  const std::vector<char> msg = quoteOf(1011, 1011);
  dist->onMessage(msg.data());
  EXPECT_EQ(log.calls, (std::vector<std::string>{"first", "gone"}));
  log.calls.clear();
  dispatch->remove(goneHandle);
  dist->onMessage(msg.data());
  EXPECT_EQ(log.calls, (std::vector<std::string>{"first", "late"}));
  // The last owner of the dispatch gone, the distributor no longer calls it.
  log.calls.clear();
  dispatch.reset();
  dist->onMessage(msg.data());
  EXPECT_TRUE(log.calls.empty());
}

// Models come and go over a long session (a sweep builds and drops them): entries silenced during
// a delivery must not pile up.
TEST_F(SymbolDispatchTest, RemovalsDuringADeliveryArePurgedAfterIt) {
  struct Leaver {
    SymbolDispatch* dispatch;
    Log* log;
    std::vector<unsigned> handles;  // removed at its first call: its own and others'
    static void call(void* self, const char*) {
      Leaver* l = static_cast<Leaver*>(self);
      l->log->calls.push_back("leaver");
      for (unsigned h : l->handles) l->dispatch->remove(h);
      l->handles.clear();
    }
  } leaver{dispatch.get(), &log, {}};
  Consumer kept{&log, "kept"}, dropped{&log, "dropped"}, other{&log, "other"};
  const unsigned leaverHandle = dispatch->add(1011, &leaver, &Leaver::call);
  const unsigned droppedHandle = dispatch->add(1011, &dropped, &Consumer::call);
  const unsigned keptHandle = dispatch->add(1011, &kept, &Consumer::call);
  const unsigned otherHandle = dispatch->add(1012, &other, &Consumer::call);
  leaver.handles = {leaverHandle, droppedHandle};
  // A subscriber of the same priority that came after the dispatch.
  dist->subscribeMTypeEvents(MSG_SHFE_QD, 3, [&](const char*) { log.calls.push_back("peer"); });

  dist->onMessage(quoteOf(1011, 1011).data());
  EXPECT_EQ(log.calls, (std::vector<std::string>{"leaver", "kept", "peer"}));
  EXPECT_EQ(dispatch->registrations(), 2u);  // kept and other; the silenced two are gone

  dispatch->remove(keptHandle);
  dispatch->remove(otherHandle);
  EXPECT_EQ(dispatch->registrations(), 0u);
  EXPECT_TRUE(dispatch->subscribed());  // until it is destroyed

  Consumer back{&log, "back"};
  dispatch->add(1011, &back, &Consumer::call);
  log.calls.clear();
  dist->onMessage(quoteOf(1011, 1011).data());
  EXPECT_EQ(log.calls, (std::vector<std::string>{"back", "peer"}));
  EXPECT_EQ(dispatch->registrations(), 1u);
}

// Consumers of a few symbols registered and removed at random, their entries reused: every
// message reaches exactly the registered consumers of its symbol, in the order they registered.
TEST_F(SymbolDispatchTest, RandomRegistrationsAndRemovalsKeepEachSymbolsOrder) {
  std::vector<Consumer> consumers;
  for (int i = 0; i < 64; ++i) consumers.push_back(Consumer{&log, "c" + std::to_string(i)});
  struct Live {
    uint32_t sym;
    unsigned handle;
    std::string name;
  };
  std::vector<Live> live;  // in registration order
  uint64_t seed = 12345;
  auto rnd = [&seed](uint64_t n) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return (seed >> 33) % n;
  };
  for (int step = 0; step < 2000; ++step) {
    const uint32_t sym = 1000 + static_cast<uint32_t>(rnd(5));
    if (live.empty() || rnd(3) != 0) {
      Consumer& c = consumers[rnd(consumers.size())];
      live.push_back(Live{sym, dispatch->add(sym, &c, &Consumer::call), c.name});
    } else {
      const size_t i = rnd(live.size());
      dispatch->remove(live[i].handle);
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
    }
    ASSERT_EQ(dispatch->registrations(), live.size());
    log.calls.clear();
    dist->onMessage(quoteOf(sym, sym).data());
    std::vector<std::string> expected;
    for (const Live& l : live) {
      if (l.sym == sym) expected.push_back(l.name);
    }
    ASSERT_EQ(log.calls, expected) << "step " << step;
  }
}

TEST(SymbolIndex, NumbersSymbolsInOrderOfFirstInsertionThroughGrowth) {
  SymbolIndex index;
  EXPECT_EQ(index.find(1011), SymbolIndex::kNone);
  std::vector<uint32_t> syms;
  for (uint32_t i = 0; i < 1000; ++i) syms.push_back(i % 2 ? 5000 + i : (81u << 24) | (i * 7919u % 1000000u));
  for (size_t i = 0; i < syms.size(); ++i) EXPECT_EQ(index.insert(syms[i]), int(i));
  for (size_t i = 0; i < syms.size(); ++i) EXPECT_EQ(index.insert(syms[i]), int(i));
  for (size_t i = 0; i < syms.size(); ++i) EXPECT_EQ(index.find(syms[i]), int(i));
  EXPECT_EQ(index.size(), syms.size());
  EXPECT_EQ(index.find(4999), SymbolIndex::kNone);
}

// 64-bit keys (an SZSE code's eight bytes, SSE numbers) are numbered alike, keys that differ in
// their upper half only apart.
TEST(SymbolIndex, CodeIndexNumbersSixtyFourBitKeysThroughGrowth) {
  CodeIndex index;
  std::vector<uint64_t> keys;
  for (uint64_t i = 0; i < 1000; ++i) {
    keys.push_back(i % 2 ? (i << 32) | 600000u : 0x3030303030300000ull + i * 7919u);
  }
  keys.push_back(0);
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(index.insert(keys[i]), int(i));
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(index.find(keys[i]), int(i));
  EXPECT_EQ(index.size(), keys.size());
  EXPECT_EQ(index.find(600000u), CodeIndex::kNone);
}

// A dispatch routed with the help of a context (here a table from header to body symbols)
// routes by what the context says, and keeps the context as long as it lives.
TEST(SymbolDispatchContext, RoutesByTheContextsAnswerAndKeepsTheContext) {
  auto dist = std::make_shared<EventDistributor>(std::make_shared<HistMStreamManager>(
      std::make_shared<DFStreamMplex>(), timeval_t(1704200000), timeval_t(1704300000)));
  typedef std::map<uint32_t, uint32_t> Table;
  auto table = std::make_shared<Table>(Table{{7, 1011}, {8, 1012}});
  std::weak_ptr<Table> kept = table;
  auto key = [](void* context, const char* msg) -> uint32_t {
    const Table& t = *static_cast<Table*>(context);
    const auto it = t.find(reinterpret_cast<const message_hdr_t*>(msg)->symbol);
    return it == t.end() ? 0 : it->second;
  };
  auto dispatch = std::make_shared<SymbolDispatch>(dist, MSG_SHFE_QD, 3, key, std::move(table));
  Log log;
  Consumer a{&log, "a"}, b{&log, "b"};
  dispatch->add(1011, &a, &Consumer::call);
  dispatch->add(1012, &b, &Consumer::call);
  for (uint32_t header : {8u, 7u, 9u, 1011u}) dist->onMessage(quoteOf(1011, header).data());
  EXPECT_EQ(log.calls, (std::vector<std::string>{"b", "a"}));
  EXPECT_FALSE(kept.expired());
  dispatch.reset();
  EXPECT_TRUE(kept.expired());
}

// A dispatch whose context numbers its keys densely: the header's symbol stands for the key here.
// A key is found at its own number; a key beyond the largest registered, or registered by no one,
// routes nowhere; a consumer registered during a delivery is reached from the next message on, a
// key's first consumer included; a removal silences a consumer at once.
TEST(SymbolDispatchDense, RoutesByKeysUsedAsTheirOwnNumbers) {
  auto dist = std::make_shared<EventDistributor>(std::make_shared<HistMStreamManager>(
      std::make_shared<DFStreamMplex>(), timeval_t(1704200000), timeval_t(1704300000)));
  auto key = [](void*, const char* msg) -> uint32_t { return reinterpret_cast<const message_hdr_t*>(msg)->symbol; };
  auto dispatch = std::make_shared<SymbolDispatch>(dist, MSG_SHFE_QD, 3, key, nullptr, SymbolDispatch::kDense);
  Log log;
  Consumer a{&log, "a"}, b{&log, "b"}, c{&log, "c"}, a2{&log, "a2"};
  dispatch->add(1, &a, &Consumer::call);
  const unsigned bHandle = dispatch->add(3, &b, &Consumer::call);
  dispatch->add(1, &a2, &Consumer::call);
  // The body's symbol says nothing here: every quote names 1013.
  auto send = [&](uint32_t k) { dist->onMessage(quoteOf(1013, k).data()); };
  for (uint32_t k : {1u, 0u, 2u, 3u, 4u, 1000u, 0xFFFFFFFFu, 3u}) send(k);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"a", "a2", "b", "b"}));

  // Key 4 gets its first consumer during a delivery: it is reached from the next message on.
  log.calls.clear();
  struct Registrar {
    SymbolDispatch* dispatch;
    Consumer* c;
    static void call(void* self, const char*) {
      Registrar* me = static_cast<Registrar*>(self);
      if (me->c) me->dispatch->add(4, me->c, &Consumer::call);
      me->c = nullptr;
    }
  } registrar{dispatch.get(), &c};
  dispatch->add(3, &registrar, &Registrar::call);
  send(4);
  send(3);
  send(4);
  send(4);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"b", "c", "c"}));

  // A consumer removed is reached no more; its key keeps its other consumers.
  log.calls.clear();
  dispatch->remove(bHandle);
  send(3);
  send(1);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"a", "a2"}));
  EXPECT_EQ(4u, dispatch->registrations());
}

// Consumers that register and remove consumers (their own key's, other keys', themselves) while
// they are called: what each call did, and the registrations as they should stand.
class ChangingConsumers {
 public:
  struct Call {
    unsigned handle;
    unsigned removed;  // the handle the call removed, or 0
    bool other;        // made through callOther
  };

  ChangingConsumers(SymbolDispatch* dispatch, uint64_t seed) : dispatch_(dispatch), seed_(seed) {}

  uint64_t rnd(uint64_t n) {
    seed_ = seed_ * 6364136223846793005ull + 1442695040888963407ull;
    return (seed_ >> 33) % n;
  }
  // A consumer: its function is one of two, so that a delivery compiled for one meets the other.
  struct Actor {
    ChangingConsumers* owner;
    unsigned handle;
    static void call(void* self, const char*) {
      Actor& a = *static_cast<Actor*>(self);
      a.owner->act(a.handle, false);
    }
    static void callOther(void* self, const char*) {
      Actor& a = *static_cast<Actor*>(self);
      a.owner->act(a.handle, true);
    }
  };

  // Registers a new consumer of key k.
  void add(uint32_t k) {
    actors_.push_back(Actor{this, 0});
    Actor& a = actors_.back();
    const bool other = rnd(4) == 0;
    a.handle = dispatch_->add(k, &a, other ? &Actor::callOther : &Actor::call);
    live_.push_back(Live{k, a.handle, other});
  }
  size_t live() const { return live_.size(); }
  // The handles of key k's consumers, each with whether it was registered with callOther.
  std::vector<std::pair<unsigned, bool>> consumersOf(uint32_t k) const {
    std::vector<std::pair<unsigned, bool>> handles;
    for (const Live& l : live_) {
      if (l.key == k) handles.emplace_back(l.handle, l.other);
    }
    return handles;
  }
  std::vector<Call>& calls() { return calls_; }

 private:
  struct Live {
    uint32_t key;
    unsigned handle;
    bool other;
  };
  void remove(size_t i) {
    const unsigned h = live_[i].handle;
    dispatch_->remove(h);
    live_.erase(live_.begin() + std::ptrdiff_t(i));
    calls_.back().removed = h;
  }
  // Nothing, a registration, a removal, both, or its own removal.
  void act(unsigned handle, bool other) {
    calls_.push_back(Call{handle, 0, other});
    const uint64_t what = rnd(6);
    if (what == 1 || what == 3) add(uint32_t(rnd(4)));
    if ((what == 2 || what == 3) && !live_.empty()) remove(size_t(rnd(live_.size())));
    if (what == 4) {
      for (size_t i = 0; i < live_.size(); ++i) {
        if (live_[i].handle == handle) {
          remove(i);
          break;
        }
      }
    }
  }

  SymbolDispatch* const dispatch_;
  uint64_t seed_;
  std::deque<Actor> actors_;  // never moved: the dispatch holds their addresses
  std::vector<Live> live_;    // in registration order
  std::vector<Call> calls_;
};

uint32_t headerSymbol(void*, const char* msg) { return reinterpret_cast<const message_hdr_t*>(msg)->symbol; }

// In both numberings, and dense with a delivery that calls one consumer function directly, for
// keys with one consumer and with several: a message reaches the consumers its key had when its
// delivery began, in their order, less those removed before their turn; registrations made
// meanwhile count from the next message.
TEST(SymbolDispatchChanges, ConsumersChangingRegistrationsDuringDeliveriesKeepTheRules) {
  struct Variant {
    const char* name;
    SymbolDispatch::Numbering numbering;
    SymbolDispatch::DeliveryFn delivery;
  };
  const Variant variants[] = {
      {"hashed", SymbolDispatch::kHashed, nullptr},
      {"dense", SymbolDispatch::kDense, nullptr},
      {"dense, delivered directly", SymbolDispatch::kDense,
       &SymbolDispatch::deliverDenseAs<&headerSymbol, &ChangingConsumers::Actor::call>},
  };
  uint64_t seed = 977;
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    auto dist = std::make_shared<EventDistributor>(std::make_shared<HistMStreamManager>(
        std::make_shared<DFStreamMplex>(), timeval_t(1704200000), timeval_t(1704300000)));
    auto dispatch =
        std::make_shared<SymbolDispatch>(dist, MSG_SHFE_QD, 3, &headerSymbol, nullptr, v.numbering, v.delivery);
    ChangingConsumers consumers(dispatch.get(), seed++);
    for (int i = 0; i < 6; ++i) consumers.add(uint32_t(consumers.rnd(4)));

    int single = 0, several = 0, removedBeforeTurn = 0;
    for (int step = 0; step < 3000; ++step) {
      if (consumers.live() < 3) consumers.add(uint32_t(consumers.rnd(4)));
      const uint32_t k = uint32_t(consumers.rnd(5));  // key 4 never has a consumer
      const std::vector<std::pair<unsigned, bool>> due = consumers.consumersOf(k);
      single += due.size() == 1;
      several += due.size() > 1;
      consumers.calls().clear();
      dist->onMessage(quoteOf(1013, k).data());
      std::vector<unsigned> removed;
      size_t c = 0;
      for (const auto& [h, other] : due) {
        if (std::find(removed.begin(), removed.end(), h) != removed.end()) {
          ++removedBeforeTurn;
          continue;
        }
        ASSERT_LT(c, consumers.calls().size()) << "step " << step << ": " << h << " was not called";
        ASSERT_EQ(consumers.calls()[c].handle, h) << "step " << step;
        ASSERT_EQ(consumers.calls()[c].other, other) << "step " << step << ": called through the wrong function";
        if (consumers.calls()[c].removed != 0) removed.push_back(consumers.calls()[c].removed);
        ++c;
      }
      ASSERT_EQ(c, consumers.calls().size()) << "step " << step << ": a consumer was called that was not due";
      ASSERT_EQ(dispatch->registrations(), consumers.live()) << "step " << step;
    }
    EXPECT_GT(single, 200);
    EXPECT_GT(several, 200);
    EXPECT_GT(removedBeforeTurn, 10);
  }
}

}  // namespace
}  // namespace backtest
}  // namespace qn
