// The plug-in's computation entry: the up-front check, then the parts-count
// method of the handbook's Appendix A or the part-stress model of the part's
// category. Every answer is one unit's failure rate with its factors in
// multiplication order, the printed factor chain and the warnings.
#include <cmath>
#include <string>
#include <vector>

#include "qcore/predict/cells.hpp"
#include "qcore/pymath.hpp"
#include "quorvel/core/predict/standards/tulmar_bind.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace tulmar {

// ---- results ----

nb::list factor_list(FactorList factors) {
  nb::list out;
  for (const auto& [name, value] : factors) out.append(nb::make_tuple(nb::str(name), nb::float_(value)));
  return out;
}

nb::object sig3(double x) { return refs().sig3(nb::float_(x)); }

nb::object join_text(std::initializer_list<nb::handle> pieces) {
  nb::list parts;
  for (nb::handle p : pieces) parts.append(p);
  return nb::str("").attr("join")(parts);
}

nb::object chain(nb::handle factors) {
  nb::list pieces;
  for (nb::handle pair : factors) {
    if (nb::len(pair) != 2) throw qcore::ValueError("a factor is a (name, value) pair");
    nb::object name = item(pair, 0);
    nb::object value = item(pair, 1);
    pieces.append(join_text({name, nb::str(" "), refs().sig3(value)}));
  }
  return nb::str(" \u00d7 ").attr("join")(pieces);
}

double product(nb::handle factors) {
  double p = 1.0;
  for (nb::handle pair : factors) p = p * nb::cast<double>(item(pair, 1));
  return p;
}

std::optional<std::string> column_number(nb::handle cell_text) {
  if (!PyUnicode_Check(cell_text.ptr())) return std::nullopt;
  std::string s = qb::text_of(cell_text, "column");
  if (!qcore::predict::ascii_digits(s)) return std::nullopt;
  return s;
}

double meta_number(const Tulmar& t, const char* table_name, const std::string& key) {
  return plain_number(table(t, table_name).attr("meta")[nb::str(key.c_str())]);
}

nb::object result(double lambda_p, nb::handle factors, nb::handle chain_text, nb::handle warnings) {
  return nb::make_tuple(nb::float_(lambda_p), factors, chain_text, warnings);
}

// ---- the learning factor ----

double pi_l(const Tulmar& t, nb::handle part) {
  const auto c = meta_floats(t, "217f_5_1_piq", "pil", 4);  // A, B, C, Ycap
  nb::object years = part.attr("get")("years");
  if (blank(years)) return 1.0;  // two years or more in production
  bool too_large = false;
  auto y = to_float(years, &too_large);
  // Years that are not a number give no learning factor; years that are a
  // number the formula cannot use (not finite, beyond the double range, or
  // so far below zero that the factor overflows) are named as such.
  if (!y && !too_large) refuse_missing(t, part, {"years"});
  if (!y || !std::isfinite(*y)) refuse_unusable(t, part, {"years"});
  if (*y >= c[3]) return 1.0;
  return finite_factor(t, part, c[0] * std::exp(c[1] - c[2] * *y), "years");
}

// ---- parts count ----

namespace {

nb::object parts_count(const Tulmar& t, nb::handle part, nb::handle env) {
  nb::object family = need(t, part, "category");
  nb::object type = need(t, part, "type");
  nb::object style = part.attr("style");
  nb::object style_key = blank(style) ? nb::object(nb::str("")) : style;
  nb::object first;
  for (nb::handle rec : t.lg) {
    if (cell(rec, "family").equal(family) && cell(rec, "part_type").equal(type) &&
        cell(rec, "style").equal(style_key)) {
      first = nb::borrow(rec);
      break;
    }
  }
  if (!first.is_valid()) refuse_missing(t, part, {"type"});
  // The rate of the environment; an environment that is no column of the
  // table, like a cell without a number, is named as the missing rate.
  auto no_rate = [&]() {
    nb::list labels;
    labels.append(nb::str("\u03bbg ({})").attr("format")(env));
    refuse_missing(t, part, {}, labels);
  };
  PyObject* raw = PyObject_GetItem(first.ptr(), env.ptr());
  if (!raw) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
    PyErr_Clear();
    no_rate();
  }
  nb::object rate_cell = nb::steal(raw);
  const auto lambda_g = cell_number(rate_cell);
  if (!lambda_g) no_rate();

