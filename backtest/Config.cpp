#include "backtest/Config.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <string>

#include "QNBasic/QNCStrArray.h"
#include "QNBasic/QNDate.h"
#include "QNBasic/QNEnums.h"
#include "QNBasic/QNLog.h"
#include "QNBasic/QNSymbol.h"
#include "backtest/ActiveContractManager.h"
#include "backtest/ConfigKeys.h"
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
    const std::string symbol = order["Symbol"].asString();
    const std::string exchange = order["SecurityExchange"].asString();
    instrument = parser.exchId2Instr(qn::ChinaInstrParser::getExchId(symbol, exchange));
    *written = symbol + "." + exchange;
    if (!instrument.is_valid()) {
      QN_LOG_ERROR("parse Instrument:[" << symbol << "." << exchange << "] in orders fail. " << where
                                        << ".Symbol/SecurityExchange: " << unreadableReason(symbol, exchange));
    }
  } else {
    const std::string text = instrumentText.asString();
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

// The members every file-based market-data source shares.
void readMarketDataFileConf(const Json::Value& detail, MarketDataFileConf& conf) {
  conf.dataPath = detail["data_path"].asString();
  conf.skipMissingFile = detail["skip_missing_file"].asBool();
  conf.logMissingFile = detail["log_missing_file"].asBool();
  conf.filterInstrument = detail["filter_instrument"].asBool();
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
    file >> root;
    // Misspelled keys would fall back to their defaults without a word; the run goes on.
    warnUnknownKeys(root);

    const Json::Value& referenceData = root["reference_data"];
    if (referenceData.isNull()) {
      QN_LOG_ERROR("reference_data in config is error.");
      return false;
    }
    const std::string symbolFile = referenceData["symbol_file_path"].asString();
    qn::getSymId2StrMap(symbolFile);
    qn::getStr2SymIdMap(symbolFile);
    const Json::Value& db = referenceData["db"];
    dbUri = db["uri"].asString();
    dbName = db["dbName"].asString();
    tradingCalendarCollection = db["tradingCalendar"].asString();
    tradingSessionCollection = db["tradingSession"].asString();
    productInfoCollection = db["productInfo"].asString();
    mainContractCollection = db["mainContract"].asString();
    if (!checkDbName("dbName", dbName, false) ||
        !checkDbName("tradingCalendar", tradingCalendarCollection, true) ||
        !checkDbName("tradingSession", tradingSessionCollection, true) ||
        !checkDbName("productInfo", productInfoCollection, true)) {
      return false;
    }

    orderDelay = root["order_delay"].asInt();

    const std::string startText = root["start_time"].asString();
    const std::string endText = root["end_time"].asString();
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
    if (instrumentList.isArray()) {
      for (Json::ArrayIndex i = 0; i < instrumentList.size(); ++i) {
        const std::string text = instrumentList[i].asString();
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
    tradingTimeManager = std::make_shared<TradingTimeManager>(calendar, sessions);
    if (!checkReplayWindow(*calendar, *sessions)) return false;
    symbolStaticInfo = std::make_shared<SymbolStaticInfo>(dbUri, dbName, productInfoCollection,
                                                          instruments, startTime, endTime);

    updateStartAndEndTime(startIsDate, endIsDate);

    const Json::Value& report = root["report"];
    orderFile = report["order_file"].asString();
    fillFile = report["fill_file"].asString();
    perfFile = report["perf_file"].asString();

    if (!parseOrders(orders)) return false;
    if (!parseTopMarketDataConf(root)) return false;
    if (!parseKlineConf(root)) return false;
    return parseTopOrderExecConf(root);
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
  const std::string text = value.asString();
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
    const Json::Value& order = orders[i];
    const std::string sendTimeText = order["SendTime"].asString();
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
    const qn::instrument_t instrument = orderInstrument(parser, order, "orders[" + std::to_string(i) + "]", &written);
    if (!instrument.is_valid()) return false;

    const unsigned side = order["Side"].asUInt();
    if (side > 1) {
      QN_LOG_ERROR("parse Side in orders fail." << side);
      return false;
    }
    // Above 2147483647 the quantity reads as negative and is refused like 0.
    const int32_t qty = static_cast<int32_t>(order["OrderQty"].asUInt());
    if (qty <= 0) {
      QN_LOG_ERROR("parse OrderQty in orders fail." << qty);
      return false;
    }
    const double price = order["Price"].asDouble();
    if (price < 0) {
      QN_LOG_ERROR("unexpected Price field in orders. " << price);
      return false;
    }
    const int tif = order["TimeInForce"].asInt();
    if (tif != TIF_DAY && tif != TIF_IMMEDIATE_OR_CANCEL) {
      QN_LOG_ERROR("parse TimeInForce in orders fail. " << tif);
      return false;
    }
    const int openClose = order["OpenClose"].asInt();
    if (openClose < 0 || openClose > 3) {
      QN_LOG_ERROR("parse OpenClose in order fail. " << openClose);
      return false;
    }
    const std::string strategyType = order["StrategyType"].asString();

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

std::shared_ptr<MarketDataConf> Config::parseMarketDataConf(const Json::Value& obj) {
  if (!obj.isObject()) return nullptr;
  auto conf = std::make_shared<MarketDataConf>();
  const std::string source = obj["data_source"].asString();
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
  readMarketDataFileConf(detail, *fileDetail);
  conf->fileDetail = std::move(fileDetail);
  return true;
}

bool Config::parseQNDataSourceMarketDataDetail(const Json::Value& detail,
                                               const std::shared_ptr<MarketDataConf>& conf) {
  conf->dataSource = MarketDataConf::DS_QNDATASOURCE;
  if (!detailPresent(detail, "datasource market data detail has no config")) return false;
  auto sourceDetail = std::make_shared<QNDataSourceFileDetailConf>();
  sourceDetail->tableName = detail["table_name"].asString();
  if (sourceDetail->tableName.empty()) {
    QN_LOG_ERROR("table_name in datasource file detail conf must not empty");
    return false;
  }
  readMarketDataFileConf(detail, *sourceDetail);
  conf->dataSourceDetail = std::move(sourceDetail);
  return true;
}

bool Config::parseCliParquetDataDetail(const Json::Value& detail,
                                       const std::shared_ptr<MarketDataConf>& conf) {
  conf->dataSource = MarketDataConf::DS_CLIENT_PARQUET;
  if (!detailPresent(detail, "client parquet market data detail has no config")) return false;
  auto parquetDetail = std::make_shared<CliParquetDataFileConf>();
  readMarketDataFileConf(detail, *parquetDetail);
  conf->parquetDetail = std::move(parquetDetail);
  return true;
}

bool Config::parseTopMarketDataConf(const Json::Value& root) {
  const std::shared_ptr<MarketDataConf> defaultConf = parseMarketDataConf(root["marketdata"]);

  std::map<qn::instrument_t, std::shared_ptr<MarketDataConf>> assigned;
  const Json::Value& instrMap = root["marketdata_instr_map"];
  if (instrMap.isObject()) {
    for (const std::string& key : instrMap.getMemberNames()) {
      if (key == "marketdata") continue;
      const std::shared_ptr<MarketDataConf> conf = parseMarketDataConf(root[key]);
      for (const Json::Value& element : instrMap[key]) {
        const std::string text = element.asString();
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
  const Json::Value& kline = root["kline"];
  if (!kline.isObject()) return true;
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
    if (!list.isArray() && !list.isObject()) continue;
    for (const Json::Value& element : list) {
      const std::string text = element.asString();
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

std::shared_ptr<OrderExecConf> Config::parseOrderExecConf(const Json::Value& obj) {
  if (!obj.isObject()) return nullptr;
  auto conf = std::make_shared<OrderExecConf>();
  const std::string type = obj["type"].asString();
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
  noMatching->executionProbability = detail["execution_probability"].asDouble();
  conf->noMatchingConf = std::move(noMatching);
  return true;
}

bool Config::parseTickMatchOrderExecDetail(const Json::Value& detail,
                                           const std::shared_ptr<OrderExecConf>& conf) {
  conf->execType = OrderExecConf::EXEC_TICK_MATCH;
  if (!detailPresent(detail, "order exec - tick_match detail has no config")) return false;
  auto tickMatching = std::make_shared<OrderExecTickMatchingConf>();
  tickMatching->orderbookInfluence = detail["orderbook_influence"].asBool();
  conf->tickMatchingConf = std::move(tickMatching);
  return true;
}

bool Config::parseSnapshotMatchOrderExecDetail(const Json::Value& detail,
                                               const std::shared_ptr<OrderExecConf>& conf) {
  conf->execType = OrderExecConf::EXEC_SNAPSHOT_MATCH;
  if (!detailPresent(detail, "order exec - snapshot_match detail has no config")) return false;
  conf->snapshotMatchingConf = std::make_shared<OrderExecSnapshotMatchingConf>();
  return true;
}

bool Config::parseTopOrderExecConf(const Json::Value& root) {
  const std::shared_ptr<OrderExecConf> defaultConf = parseOrderExecConf(root["orderexec"]);

  std::map<qn::instrument_t, std::shared_ptr<OrderExecConf>> assigned;
  const Json::Value& instrMap = root["exec_instr_map"];
  if (instrMap.isObject()) {
    for (const std::string& key : instrMap.getMemberNames()) {
      if (key == "orderexec") continue;
      const std::shared_ptr<OrderExecConf> conf = parseOrderExecConf(root[key]);
      for (const Json::Value& element : instrMap[key]) {
        const std::string text = element.asString();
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
    // A negative share would make the direct model fill nothing, silently.
    if (conf->noMatchingConf && conf->noMatchingConf->executionProbability < 0) {
      QN_LOG_ERROR("execution_probability must not be negative: "
                   << conf->noMatchingConf->executionProbability << " for " << describe(instrument));
      return false;
    }
    if (conf->execType != OrderExecConf::EXEC_NONE) allOrderExecNone = false;
    orderExecConfs[instrument] = conf;
  }
  return true;
}

}  // namespace backtest
}  // namespace qn
