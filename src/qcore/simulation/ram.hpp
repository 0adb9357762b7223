// The availability simulation's two routes over compiled sampling units: the
// event-driven loop (failures, repairs with crews, preventive-maintenance
// renewals, virtual ages, then a replay of the unit events through the
// structure function) and the non-repairable fast path (first lives only, units
// killed in order of their lives). Each (replication, unit) pair draws from its
// own keyed stream, so a unit's numbers do not depend on the other units or on
// the number of replications.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

namespace qcore::sim {

// What the loops ask of the diagram and its laws (the binding layer answers).
struct Model {
  virtual ~Model() = default;
  // A life of unit j drawn by inversion at uniform u; v is the unit's virtual
  // age (always 0 for a unit that has none).
  virtual double life(int j, double v, double u) = 0;
  // A repair time of unit j drawn at uniform u.
  virtual double repair(int j, double u) = 0;
  // The virtual age after a failure that ended x operating hours at age v.
  virtual double advance(int j, double v, double x) = 0;
  // Whether the system works with the units in these states (1 = up).
  virtual bool system_up(const std::vector<char>& states) = 0;
  // Whether system_life answers (a structure built of series, parallel and
  // k-out-of-n parts), and the age at which the system goes down when unit j
  // dies at life[j]: the first age at which killing the units in order of
  // their lives leaves it down (+inf when none does, -inf when it is down
  // with every unit up).
  virtual bool has_system_life() const { return false; }
  virtual double system_life(const double* life) { return life[0]; }
};

struct Setup {
  double T = 0.0;
  long long n_reps = 0;
  std::vector<std::uint32_t> master;  // the master seed's 32-bit words
  std::vector<std::uint64_t> uids;    // stable id per unit
  std::vector<char> repairable;       // per unit
  std::vector<char> tessar;           // per unit: carries a virtual age
  std::vector<double> pm;             // per unit: maintenance age, NaN for none
  long long crews = 0;                // 0: one per unit
  long long max_events = 0;           // refuse a run that needs more events
};

// Run arrays; the n_reps by n_units tables are stored row by row.
struct Arrays {
  long long n_reps = 0;
  int n_u = 0;
  std::vector<double> grid, up_at_grid;
  std::vector<char> survived;
  std::vector<double> avail, sys_fails, downtime;
  std::vector<double> unit_fail, unit_pm, attr_down, unit_down, first_ttfs;
  std::vector<std::pair<double, bool>> path0;
  void allocate(long long n, int units, double T);
};

constexpr int kGridPoints = 41;

// The event loop. Throws TooManyEvents when the run would need more than
// max_events events.
Arrays event_loop(const Setup& s, Model& m);
// The fast path (no repair, no maintenance).
Arrays fast_path(const Setup& s, Model& m);

// What the event-count estimate knows of a unit's laws; NaN where it cannot
// tell (a law without a mean in closed form, a caller's own law).
struct UnitMeans {
  double life = 0.0;    // mean life
  double repair = 0.0;  // mean repair time (repairable units)
  double r_pm = 0.0;    // reliability at the maintenance age (units with one)
};

// An estimate, from below, of the events the event loop books over all
// replications: a repairable unit renews at least T / c - 1 times on average,
// c bounding its mean cycle (the mean life, or the maintenance age when that
// is shorter, plus the chance of a failure before that age times the mean
// repair time, or with fewer crews than repairable units the mean repair
// times of all of them); a unit without repair but with
// a maintenance age is renewed about R(a) + R(a)^2 + ... times, up to T / a,
// before its first failure. Virtual-age units and unknown laws count
// nothing. A run whose estimate exceeds the event cap can be refused before
// it starts instead of after minutes of work.
double expected_events(const Setup& s, const std::vector<UnitMeans>& means);

struct TooManyEvents {};

}  // namespace qcore::sim
