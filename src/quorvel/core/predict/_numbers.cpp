// quorvel.core.predict._numbers: the one rule by which the prediction's
// readers take numbers from outside (qcore/predict/cells), for the table
// loader (quorvel.core.predict.tables), which reads model lines and manifest
// values in Python.
#include "bind/bind.hpp"
#include "qcore/predict/cells.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

nb::object decimal(nb::handle text) {
  const auto x = qcore::predict::parse_decimal(qb::text_of(text, "text"));
  return x ? nb::object(nb::float_(*x)) : nb::none();
}

}  // namespace

NB_MODULE(_numbers, m) {
  qb::init_module(m);
  m.def("decimal", &decimal, "text"_a.none(), nb::sig("def decimal(text: str) -> float | None"),
        "The number a text writes as a plain decimal number.\n\n"
        "An optional sign, ASCII digits with an optional point and an optional\n"
        "exponent, and nothing else (no blanks, underscores, thousands separators,\n"
        "words such as inf, or digits of other scripts).\n\n"
        "Parameters\n----------\ntext : str\n\n"
        "Returns\n-------\nfloat or None\n    The number (an infinity beyond the double range), or None.");
}
