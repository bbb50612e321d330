#include "backtest/ConfigValues.h"

#include <cmath>
#include <cstdio>
#include <utility>

#include "QNBasic/QNLog.h"
#include "dfview/MaskNonPrint.h"

namespace qn {
namespace backtest {

const char* const FLAG_TAKES = "true or false";
const char* const TEXT_TAKES = "text";
const char* const OBJECT_TAKES = "an object ({...})";
const char* const CODE_LIST_TAKES = "an array of contract codes, such as [\"IF2101.CFFEX\"]";

std::string written(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["precision"] = 15;  // 20000.7, not 20000.700000000001
  std::string text = Json::writeString(writer, value);
  if (text.size() > 60) text = text.substr(0, 57) + "...";
  return io_tools::mask_non_print(text);
}

void refuse(const std::string& key, const Json::Value& value, const char* what, const char* takes) {
  // A key the file leaves out reads as the library's one shared null; a null written in the file
  // is a value of its own, shown as written.
  const bool absent = &value == &Json::Value::nullSingleton();
  const std::string line = absent ? key + " refused: absent; " + key + " takes " + takes
                                  : key + " " + written(value) + " refused: " + what + "; " + key + " takes " + takes;
  QN_LOG_ERROR(line);
  throw ConfigRefused(line);
}

std::string textAt(const Json::Value& value, const std::string& key) {
  if (value.isNull()) return std::string();
  if (value.isArray() || value.isObject()) refuse(key, value, "not text", TEXT_TAKES);
  return value.asString();
}

bool flagAt(const Json::Value& value, const std::string& key) {
  if (value.isNull() || value.isBool()) return value.asBool();
  if (value.isIntegral() && value.isInt64() && (value.asInt64() == 0 || value.asInt64() == 1)) {
    return value.asInt64() == 1;
  }
  refuse(key, value, "not true or false", FLAG_TAKES);
}

int64_t wholeAt(const Json::Value& value, const std::string& key, int64_t lo, int64_t hi, const char* takes) {
  if (value.isNull()) {
    if (lo > 0 || hi < 0) refuse(key, value, "missing", takes);
    return 0;
  }
  if (!value.isNumeric()) refuse(key, value, "not a number", takes);
  if (!value.isIntegral()) {
    const double v = value.asDouble();
    if (std::isfinite(v) && v > double(lo) - 1 && v < double(hi) + 1) {
      refuse(key, value, "a fraction where a whole number is meant", takes);
    }
    refuse(key, value, "out of range", takes);
  }
  if (!value.isInt64()) refuse(key, value, "out of range", takes);
  const int64_t n = value.asInt64();
  if (n < lo || n > hi) refuse(key, value, "out of range", takes);
  return n;
}

double numberAt(const Json::Value& value, const std::string& key, double lo, double hi, const char* takes) {
  if (value.isNull()) return 0.0;
  if (!value.isNumeric()) refuse(key, value, "not a number", takes);
  const double v = value.asDouble();
  if (!(v >= lo && v <= hi)) refuse(key, value, "out of range", takes);
  return v;
}

namespace {

// The value of the n digits at p; the caller knows they are digits.
int digitsAt(const std::string& text, size_t at, size_t n) {
  int v = 0;
  for (size_t i = 0; i < n && at + i < text.size(); ++i) v = v * 10 + (text[at + i] - '0');
  return v;
}

int daysInMonth(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// Where a shape of make_time holds its fields: the offsets of year, month and day (a date's
// length of 0 for a shape without one), then of hour (with its count of digits), minute and
// second. A time follows a date only when the text goes on after it.
struct TimeShape {
  size_t lead;  // the digits the shape opens with
  size_t dateLength;
  size_t year, month, day;
  size_t hour, hourDigits, minute, second;
};
constexpr TimeShape kShapes[] = {
    {1, 0, 0, 0, 0, 0, 1, 2, 5},      // H:MM:SS
    {2, 0, 0, 0, 0, 0, 2, 3, 6},      // HH:MM:SS
    {4, 10, 0, 5, 8, 11, 2, 14, 17},  // YYYY-MM-DD[ HH:MM:SS]
    {6, 0, 0, 0, 0, 0, 2, 2, 4},      // HHMMSS
    {8, 8, 0, 4, 6, 9, 2, 11, 13},    // YYYYMMDD[ HHMMSS]
};

}  // namespace

namespace {

// The shape make_time reads `text` in, told apart as it does by the leading digits; null for
// epoch seconds, where every number is a moment.
const TimeShape* shapeOf(const std::string& text) {
  size_t lead = 0;
  while (lead < text.size() && text[lead] >= '0' && text[lead] <= '9') ++lead;
  const TimeShape* shape = nullptr;
  for (const TimeShape& candidate : kShapes) {
    if (candidate.lead == lead) shape = &candidate;
  }
  return shape;
}

// "there is no date ..." for the date of a shape with one that no month has; "" otherwise.
std::string impossibleDate(const std::string& text, const TimeShape& shape) {
  const int y = digitsAt(text, shape.year, 4);
  const int mo = digitsAt(text, shape.month, 2);
  const int d = digitsAt(text, shape.day, 2);
  if (mo >= 1 && mo <= 12 && d >= 1 && d <= daysInMonth(y, mo)) return std::string();
  char shown[32];
  std::snprintf(shown, sizeof shown, "%04d-%02d-%02d", y, mo, d);
  return std::string("there is no date ") + shown;
}

}  // namespace

std::string impossibleTime(const std::string& text) {
  const TimeShape* shape = shapeOf(text);
  if (shape == nullptr) return std::string();
  const bool date = shape->dateLength != 0;
  if (date) {
    std::string why = impossibleDate(text, *shape);
    if (!why.empty()) return why;
  }
  const bool time = !date || text.size() > shape->dateLength;
  if (time) {
    const int h = digitsAt(text, shape->hour, shape->hourDigits);
    const int mi = digitsAt(text, shape->minute, 2);
    const int s = digitsAt(text, shape->second, 2);
    if (h > 23 || mi > 59 || s > 59) {
      char shown[32];
      std::snprintf(shown, sizeof shown, "%02d:%02d:%02d", h, mi, s);
      return std::string("there is no time of day ") + shown;
    }
  }
  return std::string();
}

std::string undatedTime(const std::string& text) {
  const TimeShape* shape = shapeOf(text);
  if (shape == nullptr) return std::string();
  if (shape->dateLength == 0) return "a time of day without its date";
  return impossibleDate(text, *shape);
}

const Json::Value& objectAt(const Json::Value& value, const std::string& key) {
  if (!value.isNull() && !value.isObject()) refuse(key, value, "not an object", OBJECT_TAKES);
  return value;
}

bool detailPresent(const Json::Value& detail, const char* missing) {
  if (!detail.isNull()) return true;
  QN_LOG_ERROR(missing);
  return false;
}

SectionReader::SectionReader(const Json::Value& obj, std::string path, const SectionKeys& keys)
    : obj_(obj), path_(std::move(path)), keys_(keys) {}

const Json::Value& SectionReader::at(const char* key) const {
  if (!keys_.declares(key)) throw std::logic_error(path(key) + " is read but not declared among its section's keys");
  return obj_[key];
}

std::string SectionReader::path(const char* key) const { return path_.empty() ? key : path_ + "." + key; }

SectionReader SectionReader::object(const char* key) const {
  const SectionKeys* keys = keys_.keysOf(key);
  if (keys == nullptr) throw std::logic_error(path(key) + " is read as an object its section declares no keys of");
  return SectionReader(objectAt(at(key), path(key)), path(key), *keys);
}

}  // namespace backtest
}  // namespace qn
