// How the replay keeps within the process's open-file limit: every symbol's reader holds its
// current data file open for the whole replay, so a universe of a thousand symbols needs more
// descriptors than a desktop session's usual soft limit of 1,024.
#pragma once

#include <cstddef>
#include <string>

namespace qn {
namespace backtest {

// Raises the soft RLIMIT_NOFILE towards the hard one when it is below `wanted`, with one
// information line naming both values; true when the soft limit is at least `wanted` afterwards.
bool reserveOpenFiles(size_t wanted);

// 0 when `path` can be opened for reading now, else the errno of the failed open (EISDIR for a
// directory, which opens but cannot be read). A failure for want of descriptors raises the soft
// limit once and tries again. Opens nothing that stays open.
int tryOpenForReading(const std::string& path);

// Whether an errno of tryOpenForReading() means nothing is there (as opposed to a file that
// exists but cannot be opened).
bool meansNoFile(int err);

// "open-file limit 64 (hard 64)", for the lines that report a file that cannot be opened.
std::string openFileLimitText();

}  // namespace backtest
}  // namespace qn
