#include "backtest/ConfigTopLevel.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>

#include "QNBasic/QNDate.h"
#include "QNBasic/QNLog.h"
#include "backtest/ConfigCodes.h"
#include "backtest/ConfigMarketData.h"
#include "backtest/ConfigOrderExec.h"
#include "backtest/ConfigReferenceData.h"
#include "backtest/ConfigReport.h"
#include "backtest/ConfigValues.h"
#include "dfview/MaskNonPrint.h"

namespace qn {
namespace backtest {

namespace {

// A start or end text this short names a whole day ("2024-01-02"), not a moment.
constexpr size_t DATE_ONLY_MAX_LEN = 10;

const char* const ORDER_DELAY_TAKES = "microseconds, a whole number from 0 to 2,147,483,647 (about 35 minutes)";

// The forms of a replay bound; a time of day alone (today's date) and epoch seconds are left out
// on purpose: neither names a day of the history.
const char* const TIME_FORMS =
    "accepted forms: YYYY-MM-DD or YYYYMMDD (the whole trading day), YYYY-MM-DD HH:MM:SS or "
    "YYYYMMDD HHMMSS (a T may replace the blank, a fraction may follow the seconds)";

// Reads start_time or end_time into *bound; false after a line naming the key and the forms.
bool readBound(const char* key, const Json::Value& value, qn::timeval_t* bound) {
  if (value.isNull()) {
    QN_LOG_ERROR("start_time / end_time not valid. " << key << " is missing; " << TIME_FORMS);
    return false;
  }
  const std::string text = textAt(value, key);
  try {
    *bound = qn::timeval_t::make_time(text);
  } catch (const std::exception& e) {
    QN_LOG_ERROR("start_time / end_time not valid. " << e.what() << " (" << key << " \""
                                                     << io_tools::mask_non_print(text) << "\"; " << TIME_FORMS << ")");
    return false;
  }
  // make_time rolls a day or an hour past its range over: 2021-01-32 would end the window on
  // 2021-02-01.
  const std::string impossible = impossibleTime(text);
  if (!impossible.empty()) {
    QN_LOG_ERROR("start_time / end_time not valid. " << impossible << " (" << key << " \""
                                                     << io_tools::mask_non_print(text) << "\"; " << TIME_FORMS << ")");
    return false;
  }
  // Nine or ten leading digits are epoch seconds: as long as a date, they would be widened like
  // one and the window would grow to whole days.
  const size_t digits = text.find_first_not_of("0123456789");
  const size_t leading = digits == std::string::npos ? text.size() : digits;
  if (leading == 9 || leading == 10) {
    QN_LOG_ERROR("start_time / end_time not valid. " << key << " \"" << io_tools::mask_non_print(text)
                                                     << "\" reads as seconds since 1970, which a window does not take; "
                                                     << TIME_FORMS);
    return false;
  }
  return true;
}

// Sessions and bars are computed in local time: a process outside UTC+08:00 gets a line saying so.
void warnIfNotExchangeTime(const qn::timeval_t& first) {
  const time_t seconds = static_cast<time_t>(first.sec);
  struct tm local;
  if (localtime_r(&seconds, &local) == nullptr) return;
  constexpr long EXCHANGE_OFFSET = 8 * 3600;
  if (local.tm_gmtoff == EXCHANGE_OFFSET) return;
  const long offset = local.tm_gmtoff;
  const long magnitude = offset < 0 ? -offset : offset;
  char zone[64];
  std::snprintf(zone, sizeof zone, "UTC%c%02ld:%02ld", offset < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60);
  const char* tz = std::getenv("TZ");
  QN_LOG_ERROR("local time is " << zone << " on " << first.strftime("%Y-%m-%d") << " (TZ "
                                << (tz ? "\"" + io_tools::mask_non_print(tz) + "\"" : std::string("not set"))
                                << "), not the exchanges' UTC+08:00: sessions, bars and times are read in local time; "
                                   "the exchanges' zone is Asia/Shanghai (run with TZ=Asia/Shanghai)");
}

}  // namespace

const SectionKeys& topLevelKeys() {
  static const SectionKeys keys = {
      {"reference_data", "order_delay", "start_time", "end_time", "instruments", "orders", "report", "marketdata",
       "marketdata_instr_map", "kline", "orderexec", "exec_instr_map"},
      {{"reference_data", &referenceDataKeys()},
       {"report", &reportKeys()},
       {"marketdata", &marketDataKeys()},
       {"orderexec", &orderExecKeys()}}};
  return keys;
}

bool readTopLevel(const Json::Value& root, qn::ChinaInstrParser& parser, TopLevelConf* conf) {
  const SectionReader top(root, "", topLevelKeys());
  conf->orderDelay = static_cast<int32_t>(top.whole("order_delay", 0, INT32_LIMIT, ORDER_DELAY_TAKES));

  const std::string startText = top.text("start_time");
  const std::string endText = top.text("end_time");
  if (!readBound("start_time", top.at("start_time"), &conf->startTime) ||
      !readBound("end_time", top.at("end_time"), &conf->endTime)) {
    return false;
  }
  warnIfNotExchangeTime(conf->startTime);

  // A window that ends before it starts would replay nothing, and Init would then blame the
  // market data. An end given as a date covers that whole day.
  conf->startIsDate = startText.size() <= DATE_ONLY_MAX_LEN;
  conf->endIsDate = endText.size() <= DATE_ONLY_MAX_LEN;
  if (conf->endIsDate ? int64_t(conf->startTime.sec) >= int64_t(conf->endTime.sec) + 86400
                      : conf->endTime < conf->startTime) {
    QN_LOG_ERROR("start_time " << startText << " is after end_time " << endText);
    return false;
  }

  parser.m_date = qn::date_t(conf->startTime, qn::date_t::LOCAL);

  const Json::Value& list = top.at("instruments");
  if (!list.isNull() && !list.isArray()) refuse("instruments", list, "not an array", CODE_LIST_TAKES);
  for (Json::ArrayIndex i = 0; list.isArray() && i < list.size(); ++i) {
    const std::string text = textAt(list[i], "instruments[" + std::to_string(i) + "]");
    const qn::instrument_t instrument = instrumentOf(parser, text);
    // An unreadable code would only surface later as a missing data file of no symbol.
    if (!instrument.is_valid()) {
      QN_LOG_ERROR("instruments[" << i << "]: cannot read the instrument " << text << ": " << unreadableReason(text));
      return false;
    }
    conf->instruments.emplace_back(instrument, text);
  }
  return true;
}

}  // namespace backtest
}  // namespace qn
