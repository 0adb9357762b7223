#include "qcore/cost/lifecycle.hpp"

#include "qcore/cost/spares.hpp"
#include "qcore/pymath.hpp"

namespace qcore::cost {

std::vector<CurvePoint> lifecycle_curve(const CurveArgs& a, const std::function<double(double)>& renewal) {
  std::vector<CurvePoint> out;
  out.reserve(kCurvePoints);
  for (int i = 0; i < kCurvePoints - 1; ++i) {
    CurvePoint p;
    p.i = i;
    p.t = i == 0 ? 0.0 : (a.H * static_cast<double>(i)) / 40.0;
    if (a.preventive) {
      const double frac = py::div(p.t, a.H);
      p.cm = a.cm_arm * frac;
      p.down = a.down * frac;
      p.mu = a.n_fail * frac;
    } else {
      p.mu = a.m * renewal(p.t);
      p.cm = p.mu * a.c_rep;
      p.down = a.downtime_on ? (p.mu * a.h_dt) * a.c_dt : 0.0;
    }
    // the stock is held whole from the start; only its shortage grows with mu
    p.spares = a.spares ? a.s * a.c_hold + a.c_short * poisson_e_short(p.mu, a.s) : 0.0;
    p.salv = 0.0;
    p.c = rollup(a.acq, p.cm, p.spares, p.down, 0.0);
    out.push_back(p);
  }
  // the last point recomputes nothing from t: the engine's values as they stand
  CurvePoint last;
  last.i = kCurvePoints - 1;
  last.t = a.H;
  last.mu = a.n_fail;
  last.cm = a.cm_arm;
  last.down = a.down;
  last.spares = a.sp_cost;
  last.salv = a.salv;
  last.c = rollup(a.acq, a.cm_arm, a.sp_cost, a.down, a.salv);
  out.push_back(last);
  return out;
}

}  // namespace qcore::cost
