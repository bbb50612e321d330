#include "backtest/HistMStreamManager.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "QNBasic/QNLog.h"
#include "QNBasic/QNMessage.h"

namespace qn {
namespace backtest {

IMStreamCallback::~IMStreamCallback() = default;

HistMStreamManager::HistMStreamManager(std::shared_ptr<DFStreamMplex> mplex_,
                                       const timeval_t& startTime_, const timeval_t& endTime_)
    : mplex(std::move(mplex_)), startTime(startTime_), endTime(endTime_) {}

bool HistMStreamManager::run(IMStreamCallback* callback) {
  stopRequested_ = false;
  DFStreamMplex& merge = *mplex;
  if (!merge.advance()) {
    QN_LOG_INFO("there's no data");
    return true;
  }
  try {
    while (const char* msg = merge.next()) {
      if (__builtin_expect(merge.handedOutDerived(), 0)) {
        callback->onDerived(msg);
      } else {
        callback->onMessage(msg);
      }
      if (__builtin_expect(stopRequested_, 0)) break;
    }
  } catch (const std::exception& e) {
    QN_LOG_ERROR("stream run occur exception: " << e.what());
    return false;
  }
  return true;
}

bool HistMStreamManager::inject(const char* msg) {
  const message_hdr_t* hdr = reinterpret_cast<const message_hdr_t*>(msg);
  const timeval_t t = hdr->time_sent;
  if (t < startTime || t > endTime) {
    const char* fmt = "%Y-%m-%d %H:%M:%S";
    QN_LOG_ERROR("HistMStreamManager::inject: message timestamp " << t.strftime(fmt)
                 << " not within start and end time range [" << startTime.strftime(fmt) << ","
                 << endTime.strftime(fmt) << "]");
    return false;
  }
  const size_t bytes = sizeof(message_hdr_t) + hdr->size;
  std::unique_ptr<char[]> copy(new char[bytes]);
  std::memcpy(copy.get(), msg, bytes);
  const int64_t key = mergeKeyOf(msg);

  // Choosing the home of the copy. An in-memory stream can take a message no earlier than the
  // one the merge currently holds from it (its key in the merge). Messages injected at the same
  // time must come out in the order they were injected, independent of the layout of the
  // merge's heap; the merge orders equal times by stream number and in-memory streams are
  // numbered in order of creation. So walk the streams from the newest: the first that can take
  // the copy gets it, behind its own messages of that time; a stream still waiting to enter the
  // merge takes nothing, and if it waits with a message of exactly this time the copy must go
  // after it, into a new (higher-numbered) stream. Streams skipped on the way hold only later
  // messages or none of this time, so they cannot be overtaken.
  for (size_t i = memStreams_.size(); i-- > 0;) {
    MemMStream& s = *memStreams_[i];
    if (!s.inMerge()) {
      memStreams_.erase(memStreams_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    if (s.admitted()) {
      if (s.currentKey() <= key) {
        s.insert(std::move(copy));
        return true;
      }
    } else if (s.holdsQueued(key)) {
      break;
    }
  }
  // Forget the streams the merge has dropped, so their last messages are freed.
  memStreams_.erase(std::remove_if(memStreams_.begin(), memStreams_.end(),
                                   [](const std::shared_ptr<MemMStream>& m) { return !m->inMerge(); }),
                    memStreams_.end());
  auto stream = std::make_shared<MemMStream>(std::move(copy));
  if (!mplex->add(stream)) return false;
  memStreams_.push_back(std::move(stream));
  return true;
}

}  // namespace backtest
}  // namespace qn
