#include "log_lines.h"

#include <sstream>

namespace qnbt::test {

std::vector<std::string> logTexts(const std::string& captured) {
  std::vector<std::string> texts;
  std::istringstream in(captured);
  std::string line;
  while (std::getline(in, line)) {
    // Only our own lines: "[<time>] [E] [" or "[<time>] [I] [" (the driver logs in its own form).
    if (line.empty() || line[0] != '[') continue;
    auto level = line.find("] [");
    if (level == std::string::npos ||
        (line.compare(level, 7, "] [E] [") != 0 && line.compare(level, 7, "] [I] [") != 0)) {
      continue;
    }
    auto pos = line.find("]: ", level);
    if (pos != std::string::npos) texts.push_back(line.substr(pos + 3));
  }
  return texts;
}

}  // namespace qnbt::test
