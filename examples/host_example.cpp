// The example strategy host: creates the backtest engine from a JSON configuration, subscribes to
// futures quotes, bars, order events and a half-hourly timer, trades one lot of the configured
// instrument a few times a day and prints what the engine delivers. With snapshot matching the
// orders trade against the replayed quotes: a buy at the offer takes the offer, a bid far below
// the market waits until the market comes down to it, a market sell is priced at the best bid.
//
//   qnbt_example_host CONFIG.json
//
// Run it with TZ=Asia/Shanghai: trading days, sessions and the printed times are exchange time.
#include <cstdio>
#include <cstring>
#include <string>

#include "QNBasic/QNCStrArray.h"
#include "QNBasic/QNEnums.h"
#include "QNBasic/QNMessage.h"
#include "QNBasic/QNTime.h"
#include "backtest/QNOMSApi.h"
#include "backtest/backtest_autogen.h"

namespace {

std::string timeText(const qn::timeval_t& t) {
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%03u", t.getUSec() / 1000);
  return t.strftime("%Y-%m-%d %H:%M:%S") + frac;
}

class ExampleStrategy : public QNOMSSpi {
 public:
  explicit ExampleStrategy(QNOMSApi* api) : api_(api) {}

  void onEvent(const char* msg, int len) override {
    // A record is the header and its body; read nothing that was not handed over.
    if (msg == nullptr || len < static_cast<int>(sizeof(qn::message_hdr_t))) return;
    const auto* hdr = reinterpret_cast<const qn::message_hdr_t*>(msg);
    if (static_cast<size_t>(len) < sizeof(qn::message_hdr_t) + hdr->size) return;
    switch (static_cast<uint32_t>(hdr->mtype)) {
      case qn::MSG_SHFE_QD: onQuote(reinterpret_cast<const qn::common::CompactMsg<qn::msg_shfe_qd>*>(msg)->body); break;
      case qn::MSG_DATA_KLINE: onBar(reinterpret_cast<const qn::common::CompactMsg<qn::msg_data_kline>*>(msg)->body); break;
      case qn::MSG_OMS_STATUS_CHANGE: {
        const auto& s = reinterpret_cast<const qn::common::CompactMsg<qn::msg_oms_status_change>*>(msg)->body;
        std::printf("%s  STATUS  order %u (%s): %s -> %s, reason %s%s%s%s%s\n", now().c_str(), s.orderid,
                    s.oms_oid, qn::toString(s.oldstatus).c_str(), qn::toString(s.newstatus).c_str(),
                    qn::toString(s.reason).c_str(), s.cxlstatus != qn::CXLSTATUS_NONE ? ", cancel " : "",
                    s.cxlstatus != qn::CXLSTATUS_NONE ? qn::toString(s.cxlstatus).c_str() : "",
                    s.reject_text[0] ? ", " : "", s.reject_text);
        ++statusChanges_;
        // A resting bid that is over (filled) needs no cancel any more.
        if (s.newstatus == qn::STAT_DONE && isOwnOrder(s.oms_oid) && s.orderid == restingOrderId_) {
          restingOrderId_ = 0;
        }
        break;
      }
      case qn::MSG_OMS_FILL_NEW: {
        const auto& f = reinterpret_cast<const qn::common::CompactMsg<qn::msg_oms_fill_new>*>(msg)->body;
        std::printf("%s  FILL    order %u (%s): %s %u @ %.1f\n", now().c_str(), f.orderid, f.oms_oid,
                    qn::toString(f.dir).c_str(), f.size, f.px);
        position_ += f.dir == qn::BUY ? int(f.size) : -int(f.size);
        ++fills_;
        break;
      }
      case qn::MSG_OMS_CANCEL_REJECT: {
        const auto& r = reinterpret_cast<const qn::common::CompactMsg<qn::msg_oms_cancel_reject>*>(msg)->body;
        std::printf("%s  CANCEL REJECTED  order %u: %s, %s\n", now().c_str(), r.orderid,
                    qn::toString(r.reason).c_str(), r.reject_text);
        break;
      }
      default:
        break;
    }
  }

