// numpy-like helpers on plain vectors of doubles, following numpy's own
// algorithms where the digits depend on them (pairwise summation, the order
// of operations in mean/std/linspace/trapezoid/interp/quantile), so that the
// results equal numpy's bit for bit. Array semantics: no exceptions from the
// arithmetic (inf and NaN propagate as in numpy); only the argument errors
// numpy raises are thrown, with numpy's texts.
#pragma once
#include <cstddef>
#include <vector>

namespace qcore::npy {

using Vec = std::vector<double>;

// numpy.linspace(start, stop, num, endpoint): start + i*step with
// step = (stop - start)/div (a subnormal-safe variant when step is 0), the
// last point set to stop when endpoint. ValueError for num < 0.
Vec linspace(double start, double stop, long long num, bool endpoint = true);

// numpy.add.reduce of a contiguous float64 array: pairwise summation with
// numpy's blocking (8 accumulators, blocks of 128), so sums of many terms
// match numpy's.
double sum(const double* a, std::size_t n);
double sum(const Vec& a);
// The same sum, and *within = whether lo < a[i] <= hi for every i (NaN
// fails), in one pass over the data.
double sum_within(const double* a, std::size_t n, double lo, double hi, bool* within);

// numpy.mean: sum / n (NaN for an empty array).
double mean(const Vec& a);
// numpy.var and numpy.std with ddof: mean, squared deviations, pairwise sum,
// divided by max(n - ddof, 0) (inf/NaN when that is 0), sqrt for std.
double var(const Vec& a, double ddof = 0.0);
double std(const Vec& a, double ddof = 0.0);

// numpy.quantile(a, q) and numpy.percentile(a, p) with the default "linear"
// method: virtual index (n-1)*q, numpy's two-sided lerp; NaN when the data
// hold a NaN. ValueError "Quantiles must be in the range [0, 1]" /
// "Percentiles must be in the range [0, 100]"; IndexError for empty data.
double quantile(const Vec& a, double q);
// The same on data already in numpy's sort order (ascending, NaN last), for
// callers that take several quantiles of one large sample; q is not checked.
double quantile_of_sorted(const Vec& sorted, double q);
double percentile(const Vec& a, double p);  // quantile(a, p / 100)

// numpy.interp(x, xp, fp, left, right) for increasing xp: held at fp[0]
// (left) below xp[0] and at fp[-1] (right) above xp[-1]; NaN x gives NaN.
// ValueError "fp and xp are not of the same length." and
// "array of sample points is empty" as numpy.
double interp(double x, const Vec& xp, const Vec& fp);
double interp(double x, const Vec& xp, const Vec& fp, double left, double right);
Vec interp(const Vec& x, const Vec& xp, const Vec& fp);

// numpy.searchsorted(a, v, side): the first index i with a[i] >= v ("left")
// or a[i] > v ("right"), for ascending a, with NaN sorting last.
std::size_t searchsorted(const Vec& a, double v, bool right = false);

// numpy.trapezoid(y, x) and numpy.trapezoid(y, dx=dx):
// sum(d * (y[1:] + y[:-1]) / 2.0) with d = diff(x) or dx, pairwise summed.
double trapezoid(const Vec& y, const Vec& x);
double trapezoid(const Vec& y, double dx = 1.0);

// numpy.polyfit(x, y, deg) for deg 1 and 2: least squares on the column-scaled
// Vandermonde matrix, coefficients highest power first. numpy solves with
// LAPACK's SVD routine; this uses Householder QR on the same scaled system,
// equal to numpy's to rounding (not bit for bit). TypeError/ValueError texts as
// numpy's for empty or mismatched inputs and a negative degree.
Vec polyfit(const Vec& x, const Vec& y, int deg);

// numpy.corrcoef(x, y)[0, 1], through native::corrcoef (numpy's own BLAS
// product where it can be reached, so bit for bit; to rounding otherwise).
// NaN for constant data, as numpy.
double corrcoef(const Vec& x, const Vec& y);

// numpy.unique(a): sorted distinct values; NaNs collapse to one NaN at the end.
Vec unique(const Vec& a);

// numpy.argsort(a, kind="stable"): indices of a stable ascending sort, NaN last.
std::vector<std::size_t> argsort(const Vec& a);

// numpy.diff(a).
Vec diff(const Vec& a);

}  // namespace qcore::npy
