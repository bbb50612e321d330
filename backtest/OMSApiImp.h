// qn::backtest::OMSApiImp: the engine object behind QNOMSApi. It owns (shares) every
// component of one backtest: the configuration, the merge and its manager, the distributor, the
// simulated clock, the timer service and what Init builds from the configuration. The host owns
// the object and ends it with Release; the registered QNOMSSpi stays the host's.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <map>
#include <memory>
#include <vector>

#include "QNBasic/QNMType.h"
#include "QNBasic/QNTime.h"
#include "backtest/QNOMSApi.h"

namespace qn {
class ChinaInstrParserInterface;

namespace backtest {

class ActiveContractManager;
class ClockMonitor;
class Config;
class EventDistributor;
class HistClientTimer;
class HistMStreamManager;
class KlineRouter;
class KlineStream;
class OrderManager;
class OutputReport;
class SessionWatchTally;
class StockCodeIndex;
class SymbolStaticInfo;
class TradingTimeManager;
class UnifiedMarketTbtStream;
class UnifiedSnapshotDataOlistStream;
class UnifiedSnapshotDataStream;
class UnifiedTickTbtStream;
class UserOrdersPreprocessor;

class OMSApiImp final : public QNOMSApi {
 public:
  // The component types the execution models and derived streams are written against.
  struct BacktestComponents {
    typedef HistMStreamManager StreamManager;
    typedef EventDistributor Distributor;
    typedef HistClientTimer Timer;
    typedef ClockMonitor Clock;
    typedef TradingTimeManager TradingTime;
    typedef ActiveContractManager ActiveContracts;
    typedef SymbolStaticInfo StaticInfo;
  };

  // Builds the replay kernel on a parsed configuration and makes its clock the time of the
  // whole process (qn::timeval_t::now()). Creates no stream and touches no file.
  explicit OMSApiImp(const std::shared_ptr<Config>& config);
  ~OMSApiImp() override;
  OMSApiImp(const OMSApiImp&) = delete;
  OMSApiImp& operator=(const OMSApiImp&) = delete;

  void RegisterSpi(QNOMSSpi* spi) override;
  void Release() override;
  int Init() override;
  int PublishEvent(const char* msg, unsigned len) override;
  int SubscribeEvent(unsigned mtype) override;
  unsigned SubscribeTimer(unsigned interval, const timeval_t& start, const timeval_t& end) override;
  unsigned SubscribeSpecifiedTimer(const timeval_t& time) override;
  int UnSubscribeEvent(unsigned mtype) override;
  int UnSubscribeTimer(unsigned id) override;
  timeval_t GetCurrentTime() override;
  void run() override;
  int GetRunResult() override;

  // Creates the exchange-neutral stream of a type 308 to 311 at its first subscription.
  void createUnifiedStreamIfNeeded(mtype_t mtype);
  const std::shared_ptr<StockCodeIndex>& stockCodes();

  // The largest whole message PublishEvent takes (header and body).
  static constexpr unsigned kPublishBufferSize = 4096;

 private:
  // The bodies of the operations of the same name, which keep their exceptions from the host.
  int initEngine();
  int publish(const char* msg, unsigned len);
  int subscribe(unsigned mtype);
  int unsubscribe(unsigned mtype);
  // Callback of the strategy's subscriptions of orders and cancels: forwards what the strategy
  // should see.
  void OnEvent(const char* msg);
  // Callback of the strategy's other subscriptions: forwards every message.
  void forward(const char* msg);
  void OnTimerEvent(unsigned id);
  // A host callback threw (called from its handler): the exception fails the run, not the
  // delivery in progress, which goes on to the rest of its subscribers (the engine's own timers
  // among them); the replay stops after it.
  [[gnu::cold, gnu::noinline]] void hostThrew();
  // Ends every component, in reverse order of declaration, as destruction would.
  void releaseComponents();
  // The work of Release: ends a run not replayed to its end, the components and this engine's
  // hold on the process clock.
  void releaseNow();
  // Says the end-of-run summaries (the days without data only when the replay ran to its end)
  // and closes the report files; false when a line of a report file could not be written.
  bool finishRun(bool toItsEnd);
  // Installs this engine's simulated clock as the process time provider unless it already is.
  void useOwnClock();
  // False, with one error line naming the operation and fork(), when called in a process other
  // than the one that made the engine.
  bool inCreatorProcess(const char* operation) const;
  // inCreatorProcess, and false with one error line when the engine has been released (its
  // shell is kept, see Release).
  bool usable(const char* operation) const;

  const unsigned creatorForks;  // fork()s before the creating process, see forksSoFar()
  const pid_t creatorPid;
  std::atomic<bool> released{false};
  std::atomic<bool> initialized{false};
  int runResult = QNRUN_NOT_RUN;  // how the last run() ended
  bool replayedToEnd = false;     // a run() replayed to the end: later ones replay nothing
  // A run() stopped before the end: the next one resumes it, so its summaries wait and its
  // report files stay open until the replay ends or the engine is released.
  bool stoppedRun = false;
  // Inside run(): a Release from a callback then leaves the ending of the engine to run().
  bool running = false;
  // A host callback of this run() threw: the replay stopped after that delivery, short of its end.
  bool hostFailed = false;
  // Market-data groups whose readers are in the merge already (kept across a failed Init).
  size_t readyMarketDataGroups = 0;
  std::shared_ptr<Config> config;
  std::shared_ptr<HistMStreamManager> manager;
  std::shared_ptr<EventDistributor> distributor;
  std::shared_ptr<ClockMonitor> clock;
  std::shared_ptr<HistClientTimer> timer;
  // What the market-data readers' records say about the sessions, reported at the end of run.
  std::shared_ptr<SessionWatchTally> sessionWatch;
  // Built by Init unless every instrument's execution type is "none".
  std::shared_ptr<OutputReport> outputReport;
  std::shared_ptr<UserOrdersPreprocessor> preprocessor;
  std::shared_ptr<OrderManager> orderManager;
  // The stocks of the exchange codes records carry, shared by the exchange-neutral streams, the
  // bar router and the tick models' routing; made with the first of them (stockCodes()).
  std::shared_ptr<StockCodeIndex> stockCodes_;
  std::shared_ptr<KlineRouter> klineRouter;  // shared by the bar streams
  std::vector<std::shared_ptr<KlineStream>> klineStreams;
  // The exchange-neutral streams (308 to 311), each made at its type's first subscription.
  std::shared_ptr<UnifiedSnapshotDataStream> snapshotDataStream;
  std::shared_ptr<UnifiedSnapshotDataOlistStream> snapshotDataOlistStream;
  std::shared_ptr<UnifiedMarketTbtStream> marketTbtStream;
  std::shared_ptr<UnifiedTickTbtStream> tickTbtStream;
  QNOMSSpi* spi = nullptr;
  std::map<mtype_t, unsigned> subscribedTypes;  // message type -> distributor subscription id
  std::unique_ptr<char[]> publishBuffer;        // kPublishBufferSize bytes, 16-aligned
};

}  // namespace backtest
}  // namespace qn
