// Method 3 of quorvel.core.quillet: the renewal transient of the alternating
// renewal process on lattices refined by doubling, with the mass gate and
// Richardson extrapolation. The masses, the renewal recursion and the report
// values are C++ (qcore/quillet/renewal), run without the GIL; the cycle
// density is scipy's FFT convolution, one call per lattice level.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "bind/pyrefs.hpp"
#include "qcore/numerics/npy.hpp"
#include "qcore/numerics/pyformat.hpp"
#include "qcore/pymath.hpp"
#include "qcore/quillet/renewal.hpp"
#include "quorvel/core/quillet_bind.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace ql = qcore::quillet;

namespace quillet_bind {
namespace {

// Three Python entry points share one pipeline: masses builds the cycle masses, mass_gate checks
// their total, and solve_level turns them into renewals and report values for a single lattice.
// renewal_transient drives solve_level on pairs of lattices, n and 2n cells, until the pair
// agrees, and then combines the two; _renewal_on_grid exposes one level, while cycle_masses and
// renewal_solve expose the steps inside it. Arguments are checked and errors raised with the GIL
// held, and the GIL is dropped only around loops over plain C++ buffers. No state is kept between
// calls apart from the scipy function.
qb::LazyAttr scipy_fftconvolve("scipy.signal", "fftconvolve");
// Fills the numeric fields of a skipped record, and marks a correction that could not be measured
// so that it fails the tolerance test.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sets the Python exception itself, then throws nb::python_error to carry it out, so it must run
// with the GIL held. Being noreturn, it lets mass_gate end without a value or a second branch.
[[noreturn]] void mass_error(double total) {
  const Loaded& L = loaded();
  // six significant digits, more where six would show a mass off 1 as 1
  const std::string pattern = "." + std::to_string(qcore::num::decimals_apart_from(total, 1.0, 5) + 1) + "g";
  nb::object shown = nb::steal(PyObject_Format(nb::float_(total).ptr(), nb::str(pattern.c_str()).ptr()));
  if (!shown.is_valid()) throw nb::python_error();
  nb::object text = nb::handle(L.mass_gate).attr("format")("mass"_a = shown);
  PyErr_SetObject(L.renewal_mass_error.ptr(), text.ptr());
  throw nb::python_error();
}

// The gate: a total off 1 by more than MASS_TOL, or not a number at all, is
// refused before anything is solved.
void mass_gate(double total) {
  // The test is written as a negated <= because each comparison with NaN is false: the form total
  // - 1 > kMassTol would let a NaN total through.
  if (!(std::fabs(total - 1.0) <= kMassTol)) mass_error(total);
}

// The largest accepted correction of a pair of lattices, judged on the scale
// of what is reported: GRID_TOL in availability, and no more than
// GRID_TOL_REL of the largest unavailability on the grid (a correction of
// 5e-4 would pass an unavailability of 4e-4 whatever its error); never below
// four units of the rounding of an availability near 1 (a sum of terms).
double grid_tolerance(double unavailability) {
  // Twice epsilon is about 4.4e-16, so the floor below is about 1.8e-15. Without it a grid holding
  // only t = 0, where the unavailability can be 0, would have tolerance 0, and one rounding error
  // would force doubling up to the last lattice.
  constexpr double kRounding = 2.0 * std::numeric_limits<double>::epsilon();
  return std::max(std::min(kGridTol, kGridTolRel * unavailability), 4.0 * kRounding);
}

// A number of cells: a whole number from 0 to the lattice cap.
std::size_t cells_of(nb::handle h, const char* what) {
  const long long n = qb::to_int(h, what);
  // The sign is tested before the cast: -1 turned into a size_t would become a huge cell count.
  // Zero passes, and masses handles it.
  if (n < 0) throw qcore::ValueError(std::string(what) + " must not be negative");
  if (n > kCellsCap) refuse("core.quillet.lattice_too_fine", {nb::int_(kCellsCap)});
  return static_cast<std::size_t>(n);
}

// g stops at the last cell of the lattice, whereas mass also counts the up times and repairs that
// fall beyond it. The sum of g is therefore not a substitute for mass.
struct Masses {
  std::vector<double> g;
  double mass = 0.0;
};

using ql::PastLattice;

// The cycle masses of the lattice: p and q in C++, their linear convolution
// by scipy's fftconvolve (first n terms, each raised to at least 0).
Masses masses(const Weibull& life, const Repair& repair, double h, std::size_t n,
              PastLattice past = PastLattice::last_cell) {
  std::vector<double> p, q;
  double up_tail = 0.0, rep_tail = 0.0;
  ql::up_masses(life.beta, life.eta, h, n, p, up_tail);
  ql::repair_masses(repair.kind, repair.mean, repair.sigma_log, h, n, q, rep_tail, past);
  Masses out;
  out.g.assign(n, 0.0);
  // An empty lattice has nothing to convolve, so g stays empty and the mass comes from the two
  // tails alone. For n >= 1 the full linear convolution has 2n - 1 terms, enough for the n that
  // are kept; the later ones are cycles ending past the lattice.
  if (n) {
    Reals conv(scipy_fftconvolve.get()(to_array(p), to_array(q)));
    if (conv.size < n) throw qcore::RuntimeError("the convolution returned too few terms");
    for (std::size_t j = 0; j < n; ++j) {
      const double v = conv.data[j];
      // FFT rounding can leave a tiny negative where the true mass is 0, and renewal_solve from
      // Python refuses negative masses. The comparison is false for NaN, so a NaN is kept and not
      // hidden as 0.
      out.g[j] = (v < 0.0) ? 0.0 : v;  // NaN stays NaN, as numpy's maximum
    }
  }
  // The total is the product of the two laws' own totals, so it is not lowered by cutting g at n
  // cells. With p = {0.5, 0.3}, up tail 0.2, q = {0.6, 0.2} and repair tail 0.2, g is {0.30,
  // 0.28}, which sums to 0.58, yet the mass is 1.0 * 1.0 = 1. A departure from 1 thus points at
  // the laws' masses and not at a short mission.
  out.mass = (qcore::npy::sum(q) + rep_tail) * (up_tail + qcore::npy::sum(p));
  return out;
}

// The answer of one lattice: A and m hold one value per report time, in the order of the grid
// passed in, and h and mass describe the lattice they came from.
struct Level {
  std::vector<double> A, m;
  double h = 0.0, mass = 0.0;
};

// Solves one lattice of n cells over the mission, from cell width to report values. Two levels can
// be compared index by index only when they are given the same grid and the same PastLattice
// choice.
Level solve_level(const Weibull& life, const Repair& repair, double mission, std::size_t n,
                  const std::vector<double>& grid, PastLattice past = PastLattice::last_cell) {
  Level out;
  out.h = lattice_step(mission, static_cast<long long>(n));
  Masses ms = masses(life, repair, out.h, n, past);
  out.mass = ms.mass;
  // This has to come before the GIL is released, since a refusal builds a Python exception; it
  // also saves the recursion, whose cost grows with the square of n when done as one dot product
  // per cell.
  mass_gate(ms.mass);
  out.A.assign(grid.size(), 0.0);
  out.m.assign(grid.size(), 0.0);
  {
    // Everything inside this block works on C++ vectors that this call owns, so other Python
    // threads may run meanwhile. No nanobind object may be created or touched before the scope
    // closes.
    nb::gil_scoped_release unlocked;
    std::vector<double> M(n);
    ql::renewal_solve(ms.g.data(), n, M.data());
    ql::renewal_on_grid(life.beta, life.eta, M.data(), n, out.h, grid.data(), grid.size(), out.A.data(),
                        out.m.data());
  }
  return out;
}

// The total is handed back without passing the gate, so a caller can inspect a poor one or give it
// to renewal_solve. The checks run law, Weibull, h, n, and that order decides which error a call
// with several bad arguments gets.
nb::tuple cycle_masses(nb::handle beta, nb::handle eta, nb::handle law, nb::handle mean, nb::handle sigma_log,
                       nb::handle h, nb::handle n) {
  const Repair repair = repair_of(law, mean, sigma_log);
  const Weibull life = weibull_law(beta, eta, false);
  const double hh = real(h, "h");
  // The negated form catches NaN together with zero and negative widths; infinity needs the
  // separate isfinite test.
  if (!(hh > 0.0 && std::isfinite(hh))) refuse("core.quillet.cell_width_must_be", {nb::float_(hh)});
  const std::size_t cells = cells_of(n, "n");
  Masses ms = masses(life, repair, hh, cells);
  return nb::make_tuple(to_array(ms.g), nb::float_(ms.mass));
}

// Masses cut at the end of a lattice sum to less than 1, so a caller holding such a g passes the
// full total as mass, normally the second value from cycle_masses. For g = {0.30, 0.28} the sum of
// 0.58 would be judged if mass were None.
nb::object renewal_solve(nb::handle g, nb::handle h, nb::handle mass) {
  (void)h;  // accepted; the recursion does not depend on the cell width
  const std::vector<double> gv = qb::to_reals(g, "g");
  const double total = mass.is_none() ? qcore::npy::sum(gv) : real(mass, "mass");
  // The total is judged before the single masses: without a mass argument, a NaN in g makes the
  // sum NaN and raises RenewalMassError, while with a good mass the same NaN reaches the loop
  // below and raises the ValueError.
  mass_gate(total);
  // Masses of a density: a negative or non-finite one has no renewals.
  for (double x : gv)
    if (!(x >= 0.0 && std::isfinite(x))) refuse("core.quillet.cycle_masses_must_be", {nb::float_(x)});
  // The result array is allocated while the GIL is held; the recursion then writes straight into
  // its buffer, so nothing is copied afterwards.
  Reals out = Reals::empty(gv.size());
  {
    nb::gil_scoped_release unlocked;
    ql::renewal_solve(gv.data(), gv.size(), out.data);
  }
  return out.array;
}

// Gives the raw values of one lattice, without extrapolation, clipping or a tolerance test. It
// keeps the default PastLattice::last_cell, where renewal_transient asks for tail.
nb::tuple renewal_on_grid(nb::handle beta, nb::handle eta, nb::handle law, nb::handle mean, nb::handle sigma_log,
                          nb::handle mission, nb::handle n_cells, nb::handle grid_t) {
  const Repair repair = repair_of(law, mean, sigma_log);
  const Weibull life = weibull_law(beta, eta, false);
  const double T = mission_hours(mission);
  const std::size_t n = cells_of(n_cells, "n_cells");
  const std::vector<double> grid = report_grid(grid_t, T, true);
  Level lv = solve_level(life, repair, T, n, grid);
  return nb::make_tuple(to_array(lv.A), to_array(lv.m), nb::float_(lv.h), nb::float_(lv.mass));
}

nb::object renewal_transient(nb::handle beta, nb::handle eta, nb::handle law, nb::handle mean, nb::handle sigma_log,
                             nb::handle mission, nb::handle grid_t, nb::handle cells0, nb::handle cells_max) {
  const Loaded& L = loaded();
  // Gates, in order: the repair law, its mean, its sigma_log (a mean or
  // sigma_log that is not a finite number is refused too).
  const Repair repair = repair_of(law, mean, sigma_log);
  const double mu = repair.mean;
  const long long n0 = qb::to_int(cells0, "cells0");
  const long long nmax = qb::to_int(cells_max, "cells_max");
  if (nmax > kCellsCap) refuse("core.quillet.lattice_too_fine", {nb::int_(kCellsCap)});
  // Doubling 0 gives 0, so a first lattice of no cells would never reach cells_max and the loop
  // below would not end.
  if (n0 < 1) refuse_raw("core.quillet.first_lattice_cells");

  const double T = mission_hours(mission);
  const Weibull life = weibull_law(beta, eta, true);
  const double mttf = weibull_mean(life);
  const double a_inf = qcore::py::div(mttf, mttf + mu);
  const double rate_inf = qcore::py::div(1.0, mttf + mu);
  // The lattice covers [0, mission] only.
  const std::vector<double> grid = report_grid(grid_t, T, true);

  // These fields are common to both outcomes; the loop adds the lattice, the curves and the
  // skipped text before either return hands the dict to make_record.
  nb::dict v;
  v["law"] = law;
  v["mean"] = nb::float_(mu);
  // A sigma_log that is not a real number, such as None for a law that does not read it, is
  // recorded as the caller gave it.
  v["sigma_log"] = qb::is_real(sigma_log) ? nb::object(nb::float_(real(sigma_log, "sigma_log"))) : nb::borrow(sigma_log);
  v["grid_t"] = qb::to_pylist(grid);
  v["rate_inf"] = nb::float_(rate_inf);
  v["a_inf"] = nb::float_(a_inf);

  // The coarse cell must resolve the up and repair laws before a pair of
  // lattices is worth solving: lattices too coarse for them are passed over.
  const double cell = ql::resolving_cell(life.beta, mttf, repair.kind, mu, repair.sigma_log, kGridTolRel / 4.0);
  long long n = n0;
  while (true) {
    // Tested before each pair, on the fine lattice's 2n cells. With 8000 and 64000 the pairs are
    // 8000/16000, 16000/32000 and 32000/64000; n = 64000 would need 128000 and is skipped. The
    // product is taken in 128 bits because cells0 has no upper gate and 2 * n could overflow a
    // long long. Past this test 2n is at most cells_max, so the doublings and casts below stay in
    // range.
    if (static_cast<__int128>(2) * n > nmax) {
      v["step"] = nb::float_(kNaN);
      v["cells"] = nb::int_(0);
      v["mass"] = nb::float_(kNaN);
      v["max_correction"] = nb::float_(kNaN);
      v["grid_a"] = nb::list();
      v["grid_m"] = nb::list();
      v["skipped"] = qb::tx("core.quillet.method_transient_skipped_the")
                         .attr("format")(nb::float_(T), nb::int_(nmax), nb::float_(a_inf),
                                          qcore::num::decimals_apart(a_inf, 6));
      return make_record(L.renewal_cls, v);
    }
    // For a mission of 8760 h and a resolving cell of 0.5 h, 8000 cells are 1.095 h wide and 16000
    // are 0.5475 h, so both are passed over; 32000 cells of 0.27375 h are the first coarse lattice
    // solved.
    if (!(T / static_cast<double>(n) <= cell)) {
      n *= 2;
      continue;
    }
    // Both levels take the same PastLattice choice, so that cell width is the only thing that
    // differs between them and their gap measures the lattice error.
    const Level coarse = solve_level(life, repair, T, static_cast<std::size_t>(n), grid, PastLattice::tail);
    const Level fine = solve_level(life, repair, T, static_cast<std::size_t>(2 * n), grid, PastLattice::tail);
    double correction = 0.0, unavailability = 0.0;
    bool nan_seen = false;
    for (std::size_t i = 0; i < grid.size(); ++i) {
      const double d = std::fabs(fine.A[i] - coarse.A[i]);
      // A NaN difference loses the comparison in the next line and would vanish from the maximum,
      // so it is remembered here. The NaN correction then fails the <= test and the lattices are
      // doubled.
      if (std::isnan(d)) nan_seen = true;
      correction = d > correction ? d : correction;
      unavailability = std::max(unavailability, 1.0 - fine.A[i]);
    }
    if (nan_seen) correction = kNaN;  // numpy's max propagates NaN
    // Only A decides acceptance; differences in m are not measured, though m is extrapolated in
    // the same way.
    if (correction <= grid_tolerance(unavailability)) {
      std::vector<double> A(grid.size()), m(grid.size());
      for (std::size_t i = 0; i < grid.size(); ++i) {
        // For an error proportional to the cell width the fine lattice has half the coarse one's,
        // so twice fine minus coarse cancels it. Coarse 0.9990 and fine 0.9994 give 0.9998; coarse
        // 0.9996 and fine 0.9999 give 1.0002, which is clipped to 1 because the extrapolation can
        // overshoot a probability.
        const double a = 2.0 * fine.A[i] - coarse.A[i];
        A[i] = std::isnan(a) ? a : (a < 0.0 ? 0.0 : (a > 1.0 ? 1.0 : a));
        const double r = 2.0 * fine.m[i] - coarse.m[i];
        m[i] = r < 0.0 ? 0.0 : r;
      }
      // Step, cells and mass describe the fine lattice, while the curves combine both.
      v["step"] = nb::float_(fine.h);
      v["cells"] = nb::int_(2 * n);
      v["mass"] = nb::float_(fine.mass);
      v["max_correction"] = nb::float_(correction);
      v["grid_a"] = qb::to_pylist(A);
      v["grid_m"] = qb::to_pylist(m);
      v["skipped"] = nb::none();
      return make_record(L.renewal_cls, v);
    }
    n *= 2;
  }
}

std::string transient_sig;

}  // namespace

// Each argument is marked none() so that None reaches the functions and their own gates, which
// name the refusal, and is not rejected by nanobind first. The parameters are plain handles, so
// nb::sig supplies the types that Python users see.
void def_renewal(nb::module_& m) {
  m.def("cycle_masses", &cycle_masses, "beta"_a.none(), "eta"_a.none(), "law"_a.none(), "mean"_a.none(),
        "sigma_log"_a.none(), "h"_a.none(), "n"_a.none(),
        nb::sig("def cycle_masses(beta: float, eta: float, law: str, mean: float, sigma_log: float, h: float, "
                "n: int) -> tuple[numpy.ndarray, float]"),
        "Cycle masses of the alternating renewal process on a lattice.\n\n"
        "The up-time masses (differences of the Weibull distribution function at the edges\n"
        "k h) and the repair masses (differences of the repair law's, or all mass in one cell\n"
        "for the fixed law) are convolved by FFT; the first n terms, each raised to at least 0,\n"
        "are the masses of the cycle length per cell.\n\n"
        "Parameters\n----------\nbeta : float\n    Weibull shape.\neta : float\n    Weibull scale, hours.\n"
        "law : str\n    Repair law: \"exponential\", \"lognormal\" or \"fixed\".\nmean : float\n    Mean repair time, hours.\n"
        "sigma_log : float\n    Log-sigma of the lognormal law (read by that law only).\n"
        "h : float\n    Cell width, hours.\nn : int\n    Number of cells (at most 256,000).\n\n"
        "Returns\n-------\ntuple of (numpy.ndarray, float)\n    The n cycle masses, and the total mass\n"
        "    (sum q + repair tail) * (up tail + sum p), which is 1 up to rounding.\n\n"
        "Raises\n------\nValueError\n    In this order: the repair law's refusals as repair_cdf gives them\n"
        "    (\"core.quillet.unknown_repair_law\", \"core.quillet.repair_mean_must_be\",\n"
        "    \"core.quillet.lognormal_must_be_a\", \"core.quillet.lognormal_sigma_out_of_range\"), the\n"
        "    Weibull law's as weibull_hazard gives them, \"core.quillet.cell_width_must_be\" for an h that is\n"
        "    not a finite number > 0 and \"core.quillet.lattice_too_fine\" for more than 256,000 cells.\n"
        "TypeError\n    For an n that is not an int.");
  m.def("renewal_solve", &renewal_solve, "g"_a.none(), "h"_a.none(), "mass"_a.none() = nb::none(),
        nb::sig("def renewal_solve(g: numpy.typing.ArrayLike, h: float, mass: float | None = None) -> "
                "numpy.ndarray"),
        "Expected cycle completions per cell: the forward recursion of the renewal equation.\n\n"
        "M_j = g_j + sum over i < j of M_i * g_(j-1-i), one dot product per cell.\n\n"
        "Parameters\n----------\ng : sequence of float\n    Cycle masses per cell.\n"
        "h : float\n    Cell width, hours (accepted; it does not enter the recursion).\n"
        "mass : float or None\n    Total cycle mass to test; None tests the sum of g.\n\n"
        "Returns\n-------\nnumpy.ndarray\n    The renewal masses M, one per cell.\n\n"
        "Raises\n------\nRenewalMassError\n    When the total departs from 1 by more than MASS_TOL or is not a number;\n"
        "    its text shows the total as \".6g\" writes it.\n"
        "ValueError\n    Then \"core.quillet.cycle_masses_must_be\" for a mass below 0 or not finite (naming the\n"
        "    first).");
  m.def("_renewal_on_grid", &renewal_on_grid, "beta"_a.none(), "eta"_a.none(), "law"_a.none(), "mean"_a.none(),
        "sigma_log"_a.none(), "mission"_a.none(), "n_cells"_a.none(), "grid_t"_a.none(),
        nb::sig("def _renewal_on_grid(beta: float, eta: float, law: str, mean: float, sigma_log: float, "
                "mission: float, n_cells: int, grid_t: collections.abc.Sequence[float]) -> "
                "tuple[numpy.ndarray, numpy.ndarray, float, float]"),
        "One lattice level: (A, m, h, mass) at the report times from n_cells cells over the mission, with the\n"
        "laws, the mission and the report times (from 0 to the mission) checked as renewal_transient checks them.");

  // The signature text writes the defaults 8000 and 64000 out by hand, so a change of kGridCells0
  // or kGridCellsMax must be made there too.
  m.def("renewal_transient", &renewal_transient, "beta"_a.none(), "eta"_a.none(), "law"_a.none(), "mean"_a.none(),
        "sigma_log"_a.none(), "mission"_a.none(), "grid_t"_a.none() = nb::none(), "cells0"_a.none() = kGridCells0,
        "cells_max"_a.none() = kGridCellsMax,
        nb::sig("def renewal_transient(beta: float, eta: float, law: str, mean: float, sigma_log: float, "
                "mission: float, grid_t: numpy.typing.ArrayLike | None = None, cells0: int = 8000, "
                "cells_max: int = 64000) -> quorvel.core.quillet.RenewalTransient"),
        "Method 3: the transient availability of the alternating renewal process.\n\n"
        "Each cycle is a Weibull up time and a repair; the machine starts new at 0. The\n"
        "renewal equation is solved on a coarse lattice and on one of half the cell width;\n"
        "while the two differ at a report time by more than GRID_TOL, or by more than\n"
        "GRID_TOL_REL of the largest unavailability 1 - A on the grid, the lattices are\n"
        "doubled. Lattices whose coarse cell is wider than the bulk of the up or repair law\n"
        "(twice its standard deviation, at most its mean, half the mean of an exponential\n"
        "repair, or a lognormal law's median, and at least GRID_TOL_REL / 4 of its mean)\n"
        "are passed over unsolved. A fixed repair longer than the lattice ends after the\n"
        "mission: no cycle completes inside it (A(t) = R(t)). The answer is the\n"
        "Richardson extrapolation 2 * fine - coarse (A clipped to [0, 1], m raised to at\n"
        "least 0). Past cells_max the method is skipped by name, the steady state standing.\n\n"
        "Parameters\n----------\nbeta : float\n    Weibull shape.\neta : float\n    Weibull scale, hours.\n"
        "law : str\n    Repair law: \"exponential\", \"lognormal\" or \"fixed\".\nmean : float\n    Mean repair time, hours (finite, > 0).\n"
        "sigma_log : float\n    Log-sigma of the lognormal law (finite, > 0 for that law).\nmission : float\n    Mission T, hours.\n"
        "grid_t : sequence of float or None\n    Report times from 0 to the mission; None gives 241 points from 0 to the mission.\n"
        "cells0 : int\n    Cells of the first coarse lattice.\n"
        "cells_max : int\n    Largest number of cells of a fine lattice (at most 256,000).\n\n"
        "Returns\n-------\nRenewalTransient\n    A(t) and m(t) on the grid with the lattice that met the tolerance, or\n"
        "    the skipped record with the steady state.\n\n"
        "Raises\n------\nValueError\n    \"core.quillet.unknown_repair_law\", \"core.quillet.repair_mean_must_be\" (mean\n"
        "    not a finite number > 0), \"core.quillet.lognormal_must_be_a\" (lognormal sigma_log not a\n"
        "    finite number > 0), \"core.quillet.lognormal_sigma_out_of_range\" (its square beyond the\n"
        "    floats), \"core.quillet.lattice_too_fine\" (cells_max above 256,000),\n"
        "    \"core.quillet.first_lattice_cells\" (cells0 below 1), \"core.quillet.mission_must_be\" (a\n"
        "    mission that is not a finite number > 0), in this order; then the refusals of the Weibull\n"
        "    law (\"core.quillet.weibull_shape_must_be\", \"core.quillet.weibull_scale_must_be\": not a\n"
        "    finite number > 0) and of its mean life, and \"core.quillet.report_times_empty\" or\n"
        "    \"core.quillet.report_times_must_be\" for a grid_t without times or with a time that is not\n"
        "    finite, then\n"
        "    \"core.quillet.report_times_within\" for a time outside [0, mission] and\n"
        "    \"core.quillet.mission_too_short\" for a mission whose lattice cells underflow.\n"
        "RenewalMassError\n    When a lattice's cycle mass departs from 1 by more than MASS_TOL.\n"
        "TypeError\n    For cells0 or cells_max that is not an int, or grid_t that is no sequence of reals.\n"
        "ZeroDivisionError\n    For beta = 0, with the text of \"core.quillet.weibull_shape_must_be\".");
}

}  // namespace quillet_bind
