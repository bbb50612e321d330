// Shared set-up of the data-file reader tests: a temporary data directory, quote and trade
// records tagged with a price, the day files of both layouts written with the test-data writer,
// and a replay of readers through the real merge that collects what reaches the distributor and
// what was logged. Trading days come from the reference-data fixture's calendar (2024, with the
// Spring Festival closure), main contracts from its copper table (roll on 2024-01-04).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "QNBasic/QNMessage.h"
#include "QNBasic/QNSymbol.h"
#include "backtest/ActiveContractManager.h"
#include "backtest/DFStream.h"
#include "backtest/HistMStreamManager.h"
#include "backtest/TradingCalendar.h"
#include "backtest/TradingTimeManager.h"
#include "backtest/backtest_autogen.h"
#include "refdata_fixture.h"
#include "support/temp_dir.h"
#include "tools/datawriter/DataWriter.h"

namespace qnbt::test {

// One message as the distributor received it, with the fields the tests look at.
struct Delivered {
  qn::timeval_t time;
  uint32_t symbol;
  uint32_t mtype;
  qn::instrument_t instr;  // of the quote types 300 and 308; unknown otherwise
  double price;            // the tag every test record carries
  std::string bytes;       // the whole record
};

struct ReplayResult {
  std::vector<Delivered> messages;
  std::vector<std::string> errors;  // texts of the error lines
  std::vector<std::string> infos;   // texts of the information lines
  bool hasError(const std::string& text) const { return has(errors, text); }
  bool hasInfo(const std::string& text) const { return has(infos, text); }
  std::vector<double> prices() const {
    std::vector<double> out;
    for (const Delivered& d : messages) out.push_back(d.price);
    return out;
  }

 private:
  static bool has(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& l : lines) {
      if (l == text) return true;
    }
    return false;
  }
};

// A day's records, written in order.
class DayRecords {
 public:
  // A futures quote (type 300) with its last price as the tag.
  DayRecords& qd(const qn::instrument_t& instr, const qn::timeval_t& t, double price,
                 std::size_t extraBody = 0) {
    qn::msg_shfe_qd body;
    body.instr = instr;
    body.exchange_time = t;
    body.last_trade_price = price;
    std::string bytes(reinterpret_cast<const char*>(&body), sizeof(body));
    bytes.append(extraBody, '\x11');
    stream_.add(qn::message_hdr_t(0, instr.sym, qn::MSG_SHFE_QD, t, 0, seq_++), bytes);
    return *this;
  }
  // An exchange-neutral snapshot (type 308) with its latest price as the tag.
  DayRecords& snapshot(const qn::instrument_t& instr, const qn::timeval_t& t, double price) {
    qn::msg_qn_snapshot_data body;
    body.instr = instr;
    body.latest_price = price;
    stream_.add(qn::message_hdr_t(0, instr.sym, qn::MSG_QN_SNAPSHOT_DATA, t, 0, seq_++), &body,
                sizeof(body));
    return *this;
  }
  // A trade-by-trade message (type 311), which no filter looks at: 8 bytes of tag.
  DayRecords& trade(unsigned sym, const qn::timeval_t& t, double price) {
    stream_.add(qn::message_hdr_t(0, sym, qn::MSG_QN_TICK_TBT, t, 0, seq_++), &price, sizeof(price));
    return *this;
  }
  // Any header and body bytes, as given.
  DayRecords& raw(const qn::message_hdr_t& hdr, const std::string& body) {
    stream_.add(hdr, body);
    return *this;
  }
  qn::datawriter::RecordStream& stream() { return stream_; }
  const std::string& bytes() const { return stream_.bytes(); }

 private:
  qn::datawriter::RecordStream stream_;
  uint32_t seq_ = 0;
};

