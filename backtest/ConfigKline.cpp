#include "backtest/ConfigKline.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>

#include "QNBasic/QNLog.h"
#include "backtest/ConfigChecks.h"
#include "backtest/ConfigCodes.h"
#include "backtest/ConfigValues.h"
#include "dfview/MaskNonPrint.h"

namespace qn {
namespace backtest {

namespace {

constexpr int MIN_KLINE_SECONDS = 60;
constexpr int MAX_KLINE_SECONDS = 14400;

}  // namespace

bool readKline(const Json::Value& obj, qn::ChinaInstrParser& parser, const std::set<qn::instrument_t>& instruments,
               std::vector<KlineConf>* confs) {
  const Json::Value& kline = objectAt(obj, "kline");
  if (kline.isNull()) return true;
  for (const std::string& name : kline.getMemberNames()) {
    // std::stoi throws "stoi" for a name that is no number; init reports it after this line.
    const size_t first = name.find_first_not_of(" \t\n\v\f\r");
    if (first == std::string::npos || (!std::isdigit(static_cast<unsigned char>(name[first])) &&
                                       name[first] != '-' && name[first] != '+')) {
      QN_LOG_ERROR("kline key \"" << io_tools::mask_non_print(name)
                                  << "\" is not a bar period: write whole minutes, \"1\" to \"240\"");
    }
    int minutes = 0;
    try {
      minutes = std::stoi(name);
    } catch (const std::out_of_range&) {
      // More digits than an int holds: far outside the periods either way. Said here, as for a
      // name that is no number; init then reports "stoi".
      const bool negative = name[first] == '-';
      QN_LOG_ERROR("Kline period too " << (negative ? "small: " : "large: ") << io_tools::mask_non_print(name)
                                      << (negative ? ", must be at least 1 minute" : ", must not exceed 4 hours")
                                      << " (enter the integer of minute units).");
      throw;
    }
    // In 64 bits: a huge number of minutes must not wrap into the accepted range.
    const int64_t seconds = int64_t(minutes) * 60;
    if (seconds < MIN_KLINE_SECONDS) {
      QN_LOG_ERROR("Kline period too small: "
                   << name << ", must be at least 1 minute (enter the integer of minute units).");
      return false;
    }
    if (seconds > MAX_KLINE_SECONDS) {
      QN_LOG_ERROR("Kline period too large: "
                   << name << ", must not exceed 4 hours (enter the integer of minute units).");
      return false;
    }
    // A unit or a fraction is read past: "60s" is 60 minutes, "1.5" one minute. Say so.
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      QN_LOG_ERROR("kline key \"" << io_tools::mask_non_print(name) << "\" is read as a bar period of " << minutes
                                  << " minutes; bar periods are whole minutes, \"1\" to \"240\"");
    }
    const Json::Value& list = kline[name];
    if (list.isNull()) continue;
    if (!list.isArray() && !list.isObject()) {
      refuse("kline." + name, list, "not an array or object of contract codes", CODE_LIST_TAKES);
    }
    for (const Json::Value& element : list) {
      const std::string text = textAt(element, "kline." + name);
      const qn::instrument_t instrument = instrumentOf(parser, text);
      if (!instrument.is_valid()) {
        QN_LOG_ERROR("Invalid instrument in kline config: " << text << " (kline." << name
                                                             << "): " << unreadableReason(text));
        return false;
      }
      warnBarsWithoutData(instruments, instrument, name, text);
      // Listed twice (or under two keys of the same period, "1" and "01"): one stream, or every
      // bar would be delivered twice.
      const KlineConf conf(instrument, static_cast<uint32_t>(seconds));
      if (std::find(confs->begin(), confs->end(), conf) != confs->end()) {
        QN_LOG_ERROR("Duplicate instrument in kline config: " << text << " under period " << name
                     << "; its bars are built once");
        continue;
      }
      confs->push_back(conf);
    }
  }
  return true;
}

}  // namespace backtest
}  // namespace qn
