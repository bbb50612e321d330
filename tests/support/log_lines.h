// Reading captured log lines in tests: each line "[<time>] [E] [<source>:<line>]: <text>" is
// reduced to its text after "]: ", so tests can match what was logged without the time stamp.
#pragma once

#include <string>
#include <vector>

namespace qnbt::test {

// The texts of our log lines in captured output, in order; other lines (the MongoDB driver's
// own warnings, for one) are left out.
std::vector<std::string> logTexts(const std::string& captured);

}  // namespace qnbt::test
