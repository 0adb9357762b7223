"""Wear-out availability: one repairable pump whose life is Weibull
(shape 2.2, scale 5020 h), repaired in 24 h on average, over a year. The
availability answered four ways: repair leaves the age as it was (Weibull
hazard on the calendar clock), an Erlang-stage chain, renewal at every
repair, and a seeded virtual-age simulation across restoration factors."""
from quorvel.core.quillet import solve_wearout_full

BETA, ETA = 2.2, 5020.0  # Weibull life: shape, scale in hours
MTTR, MISSION, SEED = 24.0, 8760.0, 20260825

page = solve_wearout_full(BETA, ETA, MTTR, MISSION, q=0.5, clock="operating", seed=SEED)
print(f"MTTF {page.mttf:.1f} h, MTTR {page.repair_mean:.0f} h ({page.repair_law} repair), mission {page.report_t[-1]:.0f} h")
print(f"as bad as old (calendar hazard): A(mission) {page.base.m1_a_mission:.5f}, "
      f"at 10000 h {page.m1_a_10k:.5f}; lambda(T) x MTTF = {page.m1_factor:.2f}")
if page.m2 is not None:
    print(f"{page.m2.k}-stage chain: steady-state A {page.m2.a_inf:.5f}, {page.m2.fail_yr:.3f} failures per year")
renewal = page.m3
if renewal.skipped is None:
    print(f"renewal at each repair: A(mission) {renewal.grid_a[-1]:.5f}, steady state {renewal.a_inf:.5f}")
else:
    print("renewal transient skipped:", renewal.skipped)
print(f"virtual age on the {page.clock} clock, {page.n_hist} histories, seed {page.seed}:")
print("  q (0 renews, 1 as bad as old)   A(mission)   95% half-width   failures/year")
for run in page.m4_spectrum:
    if run.skipped is None:
        print(f"  {run.q:4.2f}                           {run.a_mission:.4f}      {run.half_mission:.4f}           "
              f"{run.fail_yr:.3f}")
    else:
        print(f"  {run.q:4.2f}  skipped: {run.skipped}")
# Two arms (q = 0 against renewal, q = 1 on the calendar clock against the calendar
# answer) are each compared at the five report times with 95% half-widths: a miss now
# and then is expected from chance alone, and the output says so.
checks = 2 * len(page.report_t)
verdict = {True: "inside their half-widths at every report time", False: "one or more missed", None: "not run"}
print(f"validation arms against the renewal and calendar answers ({checks} comparisons at 95%):",
      verdict[page.m4_validated])
if page.m4_first_miss is not None:
    t, a_arm, half, a_ref = page.m4_first_miss
    print(f"  first miss at {t:.0f} h: {a_arm:.4f} +/- {half:.4f} against {a_ref:.4f} "
          f"({abs(a_arm - a_ref) / half:.1f} half-widths off)")
    print(f"  an occasional miss is expected: each of the {checks} seeded comparisons misses 1 time in 20 by")
    print("  chance alone; a miss by several half-widths, or at every report time, would point to a fault")
for caution in page.warnings:
    print("note:", caution)
