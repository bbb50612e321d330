// The "reference_data" section of a run configuration: the symbol table's file and the database
// the calendar, sessions, product facts and main contracts are read from.
#pragma once

#include <string>

#include <json/json.h>

#include "backtest/ConfigKeys.h"

namespace qn {
namespace backtest {

// Where the run's reference data is, as the section names it.
struct ReferenceDataConf {
  std::string symbolFile;
  std::string uri;
  std::string dbName;
  std::string tradingCalendar;
  std::string tradingSession;
  std::string productInfo;
  std::string mainContract;  // checked only when a continuous instrument reads it
};

// The keys of reference_data and of its db object.
const SectionKeys& referenceDataKeys();

// Reads the section (the root's member; absent is refused) into *conf, loading the symbol table
// as soon as its path is read: the codes of every later section are read with it. False after
// the lines of its refusals; a value of another type throws ConfigRefused.
bool readReferenceData(const Json::Value& obj, ReferenceDataConf* conf);

// The connection URI with "***" in place of the user name and password it may carry, as log lines
// show it.
std::string maskUriUserInfo(const std::string& uri);

// Refuses a database or collection name that MongoDB would not accept, with a line naming the
// key of reference_data.db.
bool checkDbName(const char* key, const std::string& name, bool isCollection);

}  // namespace backtest
}  // namespace qn
