/*
 * Reads the reference_data section into a ReferenceDataConf and checks it before any database is
 * used. The symbol maps are requested with the file as soon as its path is read. Next, the six
 * names under db are read, the URI is validated through QNMongoDB, and the database and collection
 * names are checked; log lines mask the URI's user info and any non-printing characters.
 */
#include "backtest/ConfigReferenceData.h"

#include "QNBasic/QNLog.h"
#include "QNBasic/QNSymbol.h"
#include "backtest/ConfigValues.h"
#include "dfview/MaskNonPrint.h"
#include "qnMongoDB/QNMongoDB.h"

namespace qn {
namespace backtest {

const SectionKeys& referenceDataKeys() {
  static const SectionKeys db = {
      {"uri", "dbName", "tradingCalendar", "tradingSession", "productInfo", "mainContract"}, {}};
  // db's own keys hang under "db", which is what lets section.object("db") read them.
  static const SectionKeys keys = {{"symbol_file_path", "db"}, {{"db", &db}}};
  return keys;
}

bool readReferenceData(const Json::Value& obj, ReferenceDataConf* conf) {
  const SectionReader section(objectAt(obj, "reference_data"), "reference_data", referenceDataKeys());
  // objectAt passes an absent section through as null, and this check refuses it.
  if (section.value().isNull()) {
    QN_LOG_ERROR("reference_data in config is error.");
    return false;
  }
  conf->symbolFile = section.text("symbol_file_path");
  qn::getSymId2StrMap(conf->symbolFile);
  qn::getStr2SymIdMap(conf->symbolFile);
  const SectionReader db = section.object("db");
  conf->uri = db.text("uri");
  conf->dbName = db.text("dbName");
  conf->tradingCalendar = db.text("tradingCalendar");
  conf->tradingSession = db.text("tradingSession");
  conf->productInfo = db.text("productInfo");
  conf->mainContract = db.text("mainContract");
  std::string why;
  if (!qn::QNMongoDB::validUri(conf->uri, &why)) {
    QN_LOG_ERROR("reference_data.db.uri \"" << io_tools::mask_non_print(maskUriUserInfo(conf->uri)) << "\" refused: "
                                            << why
                                            << "; reference_data.db.uri takes the connection URI of the reference-data "
                                               "server, such as \"mongodb://127.0.0.1:27017\"");
    return false;
  }
  // The && chain stops at the first bad name, so at most one name is logged; dbName is checked as
  // a database and the rest as collections, while mainContract is not checked here.
  return checkDbName("dbName", conf->dbName, false) && checkDbName("tradingCalendar", conf->tradingCalendar, true) &&
         checkDbName("tradingSession", conf->tradingSession, true) &&
         checkDbName("productInfo", conf->productInfo, true);
}

std::string maskUriUserInfo(const std::string& uri) {
  size_t at = uri.rfind('@');
  if (at == std::string::npos) return uri;
  size_t scheme = uri.find("://");
  size_t from = (scheme != std::string::npos && scheme < at) ? scheme + 3 : 0;
  return uri.substr(0, from) + "***" + uri.substr(at);
}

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

}  // namespace backtest
}  // namespace qn
