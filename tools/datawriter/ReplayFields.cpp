/*
 * Holds the constant table of record kinds the replay reads and checks a raw record body against
 * the zero rules. Each kind lists its required CSV columns, which of them must not go below zero,
 * and where a zero is refused. replayKinds builds the table on its first call and returns the same
 * vector afterwards. findReplayKind searches it by message type, and replayColumnsMarkdown renders
 * one markdown row per kind in table order. findImpossibleValue works apart from the table: it
 * reads the body as the type's message struct, so its tests and each kind's needsAboveZero text
 * must be changed together.
 */
#include "tools/datawriter/ReplayFields.h"

#include <sstream>

#include "QNBasic/QNMessage.h"
#include "backtest/backtest_autogen.h"

namespace qn {
namespace datawriter {

namespace {

// Shared readBy texts: fields of different kinds name the same readers, so each entry points at
// one of these arrays instead of repeating the literal.
const char kInstrument[] = "the record's instrument (308, 310, 311)";
const char kQuoteTime[] = "the bars (exchange time)";
const char kBook[] = "the snapshot model and 308's level 1";
const char kBars[] = "the bars and 308";
const char kOrder[] = "the tick model and 310";
const char kTrade[] = "the tick model and 311";
const char kSzseTick[] = "the tick model, 310 (a cancel) and 311";

// Each entry holds a message type, its command-line name, its fields in the order the markdown
// lists them, and its needsAboveZero text. An empty text marks the three snapshot-style kinds,
// which findImpossibleValue leaves to its default case with no zero check.
std::vector<ReplayKind> makeKinds() {
  return {
      {MSG_SHFE_QD,
       "shfe_qd",
       {{"instr", kInstrument, false},
        {"exchange_time", kQuoteTime, false},
        {"last_trade_price", kBars, false},
        {"bid", kBook, false},
        {"ask", kBook, false},
        {"bid_size", kBook, true},
        {"ask_size", kBook, true},
        {"total_volume", kBars, true},
        {"turnover", kBars, true},
        {"open_interest", kBars, true}},
       ""},
      {MSG_SHSE_DIRECT_SNAPSHOT,
       "shse_direct_snapshot",
       {{"shse_code", kInstrument, false},
        {"data_timestamp", kQuoteTime, false},
        {"last_price", kBars, true},
        {"bid_1_price", kBook, true},
        {"bid_1_size", kBook, true},
        {"ask_1_price", kBook, true},
        {"ask_1_size", kBook, true},
        {"total_volume_traded", kBars, true},
        {"total_value_traded", kBars, true}},
       ""},
      {MSG_SZSE_SNAPSHOT,
       "szse_snapshot",
       {{"security_id", kInstrument, false},
        {"data_timestamp", kQuoteTime, false},
        {"latest_price", kBars, true},
        {"bid_1_price", kBook, true},
        {"bid_1_size", kBook, true},
        {"ask_1_price", kBook, true},
        {"ask_1_size", kBook, true},
        {"total_volume_trade", kBars, true},
        {"total_value_trade", kBars, true}},
       ""},
      {MSG_SHSE_MARKET_TBT,
       "shse_market_tbt",
       {{"shse_code", kInstrument, false},
        {"order_channel", "the tick model (the order's key)", false},
        {"order_no", kOrder, false},
        {"order_type", kOrder, false},
        {"order_bsflag", kOrder, false},
        {"order_price", kOrder, true},
        {"balance", kOrder, true},
        {"order_time", "the tick model's window and 310", false}},
       "`order_price` of an 'A' order"},
      {MSG_SHSE_TRANSACTION_TBT,
       "shse_transaction_tbt",
       {{"shse_code", kInstrument, false},
        {"trade_channel", "the tick model (the orders' key)", false},
        {"trade_buy_no", kTrade, false},
        {"trade_sell_no", kTrade, false},
        {"trade_price", kTrade, true},
        {"trade_qty", kTrade, true},
        {"trade_bsflag", kTrade, false},
        {"trade_time", "the tick model's window and 311", false}},
       "`trade_price` and `trade_qty`"},
      {MSG_SZSE_MARKET_TBT,
       "szse_market_tbt",
       {{"security_id", kInstrument, false},
        {"channel_no", "the tick model (the order's key)", false},
        {"appl_seq_num", kOrder, false},
        {"side", kOrder, false},
        {"order_type", kOrder, false},
        {"price", kOrder, true},
        {"order_qty", kOrder, true},
        {"transact_time", "the tick model's window and 310", false}},
       "`price` of a limit order (`order_type` 2)"},
      {MSG_SZSE_TICK_TBT,
       "szse_tick_tbt",
       {{"security_id", kInstrument, false},
        {"channel_no", "the tick model (the orders' key)", false},
        {"appl_seq_num", kSzseTick, false},
        {"exec_type", kSzseTick, false},
        {"bid_appl_seq_num", kSzseTick, false},
        {"offer_appl_seq_num", kSzseTick, false},
        {"last_price", kSzseTick, true},
        {"last_qty", kSzseTick, true},
        {"transact_time", "the tick model's window, 310 and 311", false}},
       "`last_price` and `last_qty` of a trade (`exec_type` F)"},
  };
}

// Views the body bytes as the struct Body without copying them; the caller must pass at least
// sizeof(Body) bytes, the body of the type's size that the header asks for.
template <typename Body>
const Body& as(const char* body) {
  return *reinterpret_cast<const Body*>(body);
}

// Builds the refusal for a zero in column; for example, zero("trade_qty", "a trade") gives why "no
// exchange sends 0 in a trade".
ImpossibleValue zero(const char* column, const std::string& record) {
  ImpossibleValue v;
  v.column = column;
  v.why = "no exchange sends 0 in " + record;
  return v;
}

}  // namespace

// The function-local static is built once, on the first call, and lives to the end of the run, so
// the pointers findReplayKind returns stay valid.
const std::vector<ReplayKind>& replayKinds() {
  static const std::vector<ReplayKind> kinds = makeKinds();
  return kinds;
}

// A linear search in table order; a type absent from the table gives null.
const ReplayKind* findReplayKind(mtype_t type) {
  for (const ReplayKind& k : replayKinds()) {
    if (k.type == type) return &k;
  }
  return nullptr;
}

// The tests run in order and the first zero found is returned, so a trade with both price and
// quantity zero reports trade_price. A default ImpossibleValue has a null column, the header's
// mark of a sound body.
ImpossibleValue findImpossibleValue(mtype_t type, const char* body) {
  switch (type) {
    case MSG_SHSE_MARKET_TBT: {
      const auto& o = as<msg_shse_market_tbt>(body);
      // Only an 'A' order needs a price; an order of any other type may carry a zero order_price.
      if (o.order_type == 'A' && o.order_price == 0) return zero("order_price", "an 'A' order");
      break;
    }
    case MSG_SHSE_TRANSACTION_TBT: {
      // The trade's fields sit in the record's details member, not at its top level.
      const auto& t = as<msg_shse_transaction_tbt>(body).details;
      // Every record of this type counts as a trade, so a zero is refused whatever trade_bsflag
      // says.
      if (t.trade_price == 0) return zero("trade_price", "a trade");
      if (t.trade_qty == 0) return zero("trade_qty", "a trade");
      break;
    }
    case MSG_SZSE_MARKET_TBT: {
      const auto& o = as<msg_szse_market_tbt>(body);
      // order_type and exec_type are character arrays, and only their first character is compared:
      // '2' here, 'F' below.
      if (o.order_type[0] == '2' && o.price == 0) return zero("price", "a limit order (order_type 2)");
      break;
    }
    case MSG_SZSE_TICK_TBT: {
      const auto& t = as<msg_szse_tick_tbt>(body);
      if (t.exec_type[0] == 'F' && t.last_price == 0) return zero("last_price", "a trade (exec_type F)");
      if (t.exec_type[0] == 'F' && t.last_qty == 0) return zero("last_qty", "a trade (exec_type F)");
      break;
    }
    default:
      break;
  }
  return ImpossibleValue();
}

// One row per kind: its name and numeric type, all its columns as `a`, `b`, the notNegative subset
// in the same form, and the needsAboveZero text. A kind with no notNegative field leaves that cell
// empty.
std::string replayColumnsMarkdown() {
  std::ostringstream os;
  os << "| kind | required columns | never below zero | never zero |\n"
     << "|---|---|---|---|\n";
  for (const ReplayKind& k : replayKinds()) {
    std::string required, negatives;
    for (const ReplayField& f : k.fields) {
      // The separator depends on whether anything was added yet; for example, columns instr then
      // bid give `instr`, `bid`.
      required += (required.empty() ? "`" : ", `") + std::string(f.column) + "`";
      if (f.notNegative) negatives += (negatives.empty() ? "`" : ", `") + std::string(f.column) + "`";
    }
    // The cast makes the type print as a decimal number, whatever integer type mtype_t is.
    os << "| `" << k.name << "` (" << unsigned(k.type) << ") | " << required << " | " << negatives << " | "
       << k.needsAboveZero << " |\n";
  }
  return os.str();
}

}  // namespace datawriter
}  // namespace qn
