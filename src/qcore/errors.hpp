// Errors thrown by the algorithms. They carry no Python objects; the binding
// layer turns each class into the Python exception of the same name.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qcore {

// A value that fills a catalogue template: None, bool, int, float or text.
using Field = std::variant<std::monostate, bool, long long, double, std::string>;

// A refusal of the caller's input: ValueError(tx(key).format(*args, **kwargs)).
// With raw set the template is used as it stands, unformatted. Where a
// documented contract names another error type for the case, `type` says
// which: the text is still the catalogue's.
struct Refusal : std::exception {
  enum class Type { Value, ZeroDivision, LinAlg, Overflow, Key };
  std::string key;
  std::vector<Field> args;
  std::vector<std::pair<std::string, Field>> kwargs;
  bool raw = false;
  Type type = Type::Value;

  explicit Refusal(std::string k, std::vector<Field> a = {},
                   std::vector<std::pair<std::string, Field>> kw = {})
      : key(std::move(k)), args(std::move(a)), kwargs(std::move(kw)) {}
  static Refusal unformatted(std::string k) {
    Refusal r(std::move(k));
    r.raw = true;
    return r;
  }
  // The same refusal raised as the given error type.
  Refusal as(Type t) && {
    type = t;
    return std::move(*this);
  }
  const char* what() const noexcept override { return key.c_str(); }
};

// One class per Python exception type that the engine raises with a plain text.
struct PyErrorBase : std::runtime_error {
  using std::runtime_error::runtime_error;
};
#define QCORE_PY_ERROR(Name) \
  struct Name : PyErrorBase { using PyErrorBase::PyErrorBase; }
QCORE_PY_ERROR(ValueError);
QCORE_PY_ERROR(KeyError);  // the message is the missing key itself
QCORE_PY_ERROR(OverflowError);
QCORE_PY_ERROR(ZeroDivisionError);
QCORE_PY_ERROR(TypeError);
QCORE_PY_ERROR(RuntimeError);
QCORE_PY_ERROR(AttributeError);
QCORE_PY_ERROR(IndexError);
QCORE_PY_ERROR(LinAlgError);  // numpy.linalg.LinAlgError
QCORE_PY_ERROR(RecursionError);
#undef QCORE_PY_ERROR

}  // namespace qcore
