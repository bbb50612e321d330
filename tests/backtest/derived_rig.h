// The replay kernel with the reference data of the test server, for the derived-stream tests:
// merge, manager, distributor, clock and timers built in the engine's order, a trading-time
// manager and product data over the fixture collections, raw-record builders and a recorder of
// everything the strategy's priority sees.
#pragma once

#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "QNBasic/QNChinaInstrId.h"
#include "QNBasic/QNMessage.h"
#include "backtest/ActiveContractManager.h"
#include "backtest/DFStream.h"
#include "backtest/EventDist.h"
#include "backtest/HistClientTimer.h"
#include "backtest/HistMStreamManager.h"
#include "backtest/SymbolStaticInfo.h"
#include "backtest/TradingCalendar.h"
#include "backtest/TradingTimeManager.h"
#include "backtest/UnifiedMessageConverters.h"
#include "backtest/backtest_autogen.h"
#include "refdata_fixture.h"
#include "replay_fakes.h"

namespace qnbt::test {
// Own namespace: the test program links every fixture of the directory together.
namespace derived {

// A delivered message as the strategy saw it.
struct Delivered {
  std::vector<char> bytes;
  const qn::message_hdr_t& hdr() const { return *reinterpret_cast<const qn::message_hdr_t*>(bytes.data()); }
  template <typename T>
  const T& body() const {
    return *reinterpret_cast<const T*>(bytes.data() + sizeof(qn::message_hdr_t));
  }
};

class DerivedRig : public RefDataTest {
 protected:
  // Builds the kernel and the reference data for the replay window [start, end].
  void build(const char* start, const char* end) {
    const qn::timeval_t s = at(start), e = at(end);
    std::set<qn::instrument_t> instruments = {cu(202402), cu(202403), stock()};
    auto calendar = std::make_shared<qn::backtest::TradingCalendar>(uri(), kRefDb, kCalendar, s, e);
    auto contracts =
        std::make_shared<qn::backtest::ActiveContractManager>(uri(), kRefDb, kMainContract, instruments, s, e);
    errorsOf([&] {
      auto sessions = std::make_shared<qn::backtest::TradingTimeManager::Sessions>(
          calendar, contracts, uri(), kRefDb, kSessions, instruments, s, e);
      tradingTime = std::make_shared<qn::backtest::TradingTimeManager>(calendar, sessions);
      staticInfo = std::make_shared<qn::backtest::SymbolStaticInfo>(uri(), kRefDb, kProducts, instruments, s, e);
    });
    merge = std::make_shared<qn::backtest::DFStreamMplex>();
    manager = std::make_shared<qn::backtest::HistMStreamManager>(merge, s, e);
    dist = std::make_shared<qn::backtest::EventDistributor>(manager);
    clock = std::make_shared<qn::backtest::ClockMonitor>(dist, s);
    timer = std::make_shared<qn::backtest::HistClientTimer>(manager, clock, dist);
    dist->subscribeAllEvents(2, [this](const char* msg) {
      const auto* h = reinterpret_cast<const qn::message_hdr_t*>(msg);
      if (h->mtype == qn::MSG_TIMEOUT) return;
      seen.push_back(Delivered{std::vector<char>(msg, msg + sizeof(qn::message_hdr_t) + h->size)});
    });
  }

  // A futures quote whose header and exchange time are t.
  static std::vector<char> quote(const qn::instrument_t& instr, const char* t, double price, int volume,
                                 double turnover = 0, int openInterest = 0, unsigned seq = 0) {
    qn::msg_shfe_qd q;
    q.instr = instr;
    q.exchange_time = at(t);
    q.last_trade_price = price;
    q.total_volume = volume;
    q.turnover = turnover;
    q.open_interest = openInterest;
    return message(q, instr.sym, at(t), seq);
  }

  // An SSE snapshot of a stock code whose header and exchange time are t.
  static std::vector<char> sseSnapshot(unsigned code, const char* t, double price, long volume, double turnover) {
    qn::msg_shse_direct_snapshot s;
    s.shse_code = code;
    s.data_timestamp = at(t);
    s.last_price = price;
    s.total_volume_traded = volume;
    s.total_value_traded = turnover;
    return message(s, (80u << 24) | code, at(t), 0);
  }

  template <typename T>
  static std::vector<char> message(const T& body, unsigned symbol, const qn::timeval_t& t, unsigned seq) {
    std::vector<char> bytes(sizeof(qn::message_hdr_t) + sizeof(T));
    qn::message_hdr_t hdr(3, symbol, T::kMType, t, sizeof(T), seq);
    std::memcpy(bytes.data(), &hdr, sizeof hdr);
    std::memcpy(bytes.data() + sizeof hdr, &body, sizeof body);
    return bytes;
  }

  // One raw reader holding the messages in order.
  void addReader(std::vector<std::vector<char>> msgs) {
    merge->add(std::make_shared<qn::backtest::testing_fakes::FakeStream>(std::move(msgs)));
  }

  void run() { manager->run(dist.get()); }

  std::vector<const Delivered*> ofType(qn::mtype_t mtype) const {
    std::vector<const Delivered*> out;
    for (const Delivered& d : seen)
      if (d.hdr().mtype == mtype) out.push_back(&d);
    return out;
  }

  qn::ChinaInstrParser parser{qn::date_t(20240103, qn::date_t::LOCAL)};
  std::shared_ptr<qn::backtest::TradingTimeManager> tradingTime;
  std::shared_ptr<qn::backtest::SymbolStaticInfo> staticInfo;
  std::shared_ptr<qn::backtest::DFStreamMplex> merge;
  std::shared_ptr<qn::backtest::HistMStreamManager> manager;
  std::shared_ptr<qn::backtest::EventDistributor> dist;
  std::shared_ptr<qn::backtest::ClockMonitor> clock;
  std::shared_ptr<qn::backtest::HistClientTimer> timer;
  std::vector<Delivered> seen;
};

}  // namespace derived
}  // namespace qnbt::test
