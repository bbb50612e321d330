#include "backtest/OutputReport.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "QNBasic/QNDate.h"
#include "QNBasic/QNError.h"
#include "QNBasic/QNLog.h"
#include "QNBasic/QNSymbol.h"
#include "backtest/OrderTypeTrait.h"

namespace qn {
namespace backtest {

namespace {

// The length of a fixed-width text field: up to its first NUL, at most its width.
template <size_t N>
size_t textLength(const char (&field)[N]) {
  const void* nul = std::memchr(field, '\0', N);
  return nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - field) : N;
}
template <size_t N>
std::string text(const char (&field)[N]) {
  return std::string(field, textLength(field));
}

// One field of a report line. A field holding a comma, a quote or a line break is written in
// double quotes with every quote doubled (RFC 4180): JSON algo arguments or a free-text
// investor never change the number of fields a reader sees.
struct CsvField {
  const char* data;
  size_t size;
};
template <size_t N>
CsvField csv(const char (&field)[N]) {
  return CsvField{field, textLength(field)};
}
CsvField csv(const std::string& s) { return CsvField{s.data(), s.size()}; }
// Named apart: an overload on const char* would win over the fixed-width one for arrays.
CsvField csvOfCString(const char* s) { return CsvField{s, std::strlen(s)}; }

std::ostream& operator<<(std::ostream& os, const CsvField& f) {
  const char* end = f.data + f.size;
  if (std::find_if(f.data, end, [](char c) { return c == ',' || c == '"' || c == '\n' || c == '\r'; }) == end) {
    return os.write(f.data, static_cast<std::streamsize>(f.size));
  }
  os.put('"');
  for (const char* c = f.data; c != end; ++c) {
    if (*c == '"') os.put('"');
    os.put(*c);
  }
  return os.put('"');
}

// Seconds from `from` to `to`, negative when `to` is earlier.
double secondsBetween(const qn::timeval_t& from, const qn::timeval_t& to) {
  return to >= from ? (to - from).asDouble() : -(from - to).asDouble();
}

}  // namespace

Perf::Perf()
    : instrument(),
      direction(qn::BUY),
      twap(0),
      vwap(0),
      timeWeightedSum(0),
      volumeWeightedSum(0),
      tradedVolume(0),
      lastPrice(0),
      arrivalPrice(0),
      filledNotional(0),
      size(0),
      filledQuantity(0),
      startTime(qn::timeval_t::earliest),
      algoArgs(),
      lastQuoteTime(qn::timeval_t::earliest),
      lastQuote(),
      baseVolume(0) {}

double Perf::calcBps(double price, double benchmark, qn::dir_t dir) {
  const double invalid = std::numeric_limits<double>::max();
  if (std::fabs(benchmark) < 1e-6) {
    QN_LOG_ERROR("Invalid benchmark value " << benchmark << " in OutputReport::Perf::calcBps");
    return invalid;
  }
  double bps;
  switch (dir) {
    case qn::BUY:
      bps = (price / benchmark - 1) * 10000;
      break;
    case qn::SELL:
      bps = (1 - price / benchmark) * 10000;
      break;
    default:
      return invalid;
  }
  return std::round(bps * 10000) / 10000;
}

OutputReport::OutputReport(std::shared_ptr<EventDistributor> distributor_,
                           std::shared_ptr<TradingTimeManager> tradingTime_,
                           std::shared_ptr<ActiveContractManager> contracts_,
                           qn::ChinaInstrParser& parser_, const std::string& orderPath,
                           const std::string& fillPath, const std::string& perfPath)
    : parser(parser_),
      tradingTime(std::move(tradingTime_)),
      contracts(std::move(contracts_)),
      distributor(std::move(distributor_)) {
  openAll(orderPath, fillPath, perfPath);
  subscriptions.push_back(distributor->subscribeMTypeEvents(
      MSG_OMS_ORDER_NEW, priority::kReportWriter, [this](const char* msg) { onOrderNew(msg); }));
  subscriptions.push_back(distributor->subscribeMTypeEvents(
      MSG_OMS_STATUS_CHANGE, priority::kReportWriter, [this](const char* msg) { onOrderStatus(msg); }));
  subscriptions.push_back(distributor->subscribeMTypeEvents(
      MSG_OMS_FILL_NEW, priority::kReportWriter, [this](const char* msg) { onFillNew(msg); }));
  subscriptions.push_back(distributor->subscribeMTypeEvents(
      MSG_SHFE_QD, priority::kReportWriter, [this](const char* msg) { onShfeQd(msg); }));
}

OutputReport::~OutputReport() {
  for (unsigned id : subscriptions) distributor->unsubscribe(id);
}

namespace {

int flockFile(int fd) {
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

std::atomic<OutputReport::LockFunction> g_lockFile{flockFile};

// The report files this process holds, by device and inode, with the descriptor that holds each.
// An advisory lock alone does not keep two runs of one process apart everywhere (on NFS a process
// never meets its own lock), nor where the file system has none.
//
// A child forked without exec would share the open file descriptions of the held files, and
// with them their locks, for as long as it lives: the parent's next run on those files would be
// refused as another run's. The fork handlers keep the registry whole across fork(), and in the
// child they point each held descriptor at /dev/null (the child's copy of the engine can use
// nothing anyway) and empty the registry: the child holds no report file of its parent.
class HeldReportFiles {
 public:
  static HeldReportFiles& instance() {
    static HeldReportFiles* held = new HeldReportFiles();  // outlives every other static
    return *held;
  }

  // False when the file is held already; otherwise it is held with descriptor fd.
  bool take(dev_t device, ino_t inode, int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Entry& e : entries_) {
      if (e.device == device && e.inode == inode) return false;
    }
    entries_.push_back(Entry{device, inode, fd});
    return true;
  }

  // Runs close (which closes the descriptor) and lets go of the file, as one step for fork().
  template <typename Close>
  void release(dev_t device, ino_t inode, Close&& close) {
    std::lock_guard<std::mutex> lock(mutex_);
    close();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->device == device && it->inode == inode) {
        entries_.erase(it);
        break;
      }
    }
  }

