// Handbook sections 6.1 (diodes, low frequency), 6.3 (bipolar transistors,
// low frequency) and 9.1 (resistors). lambda_p is the product of the
// unrounded factors in list order; the stress, power-rating and power factors
// are the handbook's formulas, their constants read from the tables' model
// lines.
#include <cmath>
#include <limits>
#include <string>

#include "qcore/predict/cells.hpp"
#include "qcore/pymath.hpp"
#include "quorvel/core/predict/standards/tulmar_bind.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace tulmar {

namespace {

const char* const kExempt[] = {"Transient Suppressor/Varistor", "Current Regulator",
                               "Voltage Regulator and Voltage Reference (Avalanche and Zener)"};

nb::object finish(nb::list factors, nb::list warnings) {
  return result(product(factors), factors, chain(factors), warnings);
}

}  // namespace

nb::object m6_1(const Tulmar& t, nb::handle part, nb::handle env, nb::handle temp) {
  nb::list warnings;
  nb::object type = need(t, part, "type");
  const double lambda_b = cell_factor(t, row(t, "217f_6_1_lb", "type", type, part, "type"), "lambda_b", part, "type");
  const double a = plain_number(cell(row(t, "217f_6_1_a", "type", type, part, "type"), "a"));
  const double tj = temperature(t, part, temp, "diode", warnings, nb::str("\u03c0T"));
  const double pi_t = qcore::predict::pi_t_a(a, tj);
  bool exempt = false;
  for (const char* e : kExempt) exempt = exempt || type.equal(nb::str(e));
  double pi_s = 1.0;  // the exempt types have no stress factor and no stress ratio
  if (!exempt) {
    const double vs = stress(part, need_number(t, part, "stress"));
    const auto c = meta_floats(t, "217f_6_1_pis", "pis", 3);  // floor, knee, exponent
    pi_s = vs <= c[1] ? c[0] : qcore::py::pow(vs, c[2]);
  }
  nb::object contact = need(t, part, "contact");
  texts({{contact, "contact"}});
  const double pi_c = cell_factor(t, row(t, "217f_6_1_pic", "contact", contact, part, "contact"), "pic", part, "contact");
  const double pi_q = q_factor(t, "217f_6_1_piq", part);
  const double pi_e = e_factor(t, "217f_6_1_pie", part, env);
  return finish(factor_list({{"\u03bbb", lambda_b}, {"\u03c0T", pi_t}, {"\u03c0S", pi_s}, {"\u03c0C", pi_c},
                             {"\u03c0Q", pi_q}, {"\u03c0E", pi_e}}),
                warnings);
}

nb::object m6_3(const Tulmar& t, nb::handle part, nb::handle env, nb::handle temp) {
  nb::list warnings;
  nb::object type = need(t, part, "type");
  nb::object type_row = row(t, "217f_6_3_lb", "type", type, part, "type");
  const double lambda_b = cell_factor(t, type_row, "lambda_b", part, "type");
  const double a = plain_number(cell(type_row, "a"));
  const double tj = temperature(t, part, temp, "transistor", warnings, nb::str("\u03c0T"));
  const double pi_t = qcore::predict::pi_t_a(a, tj);
  nb::object application = need(t, part, "application");
  texts({{application, "application"}});
  const double pi_a = cell_factor(t, row(t, "217f_6_3_pia", "application", application, part, "application"), "pia",
                                  part, "application");
  // The rating's sign is not tested (a rating at or below the knee takes the
  // floor value); a rating that is not finite has no factor.
  const double pr = finite_number(t, part, "rated_power");
  const auto r = meta_floats(t, "217f_6_3_pir", "pir", 3);  // floor, knee, exponent
  const double pi_r = pr <= r[1] ? r[0] : finite_factor(t, part, std::pow(pr, r[2]), "rated_power");
  if (pr > 500.0) warn_extrapolated(warnings, part, "\u03c0R");
  const double vs = stress(part, need_number(t, part, "stress"));
  const auto s = meta_floats(t, "217f_6_3_pis", "pis", 2);  // coefficient, rate
  const double pi_s = s[0] * qcore::py::exp(s[1] * vs);
  const double pi_q = q_factor(t, "217f_6_3_piq", part);
  const double pi_e = e_factor(t, "217f_6_3_pie", part, env);
  return finish(factor_list({{"\u03bbb", lambda_b}, {"\u03c0T", pi_t}, {"\u03c0A", pi_a}, {"\u03c0R", pi_r},
                             {"\u03c0S", pi_s}, {"\u03c0Q", pi_q}, {"\u03c0E", pi_e}}),
                warnings);
}

