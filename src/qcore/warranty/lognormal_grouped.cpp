#include "qcore/warranty/lognormal_grouped.hpp"

#include <cmath>
#include <limits>

#include "qcore/errors.hpp"
#include "qcore/interrupt.hpp"
#include "qcore/numerics/newton_start.hpp"
#include "qcore/numerics/npy.hpp"
#include "qcore/numerics/passes.hpp"
#include "qcore/numerics/npy_native.hpp"
#include "qcore/numerics/optimize.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/pymath.hpp"

namespace qcore::warranty {

LognormalGroupedNegll::LognormalGroupedNegll(const std::vector<GroupedRow>& rows) {
  for (const auto& r : rows)
    if (r.failed != 0.0 || r.censored != 0.0) rows_.push_back(r);
}

double LognormalGroupedNegll::operator()(double mu, double log_sigma) const {
  const double sigma = py::exp(log_sigma);
  num::count_pass();
  double sum = 0.0;
  for (const auto& r : rows_) {
    // An end that a change of unit took below the smallest double is 0: no
    // lognormal mass lies below it (its logarithm is -inf). A negative end
    // stays the logarithm's domain error.
    const double zb = ((r.end == 0.0 ? -std::numeric_limits<double>::infinity() : py::log(r.end)) - mu) / sigma;
    const double Fb = sf::ndtr(zb);
    const double Fa = r.start > 0.0 ? sf::ndtr((py::log(r.start) - mu) / sigma) : 0.0;
    if (r.failed != 0.0) {
      const double p = Fb - Fa;
      if (p <= 0.0) return kWall;
      sum += r.failed * std::log(p);
    }
    if (r.censored != 0.0) {
      const double S = sf::ndtr(-zb);
      if (S <= 0.0) return kWall;
      sum += r.censored * log_survival(Fb, S);
    }
  }
  return -sum;
}

LognormalGroupedFit lognormal_grouped(const LognormalGroupedNegll& negll) {
  std::vector<double> mids;
  for (const auto& r : negll.rows())
    if (r.failed != 0.0) mids.push_back((r.start + r.end) / 2.0);
  // No failing row: the mean of nothing is NaN and the search cannot meet
  // its tolerances, so it ends in the refusal.
  const double mu0 = (mids.empty() ? std::nan("") : npy::mean(npy::native::log(mids))) + 1.0;

  num::NelderMeadOptions opt;
  opt.xatol = 1e-10;
  opt.fatol = 1e-10;
  opt.maxiter = 20000;
  InterruptCheck check(negll.rows().size() > 1000 ? 1 : 64);
  // Every row adds a term >= 0, so the objective at a start where every cell
  // has probability is the size of its terms; they are added one by one, so
  // the tolerances are floored at four units of the rounding of such a sum
  // (num::nelder_mead_floored with the count of rows): below it, past some
  // 10^4 rows, the search ran to its 20,000 iterations.
  const std::vector<double> x0{mu0, 0.0};
  const double f0 = negll(x0[0], x0[1]);
  const num::NelderMeadResult res = num::nelder_mead_floored(
      [&](const std::vector<double>& th) {
        check.poll();
        const double v = negll(th[0], th[1]);
        return std::isnan(v) ? kWall : v;
      },
      x0, opt, f0 < kWall ? f0 : 0.0, negll.rows().size());
  if (!res.success) throw Refusal::unformatted("estimate.warranty.the_lognormal_triangle_fit");
  return {res.x, -res.fun};
}

num::Matrix num_hessian(const std::function<double(const std::vector<double>&)>& fun, const std::vector<double>& x,
                        double rel) {
  std::vector<double> h(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double ax = std::fabs(x[i]);
    h[i] = ax > 1.0 ? rel * ax : rel * 1.0;
  }
  return num::hessian_four_point(fun, x, h, true);
}

}  // namespace qcore::warranty
