#include "bind/proportional_hazards.hpp"

#include <cmath>

#include "bind/life_data.hpp"
#include "bind/location_scale.hpp"
#include "qcore/pymath.hpp"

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
  return hi - lo;
}

}  // namespace

void read_options(nb::handle ties, nb::handle ci, const Keys& keys, rg::CoxInput& in) {
  const bool efron = py_equal(ties, "efron");
  if (!efron && !py_equal(ties, "breslow")) throw qcore::Refusal::unformatted(keys.ties);
  const double level = to_real(ci, "ci");
  if (!(0.5 < level && level < 0.999)) throw qcore::Refusal::unformatted(keys.level);
  in.efron = efron;
  in.ci = level;
}

void check_rows(const rg::CoxInput& in, const FloatTable& X, const Keys& keys) {
  const std::size_t n = X.rows, k = X.cols;
  long long events = 0;
  for (unsigned char e : in.d) events += e;
  if (events < 3) throw qcore::Refusal::unformatted(keys.events);
  if (n < k + 3) throw qcore::Refusal(keys.too_few, {static_cast<long long>(k)});
  for (std::size_t j = 0; j < k; ++j)
    if (column_range(X, j) == 0.0) throw qcore::Refusal(keys.constant, {static_cast<long long>(j + 1)});
  if (k == 0) throw qcore::Refusal::unformatted(keys.no_columns);
}

void check_finite(const FloatTable& X, const Keys& keys) {
  for (std::size_t j = 0; j < X.cols; ++j)
    for (std::size_t i = 0; i < X.rows; ++i)
      if (!std::isfinite(X.at(i, j))) throw qcore::Refusal(keys.not_finite, {static_cast<long long>(j + 1)});
}

rg::CoxOutput fit(rg::CoxInput& in, FloatTable&& X, rg::CoxForm form) {
  in.k = X.cols;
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
  std::vector<std::size_t> cols(x.cols);
  for (std::size_t j = 0; j < cols.size(); ++j) cols[j] = j;
  rg::CoxWork work;
  return rg::partial_nll(rs, b.data(), cols.data(), cols.size(), efron, work);
}

void append_rows(nb::handle rec, const rg::CoxOutput& o, const Keys& keys) {
  if (o.caution) nb::borrow<nb::list>(rec.attr("warnings")).append(tx(keys.separation));
  nb::list lr = nb::borrow<nb::list>(rec.attr("lr_tests"));
  for (const auto& t : o.lr_tests) lr.append(nb::make_tuple(t.j, t.lr, t.p));
  nb::list base = nb::borrow<nb::list>(rec.attr("baseline"));
  for (const auto& [tv, h] : o.baseline) base.append(nb::make_tuple(tv, h));
  nb::list ph = nb::borrow<nb::list>(rec.attr("ph_tests"));
  for (const auto& row : o.ph_tests) ph.append(nb::make_tuple(row.j, row.corr, row.p));
}

nb::list survival_at(nb::handle res, nb::handle x_star, const Keys& keys) {
  nb::object coefs_obj = res.attr("coefs");
  if (length_of(x_star) != length_of(coefs_obj)) throw qcore::Refusal::unformatted(keys.one_x);
  const std::vector<double> x = float_values(x_star, "x_star");
  for (std::size_t j = 0; j < x.size(); ++j)
    if (!std::isfinite(x[j])) throw qcore::Refusal(keys.x_not_finite, {static_cast<long long>(j + 1)});
  const std::vector<double> coefs = float_values(coefs_obj, "coefs");
  const std::vector<double> mean = float_values(res.attr("x_mean"), "x_mean");
  if (mean.size() != x.size() || coefs.size() != x.size())
    throw qcore::ValueError("coefs, x_mean and x_star must have the same length");
  double lp = 0.0;
  for (std::size_t j = 0; j < x.size(); ++j) lp += coefs[j] * (x[j] - mean[j]);
  nb::list out;
  nb::object rows = stable_items(res.attr("baseline"), "baseline must be a sequence of (time, H0) rows");
  const Py_ssize_t nrows = PySequence_Fast_GET_SIZE(rows.ptr());
  if (nrows == 0) return out;
  const double hr = qcore::py::exp(lp);
  for (Py_ssize_t i = 0; i < nrows; ++i) {
    nb::object row = unpack(PySequence_Fast_GET_ITEM(rows.ptr(), i), 2);
    nb::handle t = PySequence_Fast_GET_ITEM(row.ptr(), 0);
    const double h0 = to_real(PySequence_Fast_GET_ITEM(row.ptr(), 1), "H0");
    out.append(nb::make_tuple(t, qcore::py::exp(-h0 * hr)));
  }
  return out;
}

}  // namespace qb::ph
