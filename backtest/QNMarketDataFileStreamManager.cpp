/*
 * Reads one symbol's market data day by day, from per-day files named by a path template or from
 * day members of monthly tar archives. Each layout's advance() opens the next trading day's data
 * into viewer_ and moves currentDate_ past it. The shared next() pulls records from viewer_, calls
 * advance() whenever a file runs out, keeps only records whose merge key lies in [startKey_,
 * endKey_], and filters quotes by instrument. Quotes of instruments that contracts_ has a label
 * for are handed to it first, and any copy it then reports pending is returned ahead of further
 * reading.
 */
#include "backtest/QNMarketDataFileStreamManager.h"

#include <boost/filesystem.hpp>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>

#include "QNBasic/QNLog.h"
#include "QNBasic/QNMType.h"
#include "QNBasic/QNMessage.h"
#include "QNBasic/QNSymbol.h"
#include "backtest/backtest_autogen.h"

namespace qn {
namespace backtest {

namespace {

constexpr std::size_t kHeaderSize = sizeof(message_hdr_t);
// Where the quote types carry their instrument, from the start of the body.
constexpr std::size_t kShfeQdInstrOffset = offsetof(msg_shfe_qd, instr);
constexpr std::size_t kSnapshotInstrOffset = offsetof(msg_qn_snapshot_data, instr);

// The record is read through memcpy because a field inside a raw byte buffer need not be aligned
// for uint32_t.
inline uint32_t loadU32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// Whether anything (file, directory, link target) exists at path. A file-system error while
// asking throws, and the caller treats it like a file that cannot be opened.
bool existsOnDisk(const std::string& path) {
  return boost::filesystem::exists(boost::filesystem::status(path));
}

}  // namespace

template <typename Viewer>
void QNSymbolDFStreamReader<Viewer>::takeInstruments(const std::set<qn::instrument_t>& instruments) {
  // The symbol comes from the smallest instrument of the ordered set; an empty set leaves
  // symbolId_ as it was.
  if (!instruments.empty()) symbolId_ = instruments.begin()->sym;
  for (const qn::instrument_t& instrument : instruments) {
    if (instrument.prod == qn::PROD_FUTURE) {
      // A future whose exp ends in 999 (e.g. 1999) is kept as the continuous main contract and one
      // ending in 998 as the second; neither enters filter_, so their quotes are not passed on by
      // the filter under that instrument.
      const unsigned rest = static_cast<unsigned>(instrument.exp) % 1000;
      if (rest == 999) {
        contracts_.continuousMain = instrument;
        continue;
      }
      if (rest == 998) {
        contracts_.continuousSecond = instrument;
        continue;
      }
    }
    filter_.insert(instrument);
  }
}

template <typename Viewer>
void QNSymbolDFStreamReader<Viewer>::replaceAll(std::string& text, const std::string& key,
                                                const std::string& replacement) {
  // An empty key would be found at every position.
  if (key.empty()) return;
  std::string::size_type pos = 0;
  while ((pos = text.find(key, pos)) != std::string::npos) {
    text.replace(pos, key.size(), replacement);
    // Searching on after the inserted text keeps a replacement that contains the key from being
    // replaced again.
    pos += replacement.size();
  }
}

template <typename Viewer>
const char* QNSymbolDFStreamReader<Viewer>::next() {
  // A copy that contracts_ holds pending is returned before the viewer is read, even after the
  // stream has ended.
  if (contracts_.pending()) return contracts_.takeCopy();
  if (ended_) return nullptr;
  for (;;) {
    const char* record;
    try {
      record = viewer_.next();
    } catch (const std::exception& e) {
      // The rest of this file is given up; the next day's file re-opens the viewer.
      QN_LOG_ERROR("get next message fail. " << e.what());
      record = nullptr;
    }
    if (record == nullptr) {
      // The current file is exhausted: advance() opens the next day's file and reading goes on
      // there. Once no file is left, ended_ keeps later calls from reopening anything.
      if (advance()) continue;
      ended_ = true;
      return nullptr;
    }
    const int64_t key = mergeKeyOf(record);
    // Records come in merge-key order, so the first key past endKey_ ends the whole stream, while
    // keys before startKey_ are only skipped.
    if (key > endKey_) {
      ended_ = true;
      return nullptr;
    }
    if (key < startKey_) continue;
    const char* out = filterQuote(record);
    // A null from filterQuote means the record was dropped, so the next one is read.
    if (out != nullptr) return out;
  }
}

template <typename Viewer>
const char* QNSymbolDFStreamReader<Viewer>::filterQuote(const char* record) {
  // Only these two quote types carry an instrument at a known body offset; every other record
  // passes unfiltered.
  const uint32_t mtype = loadU32(record + offsetof(message_hdr_t, mtype));
  std::size_t instrOffset;
  if (mtype == MSG_SHFE_QD) {
    instrOffset = kShfeQdInstrOffset;
  } else if (mtype == MSG_QN_SNAPSHOT_DATA) {
    instrOffset = kSnapshotInstrOffset;
  } else {
    return record;
  }
  const uint32_t size = loadU32(record + offsetof(message_hdr_t, size));
  // size counts body bytes only, since length adds the header. With an instrument at body offset 8
  // and 16 bytes long, size must be at least 24.
  if (size < instrOffset + sizeof(qn::instrument_t)) {
    // The instrument would lie past the record's end, in bytes of whatever follows it.
    QN_LOG_ERROR("market data record too short for its instrument, dropped. mtype: "
                 << mtype << " size: " << size);
    return nullptr;
  }
  qn::instrument_t instrument;
  std::memcpy(&instrument, record + kHeaderSize + instrOffset, sizeof(instrument));
  const std::size_t length = kHeaderSize + size;
  // contracts_ sees every quote of a labelled instrument before the filter runs, including quotes
  // the filter drops.
  if (const qn::instrument_t* label = contracts_.labelFor(instrument)) {
    contracts_.onMarketData(record, length, kHeaderSize + instrOffset, *label);
  }
  // With filtering off, or for a requested instrument, the record itself is returned; otherwise a
  // copy made by contracts_ may stand in its place.
  if (!filterInstrument_ || filter_.count(instrument) != 0) return record;
  if (contracts_.pending()) return contracts_.takeCopy();
  return nullptr;
}

// The template's members are defined here, so each viewer used elsewhere needs its instantiation
// in this file.
template class QNSymbolDFStreamReader<qn::DataFileViewer>;
template class QNSymbolDFStreamReader<qn::ZstdDataStreamViewer>;

// ---- gzip layout ----

QNSymbolDFStreamGzReader::QNSymbolDFStreamGzReader(
    std::shared_ptr<TradingTimeManager> tradingTime,
    std::shared_ptr<ActiveContractManager> mainContracts, const QNSymbolDFStreamSettings& settings,
    const std::set<qn::instrument_t>& instruments, const qn::timeval_t& start,
    const qn::timeval_t& end)
    : QNSymbolDFStreamReader(std::move(tradingTime), std::move(mainContracts), settings,
                             instruments, start, end, true) {}

std::string QNSymbolDFStreamGzReader::getDayFilePath(const qn::date_t& date) const {
  // Each placeholder is replaced wherever it appears; the date fields follow strftime, so month
  // and day are two digits.
  std::string path = dataPath_;
  replaceAll(path, "{year}", date.strftime("%Y"));
  replaceAll(path, "{month}", date.strftime("%m"));
  replaceAll(path, "{day}", date.strftime("%d"));
  replaceAll(path, "{symid}", std::to_string(symbolId()));
  replaceAll(path, "{symbol}", qn::symToString(symbolId()));
  return path;
}

bool QNSymbolDFStreamGzReader::advance() {
  // Non-trading days are passed over. A missing file stops the stream unless skipMissingFile_ is
  // set, and a file that throws while opening is logged and skipped.
  while (!pastEndDate()) {
    if (tradingTime_->isTradingDay(currentDate_)) {
      const std::string path = getDayFilePath(currentDate_);
      try {
        if (existsOnDisk(path)) {
          viewer_.open(path);
          updateActualContracts();
          currentDate_ = currentDate_.nextDay();
          return true;
        }
        if (logMissingFile_) QN_LOG_INFO("file missing: " << path);
        if (!skipMissingFile_) return false;
      } catch (const std::exception&) {
        QN_LOG_ERROR("advance to next data file fail." << path);
      }
    }
    currentDate_ = currentDate_.nextDay();
  }
  return false;
}

// ---- tar layout ----

QNSymbolDFStreamTarReader::QNSymbolDFStreamTarReader(
    std::shared_ptr<TradingTimeManager> tradingTime,
    std::shared_ptr<ActiveContractManager> mainContracts, const QNSymbolDFStreamSettings& settings,
    const std::string& tableName, const std::set<qn::instrument_t>& instruments,
    const qn::timeval_t& start, const qn::timeval_t& end)
    : QNSymbolDFStreamReader(std::move(tradingTime), std::move(mainContracts), settings,
                             instruments, start, end),
      archiveName_("datafile." + tableName),
      openMonth_(qn::timeval_t::earliest, qn::date_t::LOCAL) {}

std::string QNSymbolDFStreamTarReader::getTarPath(const qn::date_t& date) const {
  // This gives dataPath_/<year>/<two-digit month>/<symbol id>/datafile.<table>.tar.
  char middle[64];
  std::snprintf(middle, sizeof(middle), "/%d/%02d/%u/", int(date.year), int(date.month),
                symbolId());
  return dataPath_ + middle + archiveName_ + ".tar";
}

std::string QNSymbolDFStreamTarReader::getDayFilePath(const qn::date_t& date) const {
  char day[8];
  std::snprintf(day, sizeof(day), "%02d/", int(date.day));
  return day + archiveName_ + ".zst";
}

qn::date_t QNSymbolDFStreamTarReader::firstDayOfNextMonth(qn::date_t date) {
  // The do-while moves even a first of the month on to the next month's first day.
  do {
    date = date.nextDay();
  } while (date.day != 1);
  return date;
}

bool QNSymbolDFStreamTarReader::advance() {
  while (!pastEndDate()) {
    // The archive is opened again only when the month changes. openMonth_ starts at the earliest
    // time, so the first call always opens one.
    if (currentDate_.year != openMonth_.year || currentDate_.month != openMonth_.month) {
      const std::string path = getTarPath(currentDate_);
      bool opened = false;
      try {
        // A missing or unopenable archive skips the rest of its month.
        if (!existsOnDisk(path) || !tar_.open(path)) {
          if (logMissingFile_) QN_LOG_ERROR("file missing: " << path);
          if (!skipMissingFile_) return false;
          currentDate_ = firstDayOfNextMonth(currentDate_);
          continue;
        }
        opened = true;
        // openMonth_ is set before init() so that an archive that throws there is not reopened for
        // each remaining day of its month.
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
        // Nothing was indexed before the damage, so nothing of this month can be replayed.
        if (tar_.members().empty()) {
          currentDate_ = firstDayOfNextMonth(currentDate_);
          continue;
        }
      }
    }
    if (tradingTime_->isTradingDay(currentDate_)) {
      const std::string member = getDayFilePath(currentDate_);
      try {
        if (tar_.contains(member)) {
          io_tools::isubstream& in = tar_.get(member);
          // The member stream may have been read before or left in a failed state; clearing it and
          // seeking to the start lets the viewer read it from its first byte.
          in.clear();
          in.seekg(0);
          // A member the viewer cannot open falls through to the next day.
          if (viewer_.open(in, tar_.name() + " member " + member)) {
            updateActualContracts();
            currentDate_ = currentDate_.nextDay();
            return true;
          }
        } else {
          if (logMissingFile_) QN_LOG_INFO("file missing: " << member);
          if (!skipMissingFile_) return false;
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
