// Covariate columns on a canonical scale.
//
// A fit whose search, derivative steps, tolerances and condition gates are
// stated in absolute terms gives different answers for the same data in
// pascals and in bars. The fitters here run on standardised columns instead:
// each covariate centred on its mean and divided by its standard deviation,
// so that a search sees the same numbers in every unit, and the estimates
// and their covariance are carried back to the caller's unit afterwards by
// the linear map between the two parametrisations (it is the same model).
#pragma once
#include <cstddef>
#include <vector>

namespace qcore::regression {

// The scale of one column. The values are first divided by their largest
// magnitude `unit` (so that neither the mean nor the squares can overflow or
// underflow), then `centre` and `spread` are the mean and the standard
// deviation of those quotients. A constant column keeps spread 1.
struct ColumnScale {
  double unit = 1.0, centre = 0.0, spread = 1.0;
  // The standardised value of x.
  double standard(double x) const { return (x / unit - centre) / spread; }
  // A coefficient on the standardised column as a coefficient on x.
  double slope(double a) const { return a / spread / unit; }
  // d(intercept on x) / d(coefficient on the standardised column): the
  // intercept on x is the standardised intercept minus a * centre / spread.
  double shift() const { return -centre / spread; }
};

// The scale of the values a[0..na) and b[0..nb) taken together.
ColumnScale column_scale(const double* a, std::size_t na, const double* b = nullptr, std::size_t nb = 0);

using Matrix = std::vector<std::vector<double>>;

// J C J' for a square C and a J of as many columns as C has rows: the
// covariance of b = J a from the covariance C of a.
Matrix sandwich(const Matrix& J, const Matrix& C);

}  // namespace qcore::regression
