// Hazard laws built in C++: piecewise constant or linear hazard rates with a
// closed-form cumulative hazard, and tabulated cumulative hazards carried by
// a monotone cubic Hermite interpolant (scipy's PchipInterpolator, ported).
#pragma once
#include <cstddef>
#include <vector>

#include "qcore/hazard/object.hpp"

namespace qcore::hazard {

// ---- piecewise ----

struct Segment {
  double start = 0.0, end = 0.0, lam_a = 0.0, lam_b = 0.0;
};

// The checks of segment i (numbered from 1) that follows a segment ending at
// prev, in this order: "core.hazard.segment_start_must_equal" (i) when the
// start lies more than 1e-12 from prev (or is NaN);
// "core.hazard.segment_zero_length_segment" (i, start) when end == start;
// "core.hazard.segment_end_must_follow" (i, start, end) when the end is not a
// finite time after the start.
void check_segment_times(long long i, double start, double end, double prev);
// Then the rates: "core.hazard.segment_hazard_must_be_finite" (i, rate) for a
// NaN or infinite rate; "core.hazard.segment_hazard_must_be" (i, lowest rate,
// time where it occurs) for a rate below 0.
void check_segment_rates(long long i, const Segment& s);

class PiecewiseLaw : public Law {
 public:
  explicit PiecewiseLaw(std::vector<Segment> segments);
  const std::vector<double>& hcum() const { return hcum_; }
  void hazard(const double* t, double* out, std::size_t n) const override;
  void cumulative(const double* t, double* out, std::size_t n) const override;

 private:
  // The segment whose formula gives the value at t: the last segment that
  // selects t (start <= t < end, the last closed at its end), else the
  // nearest one (times in a hair-wide gap or just past the last end); -1
  // for NaN.
  std::ptrdiff_t segment_of(double t) const;
  std::vector<Segment> segs_;
  std::vector<double> hcum_;
  bool ordered_ = true;  // starts and ends both non-decreasing
};

// ---- cubic Hermite interpolation ----

// A cubic Hermite spline through (x, y) with slopes dydx, as scipy's
// CubicHermiteSpline builds it (PPoly coefficients, extrapolating with the
// end pieces, NaN at NaN). ValueError with scipy's texts for non-finite x or
// y, or x not strictly increasing.
class HermiteSpline {
 public:
  HermiteSpline(const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& dydx);
  double value(double t) const;
  double derivative(double t) const;

 private:
  std::ptrdiff_t interval(double t) const;
  // The piece holding t and t's offset in it; false for NaN.
  bool locate(double t, std::size_t& k, double& s) const;
  std::vector<double> x_;
  std::vector<double> c0_, c1_, c2_, c3_;  // c0 s^3 + c1 s^2 + c2 s + c3 on each interval
};

// The slopes PchipInterpolator gives (Fritsch-Butland interior slopes,
// shape-preserving three-point end slopes); at least 3 points.
std::vector<double> pchip_slopes(const std::vector<double>& x, const std::vector<double>& y);

// ---- tabulated ----

// H carried by the PCHIP interpolant through (t, H) up to the last table
// time, then continued as a straight line with the end's hazard rate. With
// refuse_beyond, an array whose largest time exceeds the end by more than
// 1e-12 relative is refused ("core.hazard.t_g_is_beyond.3": the largest
// time, the first and the last table time).
class TabulatedLaw : public Law {
 public:
  TabulatedLaw(const std::vector<double>& t, const std::vector<double>& H, bool refuse_beyond);
  double end_time() const { return tab_end_; }
  double end_rate() const { return lam_end_; }
  double end_cumulative() const { return H_end_; }
  void hazard(const double* t, double* out, std::size_t n) const override;
  void cumulative(const double* t, double* out, std::size_t n) const override;

 private:
  void check(const double* t, std::size_t n) const;
  HermiteSpline pch_;
  double t0_, tab_end_, lam_end_, H_end_;
  bool refuse_;
};

}  // namespace qcore::hazard
