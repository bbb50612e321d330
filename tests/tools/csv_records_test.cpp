// Records from CSV: the columns are the text dump's names of every catalogue type, every kind
// of cell reads into its field, the files merge by time and sequence, and a bad line is refused
// with its line, column and why, with nothing written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include "QNBasic/QNMessage.h"
#include "QNBasic/QNSymbol.h"
#include "backtest/backtest_autogen.h"
#include "support/programs.h"
#include "support/temp_dir.h"
#include "tools/datawriter/CsvFields.h"
#include "tools/datawriter/CsvRecords.h"

namespace dw = qn::datawriter;

namespace {

using qnbt::test::TempDir;

std::string write(const TempDir& dir, const std::string& name, const std::string& text) {
  const std::string path = dir.file(name);
  std::ofstream(path) << text;
  return path;
}

// The records of a raw stream: each header and its body.
struct Record {
  qn::message_hdr_t hdr;
  std::string body;
};

std::vector<Record> records(const std::string& raw) {
  std::vector<Record> out;
  for (std::size_t at = 0; at < raw.size();) {
    Record r;
    std::memcpy(&r.hdr, raw.data() + at, sizeof r.hdr);
    r.body = raw.substr(at + sizeof r.hdr, r.hdr.size);
    at += sizeof r.hdr + r.hdr.size;
    out.push_back(r);
  }
  return out;
}

template <typename Body>
Body as(const Record& r) {
  Body b;
  EXPECT_EQ(sizeof b, r.body.size());
  std::memcpy(static_cast<void*>(&b), r.body.data(), sizeof b);
  return b;
}

TEST(CsvColumns, EveryNameOfEveryTypesTextDumpIsAColumn) {
  int types = 0;
  for (unsigned code = 0; code <= qn::MAX_VALID_MTYPE; ++code) {
    const dw::CsvMessage* m = dw::findCsvMessage(static_cast<qn::mtype_t>(code));
    if (m == nullptr) continue;
    ++types;
    std::set<std::string> columns;
    for (std::size_t i = 0; i < m->columnCount; ++i) {
      EXPECT_LE(m->columns[i].offset + m->columns[i].width, m->size) << m->name << " " << m->columns[i].name;
      if (m->columns[i].kind != dw::CsvKind::kRefused) columns.insert(m->columns[i].name);
    }
    const std::string body(m->size, '\0');
    std::ostringstream dump;
    qn::msg_print(dump, m->type, body.data());
    std::istringstream words(dump.str());
    for (std::string word; words >> word;) {
      // An element field's members follow its name: "details:trade_index:0".
      std::string name = word.substr(0, word.find(':'));
      if (!columns.count(name) && std::count(word.begin(), word.end(), ':') >= 2) {
        const std::size_t from = word.find(':') + 1;
        name = word.substr(from, word.find(':', from) - from);
      }
      EXPECT_TRUE(columns.count(name)) << m->name << ": the dump's " << name << " is no column";
    }
  }
  EXPECT_GT(types, 50);
}

TEST(CsvRecords, EveryKindOfCellReadsIntoItsField) {
  TempDir dir("csv");
  qn::getStr2SymIdMap(std::string(QNBT_SOURCE_DIR) + "/tests/backtest/refdata/QNSymbol.table");
  const std::string quotes = write(dir, "q.csv",
      "time_sent,symbol,instr,exchange_time,last_trade_price,bid_size,instr_str,action_day\r\n"
      "2024-01-03 09:30:00.5,1011,FUT_SHFE_CU:202402,20240103 09:30:00.25,70000.5,7,\"cu,2402\",1704245400.000001\n"
      "\n"
      "09:30:01,1011,,09:30:01.123456789,-1e3,-2147483648,\"a\"\"b\",\n");
  // A counted array: the count is the highest entry named.
  const std::string trades = write(dir, "t.csv",
      "shse_code,transactions_1_trade_qty,transactions_2_trade_bsflag,transactions_2_trade_time\n"
      "18446744073709551615,9223372036854775807,S,10:00:00\n");
  dw::CsvOptions options;
  options.date = 20240103;
  options.symbol = 5;
  options.timeSent = {"trade_time", "exchange_time", "transactions_2_trade_time"};
  const std::vector<Record> rs = records(dw::csvRecords(
      {{qn::MSG_SHFE_QD, quotes}, {qn::MSG_SHSE_TRANSACTION, trades}}, options));
  ASSERT_EQ(3u, rs.size());

  const qn::msg_shfe_qd a = as<qn::msg_shfe_qd>(rs[0]);
  EXPECT_EQ(qn::MSG_SHFE_QD, rs[0].hdr.mtype);
  EXPECT_EQ(1011u, rs[0].hdr.symbol);
  EXPECT_EQ(qn::timeval_t::make_time(2024, 1, 3, 9, 30, 0, 500000), rs[0].hdr.time_sent);
  EXPECT_EQ(qn::timeval_t::make_time(2024, 1, 3, 9, 30, 0, 250000), a.exchange_time);
  EXPECT_EQ(1011u, a.instr.sym);
  EXPECT_EQ(202402, a.instr.exp);
  EXPECT_EQ(qn::PROD_FUTURE, a.instr.prod);
  EXPECT_EQ(70000.5, a.last_trade_price);
  EXPECT_EQ(7, a.bid_size);
  EXPECT_EQ(std::string("cu,2402"), std::string(reinterpret_cast<const char*>(&a.instr_str)));
  EXPECT_EQ(qn::timeval_t(1704245400, 1), a.action_day);

  const qn::msg_shfe_qd b = as<qn::msg_shfe_qd>(rs[1]);
  EXPECT_EQ(qn::timeval_t::make_time(2024, 1, 3, 9, 30, 1), rs[1].hdr.time_sent);
  EXPECT_EQ(qn::timeval_t::make_time_nsec(2024, 1, 3, 9, 30, 1, 123456789), b.exchange_time);
  EXPECT_EQ(0u, b.instr.sym);  // an empty cell: zero
  EXPECT_EQ(-1000.0, b.last_trade_price);
  EXPECT_EQ(-2147483647 - 1, b.bid_size);
  EXPECT_EQ(std::string("a\"b"), std::string(reinterpret_cast<const char*>(&b.instr_str)));

  const qn::msg_shse_transaction t = as<qn::msg_shse_transaction>(rs[2]);
  EXPECT_EQ(5u, rs[2].hdr.symbol);  // --symid
  EXPECT_EQ(qn::timeval_t::make_time(2024, 1, 3, 10, 0, 0), rs[2].hdr.time_sent);
  EXPECT_EQ(18446744073709551615u, t.shse_code);
  EXPECT_EQ(2u, t.num_transactions);
  EXPECT_EQ(9223372036854775807, t.transactions[0].trade_qty);
  EXPECT_EQ('S', t.transactions[1].trade_bsflag);
}

TEST(CsvRecords, FilesMergeByTimeThenSequenceThenAsGiven) {
  TempDir dir("csv");
  const std::string orders = write(dir, "o.csv",
      "order_time,order_no,biz_index\n"
      "09:35:00,1,7\n"
      "09:31:00,2,9\n"
      "09:35:00,3,5\n");
  const std::string trades = write(dir, "t.csv",
      "trade_time,trade_buy_no,biz_index\n"
      "09:35:00,4,6\n"
      "09:35:00,5,5\n");
  dw::CsvOptions options;
  options.date = 20240103;
  options.symbol = 1342777280;
  options.timeSent = {"order_time", "trade_time"};
  auto order = [&](const std::string& raw) {
    std::vector<long> out;
    for (const Record& r : records(raw)) {
      // Orders by their number, trades by ten times their buyer's.
      const bool isOrder = r.hdr.mtype == qn::MSG_SHSE_MARKET_TBT;
      out.push_back(isOrder ? long(as<qn::msg_shse_market_tbt>(r).order_no)
                            : 10 * long(as<qn::msg_shse_transaction_tbt>(r).details.trade_buy_no));
    }
    return out;
  };
  const std::vector<dw::CsvInput> inputs = {{qn::MSG_SHSE_MARKET_TBT, orders},
                                            {qn::MSG_SHSE_TRANSACTION_TBT, trades}};
  EXPECT_EQ(std::vector<long>({2, 1, 3, 40, 50}), order(dw::csvRecords(inputs, options)));
  options.sequence = "biz_index";
  const std::string raw = dw::csvRecords(inputs, options);
  EXPECT_EQ(std::vector<long>({2, 3, 50, 40, 1}), order(raw));
  const std::vector<Record> rs = records(raw);
  for (std::size_t i = 0; i < rs.size(); ++i) EXPECT_EQ(i + 1, rs[i].hdr.seq);
}

struct BadCase {
  const char* csv;
  const char* why;  // the error after "<file>:"
  std::string sequence = std::string();
  std::vector<std::string> timeSent = {"order_time"};
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.why; }

class CsvBadLines : public ::testing::TestWithParam<BadCase> {};

TEST_P(CsvBadLines, AreRefusedWithLineColumnAndWhy) {
  TempDir dir("csv");
  const std::string path = write(dir, "orders.csv", GetParam().csv);
  dw::CsvOptions options;
  options.timeSent = GetParam().timeSent;
  options.sequence = GetParam().sequence;
  try {
    dw::csvRecords({{qn::MSG_SHSE_MARKET_TBT, path}}, options);
    ADD_FAILURE() << "accepted: " << GetParam().csv;
  } catch (const dw::CsvError& e) {
    EXPECT_EQ(path + ":" + GetParam().why, e.what());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CsvBadLines,
    ::testing::Values(
        BadCase{"symbol,order_time,order_price\n1,2024-01-03 09:30:00,7.05\n1,2024-01-03 09:30:01,18O1.5\n",
                "3: column 3 (order_price): not a number: \"18O1.5\""},
        BadCase{"symbol,order_time,order_prise\n",
                "1: column 3 (order_prise): msg_shse_market_tbt has no field of that name"},
        BadCase{"symbol,order_time,symbol\n", "1: column 3 (symbol): named twice (first in column 1)"},
        BadCase{"symbol,order_no\n",
                "1: no time_sent column, and --time-sent names no time field of msg_shse_market_tbt",
                "", {"trade_time", "order_no"}},
        BadCase{"order_time,order_no\n", "1: no symbol column and no --symid"},
        BadCase{"symbol,order_time\n1,2024-01-03 09:30:00\n",
                "1: --sequence seq is no whole-number field of msg_shse_market_tbt", "seq"},
        BadCase{"symbol,order_time,order_no\n1,2024-01-03 09:30:00\n", "2: 2 cells, the header names 3"},
        BadCase{"symbol,order_time,order_channel\n1,2024-01-03 09:30:00,2147483648\n",
                "2: column 3 (order_channel): \"2147483648\" is out of range: -2147483648 to 2147483647"},
        BadCase{"symbol,order_time,shse_code\n1,2024-01-03 09:30:00,-1\n",
                "2: column 3 (shse_code): not a whole number from 0: \"-1\""},
        BadCase{"symbol,order_time,order_type\n1,2024-01-03 09:30:00,AD\n",
                "2: column 3 (order_type): one character expected: \"AD\""},
        BadCase{"symbol,order_time,order_bsflag\n1,2024-01-03 09:30:00,BUYER\"\n",
                "2: column 3 (order_bsflag): \"BUYER\"\" is longer than 5 characters"},
        BadCase{"symbol,order_time\n1,09:30:00\n",
                "2: column 2 (order_time): a time of day needs --date: \"09:30:00\""},
        BadCase{"symbol,order_time\n1,2024-13-03 09:30:00\n",
                "2: column 2 (order_time): not a time: \"2024-13-03 09:30:00\" (YYYY-MM-DD HH:MM:SS[.fraction], "
                "HH:MM:SS[.fraction] with --date, or epoch seconds)"},
        BadCase{"symbol,order_time\n0,2024-01-03 09:30:00\n", "2: column 1 (symbol): the symbol id must not be 0"},
        BadCase{"symbol,order_time\n1,\n", "2: no time_sent (order_time is empty)"},
        BadCase{"symbol,order_time\n1,\"2024-01-03 09:30:00\n", "2: a quote is not closed"}));

TEST(CsvRecords, AnEmptyFileOrAnUnknownTypeIsRefused) {
  TempDir dir("csv");
  const std::string empty = write(dir, "empty.csv", "");
  EXPECT_THROW(dw::csvRecords({{qn::MSG_SHSE_MARKET_TBT, empty}}, dw::CsvOptions()), dw::CsvError);
  EXPECT_THROW(dw::csvRecords({{qn::MSG_SHSE_MARKET_TBT, dir.file("none.csv")}}, dw::CsvOptions()), dw::CsvError);
  EXPECT_THROW(dw::csvRecords({{qn::MSG_ALL, empty}}, dw::CsvOptions()), dw::CsvError);
}

// The command writes nothing for a refused file, and says why on one line.
TEST(CsvCommand, RefusedLineWritesNothing) {
  TempDir dir("csv");
  const std::string good = write(dir, "good.csv", "order_time,order_no\n09:30:00,1\n");
  const std::string bad = write(dir, "bad.csv", "order_time,order_no\n09:30:00,1\n09:30:01,x\n");
  const std::string writer = std::string(QNBT_BINARY_DIR) + "/tools/datawriter/qnbt-datawriter";
  const std::string command = writer + " csv --out " + dir.file("out.raw") +
                              " --symid 1342777280 --date 20240103 --time-sent order_time shse_market_tbt=" + good +
                              " shse_market_tbt=" + bad + " 2>" + dir.file("err");
  EXPECT_NE(0, std::system(command.c_str()));
  EXPECT_FALSE(boost::filesystem::exists(dir.file("out.raw")));
  EXPECT_EQ("qnbt-datawriter: " + bad + ":3: column 2 (order_no): not a whole number: \"x\"",
            qnbt::test::firstLineStartingWith(dir.file("err"), "qnbt-datawriter: "));
  const std::string ok = writer + " csv --out " + dir.file("out.raw") +
                         " --symid 1342777280 --date 20240103 --time-sent order_time shse_market_tbt=" + good +
                         " >/dev/null";
  EXPECT_EQ(0, std::system(ok.c_str()));
  EXPECT_EQ(sizeof(qn::message_hdr_t) + sizeof(qn::msg_shse_market_tbt),
            boost::filesystem::file_size(dir.file("out.raw")));
  // Options refused as the user wrote them.
  const std::pair<std::string, std::string> refused[] = {
      {"--date 2024 shse_market_tbt=" + good, "--date takes YYYYMMDD, not 2024"},
      {"--symid -3 shse_market_tbt=" + good, "--symid takes a symbol id from 1 to 4294967295"},
      {"tbt=" + good, "unknown message type tbt in tbt=" + good +
                          " (a type's name, e.g. shse_market_tbt, or its number)"},
  };
  for (const auto& r : refused) {
    const std::string bad = writer + " csv --out " + dir.file("refused.raw") + " " + r.first + " 2>" + dir.file("err");
    EXPECT_NE(0, std::system(bad.c_str())) << r.first;
    EXPECT_EQ("qnbt-datawriter: " + r.second, qnbt::test::firstLineStartingWith(dir.file("err"), "qnbt-datawriter: "));
    EXPECT_FALSE(boost::filesystem::exists(dir.file("refused.raw")));
  }
}

}  // namespace
