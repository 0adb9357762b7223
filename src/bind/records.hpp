// Result records: real Python dataclasses created when a module is imported,
// from one C++ declaration that also drives the conversion between the C++
// struct and the Python object.
//
//   static qb::Record<MethodFitData> rec("MethodFit", {
//       qb::member("method", &MethodFitData::method),          // required
//       qb::member("r2", &MethodFitData::r2, qb::dflt(0.0)),    // default value
//       qb::member("notes", &MethodFitData::notes, qb::list_default()),
//   });
//   rec.define(m);                 // in the module that owns the class
//   rec.adopt(other.attr("Name")); // in a module that builds another's records
//   nb::object obj = rec.to_py(data);  T back = rec.from_py(obj);
//
// List and dict defaults are fresh per instance (default_factory). Member
// types convert through Convert<M>, which a record header may specialise.
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bind/bind.hpp"

namespace qb {

// The Python type nanobind's casters make of a C++ value, as annotation text
// ("list[float]"); empty where it is not known here.
template <class M, class Enable = void>
struct PyType {
  static std::string text() { return {}; }
};
template <>
struct PyType<double> {
  static std::string text() { return "float"; }
};
template <>
struct PyType<bool> {
  static std::string text() { return "bool"; }
};
template <class M>
struct PyType<M, std::enable_if_t<std::is_integral_v<M> && !std::is_same_v<M, bool>>> {
  static std::string text() { return "int"; }
};
template <>
struct PyType<std::string> {
  static std::string text() { return "str"; }
};
template <class X>
struct PyType<std::vector<X>> {
  static std::string text() {
    std::string x = PyType<X>::text();
    return x.empty() ? x : "list[" + x + "]";
  }
};
template <class X>
struct PyType<std::optional<X>> {
  static std::string text() {
    std::string x = PyType<X>::text();
    return x.empty() ? x : x + " | None";
  }
};
template <class A, class B>
struct PyType<std::pair<A, B>> {
  static std::string text() {
    std::string a = PyType<A>::text(), b = PyType<B>::text();
    return a.empty() || b.empty() ? std::string() : "tuple[" + a + ", " + b + "]";
  }
};
template <class X>
struct PyType<std::map<std::string, X>> {
  static std::string text() {
    std::string x = PyType<X>::text();
    return x.empty() ? x : "dict[str, " + x + "]";
  }
};

// Conversion of one member type; the default goes through nanobind's casters.
// A specialisation that states the Python type it makes gives it as
// annotation(); one that does not leaves its field typed typing.Any.
template <class M, class Enable = void>
struct Convert {
  static constexpr bool casters = true;  // goes through nanobind's casters
  static nb::object to(const M& v) { return nb::cast(v); }
  static M from(nb::handle h, const char* field) {
    try {
      return nb::cast<M>(h);
    } catch (const nb::cast_error&) {
      throw qcore::TypeError(std::string("field '") + field + "' has a value of the wrong type (" +
                             nb::type_name(h.type()).c_str() + ")");
    }
  }
};

template <>
struct Convert<std::string> {
  static std::string annotation() { return "str"; }
  // The inverse of text_of: lone surrogates come back as they went in.
  static nb::object to(const std::string& v) {
    nb::object s = nb::steal(PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "surrogatepass"));
    if (!s.is_valid()) throw nb::python_error();
    return s;
  }
  static std::string from(nb::handle h, const char* field) { return text_of(h, field); }
};

template <>
struct Convert<double> {
  static std::string annotation() { return "float"; }
  static nb::object to(double v) { return nb::float_(v); }
  static double from(nb::handle h, const char* field) { return to_real(h, field); }
};

// A default value is held by a reference that is never released: records are
// static, and a module that only adopts a class never hands its defaults to
// Python, so releasing them at process exit (after the interpreter has
// finalised) would free a Python object too late and crash.
struct Default {
  enum class Kind { Required, Value, List, Dict } kind = Kind::Required;
  nb::handle value;
};
inline Default required() { return {}; }
template <class V>
Default dflt(const V& v) {
  return {Default::Kind::Value, nb::cast(v).release()};
}
inline Default dflt_none() { return {Default::Kind::Value, nb::none().release()}; }
inline Default dflt_nan() {
  return {Default::Kind::Value, nb::float_(std::numeric_limits<double>::quiet_NaN()).release()};
}
inline Default list_default() { return {Default::Kind::List, {}}; }
inline Default dict_default() { return {Default::Kind::Dict, {}}; }

