// The readers of one configuration value each (text, true or false, a whole number or a number in
// a range, an object), the refusal of a value of another type or range, and SectionReader, the
// members of one object of the file read by the names its section declares (ConfigKeys.h).
// Free functions and a view over the caller's parsed document; nothing is kept.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include <json/json.h>

#include "backtest/ConfigKeys.h"

namespace qn {
namespace backtest {

// A value of a type or range its key does not take. Its line (the key, the value as written and
// what the key takes) is logged where the value is read, and init ends there with false.
class ConfigRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the keys take, in the user's units; the same words are in docs/configuration.md.
extern const char* const FLAG_TAKES;
extern const char* const TEXT_TAKES;
extern const char* const OBJECT_TAKES;
extern const char* const CODE_LIST_TAKES;
constexpr int64_t INT32_LIMIT = 2147483647;

// The value as the file wrote it, on one line and cut short: a refusal names it.
std::string written(const Json::Value& value);

// Logs the refusal of one value and ends init with it (see ConfigRefused).
[[noreturn]] void refuse(const std::string& key, const Json::Value& value, const char* what, const char* takes);

// The readers of one value each: absent or null gives the default, as the key's documentation
// says; a value of another type, or out of the key's range, is refused with its line instead of
// being converted, cut or thrown at without the key.

// Text; a number or a boolean is read as jsoncpp writes it ("5", "true").
std::string textAt(const Json::Value& value, const std::string& key);
// true or false; 1 and 0 are read as they always were.
bool flagAt(const Json::Value& value, const std::string& key);
// A whole number from lo to hi; 20000.0 is one, 20000.7 is not (it is refused, not cut).
int64_t wholeAt(const Json::Value& value, const std::string& key, int64_t lo, int64_t hi, const char* takes);
// A number from lo to hi.
double numberAt(const Json::Value& value, const std::string& key, double lo, double hi, const char* takes);
// Why a time text that make_time reads (start_time, end_time, SendTime) names no real moment,
// such as "there is no date 2021-02-30" or "there is no time of day 25:00:00"; "" when every
// field is in its range. make_time itself rolls such fields over into the next day or month.
std::string impossibleTime(const std::string& text);
// Why a time text names no day of its own: "a time of day without its date" for a shape without
// a date (make_time dates it today), "there is no date ..." for a day no month has; "" otherwise.
// A time of day past 23:59:59 is not refused (make_time reads it over into the next day).
std::string undatedTime(const std::string& text);

// An object (or nothing); anything else is refused where it is, not when a key is looked up in it.
const Json::Value& objectAt(const Json::Value& value, const std::string& key);

// Whether the detail object a market-data source or execution model names is there; logs
// `missing` when it is not.
bool detailPresent(const Json::Value& detail, const char* missing);

// One object of the file (or nothing: every member then reads as absent) as its section reads
// it: each member by a name its SectionKeys declare, refused under its path
// ("marketdata.qn.data_path"). Reading a name the section does not declare is a fault of the
// engine (std::logic_error): the unknown-key check would have refused what the user wrote there.
// Points at the caller's document and keys.
class SectionReader {
 public:
  SectionReader(const Json::Value& obj, std::string path, const SectionKeys& keys);

  // The member (the library's shared null when absent) and its path.
  const Json::Value& at(const char* key) const;
  std::string path(const char* key) const;

  std::string text(const char* key) const { return textAt(at(key), path(key)); }
  bool flag(const char* key) const { return flagAt(at(key), path(key)); }
  int64_t whole(const char* key, int64_t lo, int64_t hi, const char* takes) const {
    return wholeAt(at(key), path(key), lo, hi, takes);
  }
  double number(const char* key, double lo, double hi, const char* takes) const {
    return numberAt(at(key), path(key), lo, hi, takes);
  }
  // The member object, read by the keys its section declares for it.
  SectionReader object(const char* key) const;

  const Json::Value& value() const { return obj_; }
  const std::string& path() const { return path_; }

 private:
  const Json::Value& obj_;
  std::string path_;
  const SectionKeys& keys_;
};

}  // namespace backtest
}  // namespace qn
