// The basic types of the engine as the Python module qnbacktestpy sees them: the conversions
// every binding of the module shares (time points as datetime.datetime, fixed arrays as lists,
// trade ids as pairs, the byte enums without a Python class as ints), the text-field accessors
// of the message classes, and the registration functions of the module's parts.
// Include this header, never pybind11 alone, in every source of the module: the conversions
// must be the same in all of them.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include <boost/array.hpp>

#include "QNBasic/QNBasicTypes.h"
#include "backtest/backtest_autogen.h"

namespace qn {
namespace backtest {
namespace python {

// Python -> engine time: None gives def; anything but a datetime.datetime raises TypeError.
// An aware datetime (a tzinfo whose utcoffset() is not None) is the instant it names, exactly
// by its utcoffset(); a naive one is local wall time (its fold as mktime reads it). Seconds and
// microseconds are integers throughout; times outside the 32-bit seconds raise RuntimeError.
qn::timeval_t datetime2tv(const pybind11::object& obj, const qn::timeval_t& def);
// Engine -> Python time: a new naive datetime.datetime in local wall time, microseconds kept,
// nanoseconds dropped. Returns a new reference; throws pybind11::cast_error when localtime fails.
PyObject* tv2datetime(const qn::timeval_t& tv);
// True (and *out set) when obj is an instance of the module's timeval_t class.
bool timevalInstance(pybind11::handle obj, qn::timeval_t* out);

// Text members of N bytes: the bytes up to the first NUL (all N without one), decoded strictly
// as UTF-8 (UnicodeDecodeError otherwise).
pybind11::str text_get(const char* field, std::size_t n);
// Stores a str (as UTF-8), bytes or bytearray: at most N bytes, stopping at an embedded NUL
// and zero-filling the rest of the copied length; a shorter value gets a NUL after it and
// the bytes behind that NUL are left as they were. Anything else raises TypeError.
void text_set(char* field, std::size_t n, pybind11::handle value);

// The text dump of a message body or element struct, on a fresh stream each time.
pybind11::str dump_text(const std::string& text);
template <typename M>
pybind11::str message_text(const M& body) {
  std::ostringstream os;
  qn::msg_print(os, &body);
  return dump_text(os.str());
}
template <typename E>
pybind11::str element_text(const E& elem) {
  std::ostringstream os;
  qn::struct_print(os, &elem, std::string());
  return dump_text(os.str());
}

// Registration of the module's parts, in the module's order.
void qn_basic_enum(pybind11::module_& m);
void qn_basic_python(pybind11::module_& m);
void qn_messages_python_CStruct(pybind11::module_& m);
void qn_messages_python_Msg(pybind11::module_& m);

}  // namespace python
}  // namespace backtest
}  // namespace qn

namespace pybind11 {
namespace detail {

// Time points cross as datetime.datetime in both directions, for every argument, result and
// attribute of the module. Instances of the module's own timeval_t class are accepted too.
template <>
struct type_caster<qn::timeval_t> {
 public:
  PYBIND11_TYPE_CASTER(qn::timeval_t, const_name("timeval_t"));

  bool load(handle src, bool convert) {
    // A time never matches in the non-converting pass, so other overloads get the first try.
    if (!convert) return false;
    if (qn::backtest::python::timevalInstance(src, &value)) return true;
    return loadDatetime(src);
  }

  static handle cast(const qn::timeval_t& src, return_value_policy /*policy*/, handle /*parent*/) {
    return qn::backtest::python::tv2datetime(src);
  }

 private:
  bool loadDatetime(handle src);
};

// The catalogue's fixed arrays convert like std::array: a new list on every read (element
// structs as views on the array's elements), any sequence of exactly N items on assignment.
template <typename T, std::size_t N>
struct type_caster<boost::array<T, N>> : array_caster<boost::array<T, N>, T, false, N> {};

// A trade id reads as the pair (first, second) and is assigned from any two-item sequence of
// unsigned 32-bit integers.
template <>
struct type_caster<qn::tid_t> {
 public:
  PYBIND11_TYPE_CASTER(qn::tid_t, const_name("tuple[int, int]"));

  bool load(handle src, bool convert) {
    if (!isinstance<sequence>(src) || isinstance<str>(src) || isinstance<bytes>(src)) return false;
    auto seq = reinterpret_borrow<sequence>(src);
    if (seq.size() != 2) return false;
    make_caster<uint32_t> first, second;
    if (!first.load(seq[0], convert) || !second.load(seq[1], convert)) return false;
    value.first = cast_op<uint32_t>(first);
    value.second = cast_op<uint32_t>(second);
    return true;
  }

  static handle cast(const qn::tid_t& src, return_value_policy, handle) {
    return make_tuple(src.first, src.second).release();
  }
};

// Engine enums that have no Python class read and write as their integer value, checked
// against the enum's storage width.
template <typename E>
struct int_enum_caster {
  using U = typename std::underlying_type<E>::type;
  PYBIND11_TYPE_CASTER(E, const_name("int"));

  bool load(handle src, bool convert) {
    make_caster<U> inner;
    if (!inner.load(src, convert)) return false;
    value = static_cast<E>(cast_op<U>(inner));
    return true;
  }

  static handle cast(const E& src, return_value_policy, handle) {
    return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(static_cast<U>(src)));
  }
};

template <>
struct type_caster<qn::spec_hedge_type_t> : int_enum_caster<qn::spec_hedge_type_t> {};
template <>
struct type_caster<qn::right_t> : int_enum_caster<qn::right_t> {};
template <>
struct type_caster<qn::currency_t> : int_enum_caster<qn::currency_t> {};

}  // namespace detail
}  // namespace pybind11
