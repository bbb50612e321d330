// The keys a run configuration may hold, and the lines that point out the ones no part of the
// engine reads: a misspelled key would otherwise fall back to its default without a word. The
// keys of each section are declared once, beside its reader (SectionKeys); the check walks those
// declarations. Free functions over a parsed document; nothing is kept.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <json/json.h>

namespace qn {
namespace backtest {

// The keys one object of the file may hold: its member names, in the order a line listing them
// names them, and for members that hold an object of keys of its own, that object's keys.
struct SectionKeys {
  std::vector<std::string> names;
  std::vector<std::pair<std::string, const SectionKeys*>> objects;

  bool declares(const char* name) const;
  // The keys of the member object `name`; null when it has none of its own.
  const SectionKeys* keysOf(const char* name) const;
};

// Logs one line per member, at any depth of root, whose name the engine does not read, with its
// path and the closest known key ("unknown key marketdata.qn.skip_missing_files; did you mean
// skip_missing_file?"), and one per member of an instrument map that names no top-level object.
// Names that are the user's own data (bar periods, group names, strategy parameters) are not
// checked. Returns the number of lines logged; the engine refuses a configuration with any.
size_t reportUnknownKeys(const Json::Value& root);

// The candidate nearest to word (case ignored) when it is near enough to be a slip of the
// keyboard, or "" when none is.
std::string closestWord(const std::string& word, const std::vector<std::string>& candidates);

}  // namespace backtest
}  // namespace qn