 private:
  struct Entry {
    dev_t device;
    ino_t inode;
    int fd;
  };

  HeldReportFiles() { pthread_atfork(&beforeFork, &afterForkInParent, &afterForkInChild); }

  static void beforeFork() { instance().mutex_.lock(); }
  static void afterForkInParent() { instance().mutex_.unlock(); }
  static void afterForkInChild() {
    HeldReportFiles& self = instance();
    if (!self.entries_.empty()) {
      const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      for (const Entry& e : self.entries_) {
        // dup2 replaces the descriptor in one step: the number stays the child's copy's, the
        // parent's file and its lock are no longer the child's.
        if (devNull >= 0) {
          dup2(devNull, e.fd);
          fcntl(e.fd, F_SETFD, FD_CLOEXEC);
        }
      }
      if (devNull >= 0) ::close(devNull);
      self.entries_.clear();
    }
    self.mutex_.unlock();
  }

  std::mutex mutex_;
  std::vector<Entry> entries_;
};

// The configuration keys of the three report files, in the order the writer takes them.
const char* const kReportKeys[3] = {"report.order_file", "report.fill_file", "report.perf_file"};

}  // namespace

OutputReport::LockFunction OutputReport::setLockFunction(LockFunction lock) {
  return g_lockFile.exchange(lock != nullptr ? lock : flockFile);
}

