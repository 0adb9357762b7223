// Handbook sections 10.1 (capacitors), 15.1 (connectors, general) and 16.1
// (printed circuit boards with plated through-holes). Capacitor and connector
// rates are the product of their unrounded factors; the board's rate is the
// section's own formula with the counts of wave- and hand-soldered holes.
#include <cmath>
#include <string>
#include <vector>

#include "qcore/numerics/pyformat.hpp"
#include "qcore/pymath.hpp"
#include "quorvel/core/predict/standards/tulmar_bind.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace tulmar {

namespace {

// The rate and the printed chain both come from the same list, so a factor left out of it drops
// from both. Rounding affects only the chain, because product reads the stored doubles. This suits
// models that are one plain product; m16_1 contains a sum and builds its own result.
nb::object finish(nb::list factors, nb::list warnings) {
  return result(product(factors), factors, chain(factors), warnings);
}

// The model-line key "<prefix>column_<n>" of the column a style's row names.
std::string column_key(const char* prefix, nb::handle style_row, const char* column) {
  // With the prefix "ea." and a cell holding 2 the key is "ea.column_2". Unlike the column lookup
  // in m9_1, there is no fallback to a factor of 1: the cell's text goes into the key unchecked,
  // so the style's row has to name a column.
  return std::string(prefix) + "column_" + qb::text_of(nb::str(cell(style_row, column)), column);
}

// The list must hold at least one record, since the index is its length minus one.
nb::object last_record(nb::handle recs) {
  const Py_ssize_t n = static_cast<Py_ssize_t>(nb::len(recs));
  return item(recs, n - 1);
}

}  // namespace

// Fields are read and refused one at a time, so the order of the steps decides which refusal a
// part with several bad fields gets. It also sets the order of the warnings: πT, then πC, then πV.
nb::object m10_1(const Tulmar& t, nb::handle part, nb::handle env, nb::handle temp) {
  nb::list warnings;
  nb::object style = need(t, part, "style");
  nb::object style_row = row(t, "217f_10_1_lb", "style", style, part, "style");
  const double lambda_b = cell_factor(t, style_row, "lambda_b", part, "style");
  const double temp_c = temperature(t, part, temp, "capacitor", warnings, nb::str("\u03c0T"));
  const double pi_t = pi_t_module(meta_number(t, "217f_10_1_pit", column_key("ea.", style_row, "pit_column")), temp_c);

  const double c = count_or_size(t, part, "capacitance");
  const std::string pic_key = column_key("pic.", style_row, "pic_column");
  const double pi_c =
      finite_factor(t, part, std::pow(c, meta_floats(t, "217f_10_1_pic", pic_key.c_str(), 1)[0]), "capacitance");
  // Both limits are inside the range: 120000 gives no warning, 120001 does. The factor is used
  // either way.
  if (!(1e-06 <= c && c <= 120000.0)) warn_extrapolated(warnings, part, "\u03c0C");

  const double s = stress(part, need_number(t, part, "stress"));
  const std::string piv_key = column_key("piv.", style_row, "piv_column");
  const auto v = meta_floats(t, "217f_10_1_piv", piv_key.c_str(), 2);  // divisor a, exponent b
  // A stress equal to the divisor gives 1 to the power b, plus 1, so πV = 2 whatever the exponent.
  const double pi_v = qcore::py::pow(qcore::py::div(s, v[0]), v[1]) + 1.0;
  // Only the low end needs a test here, as stress has already refused ratios above 1.
  if (s < 0.1) warn_extrapolated(warnings, part, "\u03c0V");

  double pi_sr = 1.0;  // the series-resistance factor does not apply to the style
  // The cell is compared as text. A style marked "1" never reads series_resistance, so that field
  // may stay blank for it.
  if (!cell(style_row, "pisr").equal(nb::str("1"))) {
    const double cr = count_or_size(t, part, "series_resistance");
    nb::object recs = records(t, "217f_10_1_pisr");
    // A value that no band holds comes back as None. The replacement for zero must stay ahead of
    // the None test, which would otherwise refuse a zero that no band holds.
    nb::object band_row = band(nb::float_(cr), recs, nb::str("cr_above"), nb::str("cr_to"));
    // A circuit resistance of 0 takes the table's last row.
    if (cr == 0.0) band_row = last_record(recs);
    // A resistance that falls between printed bands, or beyond them, has no factor.
    if (band_row.is_none()) refuse_outside_bands(t, part, "series_resistance", cr, "217f_10_1_pisr");
    pi_sr = cell_factor(t, band_row, "pisr", part, "series_resistance");
  }
  const double pi_q = q_factor(t, "217f_10_1_piq", part);
  const double pi_e = e_factor(t, "217f_10_1_pie", part, env);
  return finish(factor_list({{"\u03bbb", lambda_b}, {"\u03c0T", pi_t}, {"\u03c0C", pi_c}, {"\u03c0V", pi_v},
                             {"\u03c0SR", pi_sr}, {"\u03c0Q", pi_q}, {"\u03c0E", pi_e}}),
                warnings);
}

