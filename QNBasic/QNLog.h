// Log lines of the whole system: QN_LOG_ERROR (standard error, "[E]") and QN_LOG_INFO (standard
// output, "[I]"), each written as one line "[<now>] [L] [<source>:<line>]: <pieces>" under the
// process-wide g_logLock, which the engine library owns: the Python module's lines take it through
// writeLogLine, so the lock itself is no exported name a host's own global could collide with.
#pragma once

#include <iosfwd>
#include <sstream>
#include <string>

#include "QNBasic/QNExport.h"
#include "QNBasic/QNTime.h"
#include "QNBasic/common/utils/Spinlock.h"

// Serialises whole log lines across threads and across both deliverables.
extern QN_HIDDEN qn::common::Spinlock g_logLock;

// The last three components of a source path ("/src/proj/backtest/OMSApiImp" gives
// "proj/backtest/OMSApiImp"); the whole path when it has fewer.
std::string getSource(const std::string& path);

namespace qn {
// Exported although in detail: the macros below call them from the host's own code.
namespace detail {
// Writes one finished line and std::endl to os while holding g_logLock.
void writeLogLine(std::ostream& os, const std::string& line);
std::ostream& logErrorStream();
std::ostream& logInfoStream();
}  // namespace detail
}  // namespace qn

// The line is built completely before the lock is taken, so a piece or a time provider that
// itself logs or throws can never leave g_logLock held.
#define QN_LOG_LINE_(stream, level, pieces)                                                \
  do {                                                                                     \
    std::ostringstream qn_log_os_;                                                         \
    qn_log_os_ << "[" << ::qn::timeval_t::now() << "] [" level "] [" << getSource(__FILE__) \
               << ":" << __LINE__ << "]: " << pieces;                                      \
    ::qn::detail::writeLogLine(stream, qn_log_os_.str());                                  \
  } while (0)

#define QN_LOG_ERROR(pieces) QN_LOG_LINE_(::qn::detail::logErrorStream(), "E", pieces)
#define QN_LOG_INFO(pieces) QN_LOG_LINE_(::qn::detail::logInfoStream(), "I", pieces)
