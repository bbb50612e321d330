#include "backtest/QNSymbolDFStreamTarReader.h"

#include <cstdio>
#include <exception>
#include <utility>

#include "QNBasic/QNLog.h"
#include "backtest/OpenFileLimit.h"

namespace qn {
namespace backtest {

QNSymbolDFStreamTarReader::QNSymbolDFStreamTarReader(
    std::shared_ptr<TradingTimeManager> tradingTime,
    std::shared_ptr<ActiveContractManager> mainContracts, const QNSymbolDFStreamSettings& settings,
    const std::string& tableName, const std::set<qn::instrument_t>& instruments,
    const qn::timeval_t& start, const qn::timeval_t& end)
    : QNSymbolDFStreamReader(std::move(tradingTime), std::move(mainContracts), settings,
                             instruments, start, end),
      tableName_(tableName),
      archiveName_("datafile." + tableName),
      openMonth_(qn::timeval_t::earliest, qn::date_t::LOCAL) {}

std::string archivePath(const std::string& root, const std::string& tableName, const qn::date_t& date,
                        uint32_t symbolId) {
  char middle[64];
  std::snprintf(middle, sizeof(middle), "/%d/%02d/%u/", int(date.year), int(date.month), symbolId);
  return root + middle + "datafile." + tableName + ".tar";
}

std::string archiveMember(const std::string& tableName, const qn::date_t& date) {
  char day[8];
  std::snprintf(day, sizeof(day), "%02d/", int(date.day));
  return day + std::string("datafile.") + tableName + ".zst";
}

std::string QNSymbolDFStreamTarReader::getTarPath(const qn::date_t& date) const {
  return archivePath(dataPath_, tableName_, date, symbolId());
}

std::string QNSymbolDFStreamTarReader::getDayFilePath(const qn::date_t& date) const {
  return archiveMember(tableName_, date);
}

qn::date_t QNSymbolDFStreamTarReader::firstDayOfNextMonth(qn::date_t date) {
  do {
    date = date.nextDay();
  } while (date.day != 1);
  return date;
}

bool QNSymbolDFStreamTarReader::advance() {
  while (!pastEndDate()) {
    if (currentDate_.year != openMonth_.year || currentDate_.month != openMonth_.month) {
      const std::string path = getTarPath(currentDate_);
      trying(path);
      const int err = tryOpenForReading(path);
      if (err != 0 && !meansNoFile(err)) {
        cannotOpen(path, err);
        currentDate_ = firstDayOfNextMonth(currentDate_);
        continue;
      }
      bool opened = false;
      try {
        if (err != 0 || !tar_.open(path)) {
          noteMissing();
          if (!passMissing(path, MissingKind::kMonth)) return false;
          currentDate_ = firstDayOfNextMonth(currentDate_);
          continue;
        }
        opened = true;
        openMonth_ = currentDate_;
        tar_.init();
      } catch (const std::exception& e) {
        if (!opened) {
          QN_LOG_ERROR("advance to next month fail." << path << " " << e.what());
          currentDate_ = firstDayOfNextMonth(currentDate_);
          continue;
        }
        // The members indexed before the damage are intact (a cut one as far as it goes): the
        // month replays them and misses only what lay behind the damage.
        QN_LOG_ERROR("damaged archive " << path << ": " << e.what() << "; the " << tar_.members().size()
                                        << " member(s) before the damage are replayed");
        if (tar_.members().empty()) {
          currentDate_ = firstDayOfNextMonth(currentDate_);
          continue;
        }
      }
    }
    if (tradingTime_->isTradingDay(currentDate_)) {
      const std::string member = getDayFilePath(currentDate_);
      const std::string name = tar_.name() + " member " + member;
      trying(name);
      try {
        if (tar_.contains(member)) {
          io_tools::isubstream& in = tar_.get(member);
          in.clear();
          in.seekg(0);
          // A member of 0 bytes has no position to seek to: the viewer reads it as the empty
          // file it is (and names it), instead of refusing a stream that cannot be opened.
          if (in.fail()) {
            in.clear();
            const bool empty = in.peek() == std::char_traits<char>::eof();
            in.clear();
            if (!empty) in.setstate(std::ios_base::failbit);
          }
          if (viewer_.open(in, name)) {
            // Its cut was named with the archive's damage; the viewer counts it without a line.
            if (member == tar_.cutMember()) viewer_.cutSaid();
            openedAs(name);
            currentDate_ = currentDate_.nextDay();
            return true;
          }
        } else {
          noteMissing();
          if (!passMissing(member, MissingKind::kDay)) return false;
        }
      } catch (const std::exception&) {
        QN_LOG_ERROR("advance to next day fail." << member);
      }
    }
    currentDate_ = currentDate_.nextDay();
  }
  return false;
}

}  // namespace backtest
}  // namespace qn
