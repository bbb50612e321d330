// The replay streams of the orders listed in the configuration: one stream for all orders sent
// once at a fixed time, one per instrument for the orders sent every day at a time of day, and
// the generator that adds them to the merge. Each stream owns a copy of its order list and the
// one message it hands out; the order admission is shared with the engine.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "QNBasic/QNDate.h"
#include "QNBasic/QNInstrument.h"
#include "QNBasic/QNTime.h"
#include "backtest/Config.h"
#include "backtest/DFStream.h"
#include "backtest/HistMStreamManager.h"
#include "backtest/UserOrdersPreprocessor.h"

namespace qn {
namespace backtest {

// The configured orders as the file wrote them (Config::writtenOrders), shared by the streams.
using WrittenOrders = std::map<const FileOrderMsg*, std::string>;

// The fixed-time orders in time order; an order the admission refuses outside trading time, or
// one the order delay would carry past the replay's end (endTime), is skipped with a line naming
// it as written and why.
class FixedTimeFileOrderStream final : public IHistMStream {
 public:
  FixedTimeFileOrderStream(std::shared_ptr<UserOrdersPreprocessor> preprocessor,
                           FileOrderList orders,
                           std::shared_ptr<const WrittenOrders> written = nullptr,
                           const timeval_t& endTime = timeval_t::latest);

  const char* next() override;
  bool advance() override { return nextIndex < orders.size(); }

 private:
  std::shared_ptr<UserOrdersPreprocessor> preprocessor;
  FileOrderList orders;
  size_t nextIndex = 0;
  FileOrderMsg message;
  std::shared_ptr<const WrittenOrders> written;
  timeval_t endTime;
};

// The repeated orders of one instrument, replayed on every calendar day of the window at their
// time of day; the admission refuses those outside trading time, and they are not sent that day.
// On a day that is not a trading day that is what the user expects; on a trading day the first
// skip of an order for a reason gets a line naming it, its later skips for that reason do not.
// On the first and the last day a time of day before the window, or one that the order delay
// carries past its end, is not sent either, without a line.
class RepeatedTimeFileOrderStream final : public IHistMStream {
 public:
  RepeatedTimeFileOrderStream(const std::shared_ptr<HistMStreamManager>& manager,
                              std::shared_ptr<UserOrdersPreprocessor> preprocessor,
                              const qn::instrument_t& instrument, FileOrderList orders,
                              std::shared_ptr<const WrittenOrders> written = nullptr);

  const char* next() override;
  bool advance() override;

 private:
  std::shared_ptr<UserOrdersPreprocessor> preprocessor;
  FileOrderMsg message;
  timeval_t startTime;
  timeval_t endTime;
  qn::instrument_t instrument;
  qn::date_t currentDate;
  size_t nextIndex = 0;
  FileOrderList orders;
  std::shared_ptr<const WrittenOrders> written;
  std::set<std::pair<const FileOrderMsg*, OffTradingTime>> told;  // skips already logged
};

struct FileOrderStreamGenerator {
  // Adds the stream of the fixed-time orders (when there are any) and one stream per instrument
  // of the repeated orders, in instrument order, each under the merge's next stream number.
  // `written` names the orders in the lines about skipped ones.
  static void generate(const std::shared_ptr<HistMStreamManager>& manager,
                       const std::shared_ptr<UserOrdersPreprocessor>& preprocessor,
                       const FileOrderList& fixed,
                       const std::map<qn::instrument_t, FileOrderList>& repeated,
                       const WrittenOrders& written = WrittenOrders());
};

}  // namespace backtest
}  // namespace qn
