#include "backtest/ConfigKeys.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "QNBasic/QNLog.h"
#include "backtest/ConfigOrders.h"
#include "backtest/ConfigTopLevel.h"
#include "dfview/MaskNonPrint.h"

namespace qn {
namespace backtest {

namespace {

using Keys = std::vector<std::string>;

// Edit distance with case ignored: a key typed in the wrong case is a slip too.
size_t distance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

bool startsWith(const std::string& text, const std::string& head) {
  return text.size() >= head.size() && distance(text.substr(0, head.size()), head) == 0;
}

class KeyChecker {
 public:
  explicit KeyChecker(const Json::Value& root) : root_(root) {}

  size_t run() {
    if (!root_.isObject()) return 0;
    const SectionKeys& top = topLevelKeys();
    std::set<std::string> marketDataObjects = groupNames("marketdata_instr_map");
    std::set<std::string> execObjects = groupNames("exec_instr_map");

    Keys known = top.names;
    known.insert(known.end(), marketDataObjects.begin(), marketDataObjects.end());
    known.insert(known.end(), execObjects.begin(), execObjects.end());
    members(root_, "", known);

    section(root_["reference_data"], "reference_data", *top.keysOf("reference_data"));
    section(root_["report"], "report", *top.keysOf("report"));
    const Json::Value& orders = root_["orders"];
    if (orders.isArray()) {
      for (Json::ArrayIndex i = 0; i < orders.size(); ++i) {
        section(orders[i], "orders[" + std::to_string(i) + "]", orderKeys());
      }
    }

    marketDataObjects.insert("marketdata");
    execObjects.insert("orderexec");
    // An object named by both maps is read both ways; the two key sets are not mixed up here.
    for (const std::string& name : marketDataObjects) {
      if (execObjects.count(name) == 0) section(root_[name], name, *top.keysOf("marketdata"));
    }
    for (const std::string& name : execObjects) {
      if (marketDataObjects.count(name) == 0) section(root_[name], name, *top.keysOf("orderexec"));
    }
    return count_;
  }

 private:
  // The member names of an instrument map, each the name of a top-level object. One that names
  // no object leaves its instruments without a source or model, so it is pointed out here.
  std::set<std::string> groupNames(const char* mapKey) {
    std::set<std::string> names;
    const Json::Value& map = root_[mapKey];
    if (!map.isObject()) return names;
    const Keys present = root_.getMemberNames();
    for (const std::string& name : map.getMemberNames()) {
      names.insert(name);
      if (root_.isMember(name)) continue;
      const std::string near = closestWord(name, present);
      QN_LOG_ERROR(mapKey << "." << io_tools::mask_non_print(name) << " names no top-level object of the file"
                          << (near.empty() ? "" : "; did you mean " + io_tools::mask_non_print(near) + "?"));
      ++count_;
    }
    return names;
  }

  // The members of obj outside its keys, then those of its member objects, in the order declared.
  void section(const Json::Value& obj, const std::string& path, const SectionKeys& keys) {
    if (!members(obj, path, keys.names)) return;
    for (const auto& member : keys.objects) {
      section(obj[member.first], path + "." + member.first, *member.second);
    }
  }

  // Logs the members of obj outside known; false when obj is no object (its parser reports that).
  bool members(const Json::Value& obj, const std::string& path, const Keys& known) {
    if (!obj.isObject()) return false;
    for (const std::string& name : obj.getMemberNames()) {
      if (std::find(known.begin(), known.end(), name) != known.end()) continue;
      const std::string where = path.empty() ? name : path + "." + name;
      const std::string near = closestWord(name, known);
      std::string hint;
      if (!near.empty()) {
        hint = "; did you mean " + near + "?";
      } else if (known.empty()) {
        hint = "; nothing is read here";
      } else {
        hint = "; known keys here:";
        for (const std::string& key : known) hint += " " + key;
      }
      QN_LOG_ERROR("unknown key " << io_tools::mask_non_print(where) << hint);
      ++count_;
    }
    return true;
  }

  const Json::Value& root_;
  size_t count_ = 0;
};

}  // namespace

bool SectionKeys::declares(const char* name) const {
  for (const std::string& key : names) {
    if (key == name) return true;
  }
  return false;
}

const SectionKeys* SectionKeys::keysOf(const char* name) const {
  for (const auto& member : objects) {
    if (member.first == name) return member.second;
  }
  return nullptr;
}

std::string closestWord(const std::string& word, const std::vector<std::string>& candidates) {
  std::string best;
  size_t bestDistance = std::string::npos;
  for (const std::string& candidate : candidates) {
    size_t d = distance(word, candidate);
    // A shortened or lengthened key ("start" for "start_time") is as likely a slip as a typo.
    const bool prefix = std::min(word.size(), candidate.size()) >= 4 &&
                        (startsWith(word, candidate) || startsWith(candidate, word));
    if (d > std::max<size_t>(2, word.size() / 3) && !prefix) continue;
    if (prefix) d = std::min<size_t>(d, 2);
    if (d < bestDistance) {
      best = candidate;
      bestDistance = d;
    }
  }
  return best;
}

size_t reportUnknownKeys(const Json::Value& root) { return KeyChecker(root).run(); }

}  // namespace backtest
}  // namespace qn