void OutputReport::openAll(const std::string& orderPath, const std::string& fillPath, const std::string& perfPath) {
  ReportFile* files[3] = {&orderFile, &fillFile, &perfFile};
  const std::string* paths[3] = {&orderPath, &fillPath, &perfPath};
  int fds[3] = {-1, -1, -1};
  bool regular[3] = {false, false, false};
  // Whatever refuses the run closes what was opened and lets go of what was taken; no file has
  // been emptied by then, so every other run's lines stay whole.
  auto refuse = [&](const std::string& why) {
    HeldReportFiles& held = HeldReportFiles::instance();
    for (int k = 0; k < 3; ++k) {
      if (fds[k] < 0) continue;
      if (files[k]->held) {
        held.release(files[k]->device, files[k]->inode, [&] { ::close(fds[k]); });
        files[k]->held = false;
      } else {
        ::close(fds[k]);
      }
      fds[k] = -1;
    }
    QN_THROW_ERROR(why);
  };
  for (int k = 0; k < 3; ++k) {
    files[k]->path = *paths[k];
    if (paths[k]->empty()) continue;
    // Opened without truncating: the file is emptied only once the run has taken every file.
    fds[k] = ::open(paths[k]->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fds[k] < 0) {
      const int err = errno;
      refuse(std::string(kReportKeys[k]) + ": cannot open report file " + *paths[k] + ": " + std::strerror(err) +
             "; name a file in an existing directory that this process can write");
    }
    struct stat st;
    if (fstat(fds[k], &st) == 0 && S_ISREG(st.st_mode)) {
      regular[k] = true;
      files[k]->device = st.st_dev;
      files[k]->inode = st.st_ino;
    }
  }
  // Two reports into one file would interleave their lines: a slip of the configuration.
  for (int a = 0; a < 3; ++a) {
    for (int b = a + 1; b < 3; ++b) {
      if (!regular[a] || !regular[b] || files[a]->device != files[b]->device || files[a]->inode != files[b]->inode) {
        continue;
      }
      const std::string names = *paths[a] == *paths[b] ? *paths[a] : *paths[a] + " and " + *paths[b];
      refuse(std::string(kReportKeys[a]) + " and " + kReportKeys[b] + " name one file, " + names +
             "; give each report a file of its own");
    }
  }
  const LockFunction lockFile = g_lockFile.load();
  for (int k = 0; k < 3; ++k) {
    if (!regular[k]) continue;
    if (!HeldReportFiles::instance().take(files[k]->device, files[k]->inode, fds[k])) {
      refuse("report file " + *paths[k] + " is being written by another run of this process; give each run its own "
             "report files");
    }
    files[k]->held = true;
    if (lockFile(fds[k]) == 0) continue;
    const int err = errno;
    if (err == EWOULDBLOCK) {
      refuse("report file " + *paths[k] + " is being written by another run; give each run its own report files");
    }
    if (err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS) {
      QN_LOG_ERROR("report file " << *paths[k] << " cannot be locked (" << std::strerror(err)
                                  << "): its file system has no locks, so only the runs of this process are kept "
                                     "off it; give runs of other processes other files");
      continue;
    }
    refuse("cannot lock report file " + *paths[k] + ": " + std::strerror(err));
  }
  for (int k = 0; k < 3; ++k) {
    if (regular[k] && ftruncate(fds[k], 0) != 0) {
      const int err = errno;
      refuse("cannot empty report file " + *paths[k] + ": " + std::strerror(err));
    }
  }
  for (int k = 0; k < 3; ++k) {
    if (fds[k] < 0) continue;
    // The buffer owns the descriptor from here: closing it ends the lock.
    files[k]->buffer.reset(new __gnu_cxx::stdio_filebuf<char>(fds[k], std::ios::out, BUFSIZ));
    files[k]->out.rdbuf(files[k]->buffer.get());
    files[k]->out.clear();
  }
}

OutputReport::ReportFile::~ReportFile() { close(); }

void OutputReport::ReportFile::fail() {
  if (failed) return;
  failed = true;
  QN_LOG_ERROR("write to report file " << path << " failed: " << std::strerror(errno)
                                       << "; its later lines are lost and the run fails");
}

void OutputReport::ReportFile::close() {
  if (!buffer) return;
  out.flush();
  if (!out) fail();
  out.rdbuf(nullptr);
  // Closing the descriptor lets go of the lock; a file system that writes at close (NFS) says
  // there whether the lines reached the file.
  bool closed = true;
  if (held) {
    HeldReportFiles::instance().release(device, inode, [&] { closed = buffer->close() != nullptr; });
    held = false;
  } else {
    closed = buffer->close() != nullptr;
  }
  if (!closed) fail();
  buffer.reset();
}

bool OutputReport::Close() {
  orderFile.close();
  fillFile.close();
  perfFile.close();
  return allWritten();
}

void OutputReport::endLine(ReportFile& file) {
  file.out << '\n';
  file.out.flush();
  if (!file.out) file.fail();
}

qn::instrument_t OutputReport::actualInstrument(const qn::instrument_t& instrument,
                                                const qn::timeval_t& t) const {
  qn::instrument_t actual = instrument;
  if (ActiveContractManager::isContinuous(instrument)) {
    contracts->getActualInstrument(tradingTime->getTradingDay(t), actual);
  }
  return actual;
}

const char* OutputReport::exchangeCode(const qn::instrument_t& actual, const qn::timeval_t& timeSent) {
  qn::date_t day(timeSent, qn::date_t::LOCAL);
  day.setMidnight();
  parser.m_date = day;
  code = parser.instr2ExchId(actual);
  return code.exchIdStr;
}