nb::object m15_1(const Tulmar& t, nb::handle part, nb::handle env, nb::handle temp) {
  nb::list warnings;
  nb::object type = need(t, part, "type");
  const double lambda_b =
      cell_factor(t, row(t, "217f_15_1_lb", "description", type, part, "type"), "lambda_b", part, "type");
  const double temp_c = temperature(t, part, temp, "connector", warnings, nb::str("\u03c0T"));
  // One constant serves all connector types, where m10_1 picks one by the style's column.
  const double pi_t = pi_t_module(meta_floats(t, "217f_15_1_pit", "ea", 1)[0], temp_c);
  const double m = count_or_size(t, part, "mating");
  nb::object recs = records(t, "217f_15_1_pik");
  nb::object band_row = band(nb::float_(m), recs, nb::str("cycles_above"), nb::str("cycles_to"));
  // A mating rate of 0 takes the table's first row.
  if (m == 0.0) band_row = item(recs, 0);
  if (band_row.is_none()) refuse_outside_bands(t, part, "mating", m, "217f_15_1_pik");
  const double pi_k = cell_factor(t, band_row, "pik", part, "mating");
  const double pi_q = q_factor(t, "217f_15_1_piq", part);
  const double pi_e = e_factor(t, "217f_15_1_pie", part, env);
  return finish(factor_list({{"\u03bbb", lambda_b}, {"\u03c0T", pi_t}, {"\u03c0K", pi_k}, {"\u03c0Q", pi_q},
                             {"\u03c0E", pi_e}}),
                warnings);
}