// Calls fill (which adds streams to mplex), then runs the replay loop over mplex; the log
// lines of both steps are collected.
template <typename Fill>
ReplayResult replayWith(Fill&& fill, const std::shared_ptr<qn::backtest::DFStreamMplex>& mplex,
                           const qn::timeval_t& start, const qn::timeval_t& end) {
  struct Collector : qn::backtest::IMStreamCallback {
    std::vector<Delivered>* out;
    void onMessage(const char* msg) override {
      Delivered d;
      qn::message_hdr_t hdr;
      std::memcpy(&hdr, msg, sizeof(hdr));
      d.time = hdr.time_sent;
      d.symbol = hdr.symbol;
      d.mtype = hdr.mtype;
      d.instr = qn::instrument_t::unknown();
      d.bytes.assign(msg, sizeof(hdr) + hdr.size);
      const char* body = msg + sizeof(hdr);
      if (hdr.mtype == qn::MSG_SHFE_QD) {
        std::memcpy(&d.instr, body + offsetof(qn::msg_shfe_qd, instr), sizeof(d.instr));
        std::memcpy(&d.price, body + offsetof(qn::msg_shfe_qd, last_trade_price), sizeof(double));
      } else if (hdr.mtype == qn::MSG_QN_SNAPSHOT_DATA) {
        std::memcpy(&d.instr, body + offsetof(qn::msg_qn_snapshot_data, instr), sizeof(d.instr));
        std::memcpy(&d.price, body + offsetof(qn::msg_qn_snapshot_data, latest_price),
                    sizeof(double));
      } else {
        std::memcpy(&d.price, body, sizeof(double));
      }
      out->push_back(std::move(d));
    }
  };
  ReplayResult result;
  Collector collector;
  collector.out = &result.messages;
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  try {
    fill();
    qn::backtest::HistMStreamManager manager(mplex, start, end);
    manager.run(&collector);
  } catch (...) {
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    throw;
  }
  result.infos = logTexts(testing::internal::GetCapturedStdout());
  result.errors = logTexts(testing::internal::GetCapturedStderr());
  return result;
}

// Replays the streams through the merge and the replay loop, numbered in the order given.
inline ReplayResult replay(const std::vector<std::shared_ptr<qn::backtest::IHistMStream>>& streams,
                           const qn::timeval_t& start, const qn::timeval_t& end,
                           std::vector<bool>* added = nullptr) {
  auto mplex = std::make_shared<qn::backtest::DFStreamMplex>();
  return replayWith(
      [&] {
        for (const auto& s : streams) {
          bool ok = mplex->add(s);
          if (added) added->push_back(ok);
        }
      },
      mplex, start, end);
}

class ReaderFixture : public RefDataTest {
 protected:
  static constexpr const char* kTable = "snapshot";

  void SetUp() override {
    RefDataTest::SetUp();
    if (HasFatalFailure()) return;
    // The fixture calendar holds bad documents on purpose: load it here, where its lines of
    // complaint are not mistaken for the readers' own.
    errorsOf([] { tradingTime(); });
  }

  // The trading calendar of the fixture, loaded once around the first quarter of 2024.
  static std::shared_ptr<qn::backtest::TradingTimeManager> tradingTime() {
    static std::shared_ptr<qn::backtest::TradingTimeManager> manager = [] {
      auto calendar = std::make_shared<qn::backtest::TradingCalendar>(
          uri(), kRefDb, kCalendar, at("2024-01-02"), at("2024-03-01"));
      return std::make_shared<qn::backtest::TradingTimeManager>(calendar, nullptr);
    }();
    return manager;
  }

  // The main-contract table for the continuous instruments among `instruments`.
  static std::shared_ptr<qn::backtest::ActiveContractManager> contracts(
      const std::set<qn::instrument_t>& instruments) {
    return std::make_shared<qn::backtest::ActiveContractManager>(
        uri(), kRefDb, kMainContract, instruments, at("2024-01-02"), at("2024-03-01"));
  }

  std::string gzTemplate() const { return dir.path() + "/qn/{year}/{month}{day}/{symbol}.{symid}.gz"; }
  std::string gzPath(int yyyymmdd, unsigned sym) const {
    return qn::datawriter::dayFilePath(gzTemplate(), yyyymmdd / 10000, yyyymmdd / 100 % 100,
                                       yyyymmdd % 100, sym, qn::symToString(sym));
  }
  std::string tarRoot() const { return dir.path() + "/ds"; }
  std::string tarPath(int yyyymm, unsigned sym) const {
    return qn::datawriter::monthArchivePath(tarRoot(), yyyymm / 100, yyyymm % 100, sym, kTable);
  }

  void writeGz(int yyyymmdd, unsigned sym, const std::string& raw) const {
    qn::datawriter::writeFile(gzPath(yyyymmdd, sym), qn::datawriter::gzipBytes(raw));
  }
  // One archive per month of the days given (yyyymmdd -> raw record stream).
  void writeTar(const std::map<int, std::string>& days, unsigned sym) const {
    std::map<int, std::map<int, std::string>> months;
    for (const auto& d : days) months[d.first / 100][d.first % 100] = d.second;
    for (const auto& m : months) {
      qn::datawriter::writeMonthArchive(tarRoot(), kTable, m.first / 100, m.first % 100, sym,
                                        m.second);
    }
  }

  TempDir dir{"readers"};
};

}  // namespace qnbt::test
