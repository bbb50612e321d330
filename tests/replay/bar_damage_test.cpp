// One damaged field of one record, replayed through the whole engine, costs that record alone:
// the bars of the other product are exactly those of the undamaged data, every record of every
// file is still delivered, and no bar carries a negative increment. Two made-up SHFE products
// (QAA, QAB) with gzip day files of 2024-01-02..04, a quote every 30 s over the day sessions and
// 5-minute bars of both; the damage sits in one QAB record of 2024-01-02.
#include <gtest/gtest.h>

#include <json/json.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "replay_rig.h"
#include "support/log_lines.h"

namespace qnbt::replay {
namespace {

constexpr int kBarDays[] = {2, 3, 4};
// The damaged record's index in QAB's file of 2024-01-02: 09:54:30, the last record of its bar.
constexpr size_t kDamaged = 109;

// A change to one quote (header and body) of the damaged file.
typedef std::function<void(qn::message_hdr_t&, qn::msg_shfe_qd&)> Damage;

// The day file of product i: a quote every 30 s over the sessions, running day totals from 0.
std::string barDay(int i, int day, const Damage& damage) {
  dw::RecordStream out;
  const std::string code = contractCode(i, 202402);
  double price = 3000.0 + 100 * i + day;
  int32_t volume = 0;
  double turnover = 0;
  unsigned seq = 0;
  for (const auto& s : kSessions) {
    for (int64_t ms = int64_t(s[0]) * 60000; ms < int64_t(s[1]) * 60000; ms += 30000) {
      const int step = int((seq * 7 + unsigned(i) * 3) % 11);
      price += double(step - 5);
      volume += step;
      turnover += 10.0 * step * price;
      qn::msg_shfe_qd q;
      q.instr = instrument(i);
      q.exchange_time = qn::timeval_t::from_microsec(localMs(day, ms) * 1000);
      q.last_trade_price = price;
      q.bid = price - 1;
      q.ask = price + 1;
      q.bid_size = q.ask_size = 5;
      q.total_volume = volume;
      q.turnover = turnover;
      q.open_interest = 1000 + volume / 2;
      q.instr_str.strncpy(code.c_str(), code.size());
      qn::message_hdr_t h(0, symbolId(i), qn::MSG_SHFE_QD, q.exchange_time, 0, ++seq);
      if (damage && seq - 1 == kDamaged) damage(h, q);
      out.add(h, &q, sizeof q);
    }
  }
  return out.bytes();
}

struct BarRun {
  std::map<uint32_t, size_t> quotes;               // by symbol id
  std::map<uint32_t, std::vector<std::string>> bars;  // whole bar records by symbol id
  std::map<uint32_t, std::vector<qn::msg_data_kline>> bodies;
  std::vector<std::string> errors;
};

class BarSpi : public QNOMSSpi {
 public:
  BarRun* run = nullptr;
  void onEvent(const char* msg, int len) override {
    qn::message_hdr_t hdr;
    std::memcpy(&hdr, msg, sizeof hdr);
    if (hdr.mtype == qn::MSG_SHFE_QD) ++run->quotes[hdr.symbol];
    if (hdr.mtype == qn::MSG_DATA_KLINE) {
      run->bars[hdr.symbol].emplace_back(msg, size_t(len));
      qn::msg_data_kline k;
      std::memcpy(static_cast<void*>(&k), msg + sizeof hdr, sizeof k);
      run->bodies[hdr.symbol].push_back(k);
    }
  }
};

BarRun replayBars(const Damage& damage) {
  ReplayRig::instance();  // the database and the symbol table first
  test::TempDir dir("bar-damage");
  const std::string gzTemplate = dir.path() + "/qn/{year}/{month}{day}/{symbol}.{symid}.gz";
  for (int i = 0; i < 2; ++i) {
    for (int day : kBarDays) {
      dw::writeGzDayFile(gzTemplate, 2024, 1, day, symbolId(i), symbolName(i),
                         barDay(i, day, i == 1 && day == 2 ? damage : Damage()));
    }
  }
  Json::Value c = rigConfig("2024-01-02 08:00:00", "2024-01-04 16:00:00");
  for (int i = 0; i < 2; ++i) {
    c["instruments"].append(contractCode(i, 202402) + ".SHFE");
    c["kline"]["5"].append(contractCode(i, 202402) + ".SHFE");
  }
  c["marketdata"]["data_source"] = "qn";
  c["marketdata"]["qn"]["data_path"] = gzTemplate;
  c["marketdata"]["qn"]["skip_missing_file"] = true;
  c["orderexec"]["type"] = "none";
  const std::string config = writeRigConfig(c, dir);

  BarRun out;
  BarSpi spi;
  spi.run = &out;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  {
    std::unique_ptr<QNOMSApi, ReleaseApi> api(QNOMSApi::CreateOMSApi(config.c_str(), nullptr));
    if (api) {
      api->RegisterSpi(&spi);
      if (api->Init() == QNOMS_SUCC) {
        api->SubscribeEvent(qn::MSG_SHFE_QD);
        api->SubscribeEvent(qn::MSG_DATA_KLINE);
        api->run();
      }
    }
  }
  testing::internal::GetCapturedStdout();
  out.errors = test::logTexts(testing::internal::GetCapturedStderr());
  return out;
}

// Bars of `a` and `b` that differ (a missing one counts).
size_t differingBars(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  size_t n = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  for (size_t k = 0; k < std::min(a.size(), b.size()); ++k) n += a[k] != b[k];
  return n;
}

bool hasLineWith(const std::vector<std::string>& lines, const std::string& part) {
  for (const std::string& l : lines) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

struct DamageCase {
  const char* name;
  Damage damage;
  const char* line;  // part of the line that says what was done with the record
};

TEST(BarDamage, OneDamagedFieldChangesNoBarOfTheOtherProduct) {
  const BarRun sound = replayBars(Damage());
  const uint32_t qaa = symbolId(0), qab = symbolId(1);
  ASSERT_EQ(sound.quotes.at(qaa), 3u * 450);
  ASSERT_EQ(sound.quotes.at(qab), 3u * 450);
  ASSERT_GE(sound.bars.at(qaa).size(), 3u * 44);
  for (const auto& b : sound.bodies.at(qab)) ASSERT_GE(b.delta_volume, 0);

  const DamageCase cases[] = {
      {"exchange time 68 minutes ahead",
       [](qn::message_hdr_t&, qn::msg_shfe_qd& q) { q.exchange_time = q.exchange_time + qn::timeval_t(68 * 60); },
       "left out of the bars"},
      {"exchange time a day ahead",
       [](qn::message_hdr_t&, qn::msg_shfe_qd& q) { q.exchange_time = q.exchange_time + qn::timeval_t(86400); },
       "left out of the bars"},
      {"exchange time a year ahead",
       [](qn::message_hdr_t&, qn::msg_shfe_qd& q) { q.exchange_time = q.exchange_time + qn::timeval_t(366 * 86400); },
       "left out of the bars"},
      {"total volume of another day",
       [](qn::message_hdr_t&, qn::msg_shfe_qd& q) { q.total_volume /= 50; },
       "ignored the totals of 1 record whose volume is below the total of the bar before"},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    const BarRun damaged = replayBars(c.damage);
    // Every record of every file reaches the host.
    EXPECT_EQ(damaged.quotes.at(qaa), 3u * 450);
    EXPECT_EQ(damaged.quotes.at(qab), 3u * 450);
    // The other product's bars are exactly those of the sound data.
    EXPECT_EQ(differingBars(damaged.bars.at(qaa), sound.bars.at(qaa)), 0u);
    // Of the damaged product's, the bar the record falls in (it was that bar's last) and the next,
    // whose first sound record brings the volume the lost one carried; none with a negative increment.
    EXPECT_LE(differingBars(damaged.bars.at(qab), sound.bars.at(qab)), 2u);
    for (const auto& b : damaged.bodies.at(qab)) {
      EXPECT_GE(b.delta_volume, 0) << b.bob.toString();
      EXPECT_GE(b.delta_turnover, 0) << b.bob.toString();
    }
    if (*c.line != '\0') {
      EXPECT_TRUE(hasLineWith(damaged.errors, c.line)) << c.line;
    }
  }
}

}  // namespace
}  // namespace qnbt::replay
