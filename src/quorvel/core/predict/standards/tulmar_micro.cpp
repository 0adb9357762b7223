// Handbook section 5.1, microcircuits: lambda_p = (C1 piT + C2 piE) piQ piL.
// C1 comes from the gate-count bands of the type's technology and kind; piT
// and C2 are the handbook's formulas, their constants read from the tables'
// model lines.
#include <algorithm>
#include <cmath>
#include <limits>

#include "qcore/pymath.hpp"
#include "quorvel/core/predict/standards/tulmar_bind.hpp"

namespace nb = nanobind;

namespace tulmar {

namespace {

// A band edge printed with thousands separators ("10,000").
double band_number(nb::handle text) {
  const auto x = plain_cell(text, true);
  if (!x) throw qcore::ValueError("a gate-count band edge that the load checked holds no number");
  return *x;
}

}  // namespace

nb::object m5_1(const Tulmar& t, nb::handle part, nb::handle env, nb::handle temp) {
  nb::list warnings;
  nb::object type = need(t, part, "type");
  nb::object type_row = row(t, "217f_5_1_ea", "type", type, part, "type");
  const double gates = count_or_size(t, part, "gates");

  // C1: the bands of the type's technology and kind in file order; a blank
  // lower edge continues from the previous band's upper edge.
  nb::object technology = cell(type_row, "technology");
  nb::object kind = cell(type_row, "kind");
  nb::object c1_row;
  double upper_so_far = 0.0;
  nb::object c1_records = records(t, "217f_5_1_c1");
  for (nb::handle rec : c1_records) {
    if (!cell(rec, "technology").equal(technology) || !cell(rec, "kind").equal(kind)) continue;
    nb::object from = cell(rec, "from");
    const double lower = from.equal(nb::str("")) ? upper_so_far + 1.0 : band_number(from);
    const double upper = band_number(cell(rec, "to"));
    upper_so_far = upper;
    if (lower <= gates && gates <= upper) {
      c1_row = nb::borrow(rec);
      break;
    }
  }
  // A table factor: a gate count in a gap between bands or beyond them is refused.
  if (!c1_row.is_valid()) refuse_outside_bands(t, part, "gates", gates, "217f_5_1_c1");
  const double c1 = cell_factor(t, c1_row, "c1", part, "gates");

  const double tj = temperature(t, part, temp, "microcircuit", warnings, nb::str("\u03c0T"));
  const double pi_t = 0.1 * pi_t_module(plain_number(cell(type_row, "ea")), tj);

  const double np = count_or_size(t, part, "pins");
  nb::object package = nb::str(need(t, part, "package"));
  nb::object c2_table = table(t, "217f_5_1_c2");
  nb::object key = join_text({nb::str("c2."), package});
  const int known = PySequence_Contains(c2_table.attr("meta").ptr(), key.ptr());
  if (known < 0) throw nb::python_error();
  if (!known) refuse_missing(t, part, {"package"});
  const std::string key_text = nb::cast<std::string>(key);
  const auto c2c = meta_floats(t, "217f_5_1_c2", key_text.c_str(), 2);
  // The formula is the model, also between and beyond the printed pin counts.
  const double c2 = finite_factor(t, part, c2c[0] * std::pow(np, c2c[1]), "pins");
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  nb::object c2_records = c2_table.attr("records")();
  for (nb::handle rec : c2_records) {
    if (!cell_number(rec[package])) continue;
    if (auto pins = cell_number(cell(rec, "np"))) {
      lo = std::min(lo, *pins);
      hi = std::max(hi, *pins);
    }
  }
  if (!(lo <= np && np <= hi)) warn_extrapolated(warnings, part, "C2");

  const double pi_e = e_factor(t, "217f_5_1_pie", part, env);
  const double pi_q = q_factor(t, "217f_5_1_piq", part);
  const double pi_l_value = pi_l(t, part);
  const double lambda = (c1 * pi_t + c2 * pi_e) * pi_q * pi_l_value;
  nb::list factors = factor_list({{"C1", c1}, {"\u03c0T", pi_t}, {"C2", c2}, {"\u03c0E", pi_e},
                                  {"\u03c0Q", pi_q}, {"\u03c0L", pi_l_value}});
  nb::object text = join_text({nb::str("(C1 "), sig3(c1), nb::str(" \u00d7 \u03c0T "), sig3(pi_t),
                               nb::str(" + C2 "), sig3(c2), nb::str(" \u00d7 \u03c0E "), sig3(pi_e),
                               nb::str(") \u00d7 \u03c0Q "), sig3(pi_q), nb::str(" \u00d7 \u03c0L "), sig3(pi_l_value)});
  return result(lambda, factors, text, warnings);
}

}  // namespace tulmar