// The temperature parameter is unnamed because no factor here depends on it; it stays so that the
// signature fits the SectionModel table.
nb::object m16_1(const Tulmar& t, nb::handle part, nb::handle env, nb::handle) {
  nb::list warnings;
  nb::object type = need(t, part, "type");
  const double lambda_b =
      cell_factor(t, row(t, "217f_16_1_lb", "technology", type, part, "type"), "lambda_b", part, "type");
  const double n1 = count_or_size(t, part, "holes_wave");
  const double n2 = count_or_size(t, part, "holes_hand");
  const auto c = meta_floats(t, "217f_16_1_lb", "pic", 4);  // a, b, lo, hi
  double pi_c = 1.0;  // only the plated-through-hole technology (first row) has one
  // The test compares the type with the first cell of the table's first row, so reordering that
  // table would change which type reads planes and gets a computed πC.
  if (type.equal(item(item(table(t, "217f_16_1_lb").attr("rows"), 0), 0))) {
    const double planes = count_or_size(t, part, "planes");
    // Up to and including the lower limit the factor is 1; above it the power formula applies, and
    // beyond the upper limit it still applies but with a warning.
    pi_c = planes <= c[2] ? 1.0 : finite_factor(t, part, c[0] * std::pow(planes, c[1]), "planes");
    if (planes > c[3]) warn_extrapolated(warnings, part, "\u03c0C");
  }
  const double pi_q = q_factor(t, "217f_16_1_piq", part);
  const double pi_e = e_factor(t, "217f_16_1_pie", part, env);
  // With πC = 1, 100 wave-soldered and 10 hand-soldered holes give t1 = 100 and t2 = 10 × 14 =
  // 140, so λb is multiplied by 240 before πQ and πE.
  const double t1 = n1 * pi_c;
  const double t2 = n2 * (pi_c + 13.0);
  const double lambda = ((lambda_b * (t1 + t2)) * pi_q) * pi_e;
  // Refusing here names the fields more narrowly than check_finite, which would list each typed
  // one of holes_wave, holes_hand and planes. For example, N1 = 1e308 with πC = 2 overflows t1
  // alone, so only holes_wave is named if t2 is finite.
  if (!std::isfinite(lambda)) {
    // Hole counts so large that the rate overflows: name the counts whose
    // terms overflow, or both when only their sum or the product does.
    std::vector<std::string> named;
    if (!std::isfinite(t1)) named.push_back("holes_wave");
    if (!std::isfinite(t2)) named.push_back("holes_hand");
    if (named.empty()) named = {"holes_wave", "holes_hand"};
    refuse_unusable(t, part, named);
  }
  // These entries don't multiply to the rate: in the example of 100 and 10 holes their hole counts
  // would contribute 1000 instead of 240. Hence neither product nor chain is used on them.
  nb::list factors = factor_list({{"\u03bbb", lambda_b}, {"N1", n1}, {"N2", n2}, {"\u03c0C", pi_c},
                                  {"\u03c0Q", pi_q}, {"\u03c0E", pi_e}});
  nb::object text = join_text({nb::str("\u03bbb "), sig3(lambda_b), nb::str(" \u00d7 [N1 "), general(n1),
                               nb::str(" \u00d7 \u03c0C "), sig3(pi_c), nb::str(" + N2 "), general(n2),
                               nb::str(" \u00d7 (\u03c0C + 13)] \u00d7 \u03c0Q "), sig3(pi_q),
                               nb::str(" \u00d7 \u03c0E "), sig3(pi_e)});
  return result(lambda, factors, text, warnings);
}

// The bound models start at the model itself; the text checks, check_inputs and check_finite run
// only through compute. The none() marks let None reach the functions, which a missing temperature
// needs.
void def_passive(nb::class_<Tulmar>& cls) {
  auto model = [&](const char* name, auto fn, const char* doc) {
    const std::string sig = std::string("def ") + name +
                            "(self, part: quorvel.core.predict.engine.Part, env: str, temp: float | None) "
                            "-> tuple[float, list[tuple[str, float]], str, list[str]]";
    cls.def(name, fn, "part"_a.none(), "env"_a.none(), "temp"_a.none(), nb::sig(sig.c_str()), doc);
  };
  model("_m10_1", &m10_1,
        "The section 10.1 capacitor model: lambda_b piT piC piV piSR piQ piE.\n\n"
        "Parameters\n----------\npart : Part\nenv : str\ntemp : float or None\n\nReturns\n-------\ntuple");
  model("_m15_1", &m15_1,
        "The section 15.1 connector model: lambda_b piT piK piQ piE.\n\n"
        "Parameters\n----------\npart : Part\nenv : str\ntemp : float or None\n\nReturns\n-------\ntuple");
  model("_m16_1", &m16_1,
        "The section 16.1 board model: lambda_b [N1 piC + N2 (piC + 13)] piQ piE.\n\n"
        "Parameters\n----------\npart : Part\nenv : str\ntemp : float or None\n    Not used.\n\n"
        "Returns\n-------\ntuple");
}

}  // namespace tulmar
