#include "backtest/ConfigValues.h"

#include <cmath>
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
