#include "backtest/QNSymbolDFStreamTarReader.h"

#include <cstdio>
#include <exception>
#include <utility>

#include "QNBasic/QNLog.h"
#include "backtest/OpenFileLimit.h"
#include "dfview/FileFault.h"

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
  return archivePath(walk_.dataPath(), tableName_, date, symbolId());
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
  while (!walk_.pastEndDate()) {
    if (walk_.date().year != openMonth_.year || walk_.date().month != openMonth_.month) {
      const std::string path = getTarPath(walk_.date());
      walk_.trying(path);
      const int err = tryOpenForReading(path);
      if (err != 0 && !meansNoFile(err)) {
        cannotOpen(path, err);
        walk_.moveTo(firstDayOfNextMonth(walk_.date()));
        continue;
      }
      bool opened = false;
      try {
        if (err != 0 || !tar_.open(path)) {
          walk_.noteMissing();
          if (!walk_.passMissing(path, DayFileWalk::MissingKind::kMonth)) return false;
          walk_.moveTo(firstDayOfNextMonth(walk_.date()));
          continue;
        }
        opened = true;
        openMonth_ = walk_.date();
        damage_.clear();
        tar_.init();
      } catch (const std::exception& e) {
        if (!opened) {
          QN_LOG_ERROR("advance to next month fail." << path << " " << e.what());
          walk_.moveTo(firstDayOfNextMonth(walk_.date()));
          continue;
        }
        // The members indexed before the damage are intact (a cut one as far as it goes): the
        // month replays them and misses only what lay behind the damage.
        QN_LOG_ERROR("damaged archive " << path << ": " << e.what() << "; the " << tar_.members().size()
                                        << " member(s) before the damage are replayed");
        damage_ = e.what();
        // A member cut by the archive's end is counted as that when it is read.
        if (tar_.cutMember().empty()) unreadable(path, qn::fileFaultName(qn::FileFault::kDamaged));
        if (tar_.members().empty()) {
          walk_.moveTo(firstDayOfNextMonth(walk_.date()));
          continue;
        }
      }
    }
    if (walk_.isTradingDay()) {
      const std::string member = getDayFilePath(walk_.date());
      const std::string name = tar_.name() + " member " + member;
      walk_.trying(name);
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
          if (viewer().open(in, name)) {
            // Its cut was named with the archive's damage; the viewer counts it without a line.
            if (member == tar_.cutMember()) viewer().cutSaid();
            openedAs(name);
            walk_.nextDay();
            return true;
          }
        } else if (!damage_.empty()) {
          // Lost to the archive's damage, said with it: not missing, so the walk goes on.
          walk_.noteCause("damaged archive: " + damage_);
          noteLoss(walk_.date(), "its data file " + name + " lies behind the damage of its archive");
        } else {
          walk_.noteMissing();
          if (!walk_.passMissing(member, DayFileWalk::MissingKind::kDay)) return false;
        }
      } catch (const std::exception&) {
        QN_LOG_ERROR("advance to next day fail." << member);
      }
    }
    walk_.nextDay();
  }
  return false;
}

}  // namespace backtest
}  // namespace qn
