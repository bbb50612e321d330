// The report files of a run: one line per new order, one per fill, and one performance line
// per finished algo parent order (fill rate and slippage against TWAP, VWAP and the arrival
// price of the futures quotes). OutputReport owns the three files and the open parents'
// performance records; it listens to the replay at the highest priority, before the clock moves.
#pragma once

#include <ext/stdio_filebuf.h>
#include <sys/types.h>

#include <cstdint>
#include <ostream>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "QNBasic/QNChinaInstrId.h"
#include "QNBasic/QNEnums.h"
#include "QNBasic/QNInstrument.h"
#include "QNBasic/QNTime.h"
#include "backtest/ActiveContractManager.h"
#include "backtest/EventDist.h"
#include "backtest/TradingTimeManager.h"
#include "backtest/backtest_autogen.h"

namespace qn {
namespace backtest {

// The performance accumulator of one algo parent order; all zero after Perf().
struct Perf {
  Perf();

  // Slippage of price against benchmark in basis points, rounded to four decimals; positive
  // is worse than the benchmark in both directions. A benchmark of (almost) zero or a direction
  // other than BUY and SELL gives the largest finite double.
  static double calcBps(double price, double benchmark, qn::dir_t dir);

  qn::instrument_t instrument;
  qn::dir_t direction;
  double twap;
  double vwap;
  double timeWeightedSum;    // price x seconds
  double volumeWeightedSum;  // price x volume
  int32_t tradedVolume;      // market volume since the first quote
  double lastPrice;
  double arrivalPrice;  // last trade price of the first quote after the order
  double filledNotional;
  int32_t size;
  uint32_t filledQuantity;
  qn::timeval_t startTime;
  char algoArgs[512];
  qn::timeval_t lastQuoteTime;  // earliest until the first quote
  qn::msg_shfe_qd lastQuote;
  int32_t baseVolume;  // total_volume of the first quote
};

class OutputReport {
 public:
  // Opens the three files, takes each for this run and only then empties them, and subscribes
  // at priority 0xffff. An empty name means the run has no such report: nothing is written for
  // it. A run takes a regular file in two ways: in a process-wide registry of the report files
  // held (by device and inode), which keeps the runs of this process apart on any file system,
  // and by an advisory lock, which keeps other processes' runs off it; both are held until Close
  // or destruction, and a child forked without exec holds neither. Where the file system has no
  // locks, one line says so and the registry alone stands. Throws qn::Error naming the file
  // (and touching no file of any run) when a file cannot be opened, when another live run holds
  // it, or when two of the names are one regular file (naming both keys). Files other than
  // regular ones (/dev/null, a pipe) are neither taken nor compared.
  OutputReport(std::shared_ptr<EventDistributor> distributor,
               std::shared_ptr<TradingTimeManager> tradingTime,
               std::shared_ptr<ActiveContractManager> contracts, qn::ChinaInstrParser& parser,
               const std::string& orderFile, const std::string& fillFile, const std::string& perfFile);
  ~OutputReport();
  OutputReport(const OutputReport&) = delete;
  OutputReport& operator=(const OutputReport&) = delete;

  // The advisory lock of a report file, flock(fd, LOCK_EX | LOCK_NB) unless replaced: tests put a
  // file system without locks, or one where a process never meets its own lock, in its place.
  // Returns the previous function.
  using LockFunction = int (*)(int fd);
  static LockFunction setLockFunction(LockFunction lock);

  // Flushes and closes the files, letting other runs take them; later lines are not written.
  // False when a line of any file could not be written, now or earlier (each file's first
  // failure is logged once, naming it): the run's reports are not whole.
  bool Close();
  // Whether every line so far reached its file.
  bool allWritten() const { return !orderFile.failed && !fillFile.failed && !perfFile.failed; }

  void onOrderNew(const char* msg);
  void onFillNew(const char* msg);
  void onShfeQd(const char* msg);
  void onOrderStatus(const char* msg);

 private:
  // One report file: its lines go through the descriptor that holds the run's lock on it.
  struct ReportFile {
    std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buffer;  // null when not open
    std::ostream out{nullptr};
    std::string path;
    bool held = false;  // taken in the registry of held report files (a regular file)
    dev_t device = 0;
    ino_t inode = 0;
    bool failed = false;  // a write failed; logged once
    bool isOpen() const { return buffer != nullptr; }
    ReportFile() = default;
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;
    ~ReportFile();
    // Flushes and closes; a failure to write what was buffered marks the file failed.
    void close();
    // Logs the file's first failure, naming it; later lines are not written.
    void fail();
  };

  // Opens, compares, takes and empties the three files, all or none (see the constructor).
  void openAll(const std::string& orderPath, const std::string& fillPath, const std::string& perfPath);
  // Ends the line, flushes it and reports the first failed write of the file.
  static void endLine(ReportFile& file);
  // A continuous instrument becomes the contract it stands for on the trading day of t.
  qn::instrument_t actualInstrument(const qn::instrument_t& instrument, const qn::timeval_t& t) const;
  // The exchange code of the actual instrument, the parser dated by the message's local date.
  const char* exchangeCode(const qn::instrument_t& actual, const qn::timeval_t& timeSent);

  ReportFile orderFile;
  ReportFile fillFile;
  ReportFile perfFile;
  qn::ChinaInstrParser& parser;
  std::shared_ptr<TradingTimeManager> tradingTime;
  std::shared_ptr<ActiveContractManager> contracts;
  std::unordered_map<qn::instrument_t, std::vector<std::string>, qn::instrument_t::hash_no_mkt_no_currency>
      parentsByInstrument;
  std::unordered_map<std::string, Perf> perfs;
  qn::ChinaInstrParser::ExchId code;  // the last code written
  std::shared_ptr<EventDistributor> distributor;
  std::vector<unsigned> subscriptions;
};

}  // namespace backtest
}  // namespace qn
