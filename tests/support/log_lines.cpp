#include "log_lines.h"

#include <sstream>

namespace qnbt::test {

std::vector<std::string> logTexts(const std::string& captured) {
  std::vector<std::string> texts;
  std::istringstream in(captured);
  std::string line;
  while (std::getline(in, line)) {
    auto pos = line.find("]: ");
    if (pos != std::string::npos) texts.push_back(line.substr(pos + 3));
  }
  return texts;
}

}  // namespace qnbt::test