void OutputReport::onOrderNew(const char* msg) {
  const message_hdr_t& hdr = *reinterpret_cast<const message_hdr_t*>(msg);
  if (hdr.mtype != MSG_OMS_ORDER_NEW) return;
  const msg_oms_order_new& o = *reinterpret_cast<const msg_oms_order_new*>(msg + sizeof(message_hdr_t));

  const qn::instrument_t actual = actualInstrument(o.instr, hdr.time_sent);
  const char* exchCode = exchangeCode(actual, hdr.time_sent);

  if (detail::ParentOrderChecker<msg_oms_order_new>::check(&o)) {
    const std::string omsOid = text(o.oms_oid);
    parentsByInstrument[actual].push_back(omsOid);
    Perf& perf = perfs[omsOid];
    perf = Perf();
    perf.instrument = actual;
    perf.direction = o.dir;
    perf.size = o.size;
    perf.startTime = hdr.time_sent;
    std::memcpy(perf.algoArgs, o.algo_args, sizeof perf.algoArgs);
  }

  int openClose = 0;
  if (o.oflags & OFLAG_SHFE_CLOSEPOSITIONTODAY) {
    openClose = 3;
  } else if (o.oflags & OFLAG_SHFE_CLOSEPOSITION) {
    openClose = 2;
  } else if (o.oflags & OFLAG_SHFE_MANUAL_OPENCLOSE) {
    openClose = 1;
  }
  if (!orderFile.isOpen()) return;
  std::ostream& os = orderFile.out;
  os << o.account << ',' << hdr.time_sent << ',' << csvOfCString(exchCode) << ',' << qn::toString(o.dest) << ','
     << o.px << ',' << o.size << ',' << static_cast<unsigned>(o.dir) << ',' << o.orderid << ','
     << static_cast<int>(o.tif) << ',' << static_cast<unsigned>(o.front_end_id) << ','
     << o.timeout << ',' << o.client_oid << ',' << openClose << ','
     << static_cast<unsigned>(o.cover_flag) << ',' << csv(o.investor) << ',' << csv(o.algo_type)
     << ',' << csv(o.algo_args) << ',' << csv(o.oms_oid) << ',' << csv(o.parent_oms_oid) << ','
     << o.market_price;
  endLine(orderFile);
}

void OutputReport::onFillNew(const char* msg) {
  const message_hdr_t& hdr = *reinterpret_cast<const message_hdr_t*>(msg);
  if (hdr.mtype != MSG_OMS_FILL_NEW) return;
  const msg_oms_fill_new& f = *reinterpret_cast<const msg_oms_fill_new*>(msg + sizeof(message_hdr_t));

  const qn::instrument_t actual = actualInstrument(f.instr, f.exch_time);
  const char* exchCode = exchangeCode(actual, hdr.time_sent);

  if (!detail::ParentOrderChecker<msg_oms_fill_new>::check(&f) && !perfs.empty()) {
    auto perf = perfs.find(text(f.parent_oms_oid));
    if (perf != perfs.end()) {
      perf->second.filledQuantity += f.size;
      perf->second.filledNotional += f.size * f.px;
    }
  }

  int openClose;
  if (f.fill_flags & FILLFLAG_SHFE_CLOSETODAY) {
    openClose = 3;
  } else if (f.fill_flags & FILLFLAG_SHFE_CLOSE) {
    openClose = 2;
  } else {
    openClose = actual.prod != qn::PROD_STOCK ? 1 : 0;
  }
  if (!fillFile.isOpen()) return;
  std::ostream& os = fillFile.out;
  os << f.tradeid.first << '#' << f.tradeid.second << ',' << csvOfCString(exchCode) << ','
     << qn::toString(f.dest) << ',' << qn::toString(f.contra_broker) << ',' << f.px << ','
     << f.size << ',' << static_cast<unsigned>(f.dir) << ',' << f.orderid << ',' << f.clientid
     << ',' << f.left << ',' << f.pos << ',' << f.exch_time << ','
     << static_cast<unsigned>(f.liquidity) << ',' << openClose << ',' << f.exch_ref << ','
     << csv(f.fee_code) << ',' << csv(f.exch_trade_ref) << ',' << f.session << ','
     << csv(f.user) << ',' << csv(f.gateway) << ',' << csv(f.investor) << ','
     << csv(f.oms_oid) << ',' << csv(f.parent_oms_oid);
  endLine(fillFile);
}

