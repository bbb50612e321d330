#include "backtest/Config.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include <boost/filesystem.hpp>

#include "QNBasic/QNCStrArray.h"
#include "QNBasic/QNDate.h"
#include "QNBasic/QNEnums.h"
#include "QNBasic/QNLog.h"
#include "QNBasic/QNSymbol.h"
#include "backtest/ActiveContractManager.h"
#include "backtest/ConfigKeys.h"
#include "backtest/QNSymbolDFStreamGzReader.h"
#include "backtest/QNSymbolDFStreamTarReader.h"
#include "backtest/ReferenceData.h"
#include "backtest/SymbolStaticInfo.h"
#include "backtest/TradingCalendar.h"
#include "backtest/TradingSession.h"
#include "backtest/TradingTimeManager.h"
#include "dfview/MaskNonPrint.h"
#include "qnMongoDB/QNMongoDB.h"

namespace qn {
namespace backtest {

namespace {

// A start or end text this short names a whole day ("2024-01-02"), not a moment.
constexpr size_t DATE_ONLY_MAX_LEN = 10;
constexpr int MIN_KLINE_SECONDS = 60;
constexpr int MAX_KLINE_SECONDS = 14400;

// OpenClose 0..3 of a configured order as order flags: none, open, close, close today.
constexpr uint32_t OPEN_CLOSE_FLAGS[] = {
    OFLAG_NONE,
    OFLAG_SHFE_MANUAL_OPENCLOSE,
    OFLAG_SHFE_MANUAL_OPENCLOSE | OFLAG_SHFE_CLOSEPOSITION,
    OFLAG_SHFE_MANUAL_OPENCLOSE | OFLAG_SHFE_CLOSEPOSITION | OFLAG_SHFE_CLOSEPOSITIONTODAY,
};

const char* const TIME_FORMAT = "%Y-%m-%d %H:%M:%S";

// What the numeric keys take, in the user's units; the same words are in docs/configuration.md.
const char* const ORDER_DELAY_TAKES =
    "microseconds, a whole number from 0 to 2,147,483,647 (about 35 minutes)";
const char* const SIDE_TAKES = "0 (buy) or 1 (sell)";
const char* const ORDER_QTY_TAKES = "lots, a whole number from 1 to 2,147,483,647";
const char* const PRICE_TAKES = "a price in currency units, 0 (a market order) or more";
const char* const TIME_IN_FORCE_TAKES = "3 (day) or 7 (immediate or cancel)";
const char* const OPEN_CLOSE_TAKES = "0 (none), 1 (open), 2 (close) or 3 (close today)";
const char* const PROBABILITY_TAKES = "percent, a number from 0 (no order fills) to 100 (every order fills)";
const char* const FLAG_TAKES = "true or false";
const char* const TEXT_TAKES = "text";
const char* const OBJECT_TAKES = "an object ({...})";
const char* const CODE_LIST_TAKES = "an array of contract codes, such as [\"IF2101.CFFEX\"]";
constexpr int64_t INT32_LIMIT = 2147483647;

// The value as the file wrote it, on one line and cut short: a refusal names it.
std::string written(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["precision"] = 15;  // 20000.7, not 20000.700000000001
  std::string text = Json::writeString(writer, value);
  if (text.size() > 60) text = text.substr(0, 57) + "...";
  return io_tools::mask_non_print(text);
}

// Logs the refusal of one value and ends init with it (see ConfigRefused).
[[noreturn]] void refuse(const std::string& key, const Json::Value& value, const char* what, const char* takes) {
  // A key the file leaves out reads as the library's one shared null; a null written in the file
  // is a value of its own, shown as written.
  const bool absent = &value == &Json::Value::nullSingleton();
  const std::string line = absent ? key + " refused: absent; " + key + " takes " + takes
                                  : key + " " + written(value) + " refused: " + what + "; " + key + " takes " + takes;
  QN_LOG_ERROR(line);
  throw ConfigRefused(line);
}

// The readers of one value each: absent or null gives the default, as the key's documentation
// says; a value of another type, or out of the key's range, is refused with its line instead of
// being converted, cut or thrown at without the key.

// Text; a number or a boolean is read as jsoncpp writes it ("5", "true").
std::string textAt(const Json::Value& value, const std::string& key) {
  if (value.isNull()) return std::string();
  if (value.isArray() || value.isObject()) refuse(key, value, "not text", TEXT_TAKES);
  return value.asString();
}

// true or false; 1 and 0 are read as they always were.
bool flagAt(const Json::Value& value, const std::string& key) {
  if (value.isNull() || value.isBool()) return value.asBool();
  if (value.isIntegral() && value.isInt64() && (value.asInt64() == 0 || value.asInt64() == 1)) {
    return value.asInt64() == 1;
  }
  refuse(key, value, "not true or false", FLAG_TAKES);
}

// A whole number from lo to hi; 20000.0 is one, 20000.7 is not (it is refused, not cut).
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

// A number from lo to hi.
double numberAt(const Json::Value& value, const std::string& key, double lo, double hi, const char* takes) {
  if (value.isNull()) return 0.0;
  if (!value.isNumeric()) refuse(key, value, "not a number", takes);
  const double v = value.asDouble();
  if (!(v >= lo && v <= hi)) refuse(key, value, "out of range", takes);
  return v;
}

// An object (or nothing); anything else is refused where it is, not when a key is looked up in it.
const Json::Value& objectAt(const Json::Value& value, const std::string& key) {
  if (!value.isNull() && !value.isObject()) refuse(key, value, "not an object", OBJECT_TAKES);
  return value;
}

// The reader's complaints ("* Line 5, Column 3\n  Duplicate key: 'end_time'\n") on one line.
std::string oneLine(const std::string& errors) {
  std::string text;
  std::istringstream lines(errors);
  std::string line;
  while (std::getline(lines, line)) {
    const bool entry = line.compare(0, 2, "* ") == 0;  // each complaint opens with its place
    const size_t first = line.find_first_not_of(" *");
    if (first == std::string::npos) continue;
    if (!text.empty()) text += entry ? "; " : ": ";
    text += line.substr(first);
  }
  return text;
}

// The connection URI may carry a user name and password; log lines show "***" in their place.
std::string maskUriUserInfo(const std::string& uri) {
  size_t at = uri.rfind('@');
  if (at == std::string::npos) return uri;
  size_t scheme = uri.find("://");
  size_t from = (scheme != std::string::npos && scheme < at) ? scheme + 3 : 0;
  return uri.substr(0, from) + "***" + uri.substr(at);
}

// The text with every occurrence of the URI masked.
std::string withoutSecrets(std::string text, const std::string& uri) {
  if (uri.empty()) return text;
  const std::string masked = maskUriUserInfo(uri);
  for (size_t pos = text.find(uri); pos != std::string::npos;
       pos = text.find(uri, pos + masked.size())) {
    text.replace(pos, uri.size(), masked);
  }
  return text;
}

// The forms of a replay bound; a time of day alone (today's date) and epoch seconds are left out
// on purpose: neither names a day of the history.
const char* const TIME_FORMS =
    "accepted forms: YYYY-MM-DD or YYYYMMDD (the whole trading day), YYYY-MM-DD HH:MM:SS or "
    "YYYYMMDD HHMMSS (a T may replace the blank, a fraction may follow the seconds)";

// The exchange words a contract code may end in.
const std::vector<std::string>& marketWords() {
  static const std::vector<std::string> words = {"SHFE", "INE", "DCE",  "CZCE", "CFFEX",
                                                 "GFEX", "SH",  "SHSE", "SZ",   "SZSE"};
  return words;
}

const char* marketWord(qn::mktdest_t mkt) {
  switch (mkt) {
    case qn::MKT_SHFE: return "SHFE";
    case qn::MKT_INE: return "INE";
    case qn::MKT_DCE: return "DCE";
    case qn::MKT_CZCE: return "CZCE";
    case qn::MKT_CFFEX: return "CFFEX";
    case qn::MKT_GFEX: return "GFEX";
    case qn::MKT_SHSE: return "SH";
    case qn::MKT_SZSE: return "SZ";
    default: return "";
  }
}

// Why the parser could not turn code and exchange word into an instrument, in the user's terms.
std::string unreadableReason(const std::string& code, const std::string& word) {
  if (word.empty()) {
    return "no exchange after the code; write the code, \".\" and one of SHFE, INE, DCE, CZCE, CFFEX, GFEX, SH, SZ";
  }
  const qn::ChinaInstrParser::ExchId id = qn::ChinaInstrParser::getExchId(code, word);
  if (id.mkt == qn::MKT_UNKNOWN) {
    std::string upper = word;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string near = closestWord(upper, marketWords());
    return "unknown exchange " + io_tools::mask_non_print(word) +
           (near.empty() ? "; known: SHFE, INE, DCE, CZCE, CFFEX, GFEX, SH, SZ" : "; did you mean " + near + "?");
  }
  if (id.mkt == qn::MKT_SHSE || id.mkt == qn::MKT_SZSE) {
    return "not a six-digit code (or an ETF option code) of " + std::string(marketWord(id.mkt)) +
           " in the symbol table";
  }
  size_t begin = 0;
  while (begin < code.size() && !std::isalpha(static_cast<unsigned char>(code[begin]))) ++begin;
  size_t end = begin;
  while (end < code.size() && std::isalpha(static_cast<unsigned char>(code[end]))) ++end;
  std::string product = code.substr(begin, end - begin);
  for (char& c : product) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (product.empty()) return "no product letters at the start of the code";
  const qn::mktdest_t home = qn::ChinaInstrParser::contract2Market(code, false);
  if (home == qn::MKT_UNKNOWN) return "product " + product + " is not in the symbol table";
  if (home != id.mkt) {
    return "product " + product + " is traded on " + marketWord(home) + ", not " + marketWord(id.mkt) +
           "; did you mean " + code + "." + marketWord(home) + "?";
  }
  return "not a contract code of " + std::string(marketWord(id.mkt)) + " (see the parser's line above)";
}

// The reason of unreadableReason for a text of code, ".", exchange word.
std::string unreadableReason(const std::string& text) {
  const size_t dot = text.find('.');
  if (dot == std::string::npos) return unreadableReason(text, "");
  return unreadableReason(text.substr(0, dot), text.substr(dot + 1));
}

// The instrument an order names: its "Instrument", or else its "Symbol" and "SecurityExchange".
// Logs and returns an invalid instrument when the order names none; the code as written goes to
// *written.
qn::instrument_t orderInstrument(qn::ChinaInstrParser& parser, const Json::Value& order, const std::string& where,
                                 std::string* written) {
  const Json::Value& instrumentText = order["Instrument"];
  qn::instrument_t instrument;
  if (instrumentText.isNull()) {
    const std::string symbol = textAt(order["Symbol"], where + ".Symbol");
    const std::string exchange = textAt(order["SecurityExchange"], where + ".SecurityExchange");
    instrument = parser.exchId2Instr(qn::ChinaInstrParser::getExchId(symbol, exchange));
    *written = symbol + "." + exchange;
    if (!instrument.is_valid()) {
      QN_LOG_ERROR("parse Instrument:[" << symbol << "." << exchange << "] in orders fail. " << where
                                        << ".Symbol/SecurityExchange: " << unreadableReason(symbol, exchange));
    }
  } else {
    const std::string text = textAt(instrumentText, where + ".Instrument");
    instrument = parser.exchId2Instr(qn::ChinaInstrParser::getExchId(text));
    *written = text;
    if (!instrument.is_valid()) {
      QN_LOG_ERROR("parse Instrument:[" << text << "] in orders fail. " << where
                                        << ".Instrument: " << unreadableReason(text));
    }
  }
  return instrument;
}

// Whether the detail object of a market-data source or execution model is there; logs
// `missing` when it is not.
bool detailPresent(const Json::Value& detail, const char* missing) {
  if (!detail.isNull()) return true;
  QN_LOG_ERROR(missing);
  return false;
}

// The members every file-based market-data source shares; key is the detail object's path.
void readMarketDataFileConf(const Json::Value& detail, const std::string& key, MarketDataFileConf& conf) {
  conf.dataPath = textAt(detail["data_path"], key + ".data_path");
  conf.skipMissingFile = flagAt(detail["skip_missing_file"], key + ".skip_missing_file");
  conf.logMissingFile = flagAt(detail["log_missing_file"], key + ".log_missing_file");
  conf.filterInstrument = flagAt(detail["filter_instrument"], key + ".filter_instrument");
}

// Refuses a database or collection name that MongoDB would not accept, with a line naming the key.
bool checkDbName(const char* key, const std::string& name, bool isCollection) {
  std::string why;
  const bool valid = isCollection ? qn::QNMongoDB::validCollectionName(name, &why)
                                  : qn::QNMongoDB::validDatabaseName(name, &why);
  if (!valid) {
    QN_LOG_ERROR("reference_data.db." << key << " is not a valid " << (isCollection ? "collection" : "database")
                                      << " name (" << why << "): \"" << io_tools::mask_non_print(name) << "\"");
  }
  return valid;
}

}  // namespace

Config::Config()
    : startTime(),
      endTime(),
      parser(qn::date_t::today(0)),
      orderDelay(0),
      allOrderExecNone(true) {
  paramsWriter["indentation"] = "";
}

bool Config::init(const std::string& path) {
  try {
    Json::Value root;
    std::ifstream file(path);
    if (!file.is_open()) {
      const int err = errno;
      QN_LOG_ERROR("Parsing config file:" << path << " failed. The file cannot be opened: " << std::strerror(err));
      return false;
    }
    // A key given twice in one object is refused: the reader would keep the last one silently
    // (a second end_time would quietly change the window). Comments and the rest of what the
    // reader takes by default stay allowed.
    Json::CharReaderBuilder reader;
    reader["rejectDupKeys"] = true;
    std::string complaints;
    if (!Json::parseFromStream(reader, file, &root, &complaints)) {
      const bool duplicate = complaints.find("Duplicate key") != std::string::npos;
      QN_LOG_ERROR("Parsing config file:" << path << " failed. " << oneLine(complaints)
                                          << (duplicate ? "; a key may be given only once in an object" : ""));
      return false;
    }
    if (!root.isObject()) {
      QN_LOG_ERROR("Parsing config file:" << path << " failed. The file holds " << written(root)
                                          << ", not an object of keys ({\"reference_data\": ...})");
      return false;
    }
    // A misspelled key would fall back to its default and change the run without a word.
    if (reportUnknownKeys(root) > 0) return false;

    const Json::Value& referenceData = objectAt(root["reference_data"], "reference_data");
    if (referenceData.isNull()) {
      QN_LOG_ERROR("reference_data in config is error.");
      return false;
    }
    const std::string symbolFile = textAt(referenceData["symbol_file_path"], "reference_data.symbol_file_path");
    qn::getSymId2StrMap(symbolFile);
    qn::getStr2SymIdMap(symbolFile);
    const Json::Value& db = objectAt(referenceData["db"], "reference_data.db");
    dbUri = textAt(db["uri"], "reference_data.db.uri");
    dbName = textAt(db["dbName"], "reference_data.db.dbName");
    tradingCalendarCollection = textAt(db["tradingCalendar"], "reference_data.db.tradingCalendar");
    tradingSessionCollection = textAt(db["tradingSession"], "reference_data.db.tradingSession");
    productInfoCollection = textAt(db["productInfo"], "reference_data.db.productInfo");
    mainContractCollection = textAt(db["mainContract"], "reference_data.db.mainContract");
    if (!checkDbName("dbName", dbName, false) ||
        !checkDbName("tradingCalendar", tradingCalendarCollection, true) ||
        !checkDbName("tradingSession", tradingSessionCollection, true) ||
        !checkDbName("productInfo", productInfoCollection, true)) {
      return false;
    }

    orderDelay = static_cast<int32_t>(wholeAt(root["order_delay"], "order_delay", 0, INT32_LIMIT, ORDER_DELAY_TAKES));

    const std::string startText = textAt(root["start_time"], "start_time");
    const std::string endText = textAt(root["end_time"], "end_time");
    if (!readBound("start_time", root["start_time"], &startTime) || !readBound("end_time", root["end_time"], &endTime)) {
      return false;
    }
    warnIfNotExchangeTime(startTime);

    // A window that ends before it starts would replay nothing, and Init would then blame the
    // market data. An end given as a date covers that whole day.
    const bool startIsDate = startText.size() <= DATE_ONLY_MAX_LEN;
    const bool endIsDate = endText.size() <= DATE_ONLY_MAX_LEN;
    if (endIsDate ? int64_t(startTime.sec) >= int64_t(endTime.sec) + 86400 : endTime < startTime) {
      QN_LOG_ERROR("start_time " << startText << " is after end_time " << endText);
      return false;
    }

    parser.m_date = qn::date_t(startTime, qn::date_t::LOCAL);

    const Json::Value& instrumentList = root["instruments"];
    if (!instrumentList.isNull() && !instrumentList.isArray()) {
      refuse("instruments", instrumentList, "not an array", CODE_LIST_TAKES);
    }
    if (instrumentList.isArray()) {
      for (Json::ArrayIndex i = 0; i < instrumentList.size(); ++i) {
        const std::string text = textAt(instrumentList[i], "instruments[" + std::to_string(i) + "]");
        const qn::instrument_t instrument = parser.exchId2Instr(qn::ChinaInstrParser::getExchId(text));
        // An unreadable code would only surface later as a missing data file of no symbol.
        if (!instrument.is_valid()) {
          QN_LOG_ERROR("instruments[" << i << "]: cannot read the instrument " << text << ": "
                                      << unreadableReason(text));
          return false;
        }
        instruments.insert(instrument);
        codeTexts.emplace(instrument, text);
      }
    }

    const Json::Value& orders = root["orders"];
    if (!updateInstrumentsFromOrders(orders)) return false;
    if (instruments.empty()) {
      QN_LOG_ERROR("no instruments configured: list contract codes under \"instruments\", such as "
                   "[\"IF2101.CFFEX\"], or name them in orders");
    }
    // The main-contract table is read only for continuous instruments.
    for (const qn::instrument_t& instrument : instruments) {
      if (ActiveContractManager::isContinuous(instrument)) {
        if (!checkDbName("mainContract", mainContractCollection, true)) return false;
        break;
      }
    }

    activeContractManager = std::make_shared<ActiveContractManager>(
        dbUri, dbName, mainContractCollection, instruments, startTime, endTime);
    auto calendar =
        std::make_shared<TradingCalendar>(dbUri, dbName, tradingCalendarCollection, startTime, endTime);
    auto sessions = std::make_shared<TradingTimeManager::Sessions>(
        calendar, activeContractManager, dbUri, dbName, tradingSessionCollection, instruments,
        startTime, endTime);
    if (!sessions->sound()) return false;
    tradingTimeManager = std::make_shared<TradingTimeManager>(calendar, sessions);
    if (!checkReplayWindow(*calendar, *sessions)) return false;
    symbolStaticInfo = std::make_shared<SymbolStaticInfo>(dbUri, dbName, productInfoCollection,
                                                          instruments, startTime, endTime);

    updateStartAndEndTime(startIsDate, endIsDate);

    const Json::Value& report = objectAt(root["report"], "report");
    orderFile = textAt(report["order_file"], "report.order_file");
    fillFile = textAt(report["fill_file"], "report.fill_file");
    perfFile = textAt(report["perf_file"], "report.perf_file");

    if (!parseOrders(orders)) return false;
    if (!parseTopMarketDataConf(root)) return false;
    warnDaysMissingFromTheCalendar();
    if (!parseKlineConf(root)) return false;
    return parseTopOrderExecConf(root);
  } catch (const ConfigRefused&) {
    return false;  // its line is logged
  } catch (const std::exception& e) {
    // The text may come from the database client and quote the connection URI.
    QN_LOG_ERROR("Parsing config file:" << path << " failed." << withoutSecrets(e.what(), dbUri));
    return false;
  }
}

bool Config::readBound(const char* key, const Json::Value& value, qn::timeval_t* bound) {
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

void Config::warnIfNotExchangeTime(const qn::timeval_t& first) const {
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

std::string Config::userCode(const qn::instrument_t& instrument) const {
  const auto it = codeTexts.find(instrument);
  if (it != codeTexts.end()) return it->second;
  if (!instrument.is_valid()) return instrument.toString();
  const std::string code = qn::instr2ExchIdImpl(instrument, false, 4);
  if (code.empty() || marketWord(instrument.mkt)[0] == '\0') return instrument.toString();
  return code + "." + marketWord(instrument.mkt);
}

std::string Config::describe(const qn::instrument_t& instrument) const {
  return userCode(instrument) + " (" + instrument.toString() + ")";
}

bool Config::checkReplayWindow(const TradingCalendar& calendar,
                               const TradingTimeManager::Sessions& sessions) const {
  // A misnamed database or collection reads as an empty one: without these checks the run would
  // look like one over holidays, or one whose orders are all refused.
  const unsigned first = dayKey(qn::date_t(startTime, qn::date_t::LOCAL));
  const unsigned last = dayKey(qn::date_t(endTime, qn::date_t::LOCAL));
  const std::set<unsigned>& days = calendar.tradingDays();
  const auto begin = days.lower_bound(first);
  const auto end = days.upper_bound(last);
  if (begin == end) {
    QN_LOG_ERROR("no trading day from " << startTime.strftime("%Y-%m-%d") << " to " << endTime.strftime("%Y-%m-%d")
                                        << " in the trading calendar " << dbName << "." << tradingCalendarCollection);
    return false;
  }
  for (const qn::instrument_t& instrument : instruments) {
    if (!isFuturesMarket(instrument.mkt)) continue;
    bool found = false;
    for (auto day = begin; day != end && !found; ++day) {
      const qn::date_t date(static_cast<int>(*day), qn::date_t::LOCAL);
      found = sessions.getFuturesSessions(date, instrument) != nullptr;
    }
    if (!found) {
      QN_LOG_ERROR("no trading session of " << describe(instrument) << " from " << startTime.strftime("%Y-%m-%d")
                                           << " to " << endTime.strftime("%Y-%m-%d") << " in " << dbName << "."
                                           << tradingSessionCollection);
    }
  }
  return true;
}

namespace {

// A data file of the group for the day: the day file, or the day's member of the month's archive;
// "" when there is none.
std::string dataFileOf(const MarketDataConf& conf, uint32_t symbolId, const qn::date_t& day) {
  boost::system::error_code ec;
  if (conf.dataSource == MarketDataConf::DS_QN && conf.fileDetail) {
    const std::string path = dayFilePath(conf.fileDetail->dataPath, day, symbolId);
    return boost::filesystem::is_regular_file(path, ec) ? path : std::string();
  }
  if (conf.dataSource == MarketDataConf::DS_QNDATASOURCE && conf.dataSourceDetail) {
    const QNDataSourceFileDetailConf& detail = *conf.dataSourceDetail;
    const std::string path = archivePath(detail.dataPath, detail.tableName, day, symbolId);
    if (!boost::filesystem::is_regular_file(path, ec)) return std::string();
    const std::string member = archiveMember(detail.tableName, day);
    try {
      tar::tar_reader archive;
      if (!archive.open(path)) return std::string();
      archive.init();
      return archive.contains(member) ? path + " member " + member : std::string();
    } catch (const std::exception&) {
      return std::string();  // an archive that cannot be read is the reader's to report
    }
  }
  return std::string();
}

}  // namespace

void Config::warnDaysMissingFromTheCalendar() const {
  const qn::date_t last(endTime, qn::date_t::LOCAL);
  for (qn::date_t d(qn::date_t(startTime, qn::date_t::LOCAL).getMidnight(), qn::date_t::LOCAL);
       dayKey(d) <= dayKey(last); d = d.nextDay()) {
    if (d.wday == 0 || d.wday == 6 || tradingTimeManager->isTradingDay(d)) continue;
    for (const auto& group : marketDataGroups) {
      const std::string file = dataFileOf(*group.second.first, group.first, d);
      if (file.empty()) continue;
      QN_LOG_ERROR("no trading day " << d.strftime("%Y-%m-%d") << " in the trading calendar " << dbName << "."
                                     << tradingCalendarCollection << ", but a data file exists for it: " << file
                                     << "; that day's data is not replayed (add the day to the calendar if the "
                                        "exchanges traded on it)");
      break;
    }
  }
}

bool Config::updateInstrumentsFromOrders(const Json::Value& orders) {
  if (orders.isNull()) return true;
  if (!orders.isArray()) {
    QN_LOG_ERROR("invalid orders node");
    return false;
  }
  for (Json::ArrayIndex i = 0; i < orders.size(); ++i) {
    std::string written;
    const qn::instrument_t instrument =
        orderInstrument(parser, orders[i], "orders[" + std::to_string(i) + "]", &written);
    if (!instrument.is_valid()) return false;
    instruments.insert(instrument);
    codeTexts.emplace(instrument, written);
  }
  return true;
}

void Config::updateStartAndEndTime(bool startIsDate, bool endIsDate) {
  if (!startIsDate && !endIsDate) return;
  const qn::date_t startDate(startTime, qn::date_t::LOCAL);
  const qn::date_t endDate(endTime, qn::date_t::LOCAL);
  for (const qn::instrument_t& instrument : instruments) {
    if (startIsDate) {
      qn::timeval_t t = tradingTimeManager->getTradingTime(startDate, instrument, MT_BEFORE_OPEN);
      if (t != qn::timeval_t::earliest && t < startTime) startTime = t;
    }
    if (endIsDate) {
      qn::timeval_t t = tradingTimeManager->getTradingTime(endDate, instrument, MT_AFTER_CLOSE);
      if (t != qn::timeval_t::earliest && endTime < t) endTime = t;
    }
  }
  QN_LOG_INFO("update the final startTime:" << startTime.strftime(TIME_FORMAT)
                                            << ", endTime:" << endTime.strftime(TIME_FORMAT));
}

bool Config::parseOrders(const Json::Value& orders) {
  if (orders.isNull()) return true;
  if (!orders.isArray()) {
    QN_LOG_ERROR("invalid orders node");
    return false;
  }
  for (Json::ArrayIndex i = 0; i < orders.size(); ++i) {
    const std::string where = "orders[" + std::to_string(i) + "]";
    const Json::Value& order = objectAt(orders[i], where);
    const std::string sendTimeText = textAt(order["SendTime"], where + ".SendTime");
    qn::timeval_t sendTime;
    try {
      sendTime = qn::timeval_t::make_time(sendTimeText);
    } catch (const std::exception&) {
      QN_LOG_ERROR("parse SendTime in orders fail." << sendTimeText);
      return false;
    }
    const bool fixedTime = sendTimeText.find('-') != std::string::npos;
    if (fixedTime && (sendTime < startTime || endTime < sendTime)) {
      QN_LOG_ERROR("the order time " << sendTime.strftime(TIME_FORMAT)
                                     << " is earlier than the start_time or late than the end_time.");
      return false;
    }

    std::string written;
    const qn::instrument_t instrument = orderInstrument(parser, order, where, &written);
    if (!instrument.is_valid()) return false;

    const unsigned side = static_cast<unsigned>(wholeAt(order["Side"], where + ".Side", 0, 1, SIDE_TAKES));
    const int32_t qty =
        static_cast<int32_t>(wholeAt(order["OrderQty"], where + ".OrderQty", 1, INT32_LIMIT, ORDER_QTY_TAKES));
    const double price = numberAt(order["Price"], where + ".Price", 0.0, std::numeric_limits<double>::max(),
                                  PRICE_TAKES);
    const Json::Value& tifValue = order["TimeInForce"];
    const int64_t tif = wholeAt(tifValue, where + ".TimeInForce", 0, INT32_LIMIT, TIME_IN_FORCE_TAKES);
    if (tif != TIF_DAY && tif != TIF_IMMEDIATE_OR_CANCEL) {
      refuse(where + ".TimeInForce", tifValue, tifValue.isNull() ? "missing" : "not one of these", TIME_IN_FORCE_TAKES);
    }
    const int openClose = static_cast<int>(wholeAt(order["OpenClose"], where + ".OpenClose", 0, 3, OPEN_CLOSE_TAKES));
    const std::string strategyType = textAt(order["StrategyType"], where + ".StrategyType");

    auto msg = std::make_shared<FileOrderMsg>();
    msg->hdr = qn::message_hdr_t(0, instrument.sym, qn::msg_oms_order_new::kMType, sendTime,
                                 sizeof(qn::msg_oms_order_new), 0);
    qn::msg_oms_order_new& body = msg->body;
    body.instr = instrument;
    body.dest = instrument.mkt;
    body.px = price;
    body.size = qty;
    body.dir = static_cast<qn::dir_t>(side);
    body.tif = static_cast<qn::tif_t>(tif);
    body.oflags = OPEN_CLOSE_FLAGS[openClose];
    copyTextField(body.algo_type, strategyType);
    if (!strategyType.empty()) {
      copyTextField(body.algo_args, Json::writeString(paramsWriter, order["StrategyParams"]));
    }

    writtenOrders[msg.get()] = "orders[" + std::to_string(i) + "] (" + written + " at " + sendTimeText + ")";
    if (fixedTime) {
      fixedTimeOrders.push_back(std::move(msg));
    } else {
      repeatedTimeOrders[instrument].push_back(std::move(msg));
    }
  }
  return true;
}

std::shared_ptr<MarketDataConf> Config::parseMarketDataConf(const Json::Value& obj, const std::string& key) {
  if (!obj.isObject()) return nullptr;
  auto conf = std::make_shared<MarketDataConf>();
  conf->key = key;
  const std::string source = textAt(obj["data_source"], key + ".data_source");
  bool ok;
  if (source == "qn") {
    ok = parseQNMarketDataDetail(obj["qn"], conf);
  } else if (source == "qndatasource") {
    ok = parseQNDataSourceMarketDataDetail(obj["qndatasource"], conf);
  } else if (source == "client_parquet") {
    ok = parseCliParquetDataDetail(obj["client_parquet"], conf);
  } else {
    QN_LOG_ERROR("data_source in marketdata not valid. " << source);
    return nullptr;
  }
  return ok ? conf : nullptr;
}

bool Config::parseQNMarketDataDetail(const Json::Value& detail,
                                     const std::shared_ptr<MarketDataConf>& conf) {
  conf->dataSource = MarketDataConf::DS_QN;
  if (!detailPresent(detail, "market data detail has no config")) return false;
  auto fileDetail = std::make_shared<QNDataFileDetailConf>();
  readMarketDataFileConf(objectAt(detail, conf->key + ".qn"), conf->key + ".qn", *fileDetail);
  conf->fileDetail = std::move(fileDetail);
  return true;
}

bool Config::parseQNDataSourceMarketDataDetail(const Json::Value& detail,
                                               const std::shared_ptr<MarketDataConf>& conf) {
  conf->dataSource = MarketDataConf::DS_QNDATASOURCE;
  if (!detailPresent(detail, "datasource market data detail has no config")) return false;
  auto sourceDetail = std::make_shared<QNDataSourceFileDetailConf>();
  const std::string key = conf->key + ".qndatasource";
  sourceDetail->tableName = textAt(objectAt(detail, key)["table_name"], key + ".table_name");
  if (sourceDetail->tableName.empty()) {
    QN_LOG_ERROR("table_name in datasource file detail conf must not empty");
    return false;
  }
  readMarketDataFileConf(detail, key, *sourceDetail);
  conf->dataSourceDetail = std::move(sourceDetail);
  return true;
}

bool Config::parseCliParquetDataDetail(const Json::Value& detail,
                                       const std::shared_ptr<MarketDataConf>& conf) {
  conf->dataSource = MarketDataConf::DS_CLIENT_PARQUET;
  if (!detailPresent(detail, "client parquet market data detail has no config")) return false;
  auto parquetDetail = std::make_shared<CliParquetDataFileConf>();
  readMarketDataFileConf(objectAt(detail, conf->key + ".client_parquet"), conf->key + ".client_parquet",
                         *parquetDetail);
  conf->parquetDetail = std::move(parquetDetail);
  return true;
}

bool Config::parseTopMarketDataConf(const Json::Value& root) {
  const std::shared_ptr<MarketDataConf> defaultConf = parseMarketDataConf(root["marketdata"], "marketdata");

  std::map<qn::instrument_t, std::shared_ptr<MarketDataConf>> assigned;
  const Json::Value& instrMap = root["marketdata_instr_map"];
  if (instrMap.isObject()) {
    for (const std::string& key : instrMap.getMemberNames()) {
      if (key == "marketdata") continue;
      const std::shared_ptr<MarketDataConf> conf = parseMarketDataConf(root[key], key);
      const Json::Value& list = instrMap[key];
      if (!list.isNull() && !list.isArray()) {
        refuse("marketdata_instr_map." + key, list, "not an array", CODE_LIST_TAKES);
      }
      for (Json::ArrayIndex i = 0; list.isArray() && i < list.size(); ++i) {
        const std::string text =
            textAt(list[i], "marketdata_instr_map." + key + "[" + std::to_string(i) + "]");
        const qn::instrument_t instrument =
            parser.exchId2Instr(qn::ChinaInstrParser::getExchId(text));
        if (!instrument.is_valid()) {
          QN_LOG_ERROR("Invalid instrument in marketdata config: " << text << " (marketdata_instr_map." << key
                                                                   << "): " << unreadableReason(text));
          return false;
        }
        if (!assigned.emplace(instrument, conf).second) {
          QN_LOG_ERROR("instrument listed more than once in marketdata_instr_map: " << text);
          return false;
        }
      }
    }
  }

  for (const qn::instrument_t& instrument : instruments) {
    auto it = assigned.find(instrument);
    const std::shared_ptr<MarketDataConf>& conf = it != assigned.end() ? it->second : defaultConf;
    if (!conf) {
      QN_LOG_ERROR("the marketdata config is invalid." << instrument.toString() << " (" << userCode(instrument) << ")");
      return false;
    }
    auto group = marketDataGroups.find(instrument.sym);
    if (group == marketDataGroups.end()) {
      marketDataGroups.emplace(instrument.sym, MarketDataGroup(conf, {instrument}));
    } else if (group->second.first == conf) {
      group->second.second.insert(instrument);
    } else {
      QN_LOG_ERROR("different instrument with the same symid has the different marketdata config, "
                   "it is not allowed. "
                   << instrument.toString() << ", " << group->second.first->dataSource << " ("
                   << userCode(instrument) << ")");
      return false;
    }
  }

  // A run without instruments still reads the default source, under the unknown symbol.
  if (instruments.empty() && defaultConf) {
    marketDataGroups.emplace(qn::SYM_UNKNOWN,
                             MarketDataGroup(defaultConf, {qn::instrument_t::unknown()}));
  }
  return true;
}

bool Config::parseKlineConf(const Json::Value& root) {
  const Json::Value& kline = objectAt(root["kline"], "kline");
  if (kline.isNull()) return true;
  for (const std::string& name : kline.getMemberNames()) {
    // std::stoi throws "stoi" for a name that is no number; init reports it after this line.
    const size_t first = name.find_first_not_of(" \t\n\v\f\r");
    if (first == std::string::npos || (!std::isdigit(static_cast<unsigned char>(name[first])) &&
                                       name[first] != '-' && name[first] != '+')) {
      QN_LOG_ERROR("kline key \"" << io_tools::mask_non_print(name)
                                  << "\" is not a bar period: write whole minutes, \"1\" to \"240\"");
    }
    const int minutes = std::stoi(name);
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
      const qn::instrument_t instrument = parser.exchId2Instr(qn::ChinaInstrParser::getExchId(text));
      if (!instrument.is_valid()) {
        QN_LOG_ERROR("Invalid instrument in kline config: " << text << " (kline." << name
                                                             << "): " << unreadableReason(text));
        return false;
      }
      // Bars are built only from the data read for the run's instruments.
      if (instruments.count(instrument) == 0) {
        QN_LOG_ERROR("kline." << name << " names " << text
                              << ", which is not in instruments: no market data is read for it and no bar of it is "
                                 "built; add \""
                              << text << "\" to instruments");
      }
      // Listed twice (or under two keys of the same period, "1" and "01"): one stream, or every
      // bar would be delivered twice.
      const std::pair<qn::instrument_t, uint32_t> conf(instrument, static_cast<uint32_t>(seconds));
      if (std::find(klineConfs.begin(), klineConfs.end(), conf) != klineConfs.end()) {
        QN_LOG_ERROR("Duplicate instrument in kline config: " << text << " under period " << name
                     << "; its bars are built once");
        continue;
      }
      klineConfs.push_back(conf);
    }
  }
  return true;
}

std::shared_ptr<OrderExecConf> Config::parseOrderExecConf(const Json::Value& obj, const std::string& key) {
  if (!obj.isObject()) return nullptr;
  auto conf = std::make_shared<OrderExecConf>();
  conf->key = key;
  const std::string type = textAt(obj["type"], key + ".type");
  bool ok;
  if (type == "none") {
    conf->execType = OrderExecConf::EXEC_NONE;
    ok = true;
  } else if (type == "direct") {
    ok = parseNoMatchOrderExecDetail(obj["direct"], conf);
  } else if (type == "tick_match") {
    ok = parseTickMatchOrderExecDetail(obj["tick_match"], conf);
  } else if (type == "snapshot_match") {
    ok = parseSnapshotMatchOrderExecDetail(obj["snapshot_match"], conf);
  } else {
    QN_LOG_ERROR("order exec type " << type << " not valid. "
                 << "valid types: none, direct, snapshot_match, tick_match");
    return nullptr;
  }
  return ok ? conf : nullptr;
}

bool Config::parseNoMatchOrderExecDetail(const Json::Value& detail,
                                         const std::shared_ptr<OrderExecConf>& conf) {
  conf->execType = OrderExecConf::EXEC_DIRECT;
  if (!detailPresent(detail, "order exec - direct detail has no config")) return false;
  auto noMatching = std::make_shared<OrderExecNoMatchingConf>();
  const std::string key = conf->key + ".direct";
  noMatching->executionProbability =
      numberAt(objectAt(detail, key)["execution_probability"], key + ".execution_probability", 0.0, 100.0,
               PROBABILITY_TAKES);
  conf->noMatchingConf = std::move(noMatching);
  return true;
}

bool Config::parseTickMatchOrderExecDetail(const Json::Value& detail,
                                           const std::shared_ptr<OrderExecConf>& conf) {
  conf->execType = OrderExecConf::EXEC_TICK_MATCH;
  if (!detailPresent(detail, "order exec - tick_match detail has no config")) return false;
  auto tickMatching = std::make_shared<OrderExecTickMatchingConf>();
  const std::string key = conf->key + ".tick_match";
  tickMatching->orderbookInfluence =
      flagAt(objectAt(detail, key)["orderbook_influence"], key + ".orderbook_influence");
  conf->tickMatchingConf = std::move(tickMatching);
  return true;
}

bool Config::parseSnapshotMatchOrderExecDetail(const Json::Value& detail,
                                               const std::shared_ptr<OrderExecConf>& conf) {
  conf->execType = OrderExecConf::EXEC_SNAPSHOT_MATCH;
  if (!detailPresent(detail, "order exec - snapshot_match detail has no config")) return false;
  objectAt(detail, conf->key + ".snapshot_match");
  conf->snapshotMatchingConf = std::make_shared<OrderExecSnapshotMatchingConf>();
  return true;
}

bool Config::modelHasItsData(const OrderExecConf& conf, const qn::instrument_t& instrument) const {
  // The tick matcher rebuilds its book from the order-by-order flow that only the Shanghai and
  // Shenzhen stock exchanges record; elsewhere its orders would rest all day and expire.
  if (conf.execType != OrderExecConf::EXEC_TICK_MATCH) return true;
  if (instrument.mkt == qn::MKT_SHSE || instrument.mkt == qn::MKT_SZSE) return true;
  QN_LOG_ERROR(conf.key << ".type tick_match cannot fill " << userCode(instrument)
                        << ": it reads the tick-by-tick order flow of SSE and SZSE, which " << marketWord(instrument.mkt)
                        << " does not have; use snapshot_match or direct for it (exec_instr_map assigns a model "
                           "per instrument)");
  return false;
}

bool Config::parseTopOrderExecConf(const Json::Value& root) {
  const std::shared_ptr<OrderExecConf> defaultConf = parseOrderExecConf(root["orderexec"], "orderexec");

  std::map<qn::instrument_t, std::shared_ptr<OrderExecConf>> assigned;
  const Json::Value& instrMap = root["exec_instr_map"];
  if (instrMap.isObject()) {
    for (const std::string& key : instrMap.getMemberNames()) {
      if (key == "orderexec") continue;
      const std::shared_ptr<OrderExecConf> conf = parseOrderExecConf(root[key], key);
      const Json::Value& list = instrMap[key];
      if (!list.isNull() && !list.isArray()) {
        refuse("exec_instr_map." + key, list, "not an array", CODE_LIST_TAKES);
      }
      for (Json::ArrayIndex i = 0; list.isArray() && i < list.size(); ++i) {
        const std::string text = textAt(list[i], "exec_instr_map." + key + "[" + std::to_string(i) + "]");
        const qn::instrument_t instrument =
            parser.exchId2Instr(qn::ChinaInstrParser::getExchId(text));
        if (!instrument.is_valid()) {
          // Kept as before (it can match no instrument of the run), but no longer silently.
          QN_LOG_ERROR("exec_instr_map." << key << ": cannot read the instrument " << text << ": "
                                         << unreadableReason(text));
        }
        if (!assigned.emplace(instrument, conf).second) {
          QN_LOG_ERROR(text << " specifies multiple order execution type");
          return false;
        }
      }
    }
  }

  for (const qn::instrument_t& instrument : instruments) {
    auto it = assigned.find(instrument);
    const std::shared_ptr<OrderExecConf>& conf = it != assigned.end() ? it->second : defaultConf;
    if (!conf) {
      QN_LOG_ERROR("the order execution config is invalid. " << instrument.toString() << " (" << userCode(instrument)
                                                               << ")");
      return false;
    }
    if (!modelHasItsData(*conf, instrument)) return false;
    if (conf->execType != OrderExecConf::EXEC_NONE) allOrderExecNone = false;
    orderExecConfs[instrument] = conf;
  }
  return true;
}

}  // namespace backtest
}  // namespace qn
