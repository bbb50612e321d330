/*
 * Turns one JSON entry of the orders section into a new-order message, plus the texts it was
 * written with. readOrder checks the entry in a fixed order: send time, then the window, then the
 * instrument, then the numeric keys. It fills *out only after all of them pass, so a failed entry
 * leaves *out untouched. A time or instrument fault returns false after a log line, while a
 * wrongly typed or out-of-range value throws ConfigRefused through SectionReader. Both functions
 * read the entry through orderKeys, and SectionReader lets them look up only the names listed
 * there.
 */
#include "backtest/ConfigOrders.h"

#include <exception>
#include <limits>

#include "QNBasic/QNCStrArray.h"
#include "QNBasic/QNEnums.h"
#include "QNBasic/QNLog.h"
#include "backtest/ConfigChecks.h"
#include "backtest/ConfigCodes.h"
#include "backtest/ConfigValues.h"

namespace qn {
namespace backtest {

namespace {

// OpenClose 0..3 of a configured order as order flags: none, open, close, close today.
constexpr uint32_t OPEN_CLOSE_FLAGS[] = {
    OFLAG_NONE,
    OFLAG_SHFE_MANUAL_OPENCLOSE,
    OFLAG_SHFE_MANUAL_OPENCLOSE | OFLAG_SHFE_CLOSEPOSITION,
    OFLAG_SHFE_MANUAL_OPENCLOSE | OFLAG_SHFE_CLOSEPOSITION | OFLAG_SHFE_CLOSEPOSITIONTODAY,
};

// What the numeric keys take, in the user's units; the same words are in docs/configuration.md.
const char* const SIDE_TAKES = "0 (buy) or 1 (sell)";
const char* const ORDER_QTY_TAKES = "lots, a whole number from 1 to 2,147,483,647";
const char* const PRICE_TAKES = "a price in currency units, 0 (a market order) or more";
const char* const TIME_IN_FORCE_TAKES = "3 (day) or 7 (immediate or cancel)";
const char* const OPEN_CLOSE_TAKES = "0 (none), 1 (open), 2 (close) or 3 (close today)";

}  // namespace

// Built once on first call; the second, empty list names no member as an object of its own, so no
// key of an entry can be read with SectionReader::object.
const SectionKeys& orderKeys() {
  static const SectionKeys keys = {{"SendTime", "Instrument", "SecurityExchange", "Symbol", "Side", "OrderQty", "Price",
                                    "TimeInForce", "OpenClose", "StrategyType", "StrategyParams"},
                                   {}};
  return keys;
}

qn::instrument_t readOrderInstrument(qn::ChinaInstrParser& parser, const Json::Value& order, const std::string& where,
                                     std::string* written) {
  // The entry is first read here, for its instrument: one that is no object is refused here.
  const SectionReader entry(objectAt(order, where), where, orderKeys());
  qn::instrument_t instrument;
  // A null Instrument, whether absent or written as null, sends the lookup to Symbol and
  // SecurityExchange instead.
  if (entry.at("Instrument").isNull()) {
    const std::string symbol = entry.text("Symbol");
    const std::string exchange = entry.text("SecurityExchange");
    instrument = parser.exchId2Instr(qn::ChinaInstrParser::getExchId(symbol, exchange));
    *written = symbol + "." + exchange;
    if (!instrument.is_valid()) {
      QN_LOG_ERROR("parse Instrument:[" << symbol << "." << exchange << "] in orders fail. " << where
                                        << ".Symbol/SecurityExchange: " << unreadableReason(symbol, exchange));
    }
  } else {
    // text() throws ConfigRefused for an array or object Instrument; a number is taken as its
    // jsoncpp text.
    const std::string text = entry.text("Instrument");
    instrument = instrumentOf(parser, text);
    *written = text;
    if (!instrument.is_valid()) {
      QN_LOG_ERROR("parse Instrument:[" << text << "] in orders fail. " << where
                                        << ".Instrument: " << unreadableReason(text));
    }
  }
  return instrument;
}

bool readOrder(const Json::Value& order, const std::string& where, qn::ChinaInstrParser& parser,
               const qn::timeval_t& start, const qn::timeval_t& end, const Json::StreamWriterBuilder& paramsWriter,
               ConfiguredOrder* out) {
  // objectAt throws here for an entry that is not an object; readOrderInstrument later builds its
  // own reader over the same entry.
  const SectionReader entry(objectAt(order, where), where, orderKeys());
  const std::string sendTimeText = entry.text("SendTime");
  qn::timeval_t sendTime;
  // make_time throws for a text it cannot read; catching it turns that into a logged false instead
  // of ending the whole read.
  try {
    sendTime = qn::timeval_t::make_time(sendTimeText);
  } catch (const std::exception&) {
    QN_LOG_ERROR("parse SendTime in orders fail." << sendTimeText);
    return false;
  }
  // make_time rolls an impossible field over (25:45:00 is 01:45:00 of the next day).
  const std::string impossible = impossibleTime(sendTimeText);
  if (!impossible.empty()) {
    QN_LOG_ERROR("parse SendTime in orders fail." << sendTimeText << " (" << entry.path("SendTime") << "): "
                                                  << impossible);
    return false;
  }
  // Only a text holding '-', such as "2024-01-02 09:30:00", counts as a one-off order and is held
  // to the [start, end] window; the rest are sent every day at their time.
  const bool fixedTime = sendTimeText.find('-') != std::string::npos;
  if (fixedTime && !sendTimeInWindow(sendTime, start, end)) return false;

  std::string written;
  const qn::instrument_t instrument = readOrderInstrument(parser, order, where, &written);
  if (!instrument.is_valid()) return false;

  // An absent Side or OpenClose reads as 0 because 0 is in its range, but an absent OrderQty is
  // refused as missing because its range starts at 1.
  const unsigned side = static_cast<unsigned>(entry.whole("Side", 0, 1, SIDE_TAKES));
  const int32_t qty = static_cast<int32_t>(entry.whole("OrderQty", 1, INT32_LIMIT, ORDER_QTY_TAKES));
  // An absent Price reads as 0.0, a market order per PRICE_TAKES; a negative or non-numeric price
  // is refused.
  const double price = entry.number("Price", 0.0, std::numeric_limits<double>::max(), PRICE_TAKES);
  // TimeInForce is first read as any whole number from 0 to INT32_LIMIT, then narrowed to the two
  // accepted codes. refuse never returns, so the lines after the block only ever see an accepted
  // value.
  const int64_t tif = entry.whole("TimeInForce", 0, INT32_LIMIT, TIME_IN_FORCE_TAKES);
  if (tif != TIF_DAY && tif != TIF_IMMEDIATE_OR_CANCEL) {
    const Json::Value& tifValue = entry.at("TimeInForce");
    refuse(entry.path("TimeInForce"), tifValue, tifValue.isNull() ? "missing" : "not one of these",
           TIME_IN_FORCE_TAKES);
  }
  // The 0..3 range keeps openClose a valid index into OPEN_CLOSE_FLAGS; for example, 2 gives
  // manual open/close with close position.
  const int openClose = static_cast<int>(entry.whole("OpenClose", 0, 3, OPEN_CLOSE_TAKES));
  const std::string strategyType = entry.text("StrategyType");

  auto msg = std::make_shared<FileOrderMsg>();
  // The header carries the instrument's symbol, the new-order message type and SendTime as the
  // message time, and is sized by the body.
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
  // StrategyParams is written only for a named strategy, and its text follows the caller's
  // paramsWriter settings.
  if (!strategyType.empty()) {
    copyTextField(body.algo_args, Json::writeString(paramsWriter, entry.at("StrategyParams")));
  }

  out->msg = std::move(msg);
  out->fixedTime = fixedTime;
  out->instrumentText = written;
  out->sendTimeText = sendTimeText;
  return true;
}

}  // namespace backtest
}  // namespace qn
