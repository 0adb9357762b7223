// The life-cycle cost of a fleet: the 41-point cumulative cost curve from the
// engine's component values. Every sum keeps the roll-up's association
// (((acq + cm) + spares) + down) + salvage, so that the last point equals the
// engine's total bit for bit.
#pragma once
#include <functional>
#include <vector>

namespace qcore::cost {

constexpr int kCurvePoints = 41;

struct CurvePoint {
  int i = 0;
  double t = 0.0, mu = 0.0, cm = 0.0, down = 0.0, spares = 0.0, salv = 0.0, c = 0.0;
};

struct CurveArgs {
  bool preventive = false;   // policy "pm": time-driven rows scale linearly in t
  double m = 0.0, H = 0.0;
  double acq = 0.0, cm_arm = 0.0, sp_cost = 0.0, down = 0.0, salv = 0.0, n_fail = 0.0;
  double c_rep = 0.0;                  // read on the run-to-failure route
  bool downtime_on = false;
  double h_dt = 0.0, c_dt = 0.0;       // read when downtime is on
  bool spares = false;
  double s = 0.0, c_hold = 0.0, c_short = 0.0;  // read when spares are held
};

// The roll-up in its one association.
inline double rollup(double acq, double cm, double spares, double down, double salv) {
  return (((acq + cm) + spares) + down) + salv;
}

// Points 0 to 40: t = 0, (H * i) / 40, H; on the run-to-failure route
// mu = m * renewal(t) (40 calls, points 0 to 39), on the preventive route
// mu = n_fail * (t / H); the spares value s * c_hold + c_short * E[shortage]
// of a Poisson demand of mean mu; point 40 the engine's values as they stand.
std::vector<CurvePoint> lifecycle_curve(const CurveArgs& a, const std::function<double(double)>& renewal);

}  // namespace qcore::cost
