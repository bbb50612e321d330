// The order-management API of the backtest engine: the strategy host creates a QNOMSApi with
// QNOMSApi::CreateOMSApi, implements QNOMSSpi to receive messages and timers, and ends the
// engine with Release (never delete). The host owns the QNOMSSpi; the engine never frees it.
#pragma once

#include "QNBasic/QNExport.h"
#include "QNBasic/QNTime.h"

// Result codes of the API operations.
enum QNOMSError {
  QNOMS_SUCC = 0,
  QNOMS_ERR_UNKNOWN = 1,
  QNOMS_ERR_CONNECTION_FAIL = 2,
  QNOMS_ERR_UNSUPPORTED = 3,
  QNOMS_ERR_PARAM = 4,
  QNOMS_ERR_NO_DATA = 5,
  QNOMS_ERR_NOT_LOGIN = 6,
};

// How the last QNOMSApi::run ended (QNOMSApi::GetRunResult). A run is failed when the replay
// stopped on an exception, when it delivered no market-data record at all, or when a line of a
// report file could not be written. Nothing else fails it: a cut or damaged data file is told
// in lines of its own.
enum QNOMSRunResult {
  QNRUN_NOT_RUN = 0,           // run has not replayed: not called, called before a successful Init,
                               // called again after a run that replayed to its end, or released
                               // from one of its callbacks before the replay's end
  QNRUN_COMPLETE = 1,          // the replay ran to its end and delivered market data
  QNRUN_FAILED_EXCEPTION = 2,  // failed: the replay stopped on an exception
  QNRUN_FAILED_NO_DATA = 3,    // failed: the replay delivered no market-data record
  QNRUN_FAILED_REPORT = 4,     // failed: a report file could not be written (disk full, I/O error)
};

// The host's callbacks, called only from within QNOMSApi::run on the caller's thread.
class QN_EXPORT QNOMSSpi {
 public:
  virtual ~QNOMSSpi();
  // One whole message: the 40-byte header followed by the body; len = 40 + body length.
  // The bytes are valid only during the call.
  virtual void onEvent(const char* msg, int len);
  // The id of the timer that fired, as returned by SubscribeTimer or SubscribeSpecifiedTimer.
  virtual void onTimer(unsigned id);
};

class QN_EXPORT QNOMSApi {
 public:
  virtual ~QNOMSApi();

  // Stores the host's callbacks (replacing earlier ones); null stops all forwarding.
  virtual void RegisterSpi(QNOMSSpi* spi) = 0;
  // Destroys the engine. qn::timeval_t::now() goes back to the system clock, unless a later
  // engine or the host has installed a clock of its own since. The object must not be used
  // afterwards: each operation of a released engine logs one error line and does nothing.
  // Called from a callback during run(), it stops the replay after that callback (nothing more
  // reaches the host) and the engine ends when run() returns.
  //
  // fork(): an engine belongs to the process that created it. Its decoding buffers are shared
  // memory and its open data files share their positions with every process forked from it, so
  // in any other process (a child forked after CreateOMSApi, before or after Init) every
  // operation refuses and touches nothing: Init, PublishEvent, the subscriptions and
  // UnSubscribeTimer return QNOMS_ERR_UNSUPPORTED, the timer subscriptions 0, GetCurrentTime
  // qn::timeval_t::earliest, and run and RegisterSpi do nothing; each logs one error line
  // "<operation> refused: the engine was created in process P and cannot be used after fork()
  // in process C; create a new engine in this process". Release in such a child frees nothing
  // of the engine (the child's copy lives until it exits) and only gives the child the system
  // clock back. A child may create, run and release engines of its own; nothing it does changes
  // what the parent's engine delivers.
  virtual void Release() = 0;
  // Builds the replay inputs from the configuration. Returns
  //   QNOMS_SUCC         built, or built already by an earlier call;
  //   QNOMS_ERR_PARAM    a negative order_delay with an execution model, a report file that
  //                      cannot be opened or that another live run holds, or two report keys
  //                      naming one regular file (a refused Init empties no report file);
  //   QNOMS_ERR_NO_DATA  market data of a configured group cannot be opened, or a
  //                      snapshot_match instrument has no market-data configuration;
  //   QNOMS_ERR_UNKNOWN  any other failure inside the engine.
  // Each failure logs one error line naming its cause (the path, the instrument); nothing is
  // thrown. Init may be called again once the cause is gone; run() waits for a successful one.
  // A report file without a name (or no "report" section) is simply not written.
  virtual int Init() = 0;
  // Publishes one whole message (header and body): orders (65537), cancels (65538) and status
  // changes (65536) enter the replay at their time; fills (65539) are ignored.
  virtual int PublishEvent(const char* msg, unsigned len) = 0;
  // Delivers every message of that type to QNOMSSpi::onEvent.
  virtual int SubscribeEvent(unsigned mtype) = 0;
  // A timer every interval milliseconds from start (qn::timeval_t::earliest: from now) to end;
  // returns its id.
  virtual unsigned SubscribeTimer(unsigned interval, const qn::timeval_t& start,
                                  const qn::timeval_t& end) = 0;
  // A timer firing once at time; returns its id, or 0 when the time is outside the replay.
  virtual unsigned SubscribeSpecifiedTimer(const qn::timeval_t& time) = 0;
  virtual int UnSubscribeEvent(unsigned mtype) = 0;
  virtual int UnSubscribeTimer(unsigned id) = 0;
  // The simulated time: the time of the message being delivered.
  virtual qn::timeval_t GetCurrentTime() = 0;
  // The whole replay, on the caller's thread. An exception inside (from a callback of the host
  // too) ends the replay with an error line; it does not reach the caller. One from a callback
  // of the host ends it after the delivery of that message, which still reaches the engine's own
  // subscribers and the host's other callback of it. A later run()
  // resumes the replay where it stopped, writing on in the same report files (they are closed,
  // and the end-of-run lines said, when the replay reaches its end, or at Release for a run
  // never resumed). A run() before a successful Init, or after a run()
  // that replayed to its end, replays nothing and logs one line saying which; one called from a
  // callback of its own replay is refused with one line.
  virtual void run() = 0;
  // How the last run() ended, a QNOMSRunResult; the lines of the run say why.
  virtual int GetRunResult() = 0;

  // Parses the JSON configuration at configPath and builds an engine; null when the
  // configuration is refused (the reasons are logged). reserved is not used.
  static QNOMSApi* CreateOMSApi(const char* configPath, const char* reserved);
  // "backtest.1.0.0".
  static const char* GetApiVersion();
};
