/*
 * Tests the event distributor's delivery rules: which subscribers a message reaches, and in what
 * order. A subscriber with a higher priority is called first, priority 0 last, a type subscriber
 * before an all-message subscriber of equal priority, and an older subscriber before a newer one.
 * Adding or removing a subscriber while a message is being delivered takes effect only from the
 * next message, and a throwing callback still has those queued changes applied. Each test delivers
 * messages built by makeMsg and compares the names its callbacks appended to the fixture's calls.
 */
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backtest/EventDist.h"
#include "replay_fakes.h"

namespace qn {
namespace backtest {
namespace {

using testing_fakes::makeMsg;

constexpr mtype_t kType = static_cast<mtype_t>(300);
constexpr mtype_t kOther = static_cast<mtype_t>(308);

struct DistributorFixture : testing::Test {
  // Built with a null argument: every test here feeds it by calling onMessage or onDerived itself.
  EventDistributor dist{nullptr};
  std::vector<std::string> calls;

  EventDistributor::Callback note(const std::string& name) {
    return [this, name](const char*) { calls.push_back(name); };
  }
  void deliver(mtype_t type, uint64_t tag = 0) { dist.onMessage(makeMsg(timeval_t(10), type, tag).data()); }
  // Swaps calls out, so each check sees only the calls since the previous take and calls starts
  // empty again.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    out.swap(calls);
    return out;
  }
};

// One subscription a case makes: all chooses subscribeAllEvents, where type is not used, over
// subscribeMTypeEvents.
struct Sub {
  bool all;
  EventPriority priority;
  const char* name;
  mtype_t type;
};
struct OrderCase {
  const char* what;
  std::vector<Sub> subs;  // in order of subscription
  mtype_t delivered;
  std::vector<std::string> expected;
};

TEST_F(DistributorFixture, DeliversHighestPriorityFirstThenTypeBeforeAllThenOlderFirst) {
  // In the first case 0xffff outranks the all-message clock at 5, which in turn precedes p3 and
  // p2, so the order is report, clock, p3, p2.
  const std::vector<OrderCase> cases = {
      {"engine priorities",
       {{false, 3, "p3", kType}, {false, 0xffff, "report", kType}, {false, 2, "p2", kType}, {true, 5, "clock", kType}},
       kType,
       {"report", "clock", "p3", "p2"}},
      {"type subscriber before all-message subscriber of equal priority",
       {{true, 2, "all", kType}, {false, 2, "type", kType}},
       kType,
       {"type", "all"}},
      {"older subscriber first at equal priority",
       {{false, 2, "a", kType}, {false, 2, "b", kType}, {true, 1, "x", kType}, {true, 1, "y", kType}},
       kType,
       {"a", "b", "x", "y"}},
      {"type nobody subscribed reaches only all-message subscribers",
       {{false, 9, "t", kOther}, {true, 5, "clock", kType}},
       kType,
       {"clock"}},
      {"priority 0 after everything", {{false, 0, "zero", kType}, {false, 1, "one", kType}}, kType, {"one", "zero"}},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh distributor per case, so one case's subscriptions and ids do not reach the next.
    EventDistributor d(nullptr);
    calls.clear();
    for (const Sub& s : c.subs) {
      if (s.all)
        d.subscribeAllEvents(s.priority, note(s.name));
      else
        d.subscribeMTypeEvents(s.type, s.priority, note(s.name));
    }
    d.onMessage(makeMsg(timeval_t(10), c.delivered, 0).data());
    EXPECT_EQ(take(), c.expected);
  }
}

TEST_F(DistributorFixture, SubscriptionIdsComeFromOneCounterFromZero) {
  // Ids come from one counter shared by both kinds of subscription: 0, 1, 2 here.
  EXPECT_EQ(dist.subscribeAllEvents(5, note("clock")), 0u);
  EXPECT_EQ(dist.subscribeMTypeEvents(static_cast<mtype_t>(5), 1, note("timer")), 1u);
  EXPECT_EQ(dist.subscribeMTypeEvents(kType, 2, note("s")), 2u);
}

TEST_F(DistributorFixture, SubscriberAddedDuringDeliveryStartsWithNextMessage) {
  dist.subscribeMTypeEvents(kType, 3, [this](const char*) {
    calls.push_back("first");
    // The size check subscribes late on the first delivery only; without it every delivery would
    // add another subscriber.
    if (calls.size() == 1) dist.subscribeMTypeEvents(kType, 2, note("late"));
  });
  deliver(kType);
  EXPECT_EQ(take(), std::vector<std::string>{"first"});
  deliver(kType);
  // On the next message late, at priority 2, follows first at priority 3.
  EXPECT_EQ(take(), (std::vector<std::string>{"first", "late"}));
}

TEST_F(DistributorFixture, SubscriberRemovedDuringDeliveryStillGetsThatMessageOnly) {
  // Taken by reference and assigned only after the remover subscribes; the remover reads it when
  // it is first called.
  unsigned later = 0;
  dist.subscribeMTypeEvents(kType, 3, [&](const char*) {
    calls.push_back("remover");
    dist.unsubscribe(later);
  });
  later = dist.subscribeMTypeEvents(kType, 2, note("later"));
  deliver(kType);
  // The removed subscriber still receives the message during which it was removed.
  EXPECT_EQ(take(), (std::vector<std::string>{"remover", "later"}));
  deliver(kType);
  EXPECT_EQ(take(), std::vector<std::string>{"remover"});
}

TEST_F(DistributorFixture, AllMessageSubscriptionChangesDuringDeliveryAreDeferred) {
  unsigned clock = dist.subscribeAllEvents(5, note("clock"));
  bool first = true;
  dist.subscribeMTypeEvents(kType, 9, [&](const char*) {
    calls.push_back("t");
    if (!first) return;
    first = false;
    dist.unsubscribe(clock);
    dist.subscribeAllEvents(1, note("all2"));
  });
  deliver(kType);
  // clock was unsubscribed during this delivery yet still runs, and all2 is not called until the
  // next message.
  EXPECT_EQ(take(), (std::vector<std::string>{"t", "clock"}));
  deliver(kType);
  EXPECT_EQ(take(), (std::vector<std::string>{"t", "all2"}));
  // kOther has no type subscriber, so only the all-message all2 is reached.
  deliver(kOther);
  EXPECT_EQ(take(), std::vector<std::string>{"all2"});
}

TEST_F(DistributorFixture, UnsubscribeBetweenDeliveriesActsAtOnceAndUnknownIdsAreIgnored) {
  unsigned a = dist.subscribeMTypeEvents(kType, 2, note("a"));
  dist.subscribeMTypeEvents(kType, 2, note("b"));
  deliver(kType);
  dist.unsubscribe(a);
  // A second unsubscribe of the same id, and an id that was never issued, change nothing.
  dist.unsubscribe(a);
  dist.unsubscribe(12345);
  deliver(kType);
  EXPECT_EQ(take(), (std::vector<std::string>{"a", "b", "b"}));
}

TEST_F(DistributorFixture, SameCallbackSubscribedTwiceIsTwoSubscriptions) {
  auto fn = note("x");
  unsigned first = dist.subscribeMTypeEvents(kType, 2, fn);
  // One callback subscribed twice yields two ids and two calls; removing one id leaves the other
  // in place.
  dist.subscribeMTypeEvents(kType, 2, fn);
  deliver(kType);
  EXPECT_EQ(take().size(), 2u);
  dist.unsubscribe(first);
  deliver(kType);
  EXPECT_EQ(take().size(), 1u);
}

TEST_F(DistributorFixture, ThrowingCallbackStopsDeliveryAppliesQueuedChangesAndPropagates) {
  dist.subscribeMTypeEvents(kType, 3, [&](const char*) {
    calls.push_back("thrower");
    if (calls.size() == 1) {
      dist.subscribeMTypeEvents(kType, 4, note("added"));
      throw std::runtime_error("bad quote");
    }
  });
  dist.subscribeMTypeEvents(kType, 2, note("after"));
  // The exception leaves onMessage, and after, at a lower priority than the thrower, is never
  // called.
  EXPECT_THROW(deliver(kType), std::runtime_error);
  EXPECT_EQ(take(), std::vector<std::string>{"thrower"});
  deliver(kType);
  // added, subscribed at priority 4 inside the throwing call, is in place by the next delivery.
  EXPECT_EQ(take(), (std::vector<std::string>{"added", "thrower", "after"}));
}

TEST_F(DistributorFixture, EmptyCallbackRaisesBadFunctionCall) {
  dist.subscribeMTypeEvents(kType, 2, EventDistributor::Callback());
  // Calling an empty std::function throws std::bad_function_call out of onMessage.
  EXPECT_THROW(deliver(kType), std::bad_function_call);
  // The distributor is usable afterwards: a subscription made now acts at once.
  dist.subscribeMTypeEvents(kOther, 2, note("other"));
  deliver(kOther);
  EXPECT_EQ(take(), std::vector<std::string>{"other"});
}

TEST_F(DistributorFixture, CallbackReceivesTheWholeMessage) {
  std::vector<char> msg = makeMsg(timeval_t(42, 7), kType, 99);
  const char* seen = nullptr;
  dist.subscribeMTypeEvents(kType, 2, [&](const char* m) { seen = m; });
  dist.onMessage(msg.data());
  // The callback receives the very pointer passed to onMessage, not a copy of the message.
  EXPECT_EQ(seen, msg.data());
}

// A subscriber called through a plain handler: it notes its name where the fixture collects them.
struct Named {
  std::vector<std::string>* calls;
  std::string name;
  // Plain-handler form: self is the object passed at subscription, cast back here to Named.
  static void handle(void* self, const char*) {
    Named* n = static_cast<Named*>(self);
    n->calls->push_back(n->name);
  }
};

// Handlers and std::functions stand in one order; a derived message reaches every subscriber but
// the time keepers, in the same order, and a keeper that is gone is gone from both deliveries.
TEST_F(DistributorFixture, DerivedMessageReachesEverySubscriberButTheTimeKeepersInTheSameOrder) {
  Named keeper{&calls, "keeper"};
  Named typedHandler{&calls, "typed handler"};
  Named allHandler{&calls, "all handler"};
  dist.subscribeAllEvents(9, note("report"));
  // A time keeper at priority 5 is reached by raw messages of every type but skipped by onDerived.
  const unsigned keeperId = dist.subscribeTimeKeeper(5, &Named::handle, &keeper);
  dist.subscribeMTypeEvents(kType, 4, &Named::handle, &typedHandler);
  dist.subscribeMTypeEvents(kType, 2, note("typed"));
  dist.subscribeAllEvents(2, &Named::handle, &allHandler);
  struct Case {
    mtype_t type;
    bool derived;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {kType, false, {"report", "keeper", "typed handler", "typed", "all handler"}},
      {kType, true, {"report", "typed handler", "typed", "all handler"}},
      {kOther, false, {"report", "keeper", "all handler"}},
      {kOther, true, {"report", "all handler"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<uint32_t>(c.type)) + (c.derived ? " derived" : " raw"));
    const std::vector<char> msg = makeMsg(timeval_t(10), c.type, 0);
    if (c.derived) {
      dist.onDerived(msg.data());
    } else {
      dist.onMessage(msg.data());
    }
    EXPECT_EQ(take(), c.expected);
  }
  // With the keeper gone, a raw message reaches the same subscribers a derived one does.
  dist.unsubscribe(keeperId);
  deliver(kType);
  EXPECT_EQ(take(), (std::vector<std::string>{"report", "typed handler", "typed", "all handler"}));
}

// Passes if destroying a distributor that still holds subscriptions, after a delivery, neither
// crashes nor throws.
TEST(Distributor, DestroyedWithLiveSubscriptions) {
  auto d = std::make_unique<EventDistributor>(nullptr);
  d->subscribeAllEvents(5, [](const char*) {});
  d->subscribeMTypeEvents(kType, 2, [](const char*) {});
  d->onMessage(makeMsg(timeval_t(1), kType, 0).data());
  d.reset();
  SUCCEED();
}

}  // namespace
}  // namespace backtest
}  // namespace qn