  void onTimer(unsigned id) override {
    const qn::timeval_t t = api_->GetCurrentTime();
    const std::string hhmm = t.strftime("%H:%M");
    ++timers_;
    if (!haveQuote_) return;
    if (hhmm == "10:00" || hhmm == "10:30" || hhmm == "11:00" || hhmm == "14:00") {
      std::printf("%s  TIMER   %u\n", now().c_str(), id);
    }
    if (hhmm == "10:00") {
      // Buy one lot at the offer.
      send(qn::BUY, lastAsk_, "buy at the offer");
    } else if (hhmm == "10:30") {
      // A bid far below the market, cancelled half an hour later if still open.
      restingOrderId_ = send(qn::BUY, lastBid_ - 50.0, "resting bid 50 below");
    } else if (hhmm == "11:00") {
      if (restingOrderId_ != 0) {
        cancel(restingOrderId_);
      } else {
        std::printf("%s  CANCEL  nothing to cancel: the resting bid is no longer open\n", now().c_str());
      }
    } else if (hhmm == "14:00") {
      // Sell one lot at the market: price 0, which the engine replaces by the best bid.
      send(qn::SELL, 0.0, "sell at the market");
    }
  }

  void summary() const {
    std::printf("timers %lu, quotes %lu, bars %lu, status changes %lu, fills %lu, final position %d\n", timers_,
                quotes_, bars_, statusChanges_, fills_, position_);
  }

 private:
  std::string now() const { return timeText(api_->GetCurrentTime()); }

  // The engine names the orders this host sends "backtest#strategy#<n>"; the orders of the
  // configuration's "orders" section ("backtest#file#...") reach the host too, and their ids may
  // equal the host's own.
  static bool isOwnOrder(const char* omsOid) { return std::strncmp(omsOid, "backtest#strategy#", 18) == 0; }

  void onQuote(const qn::msg_shfe_qd& q) {
    if (quotes_ < 3) {
      std::printf("%s  QUOTE   %s last %.1f bid %.1f x %d ask %.1f x %d volume %d\n", now().c_str(),
                  q.instr_str.buf, q.last_trade_price, q.bid, q.bid_size, q.ask, q.ask_size, q.total_volume);
    }
    ++quotes_;
    if (q.bid > 0 && q.ask > 0) {
      instr_ = q.instr;
      lastBid_ = q.bid;
      lastAsk_ = q.ask;
      haveQuote_ = true;
    }
  }

  void onBar(const qn::msg_data_kline& k) {
    if (bars_ % 12 == 0) {
      std::printf("%s  BAR     %s %ds %s-%s open %.1f high %.1f low %.1f close %.1f volume %ld\n", now().c_str(),
                  k.instr_str.buf, k.period, k.bob.strftime("%H:%M").c_str(), k.eob.strftime("%H:%M").c_str(),
                  k.open, k.high, k.low, k.close, static_cast<long>(k.delta_volume));
    }
    ++bars_;
  }

  // Publishes a new order of one lot; returns the host's order id, or 0 when refused.
  uint32_t send(qn::dir_t dir, double price, const char* why) {
    qn::common::CompactMsg<qn::msg_oms_order_new> order;
    order.hdr.time_sent = api_->GetCurrentTime();
    order.hdr.symbol = instr_.sym;
    order.body.instr = instr_;
    order.body.dest = instr_.mkt;
    order.body.px = price;
    order.body.size = 1;
    order.body.dir = dir;
    order.body.orderid = ++nextOrderId_;
    order.body.tif = qn::TIF_DAY;
    // Futures orders say whether they open or close a position.
    order.body.oflags = dir == qn::BUY ? qn::OFLAG_SHFE_MANUAL_OPENCLOSE
                                       : qn::OFLAG_SHFE_MANUAL_OPENCLOSE | qn::OFLAG_SHFE_CLOSEPOSITION;
    qn::copyTextField(order.body.algo_type, "direct");
    const int rc = api_->PublishEvent(reinterpret_cast<const char*>(&order), sizeof order);
    char px[32];
    if (price == 0.0) {
      std::snprintf(px, sizeof px, "market");
    } else {
      std::snprintf(px, sizeof px, "%.1f", price);
    }
    std::printf("%s  ORDER   %u %s 1 @ %s (%s): %s\n", now().c_str(), nextOrderId_, qn::toString(dir).c_str(), px,
                why, rc == QNOMS_SUCC ? "sent" : ("refused, code " + std::to_string(rc)).c_str());
    return rc == QNOMS_SUCC ? nextOrderId_ : 0;
  }

