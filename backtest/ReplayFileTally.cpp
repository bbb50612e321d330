#include "backtest/ReplayFileTally.h"

#include <sstream>

#include "QNBasic/QNLog.h"

namespace qn {
namespace backtest {

void ReplayFileTally::unreadable(const std::string& name, const std::string& why) {
  ++unreadable_;
  if (named_.size() < kNamed) named_.push_back(name + " (" + why + ")");
}

void ReplayFileTally::Drops::add(const std::string& name) {
  ++records;
  if (!files.insert(name).second) return;
  if (named.size() < kNamed) named.push_back(name);
}

void ReplayFileTally::Drops::report(const char* why) const {
  if (records == 0) return;
  std::ostringstream names;
  for (size_t i = 0; i < named.size(); ++i) names << (i ? ", " : "") << named[i];
  if (files.size() > named.size()) names << ", ...";
  QN_LOG_ERROR(records << " record(s) of " << files.size() << " data file(s) dropped " << why << ": " << names.str());
}

void ReplayFileTally::dropped(const std::string& name) { dropped_.add(name); }

void ReplayFileTally::foreign(const std::string& name) { foreign_.add(name); }

void ReplayFileTally::report(const qn::timeval_t& start, const qn::timeval_t& end) const {
  if (unreadable_ > 0) {
    std::ostringstream names;
    for (size_t i = 0; i < named_.size(); ++i) names << (i ? ", " : "") << named_[i];
    if (unreadable_ > named_.size()) names << ", ...";
    QN_LOG_ERROR(unreadable_ << " data file(s) could not be read during the replay: " << names.str());
  }
  dropped_.report("for a time out of place");
  foreign_.report("for naming another symbol than their file's");
  if (records_ == 0) {
    QN_LOG_ERROR("replayed no market data from " << start.strftime("%Y-%m-%d %H:%M:%S") << " to "
                                               << end.strftime("%Y-%m-%d %H:%M:%S"));
  }
}

}  // namespace backtest
}  // namespace qn
