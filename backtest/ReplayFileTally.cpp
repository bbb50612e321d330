#include "backtest/ReplayFileTally.h"

#include <sstream>

#include "QNBasic/QNLog.h"

namespace qn {
namespace backtest {

void ReplayFileTally::unreadable(const std::string& name, const std::string& why) {
  ++unreadable_;
  if (named_.size() < kNamed) named_.push_back(name + " (" + why + ")");
}

void ReplayFileTally::dropped(const std::string& name) {
  ++dropped_;
  if (!droppedFiles_.insert(name).second) return;
  if (droppedNamed_.size() < kNamed) droppedNamed_.push_back(name);
}

void ReplayFileTally::report(const qn::timeval_t& start, const qn::timeval_t& end) const {
  if (unreadable_ > 0) {
    std::ostringstream names;
    for (size_t i = 0; i < named_.size(); ++i) names << (i ? ", " : "") << named_[i];
    if (unreadable_ > named_.size()) names << ", ...";
    QN_LOG_ERROR(unreadable_ << " data file(s) could not be read during the replay: " << names.str());
  }
  if (dropped_ > 0) {
    std::ostringstream names;
    for (size_t i = 0; i < droppedNamed_.size(); ++i) names << (i ? ", " : "") << droppedNamed_[i];
    if (droppedFiles_.size() > droppedNamed_.size()) names << ", ...";
    QN_LOG_ERROR(dropped_ << " record(s) of " << droppedFiles_.size() << " data file(s) dropped for a time out of place: "
                          << names.str());
  }
  if (records_ == 0) {
    QN_LOG_ERROR("replayed no market data from " << start.strftime("%Y-%m-%d %H:%M:%S") << " to "
                                               << end.strftime("%Y-%m-%d %H:%M:%S"));
  }
}

}  // namespace backtest
}  // namespace qn