  void cancel(uint32_t orderId) {
    qn::common::CompactMsg<qn::msg_oms_cancel> c;
    c.hdr.time_sent = api_->GetCurrentTime();
    c.hdr.symbol = instr_.sym;
    c.body.symbol = instr_.sym;
    c.body.orderid = orderId;
    c.body.oid_type = qn::OID_TYPE_CLIENT;
    const int rc = api_->PublishEvent(reinterpret_cast<const char*>(&c), sizeof c);
    std::printf("%s  CANCEL  order %u: %s\n", now().c_str(), orderId, rc == QNOMS_SUCC ? "sent" : "refused");
    restingOrderId_ = 0;
  }

  QNOMSApi* api_;
  qn::instrument_t instr_;
  double lastBid_ = 0, lastAsk_ = 0;
  bool haveQuote_ = false;
  uint32_t nextOrderId_ = 0;
  uint32_t restingOrderId_ = 0;
  unsigned long timers_ = 0, quotes_ = 0, bars_ = 0, statusChanges_ = 0, fills_ = 0;
  int position_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CONFIG.json\n", argv[0]);
    return 2;
  }
  std::printf("engine %s\n", QNOMSApi::GetApiVersion());
  QNOMSApi* api = QNOMSApi::CreateOMSApi(argv[1], nullptr);
  if (api == nullptr) {
    std::fprintf(stderr, "the configuration %s was refused (see the lines above)\n", argv[1]);
    return 1;
  }
  ExampleStrategy strategy(api);
  api->RegisterSpi(&strategy);
  // Init throws nothing: a report file that cannot be opened, an execution model without market
  // data or a data file that cannot be read gives an error code, with the cause logged.
  const int rc = api->Init();
  if (rc != QNOMS_SUCC) {
    std::fprintf(stderr, "Init failed with code %d\n", rc);
    api->Release();
    return 1;
  }
  for (unsigned mtype : {unsigned(qn::MSG_SHFE_QD), unsigned(qn::MSG_DATA_KLINE), unsigned(qn::MSG_OMS_STATUS_CHANGE),
                         unsigned(qn::MSG_OMS_FILL_NEW), unsigned(qn::MSG_OMS_CANCEL_REJECT)}) {
    api->SubscribeEvent(mtype);
  }
  // Every half hour from the start of the replay to its end.
  api->SubscribeTimer(30 * 60 * 1000, qn::timeval_t::earliest, qn::timeval_t::latest);
  api->run();
  strategy.summary();
  // A failed run (the replay stopped on an exception, delivered no market data, or a report file
  // could not be written) is no result.
  const int result = api->GetRunResult();
  api->Release();
  if (result != QNRUN_COMPLETE) {
    const char* why = "the replay stopped on an exception";
    if (result == QNRUN_FAILED_NO_DATA) why = "the replay delivered no market-data record";
    if (result == QNRUN_FAILED_REPORT) why = "a report file could not be written (see the lines above)";
    if (result == QNRUN_NOT_RUN) why = "nothing was replayed (see the lines above)";
    std::fprintf(stderr, "run failed: %s\n", why);
    return 1;
  }
  return 0;
}