// The annotation of a field of C++ type M: the one its conversion states, else
// the casters' type; empty (typing.Any) for a conversion that states none.
template <class M, class = void>
struct FieldType {
  static std::string text() { return {}; }
};
template <class M>
struct FieldType<M, std::enable_if_t<Convert<M>::casters>> {
  static std::string text() { return PyType<M>::text(); }
};
template <class M>
struct FieldType<M, std::void_t<decltype(Convert<M>::annotation())>> {
  static std::string text() { return Convert<M>::annotation(); }
};

template <class T>
struct Member {
  std::string name;
  Default deflt;
  std::function<nb::object(const T&)> get;
  std::function<void(T&, nb::handle)> set;
  std::string annotation = {};  // empty: the field is typed typing.Any
};

template <class T, class M>
Member<T> member(const char* name, M T::*p, Default d = required()) {
  std::string n = name;
  return Member<T>{n, d, [p](const T& t) { return Convert<M>::to(t.*p); },
                   [p, n](T& t, nb::handle h) { t.*p = Convert<M>::from(h, n.c_str()); }, FieldType<M>::text()};
}

// Creates the dataclass `name` in module m with the given fields (name and
// default) and returns it; the class is also set as an attribute of m. A
// frozen class refuses assignment to its fields after construction. Its ==
// is the record equality below.
nb::object make_dataclass(nb::module_& m, const char* name, const std::vector<std::pair<std::string, Default>>& fields,
                          bool frozen = false);

// Record equality, installed as the __eq__ of every record class made here:
// two records are equal when they are of the same class and every compared
// field is equal, which always answers True or False. Field values compare
// as Python's == compares them, except that a field holding a float NaN in
// both records is equal (two fits without a goodness-of-fit p-value, say,
// are the same fit), and that a numpy array equals another
// value only when that value has the same shape and equal elements
// (numpy.array_equal: exact, and NaN equals nothing, as the float NaN equals
// nothing under ==). Lists, tuples and dicts compare item by item under the
// same rule, an item that is the very same object counting as equal, as in
// Python's own container comparison; records nested in fields compare by
// their own ==. A record is equal to itself.
void install_record_equality(nb::handle cls);

// Gives field `name` of record class cls the type annotation `annotation`
// (Python type text, such as "dict[str, float]") in place of typing.Any: on
// the dataclass field, the class annotations and the constructor, so that
// inspect and the generated type stub show it.
void set_field_type(nb::handle cls, const char* name, const char* annotation);

// Binds a C++ function as a method of a record class (self comes first).
template <class F, class... Extra>
void add_method(nb::handle cls, const char* name, F&& f, const Extra&... extra) {
  nb::object fn = nb::cpp_function(std::forward<F>(f), nb::name(name), nb::is_method(), nb::scope(cls), extra...);
  nb::setattr(cls, name, fn);
}

template <class T>
class Record {
 public:
  Record(const char* name, std::vector<Member<T>> members) : name_(name), members_(std::move(members)) {}

  nb::object define(nb::module_& m, bool frozen = false) {
    std::vector<std::pair<std::string, Default>> fields;
    for (const auto& mb : members_) fields.emplace_back(mb.name, mb.deflt);
    nb::object cls = make_dataclass(m, name_.c_str(), fields, frozen);
    for (const auto& mb : members_)
      if (!mb.annotation.empty()) set_field_type(cls, mb.name.c_str(), mb.annotation.c_str());
    cls_ = cls.inc_ref();
    return cls;
  }
  void adopt(nb::handle cls) { cls_ = cls.inc_ref(); }
  nb::handle cls() const { return cls_; }
  const std::string& name() const { return name_; }
  const std::vector<Member<T>>& members() const { return members_; }

  nb::object to_py(const T& value) const {
    // The positional arguments in one tuple, handed to the class directly
    // (records are built by the thousand, one per unit or row).
    nb::object args = nb::steal(PyTuple_New(static_cast<Py_ssize_t>(members_.size())));
    if (!args.is_valid()) throw nb::python_error();
    Py_ssize_t i = 0;
    for (const auto& mb : members_) PyTuple_SET_ITEM(args.ptr(), i++, mb.get(value).release().ptr());
    PyObject* out = PyObject_Call(cls_.ptr(), args.ptr(), nullptr);
    if (!out) throw nb::python_error();
    return nb::steal(out);
  }
  T from_py(nb::handle obj) const {
    T out{};
    for (const auto& mb : members_) mb.set(out, obj.attr(mb.name.c_str()));
    return out;
  }

 private:
  std::string name_;
  std::vector<Member<T>> members_;
  // The class lives as long as the process: records are static, and a static
  // reference must not be released after the interpreter has finalised.
  nb::handle cls_;
};

}  // namespace qb
