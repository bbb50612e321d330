// Records from CSV: the columns are the text dump's names of every catalogue type, every kind
// of cell reads into its field, the files merge by time and sequence, and a bad line is refused
// with its line, column and why, with nothing written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iterator>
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
#include "tools/datawriter/ReplayFields.h"

namespace dw = qn::datawriter;

namespace {

using qnbt::test::TempDir;

// The temporary ofstream is flushed and closed at the end of the statement, so the file is
// complete before the returned path is handed to csvRecords.
std::string write(const TempDir& dir, const std::string& name, const std::string& text) {
  const std::string path = dir.file(name);
  std::ofstream(path) << text;
  return path;
}

// The records of a raw stream: each header and its body.
struct Record {
  // Copied byte for byte from the stream; its size field gives the length of the body that
  // follows.
  qn::message_hdr_t hdr;
  std::string body;
};

// Walks a stream of header-then-body records, taking hdr.size bytes of body after each header and
// stepping past both; memcpy reads the header without needing the stream's bytes to be aligned.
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

// Every column the replay reads of the kinds: for tests of something else, whose files name only
// the columns they are about.
std::vector<std::string> allReplayColumns(const std::vector<qn::mtype_t>& types = {qn::MSG_SHSE_MARKET_TBT}) {
  // Columns are gathered in first-seen order and a column shared by several kinds is listed once;
  // passed as leaveZero, they keep a sparse test file from being refused for a replay column it
  // does not name.
  std::vector<std::string> out;
  for (qn::mtype_t type : types) {
    for (const dw::ReplayField& f : dw::findReplayKind(type)->fields) {
      if (std::find(out.begin(), out.end(), f.column) == out.end()) out.push_back(f.column);
    }
  }
  return out;
}

// Leaves exactly one replay column out of leaveZero, so that a case lacking it provokes the
// refusal for that column alone.
std::vector<std::string> allReplayColumnsBut(const std::string& column) {
  std::vector<std::string> out = allReplayColumns();
  out.erase(std::remove(out.begin(), out.end(), column), out.end());
  return out;
}

// The size check records a failure without stopping, so a body of the wrong length shows as a test
// failure instead of being silently reinterpreted.
template <typename Body>
Body as(const Record& r) {
  Body b;
  EXPECT_EQ(sizeof b, r.body.size());
  std::memcpy(static_cast<void*>(&b), r.body.data(), sizeof b);
  return b;
}

// For each type with a CSV message, the column table must fit inside the message, and every field
// name the text dump prints for that type must be a non-refused column.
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
    // A zero-filled body is enough, since only the names the dump prints are checked, not its
    // values.
    const std::string body(m->size, '\0');
    std::ostringstream dump;
    qn::msg_print(dump, m->type, body.data());
    std::istringstream words(dump.str());
    for (std::string word; words >> word;) {
      // An element field's members follow its name: "details:trade_index:0".
      std::string name = word.substr(0, word.find(':'));
      // Only a word whose first part is no column and which has at least two colons falls back to
      // its middle part: "details:trade_index:0" gives trade_index, while a plain "name:value"
      // word keeps name.
      if (!columns.count(name) && std::count(word.begin(), word.end(), ':') >= 2) {
        const std::size_t from = word.find(':') + 1;
        name = word.substr(from, word.find(':', from) - from);
      }
      EXPECT_TRUE(columns.count(name)) << m->name << ": the dump's " << name << " is no column";
    }
  }
  // Keeps the test from passing vacuously when the lookup finds almost no types.
  EXPECT_GT(types, 50);
}

// Every kind the replay reads must have a CSV message, its name must parse back to its type, and
// every field it reads must be a column that is not refused.
TEST(CsvColumns, EveryFieldTheReplayReadsIsAColumnOfItsType) {
  for (const dw::ReplayKind& k : dw::replayKinds()) {
    const dw::CsvMessage* m = dw::findCsvMessage(k.type);
    ASSERT_NE(nullptr, m) << k.name;
    EXPECT_EQ(qn::parseMtype(k.name), k.type) << k.name;
    for (const dw::ReplayField& f : k.fields) {
      bool found = false;
      for (std::size_t i = 0; i < m->columnCount; ++i) {
        found = found || (f.column == std::string(m->columns[i].name) && m->columns[i].kind != dw::CsvKind::kRefused);
      }
      EXPECT_TRUE(found) << k.name << " has no column " << f.column;
    }
  }
}

