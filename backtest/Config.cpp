/*
 * Reads one JSON run file into the Config and builds the run's shared reference-data holders from
 * it. init reads the file whole, parses it strictly and refuses unknown keys. It then reads the
 * sections in dependency order: reference data, window and instruments, order instruments, then
 * the contract manager, calendar, sessions and time manager, and only then the window widening,
 * orders, market-data groups, bars and execution models. The order matters because the holders
 * take the complete instrument set, orders take the final window, and the last warnings read state
 * that earlier steps filled. A ConfigRefused is a failure already logged; any other exception is
 * logged with the database URI masked.
 */
#include "backtest/Config.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/filesystem.hpp>

#include "QNBasic/QNDate.h"
#include "QNBasic/QNLog.h"
#include "backtest/ConfigChecks.h"
#include "backtest/ConfigCodes.h"
#include "backtest/ConfigKeys.h"
#include "backtest/ConfigReferenceData.h"
#include "backtest/ConfigReport.h"
#include "backtest/ConfigTopLevel.h"
#include "backtest/QNSymbolDFStreamGzReader.h"
#include "backtest/QNSymbolDFStreamTarReader.h"
#include "backtest/TradingCalendar.h"
#include "backtest/TradingSession.h"

namespace qn {
namespace backtest {

namespace {

// Used only by the log line that reports the final window.
const char* const TIME_FORMAT = "%Y-%m-%d %H:%M:%S";

// The reader's first complaint ("* Line 5, Column 3\n  Duplicate key: 'end_time'\n") on one
// line. The reader stops at its first complaint; a later one only says that the text after the
// place it stopped at was not read ("Extra non-whitespace after JSON value").
std::string oneLine(const std::string& errors) {
  std::string text;
  std::istringstream lines(errors);
  std::string line;
  while (std::getline(lines, line)) {
    const bool entry = line.compare(0, 2, "* ") == 0;  // each complaint opens with its place
    const size_t first = line.find_first_not_of(" *");
    if (first == std::string::npos) continue;
    if (entry && !text.empty()) break;
    if (!text.empty()) text += ": ";
    text += line.substr(first);
  }
  return text;
}

// The text with every occurrence of the URI masked.
std::string withoutSecrets(std::string text, const std::string& uri) {
  // An empty URI would match at every position of the text.
  if (uri.empty()) return text;
  const std::string masked = maskUriUserInfo(uri);
  for (size_t pos = text.find(uri); pos != std::string::npos;
       pos = text.find(uri, pos + masked.size())) {
    text.replace(pos, uri.size(), masked);
  }
  return text;
}

}  // namespace

// allOrderExecNone starts true and is cleared only by parseTopOrderExecConf, so a run without
// instruments keeps it.
Config::Config() : startTime(), endTime(), parser(qn::date_t::today(0)), orderDelay(0), allOrderExecNone(true) {
  // An empty indentation makes the writer put each order's parameters on one line.
  paramsWriter["indentation"] = "";
}

bool Config::init(const std::string& path) {
  try {
    Json::Value root;
    std::ifstream file(path);
    if (!file.is_open()) {
      // errno is read at once, before the logging can overwrite it.
      const int err = errno;
      QN_LOG_ERROR("Parsing config file:" << path << " failed. The file cannot be opened: " << std::strerror(err));
      return false;
    }
    // Read whole first: a directory opens, but its read fails, and the reader would take that
    // for an empty file.
    std::ostringstream text;
    // Cleared so that a failed read which sets no errno is reported as "read error" and not with
    // an older error.
    errno = 0;
    char buffer[1 << 14];
    while (file.read(buffer, sizeof buffer) || file.gcount() > 0) text.write(buffer, file.gcount());
    // bad() and not fail(): reaching the end of the file sets failbit, which is the normal way out
    // of the loop.
    if (file.bad()) {
      const int err = errno;
      QN_LOG_ERROR("Parsing config file:" << path << " failed. The file cannot be opened: "
                                          << (err != 0 ? std::strerror(err) : "read error"));
      return false;
    }
    std::istringstream content(text.str());
    // A key given twice in one object is refused: the reader would keep the last one silently
    // (a second end_time would quietly change the window). Comments and the rest of what the
    // reader takes by default stay allowed.
    Json::CharReaderBuilder reader;
    reader["rejectDupKeys"] = true;
    // Text after the object (a second object pasted below, a stray brace) is refused too: the
    // reader would otherwise stop at the first object and leave the rest unread.
    reader["failIfExtra"] = true;
    std::string complaints;
    if (!Json::parseFromStream(reader, content, &root, &complaints)) {
      // The duplicate-key complaint gets an extra hint; every other parse failure logs only the
      // reader's first complaint.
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

    ReferenceDataConf reference;
    const bool referenceRead = readReferenceData(root["reference_data"], &reference);
    // These fields are taken before the check; dbUri set here is what the exception handler masks
    // in later error text.
    dbUri = reference.uri;
    dbName = reference.dbName;
    tradingCalendarCollection = reference.tradingCalendar;
    tradingSessionCollection = reference.tradingSession;
    productInfoCollection = reference.productInfo;
    mainContractCollection = reference.mainContract;
    if (!referenceRead) return false;

    TopLevelConf top;
    if (!readTopLevel(root, parser, &top)) return false;
    orderDelay = top.orderDelay;
    startTime = top.startTime;
    endTime = top.endTime;
    // emplace keeps the first text written for an instrument, so a later repeat does not change
    // how it is named.
    for (const auto& listed : top.instruments) {
      instruments.insert(listed.first);
      codeTexts.emplace(listed.first, listed.second);
    }

    const Json::Value& orders = root["orders"];
    // Order instruments join the set here, before the holders below are built from it.
    if (!updateInstrumentsFromOrders(orders)) return false;
    warnNoInstruments(instruments);
    if (!mainContractNamed(instruments, mainContractCollection)) return false;

    // The contract manager and calendar are built first because the sessions take both; the time
    // manager is built only once the sessions are sound.
    activeContractManager = std::make_shared<ActiveContractManager>(
        dbUri, dbName, mainContractCollection, instruments, startTime, endTime);
    auto calendar =
        std::make_shared<TradingCalendar>(dbUri, dbName, tradingCalendarCollection, startTime, endTime);
    auto sessions = std::make_shared<TradingTimeManager::Sessions>(
        calendar, activeContractManager, dbUri, dbName, tradingSessionCollection, instruments,
        startTime, endTime);
    if (!sessions->sound()) return false;
    tradingTimeManager = std::make_shared<TradingTimeManager>(calendar, sessions);
    // Needs both the calendar and the sessions, so it runs after they are built. Only a window
    // without any trading day stops init here.
    if (!checkReplayWindow(*calendar, *sessions)) return false;
    symbolStaticInfo = std::make_shared<SymbolStaticInfo>(dbUri, dbName, productInfoCollection,
                                                          instruments, startTime, endTime);

    // Needs tradingTimeManager. The holders above were built with the window as written.
    updateStartAndEndTime(top.startIsDate, top.endIsDate);

    const ReportConf report = readReport(root["report"]);
    orderFile = report.orderFile;
    fillFile = report.fillFile;
    perfFile = report.perfFile;

    // Orders are read only now, because readOrder takes the final startTime and endTime.
    if (!parseOrders(orders)) return false;
    if (!parseTopMarketDataConf(root)) return false;
    // Reads marketDataGroups and the time manager, so it must follow parseTopMarketDataConf.
    warnDaysMissingFromTheCalendar();
    if (!parseKlineConf(root)) return false;
    if (!parseTopOrderExecConf(root)) return false;
    // Must follow parseTopOrderExecConf, which clears allOrderExecNone.
    warnOrdersWithoutExecution();
    return true;
  } catch (const ConfigRefused&) {
    return false;  // its line is logged
  } catch (const std::exception& e) {
    // The text may come from the database client and quote the connection URI.
    QN_LOG_ERROR("Parsing config file:" << path << " failed." << withoutSecrets(e.what(), dbUri));
    return false;
  }
}

void Config::warnOrdersWithoutExecution() const {
  if (!allOrderExecNone) return;
  // Counts fixed orders plus every per-instrument repeated list. Example: 2 fixed orders and
  // repeated lists of 3 and 1 give "6 configured orders are not sent".
  size_t count = fixedTimeOrders.size();
  for (const auto& entry : repeatedTimeOrders) count += entry.second.size();
  if (count == 0) return;
  QN_LOG_ERROR("orders: " << count << " configured order" << (count == 1 ? " is" : "s are")
                          << " not sent: every instrument's order execution type is none, so nothing executes "
                             "orders; give orderexec (or exec_instr_map) a type such as \"direct\"");
}

std::string Config::userCode(const qn::instrument_t& instrument) const {
  const auto it = codeTexts.find(instrument);
  if (it != codeTexts.end()) return it->second;
  // Fallback chain: the text as written, then the internal name for an invalid instrument, then
  // the exchange code joined to the exchange word.
  if (!instrument.is_valid()) return instrument.toString();
  const std::string code = qn::instr2ExchIdImpl(instrument, false, 4);
  // Falls back to the internal name when either part is empty.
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
  // lower_bound and upper_bound bound the calendar days from the first to the last day, both
  // included. When both dates fall between the same two trading days, begin equals end.
  const auto begin = days.lower_bound(first);
  const auto end = days.upper_bound(last);
  if (begin == end) {
    QN_LOG_ERROR("no trading day from " << startTime.strftime("%Y-%m-%d") << " to " << endTime.strftime("%Y-%m-%d")
                                        << " in the trading calendar " << dbName << "." << tradingCalendarCollection);
    return false;
  }
  for (const qn::instrument_t& instrument : instruments) {
    // Only futures instruments are checked for sessions. The scan stops at the first day that has
    // one.
    if (!isFuturesMarket(instrument.mkt)) continue;
    bool found = false;
    for (auto day = begin; day != end && !found; ++day) {
      const qn::date_t date(static_cast<int>(*day), qn::date_t::LOCAL);
      found = sessions.getFuturesSessions(date, instrument) != nullptr;
    }
    // Logged only: a futures instrument without sessions does not fail init.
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
  // The error_code overload keeps is_regular_file from throwing; a failed check counts as no file.
  boost::system::error_code ec;
  if (conf.dataSource == MarketDataConf::DS_QN && conf.fileDetail) {
    const std::string path = dayFilePath(conf.fileDetail->dataPath, day, symbolId);
    return boost::filesystem::is_regular_file(path, ec) ? path : std::string();
  }
  if (conf.dataSource == MarketDataConf::DS_QNDATASOURCE && conf.dataSourceDetail) {
    const QNDataSourceFileDetailConf& detail = *conf.dataSourceDetail;
    const std::string path = archivePath(detail.dataPath, detail.tableName, day, symbolId);
    if (!boost::filesystem::is_regular_file(path, ec)) return std::string();
    // The archive must exist and also hold that day's member; a month archive without it counts as
    // no file.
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
  // Any other source, or a source without its detail section, has no file to find.
  return std::string();
}

}  // namespace

void Config::warnDaysMissingFromTheCalendar() const {
  const qn::date_t last(endTime, qn::date_t::LOCAL);
  // Walks local midnights from the start day to the end day, both included, comparing day keys and
  // not times.
  for (qn::date_t d(qn::date_t(startTime, qn::date_t::LOCAL).getMidnight(), qn::date_t::LOCAL);
       dayKey(d) <= dayKey(last); d = d.nextDay()) {
    // Skips Saturdays and Sundays and every day the calendar has.
    if (d.wday == 0 || d.wday == 6 || tradingTimeManager->isTradingDay(d)) continue;
    for (const auto& group : marketDataGroups) {
      const std::string file = dataFileOf(*group.second.first, group.first, d);
      if (file.empty()) continue;
      QN_LOG_ERROR("no trading day " << d.strftime("%Y-%m-%d") << " in the trading calendar " << dbName << "."
                                     << tradingCalendarCollection << ", but a data file exists for it: " << file
                                     << "; that day's data is not replayed (add the day to the calendar if the "
                                        "exchanges traded on it)");
      // One line per day, naming the first group whose file was found.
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
        readOrderInstrument(parser, orders[i], "orders[" + std::to_string(i) + "]", &written);
    // An unreadable instrument stops init.
    if (!instrument.is_valid()) return false;
    instruments.insert(instrument);
    // When the top level already wrote this instrument, its text is kept.
    codeTexts.emplace(instrument, written);
  }
  return true;
}

void Config::updateStartAndEndTime(bool startIsDate, bool endIsDate) {
  // Only a bound given as a date is widened, and it is only ever widened. startTime moves to the
  // earliest before-open time of any instrument on the start date, if that is earlier. endTime
  // moves to the latest after-close time on the end date, if that is later. earliest means that
  // instrument has no such time and is ignored.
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
    ConfiguredOrder order;
    if (!readOrder(orders[i], where, parser, startTime, endTime, paramsWriter, &order)) return false;
    // Keyed by the message's address, taken before ownership moves into a list; the message object
    // itself stays where it is.
    writtenOrders[order.msg.get()] = where + " (" + order.instrumentText + " at " + order.sendTimeText + ")";
    if (order.fixedTime) {
      fixedTimeOrders.push_back(std::move(order.msg));
    } else {
      // Repeated orders are grouped by the instrument of the message body.
      repeatedTimeOrders[order.msg->body.instr].push_back(std::move(order.msg));
    }
  }
  return true;
}

std::shared_ptr<MarketDataConf> Config::parseMarketDataConf(const Json::Value& obj, const std::string& key) {
  return readMarketData(obj, key);
}

bool Config::parseTopMarketDataConf(const Json::Value& root) {
  // The default source; a null result is refused only if some instrument falls back to it.
  const std::shared_ptr<MarketDataConf> defaultConf = readMarketData(root["marketdata"], "marketdata");

  std::map<qn::instrument_t, std::shared_ptr<MarketDataConf>> assigned;
  const Json::Value& instrMap = objectAt(root["marketdata_instr_map"], "marketdata_instr_map");
  if (instrMap.isObject()) {
    for (const std::string& key : instrMap.getMemberNames()) {
      // Each other key names a top-level object read as a source of its own.
      if (key == "marketdata") continue;
      const std::shared_ptr<MarketDataConf> conf = readMarketData(root[key], key);
      const Json::Value& list = instrMap[key];
      if (!list.isNull() && !list.isArray()) {
        refuse("marketdata_instr_map." + key, list, "not an array", CODE_LIST_TAKES);
      }
      for (Json::ArrayIndex i = 0; list.isArray() && i < list.size(); ++i) {
        const std::string text =
            textAt(list[i], "marketdata_instr_map." + key + "[" + std::to_string(i) + "]");
        const qn::instrument_t instrument = instrumentOf(parser, text);
        if (!instrument.is_valid()) {
          QN_LOG_ERROR("Invalid instrument in marketdata config: " << text << " (marketdata_instr_map." << key
                                                                   << "): " << unreadableReason(text));
          return false;
        }
        // An instrument listed twice, under one key or under two, is refused.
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
    // An instrument neither listed nor covered by a valid default is refused.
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
  return readKline(root["kline"], parser, instruments, &klineConfs);
}

bool Config::parseTopOrderExecConf(const Json::Value& root) {
  // Follows parseTopMarketDataConf, except that an unreadable instrument in the map is logged and
  // skipped, not refused.
  const std::shared_ptr<OrderExecConf> defaultConf = readOrderExec(root["orderexec"], "orderexec");

  std::map<qn::instrument_t, std::shared_ptr<OrderExecConf>> assigned;
  const Json::Value& instrMap = objectAt(root["exec_instr_map"], "exec_instr_map");
  if (instrMap.isObject()) {
    for (const std::string& key : instrMap.getMemberNames()) {
      if (key == "orderexec") continue;
      const std::shared_ptr<OrderExecConf> conf = readOrderExec(root[key], key);
      const Json::Value& list = instrMap[key];
      if (!list.isNull() && !list.isArray()) {
        refuse("exec_instr_map." + key, list, "not an array", CODE_LIST_TAKES);
      }
      for (Json::ArrayIndex i = 0; list.isArray() && i < list.size(); ++i) {
        const std::string text = textAt(list[i], "exec_instr_map." + key + "[" + std::to_string(i) + "]");
        const qn::instrument_t instrument = instrumentOf(parser, text);
        if (!instrument.is_valid()) {
          // Kept as before (it can match no instrument of the run), but no longer silently.
          QN_LOG_ERROR("exec_instr_map." << key << ": cannot read the instrument " << text << ": "
                                         << unreadableReason(text));
          continue;  // a second one is no instrument given two models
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
    // A model that cannot fill this instrument stops init.
    if (!modelHasItsData(*conf, instrument, userCode(instrument))) return false;
    // One instrument with any type other than none is enough to clear the flag.
    if (conf->execType != OrderExecConf::EXEC_NONE) allOrderExecNone = false;
    orderExecConfs[instrument] = conf;
  }
  return true;
}

}  // namespace backtest
}  // namespace qn
