// The delivery priorities of the replay: who sees each replayed message before whom. The event
// distributor calls a message's subscribers from the highest priority down; subscribers of equal
// priority go in the order they subscribed.
//
//   priority  subscriber                            why it stands here
//   0xffff    report writer                         records every order, status change, fill and
//                                                   quote before anyone reacts to it, while the
//                                                   clock still shows the previous message's time
//   5         simulated clock (every message)       moves to the message's time, so everyone
//                                                   below sees that time as "now"
//   4         derived streams (bars, converted      turn raw market data into their own messages
//             exchange-neutral market data)         before the order side reacts to the raw data
//   3         order manager (new orders, cancels)   the exchange side: orders are admitted, and the
//   3         execution models (market data)        book moves with the market, before the
//                                                   strategy hears of either
//   2         strategy (QNOMSApi::SubscribeEvent)   sees the market as the exchange side has
//                                                   already handled it
//   1         timer service (timeouts)              last: a strategy subscribed to timeouts sees
//                                                   them before the timer callbacks run
#pragma once

#include <cstdint>

namespace qn {
namespace backtest {

// Priority of a subscription; higher is delivered first.
typedef uint32_t EventPriority;

namespace priority {
constexpr EventPriority kReportWriter = 0xffff;
constexpr EventPriority kClock = 5;
constexpr EventPriority kDerivedStreams = 4;
constexpr EventPriority kOrderManager = 3;
constexpr EventPriority kExecutionModels = 3;
constexpr EventPriority kStrategy = 2;
constexpr EventPriority kTimers = 1;
}  // namespace priority

}  // namespace backtest
}  // namespace qn
