// The Python module qnbacktestpy: its entry, the order in which it registers its contents,
// the result codes and message types, the shared attribute bag `g` and the strategy context
// `Context`, which owns one engine and turns its callbacks into calls of the strategy's methods.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "QNBasic/QNCStrArray.h"
#include "QNBasic/QNChinaInstrIdInterface.h"
#include "QNBasic/QNLog.h"
#include "QNBasic/QNLogCapture.h"
#include "backtest/QNOMSApi.h"
#include "backtest/pybind11/qn_basic_python.h"

namespace py = pybind11;

namespace qn {
namespace backtest {
namespace python {

namespace {

// Market suffixes of exchange codes, the same table the exchange-neutral streams use; the
// module keeps its own copy, built when the module file is loaded.
const std::unordered_map<unsigned, std::string> kExchSuffixMapper = {
    {MKT_UNKNOWN, ".UNKNOWN"}, {MKT_CME, ".CME"},     {MKT_NYMEX, ".NYMEX"}, {MKT_SHFE, ".SHFE"},
    {MKT_CZCE, ".CZCE"},       {MKT_DCE, ".DCE"},     {MKT_CTS, ".CTS"},     {MKT_CFFEX, ".CFFEX"},
    {MKT_SHSE, ".SHSE"},       {MKT_SZSE, ".SZSE"},   {MKT_INE, ".INE"},     {MKT_GFEX, ".GFEX"},
    {MKT_HKEX, ".HKEX"},       {MKT_GB, ".GB"},       {MKT_MAX, ".MAX"},     {MKT_KRX, ".KRX"},
};

const char* errorString(unsigned error) {
  switch (error) {
    case QNOMS_SUCC:
      return "Success";
    case QNOMS_ERR_UNKNOWN:
      return "Unknown error";
    case QNOMS_ERR_CONNECTION_FAIL:
      return "Connection failure";
    case QNOMS_ERR_UNSUPPORTED:
      return "Unsupported operation";
    case QNOMS_ERR_PARAM:
      return "Invalid parameter";
    case QNOMS_ERR_NO_DATA:
      return "No data";
    default:
      return "Unrecognized error code";
  }
}

// The strategy's methods, by name. The names are interned once, so looking a method up at a
// delivery hashes no text and allocates nothing.
enum Method {
  kOnInit,
  kOnStop,
  kOnTimer,
  kOnQnSnapshotData,
  kOnQnSnapshotDataOlist,
  kOnQnMarketTbt,
  kOnQnTickTbt,
  kOnOmsStatusChange,
  kOnOmsFillNew,
  kOnOmsCancelReject,
  kOnDataKline,
  kMethodCount
};

// The callbacks' names, as the engine calls them.
const char* const kCallbackNames[kMethodCount] = {
    "OnInit",           "OnStop",         "OnTimer",           "OnQnSnapshotData",
    "OnQnSnapshotDataOlist", "OnQnMarketTbt", "OnQnTickTbt",   "OnOmsStatusChange",
    "OnOmsFillNew",     "OnOmsCancelReject", "OnDataKline"};

PyObject* methodName(Method m) {
  static PyObject* names[kMethodCount] = {};
  if (names[m] == nullptr) {
    names[m] = PyUnicode_InternFromString(kCallbackNames[m]);  // kept for the life of the process
    if (names[m] == nullptr) throw py::error_already_set();
  }
  return names[m];
}

// The object's attribute name as a new reference, or null when it has none. As before, a lookup
// that raises (a failing __getattr__, say) counts as no attribute.
PyObject* optionalAttr(PyObject* obj, PyObject* name) {
  PyObject* result = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
  const int rc = PyObject_GetOptionalAttr(obj, name, &result);
#else
  const int rc = _PyObject_LookupAttr(obj, name, &result);
#endif
  if (rc < 0) {
    PyErr_Clear();
    return nullptr;
  }
  return result;
}

// Edit distance with case ignored, for the callback a misnamed method was meant to be.
std::size_t nameDistance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// One line for each method of the strategy that is named like a callback ("On" or "on" and a
// capital or an underscore, or within a slip of one) but is none: the engine never calls it.
void warnMisnamedCallbacks(const py::object& strategy) {
  if (strategy.is_none()) return;
  py::list names;
  try {
    names = py::list(py::module_::import("builtins").attr("dir")(strategy));
  } catch (py::error_already_set&) {
    return;  // a strategy whose dir() raises is not looked into
  }
  for (const py::handle& item : names) {
    if (!py::isinstance<py::str>(item)) continue;
    const std::string name = item.cast<std::string>();
    if (name.size() < 3 || name.compare(0, 2, "__") == 0) continue;
    std::string best;
    std::size_t bestDistance = std::string::npos;
    bool callback = false;
    for (const char* candidate : kCallbackNames) {
      if (name == candidate) callback = true;
      const std::size_t d = nameDistance(name, candidate);
      if (d < bestDistance) {
        best = candidate;
        bestDistance = d;
      }
    }
    if (callback) continue;
    const bool onPrefix = (name[0] == 'O' || name[0] == 'o') && name[1] == 'n' &&
                          (std::isupper(static_cast<unsigned char>(name[2])) || name[2] == '_');
    if (!onPrefix && bestDistance > 2) continue;
    PyObject* attr = optionalAttr(strategy.ptr(), item.ptr());
    const bool isCallable = attr != nullptr && PyCallable_Check(attr);
    Py_XDECREF(attr);
    if (!isCallable) continue;
    QN_LOG_ERROR("strategy method " << name << " is named like a callback but is none, so the engine never calls "
                                    "it; did you mean " << best << "? (the callbacks: OnInit, OnStop, OnTimer, "
                                    "OnQnSnapshotData, OnQnSnapshotDataOlist, OnQnMarketTbt, OnQnTickTbt, "
                                    "OnOmsStatusChange, OnOmsFillNew, OnOmsCancelReject, OnDataKline)");
  }
}

// Calls f with n positional arguments; args[-1] must be writable (the bound method puts its
// self there instead of building a tuple). A Python exception leaves as py::error_already_set.
void vectorcall(PyObject* f, PyObject** args, std::size_t n) {
  const std::size_t nargsf = n | PY_VECTORCALL_ARGUMENTS_OFFSET;
#if PY_VERSION_HEX >= 0x03090000
  PyObject* result = PyObject_Vectorcall(f, args, nargsf, nullptr);
#else
  PyObject* result = _PyObject_Vectorcall(f, args, nargsf, nullptr);
#endif
  if (result == nullptr) throw py::error_already_set();
  Py_DECREF(result);
}

// A new Python object holding a copy of a record's body. A record shorter than its body (never
// made by the engine) is zero-filled; an aligned whole body is copied once, straight from the record.
template <typename Body>
py::object bodyObject(const char* body, std::size_t available) {
  if (available >= sizeof(Body) && reinterpret_cast<std::uintptr_t>(body) % alignof(Body) == 0) {
    return py::cast(*reinterpret_cast<const Body*>(body), py::return_value_policy::copy);
  }
  Body copy;
  std::memset(static_cast<void*>(&copy), 0, sizeof(copy));
  std::memcpy(static_cast<void*>(&copy), body, available < sizeof(Body) ? available : sizeof(Body));
  return py::cast(std::move(copy));
}

}  // namespace

// Attribute bag: any attribute can be set; one never set reads as None.
class GlobalState {
 public:
  GlobalState() = default;  // py::dict raises "Could not allocate dict object!" on failure

