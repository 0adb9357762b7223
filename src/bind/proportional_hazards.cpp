/*
 * Carries data between Python and qcore's Cox fit in both directions. On the way in, the options
 * and the covariate table are checked, with refusals worded by the caller's Keys, before fit takes
 * the table over; checks on X therefore have to precede it. On the way out, append_rows adds the
 * fit's rows to lists the record already holds. survival_at later starts from such a record alone,
 * reading its fields again through checked conversions.
 */
#include "bind/proportional_hazards.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "bind/life_data.hpp"
#include "bind/location_scale.hpp"
#include "bind/unpack.hpp"
#include "qcore/numerics/checks.hpp"
#include "qcore/interrupt.hpp"

namespace qb::ph {
namespace rg = qcore::regression;

namespace {

// numpy.ptp of a column: NaN when it holds a NaN.
double column_range(const FloatTable& t, std::size_t j) {
  double lo = INFINITY, hi = -INFINITY;
  for (std::size_t i = 0; i < t.rows; ++i) {
    const double v = t.at(i, j);
    if (std::isnan(v)) return v;
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
  }
  // A column holding only +inf gives inf - inf = NaN, so it passes the constant gate just as a
  // column with a NaN does.
  return hi - lo;
}

}  // namespace

void read_options(nb::handle ties, nb::handle ci, const Keys& keys, rg::CoxInput& in) {
  const bool efron = py_equal(ties, "efron");
  if (!efron && !py_equal(ties, "breslow")) throw qcore::Refusal::unformatted(keys.ties);
  const double level = to_real(ci, "ci");
  // Written as a negated range so that a NaN level is refused too; 0.5 and 0.999 themselves are
  // also outside.
  if (!(0.5 < level && level < 0.999)) throw qcore::Refusal::unformatted(keys.level);
  in.efron = efron;
  in.ci = level;
}

void check_rows(const rg::CoxInput& in, const FloatTable& X, const Keys& keys) {
  const std::size_t n = X.rows, k = X.cols;
  long long events = 0;
  // The sum equals the number of events only while the flags in d are 0 or 1.
  for (unsigned char e : in.d) events += e;
  if (events < 3) throw qcore::Refusal::unformatted(keys.events);
  // Two covariates need at least 5 rows.
  if (n < k + 3) throw qcore::Refusal(keys.too_few, {static_cast<long long>(k)});
  for (std::size_t j = 0; j < k; ++j)
    if (column_range(X, j) == 0.0) throw qcore::Refusal(keys.constant, {static_cast<long long>(j + 1)});
  // A table without columns skips the loop above, so too few events or rows are reported ahead of
  // this.
  if (k == 0) throw qcore::Refusal::unformatted(keys.no_columns);
}

void check_finite(const FloatTable& X, const Keys& keys) {
  // Columns form the outer loop so that the lowest bad column is named: with NaNs at row 1, column
  // 3 and row 9, column 2, the refusal says 2.
  for (std::size_t j = 0; j < X.cols; ++j)
    for (std::size_t i = 0; i < X.rows; ++i)
      if (!std::isfinite(X.at(i, j))) throw qcore::Refusal(keys.not_finite, {static_cast<long long>(j + 1)});
}

rg::CoxOutput fit(rg::CoxInput& in, FloatTable&& X, rg::CoxForm form) {
  in.k = X.cols;
  // The table's values are gone from X after this; the caller must not read them again.
  in.X = std::move(X.data);
  nb::gil_scoped_release unlocked;
  return rg::fit_cox(in, form);
}

double partial_nll(const std::vector<double>& b, const std::vector<double>& start, const std::vector<double>& stop,
                   const std::vector<double>& d, const FloatTable& x, bool efron) {
  std::vector<unsigned char> ev(d.size());
  for (std::size_t i = 0; i < d.size(); ++i) ev[i] = d[i] == 1.0;
  nb::gil_scoped_release unlocked;
  const rg::RiskSets rs = rg::make_risk_sets(start, stop, ev, x.data.data(), x.cols);
  // The identity list brings in every column, pairing b[j] with column j. b is passed as a bare
  // pointer, so its length must already match x.cols.
  std::vector<std::size_t> cols(x.cols);
  for (std::size_t j = 0; j < cols.size(); ++j) cols[j] = j;
  rg::CoxWork work;
  return rg::partial_nll(rs, b.data(), cols.data(), cols.size(), efron, work);
}

void append_rows(nb::handle rec, const rg::CoxOutput& o, const Keys& keys) {
  // Rows are appended in place, so a second call on the same record would duplicate them.
  // nb::borrow does no type check: these attributes must already be lists.
  if (o.caution) nb::borrow<nb::list>(rec.attr("warnings")).append(tx(keys.separation));
  nb::list lr = nb::borrow<nb::list>(rec.attr("lr_tests"));
  for (const auto& t : o.lr_tests) lr.append(nb::make_tuple(t.j, t.lr, t.p));
  nb::list base = nb::borrow<nb::list>(rec.attr("baseline"));
  for (const auto& [tv, h] : o.baseline) base.append(nb::make_tuple(tv, h));
  nb::list ph = nb::borrow<nb::list>(rec.attr("ph_tests"));
  for (const auto& row : o.ph_tests) ph.append(nb::make_tuple(row.j, row.corr, row.p));
}

CurveFields read_curve_fields(nb::handle res, const Keys& keys) {
  const std::string rec = keys.record;
  CurveFields f;
  f.coefs = to_reals(res.attr("coefs"), (rec + ".coefs").c_str());
  f.x_mean = to_reals(res.attr("x_mean"), (rec + ".x_mean").c_str());
  if (f.x_mean.size() != f.coefs.size())
    throw qcore::Refusal(keys.record_lengths,
                         {static_cast<long long>(f.coefs.size()), static_cast<long long>(f.x_mean.size())});
  for (const auto& [name, v] : {std::pair{"coefs", &f.coefs}, std::pair{"x_mean", &f.x_mean}})
    if (!qcore::num::all_finite(v->data(), v->size())) throw qcore::Refusal(keys.record_not_finite, {std::string(name)});

  const std::string what = rec + ".baseline";
  nb::object base = res.attr("baseline");
  // a mapping would be read by its keys
  if (PyDict_Check(base.ptr()))
    throw qcore::TypeError(what + " must be a sequence of (time, H0) pairs, not " + nb::type_name(base.type()).c_str());
  nb::object rows = sequence_items(base, what.c_str(), "(time, H0) pairs");
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(rows.ptr());
  f.times.reserve(static_cast<std::size_t>(n));
  f.h0.reserve(static_cast<std::size_t>(n));
  qcore::InterruptCheck ic;
  for (Py_ssize_t i = 0; i < n; ++i) {
    ic.poll();
    PyObject* row = PySequence_Fast_GET_ITEM(rows.ptr(), i);
    nb::object t, h;
    if (PyTuple_CheckExact(row) && PyTuple_GET_SIZE(row) == 2) {  // the rows a fit makes, read at once
      t = nb::borrow(PyTuple_GET_ITEM(row, 0));
      h = nb::borrow(PyTuple_GET_ITEM(row, 1));
    } else {
      std::vector<nb::object> items = unpack_exact(row, 2, what.c_str(), i, "(time, H0)");
      t = std::move(items[0]);
      h = std::move(items[1]);
    }
    // The field's name is built only for values that are not floats. It counts from 0, as Python
    // indexing does, so the fifth row is CoxResult.baseline[4][1], while the refusal below would
    // call it row 5.
    const double h0 = PyFloat_Check(h.ptr()) ? PyFloat_AS_DOUBLE(h.ptr())
                                                  : real_value(h, (what + "[" + std::to_string(i) + "][1]").c_str());
    if (!(std::isfinite(h0) && h0 >= 0.0)) throw qcore::Refusal(keys.baseline_row, {static_cast<long long>(i + 1)});
    f.times.push_back(std::move(t));
    f.h0.push_back(h0);
  }
  return f;
}

nb::list survival_at(nb::handle res, nb::handle x_star, const Keys& keys) {
  const CurveFields f = read_curve_fields(res, keys);
  // counted before its values are read
  nb::object items = number_items(x_star, "x_star");
  if (static_cast<std::size_t>(PySequence_Fast_GET_SIZE(items.ptr())) != f.coefs.size())
    throw qcore::Refusal::unformatted(keys.one_x);
  const std::vector<double> x = floats_like(items, "x_star");
  for (std::size_t j = 0; j < x.size(); ++j)
    if (!std::isfinite(x[j])) throw qcore::Refusal(keys.x_not_finite, {static_cast<long long>(j + 1)});
  // Where x_star equals x_mean the relative hazard is 1, so a row with H0 = 0.5 gives exp(-0.5),
  // about 0.607. The curve follows the order of h0, which lets times[i] label s[i].
  const std::vector<double> s = rg::survival_curve(f.coefs, f.x_mean, x, f.h0);
  nb::list out;
  for (std::size_t i = 0; i < s.size(); ++i) out.append(nb::make_tuple(f.times[i], s[i]));
  return out;
}

}  // namespace qb::ph