void OutputReport::onShfeQd(const char* msg) {
  const message_hdr_t& hdr = *reinterpret_cast<const message_hdr_t*>(msg);
  if (hdr.mtype != MSG_SHFE_QD) return;
  // Every futures quote of the run comes here; almost always no parent order is open.
  if (parentsByInstrument.empty()) return;
  const msg_shfe_qd& q = *reinterpret_cast<const msg_shfe_qd*>(msg + sizeof(message_hdr_t));
  auto parents = parentsByInstrument.find(actualInstrument(q.instr, q.exchange_time));
  if (parents == parentsByInstrument.end()) return;

  const double p = q.last_trade_price;
  const qn::timeval_t& t = hdr.time_sent;
  for (const std::string& omsOid : parents->second) {
    auto it = perfs.find(omsOid);
    if (it == perfs.end()) continue;
    Perf& perf = it->second;
    if (perf.lastQuoteTime == qn::timeval_t::earliest) {
      perf.arrivalPrice = p;
      perf.lastQuoteTime = t;
      perf.lastQuote = q;
      perf.baseVolume = q.total_volume;
      perf.lastPrice = p;
      continue;
    }
    const double dt = secondsBetween(perf.lastQuoteTime, t);
    if (dt > 0 && p > 0) perf.timeWeightedSum += dt * p;
    const int32_t volume = q.total_volume - perf.baseVolume;
    if (volume - perf.tradedVolume > 0 && p > 0) {
      perf.volumeWeightedSum += p * (volume - perf.tradedVolume);
      perf.tradedVolume = volume;
    }
    perf.lastPrice = p;
    perf.lastQuoteTime = t;
    perf.lastQuote = q;
    const double d = secondsBetween(perf.startTime, t);
    if (d > 0) perf.twap = perf.timeWeightedSum / d;
    if (perf.tradedVolume > 0) perf.vwap = perf.volumeWeightedSum / perf.tradedVolume;
  }
}

void OutputReport::onOrderStatus(const char* msg) {
  const message_hdr_t& hdr = *reinterpret_cast<const message_hdr_t*>(msg);
  if (hdr.mtype != MSG_OMS_STATUS_CHANGE) return;
  const msg_oms_status_change& s =
      *reinterpret_cast<const msg_oms_status_change*>(msg + sizeof(message_hdr_t));
  if (!detail::ParentOrderChecker<msg_oms_status_change>::check(&s) || s.newstatus != STAT_DONE) return;

  const std::string omsOid = text(s.oms_oid);
  auto it = perfs.find(omsOid);
  if (it != perfs.end() && !perfFile.isOpen()) {
    perfs.erase(it);
  } else if (it != perfs.end()) {
    const Perf& perf = it->second;
    const uint32_t q = perf.filledQuantity;
    double avg = 0, twapBps = 0, vwapBps = 0, arrivalBps = 0;
    if (q != 0) {
      avg = perf.filledNotional / q;
      twapBps = Perf::calcBps(avg, perf.twap, perf.direction);
      vwapBps = Perf::calcBps(avg, perf.vwap, perf.direction);
      arrivalBps = Perf::calcBps(avg, perf.arrivalPrice, perf.direction);
    }
    const double fillRate = perf.size != 0 ? static_cast<double>(q) * 100 / perf.size : 0;
    std::ostream& os = perfFile.out;
    // The fields are "key:value" after a separator of ", ": the space belongs to the field, and
    // a field that needs quotes is quoted whole, space included.
    os << csv("oms_oid:" + omsOid) << ',' << csv(" symbol:" + qn::symToString(perf.instrument.sym))
       << ',' << csv(" instr:" + perf.instrument.toString()) << ", size:" << perf.size << ", fill_qty:" << q
       << ", fill_rate:" << fillRate << "%" << ", twap_bps:" << twapBps << ", vwap_bps:" << vwapBps
       << ", arrival_px_bps:" << arrivalBps << ", date:" << hdr.time_sent.strftime("%Y-%m-%d")
       << ", start_time:" << perf.startTime.strftime("%H:%M")
       << ", end_time:" << hdr.time_sent.strftime("%H:%M") << ',' << csv(" algo_args:" + text(perf.algoArgs))
       << ", dir:" << static_cast<unsigned>(perf.direction) << ", twap:" << perf.twap
       << ", vwap:" << perf.vwap << ", arrival_price:" << perf.arrivalPrice
       << ", avg_fill_price:" << avg;
    endLine(perfFile);
    perfs.erase(it);
  }
  for (auto list = parentsByInstrument.begin(); list != parentsByInstrument.end(); ++list) {
    auto found = std::find(list->second.begin(), list->second.end(), omsOid);
    if (found == list->second.end()) continue;
    list->second.erase(found);
    if (list->second.empty()) parentsByInstrument.erase(list);
    break;
  }
}

}  // namespace backtest
}  // namespace qn
