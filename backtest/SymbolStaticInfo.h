// qn::backtest::SymbolStaticInfo: the contract multiplier of each configured product per trading
// day, read from the product collection by one query in the constructor and read-only afterwards.
// Owned through a shared pointer by the configuration; the bar streams look multipliers up.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "QNBasic/QNDate.h"
#include "QNBasic/QNInstrument.h"
#include "QNBasic/QNTime.h"
#include "backtest/ReferenceData.h"

namespace qn {
class QNMongoDB;  // the reference-data client (qnMongoDB/QNMongoDB.h)
struct BsonView;

namespace backtest {

struct SymbolInfo {
  int32_t multiplier;
};

class SymbolStaticInfo {
 public:
  static constexpr const char* ID_FIELD = "_id";
  static constexpr const char* PROD_FIELD = "_id.ProductID";
  static constexpr const char* TRADEDATE_FIELD = "_id.TradeDate";
  static constexpr const char* MULTIPLIER_FIELD = "Multiplier";

  // Loads the products of all instruments from ten days before start to ten days after end.
  // A connection or query that throws is logged ("connect to reference data db failed.
  // <db>.<collection>") and the exception passes on to the caller. Documents with a field that
  // cannot be right are counted and named once per field and fault when the load ends; a
  // multiplier stored as a text holding a whole number is read as that number.
  SymbolStaticInfo(const std::string& uri, const std::string& dbName, const std::string& collection,
                   const std::set<qn::instrument_t>& instruments, const qn::timeval_t& start,
                   const qn::timeval_t& end);

  void productQuery(qn::QNMongoDB& db, const std::set<unsigned>& symbolIds,
                    const qn::timeval_t& from, const qn::timeval_t& to);
  void onData(const qn::BsonView& view);

  // The data of exactly this product and trade date; multiplier 0 when there is none.
  const SymbolInfo& getSymbolInfo(const unsigned& symbolId, const qn::date_t& date) const {
    static const SymbolInfo defaultInfo{0};
    auto day = symbolInfoTable.find(dayKey(date));
    if (day == symbolInfoTable.end()) return defaultInfo;
    auto info = day->second.find(symbolId);
    return info == day->second.end() ? defaultInfo : info->second;
  }

 private:
  // day key -> symbol id -> data
  std::map<unsigned, std::map<unsigned, SymbolInfo>> symbolInfoTable;
  DocumentFaults faults;  // of the documents being loaded, named when the load ends
};

}  // namespace backtest
}  // namespace qn