TEST(CsvRecords, EveryKindOfCellReadsIntoItsField) {
  TempDir dir("csv");
  // Loads the symbol table that the instr cell "FUT_SHFE_CU:202402" is expected to resolve
  // against, giving sym 1011.
  qn::getStr2SymIdMap(std::string(QNBT_SOURCE_DIR) + "/tests/backtest/refdata/QNSymbol.table");
  const std::string quotes = write(dir, "q.csv",
      "time_sent,symbol,instr,exchange_time,last_trade_price,update_index,instr_str,action_day\r\n"
      "2024-01-03 09:30:00.5,1011,FUT_SHFE_CU:202402,20240103 09:30:00.25,70000.5,7,\"cu,2402\",1704245400.000001\n"
      "\n"
      "09:30:01,1011,,09:30:01.123456789,-1e3,-2147483648,\"a\"\"b\",\n");
  // A counted array: the count is the highest entry named.
  const std::string trades = write(dir, "t.csv",
      "shse_code,transactions_1_trade_qty,transactions_2_trade_bsflag,transactions_2_trade_time\n"
      "18446744073709551615,9223372036854775807,S,10:00:00\n");
  // The date serves cells holding only a time of day; the symbol id applies to the trades file,
  // which has no symbol column; leaveZero covers replay columns these files lack.
  dw::CsvOptions options;
  options.date = 20240103;
  options.symbol = 5;
  // The quotes file has its own time_sent column; the trades file has none, and the time expected
  // for it, 10:00:00, is the one in transactions_2_trade_time.
  options.timeSent = {"trade_time", "exchange_time", "transactions_2_trade_time"};
  options.leaveZero = {"bid", "ask", "bid_size", "ask_size", "total_volume", "turnover", "open_interest"};
  const std::vector<Record> rs = records(dw::csvRecords(
      {{qn::MSG_SHFE_QD, quotes}, {qn::MSG_SHSE_TRANSACTION, trades}}, options));
  // Two quote lines and one trade line; the blank line in the quotes file yields no record.
  ASSERT_EQ(3u, rs.size());

  const qn::msg_shfe_qd a = as<qn::msg_shfe_qd>(rs[0]);
  EXPECT_EQ(qn::MSG_SHFE_QD, rs[0].hdr.mtype);
  EXPECT_EQ(1011u, rs[0].hdr.symbol);
  // "09:30:00.5" is half a second, so 500000 microseconds.
  EXPECT_EQ(qn::timeval_t::make_time(2024, 1, 3, 9, 30, 0, 500000), rs[0].hdr.time_sent);
  EXPECT_EQ(qn::timeval_t::make_time(2024, 1, 3, 9, 30, 0, 250000), a.exchange_time);
  EXPECT_EQ(1011u, a.instr.sym);
  EXPECT_EQ(202402, a.instr.exp);
  EXPECT_EQ(qn::PROD_FUTURE, a.instr.prod);
  EXPECT_EQ(70000.5, a.last_trade_price);
  EXPECT_EQ(7, a.update_index);
  EXPECT_EQ(std::string("cu,2402"), std::string(reinterpret_cast<const char*>(&a.instr_str)));
  // Epoch seconds with a fraction: 1704245400.000001 reads as 1704245400 seconds and 1
  // microsecond.
  EXPECT_EQ(qn::timeval_t(1704245400, 1), a.action_day);

  const qn::msg_shfe_qd b = as<qn::msg_shfe_qd>(rs[1]);
  EXPECT_EQ(qn::timeval_t::make_time(2024, 1, 3, 9, 30, 1), rs[1].hdr.time_sent);
  EXPECT_EQ(qn::timeval_t::make_time_nsec(2024, 1, 3, 9, 30, 1, 123456789), b.exchange_time);
  EXPECT_EQ(0u, b.instr.sym);  // an empty cell: zero
  EXPECT_EQ(-1000.0, b.last_trade_price);
  // Written as -2147483647 - 1 because 2147483648 does not fit in an int, so its negation cannot
  // be written as one literal.
  EXPECT_EQ(-2147483647 - 1, b.update_index);
  EXPECT_EQ(std::string("a\"b"), std::string(reinterpret_cast<const char*>(&b.instr_str)));

  const qn::msg_shse_transaction t = as<qn::msg_shse_transaction>(rs[2]);
  EXPECT_EQ(5u, rs[2].hdr.symbol);  // --symid
  EXPECT_EQ(qn::timeval_t::make_time(2024, 1, 3, 10, 0, 0), rs[2].hdr.time_sent);
  // The largest 64-bit unsigned value is accepted whole.
  EXPECT_EQ(18446744073709551615u, t.shse_code);
  // Columns transactions_1 and transactions_2 set entries 0 and 1, and the count becomes 2 because
  // 2 is the highest index named.
  EXPECT_EQ(2u, t.num_transactions);
  EXPECT_EQ(9223372036854775807, t.transactions[0].trade_qty);
  EXPECT_EQ('S', t.transactions[1].trade_bsflag);
}