  double pi_q = 1.0;
  nb::list levels;
  for (nb::handle rec : t.apiq)
    if (cell(rec, "family").equal(family) && cell_number(cell(rec, "piq"))) levels.append(rec);
  if (nb::len(levels) > 0) {
    nb::object quality = need(t, part, "quality");
    nb::object hit;
    for (nb::handle rec : levels) {
      if (cell(rec, "quality").equal(quality)) {
        hit = nb::borrow(rec);
        break;
      }
    }
    if (!hit.is_valid()) refuse_missing(t, part, {"quality"});
    pi_q = *cell_number(cell(hit, "piq"));
  }
  double lambda = *lambda_g * pi_q;
  nb::list factors = factor_list({{"\u03bbg", *lambda_g}, {"\u03c0Q", pi_q}});
  if (family.equal(nb::str("microcircuit"))) {
    const double l = pi_l(t, part);
    factors.append(nb::make_tuple(nb::str("\u03c0L"), nb::float_(l)));
    lambda = lambda * l;
  }
  return result(lambda, factors, chain(factors), nb::list());
}

// The section model of each part-stress category, in SECTIONS order; a
// category whose model is not built is refused like an unknown one.
const SectionModel kModels[7] = {&m5_1, &m6_1, &m6_3, &m9_1, &m10_1, &m15_1, &m16_1};

// The fields whose factors have no printed bound, in field order, by model:
// where finite factors multiply to a rate beyond the double range, these
// are the fields to name (parts count first, then SECTIONS order).
const std::vector<std::string> kUnbounded[8] = {
    {"years"}, {"pins", "years"}, {}, {"rated_power"}, {"power"}, {"capacitance"}, {}, {"holes_wave", "holes_hand", "planes"}};

// The fields of a model that name a choice rather than a number.
bool choice_field(const std::string& name) {
  for (const char* c : {"category", "type", "style", "quality", "package", "application", "contact"})
    if (name == c) return true;
  return false;
}

// A rate that is not finite (finite factors whose product overflows, or a
// factor the handbook tables make infinite) is never returned: the part is
// refused naming the typed fields that drive it, else every typed number of
// its model (else its category).
void check_finite(const Tulmar& t, nb::handle part, int model, nb::handle got) {
  const double lambda = nb::cast<double>(item(got, 0));
  if (std::isfinite(lambda)) return;
  std::vector<std::string> named;
  for (const auto& name : kUnbounded[model])
    if (!blank(read_field(part, name.c_str()))) named.push_back(name);
  if (named.empty()) {
    nb::list listed = fields(t, part.attr("method"), part.attr("category"), part.attr("type"), part.attr("style"));
    for (nb::handle f : listed) {
      std::string name = nb::cast<std::string>(f);
      if (!choice_field(name) && !blank(read_field(part, name.c_str()))) named.push_back(name);
    }
  }
  if (named.empty()) named.push_back("category");
  refuse_unusable(t, part, named);
}

nb::object compute_part(const Tulmar& t, nb::handle part, nb::handle env, nb::handle temp) {
  texts({{part.attr("method"), "part.method"}, {part.attr("category"), "part.category"},
         {part.attr("type"), "part.type"}, {part.attr("style"), "part.style"},
         {part.attr("quality"), "part.quality"}, {env, "env"}});
  check_inputs(t, part);
  if (is_parts_count(part.attr("method"))) {
    nb::object got = parts_count(t, part, env);
    check_finite(t, part, 0, got);
    return got;
  }
  const int i = section_index(part.attr("category"));
  if (i < 0 || !kModels[i]) refuse_missing(t, part, {"category"});
  nb::object got = kModels[i](t, part, env, temp);
  check_finite(t, part, i + 1, got);
  return got;
}

