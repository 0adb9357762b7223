// The analysis, grouped fit and record of a real-line location-scale family
// (smallest extreme value or logistic), shared by the two family modules.
#include <cstdio>
#include <string>

#include "bind/life_data.hpp"
#include "bind/location_scale.hpp"
#include "bind/passes.hpp"

namespace qb {
using namespace nanobind::literals;
namespace ls = qcore::ls;

namespace {

void check_level(double level, const char* key) {
  if (!(0.0 < level && level < 1.0)) throw qcore::Refusal::unformatted(key);
}

// Copies the pattern in one pass, putting the argument of that index in place of each @ and digit.
// With the scale named sigma, "@3 * se(ln @3)" becomes "sigma * se(ln sigma)". Inserted text is
// not scanned again.
std::string fmt(const char* pattern, const LsFamily& f) {
  // Patterns name the fields in this order: law, record, kind, scale,
  // se_scale, bare fitter, confidence key, too-few key, search key, quantile.
  std::string out;
  // Ten entries match the ten digits, so the index stays in range. Only one digit is read: "@12"
  // would give entry 1 followed by a 2. The position of an entry is its number in the patterns, so
  // reordering the array changes every text below.
  const char* args[] = {f.law_name, f.record,      f.kind,           f.scale,      f.se_scale,
                        f.bare,     f.confidence_key, f.too_few_key, f.search_key, f.quantile_doc};
  for (const char* p = pattern; *p; ++p) {
    // Reading p[1] is valid even for an @ at the very end: it is then the terminating zero, and
    // the @ is copied as it stands.
    if (*p == '@' && p[1] >= '0' && p[1] <= '9') {
      out += args[p[1] - '0'];
      // Steps over the digit; the loop's own increment then passes the @.
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

// This text and the four below are patterns for fmt and become Python docstrings, so a literal @
// directly before a digit cannot be written in them.
const char* const kRecordDoc = R"(Fit of the @0 law: the fitted model, the estimates with their
standard errors, the covariance of (mu, ln @3), two-sided bounds and
cautions.

Parameters
----------
model : Durnop
    Kind "@2"; its ``ci`` is the same mapping object as this record's.
mu : float
    Location, in the time unit of the data.
@3 : float
    Scale, in the time unit of the data, above 0.
se_mu : float
    Standard error of mu.
@4 : float
    Standard error of @3 by the delta method from ln @3: @3 * se(ln @3).
cov : numpy.ndarray
    2 x 2 covariance on (mu, ln @3); an entry that the time unit cannot
    hold (beyond the double range) is NaN, with a caution.
ci_level : float, optional
    Two-sided level of the bounds (default 0.95).
ci : dict, optional
    "mu" and "@3" mapped to (lower, upper).
warnings : list of str, optional
    Cautions of the fit (default empty).
)";

// The quantile shown at @9 is the text quantile_doc, whereas the value returned comes from the
// function pointer w; a change to one needs the same change to the other.
const char* const kBLifeDoc = R"(Time by which the fraction p of units has failed.

Parameters
----------
p : float
    Fraction failed, strictly between 0 and 1.

Returns
-------
float
    t_p = mu + @3 * w_p with w_p = @9, in the time unit; not clamped, so
    it may be negative.

Raises
------
ValueError
    p outside the open interval (0, 1), NaN included
    ("estimate.mabrick.fraction_p_must_be"); a record whose location or
    scale was edited to no law ("estimate.mabrick.fit_law_must_be").
ZeroDivisionError
    p = 1 for the logistic law (the same key).
TypeError
    p that is not a real number (a bool included).
)";

const char* const kBLifeCiDoc = R"(Delta-method bounds on the time by which the fraction p has failed.

Parameters
----------
p : float
    Fraction failed, strictly between 0 and 1.

Returns
-------
tuple of float
    (t - half, t + half) with t = self.b_life(p) and
    half = z * sqrt(max(g' cov g, 0)), g = (1, @3 * w_p), z the standard
    normal quantile at 0.5 + ci_level / 2. Never None.

Raises
------
ValueError
    p outside the open interval (0, 1), NaN included
    ("estimate.mabrick.fraction_p_must_be"), before any bound is formed; a
    record whose location or scale was edited to no law
    ("estimate.mabrick.fit_law_must_be").
ZeroDivisionError
    p = 1 for the logistic law (the same key).
TypeError
    p that is not a real number (a bool included), or a covariance that
    is not a 2 x 2 matrix of real numbers.
)";

// The order given under Raises is kept by the binding below, which checks the level before it
// converts times or censored.
const char* const kAnalysisDoc = R"(Maximum-likelihood analysis of the @0 law on failure and
right-censored times: the bare fit (@5), the covariance of (mu, ln @3)
from the numeric Hessian of the same censored likelihood (ls_cov; the
inverse of the exact Hessian where its difference steps give no
positive-definite matrix), standard errors and bounds at level ci.

Parameters
----------
times : sequence of float
    Failure times (any time unit; zero and negative values are accepted).
censored : sequence of float or None
    Right-censored (suspension) times in the same unit; None for none.
ci : float
    Two-sided confidence level of the bounds, strictly between 0 and 1.

Returns
-------
@1
    The record; its ci mapping is the model's ci mapping. The model keeps
    cov None and ci_level 0.95; the record carries the covariance and ci.

Raises
------
ValueError
    ci not strictly between 0 and 1 ("@6"), before the data are read; the
    refusals of @5 (too few failures, times that are not finite, no
    spread, no maximum); a scale so far below 1 that the law's shape 1/s
    lies beyond the largest double in this time unit
    ("estimate.durnop.fit_not_finite").
)";

// The not-determined and row-length keys are described in words because fmt's ten placeholders are
// all taken and neither key is among them.
const char* const kGroupedDoc = R"(Maximum-likelihood fit of the @0 law to grouped inspection rows.

Each row (start a, end b, failed d, censored c) says that d units failed in
(a, b] and c units were removed unfailed at b. Bounds may be negative, and
infinite for an interval open at that side; the distribution function is
evaluated at every bound. The binned likelihood
sum d ln(F(b) - F(a)) + c ln(1 - F(b)) is maximised by Nelder-Mead on
(mu, ln @3) from the median and spread of the failure midpoints, on the
values less that median in units of that spread (of the typical width of
the rows with failures, where that is larger); the point is checked on
curvature-scaled derivatives and polished where it is short of the
maximum. The covariance is the inverse numeric Hessian of the same
objective.

Parameters
----------
intervals : sequence of (float, float, float, float)
    The rows (start, end, failed, censored), times in any one unit; counts
    are whole numbers.
    A pandas DataFrame is read by its columns start, end, failed and
    censored (others left out; numbered columns 0 to 3 by position).
ci : float
    Two-sided confidence level of the bounds, strictly between 0 and 1.

Returns
-------
@1
    The record; model.loglik is the maximised binned log-likelihood,
    n_units and r_failures the units of the kept rows.

Raises
------
ValueError
    ci not strictly between 0 and 1 ("@6"); a row with a NaN bound or
    whose end is not after its start, negative, non-finite or
    fractional counts, fewer than 2 rows with units or fewer than 2
    failures (the "estimate.durnop.*" row keys); exactly 2 failures
    ("@7"); no start at which every row has probability ("@8"); rows
    whose likelihood keeps rising toward a boundary, a scale of 0 or a
    location and scale without bound (the not-determined key of the
    family); a row of other than four values (the family's
    "interval_row_needs_four" key, by row number); a scale so far below 1
    that the law's shape 1/s lies beyond the largest double in this time
    unit ("estimate.durnop.fit_not_finite").
OverflowError
    Unit counts beyond the 64-bit range.
TypeError
    intervals not an iterable of rows, a row that is not a sequence, or a
    value that is not a real number (each named by its row).
)";

}  // namespace

// Puts the very objects of mabrick and durnop under this module's names, so both modules must be
// importable when a family module loads. An import that fails raises from here.
void bind_family_imports(nb::module_& m, const char* bare_fitter, bool grouped_helpers) {
  nb::module_ mabrick = nb::module_::import_("quorvel.estimate.mabrick");
  nb::module_ durnop = nb::module_::import_("quorvel.estimate.durnop");
  // Done while the module loads, so that the model class is known before a fit builds a model; the
  // later call in ls_fit_result then finds it adopted.
  adopt_durnop();
  m.attr(bare_fitter) = mabrick.attr(bare_fitter);
  m.attr("ls_cov") = mabrick.attr("ls_cov");
  m.attr("Durnop") = durnop.attr("Durnop");
  m.attr("validate_grouped_rows") = durnop.attr("validate_grouped_rows");
  if (grouped_helpers) {
    m.attr("grouped_negll") = durnop.attr("grouped_negll");
    m.attr("grouped_ls_cov") = durnop.attr("grouped_ls_cov");
  }
}

// Meant to run once per module: the record, docstrings and signatures are statics filled from the
// first f. The imports come first, then the record class, then the methods attached to it, and
// last the two module functions that return it.
void register_ls_family(nb::module_& m, const LsFamily& f) {
  add_pass_counter(m);
  // The returned modules are dropped; the two imports only load them, so that a missing numpy
  // stops the module from loading.
  nb::module_::import_("math");
  nb::module_::import_("numpy");
  bind_family_imports(m, f.bare, true);

  Record<LsFitData>& rec = ls_fit_record(f.record, f.scale, f.se_scale);
  nb::object cls = rec.define(m);
  static std::string record_doc = fmt(kRecordDoc, f);
  cls.attr("__doc__") = nb::str(record_doc.c_str());

  // The methods outlive this call while f is only a reference, so they capture a copy of the name
  // and the bare function pointer.
  const std::string scale = f.scale;
  auto w = f.w;
  static std::string b_life_doc = fmt(kBLifeDoc, f), b_life_ci_doc = fmt(kBLifeCiDoc, f);
  // The module's own name qualifies the record type in the signatures.
  const std::string module_name = nb::cast<std::string>(m.attr("__name__"));
  // The signature and docstring texts are static so that the c_str() pointers handed to the
  // bindings stay valid after this function returns.
  static std::string b_life_sig = "def b_life(self, p: float) -> float";
  static std::string b_life_ci_sig = "def b_life_ci(self, p: float) -> tuple[float, float]";
  // The default of 0.95 is written here as text and again in the argument list of the binding; the
  // two must be kept equal, as in the grouped signature.
  static std::string analysis_sig = std::string("def ") + f.analysis +
                                    "(times: collections.abc.Iterable[float], censored: collections.abc.Iterable[float] | None "
                                    "= None, ci: float = 0.95) -> " + module_name + "." + f.record;
  static std::string grouped_sig = std::string("def ") + f.grouped +
                                   "(intervals: " QB_ROWS_TYPE ", ci: float = "
                                   "0.95) -> " + module_name + "." + f.record;
  add_method(
      cls, "b_life",
      [scale, w](nb::handle self, nb::handle p) {
        // The type of p is settled before the record is read, so a bool is refused even on a
        // record with unusable fields.
        const double pv = fraction_arg(p);
        // Reads only the location and scale, not through ls_fit_view, so b_life does not depend on
        // the record's cov or ci_level.
        const double mu = to_real(self.attr("mu"), "mu");
        const double s = to_real(self.attr(scale.c_str()), scale.c_str());
        check_fit_law(mu, s);
        // With mu = 1, scale 3 and w(pv) = -2 the result is -5; negative times are valid on the
        // real line.
        return mu + s * w(pv);
      },
      "p"_a, nb::sig(b_life_sig.c_str()), b_life_doc.c_str());
  add_method(
      cls, "b_life_ci",
      [scale, w](nb::handle self, nb::handle p) {
        const double pv = fraction_arg(p);
        const LsFitView v = ls_fit_view(self, scale.c_str());
        const double z = ls::z_of(v.ci_level);
        // Evaluating w(pv) here lets a fraction outside its range be refused before b_life is
        // called. By the formula in the docstring, scale 2, w = -1 and a diagonal cov of 0.04 and
        // 0.01 give g = (1, -2) and a variance of 0.04 + 4 * 0.01 = 0.08, so the half width at z =
        // 1.96 is about 0.55.
        const double half = ls::delta_half_width(v.cov, v.scale, w(pv), z);
        // Called through the Python attribute, so a subclass that overrides b_life moves the
        // centre of the interval; the half width still comes from the family's own w.
        const double t = to_real(self.attr("b_life")(p), "b_life");
        return nb::make_tuple(nb::float_(t - half), nb::float_(t + half));
      },
      "p"_a, nb::sig(b_life_ci_sig.c_str()), b_life_ci_doc.c_str());

  // Copied for the two lambdas below. The copy holds the char pointers, not their text, so the
  // strings in f must live as long as the module.
  const LsFamily fam = f;
  static std::string analysis_doc = fmt(kAnalysisDoc, f), grouped_doc = fmt(kGroupedDoc, f);
  // Each argument is marked none(), which lets None through to the body: for censored it means no
  // suspensions, and the other two are left to their own conversions.
  m.def(
      f.analysis,
      [fam](nb::handle times, nb::handle censored, nb::handle ci) {
        const double level = to_real(ci, "ci");
        check_level(level, fam.confidence_key);
        // Both are built while the GIL is held and declared outside the unlocked block, so they
        // are also destroyed with it held, even when the analysis throws. The final true applies
        // to censored alone.
        const ValuesArg tf(times, "times"), tc(censored, "censored", true);
        ls::LsAnalysis a;
        {
          // Inside this block only C++ data may be used, so analyse gets plain value ranges. The
          // closing brace takes the GIL back before the Python record is built.
          nb::gil_scoped_release unlocked;
          a = fam.analyse(tf.values(), tc.values());
        }
        // The record already exists from registration, so the names passed here do not change it.
        auto& r = ls_fit_record(fam.record, fam.scale, fam.se_scale);
        // The analysis must store its estimates under "mu" and under the family's scale name. That
        // same name labels the record field and the ci entry, so the three have to agree.
        return ls_fit_result(r, a.model, fam.scale, a.model.params.at("mu"), a.model.params.at(fam.scale),
                             a.spread, level);
      },
      "times"_a.none(), "censored"_a.none() = nb::none(), "ci"_a.none() = 0.95, nb::sig(analysis_sig.c_str()),
      analysis_doc.c_str());

  m.def(
      f.grouped,
      [fam](nb::handle intervals, nb::handle ci) {
        const double level = to_real(ci, "ci");
        check_level(level, fam.confidence_key);
        // The rows become plain C++ data here, before the GIL is released. Negative bounds are
        // allowed because these laws live on the whole real line.
        const qcore::life::GroupedData data =
            checked_grouped_rows_py(intervals, fam.row_length_key, /*allow_negative=*/true);
        ls::GroupedFit g;
        {
          nb::gil_scoped_release unlocked;
          // The three keys let the shared fitter refuse with the family's own messages; their
          // order is too few, search, not determined.
          g = ls::fit_grouped(data, fam.law, {fam.too_few_key, fam.search_key, fam.not_determined_key});
        }
        // The grouped fit returns bare numbers, so the model is put together here; cov and
        // ci_level keep their defaults, and ci is filled in by ls_fit_result.
        qcore::life::Durnop model;
        model.kind = fam.kind;
        model.params.set("mu", g.mu);
        model.params.set(fam.scale, g.s);
        // A scale of 0.25 gives shape 4. A scale of 1e-309 would need 1e309, which is past the
        // largest double, so the division gives infinity.
        model.shape = 1.0 / g.s;
        model.loglik = g.loglik;
        model.n_units = g.n_units;
        model.r_failures = g.r_failures;
        // Has to follow the assignments above, since it judges the finished model, and comes
        // before any Python object is built from it.
        qcore::life::require_finite_fit(model);
        auto& r = ls_fit_record(fam.record, fam.scale, fam.se_scale);
        return ls_fit_result(r, model, fam.scale, g.mu, g.s, g.spread, level);
      },
      "intervals"_a.none(), "ci"_a.none() = 0.95, nb::sig(grouped_sig.c_str()), grouped_doc.c_str());
}

}  // namespace qb
