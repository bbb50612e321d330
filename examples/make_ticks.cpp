// Writes one trading day of futures quote records (type 300, qn::msg_shfe_qd) as a raw record
// stream on standard output, for qnbt-datawriter to compress into a day file:
//
//   qnbt_example_ticks csv   --symid ID --code IF2101 --exp 202101 --mkt CFFEX < ticks.csv
//   qnbt_example_ticks synth --symid ID --code IF2101 --exp 202101 --mkt CFFEX --date 20210104
//
// "csv" reads recorded ticks in the decoded CSV form of shared/realdata/futures_ticks (one
// header line, then exchg,code,price,open,high,low,settle_price,upper_limit,lower_limit,
// total_volume,volume,total_turnover,turnover,open_interest,diff_interest,trading_date,
// action_date,action_time,pre_close,pre_settle,pre_interest,bid_price_0..9,ask_price_0..9,
// bid_qty_0..9,ask_qty_0..9). "synth" makes a random walk, one tick every 500 ms through
// 09:30-11:30 and 13:00-15:00. Times are local (run with TZ=Asia/Shanghai).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "QNBasic/QNEnums.h"
#include "QNBasic/QNInstrument.h"
#include "QNBasic/QNMessage.h"
#include "QNBasic/QNTime.h"
#include "backtest/backtest_autogen.h"

namespace {

// Prints the reason and the usage on standard error and ends the process with status 2. Being
// noreturn, it can stand in for a return value, as in marketOf.
[[noreturn]] void usage(const std::string& why) {
  std::cerr << "qnbt_example_ticks: " << why
            << "\nusage: qnbt_example_ticks csv|synth --symid ID --code CODE --exp YYYYMM --mkt CFFEX|SHFE|DCE|CZCE|INE|GFEX"
               " [--date YYYYMMDD (synth)] [--start-price P (synth)]\n";
  std::exit(2);
}

// Only these six exact upper-case words are accepted. Any other spelling, such as "cffex", ends
// the program through usage.
qn::mktdest_t marketOf(const std::string& word) {
  static const std::map<std::string, qn::mktdest_t> markets = {
      {"CFFEX", qn::MKT_CFFEX}, {"SHFE", qn::MKT_SHFE}, {"DCE", qn::MKT_DCE},
      {"CZCE", qn::MKT_CZCE},   {"INE", qn::MKT_INE},   {"GFEX", qn::MKT_GFEX}};
  const auto it = markets.find(word);
  if (it == markets.end()) usage("unknown market " + word);
  return it->second;
}

// Stamps each quote with the instrument, the code and a running count, then writes the header and
// then the body as raw host-memory bytes on standard output. seq counts the records written so
// far, and synth reports it at the end.
struct Writer {
  qn::instrument_t instr;
  std::string code;
  uint32_t seq = 0;

  void write(const qn::timeval_t& t, qn::msg_shfe_qd& q) {
    q.instr = instr;
    q.exchange_time = t;
    // update_index takes seq before the increment below, so the first record carries update_index
    // 0 and header sequence 1.
    q.update_index = static_cast<int32_t>(seq);
    q.instr_str.strncpy(code.c_str(), code.size());
    q.qd_time_sent = t;
    qn::message_hdr_t hdr(0, instr.sym, qn::MSG_SHFE_QD, t, sizeof q, ++seq);
    std::fwrite(&hdr, sizeof hdr, 1, stdout);
    std::fwrite(&q, sizeof q, 1, stdout);
  }
};

// std::getline drops a trailing empty field, so "a,b," gives two fields and an empty line gives
// none. Quoted commas are not recognised.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream in(line);
  std::string field;
  while (std::getline(in, field, ',')) out.push_back(field);
  return out;
}

int fromCsv(Writer& w) {
  std::string line;
  if (!std::getline(std::cin, line)) usage("no CSV header on standard input");
  const std::vector<std::string> names = split(line);
  std::map<std::string, size_t> col;
  // A repeated column name keeps the position of its last occurrence.
  for (size_t i = 0; i < names.size(); ++i) col[names[i]] = i;
  // Only these six names are checked. The other columns read below are looked up with at(), which
  // throws when a name is absent.
  for (const char* need : {"price", "action_date", "action_time", "bid_price_0", "ask_price_0", "total_volume"}) {
    if (!col.count(need)) usage(std::string("CSV lacks the column ") + need);
  }
  long rows = 0;
  while (std::getline(std::cin, line)) {
    const std::vector<std::string> f = split(line);
    // A row shorter than the header is skipped and not counted. Because split drops a trailing
    // empty field, this includes a row that ends in an empty field.
    if (f.size() < names.size()) continue;
    // std::atof gives 0 for text that is not a number.
    auto num = [&](const char* name) { return std::atof(f[col.at(name)].c_str()); };
    const long date = std::atol(f[col.at("action_date")].c_str());
    // For example, hms 93000500 gives hour 93000500/10000000 = 9, minute 930%100 = 30, second
    // 93000%100 = 0, and 500 ms passed as 500000. Date 20210104 splits into 2021, 1, 4.
    const long hms = std::atol(f[col.at("action_time")].c_str());  // HHMMSSmmm
    const qn::timeval_t t = qn::timeval_t::make_time(int(date / 10000), int(date / 100 % 100), int(date % 100),
                                                     int(hms / 10000000), int(hms / 100000 % 100),
                                                     int(hms / 1000 % 100), int(hms % 1000) * 1000);
    qn::msg_shfe_qd q;
    q.last_trade_price = num("price");
    q.open_price = num("open");
    q.high_price = num("high");
    q.low_price = num("low");
    q.settlement_price = num("settle_price");
    q.limit_up = num("upper_limit");
    q.limit_down = num("lower_limit");
    // Counts are parsed as floating point and truncated to int32.
    q.total_volume = static_cast<int32_t>(num("total_volume"));
    q.turnover = num("total_turnover");
    q.open_interest = static_cast<int32_t>(num("open_interest"));
    q.prev_close_price = num("pre_close");
    q.prev_settlement_price = num("pre_settle");
    q.prev_open_interest = num("pre_interest");
    q.bid = num("bid_price_0");
    q.ask = num("ask_price_0");
    q.bid_size = static_cast<int32_t>(num("bid_qty_0"));
    q.ask_size = static_cast<int32_t>(num("ask_qty_0"));
    // action_day is midnight of action_date.
    q.action_day = qn::timeval_t::make_time(int(date / 10000), int(date / 100 % 100), int(date % 100), 0, 0, 0);
    w.write(t, q);
    ++rows;
  }
  std::cerr << "qnbt_example_ticks: " << rows << " ticks\n";
  return 0;
}

