// The "orders" section of a run configuration: orders the run sends by itself, once at a date
// and time or every day of the run at a time of day. Each entry is read on its own into one
// order message.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "QNBasic/QNChinaInstrId.h"
#include "QNBasic/QNInstrument.h"
#include "QNBasic/QNMessage.h"
#include "QNBasic/QNTime.h"
#include "backtest/ConfigKeys.h"
#include "backtest/backtest_autogen.h"

namespace qn {
namespace backtest {

// A configured order, made once while the file is read and copied by its replay stream.
using FileOrderMsg = qn::common::CompactMsg<qn::msg_oms_order_new>;
using FileOrderPtr = std::shared_ptr<FileOrderMsg>;
using FileOrderList = std::vector<FileOrderPtr>;

// One entry as read.
struct ConfiguredOrder {
  FileOrderPtr msg;
  bool fixedTime = false;  // sent once at its date and time (else every day at its time of day)
  std::string instrumentText;  // the instrument as written, Symbol and SecurityExchange joined by "."
  std::string sendTimeText;
};

// The keys of an entry.
const SectionKeys& orderKeys();

// The instrument entry `order` (at `where`, "orders[3]") names: its "Instrument", or else its
// "Symbol" and "SecurityExchange". Logs and returns an invalid instrument when it names none;
// the code as written goes to *written.
qn::instrument_t readOrderInstrument(qn::ChinaInstrParser& parser, const Json::Value& order, const std::string& where,
                                     std::string* written);

// Reads entry `order` at `where` into *out, refusing one sent once outside [start, end]; its
// strategy parameters are written with paramsWriter. False after the line of a refusal; a value
// of another type or range throws ConfigRefused.
bool readOrder(const Json::Value& order, const std::string& where, qn::ChinaInstrParser& parser,
               const qn::timeval_t& start, const qn::timeval_t& end, const Json::StreamWriterBuilder& paramsWriter,
               ConfiguredOrder* out);

}  // namespace backtest
}  // namespace qn