// Without a sequence field, records sort by time and, within one time, in file-then-line order;
// with one, ties in time are broken by that field, and equal values keep file-then-line order.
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
  // Both files name only three columns, so every replay column of both kinds is left zero.
  options.leaveZero = allReplayColumns({qn::MSG_SHSE_MARKET_TBT, qn::MSG_SHSE_TRANSACTION_TBT});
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
  // 09:31 order 2 comes first, then the 09:35 orders 1 and 3 in file order, then trades 4 and 5
  // shown as 40 and 50.
  EXPECT_EQ(std::vector<long>({2, 1, 3, 40, 50}), order(dw::csvRecords(inputs, options)));
  options.sequence = "biz_index";
  const std::string raw = dw::csvRecords(inputs, options);
  // At 09:35 the biz_index values are 7, 5, 6 and 5: order 3 (5) precedes trade 5 (5) by file
  // order, then trade 4 (6), then order 1 (7).
  EXPECT_EQ(std::vector<long>({2, 3, 50, 40, 1}), order(raw));
  const std::vector<Record> rs = records(raw);
  // The header sequence numbers are renumbered 1, 2, 3 in output order, not taken from the data.
  for (std::size_t i = 0; i < rs.size(); ++i) EXPECT_EQ(i + 1, rs[i].hdr.seq);
}

// Defaults give a date of 0, so time-of-day cells are refused, and leave every replay column zero,
// so only the case's own fault is reported.
struct BadCase {
  const char* csv;
  // Usually starts with the line number; a whole-file error such as " no records after the header"
  // starts with a space instead.
  const char* why;  // the error after "<file>:"
  std::string sequence = std::string();
  std::vector<std::string> timeSent = {"order_time"};
  int date = 0;
  std::vector<std::string> leaveZero = allReplayColumns();
};

// gtest prints a parameter with this, so a failing case is named by its expected error and not by
// the struct's bytes.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.why; }

class CsvBadLines : public ::testing::TestWithParam<BadCase> {};

// Any CsvError must carry exactly the file path, a colon and the expected text; an accepted file
// is itself a failure.
TEST_P(CsvBadLines, AreRefusedWithLineColumnAndWhy) {
  TempDir dir("csv");
  const std::string path = write(dir, "orders.csv", GetParam().csv);
  dw::CsvOptions options;
  options.timeSent = GetParam().timeSent;
  options.sequence = GetParam().sequence;
  options.date = GetParam().date;
  options.leaveZero = GetParam().leaveZero;
  try {
    dw::csvRecords({{qn::MSG_SHSE_MARKET_TBT, path}}, options);
    ADD_FAILURE() << "accepted: " << GetParam().csv;
  } catch (const dw::CsvError& e) {
    EXPECT_EQ(path + ":" + GetParam().why, e.what());
  }
}

// The cases cover number and range checks, misspelled and duplicate columns, a missing time or
// symbol, short lines, a byte-order mark with CRLF endings and an unclosed quote.
INSTANTIATE_TEST_SUITE_P(
    Lines, CsvBadLines,
    ::testing::Values(
        BadCase{"symbol,order_time,order_price\n1,2024-01-03 09:30:00,7.05\n1,2024-01-03 09:30:01,18O1.5\n",
                "3: column 3 (order_price): not a number: \"18O1.5\""},
        BadCase{"symbol,order_time,order_prise\n",
                "1: column 3 (order_prise): msg_shse_market_tbt has no field of that name; did you mean order_price?"},
        BadCase{"symbol,order_time,symbol\n", "1: column 3 (symbol): named twice (first in column 1)"},
        BadCase{"symbol,order_no\n",
                "1: no time_sent column, and --time-sent names no time field of msg_shse_market_tbt; did you mean "
                "order_time?",
                "", {"trade_time", "order_no"}},
        BadCase{"symbol,order_no\n", "1: no time_sent column, and --time-sent names no time field of msg_shse_market_tbt",
                "", {"order_no"}},
        BadCase{"order_time,order_no\n", "1: no symbol column and no --symid"},
        BadCase{"\xEF\xBB\xBFsymbol,order_time\r\n\r\n", " no records after the header"},
        BadCase{"symbol,order_time,order_no\n1,2024-01-03 09:30:00\n", "2: column 3 (order_no): no cell: the line has 2, the header names 3"},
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
                "2: column 2 (order_time): \"2024-13-03 09:30:00\": there is no month 13"},
        BadCase{"symbol,order_time\n0,2024-01-03 09:30:00\n", "2: column 1 (symbol): the symbol id must not be 0"},
        BadCase{"symbol,order_time\n1,\n", "2: column 2 (order_time): no time_sent (order_time is empty)"},
        BadCase{"symbol,order_time\n1,\"2024-01-03 09:30:00\n", "2: column 2: a quote is not closed"}));