int synth(Writer& w, long date, double price) {
  // The generator is seeded with the date, so one build given the same date and start price writes
  // the same ticks.
  std::mt19937 rng(static_cast<unsigned>(date));
  std::uniform_int_distribution<int> step(-2, 2);
  std::uniform_int_distribution<int> lots(1, 20);
  const int y = int(date / 10000), m = int(date / 100 % 100), d = int(date % 100);
  const double tick = 0.2;
  int32_t volume = 0;
  double turnover = 0, open = 0, high = 0, low = 0;
  // Session bounds are in seconds after midnight: 34200 to 41400 and 46800 to 54000. The loop
  // steps in half-seconds and includes both ends, giving 14401 ticks per session and 28802 in all.
  const int sessions[2][2] = {{9 * 3600 + 30 * 60, 11 * 3600 + 30 * 60}, {13 * 3600, 15 * 3600}};
  for (const auto& s : sessions) {
    for (int halfSeconds = s[0] * 2; halfSeconds <= s[1] * 2; ++halfSeconds) {
      // Each step moves the price by -2 to 2 ticks of 0.2, so by at most 0.4.
      price += step(rng) * tick;
      const int traded = lots(rng);
      volume += traded;
      // Every lot is multiplied by a fixed 300, whatever --code names.
      turnover += traded * price * 300;
      // open still 0 marks the first tick, which seeds open, high and low with its price.
      if (open == 0) open = high = low = price;
      high = std::max(high, price);
      low = std::min(low, price);
      qn::msg_shfe_qd q;
      q.last_trade_price = price;
      q.open_price = open;
      q.high_price = high;
      q.low_price = low;
      q.total_volume = volume;
      q.turnover = turnover;
      q.bid = price - tick;
      q.ask = price + tick;
      q.bid_size = lots(rng);
      q.ask_size = lots(rng);
      // Integer division: total volume 25 gives 90000 + 2 = 90002.
      q.open_interest = 90000 + volume / 10;
      q.action_day = qn::timeval_t::make_time(y, m, d, 0, 0, 0);
      // Even halfSeconds are whole seconds and odd ones add 500000. For example, 68401 gives secs
      // 34200, which is 09:30:00, plus the half second.
      const int secs = halfSeconds / 2;
      w.write(qn::timeval_t::make_time(y, m, d, secs / 3600, secs / 60 % 60, secs % 60, (halfSeconds % 2) * 500000), q);
    }
  }
  std::cerr << "qnbt_example_ticks: " << w.seq << " synthetic ticks\n";
  return 0;
}

}  // namespace

// Words after the command are taken in pairs. An unpaired last word is ignored, a repeated option
// keeps its last value, and unknown options are accepted.
int main(int argc, char** argv) {
  if (argc < 2) usage("no command");
  const std::string command = argv[1];
  std::map<std::string, std::string> opt;
  for (int i = 2; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  for (const char* need : {"--symid", "--code", "--exp", "--mkt"}) {
    if (!opt.count(need)) usage(std::string("missing ") + need);
  }
  Writer w;
  w.code = opt["--code"];
  // atol and atoi turn text that is not a number into 0. --exp is passed as the integer YYYYMM.
  w.instr = qn::instrument_t(static_cast<unsigned>(std::atol(opt["--symid"].c_str())), marketOf(opt["--mkt"]),
                             qn::PROD_FUTURE, std::atoi(opt["--exp"].c_str()), 0.0f, qn::RT_NONE, qn::CNY);
  if (command == "csv") return fromCsv(w);
  if (command == "synth") {
    if (!opt.count("--date")) usage("missing --date");
    // Without --start-price the walk starts at 5200.
    const double start = opt.count("--start-price") ? std::atof(opt["--start-price"].c_str()) : 5200.0;
    return synth(w, std::atol(opt["--date"].c_str()), start);
  }
  // usage never returns, so no return statement follows it.
  usage("unknown command " + command);
}
