// The enums, basic types and time conversion of the Python module, and the text-field
// accessors shared by the generated message classes.

#include "backtest/pybind11/qn_basic_python.h"

#include <datetime.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <type_traits>

#include "QNBasic/QNError.h"

namespace py = pybind11;

namespace qn {
namespace backtest {
namespace python {

namespace {

// The datetime C API table, imported on first use and kept for the life of the process.
PyDateTime_CAPI* datetimeApi() {
  // PyDateTimeAPI is a static that datetime.h declares for this translation unit, so one import
  // here serves every conversion in the file, including the caster at its end. A failed import
  // leaves it null with the Python error set, and error_already_set carries that error out.
  if (PyDateTimeAPI == nullptr) {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) throw py::error_already_set();
  }
  return PyDateTimeAPI;
}

// True when obj is an instance of the module's timeval_t class (the time conversion hides the
// class from pybind11's usual lookups, so it is found by its type record).
bool isTimevalObject(py::handle obj) {
  // get_type_info gives null while timeval_t is not yet registered, so the check answers false
  // instead of dereferencing it. PyObject_TypeCheck also accepts subclasses of the registered
  // class.
  const py::detail::type_info* info = py::detail::get_type_info(typeid(qn::timeval_t));
  return info != nullptr && PyObject_TypeCheck(obj.ptr(), info->type);
}

// Order, fill and cover flags are bit sets: a strategy writes
// OFLAG_SHFE_MANUAL_OPENCLOSE | OFLAG_SHFE_CLOSEPOSITION and tests flags & OFLAG_HEDGE. The
// operators take a flag or a plain integer on either side and give the plain integer, as
// FUTURES_CLOSE is one: SendOrder and the messages' flag fields take it. Any other operand
// (a negative number, a float, text) is not combined, and Python raises TypeError.
template <typename Flag>
void bitwiseOperators(py::enum_<Flag>& flags) {
  using Bits = typename std::underlying_type<Flag>::type;
  // Python calls __or__ when the flag is on the left, as in OFLAG_HEDGE | 4, and __ror__ when a
  // plain int on the left cannot handle it, as in 4 | OFLAG_HEDGE. In both, a is the flag and b
  // the other operand, and the result has the underlying integer type, not the flag type.
  // is_operator makes pybind11 answer NotImplemented on a failed conversion, so Python tries the
  // other side before raising TypeError.
  flags.def("__or__", [](Flag a, Bits b) { return Bits(Bits(a) | b); }, py::is_operator());
  flags.def("__ror__", [](Flag a, Bits b) { return Bits(b | Bits(a)); }, py::is_operator());
  flags.def("__and__", [](Flag a, Bits b) { return Bits(Bits(a) & b); }, py::is_operator());
  flags.def("__rand__", [](Flag a, Bits b) { return Bits(b & Bits(a)); }, py::is_operator());
  flags.def("__xor__", [](Flag a, Bits b) { return Bits(Bits(a) ^ b); }, py::is_operator());
  flags.def("__rxor__", [](Flag a, Bits b) { return Bits(b ^ Bits(a)); }, py::is_operator());
  // Gives the complement of the underlying integer, a value that is usually no member of the enum,
  // for masking as in flags & ~OFLAG_HEDGE.
  flags.def("__invert__", [](Flag a) { return Bits(~Bits(a)); });
}

}  // namespace

// Returns a new reference to a naive datetime.datetime for the time point in the process's local
// zone, and the caller owns that reference. Microseconds are split by floor into whole seconds and
// a remainder from 0 to 999999. For example, micros -1 gives nanos -1000 and usec -1, which
// becomes 999999; sec is then (-1000 - 999999000) / 1000000000 = -1, one microsecond before the
// epoch.
PyObject* tv2datetime(const qn::timeval_t& tv) {
  const int64_t micros = tv.to_microsec();
  const int64_t nanos = micros * 1000;
  int64_t usec = (nanos % 1000000000) / 1000;
  // C++ % keeps the sign of the dividend, so a time before the epoch gives a negative remainder.
  // It is moved into 0..999999 here, and the seconds below subtract it to round down.
  if (usec < 0) usec += 1000000;
  const time_t sec = static_cast<time_t>((nanos - usec * 1000) / 1000000000);
  PyDateTime_CAPI* api = datetimeApi();
  struct tm parts;
  // localtime_r applies the local zone and daylight saving, since the result carries no tzinfo. It
  // fails only for seconds the platform cannot represent, which become a cast_error.
  if (localtime_r(&sec, &parts) == nullptr) {
    throw py::cast_error("Unable to represent system_clock in local time");
  }
  // tm_year counts from 1900 and tm_mon from 0, hence the corrections. Py_None as the tzinfo makes
  // the datetime naive.
  PyObject* result = api->DateTime_FromDateAndTime(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                                                   parts.tm_hour, parts.tm_min, parts.tm_sec,
                                                   static_cast<int>(usec), Py_None, api->DateTimeType);
  if (result == nullptr) throw py::error_already_set();
  return result;
}

namespace {

// Days from 1970-01-01 to the proleptic Gregorian date (negative before it), exact for every
// year a datetime holds.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that the leap day is the last day of its year; January and
  // February count with the year before.
  y -= m <= 2;
  // Division rounds toward zero, which would put years -399..-1 in era 0, so negative years are
  // shifted first to get the floor. An era is a 400-year cycle of 146097 days.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from 1 March: months 3..12 become 0..9 and months 1..2 become 10..11.
  // (153*i+2)/5 gives each month's first day from the repeating 31/30-day pattern.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day number of 1970-01-01 in this count from 0000-03-01, so the epoch gives 0.
  // Worked for 1970-03-01: era 4, yoe 370, doy 0, doe 370*365 + 92 - 3 = 135139, and 4*146097 +
  // 135139 - 719468 = 59. That is the 31 days of January plus the 28 of February.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The datetime's utcoffset() in microseconds; false when it has none (naive, or a tzinfo that
// answers None, which Python itself takes for naive).
bool utcOffsetMicros(PyObject* dt, int64_t* out) {
  // hastzinfo is false for a naive datetime, which skips the method call entirely.
  if (!reinterpret_cast<PyDateTime_DateTime*>(dt)->hastzinfo) return false;
  // PyObject_CallMethod returns a new reference, which the object takes over, or null with the
  // Python error set.
  py::object offset = py::reinterpret_steal<py::object>(PyObject_CallMethod(dt, "utcoffset", nullptr));
  if (!offset) throw py::error_already_set();
  if (offset.is_none()) return false;
  // A tzinfo may return any object, so anything but a timedelta is refused before the delta macros
  // read it. A timedelta keeps days signed but seconds in 0..86399 and microseconds in 0..999999.
  // UTC-5 is therefore days -1 and seconds 68400, which gives (-86400 + 68400) * 1000000 =
  // -18000000000.
  if (!PyDelta_Check(offset.ptr())) throw py::type_error("utcoffset() of the datetime is not a timedelta");
  *out = (int64_t(PyDateTime_DELTA_GET_DAYS(offset.ptr())) * 86400 + PyDateTime_DELTA_GET_SECONDS(offset.ptr())) *
             1000000 +
         PyDateTime_DELTA_GET_MICROSECONDS(offset.ptr());
  return true;
}

}  // namespace

// None gives def, and anything that is not a datetime.datetime or a subclass of it raises
// TypeError, a datetime.date included. An aware datetime is converted exactly, without the local
// zone. A naive one goes through mktime in local time. Both paths give whole seconds plus
// microseconds, with the seconds limited to the signed 32-bit range.
qn::timeval_t datetime2tv(const py::object& obj, const qn::timeval_t& def) {
  if (obj.is_none()) return def;
  PyDateTime_CAPI* api = datetimeApi();
  const int isDatetime = PyObject_IsInstance(obj.ptr(), reinterpret_cast<PyObject*>(api->DateTimeType));
  // PyObject_IsInstance answers -1, with the Python error set, when the check itself fails.
  if (isDatetime < 0) throw py::error_already_set();
  if (isDatetime == 0) throw py::type_error("Expected datetime.datetime object for time conversion.");
  PyObject* dt = obj.ptr();
  const int usec = PyDateTime_DATE_GET_MICROSECOND(dt);
  int64_t t;
  int64_t offset = 0;
  // offset stays 0 and is not used when the datetime is naive.
  if (utcOffsetMicros(dt, &offset)) {
    // An aware datetime names one instant: its fields as if UTC, less its offset, all in
    // integer microseconds (no double on the way, no local time involved).
    const int64_t fields = (daysFromCivil(PyDateTime_GET_YEAR(dt), PyDateTime_GET_MONTH(dt), PyDateTime_GET_DAY(dt)) *
                                86400 +
                            PyDateTime_DATE_GET_HOUR(dt) * 3600 + PyDateTime_DATE_GET_MINUTE(dt) * 60 +
                            PyDateTime_DATE_GET_SECOND(dt)) *
                               1000000 +
                           usec;
    // Subtracting the offset maps wall time to UTC. For example, 12:00 at +08:00 has fields for
    // 12:00, and less 8 hours gives 04:00 UTC.
    const int64_t micros = fields - offset;
    // Floor division keeps rest in 0..999999. For example, micros -1 gives t = -((1 + 999999) /
    // 1000000) = -1 and rest = -1 + 1000000 = 999999.
    t = micros >= 0 ? micros / 1000000 : -((-micros + 999999) / 1000000);
    const int64_t rest = micros - t * 1000000;
    // Both bounds are checked before the cast to int, which would otherwise wrap the seconds of a
    // year such as 2100 into a negative count.
    if (t < INT32_MIN) QN_RUNTIME_ERROR("Negative seconds not allowed: " << t);
    if (t > INT32_MAX) QN_RUNTIME_ERROR("seconds beyond the 32-bit range not allowed: " << t);
    return qn::timeval_t(static_cast<int>(t), static_cast<int>(rest));
  }
  // A naive datetime is local wall time; its fold is left to mktime as it always was.
  struct tm parts;
  // Zeroing leaves no leftover values in the fields that mktime does not read or that it
  // recomputes, such as tm_wday and tm_yday.
  std::memset(&parts, 0, sizeof(parts));
  parts.tm_sec = PyDateTime_DATE_GET_SECOND(dt);
  parts.tm_min = PyDateTime_DATE_GET_MINUTE(dt);
  parts.tm_hour = PyDateTime_DATE_GET_HOUR(dt);
  parts.tm_mday = PyDateTime_GET_DAY(dt);
  parts.tm_mon = PyDateTime_GET_MONTH(dt) - 1;
  parts.tm_year = PyDateTime_GET_YEAR(dt) - 1900;
  // -1 lets mktime decide whether daylight saving applies at that wall time, instead of forcing
  // either answer.
  parts.tm_isdst = -1;
  // std::mktime reads the process's local zone and normalizes the fields it is given.
  t = static_cast<int64_t>(std::mktime(&parts));
  // Only times that fit the signed 32-bit seconds field go on; a time before the epoch is
  // refused by the time point itself ("Negative seconds not allowed").
  if (t < INT32_MIN) QN_RUNTIME_ERROR("Negative seconds not allowed: " << t);
  if (t > INT32_MAX) QN_RUNTIME_ERROR("seconds beyond the 32-bit range not allowed: " << t);
  // Whole seconds and microseconds as integers: the time point is exactly the datetime's, with
  // no nanoseconds (a double of seconds would lose a microsecond on about half the values).
  return qn::timeval_t(static_cast<int>(t), usec);
}

// Copies the value out of a real timeval_t object and returns false, without raising, for anything
// else, so callers can fall back to other conversions. convert=false keeps the caster from trying
// implicit conversions.
bool timevalInstance(py::handle obj, qn::timeval_t* out) {
  py::detail::type_caster_generic caster(typeid(qn::timeval_t));
  if (!isTimevalObject(obj) || !caster.load(obj, false) || caster.value == nullptr) {
    return false;
  }
  *out = *static_cast<qn::timeval_t*>(caster.value);
  return true;
}

// Always throws. The message gives the call, the name, the repr, "refused", the reason if one is
// given, and what the argument takes. For example: "timeval_t: sec 'x' refused: sec takes an int
// from 0 to 2147483647". kValue raises ValueError, kRange raises a std::runtime_error that
// pybind11 turns into RuntimeError, and any other kind raises TypeError.
void refuseArgument(const char* call, const char* name, py::handle value, const std::string& takes,
                    const char* reason, Refusal kind) {
  // The value as Python shows it, cut to a line's worth.
  std::string shown;
  try {
    py::str text = py::repr(value);
    // A repr longer than 60 characters keeps its first 57 plus three dots, so the shown value is
    // never longer than 60 characters.
    if (py::len(text) > 60) text = py::str(text[py::slice(0, 57, 1)]) + py::str("...");
    shown = text.cast<std::string>();
  } catch (const py::error_already_set&) {
    // A repr that raises is replaced by the type's name, so building the refusal does not itself
    // fail.
    shown = std::string("(a ") + Py_TYPE(value.ptr())->tp_name + " whose repr() fails)";
  }
  std::string line = std::string(call) + ": " + name + " " + shown + " refused";
  if (reason != nullptr) {
    // The reason without the "[file:line] " of the statement that raised it.
    const char* text = reason;
    // For example, "[f.cpp:12] too big" becomes "too big". A reason without "] " is kept whole.
    if (text[0] == '[') {
      const char* close = std::strstr(text, "] ");
      if (close != nullptr) text = close + 2;
    }
    line += std::string(": ") + text;
  }
  line += std::string(": ") + name + " takes " + takes;
  if (kind == Refusal::kValue) throw py::value_error(line);
  if (kind == Refusal::kRange) throw std::runtime_error(line);
  throw py::type_error(line);
}

// Builds text naming a registered type, for use in refusals. The article is "an" when the name
// starts with a lowercase vowel, as in "an instrument_t", and "a" otherwise. For an enum it adds
// one member and the note about ints, as in "a MktDest such as MKT_CME (a plain int is none)". A
// type that is not registered gives a generic phrase.
std::string registeredText(const std::type_info& type, bool isEnum) {
  const py::detail::type_info* info = py::detail::get_type_info(type);
  if (info == nullptr) return "a value of its own type";
  std::string name = info->type->tp_name;
  // Without a dot, rfind gives npos, and npos + 1 wraps to 0, so the whole name stays.
  name = name.substr(name.rfind('.') + 1);  // without the module
  std::string text = (std::strchr("aeiou", name[0]) != nullptr ? "an " : "a ") + name;
  if (!isEnum) return text;
  // A failure to read __members__ leaves the text without an example, rather than raising while a
  // refusal is being built.
  try {
    // The first member that names a value rather than the lack of one (MKT_UNKNOWN, DIR_INVALID).
    const py::dict members = py::handle(reinterpret_cast<PyObject*>(info->type)).attr("__members__");
    std::string example;
    // Members are read in the dict's order. The first name is kept as a fallback, so an enum whose
    // members all contain UNKNOWN or INVALID still shows one.
    for (const auto& member : members) {
      const std::string memberName = py::str(member.first).cast<std::string>();
      if (example.empty()) example = memberName;
      if (memberName.find("UNKNOWN") == std::string::npos && memberName.find("INVALID") == std::string::npos) {
        example = memberName;
        break;
      }
    }
    if (!example.empty()) text += " such as " + example;
  } catch (const py::error_already_set&) {
  }
  return text + " (a plain int is none)";
}

// Reads a fixed-size char field up to its first NUL or its n-th byte, whichever comes first, so a
// field filled to the end needs no terminator. Bytes that are not valid UTF-8, such as a
// multi-byte character cut at the field's end, raise UnicodeDecodeError.
py::str text_get(const char* field, std::size_t n) {
  std::size_t len = 0;
  while (len < n && field[len] != '\0') ++len;
  PyObject* s = PyUnicode_DecodeUTF8(field, static_cast<Py_ssize_t>(len), "strict");
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

// Writes a str, bytes or bytearray into a field of n bytes, keeping at most the first n bytes.
// With n = 8: "abc" writes a, b, c and a NUL at index 3; "abcdefghij" fills all 8 bytes with no
// NUL; b"a\0b" writes a and then NULs up to index 3. Bytes after the terminator keep what they
// held.
void text_set(char* field, std::size_t n, py::handle value, const char* owner, const char* name) {
  const char* bytes = nullptr;
  Py_ssize_t len = 0;
  if (PyUnicode_Check(value.ptr())) {
    // The UTF-8 buffer belongs to the str and lives as long as the str does, which covers this
    // call.
    bytes = PyUnicode_AsUTF8AndSize(value.ptr(), &len);
    if (bytes == nullptr) PyErr_Clear();  // not encodable as UTF-8: refused below
  } else if (PyBytes_Check(value.ptr())) {
    bytes = PyBytes_AS_STRING(value.ptr());
    len = PyBytes_GET_SIZE(value.ptr());
  } else if (PyByteArray_Check(value.ptr())) {
    bytes = PyByteArray_AS_STRING(value.ptr());
    len = PyByteArray_GET_SIZE(value.ptr());
  }
  if (bytes == nullptr) {
    refuseArgument(owner, name, value,
                   "text: a str (as UTF-8), bytes or bytearray, of which the first " + std::to_string(n) +
                       " bytes are kept");
  }
  const std::size_t l = static_cast<std::size_t>(len);
  const std::size_t copy = l < n ? l : n;
  std::size_t i = 0;
  // Copying stops at an embedded NUL, and the rest of the copied range is zeroed, so readers that
  // stop at the first NUL see the same text.
  for (; i < copy && bytes[i] != '\0'; ++i) field[i] = bytes[i];
  for (; i < copy; ++i) field[i] = '\0';
  // When the text is shorter than the field, a terminator follows it. At n bytes or more there is
  // no room for one.
  if (l < n) field[l] = '\0';
}

// Turns the text written by an operator<< into a Python str. Text that is not valid UTF-8 raises
// UnicodeDecodeError instead of giving a str with replaced characters.
py::str dump_text(const std::string& text) {
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

// Each export_values also puts the members at module level, so MKT_SHFE and MktDest.MKT_SHFE name
// the same object.
void qn_basic_enum(py::module_& m) {
  py::enum_<qn::mktdest_t>(m, "MktDest")
      .value("MKT_UNKNOWN", qn::MKT_UNKNOWN)
      .value("MKT_CME", qn::MKT_CME)
      .value("MKT_NYMEX", qn::MKT_NYMEX)
      .value("MKT_SHFE", qn::MKT_SHFE)
      .value("MKT_CZCE", qn::MKT_CZCE)
      .value("MKT_DCE", qn::MKT_DCE)
      .value("MKT_CTS", qn::MKT_CTS)
      .value("MKT_CFFEX", qn::MKT_CFFEX)
      .value("MKT_KRX", qn::MKT_KRX)
      .value("MKT_SHSE", qn::MKT_SHSE)
      .value("MKT_SZSE", qn::MKT_SZSE)
      .value("MKT_INE", qn::MKT_INE)
      .value("MKT_GFEX", qn::MKT_GFEX)
      .value("MKT_HKEX", qn::MKT_HKEX)
      .value("MKT_GB", qn::MKT_GB)
      .value("MKT_MAX", qn::MKT_MAX)
      .export_values();
  // The second name is bound to the same class object, so isinstance works with either name.
  m.attr("mktdest_t") = m.attr("MktDest");

  py::enum_<qn::product_t>(m, "product_t")
      .value("PROD_STOCK", qn::PROD_STOCK)
      .value("PROD_FUTURE", qn::PROD_FUTURE)
      .value("PROD_OPTION", qn::PROD_OPTION)
      .value("PROD_SWAP", qn::PROD_SWAP)
      .value("PROD_SPREAD", qn::PROD_SPREAD)
      .value("PROD_STRATEGY", qn::PROD_STRATEGY)
      .value("PROD_BOND", qn::PROD_BOND)
      .value("PROD_WARRANT", qn::PROD_WARRANT)
      .value("PROD_ACRINDEX", qn::PROD_ACRINDEX)
      .value("PROD_UNKNOWN", qn::PROD_UNKNOWN)
      .value("PROD_INDEX", qn::PROD_INDEX)
      .value("PROD_EURO_OPTION", qn::PROD_EURO_OPTION)
      .value("PROD_CASH", qn::PROD_CASH)
      .value("PROD_FX", qn::PROD_FX)
      .value("PROD_FORWARD", qn::PROD_FORWARD)
      .value("PROD_SYM_ONLY", qn::PROD_SYM_ONLY)
      .value("PROD_SYM_EXP_ONLY", qn::PROD_SYM_EXP_ONLY)
      .export_values();

  py::enum_<qn::side_t>(m, "side_t")
      .value("BID", qn::BID)
      .value("ASK", qn::ASK)
      .value("SIDE_INVALID", qn::SIDE_INVALID)
      .value("SIDE_BOTH", qn::SIDE_BOTH)
      .export_values();

  py::enum_<qn::dir_t>(m, "dir_t")
      .value("BUY", qn::BUY)
      .value("SELL", qn::SELL)
      .value("ETFPUR", qn::ETFPUR)
      .value("ETFRED", qn::ETFRED)
      .value("SHORT", qn::SHORT)
      .value("DIR_INVALID", qn::DIR_INVALID)
      .value("IPO", qn::IPO)
      .value("REVERSEREPUR", qn::REVERSEREPUR)
      .value("OEFUNDPUR", qn::OEFUNDPUR)
      .value("OEFUNDRED", qn::OEFUNDRED)
      .value("RATIONAL", qn::RATIONAL)
      .value("BORROW", qn::BORROW)
      .value("LEND", qn::LEND)
      .export_values();

  py::enum_<qn::tif_t>(m, "tif_t")
      .value("TIF_DAY", qn::TIF_DAY)
      .value("TIF_IMMEDIATE_OR_CANCEL", qn::TIF_IMMEDIATE_OR_CANCEL)
      .value("TIF_DO_NOT_SEND", qn::TIF_DO_NOT_SEND)
      .export_values();

  py::enum_<qn::oflag_t> oflag(m, "oflag_t");
  oflag.value("OFLAG_NONE", qn::OFLAG_NONE)
      .value("OFLAG_SHFE_MANUAL_OPENCLOSE", qn::OFLAG_SHFE_MANUAL_OPENCLOSE)
      .value("OFLAG_SHFE_CLOSEPOSITION", qn::OFLAG_SHFE_CLOSEPOSITION)
      .value("OFLAG_SHFE_CLOSEPOSITIONTODAY", qn::OFLAG_SHFE_CLOSEPOSITIONTODAY)
      .value("OFLAG_HEDGE", qn::OFLAG_HEDGE)
      .export_values();
  bitwiseOperators(oflag);
  // The single flag stays an oflag_t member. The combinations are no members of the enum, so they
  // are plain ints with the value that the | operator gives: FUTURES_CLOSE equals
  // OFLAG_SHFE_MANUAL_OPENCLOSE | OFLAG_SHFE_CLOSEPOSITION.
  m.attr("FUTURES_OPEN") = py::cast(qn::OFLAG_SHFE_MANUAL_OPENCLOSE, py::return_value_policy::copy);
  m.attr("FUTURES_CLOSE") = py::int_(qn::OFLAG_SHFE_MANUAL_OPENCLOSE | qn::OFLAG_SHFE_CLOSEPOSITION);
  m.attr("FUTURES_CLOSE_TODAY") = py::int_(qn::OFLAG_SHFE_MANUAL_OPENCLOSE | qn::OFLAG_SHFE_CLOSEPOSITION |
                                           qn::OFLAG_SHFE_CLOSEPOSITIONTODAY);
  m.attr("STOCK_OPEN_CLOSE") = py::cast(qn::OFLAG_NONE, py::return_value_policy::copy);

  py::enum_<qn::fillflag_t> fillflag(m, "fillflag_t");
  fillflag.value("FILLFLAG_NONE", qn::FILLFLAG_NONE)
      .value("FILLFLAG_SHFE_CLOSE", qn::FILLFLAG_SHFE_CLOSE)
      .value("FILLFLAG_SHFE_CLOSETODAY", qn::FILLFLAG_SHFE_CLOSETODAY)
      .export_values();
  bitwiseOperators(fillflag);

  py::enum_<qn::cflag_t> cflag(m, "cflag_t");
  cflag.value("CFLAG_NONE", qn::CFLAG_NONE).value("CFLAG_COVER", qn::CFLAG_COVER).export_values();
  bitwiseOperators(cflag);

  py::enum_<qn::ostatus_t>(m, "ostatus_t")
      .value("STAT_NEW", qn::STAT_NEW)
      .value("STAT_TRANSIT", qn::STAT_TRANSIT)
      .value("STAT_OPEN", qn::STAT_OPEN)
      .value("STAT_CXLSENT_LEGACY", qn::STAT_CXLSENT_LEGACY)
      .value("STAT_DONE", qn::STAT_DONE)
      .value("STAT_NUM", qn::STAT_NUM)
      .export_values();

  py::enum_<qn::cxlstatus_t>(m, "cxlstatus_t")
      .value("CXLSTATUS_NONE", qn::CXLSTATUS_NONE)
      .value("CXLSTATUS_PENDING", qn::CXLSTATUS_PENDING)
      .value("CXLSTATUS_TRANSIT", qn::CXLSTATUS_TRANSIT)
      .value("CXLSTATUS_CONFIRMED", qn::CXLSTATUS_CONFIRMED)
      .value("CXLSTATUS_REJECT", qn::CXLSTATUS_REJECT)
      .value("CXLSTATUS_NUM", qn::CXLSTATUS_NUM)
      .export_values();

  py::enum_<qn::mktstatus_t>(m, "mktstatus_t")
      .value("MKT_STATUS_BEFORE_TRADING", qn::MKT_STATUS_BEFORE_TRADING)
      .value("MKT_STATUS_NO_TRADING", qn::MKT_STATUS_NO_TRADING)
      .value("MKT_STATUS_CONTINUOUS", qn::MKT_STATUS_CONTINUOUS)
      .value("MKT_STATUS_AUCTIONORDERING", qn::MKT_STATUS_AUCTIONORDERING)
      .value("MKT_STATUS_AUCTIONBALANCE", qn::MKT_STATUS_AUCTIONBALANCE)
      .value("MKT_STATUS_AUCTIONMATCH", qn::MKT_STATUS_AUCTIONMATCH)
      .value("MKT_STATUS_CLOSED", qn::MKT_STATUS_CLOSED)
      .value("MKT_STATUS_NUM", qn::MKT_STATUS_NUM)
      .export_values();

  py::enum_<qn::oreason_t>(m, "oreason_t")
      .value("R_NONE", qn::R_NONE)
      .value("R_FILL", qn::R_FILL)
      .value("R_CANCEL", qn::R_CANCEL)
      .value("R_REJECT", qn::R_REJECT)
      .value("R_MARGIN_REJECT", qn::R_MARGIN_REJECT)
      .value("R_PARTIAL_REJECT", qn::R_PARTIAL_REJECT)
      .value("R_TS_REJECT", qn::R_TS_REJECT)
      .value("R_REJECT_BY_MARKET_FLAG", qn::R_REJECT_BY_MARKET_FLAG)
      .value("R_REJECT_TODAY_POSITION_OFFSET", qn::R_REJECT_TODAY_POSITION_OFFSET)
      .value("R_REJECT_POSITION_OFFSET", qn::R_REJECT_POSITION_OFFSET)
      .value("R_REJECT_MKT_NOT_TRADING", qn::R_REJECT_MKT_NOT_TRADING)
      .value("R_REJECT_CONFIRM_SETTLEMENT", qn::R_REJECT_CONFIRM_SETTLEMENT)
      .value("R_REJECT_PRICE_LIMITS", qn::R_REJECT_PRICE_LIMITS)
      .value("R_REJECT_NOT_ENOUGH_CAPITAL", qn::R_REJECT_NOT_ENOUGH_CAPITAL)
      .value("R_REJECT_MSG_RATE_EXCEEDED", qn::R_REJECT_MSG_RATE_EXCEEDED)
      .value("R_REJECT_NO_OPEN_LIMIT", qn::R_REJECT_NO_OPEN_LIMIT)
      .value("R_AUCTION_CLOSED_REJECT", qn::R_AUCTION_CLOSED_REJECT)
      .value("R_MODIFY_REJECT", qn::R_MODIFY_REJECT)
      .value("R_INVALID_SALE_MARKING", qn::R_INVALID_SALE_MARKING)
      .value("R_REJECT_NOT_LOGGED_IN", qn::R_REJECT_NOT_LOGGED_IN)
      .value("R_TS_MODIFY_UNFOUND", qn::R_TS_MODIFY_UNFOUND)
      .export_values();

  py::enum_<qn::oid_type_t>(m, "oid_type_t")
      .value("OID_TYPE_CLIENT", qn::OID_TYPE_CLIENT)
      .value("OID_TYPE_SYSTEM", qn::OID_TYPE_SYSTEM)
      .value("OID_TYPE_UNKNOWN", qn::OID_TYPE_UNKNOWN)
      .export_values();

  py::enum_<qn::privilege_t>(m, "privilege_t")
      .value("PRIVILEGE_NONE", qn::PRIVILEGE_NONE)
      .value("PRIVILEGE_TRADER", qn::PRIVILEGE_TRADER)
      .value("PRIVILEGE_ADMIN", qn::PRIVILEGE_ADMIN)
      .export_values();

  py::enum_<qn::liquidity_t>(m, "liquidity_t")
      .value("LIQ_UNKNOWN", qn::LIQ_UNKNOWN)
      .value("LIQ_ADDED", qn::LIQ_ADDED)
      .value("LIQ_NEUTRAL", qn::LIQ_NEUTRAL)
      .value("LIQ_REMOVED", qn::LIQ_REMOVED)
      .value("LIQ_ROUTED", qn::LIQ_ROUTED)
      .export_values();
}

namespace {

// The instance behind self when self is an object of the module's timeval_t class.
qn::timeval_t& timevalSelf(py::handle self) {
  // Returns a reference into the instance held by the Python object, so a setter changes it in
  // place. A datetime or any other object raises TypeError, as there is no held instance to
  // change.
  py::detail::type_caster_generic caster(typeid(qn::timeval_t));
  if (!isTimevalObject(self) || !caster.load(self, false) || caster.value == nullptr) {
    throw py::type_error("expected a timeval_t instance");
  }
  return *static_cast<qn::timeval_t*>(caster.value);
}

// A setter's unsigned 32-bit value as the int the time point's setters take: one beyond the int
// range would turn negative (seconds before the epoch, or a time moved backwards), so it raises.
int timevalField(const char* name, const Arg<uint32_t>& value) {
  const uint32_t v = value.take("timeval_t", name, "an int from 0 to 2147483647");
  // For example, 3000000000 fits a uint32_t but raises ValueError here instead of becoming a
  // negative int.
  if (v > static_cast<uint32_t>(INT32_MAX)) {
    throw py::value_error(std::string("timeval_t.") + name + " = " + std::to_string(v) +
                          " is out of range: give a value from 0 to 2147483647");
  }
  return static_cast<int>(v);
}

// A part of a time point given to its constructor.
int timevalPart(const Arg<int>& value, const char* name) {
  return value.take("timeval_t", name, "an int from 0 to 2147483647");
}

// Getters accept a timeval_t instance or, through the time conversion, a datetime.datetime.
qn::timeval_t timevalValue(py::handle self) {
  // Any object that is not a timeval_t goes to datetime2tv, which raises TypeError unless the
  // object is a datetime.
  qn::timeval_t tv;
  if (timevalInstance(self, &tv)) return tv;
  return datetime2tv(py::reinterpret_borrow<py::object>(self), qn::timeval_t());
}

void registerMessageHeader(py::module_& m) {
  // Each header field gets a property through readwrite. __str__ and __repr__ give the same text,
  // from the header's operator<<.
  py::class_<qn::message_hdr_t> c(m, "message_hdr_t");
  readwrite(c, "symbol", &qn::message_hdr_t::symbol);
  readwrite(c, "mtype", &qn::message_hdr_t::mtype);
  readwrite(c, "time_sent", &qn::message_hdr_t::time_sent);
  readwrite(c, "size", &qn::message_hdr_t::size);
  readwrite(c, "seq", &qn::message_hdr_t::seq);
  c.def("__str__",
           [](const qn::message_hdr_t& h) {
             std::ostringstream os;
             os << h;
             return dump_text(os.str());
           })
      .def("__repr__", [](const qn::message_hdr_t& h) {
        std::ostringstream os;
        os << h;
        return dump_text(os.str());
      });
}

void registerTimeval(py::module_& m) {
  // The overloads are picked by the number of arguments: 0 to 3 ints for sec, usec and nsec. With
  // no arguments the time point is 0.
  py::class_<qn::timeval_t>(m, "timeval_t")
      .def(py::init([]() { return qn::timeval_t(0); }))
      .def(py::init([](const Arg<int>& sec) { return qn::timeval_t(timevalPart(sec, "sec")); }))
      .def(py::init([](const Arg<int>& sec, const Arg<int>& usec) {
        // Named locals fix the order of conversion. Function arguments are evaluated in an
        // unspecified order, so without them a bad usec could be reported before a bad sec.
        const int s = timevalPart(sec, "sec");
        return qn::timeval_t(s, timevalPart(usec, "usec"));
      }))
      .def(py::init([](const Arg<int>& sec, const Arg<int>& usec, const Arg<int>& nsec) {
        const int s = timevalPart(sec, "sec");
        const int u = timevalPart(usec, "usec");
        return qn::timeval_t(s, u, timevalPart(nsec, "nsec"));
      }))
      .def_static("now", []() { return qn::timeval_t::now(); })
      .def_static("system_now", []() { return qn::timeval_t::system_now(); })
      .def_static("from_double",
                  [](const Arg<double>& seconds) {
                    return qn::timeval_t::from_double(
                        seconds.take("timeval_t.from_double", "seconds", "seconds since the epoch, a float"));
                  })
      .def_property_readonly_static("earliest", [](py::object) { return qn::timeval_t::earliest; })
      .def_property_readonly_static("latest", [](py::object) { return qn::timeval_t::latest; })
      .def_property(
          "sec", [](py::handle self) { return static_cast<int>(timevalValue(self).sec); },
          [](py::handle self, const Arg<uint32_t>& v) { timevalSelf(self).set_sec(timevalField("sec", v)); })
      .def_property(
          "usec", [](py::handle self) { return static_cast<unsigned>(timevalValue(self).usec); },
          [](py::handle self, const Arg<uint32_t>& v) { timevalSelf(self).set_usec(timevalField("usec", v)); })
      .def_property(
          "nsec", [](py::handle self) { return static_cast<unsigned>(timevalValue(self).nsec); },
          [](py::handle self, const Arg<uint32_t>& v) { timevalSelf(self).set_nsec(timevalField("nsec", v)); })
      .def("__str__", [](py::handle self) { return timevalValue(self).toString(); })
      .def("__repr__", [](py::handle self) { return timevalValue(self).toString(); });
}

// An instrument made from its parts, converted in order; a part left out (null) is the
// default: exp 0, strike 0, right RT_NONE, currency CNY.
qn::instrument_t makeInstrument(const Arg<unsigned>& sym, const Arg<qn::mktdest_t>& mkt, const Arg<qn::product_t>& prod,
                                const Arg<int>* exp = nullptr, const Arg<float>* strike = nullptr,
                                const Arg<qn::right_t>* right = nullptr, const Arg<qn::currency_t>* currency = nullptr) {
  const char* const call = "instrument_t";
  // Each part is taken in its own statement, so the first bad argument in the order sym, mkt,
  // prod, exp, strike, right, currency is the one that is refused.
  const unsigned s = sym.take(call, "sym", "the symbol's id, an int from 0 to 4294967295");
  const qn::mktdest_t k = mkt.takeOr(call, "mkt", &ValueText<qn::mktdest_t>::text);
  const qn::product_t p = prod.takeOr(call, "prod", &ValueText<qn::product_t>::text);
  const int e = exp != nullptr ? exp->take(call, "exp", "the expiry as an int such as 202402 (0 for none)") : 0;
  const float x = strike != nullptr ? strike->take(call, "strike", "the strike price, a float") : 0.0f;
  const qn::right_t r = right != nullptr ? right->takeOr(call, "right", &ValueText<qn::right_t>::text) : qn::RT_NONE;
  const qn::currency_t c =
      currency != nullptr ? currency->takeOr(call, "currency", &ValueText<qn::currency_t>::text) : qn::CNY;
  return qn::instrument_t(s, k, p, e, x, r, c);
}

void registerInstrument(py::module_& m) {
  using qn::instrument_t;
  using Sym = const Arg<unsigned>&;
  using Mkt = const Arg<qn::mktdest_t>&;
  using Prod = const Arg<qn::product_t>&;
  using Exp = const Arg<int>&;
  using Strike = const Arg<float>&;
  using Right = const Arg<qn::right_t>&;
  using Currency = const Arg<qn::currency_t>&;
  py::class_<instrument_t> c(m, "instrument_t");
  // The overloads take the first 3 parts up to all 7. Each one passes the addresses of its own
  // arguments, which live for the call, and leaves the rest null so that makeInstrument uses their
  // defaults. py::init<>() gives a default-constructed instrument.
  c.def(py::init<>())
      .def(py::init([](Sym sym, Mkt mkt, Prod prod) { return makeInstrument(sym, mkt, prod); }))
      .def(py::init([](Sym sym, Mkt mkt, Prod prod, Exp exp) { return makeInstrument(sym, mkt, prod, &exp); }))
      .def(py::init([](Sym sym, Mkt mkt, Prod prod, Exp exp, Strike strike) {
        return makeInstrument(sym, mkt, prod, &exp, &strike);
      }))
      .def(py::init([](Sym sym, Mkt mkt, Prod prod, Exp exp, Strike strike, Right right) {
        return makeInstrument(sym, mkt, prod, &exp, &strike, &right);
      }))
      .def(py::init([](Sym sym, Mkt mkt, Prod prod, Exp exp, Strike strike, Right right, Currency currency) {
        return makeInstrument(sym, mkt, prod, &exp, &strike, &right, &currency);
      }));
  readwrite(c, "sym", &instrument_t::sym);
  readwrite(c, "mkt", &instrument_t::mkt);
  readwrite(c, "prod", &instrument_t::prod);
  readwrite(c, "exp", &instrument_t::exp);
  readwrite(c, "strike", &instrument_t::strike);
  readwrite(c, "right", &instrument_t::right);
  readwrite(c, "currency", &instrument_t::currency);
  // The comparisons take an instrument_t on both sides and use the C++ operators; __str__ and
  // __repr__ both use toString.
  c.def("is_valid", &instrument_t::is_valid)
      .def_static("fromString",
                  [](const Arg<std::string>& text) {
                    return instrument_t::fromString(text.take(
                        "instrument_t.fromString", "text", "an internal name as a str, such as \"FUT_SHFE_CU:202402\""));
                  })
      .def_static("unknown", []() { return instrument_t::unknown(); })
      .def("__str__", [](const instrument_t& k) { return k.toString(); })
      .def("__repr__", [](const instrument_t& k) { return k.toString(); })
      .def("__lt__", [](const instrument_t& a, const instrument_t& b) { return a < b; })
      .def("__eq__", [](const instrument_t& a, const instrument_t& b) { return a == b; })
      .def("__ne__", [](const instrument_t& a, const instrument_t& b) { return a != b; });
}

}  // namespace

// Registers the enums first, then the functions, then the header, time point and instrument
// classes.
void qn_basic_python(py::module_& m) {
  qn_basic_enum(m);
  // A module that did not register the message-type enum itself still gets one to name the
  // type of headers and of mtype2str.
  if (!py::hasattr(m, "MType")) {
    // The enum has no members but is a registered type, so mtype_t values can be passed and
    // returned, and MType(n) builds one from an int, as the hint in mtype2str's refusal says.
    py::enum_<qn::mtype_t>(m, "MType");
    m.attr("mtype_t") = m.attr("MType");
  }
  m.def("mtype2str", [](const Arg<qn::mtype_t>& type) {
    // The C string from mtype2str is copied into a std::string, which pybind11 returns as a Python
    // str.
    return std::string(qn::mtype2str(type.take(
        "mtype2str", "type", "an MType such as MSG_OMS_FILL_NEW (a plain int is none; MType(65539) makes one)")));
  });
  m.def("str2mktdest", [](const Arg<std::string>& text) {
    return qn::str2mktdest(text.take("str2mktdest", "text", "a market's name as a str, such as \"MKT_SHFE\""));
  });
  registerMessageHeader(m);
  registerTimeval(m);
  registerInstrument(m);
}

}  // namespace python
}  // namespace backtest
}  // namespace qn

namespace pybind11 {
namespace detail {

// Answers false for anything that is not a datetime, so pybind11 can go on to other conversions. A
// datetime is converted, and any error in that raises. The timeval_t(0) default is never used
// here, since an object that passed the datetime check is not None.
bool type_caster<qn::timeval_t>::loadDatetime(handle src) {
  PyDateTime_CAPI* api = qn::backtest::python::datetimeApi();
  const int isDatetime = PyObject_IsInstance(src.ptr(), reinterpret_cast<PyObject*>(api->DateTimeType));
  if (isDatetime < 0) throw error_already_set();
  if (isDatetime == 0) return false;
  value = qn::backtest::python::datetime2tv(reinterpret_borrow<object>(src), qn::timeval_t(0));
  return true;
}

}  // namespace detail
}  // namespace pybind11