  py::object get(const std::string& name) const {
    py::str key(name);
    const int found = PyDict_Contains(dict_.ptr(), key.ptr());
    if (found < 0) throw py::error_already_set();
    if (found == 0) return py::none();
    return py::reinterpret_borrow<py::object>(PyDict_GetItem(dict_.ptr(), key.ptr()));
  }

  void set(const std::string& name, py::object value) {
    py::str key(name);
    if (PyDict_SetItem(dict_.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
  }

 private:
  py::dict dict_;
};

// The bag a method was called on. pybind11 hands a method a null pointer for None named as self,
// and fresh uninitialised memory for an object made by GlobalState.__new__ without its
// constructor; only a constructed bag is registered as the C++ object of a Python one.
template <typename Bag>
static Bag& stateOf(Bag* self) {
  if (self == nullptr || !py::detail::get_object_handle(self, py::detail::get_type_info(typeid(GlobalState)))) {
    throw py::type_error(
        "GlobalState: the bag has no state (made by GlobalState.__new__ alone, or None); make one with "
        "GlobalState()");
  }
  return *self;
}

// The strategy's handle on one engine. The engine calls back only from within run(), on the
// thread that holds the interpreter lock for the whole replay. A context belongs to the process
// that made it: after fork() its engine methods raise in the child (see QNOMSApi::Release).
// The exceptions of a refused configuration and of a failed Init carry the engine's error lines
// of that call, one to a line after the leading text, so a sweep that catches them keeps the why.
// A failed Init also carries the lines of an accepted configuration (a misspelled key), which
// are most often why Init then finds nothing to replay.
class PyContext : public QNOMSSpi {
 public:
  PyContext(const std::string& config, py::object strategy)
      : api_(nullptr), strategy_(std::move(strategy)), parser_(qn::date_t::today(0)), pid_(getpid()) {
    qn::LogErrorCapture errors;
    api_ = QNOMSApi::CreateOMSApi(config.c_str(), nullptr);
    if (api_ == nullptr) throw std::runtime_error("Failed to create QNOMSApi instance." + errors.joined());
    createErrors_ = errors.joined();
  }

  // The engine goes first, so it can never call a context that is being destroyed.
  ~PyContext() override {
    if (api_ != nullptr) api_->Release();
    api_ = nullptr;
  }

  PyContext(const PyContext&) = delete;
  PyContext& operator=(const PyContext&) = delete;

  int Init() {
    usableHere();
    api_->RegisterSpi(this);
    qn::LogErrorCapture errors;
    const int rc = api_->Init();
    if (rc != QNOMS_SUCC) {
      throw std::runtime_error(std::string("QNOMSApi Init failed with error code: ") +
                               errorString(static_cast<unsigned>(rc)) + createErrors_ + errors.joined());
    }
    initialized_ = true;
    parser_.setDate(qn::date_t(api_->GetCurrentTime(), qn::date_t::LOCAL));
    {
      py::gil_scoped_acquire gil;
      warnMisnamedCallbacks(strategy_);
    }
    callStrategy(kOnInit);
    return 0;
  }

  // An exception raised by a data or timer callback ends the replay inside the engine (which
  // logs it and stops); once OnStop has run, run() raises that same exception, so a replay cut
  // short never looks like a whole one. A replay the engine itself ended with an error raises
  // RuntimeError with the engine's error line. Should OnStop raise as well, the exception that
  // ended the replay is still the one raised; OnStop's is logged and becomes its __context__.
  // A run that delivered no market-data record at all fails too, and so does one whose report
  // lines could not all be written: RuntimeError, its first line saying which failure, then the
  // engine's error lines of the run (which name the file). A run() that replays nothing (no
  // successful Init, or one after a run that replayed to its end) calls OnStop and then raises
  // RuntimeError saying which.
  void run() {
    usableHere();
    // A replay started from one of its own callbacks would run the rest of the outer one inside
    // that callback and call OnStop twice.
    if (self_) {
      throw std::runtime_error(
          "run() called from a callback while this context's replay is running; the replay goes on by itself "
          "after the callback returns");
    }
    strategyError_.reset();
    // The callbacks of the replay pass this context's own Python object; it is alive while its
    // run() is being called.
    self_ = py::cast(this, py::return_value_policy::reference);
    struct Release {
      py::object& self;
      ~Release() { self = py::object(); }
    } release{self_};
    // A failed run: the replay stopped on an exception, delivered no market-data record, could
    // not write its reports, or did not replay at all.
    const char* failure = nullptr;
    std::string causes;
    {
      qn::LogErrorCapture errors;
      api_->run();
      switch (api_->GetRunResult()) {
        case QNRUN_FAILED_EXCEPTION:
          failure = "the replay stopped on an exception";
          break;
        case QNRUN_FAILED_NO_DATA:
          failure = "the replay delivered no market-data record";
          break;
        case QNRUN_FAILED_REPORT:
          failure = "a report file could not be written; its lines are not whole";
          break;
        case QNRUN_NOT_RUN:
          failure = initialized_ ? "this context has already run to its end; make a new one for another run"
                                 : "not initialized; call Init() and check that it succeeds before run()";
          break;
        default:
          break;
      }
      causes = errors.joined();
    }
    try {
      callStrategy(kOnStop);
    } catch (py::error_already_set& stopError) {
      if (!strategyError_) throw;
      QN_LOG_ERROR("OnStop raised " << stopError.what()
                                    << " after the replay had ended with an exception; raising the replay's");
      py::error_already_set error = std::move(*strategyError_);
      strategyError_.reset();
      if (PyObject_SetAttrString(error.value().ptr(), "__context__", stopError.value().ptr()) != 0) PyErr_Clear();
      throw error;
    }
    if (strategyError_) {
      py::error_already_set error = std::move(*strategyError_);
      strategyError_.reset();
      throw error;  // pybind11 restores the original type, value and traceback
    }
    if (failure != nullptr) throw std::runtime_error(std::string("QNOMSApi run failed: ") + failure + causes);
  }

  int SubscribeEvent(unsigned mtype) {
    usableHere();
    return api_->SubscribeEvent(mtype);
  }
  void UnSubscribeEvent(unsigned mtype) {
    usableHere();
    api_->UnSubscribeEvent(mtype);
  }
  unsigned SubscribeTimer(unsigned interval, const qn::timeval_t& start, const qn::timeval_t& end) {
    usableHere();
    return api_->SubscribeTimer(interval, start, end);
  }
  unsigned SubscribeSpecifiedTimer(const qn::timeval_t& time) {
    usableHere();
    return api_->SubscribeSpecifiedTimer(time);
  }
  void UnSubscribeTimer(unsigned id) {
    usableHere();
    api_->UnSubscribeTimer(id);
  }
  qn::timeval_t GetCurrentTime() {
    usableHere();
    return api_->GetCurrentTime();
  }

  int SendOrder(const std::string& instr, double px, int size, qn::dir_t dir, unsigned orderid, qn::tif_t tif,
                unsigned oflags, const std::string& investor) {
    usableHere();
    const qn::instrument_t instrument = ExchIdToInstr(instr);
    if (!instrument.is_valid()) {
      QN_LOG_ERROR("SendOrder: Invalid instr \"" << instr
                                                  << "\": write a contract code with its exchange, such as "
                                                     "\"cu2402.SHFE\", or an internal name, such as \"FUT_SHFE_CU:202402\"");
      return QNOMS_ERR_PARAM;
    }
    return SendOrder(instrument, px, size, dir, orderid, tif, oflags, investor);
  }

  int SendOrder(const qn::instrument_t& instr, double px, int size, qn::dir_t dir, unsigned orderid, qn::tif_t tif,
                unsigned oflags, const std::string& investor) {
    usableHere();
    if (!instr.is_valid()) {
      QN_LOG_ERROR("SendOrder: Invalid instr " << instr.toString());
      return QNOMS_ERR_PARAM;
    }
    qn::common::CompactMsg<qn::msg_oms_order_new> msg;
    msg.hdr = qn::message_hdr_t(0, instr.sym, qn::MSG_OMS_ORDER_NEW, qn::timeval_t::now(),
                                sizeof(qn::msg_oms_order_new), 0);
    msg.body.instr = instr;
    msg.body.dest = instr.mkt;
    msg.body.px = px;
    msg.body.size = size;
    msg.body.dir = dir;
    msg.body.orderid = orderid;
    msg.body.tif = tif;
    msg.body.oflags = oflags;
    qn::copyTextField(msg.body.investor, investor);
    qn::copyTextField(msg.body.algo_type, "direct");
    return api_->PublishEvent(reinterpret_cast<const char*>(&msg), sizeof(msg));
  }

  int CancelOrder(unsigned orderid, const std::string& investor) {
    usableHere();
    qn::common::CompactMsg<qn::msg_oms_cancel> msg;
    msg.hdr = qn::message_hdr_t(0, 0, qn::MSG_OMS_CANCEL, qn::timeval_t::now(), sizeof(qn::msg_oms_cancel), 0);
    msg.body.orderid = orderid;
    qn::copyTextField(msg.body.investor, investor);
    qn::copyTextField(msg.body.algo_type, "direct");
    return api_->PublishEvent(reinterpret_cast<const char*>(&msg), sizeof(msg));
  }

  std::string InstrToExchStr(const qn::instrument_t& instr) {
    const qn::ChinaInstrParserInterface::ExchId id = parser_.instr2ExchId(instr);
    std::string text(id.exchIdStr, strnlen(id.exchIdStr, sizeof(id.exchIdStr)));
    const auto suffix = kExchSuffixMapper.find(static_cast<unsigned>(instr.mkt));
    if (suffix != kExchSuffixMapper.end()) text += suffix->second;
    return text;
  }

  qn::instrument_t ExchIdToInstr(const std::string& text) {
    if (text.find('_') != std::string::npos) return qn::instrument_t::fromString(text);
    if (text.find('.') != std::string::npos) {
      return parser_.exchId2Instr(qn::ChinaInstrParserInterface::getExchId(text.c_str()));
    }
    return parser_.exchId2Instr(text.c_str());
  }

  void onEvent(const char* msg, int len) override {
    if (msg == nullptr || len < static_cast<int>(sizeof(qn::message_hdr_t))) return;
    qn::mtype_t type;
    std::memcpy(&type, msg + offsetof(qn::message_hdr_t, mtype), sizeof(type));
    switch (type) {
      case qn::MSG_QN_SNAPSHOT_DATA:
        return deliver<qn::msg_qn_snapshot_data>(kOnQnSnapshotData, msg, len);
      case qn::MSG_QN_SNAPSHOT_DATA_OLIST:
        return deliver<qn::msg_qn_snapshot_data_olist>(kOnQnSnapshotDataOlist, msg, len);
      case qn::MSG_QN_MARKET_TBT:
        return deliver<qn::msg_qn_market_tbt>(kOnQnMarketTbt, msg, len);
      case qn::MSG_QN_TICK_TBT:
        return deliver<qn::msg_qn_tick_tbt>(kOnQnTickTbt, msg, len);
      case qn::MSG_OMS_STATUS_CHANGE:
        return deliver<qn::msg_oms_status_change>(kOnOmsStatusChange, msg, len);
      case qn::MSG_OMS_FILL_NEW:
        return deliver<qn::msg_oms_fill_new>(kOnOmsFillNew, msg, len);
      case qn::MSG_OMS_CANCEL_REJECT:
        return deliver<qn::msg_oms_cancel_reject>(kOnOmsCancelReject, msg, len);
      case qn::MSG_DATA_KLINE:
        return deliver<qn::msg_data_kline>(kOnDataKline, msg, len);
      default:
        return;
    }
  }

  void onTimer(unsigned id) override {
    py::gil_scoped_acquire gil;
    const py::object arg = py::cast(id);
    fromReplay([&] { callStrategy(kOnTimer, arg.ptr()); });
  }

 private:
  // Header and body are copied into new Python objects, so nothing the strategy keeps points
  // into the engine. The method is looked up first, and nothing is built for a strategy without it.
  template <typename Body>
  void deliver(Method method, const char* msg, int len) {
    if (!PyGILState_Check()) {  // the replay runs inside run(), which holds the lock already
      py::gil_scoped_acquire gil;
      return deliver<Body>(method, msg, len);
    }
    if (strategy_.is_none()) return;
    const py::object f = py::reinterpret_steal<py::object>(optionalAttr(strategy_.ptr(), methodName(method)));
    if (!f) return;
    qn::message_hdr_t hdr;
    std::memcpy(&hdr, msg, sizeof(hdr));
    const py::object hdrObj = py::cast(std::move(hdr));
    const py::object bodyObj = bodyObject<Body>(msg + sizeof(hdr), static_cast<std::size_t>(len) - sizeof(hdr));
    const py::object self = selfObject();
    PyObject* args[4] = {nullptr, self.ptr(), hdrObj.ptr(), bodyObj.ptr()};
    fromReplay([&] { vectorcall(f.ptr(), args + 1, 3); });
  }

  // A strategy call made by the replay: an exception, a Python one or a C++ error on the way to
  // the strategy, is kept for run() to raise and then passed on to the engine, which ends the
  // replay.
  template <typename Call>
  void fromReplay(Call&& call) {
    try {
      call();
    } catch (py::error_already_set& e) {
      if (!strategyError_) strategyError_.reset(new py::error_already_set(e));
      throw;
    } catch (const std::exception& e) {
      if (!strategyError_) {
        PyErr_SetString(PyExc_RuntimeError, (std::string("error in a delivery to the strategy: ") + e.what()).c_str());
        strategyError_.reset(new py::error_already_set());
      }
      throw;
    }
  }

  // Raises when called in a process forked from the one that made the context.
  void usableHere() const {
    const pid_t here = getpid();
    if (here == pid_) return;
    throw std::runtime_error("engine was created in process " + std::to_string(pid_) +
                             " and cannot be used after fork() in process " + std::to_string(here) +
                             "; create a new Context in this process");
  }

  // The method is looked up at every call, so methods added or removed during a replay take
  // effect at the next delivery. A Python exception leaves as py::error_already_set.
  template <typename... Args>
  void callStrategy(Method method, Args... args) {
    py::gil_scoped_acquire gil;
    if (strategy_.is_none()) return;
    const py::object f = py::reinterpret_steal<py::object>(optionalAttr(strategy_.ptr(), methodName(method)));
    if (!f) return;
    const py::object self = selfObject();
    PyObject* argv[] = {nullptr, self.ptr(), args...};
    vectorcall(f.ptr(), argv + 1, 1 + sizeof...(Args));
  }

  // This context's Python object: the one run() holds, else looked up.
  py::object selfObject() {
    if (self_) return self_;
    return py::cast(this, py::return_value_policy::reference);
  }

  QNOMSApi* api_;
  py::object strategy_;
  py::object self_;  // set while run() runs
  std::unique_ptr<py::error_already_set> strategyError_;  // the exception that ended the replay
  qn::ChinaInstrParserInterface parser_;
  const pid_t pid_;  // the process that made the engine
  std::string createErrors_;  // the error lines logged while the engine was made
  bool initialized_ = false;  // Init() succeeded
};

namespace {

// What each argument of the context's calls takes, as its refusal says.
const char kConfigTakes[] = "the configuration file's path, a str";
const char kMessageTypeTakes[] = "a message type: an MType such as MSG_OMS_FILL_NEW, or an int from 0 to 4294967295";
const char kIntervalTakes[] = "the timer's period in milliseconds, an int from 1 to 4294967295";
const char kTimeTakes[] =
    "a datetime.datetime from 1970-01-01 00:00:00 to 2038-01-19 03:14:07 UTC (naive: local wall time)";
const char kTimerIdTakes[] = "a timer's id as SubscribeTimer returned it, an int from 0 to 4294967295";
const char kInstrTakes[] =
    "an instrument: an exchange code such as \"cu2402.SHFE\", an internal name such as \"FUT_SHFE_CU:202402\", or "
    "an instrument_t";
const char kInstrumentTakes[] = "an instrument_t, such as ExchIdToInstr(\"cu2402.SHFE\") gives";
const char kExchIdTakes[] = "an exchange code as a str, such as \"cu2402.SHFE\"";
const char kPriceTakes[] = "a price, a float (an int is taken too)";
const char kSizeTakes[] = "a whole number of lots, an int such as 1 (at most 2147483647)";
const char kDirTakes[] = "a dir_t, such as BUY or SELL (a plain int is no direction)";
const char kOrderIdTakes[] = "the order's own id, an int from 0 to 4294967295";
const char kTifTakes[] = "a tif_t, such as TIF_DAY or TIF_IMMEDIATE_OR_CANCEL (a plain int is none)";
const char kOflagsTakes[] =
    "order flags: an oflag_t such as FUTURES_OPEN, or an int from 0 to 4294967295 such as FUTURES_CLOSE";
const char kInvestorTakes[] = "the investor's name, a str";

std::string takeInstr(const std::string& text) { return text; }
qn::instrument_t takeInstr(const Arg<qn::instrument_t>& instr) {
  return instr.take("SendOrder", "instr", kInstrTakes);
}

// SendOrder with the instrument as text (Instr = std::string) or as anything else; each argument
// is converted in order, so the first one refused is the one named.
template <typename Instr>
int sendOrder(PyContext& self, const Instr& instr, const Arg<double>& px, const Arg<int>& size,
              const Arg<qn::dir_t>& dir, const Arg<unsigned>& orderid, const Arg<qn::tif_t>& tif,
              const Arg<unsigned>& oflags, const Arg<std::string>& investor) {
  const char* const call = "SendOrder";
  const auto instrument = takeInstr(instr);
  const double price = px.take(call, "px", kPriceTakes);
  const int lots = size.take(call, "size", kSizeTakes);
  const qn::dir_t direction = dir.take(call, "dir", kDirTakes);
  const unsigned id = orderid.take(call, "orderid", kOrderIdTakes);
  const qn::tif_t timeInForce = tif.take(call, "tif", kTifTakes);
  const unsigned flags = oflags.take(call, "oflags", kOflagsTakes);
  const std::string name = investor.take(call, "investor", kInvestorTakes);
  return self.SendOrder(instrument, price, lots, direction, id, timeInForce, flags, name);
}

}  // namespace

void set_backtestpy_module(py::module_& m) {
  py::enum_<QNOMSError>(m, "QNOMSError")
      .value("QNOMS_SUCC", QNOMS_SUCC)
      .value("QNOMS_ERR_UNKNOWN", QNOMS_ERR_UNKNOWN)
      .value("QNOMS_ERR_CONNECTION_FAIL", QNOMS_ERR_CONNECTION_FAIL)
      .value("QNOMS_ERR_UNSUPPORTED", QNOMS_ERR_UNSUPPORTED)
      .value("QNOMS_ERR_PARAM", QNOMS_ERR_PARAM)
      .value("QNOMS_ERR_NO_DATA", QNOMS_ERR_NO_DATA)
      .value("QNOMS_ERR_NOT_LOGIN", QNOMS_ERR_NOT_LOGIN)
      .export_values();

  m.def(
      "QNOMSGetErrorString",
      [](const Arg<uint32_t>& error) {
        return errorString(error.take("QNOMSGetErrorString", "error",
                                      "a result code, an int from 0 to 4294967295 such as QNOMS_ERR_PARAM"));
      },
      "Get the error string for a given QNOMSError code", py::arg("error"));

  py::enum_<qn::mtype_t>(m, "MType")
      .value("MSG_NONE", qn::MSG_NONE)
      .value("MSG_ALL", qn::MSG_ALL)
      .value("MSG_TIMEOUT", qn::MSG_TIMEOUT)
      .value("MSG_QN_SNAPSHOT_DATA", qn::MSG_QN_SNAPSHOT_DATA)
      .value("MSG_QN_SNAPSHOT_DATA_OLIST", qn::MSG_QN_SNAPSHOT_DATA_OLIST)
      .value("MSG_QN_MARKET_TBT", qn::MSG_QN_MARKET_TBT)
      .value("MSG_QN_TICK_TBT", qn::MSG_QN_TICK_TBT)
      .value("MSG_DATA_KLINE", qn::MSG_DATA_KLINE)
      .value("MSG_OMS_STATUS_CHANGE", qn::MSG_OMS_STATUS_CHANGE)
      .value("MSG_OMS_ORDER_NEW", qn::MSG_OMS_ORDER_NEW)
      .value("MSG_OMS_CANCEL", qn::MSG_OMS_CANCEL)
      .value("MSG_OMS_FILL_NEW", qn::MSG_OMS_FILL_NEW)
      .value("MSG_OMS_CANCEL_REJECT", qn::MSG_OMS_CANCEL_REJECT)
      .value("MAX_VALID_MTYPE", qn::MAX_VALID_MTYPE)
      .value("MAX_VALID_MTYPE_LEN", qn::MAX_VALID_MTYPE_LEN)
      .export_values();

  py::class_<GlobalState>(m, "GlobalState")
      .def(py::init<>())
      .def("__getattr__", [](const GlobalState* self, const std::string& name) { return stateOf(self).get(name); })
      .def("__setattr__", [](GlobalState* self, const std::string& name, py::object value) {
        stateOf(self).set(name, std::move(value));
      });
  m.attr("g") = py::cast(GlobalState(), py::return_value_policy::move);

  qn_basic_python(m);
  qn_messages_python_CStruct(m);
  qn_messages_python_Msg(m);

  py::class_<PyContext>(m, "Context")
      .def(py::init([](const Arg<std::string>& config, py::object strategy) {
        return new PyContext(config.take("Context", "config", kConfigTakes), std::move(strategy));
      }))
      .def("Init", &PyContext::Init)
      .def("run", &PyContext::run)
      .def(
          "SubscribeEvent",
          [](PyContext& self, const Arg<unsigned>& messageType) {
            return self.SubscribeEvent(messageType.take("SubscribeEvent", "messageType", kMessageTypeTakes));
          },
          py::arg("messageType"))
      .def(
          "UnSubscribeEvent",
          [](PyContext& self, const Arg<unsigned>& messageType) {
            self.UnSubscribeEvent(messageType.take("UnSubscribeEvent", "messageType", kMessageTypeTakes));
          },
          py::arg("messageType"))
      .def(
          "SubscribeTimer",
          [](PyContext& self, const Arg<unsigned>& interval, const Arg<qn::timeval_t>& startTime,
             const Arg<qn::timeval_t>& endTime) {
            const unsigned ms = interval.take("SubscribeTimer", "interval", kIntervalTakes);
            const qn::timeval_t start = startTime.take("SubscribeTimer", "startTime", kTimeTakes);
            const qn::timeval_t end = endTime.take("SubscribeTimer", "endTime", kTimeTakes);
            return self.SubscribeTimer(ms, start, end);
          },
          py::arg("interval"), py::arg("startTime") = qn::timeval_t::earliest,
          py::arg("endTime") = qn::timeval_t::latest)
      .def(
          "SubscribeSpecifiedTimer",
          [](PyContext& self, const Arg<qn::timeval_t>& specifiedTime) {
            return self.SubscribeSpecifiedTimer(
                specifiedTime.take("SubscribeSpecifiedTimer", "specifiedTime", kTimeTakes));
          },
          py::arg("specifiedTime"))
      .def(
          "UnSubscribeTimer",
          [](PyContext& self, const Arg<unsigned>& id) {
            self.UnSubscribeTimer(id.take("UnSubscribeTimer", "id", kTimerIdTakes));
          },
          py::arg("id"))
      .def("GetCurrentTime", &PyContext::GetCurrentTime)
      // A text instrument is the first overload, so a str is read as a code, as it always was.
      .def("SendOrder", &sendOrder<std::string>, py::arg("instr"), py::arg("px"), py::arg("size"), py::arg("dir"),
           py::arg("orderid"), py::arg("tif") = qn::TIF_DAY, py::arg("oflags") = qn::OFLAG_NONE,
           py::arg("investor") = std::string())
      .def("SendOrder", &sendOrder<Arg<qn::instrument_t>>, py::arg("instr"), py::arg("px"), py::arg("size"),
           py::arg("dir"), py::arg("orderid"), py::arg("tif") = qn::TIF_DAY, py::arg("oflags") = qn::OFLAG_NONE,
           py::arg("investor") = std::string())
      .def(
          "CancelOrder",
          [](PyContext& self, const Arg<unsigned>& orderid, const Arg<std::string>& investor) {
            const unsigned id = orderid.take("CancelOrder", "orderid", kOrderIdTakes);
            return self.CancelOrder(id, investor.take("CancelOrder", "investor", kInvestorTakes));
          },
          py::arg("orderid"), py::arg("investor") = std::string())
      .def(
          "InstrToExchStr",
          [](PyContext& self, const Arg<qn::instrument_t>& instr) {
            return self.InstrToExchStr(instr.take("InstrToExchStr", "instr", kInstrumentTakes));
          },
          py::arg("instr"))
      .def(
          "ExchIdToInstr",
          [](PyContext& self, const Arg<std::string>& exchIdStr) {
            return self.ExchIdToInstr(exchIdStr.take("ExchIdToInstr", "exchIdStr", kExchIdTakes));
          },
          py::arg("exchIdStr"));
}

}  // namespace python
}  // namespace backtest
}  // namespace qn

PYBIND11_MODULE(qnbacktestpy, m) {
  m.doc() = "Python bindings for KELVO backtest API";
  qn::backtest::python::set_backtestpy_module(m);
}