// A part of another type is named in a TypeError (its fields are read all
// along the computation).
nb::object compute(const Tulmar& t, nb::handle part, nb::handle env, nb::handle temp) {
  return qb::read_record(part, "part", "Part", [&] { return compute_part(t, part, env, temp); });
}

constexpr const char* kResult = "tuple[float, list[tuple[str, float]], str, list[str]]";

}  // namespace

void def_compute(nb::class_<Tulmar>& cls) {
  (void)kResult;
  cls.def("compute", &compute, "part"_a.none(), "env"_a.none(), "temp"_a.none(),
          nb::sig("def compute(self, part: quorvel.core.predict.engine.Part, env: str, temp: float | None) "
                  "-> tuple[float, list[tuple[str, float]], str, list[str]]"),
          "The failure rate of ONE unit of a part.\n\n"
          "The part's needed fields are checked first (all missing ones named in one\n"
          "refusal); a parts-count part then gets lambda = lambda_g * pi_Q (* pi_L for\n"
          "microcircuits), a part-stress part the model of its category's handbook\n"
          "section. Factors are multiplied unrounded; the chain shows each with three\n"
          "significant digits. The part's quantity and fixed rate are not read.\n\n"
          "Parameters\n----------\npart : Part\n    The engine's part record.\n"
          "env : str\n    One of `ENVIRONMENTS`.\n"
          "temp : float or None\n    The part's temperature in degrees Celsius as the caller gives it (the\n"
          "    assembly's ambient standing in for a blank part temperature); part\n"
          "    stress only.\n\n"
          "Returns\n-------\ntuple\n"
          "    (lambda_p, factors, chain, warnings): the rate in the unit of the table\n"
          "    that gives the base rate, the (name, value) factors in multiplication\n"
          "    order, the printed chain, and the W-RP-01 sentences in order of arising.\n\n"
          "Raises\n------\nPredictionError\n"
          "    \"E-RP-03\" for missing, unreadable or unmatched fields, \"E-RP-02\" for a\n"
          "    temperature outside the model's stated range, \"E-RP-01\" for a stress\n"
          "    ratio outside [0, 1].")
      .def("_parts_count", &parts_count, "part"_a.none(), "env"_a.none(),
           nb::sig("def _parts_count(self, part: quorvel.core.predict.engine.Part, env: str) "
                   "-> tuple[float, list[tuple[str, float]], str, list[str]]"),
           "The parts-count rate of one unit (Appendix A).\n\n"
           "Parameters\n----------\npart : Part\nenv : str\n\nReturns\n-------\ntuple")
      .def("_pi_l", &pi_l, "part"_a.none(),
           nb::sig("def _pi_l(self, part: quorvel.core.predict.engine.Part) -> float"),
           "The learning factor of microcircuits from the years in production.\n\n"
           "Parameters\n----------\npart : Part\n\nReturns\n-------\nfloat")
      .def_static("_chain", &chain, "factors"_a.none(),
                  nb::sig("def _chain(factors: list[tuple[str, float]]) -> str"),
                  "The printed chain of a factor list: \"name sig3(value)\" joined by \" \u00d7 \".\n\n"
                  "Parameters\n----------\nfactors : list of (str, float)\n\nReturns\n-------\nstr")
      .def("_m5_1", &m5_1, "part"_a.none(), "env"_a.none(), "temp"_a.none(),
           nb::sig("def _m5_1(self, part: quorvel.core.predict.engine.Part, env: str, temp: float | None) "
                   "-> tuple[float, list[tuple[str, float]], str, list[str]]"),
           "The section 5.1 microcircuit model.\n\n"
           "Parameters\n----------\npart : Part\nenv : str\ntemp : float or None\n\nReturns\n-------\ntuple");
  def_discrete(cls);
  def_passive(cls);
}

}  // namespace tulmar
