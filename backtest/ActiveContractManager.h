// qn::backtest::ActiveContractManager: which dated contracts the continuous futures instruments
// (expiry ending in 999 for the main contract, 998 for the second) stand for on each trading day,
// read from the main-contract collection by one query in the constructor and read-only afterwards.
// Owned through a shared pointer by the configuration; the session table, the report writer and
// the data-file readers resolve continuous instruments through it.
#pragma once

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

class ActiveContractManager {
 public:
  struct MainContractInfo {
    qn::instrument_t top1;  // main contract
    qn::instrument_t top2;  // second contract
  };

  static constexpr const char* SYMBOL_FIELD = "symbol";
  static constexpr const char* TRADINGDAY_FIELD = "next_trading_day";
  static constexpr const char* TOP1_FIELD = "top1";
  static constexpr const char* TOP2_FIELD = "top2";

  // Loads the pairs of the products of the continuous instruments among `instruments`, from ten
  // days before start to ten days after end. Without continuous instruments nothing is queried.
  // A client that cannot be made, or a document whose day or contract text cannot be read,
  // throws to the caller.
  ActiveContractManager(const std::string& uri, const std::string& dbName,
                        const std::string& collection, const std::set<qn::instrument_t>& instruments,
                        const qn::timeval_t& start, const qn::timeval_t& end);

  // A future whose expiry modulo 1000 is 999 (main) or 998 (second contract).
  static bool isContinuous(const qn::instrument_t& instrument);

  void mainContractQuery(qn::QNMongoDB& db, const std::set<unsigned>& symbolIds,
                         const qn::timeval_t& from, const qn::timeval_t& to);
  void onData(const qn::BsonView& view);

  // The parsed instrument of a contract text, cached.
  const qn::instrument_t& getInstrument(const std::string& text);

  // Replaces a continuous instrument by the contract in force on the date; false (and a logged
  // line) when the product has no entry on or before that date.
  bool getActualInstrument(const qn::date_t& date, qn::instrument_t& instrument) const;

  // Every contract the continuous instrument stands for from `from` to `to`, both included.
  std::set<qn::instrument_t> getActualInstrument(const qn::instrument_t& instrument,
                                                 const qn::date_t& from,
                                                 const qn::date_t& to) const;

 private:
  static bool isDatedContractOf(unsigned symbolId, const qn::instrument_t& contract);
  static bool samePair(const MainContractInfo& a, const MainContractInfo& b);

  std::map<std::string, qn::instrument_t> instrumentCache;
  // symbol id -> (day key from which the pair applies -> pair); one entry per change of the pair.
  std::map<unsigned, std::map<unsigned, MainContractInfo>> mainContractTable;
  // symbol id -> the days of which a document was read (the first of a day decides it).
  std::map<unsigned, std::set<unsigned>> daysRead_;
  DocumentFaults faults;  // of the documents being loaded, named when the load ends
};

}  // namespace backtest
}  // namespace qn
