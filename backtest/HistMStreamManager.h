// The replay loop and the injection of messages into the merge. HistMStreamManager owns the
// merge (shared with every component that adds streams), what the replay learns about its inputs
// and the replay window; it owns the in-memory streams of injected messages together with the
// merge.
#pragma once

#include <memory>
#include <vector>

#include "QNBasic/QNTime.h"
#include "backtest/DFStream.h"
#include "backtest/MemMStream.h"
#include "backtest/ReplayFacts.h"

namespace qn {
namespace backtest {

// The receiver of the replay loop: the event distributor.
class IMStreamCallback {
 public:
  virtual ~IMStreamCallback();
  // One whole message (header followed by body).
  virtual void onMessage(const char* msg) = 0;
  // One message of a derived stream (see DFStreamMplex::addDerived): made during the delivery of
  // an earlier message, it carries no later time than the replay has reached.
  virtual void onDerived(const char* msg) { onMessage(msg); }
};

class HistMStreamManager {
  // Declared before the merge so that it outlives the readers that point into it.
  ReplayFacts facts_;

 public:
  HistMStreamManager(std::shared_ptr<DFStreamMplex> mplex, const timeval_t& startTime,
                     const timeval_t& endTime);

  // The whole replay on the caller's thread: hands every message of the merge, earliest first,
  // to callback->onMessage. A std::exception from a stream or a delivery ends the replay with an
  // error line; the merge keeps its state. False when an exception ended the replay.
  bool run(IMStreamCallback* callback);
  // Ends the run() in progress after the delivery in progress (the host has released the engine
  // from one of its callbacks). The merge keeps what it has not handed out.
  void stop() { stopRequested_ = true; }

  // Puts a copy of one message into the merge at its time_sent; it is handed out at the
  // earliest by the merge's following step, never within the delivery in progress. Messages
  // outside [startTime, endTime] are logged and dropped. False when the message was dropped.
  bool inject(const char* msg);

  // The tally and the quote losses of the replay, for the components to take their part of when
  // they are made.
  ReplayFacts& facts() { return facts_; }

  // Read by the components that add streams (the merge, its numbering) and that copy the window.
  std::shared_ptr<DFStreamMplex> mplex;
  timeval_t startTime;
  timeval_t endTime;

 private:
  // The in-memory streams created by inject that may still be in the merge, oldest first.
  std::vector<std::shared_ptr<MemMStream>> memStreams_;
  bool stopRequested_ = false;
};

}  // namespace backtest
}  // namespace qn
