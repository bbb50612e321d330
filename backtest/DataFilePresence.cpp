/*
 * Answers whether anything exists at a path by asking Boost.Filesystem for its status.
 */
#include "backtest/DataFilePresence.h"

#include <boost/filesystem.hpp>

namespace qn {
namespace backtest {

bool existsOnDisk(const std::string& path) {
  return boost::filesystem::exists(boost::filesystem::status(path));
}

}  // namespace backtest
}  // namespace qn