// An empty file, a file that does not exist and the MSG_ALL type are all refused.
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
  const std::string header = "order_channel,shse_code,order_time,order_type,order_no,order_price,balance,order_bsflag\n";
  const std::string good = write(dir, "good.csv", header + "1,600000,09:30:00,A,1,7.05,100,B\n");
  const std::string bad = write(dir, "bad.csv", header + "1,600000,09:30:00,A,1,7.05,100,B\n1,600000,09:30:01,A,x,7.05,100,B\n");
  const std::string writer = std::string(QNBT_BINARY_DIR) + "/tools/datawriter/qnbt-datawriter";
  // The good file comes first and the bad one second, so the test shows a single refused line
  // stops the whole write; stderr is kept for the check below.
  const std::string command = writer + " csv --out " + dir.file("out.raw") +
                              " --symid 1342777280 --date 20240103 --time-sent order_time shse_market_tbt=" + good +
                              " shse_market_tbt=" + bad + " 2>" + dir.file("err");
  EXPECT_NE(0, std::system(command.c_str()));
  // No output file is left behind, not even the records read from the good file.
  EXPECT_FALSE(boost::filesystem::exists(dir.file("out.raw")));
  // Only the first line starting with the tool's name is compared, so warnings a library prints to
  // stderr on its own do not break the check.
  EXPECT_EQ("qnbt-datawriter: " + bad + ":3: column 5 (order_no): not a whole number: \"x\"; nothing written to " +
                dir.file("out.raw"),
            qnbt::test::firstLineStartingWith(dir.file("err"), "qnbt-datawriter: "));
  // The good file alone succeeds and writes exactly one header and one order body.
  const std::string ok = writer + " csv --out " + dir.file("out.raw") +
                         " --symid 1342777280 --date 20240103 --time-sent order_time shse_market_tbt=" + good +
                         " >/dev/null";
  EXPECT_EQ(0, std::system(ok.c_str()));
  EXPECT_EQ(sizeof(qn::message_hdr_t) + sizeof(qn::msg_shse_market_tbt),
            boost::filesystem::file_size(dir.file("out.raw")));
  // Options refused as the user wrote them.
  const std::pair<std::string, std::string> refused[] = {
      {"--date 2024 shse_market_tbt=" + good, "--date takes YYYYMMDD, not 2024 (not a date YYYYMMDD)"},
      {"--date 20240230 shse_market_tbt=" + good, "--date takes YYYYMMDD, not 20240230 (2024-02 has no day 30)"},
      {"--date 20230229 shse_market_tbt=" + good, "--date takes YYYYMMDD, not 20230229 (2023-02 has no day 29)"},
      {"--date 20240106 shse_market_tbt=" + good, "--date 20240106 is a Saturday or a Sunday, no trading day"},
      {"--symid -3 shse_market_tbt=" + good, "--symid takes a symbol id from 1 to 4294967295"},
      {"tbt=" + good, "unknown message type tbt in tbt=" + good +
                          " (a type's name, e.g. shse_market_tbt, or its number)"},
  };
  // Each refused invocation must exit nonzero, report its one line and leave no output file.
  for (const auto& r : refused) {
    const std::string bad = writer + " csv --out " + dir.file("refused.raw") + " " + r.first + " 2>" + dir.file("err");
    EXPECT_NE(0, std::system(bad.c_str())) << r.first;
    EXPECT_EQ("qnbt-datawriter: " + r.second, qnbt::test::firstLineStartingWith(dir.file("err"), "qnbt-datawriter: "));
    EXPECT_FALSE(boost::filesystem::exists(dir.file("refused.raw")));
  }
}

// An SSE order file with every column the replay reads, the time in `order_time`.
const char kOrderHeader[] = "order_channel,shse_code,order_time,order_type,order_no,order_price,balance,order_bsflag\n";

// Times as the exchanges and vendors write them, on the exchanges' clock (UTC+8).
struct TimeCase {
  const char* cell;
  int date;
  // Read through utc8 below into epoch seconds.
  const char* exchangeTime;  // the time meant, "YYYY-MM-DD HH:MM:SS" in UTC+8
  // Nanoseconds within the second, compared with the header's usec times 1000 plus its nsec.
  unsigned nsec;
};

// Names each case by its cell and date in gtest's output.
void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.cell << " --date " << c.date; }

class CsvTimes : public ::testing::TestWithParam<TimeCase> {};