double resistor_stress(const Tulmar& t, nb::handle part) {
  nb::object p = part.attr("get")("power");
  nb::object pr = part.attr("get")("rated_power");
  double s;
  if (!blank(p) && !blank(pr)) {
    // Both powers typed: their ratio, whatever stress ratio is typed. A
    // rating that is no number is refused naming it (the up-front check does
    // not read it when a stress ratio is typed).
    bool big_rating = false, big_power = false;
    auto rated = to_float(pr, &big_rating);
    if (big_rating) refuse_unusable(t, part, {"rated_power"});
    if (!rated) refuse_missing(t, part, {"rated_power"});
    auto power = to_float(p, &big_power);
    if (big_power) refuse_unusable(t, part, {"power"});
    if (!power) refuse_missing(t, part, {"power"});
    s = *rated > 0.0 ? *power / *rated : std::numeric_limits<double>::infinity();
  } else {
    s = need_number(t, part, "stress");
  }
  return stress(part, s);
}

nb::object m9_1(const Tulmar& t, nb::handle part, nb::handle env, nb::handle temp) {
  nb::list warnings;
  nb::object style = need(t, part, "style");
  nb::object style_row = row(t, "217f_9_1_lb", "style", style, part, "style");
  const double lambda_b = cell_factor(t, style_row, "lambda_b", part, "style");
  const double temp_c = temperature(t, part, temp, "resistor", warnings, nb::str("\u03c0T"));
  double pi_t = 1.0;  // a style without a temperature column
  if (auto col = column_number(cell(style_row, "pit_column")))
    pi_t = pi_t_module(meta_number(t, "217f_9_1_pit", "ea.column_" + *col), temp_c);
  const double p = finite_number(t, part, "power");
  // A negative power has no real pi-P. With the rated power typed the stress
  // ratio it gives is negative and refused as out of range ("E-RP-01") in the
  // next step; with a typed ratio instead, the power itself is refused.
  const double pi_p = p < 0.0 ? 0.0 : std::pow(p, meta_floats(t, "217f_9_1_pip", "pip", 1)[0]);
  if (!(0.001 <= p && p <= 150.0)) warn_extrapolated(warnings, part, "\u03c0P");
  const double s = resistor_stress(t, part);
  if (p < 0.0) refuse_unusable(t, part, {"power"});
  finite_factor(t, part, pi_p, "power");
  double pi_s = 1.0;  // a style without a stress column
  if (auto col = column_number(cell(style_row, "pis_column"))) {
    const std::string key = "pis.column_" + *col;
    const auto c = meta_floats(t, "217f_9_1_pis", key.c_str(), 2);
    pi_s = c[0] * qcore::py::exp(c[1] * s);
    if (!(0.1 <= s && s <= 0.9)) warn_extrapolated(warnings, part, "\u03c0S");
  }
  const double pi_q = q_factor(t, "217f_9_1_piq", part);
  const double pi_e = e_factor(t, "217f_9_1_pie", part, env);
  return finish(factor_list({{"\u03bbb", lambda_b}, {"\u03c0T", pi_t}, {"\u03c0P", pi_p}, {"\u03c0S", pi_s},
                             {"\u03c0Q", pi_q}, {"\u03c0E", pi_e}}),
                warnings);
}

void def_discrete(nb::class_<Tulmar>& cls) {
  auto model = [&](const char* name, auto fn, const char* doc) {
    const std::string sig = std::string("def ") + name +
                            "(self, part: quorvel.core.predict.engine.Part, env: str, temp: float | None) "
                            "-> tuple[float, list[tuple[str, float]], str, list[str]]";
    cls.def(name, fn, "part"_a.none(), "env"_a.none(), "temp"_a.none(), nb::sig(sig.c_str()), doc);
  };
  model("_m6_1", &m6_1,
        "The section 6.1 diode model: lambda_b piT piS piC piQ piE.\n\n"
        "Parameters\n----------\npart : Part\nenv : str\ntemp : float or None\n\nReturns\n-------\ntuple");
  model("_m6_3", &m6_3,
        "The section 6.3 bipolar transistor model: lambda_b piT piA piR piS piQ piE.\n\n"
        "Parameters\n----------\npart : Part\nenv : str\ntemp : float or None\n\nReturns\n-------\ntuple");
  model("_m9_1", &m9_1,
        "The section 9.1 resistor model: lambda_b piT piP piS piQ piE.\n\n"
        "Parameters\n----------\npart : Part\nenv : str\ntemp : float or None\n\nReturns\n-------\ntuple");
  cls.def(
      "_resistor_stress", [](const Tulmar& t, nb::handle part, nb::handle) { return resistor_stress(t, part); },
      "part"_a.none(), "model"_a.none(),
      nb::sig("def _resistor_stress(self, part: quorvel.core.predict.engine.Part, model: str) -> float"),
      "The resistor's power stress ratio: power / rated power when both are typed,\n"
      "else the typed ratio; refused (\"E-RP-01\") outside [0, 1].\n\n"
      "Parameters\n----------\npart : Part\nmodel : str\n\nReturns\n-------\nfloat");
}

}  // namespace tulmar
