/*
 * Implements the gzip-layout reader, which walks the window's days and opens one file per trading
 * day. advance builds each day's path from the template, opens it in the viewer and hands it to
 * the cleaning through openedAs. A missing file is judged by the walk's missing-file rule. A file
 * that exists but cannot be opened goes to cannotOpen. A file already read under any path is
 * passed over, and a failed viewer open notes a quote loss before moving to the next day.
 */
#include "backtest/QNSymbolDFStreamGzReader.h"

#include <sys/stat.h>

#include <exception>
#include <utility>

#include "QNBasic/QNLog.h"
#include "QNBasic/QNSymbol.h"
#include "backtest/OpenFileLimit.h"

namespace qn {
namespace backtest {

QNSymbolDFStreamGzReader::QNSymbolDFStreamGzReader(
    std::shared_ptr<TradingTimeManager> tradingTime,
    std::shared_ptr<ActiveContractManager> mainContracts, const QNSymbolDFStreamSettings& settings,
    const std::set<qn::instrument_t>& instruments, const qn::timeval_t& start,
    const qn::timeval_t& end)
    : QNSymbolDFStreamReader(std::move(tradingTime), std::move(mainContracts), settings,
                             instruments, start, end, true) {}

// The keys are filled in this order; "{year}" takes four digits (%Y) and the others take two.
std::string dayFilePath(const std::string& pathTemplate, const qn::date_t& date, uint32_t symbolId) {
  const auto replaceAll = &QNSymbolDFStreamReader<qn::DataFileViewer>::replaceAll;
  std::string path = pathTemplate;
  replaceAll(path, "{year}", date.strftime("%Y"));
  replaceAll(path, "{month}", date.strftime("%m"));
  replaceAll(path, "{day}", date.strftime("%d"));
  replaceAll(path, "{symid}", std::to_string(symbolId));
  replaceAll(path, "{symbol}", qn::symToString(symbolId));
  return path;
}

std::string QNSymbolDFStreamGzReader::getDayFilePath(const qn::date_t& date) const {
  return dayFilePath(walk_.dataPath(), date, symbolId());
}

bool QNSymbolDFStreamGzReader::advance() {
  // Non-trading days, passed-over days and failed opens all fall through to nextDay below; only a
  // successful open returns true.
  while (!walk_.pastEndDate()) {
    if (walk_.isTradingDay()) {
      const std::string path = getDayFilePath(walk_.date());
      walk_.trying(path);
      const int err = tryOpenForReading(path);
      if (meansNoFile(err)) {
        walk_.noteMissing();
        // When the walk refuses the missing day, the stream ends here.
        if (!walk_.passMissing(path, DayFileWalk::MissingKind::kDay)) return false;
      } else if (err != 0) {
        cannotOpen(path, err);
      } else if (const std::string* before = readBefore(path)) {
        // A template without {day} (or days linked to one file): its records were handed out
        // once, and the day has no file of its own, as a missing day has none.
        if (!walk_.passRead(path, *before)) return false;
      } else {
        try {
          viewer().open(path);
          openedAs(path);
          // The walk moves past the opened day now, so the next call starts at the following day.
          walk_.nextDay();
          return true;
        } catch (const std::exception& e) {
          walk_.noteCause(e.what());
          // The viewer's finding is the system's reason; its error text is the log's.
          const std::string& reason = viewer().finding();
          noteLoss(walk_.date(), "its data file " + path + " cannot be opened" + (reason.empty() ? "" : ": " + reason));
          QN_LOG_ERROR("advance to next data file fail." << path);
        }
      }
    }
    walk_.nextDay();
  }
  return false;
}

const std::string* QNSymbolDFStreamGzReader::readBefore(const std::string& path) {
  struct stat st;
  // When stat fails, the file counts as unread and the viewer's open then reports why.
  if (::stat(path.c_str(), &st) != 0) return nullptr;
  // emplace keeps the first path stored, so any later spelling of the same device and inode gets
  // that first path back.
  const auto seen = read_.emplace(std::make_pair(uint64_t(st.st_dev), uint64_t(st.st_ino)), path);
  return seen.second ? nullptr : &seen.first->second;
}

}  // namespace backtest
}  // namespace qn