// Epoch seconds of a time written in UTC+8, computed without the machine's time zone.
std::int64_t utc8(const char* text) {
  int y, mo, d, h, mi, s;
  EXPECT_EQ(6, std::sscanf(text, "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s));
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC, so subtracting eight hours gives the epoch of the same wall
  // time in UTC+8: "2023-02-01 09:30:00" gives 1675243800 - 28800 = 1675215000, the epoch cell of
  // the list below.
  return std::int64_t(timegm(&tm)) - 8 * 3600;
}

// Each form must give the same seconds and nanoseconds in the header, and order_time, as the field
// named in timeSent, must equal the header's time_sent.
TEST_P(CsvTimes, ReadAsMeant) {
  TempDir dir("csv");
  const std::string path = write(dir, "o.csv", std::string(kOrderHeader) + "1,600000," + GetParam().cell + ",A,1,7.05,100,B\n");
  dw::CsvOptions options;
  options.symbol = 1342777280;
  options.date = GetParam().date;
  options.timeSent = {"order_time"};
  const std::vector<Record> rs = records(dw::csvRecords({{qn::MSG_SHSE_MARKET_TBT, path}}, options));
  ASSERT_EQ(1u, rs.size());
  EXPECT_EQ(utc8(GetParam().exchangeTime), rs[0].hdr.time_sent.sec);
  EXPECT_EQ(GetParam().nsec, rs[0].hdr.time_sent.usec * 1000 + rs[0].hdr.time_sent.nsec);
  EXPECT_TRUE(as<qn::msg_shse_market_tbt>(rs[0]).order_time == rs[0].hdr.time_sent);
}

// Eight digits read as HMMSSmmm, so "91500020" is 09:15:00.020; nine digits as HHMMSSmmm, so
// "020240103" is 02:02:40.103; seventeen digits carry the date themselves, with or without --date.
INSTANTIATE_TEST_SUITE_P(
    Forms, CsvTimes,
    ::testing::Values(TimeCase{"91500020", 20230201, "2023-02-01 09:15:00", 20000000},
                      TimeCase{"093000500", 20230201, "2023-02-01 09:30:00", 500000000},
                      TimeCase{"20959999", 20230201, "2023-02-01 02:09:59", 999000000},
                      TimeCase{"020240103", 20230201, "2023-02-01 02:02:40", 103000000},
                      TimeCase{"20230201093000500", 0, "2023-02-01 09:30:00", 500000000},
                      TimeCase{"20230201093000500", 20230201, "2023-02-01 09:30:00", 500000000},
                      TimeCase{"2023-02-01 09:30:00.25", 0, "2023-02-01 09:30:00", 250000000},
                      TimeCase{"2023-02-01T09:30:00", 0, "2023-02-01 09:30:00", 0},
                      TimeCase{"20230201 14:56:59.999999999", 20230201, "2023-02-01 14:56:59", 999999999},
                      TimeCase{"1675215000.5", 0, "2023-02-01 09:30:00", 500000000},
                      TimeCase{"2024-02-29 09:30:00", 20240229, "2024-02-29 09:30:00", 0},
                      // A night session's time of day is of the evening before its trading day:
                      // the weekday before, a Friday for a Monday.
                      TimeCase{"21:00:00", 20240103, "2024-01-02 21:00:00", 0},
                      TimeCase{"210000000", 20240108, "2024-01-05 21:00:00", 0},
                      TimeCase{"19:00:00.500", 20240108, "2024-01-08 19:00:00", 500000000},
                      TimeCase{"19:00:01", 20240108, "2024-01-05 19:00:01", 0},
                      TimeCase{"2024-01-05 21:00:00", 20240108, "2024-01-05 21:00:00", 0}));

// The tool runs under two TZ settings; the files written must be byte-identical and hold times
// read in UTC+8, whatever the machine's zone.
TEST(CsvTimes, AreTheExchangesWhateverTheMachinesTimeZone) {
  TempDir dir("csv");
  const std::string path = write(dir, "o.csv", std::string(kOrderHeader) +
                                                   "1,600000,09:30:00,A,1,7.05,100,B\n"
                                                   "1,600000,2024-01-03 09:31:00,A,2,7.05,100,B\n"
                                                   "1,600000,20240103093200000,A,3,7.05,100,B\n");
  const std::string writer = std::string(QNBT_BINARY_DIR) + "/tools/datawriter/qnbt-datawriter";
  std::string written[2];
  const char* zones[] = {"UTC", "Asia/Shanghai"};
  for (int i = 0; i < 2; ++i) {
    const std::string out = dir.file(std::string("out") + std::to_string(i) + ".raw");
    const std::string command = std::string("TZ=") + zones[i] + " " + writer + " csv --out " + out +
                                " --symid 1342777280 --date 20240103 --time-sent order_time shse_market_tbt=" + path +
                                " >/dev/null";
    ASSERT_EQ(0, std::system(command.c_str())) << zones[i];
    std::ifstream in(out, std::ios::binary);
    written[i].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_EQ(written[0], written[1]);
  const std::vector<Record> rs = records(written[0]);
  ASSERT_EQ(3u, rs.size());
  EXPECT_EQ(utc8("2024-01-03 09:30:00"), rs[0].hdr.time_sent.sec);
  EXPECT_EQ(utc8("2024-01-03 09:32:00"), rs[2].hdr.time_sent.sec);
}

// The bullets of the new user's tries, refused on one line naming the file, line and column.
INSTANTIATE_TEST_SUITE_P(
    UsersTries, CsvBadLines,
    ::testing::Values(
        // Times and dates.
        BadCase{"symbol,order_time\n1,91500020\n", "2: column 2 (order_time): a time of day needs --date: \"91500020\""},
        BadCase{"symbol,order_time\n1,12345\n",
                "2: column 2 (order_time): not a time: \"12345\" (the forms: YYYY-MM-DD HH:MM:SS[.fraction], "
                "YYYYMMDD HH:MM:SS[.fraction], YYYYMMDDHHMMSSmmm, HH:MM:SS[.fraction] or HHMMSSmmm with --date, "
                "epoch seconds of 10 digits)"},
        BadCase{"symbol,order_time\n1,2024-02-30 09:30:00\n",
                "2: column 2 (order_time): \"2024-02-30 09:30:00\": 2024-02 has no day 30"},
        BadCase{"symbol,order_time\n1,2024-04-31 09:30:00\n",
                "2: column 2 (order_time): \"2024-04-31 09:30:00\": 2024-04 has no day 31"},
        BadCase{"symbol,order_time\n1,20230229 09:30:00\n",
                "2: column 2 (order_time): \"20230229 09:30:00\": 2023-02 has no day 29"},
        BadCase{"symbol,order_time\n1,20230229093000000\n",
                "2: column 2 (order_time): \"20230229093000000\": 2023-02 has no day 29"},
        BadCase{"symbol,order_time\n1,20240103\n",
                "2: column 2 (order_time): \"20240103\" reads as a date (YYYYMMDD) as well as a time of day: write a "
                "time of day with nine digits (020240103)",
                "", {"order_time"}, 20240103},
        BadCase{"symbol,order_time\n1,250000000\n", "2: column 2 (order_time): \"250000000\": there is no time of day 25:00:00",
                "", {"order_time"}, 20240103},
        BadCase{"symbol,order_time\n1,1969-12-31 09:30:00\n",
                "2: column 2 (order_time): \"1969-12-31 09:30:00\" is out of range: 1970-01-01 08:00:00 to "
                "2038-01-19 11:14:07 (China Standard Time)"},
        BadCase{"symbol,order_time\n1,2039-01-01 09:30:00\n",
                "2: column 2 (order_time): \"2039-01-01 09:30:00\" is out of range: 1970-01-01 08:00:00 to "
                "2038-01-19 11:14:07 (China Standard Time)"},
        BadCase{"symbol,order_time\n1,2023-02-02 09:30:00\n",
                "2: column 2 (order_time): \"2023-02-02 09:30:00\" is of trading day 20230202, not --date 20230201",
                "", {"order_time"}, 20230201},
        BadCase{"symbol,order_time\n1,2024-01-05 21:00:00\n",
                "2: column 2 (order_time): \"2024-01-05 21:00:00\" is of trading day 20240108, not --date 20240105",
                "", {"order_time"}, 20240105},
        // Columns the replay reads.
        BadCase{"symbol,order_channel,shse_code,order_time,order_type,order_no,balance,order_bsflag\n",
                "1: no column order_price (read by the tick model and 310); name it, or --leave-zero order_price "
                "where the data lack it",
                "", {"order_time"}, 0, allReplayColumnsBut("order_price")},
        BadCase{"symbol,order_time,order_price\n1,2024-01-03 09:30:00,-5\n",
                "2: column 3 (order_price): \"-5\": no exchange sends a value below zero"},
        BadCase{"symbol,order_time,balance\n1,2024-01-03 09:30:00,-100\n",
                "2: column 3 (balance): \"-100\": no exchange sends a value below zero"},
        BadCase{"symbol,order_time,order_type,order_price\n1,2024-01-03 09:30:00,A,0\n",
                "2: column 4 (order_price): \"0\": no exchange sends 0 in an 'A' order", "", {"order_time"}, 0,
                allReplayColumnsBut("order_price")},
        BadCase{"symbol,order_time,order_type,order_price\n1,2024-01-03 09:30:00,A,\n",
                "2: column 4 (order_price): empty: no exchange sends 0 in an 'A' order", "", {"order_time"}, 0,
                allReplayColumnsBut("order_price")},
        // One number rule.
        BadCase{"symbol,order_time,order_no\n1,2024-01-03 09:30:00,0x10\n",
                "2: column 3 (order_no): not a whole number: \"0x10\""},
        BadCase{"symbol,order_time,order_price\n1,2024-01-03 09:30:00,0x1p3\n",
                "2: column 3 (order_price): not a number: \"0x1p3\""},
        BadCase{"symbol,order_time,order_no\n1,2024-01-03 09:30:00,\t5\n",
                "2: column 3 (order_no): blanks around a number: \"\\t5\" (numbers are written without them)"},
        BadCase{"symbol,order_time,order_price\n1,2024-01-03 09:30:00,7.05 \n",
                "2: column 3 (order_price): blanks around a number: \"7.05 \" (numbers are written without them)"},
        BadCase{"symbol,order_time,order_price\n1,2024-01-03 09:30:00,inf\n",
                "2: column 3 (order_price): not a number: \"inf\""},
        BadCase{"symbol,order_time\n1,2024-01-03 09:30:00,7\n",
                "2: column 3: a cell beyond the header's 2 columns (the line has 3)"},
        BadCase{"symbol,order_time\n", "1: no time_sent column, and --time-sent names no time field of "
                "msg_shse_market_tbt; did you mean order_time?", "", {"order_tme"}},
        // Lines a user can read.
        BadCase{"\xEF\xBB\xBForder_idx,symbol\n",
                "1: column 1 (order_idx): msg_shse_market_tbt has no field of that name; did you mean order_index?"},
        BadCase{"symbol,order_time,order_bsflag\n1,2024-01-03 09:30:00,BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB\n",
                "2: column 3 (order_bsflag): \"BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB...\": 54 bytes is longer than 5 "
                "characters"}));

// A cell too long to show is cut to its first 40 characters and "...", with its size in bytes
// written with thousands separators; the range quoted is that of a signed 64-bit field.
TEST(CsvRecords, AMillionByteCellIsShownCutWithItsSize) {
  TempDir dir("csv");
  const std::string path =
      write(dir, "o.csv", "symbol,order_time,order_no\n1,2024-01-03 09:30:00," + std::string(1000000, '7') + "\n");
  dw::CsvOptions options;
  options.timeSent = {"order_time"};
  options.leaveZero = allReplayColumns();
  try {
    dw::csvRecords({{qn::MSG_SHSE_MARKET_TBT, path}}, options);
    ADD_FAILURE() << "accepted";
  } catch (const dw::CsvError& e) {
    EXPECT_EQ(path + ":2: column 3 (order_no): \"" + std::string(40, '7') +
                  "...\": 1,000,000 bytes is out of range: -9223372036854775808 to 9223372036854775807",
              e.what());
  }
}

// Options naming fields that no input's type has.
TEST(CsvRecords, FieldOptionsNamingNoFieldAreRefused) {
  // These errors name only the option and the type, with no file or line, and a close misspelling
  // brings a suggestion; order_price is refused as a sequence because it is not a whole-number
  // field.
  TempDir dir("csv");
  const std::string path = write(dir, "o.csv", std::string(kOrderHeader) + "1,600000,09:30:00,A,1,7.05,100,B\n");
  struct Case {
    std::string sequence;
    std::vector<std::string> leaveZero;
    std::string why;
  };
  const Case cases[] = {
      {"seq", {}, "--sequence seq is no whole-number field of msg_shse_market_tbt"},
      {"biz_indx", {}, "--sequence biz_indx is no whole-number field of msg_shse_market_tbt; did you mean biz_index?"},
      {"order_price", {}, "--sequence order_price is no whole-number field of msg_shse_market_tbt"},
      {"", {"order_prise"}, "--leave-zero order_prise is no field of msg_shse_market_tbt; did you mean order_price?"},
  };
  for (const Case& c : cases) {
    dw::CsvOptions options;
    options.symbol = 1342777280;
    options.date = 20240103;
    options.timeSent = {"order_time"};
    options.sequence = c.sequence;
    options.leaveZero = c.leaveZero;
    try {
      dw::csvRecords({{qn::MSG_SHSE_MARKET_TBT, path}}, options);
      ADD_FAILURE() << "accepted: " << c.why;
    } catch (const dw::CsvError& e) {
      EXPECT_EQ(c.why, e.what());
    }
  }
}

// What the replay reads may be zero where the record needs no value: a delete's price, a
// market order's, a cancel's; and --leave-zero lets data without a column through.
TEST(CsvRecords, ZeroWhereTheRecordNeedsNoValueIsWritten) {
  // An SSE 'D' order, two SZSE orders and a cancel all carry price 0 here; with the snapshot that
  // makes 5 records.
  TempDir dir("csv");
  const std::string sse = write(dir, "sse.csv", std::string(kOrderHeader) + "1,600000,09:30:00,D,1,0,100,B\n");
  const std::string szse = write(dir, "szse.csv",
      "channel_no,appl_seq_num,security_id,side,order_type,price,order_qty,transact_time\n"
      "2011,1,000001,1,1,0,100,09:30:00\n"
      "2011,2,000001,1,U,0,100,09:30:00\n");
  const std::string cancels = write(dir, "cancels.csv",
      "channel_no,appl_seq_num,security_id,exec_type,bid_appl_seq_num,offer_appl_seq_num,last_price,last_qty,"
      "transact_time\n2011,3,000001,4,0,1,0,0,09:31:00\n");
  const std::string quotes = write(dir, "quotes.csv",
      "shse_code,data_timestamp,last_price,bid_1_price,bid_1_size,ask_1_price,ask_1_size\n"
      "600000,09:30:03,7.06,7.05,100,7.06,200\n");
  dw::CsvOptions options;
  options.symbol = 1342777280;
  options.date = 20240103;
  options.timeSent = {"order_time", "transact_time", "data_timestamp"};
  // The snapshot file lacks these two columns, and leaving them zero lets it through.
  options.leaveZero = {"total_volume_traded", "total_value_traded"};
  EXPECT_EQ(5u, records(dw::csvRecords({{qn::MSG_SHSE_MARKET_TBT, sse},
                                        {qn::MSG_SZSE_MARKET_TBT, szse},
                                        {qn::MSG_SZSE_TICK_TBT, cancels},
                                        {qn::MSG_SHSE_DIRECT_SNAPSHOT, quotes}},
                                       options))
                    .size());
  options.leaveZero.clear();
  try {
    dw::csvRecords({{qn::MSG_SHSE_DIRECT_SNAPSHOT, quotes}}, options);
    ADD_FAILURE() << "accepted";
  } catch (const dw::CsvError& e) {
    EXPECT_EQ(quotes + ":1: no column total_volume_traded (read by the bars and 308); name it, or --leave-zero "
                       "total_volume_traded where the data lack it",
              e.what());
  }
}

// --sequence orders the kinds that have the field, as numbers (a signed one below zero first);
// a record of a kind without it follows those of the same time that have it.
TEST(CsvRecords, SequenceOrdersTheKindsThatHaveItAsNumbers) {
  TempDir dir("csv");
  const std::string orders = write(dir, "o.csv",
      "order_index,order_time,order_no\n"
      "1,09:30:00,1\n"
      "-1,09:30:00,2\n"
      "0,09:30:00,3\n"
      "-2147483648,09:29:00,4\n");
  const std::string snapshots = write(dir, "s.csv",
      "data_timestamp,index_seq\n"
      "09:30:00,50\n"
      "09:29:30,51\n");
  const std::string trades = write(dir, "t.csv",
      "trade_time,trade_buy_no,biz_index\n"
      "09:30:00,6,-3\n");
  dw::CsvOptions options;
  options.symbol = 1342777280;
  options.date = 20240103;
  options.timeSent = {"order_time", "data_timestamp", "trade_time"};
  options.leaveZero =
      allReplayColumns({qn::MSG_SHSE_MARKET_TBT, qn::MSG_SHSE_TRANSACTION_TBT, qn::MSG_SHSE_DIRECT_SNAPSHOT});
  options.sequence = "order_index";
  const std::vector<dw::CsvInput> inputs = {{qn::MSG_SHSE_DIRECT_SNAPSHOT, snapshots},
                                            {qn::MSG_SHSE_MARKET_TBT, orders},
                                            {qn::MSG_SHSE_TRANSACTION_TBT, trades}};
  auto order = [&](const std::string& raw) {
    std::vector<long> out;
    for (const Record& r : records(raw)) {
      if (r.hdr.mtype == qn::MSG_SHSE_MARKET_TBT) out.push_back(long(as<qn::msg_shse_market_tbt>(r).order_no));
      if (r.hdr.mtype == qn::MSG_SHSE_TRANSACTION_TBT) {
        out.push_back(10 * long(as<qn::msg_shse_transaction_tbt>(r).details.trade_buy_no));
      }
      if (r.hdr.mtype == qn::MSG_SHSE_DIRECT_SNAPSHOT) {
        out.push_back(long(as<qn::msg_shse_direct_snapshot>(r).index_seq));
      }
    }
    return out;
  };
  // order_index is the orders' alone: at 09:30:00 the orders by it, then the snapshot and the
  // trade in the order of their files.
  EXPECT_EQ(std::vector<long>({4, 51, 2, 3, 1, 50, 60}), order(dw::csvRecords(inputs, options)));
  options.sequence = "biz_index";  // the orders' and the trades'
  const std::string orders2 = write(dir, "o2.csv",
      "order_time,order_no,biz_index\n"
      "09:30:00,1,7\n"
      "09:30:00,2,-4\n");
  // At 09:30, order 2 (-4), trade 60 (-3) and order 1 (7) sort by biz_index, then snapshot 50
  // follows; snapshot 51 at 09:29:30 leads.
  EXPECT_EQ(std::vector<long>({51, 2, 60, 1, 50}),
            order(dw::csvRecords({{qn::MSG_SHSE_DIRECT_SNAPSHOT, snapshots},
                                  {qn::MSG_SHSE_MARKET_TBT, orders2},
                                  {qn::MSG_SHSE_TRANSACTION_TBT, trades}},
                                 options)));
}

}  // namespace
