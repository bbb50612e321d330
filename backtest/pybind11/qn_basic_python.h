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
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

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
// the bytes behind that NUL are left as they were. Anything else (or a str that cannot be
// encoded) raises TypeError naming the class and the field ("<owner>: <name> 5 refused: ...").
void text_set(char* field, std::size_t n, pybind11::handle value, const char* owner, const char* name);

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

// An argument a binding converts in its body, so that a value it cannot take is refused with a
// line naming the argument as the caller wrote it:
//   TypeError "SendOrder: size 1.0 refused: size takes a whole number of lots, ..."
// The error's type is the one the plain conversion raised: TypeError for a value of the wrong
// type, ValueError for a text that is no single character, RuntimeError (with the conversion's
// reason) for a time outside the engine's range. Every value the plain conversion to T takes is
// taken the same way. In signatures it reads as T.
template <typename T>
struct Arg {
  pybind11::object value;

  T take(const char* call, const char* name, const char* takes) const {
    return takeOr(call, name, [takes] { return std::string(takes); });
  }
  // takes() gives the text of what the argument takes; it is called only for a refusal.
  template <typename Takes>
  T takeOr(const char* call, const char* name, const Takes& takes) const;
};

// The Python error of a refusal: TypeError, ValueError or RuntimeError.
enum class Refusal { kType, kValue, kRange };

// Raises "<call>: <name> <repr of value> refused[: <reason>]: <name> takes <takes>".
[[noreturn]] void refuseArgument(const char* call, const char* name, pybind11::handle value,
                                 const std::string& takes, const char* reason = nullptr,
                                 Refusal kind = Refusal::kType);

template <typename T>
template <typename Takes>
T Arg<T>::takeOr(const char* call, const char* name, const Takes& takes) const {
  pybind11::detail::make_caster<T> caster;
  bool loaded = false;
  try {
    loaded = caster.load(value, true);
  } catch (const pybind11::type_error&) {
    loaded = false;
  } catch (const std::runtime_error& e) {
    refuseArgument(call, name, value, takes(), e.what(), Refusal::kRange);
  }
  if (!loaded) refuseArgument(call, name, value, takes());
  try {
    return pybind11::detail::cast_op<T>(std::move(caster));
  } catch (const pybind11::reference_cast_error&) {  // None for a class or an enum
    refuseArgument(call, name, value, takes());
  } catch (const pybind11::value_error& e) {  // a text that is no single character
    refuseArgument(call, name, value, takes(), e.what(), Refusal::kValue);
  }
}

// A value of a class or enum the module registered, as a refusal says it: "an instrument_t",
// "a dir_t such as BUY (a plain int is none)".
std::string registeredText(const std::type_info& type, bool isEnum);

// Engine enums that cross as their integer value (their casters are below).
template <typename T>
struct IntegerEnum : std::false_type {};
template <>
struct IntegerEnum<qn::spec_hedge_type_t> : std::true_type {};
template <>
struct IntegerEnum<qn::right_t> : std::true_type {};
template <>
struct IntegerEnum<qn::currency_t> : std::true_type {};

// What a value of type T is, as a refusal says it: "an int from 0 to 4294967295", "a dir_t".
template <typename T>
struct ValueText {
  static std::string text() {
    if constexpr (std::is_same<T, bool>::value) {
      return "a bool";
    } else if constexpr (std::is_same<T, char>::value) {
      return "a str of one character";
    } else if constexpr (std::is_integral<T>::value || IntegerEnum<T>::value) {
      using U = typename std::conditional<std::is_enum<T>::value, std::underlying_type<T>,
                                          std::common_type<T>>::type::type;
      return "an int from " + std::to_string(std::numeric_limits<U>::min()) + " to " +
             std::to_string(std::numeric_limits<U>::max());
    } else if constexpr (std::is_floating_point<T>::value) {
      return "a float";
    } else {
      return registeredText(typeid(T), std::is_enum<T>::value);
    }
  }
};
template <>
struct ValueText<qn::timeval_t> {
  static std::string text() {
    return "a datetime.datetime from 1970-01-01 00:00:00 to 2038-01-19 03:14:07 UTC (naive: local wall time)";
  }
};
template <>
struct ValueText<qn::tid_t> {
  static std::string text() { return "a pair of ints (first, second), each from 0 to 4294967295"; }
};
template <typename T, std::size_t N>
struct ValueText<boost::array<T, N>> {
  static std::string text() { return "a sequence of " + std::to_string(N) + " items, each " + ValueText<T>::text(); }
};

// A read-write attribute as def_readwrite binds it (the same reading, an element struct or
// instrument read as a view on the object's own bytes), whose setter refuses a value it cannot
// take with a line naming the class and the attribute:
//   TypeError "msg_oms_order_new: size 1.5 refused: size takes an int from -2147483648 to 2147483647"
template <typename Class, typename C, typename D>
void readwrite(Class& cls, const char* name, D C::*pm) {
  using Type = typename Class::type;
  static_assert(std::is_same<C, Type>::value || std::is_base_of<C, Type>::value,
                "the attribute must belong to the class or a base of it");
  const std::string owner = pybind11::str(cls.attr("__name__"));
  const std::string field = name;
  pybind11::cpp_function fget([pm](const Type& c) -> const D& { return c.*pm; }, pybind11::is_method(cls));
  pybind11::cpp_function fset(
      [pm, owner, field](Type& c, const Arg<D>& value) {
        c.*pm = value.takeOr(owner.c_str(), field.c_str(), &ValueText<D>::text);
      },
      pybind11::is_method(cls));
  cls.def_property(name, fget, fset, pybind11::return_value_policy::reference_internal);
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

// An argument converted in the binding's body: every value reaches it; it reads as T.
template <typename T>
struct type_caster<qn::backtest::python::Arg<T>> {
 public:
  PYBIND11_TYPE_CASTER(qn::backtest::python::Arg<T>, make_caster<T>::name);

  bool load(handle src, bool /*convert*/) {
    value.value = reinterpret_borrow<object>(src);
    return true;
  }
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
