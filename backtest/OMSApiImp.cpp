#include "backtest/OMSApiImp.h"

#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <utility>

#include "QNBasic/QNChinaInstrIdInterface.h"
#include "QNBasic/QNDate.h"
#include "QNBasic/QNLog.h"
#include "QNBasic/QNMessage.h"
#include "backtest/Config.h"
#include "backtest/DFStream.h"
#include "backtest/EventDist.h"
#include "backtest/FileOrderStreamGenerator.h"
#include "backtest/HistClientTimer.h"
#include "backtest/HistMStreamManager.h"
#include "backtest/KlineStream.h"
#include "backtest/MarketDataStreamGenerator.h"
#include "backtest/OrderExecGenerator.h"
#include "backtest/OrderManager.h"
#include "backtest/OrderTypeTrait.h"
#include "backtest/OutputReport.h"
#include "backtest/SessionWatch.h"
#include "backtest/StockCodeIndex.h"
#include "backtest/TradingTimeManager.h"
#include "backtest/UnifiedMessageStream.h"
#include "backtest/UserOrdersPreprocessor.h"
#include "backtest/backtest_autogen.h"

namespace qn {
namespace backtest {

namespace {

constexpr unsigned kHeaderSize = sizeof(message_hdr_t);

// Released engine objects keep their (emptied) shell until the library is unloaded, so that a
// second Release from a careless host finds the object marked released instead of freeing it
// twice. Every component is gone already; a shell is a few hundred bytes.
class ReleasedEngines {
 public:
  void keep(OMSApiImp* engine) {
    std::lock_guard<std::mutex> lock(mutex_);
    shells_.emplace_back(engine);
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<OMSApiImp>> shells_;
};

// The process time provider an engine installs: its simulated clock.
struct EngineClockProvider {
  std::shared_ptr<ClockMonitor> clock;
  timeval_t operator()() const { return clock->getTime(); }
};

// Runs one API operation for the host: an exception from inside the engine becomes one error
// line naming the operation and the result `failed`, so that it never unwinds into the host (or
// through a callback into the replay loop).
template <typename Result, typename F>
Result shielded(const char* operation, Result failed, F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    QN_LOG_ERROR(operation << " failed: " << e.what());
  } catch (...) {
    QN_LOG_ERROR(operation << " failed: unknown exception");
  }
  return failed;
}

// How many fork()s lie between the process that first loaded the library and this one. An engine
// notes the count when it is made, so that telling whether it is used in another process costs
// every API call one load instead of a system call.
std::atomic<unsigned> g_forks{0};

void countFork() { g_forks.fetch_add(1, std::memory_order_relaxed); }

unsigned forksSoFar() {
  static const int registered = pthread_atfork(nullptr, nullptr, countFork);
  (void)registered;
  return g_forks.load(std::memory_order_relaxed);
}

ReleasedEngines& releasedEngines() {
  static ReleasedEngines* engines = new ReleasedEngines();  // outlives every other static
  return *engines;
}

}  // namespace

OMSApiImp::OMSApiImp(const std::shared_ptr<Config>& config_)
    : creatorForks(forksSoFar()),
      creatorPid(getpid()),
      config(config_),
      publishBuffer(new char[kPublishBufferSize]()) {
  manager = std::make_shared<HistMStreamManager>(std::make_shared<DFStreamMplex>(), config->startTime,
                                                 config->endTime);
  distributor = std::make_shared<EventDistributor>(manager);
  clock = std::make_shared<ClockMonitor>(distributor, config->startTime);
  timer = std::make_shared<HistClientTimer>(manager, clock, distributor);
  sessionWatch = std::make_shared<SessionWatchTally>();
  // The provider shares the clock: a log line written while the engine is being taken apart,
  // or by a host that forgot Release, must not read a freed clock.
  timeval_t::set_provider(EngineClockProvider{clock});
}

void OMSApiImp::useOwnClock() {
  // Engines built side by side (a sweep that builds every context before running any) each
  // installed their clock when built, and a later one's Release may have put the system clock
  // back: the strategy of this engine must read this engine's simulated time.
  const EngineClockProvider* installed = timeval_t::provider().target<EngineClockProvider>();
  if (clock != nullptr && (installed == nullptr || installed->clock != clock)) {
    timeval_t::set_provider(EngineClockProvider{clock});
  }
}

OMSApiImp::~OMSApiImp() { releaseComponents(); }

bool OMSApiImp::inCreatorProcess(const char* operation) const {
  if (forksSoFar() == creatorForks) return true;
  QN_LOG_ERROR(operation << " refused: the engine was created in process " << creatorPid
                         << " and cannot be used after fork() in process " << getpid()
                         << "; create a new engine in this process");
  return false;
}

bool OMSApiImp::usable(const char* operation) const {
  if (!inCreatorProcess(operation)) return false;
  if (!released.load()) return true;
  QN_LOG_ERROR(operation << " refused: the engine has been released; create a new one");
  return false;
}

void OMSApiImp::releaseComponents() {
  // The strategy's subscriptions call back into this object: end them with it.
  if (distributor) {
    for (const auto& entry : subscribedTypes) distributor->unsubscribe(entry.second);
  }
  subscribedTypes.clear();
  tickTbtStream.reset();
  marketTbtStream.reset();
  snapshotDataOlistStream.reset();
  snapshotDataStream.reset();
  klineStreams.clear();
  klineRouter.reset();
  orderManager.reset();
  preprocessor.reset();
  outputReport.reset();
  timer.reset();
  clock.reset();
  distributor.reset();
  // Streams still in the merge (a replay not run to its end, or ended by an exception) may hold
  // what holds the merge: a derived stream its manager, the admission's daily timer and the
  // configured-order streams the admission and through it the clock, the distributor and the
  // manager. The merge lets go of them here, or the whole engine, open data files included,
  // would outlive its release.
  if (manager) {
    std::shared_ptr<DFStreamMplex> streams = std::make_shared<DFStreamMplex>();
    streams.swap(manager->mplex);
    streams.reset();
  }
  manager.reset();
  sessionWatch.reset();
  stockCodes_.reset();  // borrows the configuration's parser
  config.reset();
  publishBuffer.reset();
}

void OMSApiImp::RegisterSpi(QNOMSSpi* spi_) {
  if (!usable("RegisterSpi")) return;
  spi = spi_;
}

void OMSApiImp::Release() {
  if (released.exchange(true)) return;
  if (running) {
    // Released from a callback of the replay, whose components are still at work below this
    // call: nothing more reaches the host, the replay stops after the delivery in progress and
    // run() ends the engine on its way out.
    spi = nullptr;
    manager->stop();
    return;
  }
  releaseNow();
}

void OMSApiImp::releaseNow() {
  // A run stopped and never resumed ends here: its summaries are said and its reports closed.
  if (stoppedRun && forksSoFar() == creatorForks) {
    stoppedRun = false;
    finishRun(false);
  }
  // A sweep builds the next engine before it releases the previous one, and a host may have
  // installed a clock of its own: the system clock comes back only in place of this engine's.
  const EngineClockProvider* installed = timeval_t::provider().target<EngineClockProvider>();
  const bool ownsProvider = installed != nullptr && clock != nullptr && installed->clock == clock;
  // A child of the creating process shares the decoding rings (shared memory) and the file
  // positions of the open data files with its parent: taking the components apart there could
  // write into what the parent is still reading, so the child keeps them, untouched, until it
  // exits. (The reference-data clients of the database live only while Config queries, so none
  // can close the parent's connection from here.) The process clock is the child's own memory.
  if (forksSoFar() == creatorForks) releaseComponents();
  if (ownsProvider) timeval_t::set_provider(std::function<timeval_t()>());
  releasedEngines().keep(this);
}

int OMSApiImp::Init() {
  // Whatever fails inside is one error line and a result code: a host without try/catch must
  // not die of a bad path in its configuration.
  if (!usable("Init")) return QNOMS_ERR_UNSUPPORTED;
  return shielded("Init", int(QNOMS_ERR_UNKNOWN), [&] { return initEngine(); });
}

int OMSApiImp::initEngine() {
  if (initialized.load()) {
    QN_LOG_INFO("already initialized");
    return QNOMS_SUCC;
  }
  useOwnClock();
  Config& conf = *config;
  // Orders cannot be sent before the strategy sends them; refuse the run before anything is
  // built rather than fail in the middle of the wiring.
  if (!conf.allOrderExecNone && conf.orderDelay < 0) {
    QN_LOG_ERROR("order_delay must not be negative: " << conf.orderDelay);
    return QNOMS_ERR_PARAM;
  }
  // A day-file path that does not change with the day would replay one file for every day.
  if (!MarketDataStreamGenerator::checkDayFilePaths(conf.marketDataGroups, *conf.tradingTimeManager, conf.startTime,
                                                    conf.endTime)) {
    return QNOMS_ERR_PARAM;
  }
  // One reader per symbol group, numbered in ascending symbol id before any other stream of Init.
  // A retried Init starts after the groups whose readers an earlier, failed Init already added:
  // adding them again would replay their data twice.
  size_t group_index = 0;
  for (const auto& group : conf.marketDataGroups) {
    if (group_index++ < readyMarketDataGroups) continue;
    std::string label;
    for (const auto& instr : group.second.second) label += (label.empty() ? "" : ", ") + conf.describe(instr);
    if (!MarketDataStreamGenerator::generateDataStream(group.second.first, group.second.second, manager,
                                                       conf.tradingTimeManager, conf.activeContractManager,
                                                       conf.startTime, conf.endTime, label, sessionWatch, &conf.parser)) {
      QN_LOG_ERROR("no available market data");
      return QNOMS_ERR_NO_DATA;
    }
    readyMarketDataGroups = group_index;
  }
  // Likewise the bar streams: an Init that failed after building them (a report file that cannot
  // be opened) must not leave a second stream per bar period behind when it is tried again.
  if (!klineRouter && !conf.klineConfs.empty()) klineRouter = std::make_shared<KlineRouter>(distributor, stockCodes());
  for (size_t k = klineStreams.size(); k < conf.klineConfs.size(); ++k) {
    const auto& kline = conf.klineConfs[k];
    klineStreams.push_back(std::make_shared<KlineStream>(kline.first, kline.second, conf.parser,
                                                         conf.tradingTimeManager, conf.symbolStaticInfo, clock,
                                                         manager, distributor, timer, klineRouter));
  }
  if (!conf.allOrderExecNone) {
    orderManager = std::make_shared<OrderManager>(manager, distributor, clock);
    // One model per instrument; a quote model without market data is logged by the generator.
    if (!OrderExecGenerator::generate(config, orderManager, conf.parser, manager, distributor, timer, clock,
                                      conf.tradingTimeManager, stockCodes())) {
      return QNOMS_ERR_NO_DATA;
    }
    try {
      outputReport = std::make_shared<OutputReport>(distributor, conf.tradingTimeManager,
                                                    conf.activeContractManager, conf.parser, conf.orderFile,
                                                    conf.fillFile, conf.perfFile);
    } catch (const std::exception& e) {
      QN_LOG_ERROR(e.what());  // names the file and why it cannot be opened
      return QNOMS_ERR_PARAM;
    }
    preprocessor = std::make_shared<UserOrdersPreprocessor>(clock, conf.tradingTimeManager,
                                                            timeval_t(0, conf.orderDelay));
    std::shared_ptr<const Config> names = config;
    preprocessor->setInstrumentNames([names](const qn::instrument_t& instr) { return names->describe(instr); });
    // The admission forgets the day's order ids at every settlement.
    const std::vector<timeval_t> settlements =
        conf.tradingTimeManager->getSettlementTime(conf.startTime, conf.endTime, conf.instruments);
    if (!settlements.empty()) {
      std::shared_ptr<UserOrdersPreprocessor> admission = preprocessor;
      timer->schedule(settlements, [admission](unsigned id) { admission->onTimer(id); });
    }
    FileOrderStreamGenerator::generate(manager, preprocessor, conf.fixedTimeOrders, conf.repeatedTimeOrders,
                                       conf.writtenOrders);
  }
  initialized.store(true);
  return QNOMS_SUCC;
}

void OMSApiImp::run() {
  if (!usable("run")) return;
  if (running) {
    // The replay would go on inside the callback and hand the rest of the outer delivery a
    // message that is gone.
    QN_LOG_ERROR("run() called from a callback while this engine's replay is running; the replay goes on by itself "
                 "after the callback returns");
    return;
  }
  if (!initialized.load()) {
    runResult = QNRUN_NOT_RUN;
    QN_LOG_ERROR("run() replays nothing: the engine is not initialized; call Init() and check that it succeeds");
    return;
  }
  if (replayedToEnd) {
    runResult = QNRUN_NOT_RUN;
    QN_LOG_ERROR("run() replays nothing: this engine has already run to its end; make a new one for another run");
    return;
  }
  useOwnClock();
  // The result is the replay's alone, decided before the lines that sum the run up: a fault in
  // one of those is one line of its own and never turns a replayed run into a failed one.
  bool toItsEnd = false;
  running = true;
  hostFailed = false;
  shielded("run", false, [&] {
    toItsEnd = manager->run(distributor.get());
    return true;
  });
  running = false;
  // The replay stopped after a failed host callback: resumed by the next run(), never complete.
  if (hostFailed) toItsEnd = false;
  if (released.load()) {
    // Released from a callback: the replay stopped there, and the engine ends now.
    QN_LOG_INFO("run finished: the engine was released during the replay, which stopped there.");
    // Not replayed to its end: never complete.
    runResult = toItsEnd ? QNRUN_NOT_RUN : QNRUN_FAILED_EXCEPTION;
    stoppedRun = true;
    releaseNow();
    return;
  }
  if (!toItsEnd) {
    runResult = QNRUN_FAILED_EXCEPTION;
  } else if (manager->facts().fileTally()->records() == 0) {
    runResult = QNRUN_FAILED_NO_DATA;
  } else {
    runResult = QNRUN_COMPLETE;
  }
  // A run stopped on an exception resumes where it stopped when run() is called again: the run
  // is not over, and its reports go on in the same files.
  replayedToEnd = toItsEnd;
  stoppedRun = !toItsEnd;
  if (toItsEnd && !finishRun(true)) runResult = QNRUN_FAILED_REPORT;
  QN_LOG_INFO("run finished.");
}

bool OMSApiImp::finishRun(bool toItsEnd) {
  shielded("end of run: the data files' tally", false, [&] {
    manager->facts().fileTally()->report(manager->startTime, manager->endTime);
    return true;
  });
  if (preprocessor) {
    shielded("end of run: the refused orders", false, [&] {
      preprocessor->reportRefusedOrders();
      return true;
    });
  }
  shielded("end of run: the session watch", false, [&] {
    sessionWatch->report();
    return true;
  });
  // A replay stopped early has no records after the stop for any instrument: nothing to name.
  if (toItsEnd) {
    shielded("end of run: the days without data", false, [&] {
      sessionWatch->reportDaysWithoutData(manager->startTime, manager->endTime);
      return true;
    });
  }
  // The run is over: its report files are whole and other runs may take them. A line that did
  // not reach its file fails the run, whatever else went right: the reports are its output.
  if (!outputReport) return true;
  return shielded("end of run: closing the report files", false, [&] { return outputReport->Close(); });
}

int OMSApiImp::GetRunResult() {
  if (!inCreatorProcess("GetRunResult")) return QNRUN_NOT_RUN;
  return runResult;
}

int OMSApiImp::PublishEvent(const char* msg, unsigned len) {
  if (!usable("PublishEvent")) return QNOMS_ERR_UNSUPPORTED;
  return shielded("PublishEvent", int(QNOMS_ERR_UNKNOWN), [&] { return publish(msg, len); });
}

int OMSApiImp::publish(const char* msg, unsigned len) {
  // A message must at least hold its header, its whole body and fit the buffer.
  if (msg == nullptr || len < kHeaderSize ||
      uint64_t(reinterpret_cast<const message_hdr_t*>(msg)->size) + kHeaderSize > kPublishBufferSize ||
      len < kHeaderSize + reinterpret_cast<const message_hdr_t*>(msg)->size) {
    QN_LOG_ERROR("PAY ATTENTION!!! event data size may not correct. skip");
    return QNOMS_ERR_PARAM;
  }
  const message_hdr_t* hdr = reinterpret_cast<const message_hdr_t*>(msg);
  // Bytes beyond the body are not part of the message.
  std::memcpy(publishBuffer.get(), msg, kHeaderSize + hdr->size);
  const uint32_t mtype = static_cast<uint32_t>(hdr->mtype);
  if ((mtype == MSG_OMS_ORDER_NEW || mtype == MSG_OMS_CANCEL) && !preprocessor) {
    // Nothing would admit, execute or report it: before Init, or with no execution model at all.
    QN_LOG_ERROR("no order admission (not initialized, or every order execution type is none), skip msg type "
                 << mtype);
    return QNOMS_ERR_PARAM;
  }
  if ((mtype == MSG_OMS_ORDER_NEW || mtype == MSG_OMS_CANCEL) && replayedToEnd) {
    // The replay that would deliver it is over (an order sent from OnStop, say): nothing would
    // ever execute, report or answer it.
    QN_LOG_ERROR("the replay has run to its end, so no order or cancel can be executed any more; skip msg type "
                 << mtype << " (send orders while the replay runs, not after it, such as in OnStop)");
    return QNOMS_ERR_PARAM;
  }
  switch (mtype) {
    case MSG_OMS_ORDER_NEW: {
      auto& order = *reinterpret_cast<common::CompactMsg<msg_oms_order_new>*>(publishBuffer.get());
      if (hdr->size != sizeof(msg_oms_order_new)) {
        QN_LOG_ERROR("PAY ATTENTION!!! event data size may not correct. skip");
        return QNOMS_ERR_PARAM;
      }
      if (!preprocessor->handleOrderFromEvent(order)) return QNOMS_ERR_PARAM;
      // An order that would arrive after the replay's end (its delay carries it past end_time)
      // is dropped with its line: it is not taken.
      return manager->inject(publishBuffer.get()) ? QNOMS_SUCC : QNOMS_ERR_PARAM;
    }
    case MSG_OMS_CANCEL: {
      auto& cancel = *reinterpret_cast<common::CompactMsg<msg_oms_cancel>*>(publishBuffer.get());
      if (hdr->size != sizeof(msg_oms_cancel)) {
        QN_LOG_ERROR("PAY ATTENTION!!! event data size may not correct. skip");
        return QNOMS_ERR_PARAM;
      }
      if (!preprocessor->handleCancelOrder(cancel)) return QNOMS_ERR_PARAM;
      return manager->inject(publishBuffer.get()) ? QNOMS_SUCC : QNOMS_ERR_PARAM;
    }
    case MSG_OMS_STATUS_CHANGE:
      // The report writer and the strategy read the whole record; a longer body is carried along.
      if (hdr->size < sizeof(msg_oms_status_change)) {
        QN_LOG_ERROR("PAY ATTENTION!!! event data size may not correct. skip");
        return QNOMS_ERR_PARAM;
      }
      return manager->inject(publishBuffer.get()) ? QNOMS_SUCC : QNOMS_ERR_PARAM;
    case MSG_OMS_FILL_NEW:
      return QNOMS_SUCC;
    default:
      QN_LOG_ERROR("unsupported event msg type " << mtype);
      return QNOMS_ERR_UNSUPPORTED;
  }
}

int OMSApiImp::SubscribeEvent(unsigned mtype) {
  if (!usable("SubscribeEvent")) return QNOMS_ERR_UNSUPPORTED;
  return shielded("SubscribeEvent", int(QNOMS_ERR_UNKNOWN), [&] { return subscribe(mtype); });
}

int OMSApiImp::subscribe(unsigned mtype) {
  const mtype_t type = static_cast<mtype_t>(mtype);
  if (subscribedTypes.count(type) != 0) {
    QN_LOG_ERROR("you have subscribed this message type already. mtype:" << mtype);
    return QNOMS_ERR_PARAM;
  }
  if (mtype == MSG_DATA_KLINE && config->klineConfs.empty()) {
    QN_LOG_ERROR("SubscribeEvent(" << mtype << ") subscribes to bars (MSG_DATA_KLINE), but the configuration has "
                                      "no kline entry, so none will come; add one, such as \"kline\": {\"5\": "
                                      "[\"IF2101.CFFEX\"]} for 5-minute bars");
  }
  createUnifiedStreamIfNeeded(type);
  // Only orders and cancels are looked at before the strategy sees them; every other type goes
  // straight on.
  const bool checked = mtype == MSG_OMS_ORDER_NEW || mtype == MSG_OMS_CANCEL;
  subscribedTypes[type] = distributor->subscribeMTypeEvents(
      type, priority::kStrategy,
      checked ? EventDistributor::Handler([](void* api, const char* msg) { static_cast<OMSApiImp*>(api)->OnEvent(msg); })
              : EventDistributor::Handler([](void* api, const char* msg) { static_cast<OMSApiImp*>(api)->forward(msg); }),
      this);
  return QNOMS_SUCC;
}

int OMSApiImp::UnSubscribeEvent(unsigned mtype) {
  if (!usable("UnSubscribeEvent")) return QNOMS_ERR_UNSUPPORTED;
  return shielded("UnSubscribeEvent", int(QNOMS_ERR_UNKNOWN), [&] { return unsubscribe(mtype); });
}

int OMSApiImp::unsubscribe(unsigned mtype) {
  const auto it = subscribedTypes.find(static_cast<mtype_t>(mtype));
  if (it == subscribedTypes.end()) {
    QN_LOG_ERROR("you have not subscribed this message type. mtype:" << mtype);
    return QNOMS_SUCC;
  }
  distributor->unsubscribe(it->second);
  subscribedTypes.erase(it);
  return QNOMS_SUCC;
}

unsigned OMSApiImp::SubscribeTimer(unsigned interval, const timeval_t& start, const timeval_t& end) {
  if (!usable("SubscribeTimer")) return 0;
  return shielded("SubscribeTimer", 0u, [&] {
    return timer->schedule(interval, start, end, [this](unsigned id) { OnTimerEvent(id); });
  });
}

unsigned OMSApiImp::SubscribeSpecifiedTimer(const timeval_t& time) {
  if (!usable("SubscribeSpecifiedTimer")) return 0;
  return shielded("SubscribeSpecifiedTimer", 0u, [&] {
    return timer->schedule(std::vector<timeval_t>{time}, [this](unsigned id) { OnTimerEvent(id); });
  });
}

int OMSApiImp::UnSubscribeTimer(unsigned id) {
  if (!usable("UnSubscribeTimer")) return QNOMS_ERR_UNSUPPORTED;
  return shielded("UnSubscribeTimer", int(QNOMS_ERR_UNKNOWN), [&] {
    timer->remove(id);
    return int(QNOMS_SUCC);
  });
}

timeval_t OMSApiImp::GetCurrentTime() {
  if (!usable("GetCurrentTime")) return timeval_t::earliest;
  return shielded("GetCurrentTime", timeval_t::earliest, [&] { return clock->getTime(); });
}

namespace {

template <typename Stream>
void createOnce(std::shared_ptr<Stream>& stream, Config& conf, const std::shared_ptr<ClockMonitor>& clock,
                const std::shared_ptr<HistMStreamManager>& manager,
                const std::shared_ptr<EventDistributor>& distributor, const std::shared_ptr<HistClientTimer>& timer,
                const std::shared_ptr<StockCodeIndex>& stocks) {
  if (stream) return;
  stream = std::make_shared<Stream>(conf.parser, conf.tradingTimeManager, conf.symbolStaticInfo, clock, manager,
                                    distributor, timer, stocks);
}

}  // namespace

const std::shared_ptr<StockCodeIndex>& OMSApiImp::stockCodes() {
  if (!stockCodes_) stockCodes_ = std::make_shared<StockCodeIndex>(config->parser);
  return stockCodes_;
}

void OMSApiImp::createUnifiedStreamIfNeeded(mtype_t mtype) {
  Config& conf = *config;
  switch (static_cast<uint32_t>(mtype)) {
    case MSG_QN_SNAPSHOT_DATA:
      createOnce(snapshotDataStream, conf, clock, manager, distributor, timer, stockCodes());
      break;
    case MSG_QN_SNAPSHOT_DATA_OLIST:
      createOnce(snapshotDataOlistStream, conf, clock, manager, distributor, timer, stockCodes());
      break;
    case MSG_QN_MARKET_TBT:
      createOnce(marketTbtStream, conf, clock, manager, distributor, timer, stockCodes());
      break;
    case MSG_QN_TICK_TBT:
      createOnce(tickTbtStream, conf, clock, manager, distributor, timer, stockCodes());
      break;
    default:
      break;
  }
}

void OMSApiImp::OnEvent(const char* msg) {
  const message_hdr_t* hdr = reinterpret_cast<const message_hdr_t*>(msg);
  // The strategy sees algo parent orders and algo cancels, not its own plain orders nor the
  // child orders of algorithms.
  if (hdr->mtype == MSG_OMS_ORDER_NEW &&
      !detail::ParentOrderChecker<msg_oms_order_new>::check(
          &reinterpret_cast<const common::CompactMsg<msg_oms_order_new>*>(msg)->body)) {
    return;
  }
  if (hdr->mtype == MSG_OMS_CANCEL &&
      !detail::ParentOrderChecker<msg_oms_cancel>::check(
          &reinterpret_cast<const common::CompactMsg<msg_oms_cancel>*>(msg)->body)) {
    return;
  }
  forward(msg);
}

// Called from the handler of a host callback that threw. Left to unwind, the exception would skip
// the later subscribers of the message: the timer service below the strategy, whose callbacks
// close bars, expire day orders and reset the admission's day; a resumed run would then go on
// without them. So the delivery goes on, and the replay stops after it.
void OMSApiImp::hostThrew() {
  try {
    throw;
  } catch (const std::exception& e) {
    QN_LOG_ERROR("stream run occur exception: " << e.what());
  } catch (...) {
    QN_LOG_ERROR("stream run occur exception: unknown exception");
  }
  hostFailed = true;
  manager->stop();
}

void OMSApiImp::forward(const char* msg) {
  if (spi == nullptr) return;
  try {
    spi->onEvent(msg, static_cast<int>(reinterpret_cast<const message_hdr_t*>(msg)->size + kHeaderSize));
  } catch (...) {
    hostThrew();
  }
}

void OMSApiImp::OnTimerEvent(unsigned id) {
  if (spi == nullptr) return;
  try {
    spi->onTimer(id);
  } catch (...) {
    hostThrew();
  }
}

}  // namespace backtest
}  // namespace qn

QNOMSApi* QNOMSApi::CreateOMSApi(const char* configPath, const char*) {
  if (configPath == nullptr) {
    QN_LOG_ERROR("no configuration file given");
    return nullptr;
  }
  auto config = std::make_shared<qn::backtest::Config>();
  if (!config->init(configPath)) return nullptr;
  try {
    return new qn::backtest::OMSApiImp(config);
  } catch (const std::exception& e) {
    QN_LOG_ERROR("CreateOMSApi failed: " << e.what());
    return nullptr;
  }
}
