// How the data-file readers ask the file system about a file before they open it.
#pragma once

#include <string>

namespace qn {
namespace backtest {

// Whether anything (file, directory, link target) exists at path. A file-system error while
// asking throws, and the caller treats it like a file that cannot be opened.
bool existsOnDisk(const std::string& path);

}  // namespace backtest
}  // namespace qn
