"""Cold-standby groups asked cold (a new group, so no cache of an earlier
call): processor seconds of `reliability` at the mission, of `importance`,
and of `evaluate` (whose mean life and age searches read the group's
convolution table, which it builds), for three-unit groups of general laws
and for groups that take a closed form.

The three-unit groups once took 30 to 78 s for a cold reliability or
importance (their tables, built first, integrated the convolution with
adaptive quadrature over an inner table of thousands of nodes); asked at
one age they now integrate the convolution at that age alone (target: about
a second). The first call of a process also pays for imports (some 0.4 s,
more where OpenBLAS's threads spin while scipy loads): a first group is
evaluated before the timings. Run by hand:

    OPENBLAS_NUM_THREADS=1 .venv/bin/python bench/standby.py [--repeat 3] [--evaluate] [--curve]

--evaluate also times `evaluate`, which builds the group's table for its
grids and age searches (under a second for these groups; 70 s and 35 s for
the first two before its steps were integrated in C++ and read through a
cubic of fourth-order slopes, which needs a third of the nodes).

--curve times one group asked at many ages, three Weibull units (beta 1.5,
eta 3000 h, switch 0.99): `reliability` at 500 ages from 20 h to 10,000 h
in a loop (the group kept between calls, as a plotted curve asks it), and
`evaluate` at 10,000 h cold (a new group) and warm (the same group again).
Each age integrated the convolution there, nested for three units: 52 ms
per age on average (2 ms at 20 h, 140 ms at 10,000 h, where R < 1/2 asks
the reliability's integral beside the unreliability's), 26 s for the curve
where the table had answered in about 1.3 s (its build, some 1.2 s of a
cold `evaluate` here, and 500 readings); `evaluate` 1.5 s cold and 140 ms
warm, all but 1 ms of it the reliability at the mission. The last two
units' convolution is now read from pieces of its curve, which hold its
own digits and are kept on the group where ages first need them: the
curve 0.20 s (0.4 ms an age), `evaluate` 1.2 s cold (the table's build)
and 1.2 ms warm (2.2 ms before the table's readings stopped building a
chain at every age to rule out a closed law). A cold `reliability` at one
age builds the pieces that age needs: 2 to 20 ms in the table above, where
it took 2 to 14 ms (all measured on a loaded machine, 8 cores busy).

--callers times groups that hold a law of the caller's own (the tests'
Weibull and loglogistic laws typed by hand in Python, answering reliability,
cdf and pdf: tests/core/standby_refs.py), each beside the same group of the
package's own laws: a 500-age curve of two package Weibull units and one
caller's (beta 1.5, eta 3000 h, switch 0.99; the caller's law third, then
first), `importance` of that group in series with a block at three missions
(a new diagram each), `evaluate` at 3000 h cold and repeated, three caller's
Weibull laws at 20 ages and at far ages (1e5 h, 1e33 h), and `evaluate` of
three loglogistic laws, the package's and the caller's (mu 7, s 0.9, switch
0.95; a heavy tail whose mean life needs ages to 1e76 h), and caller's laws
whose densities jump, bend or end (a stepped hazard, a mixture starting
later, a uniform, a triangle; the tests' laws) beside a smooth one:
`evaluate` of a pair with such a law first, and one reliability of a group
of three with two such laws. A measurement is given up after --cap
processor seconds. The figures, against the builds before, are in
bench/README.md.
"""
import argparse
import math
import pathlib
import signal
import sys
import time

import quorvel.core.prumel as p
from quorvel.core.prumel import Block, Standby
from quorvel.estimate.durnop import Durnop

from timing import best_of


def law(kind, **params):
    return Durnop(kind=kind, params=params, shape=1.0)


def weibull_of_mean(beta, mean):
    return law("weibull", beta=beta, eta=mean / math.gamma(1.0 + 1.0 / beta))


CASES = [
    # (label, unit laws, switch, mission)
    ("Weibull 0.5, 0.5, 3 (mean 1000 h), 1e-4 h",
     lambda: [weibull_of_mean(0.5, 1000.0), weibull_of_mean(0.5, 1000.0), weibull_of_mean(3.0, 1000.0)], 0.9, 1e-4),
    ("Weibull 1.5, lognormal 1, Weibull 0.8, 1e-4 h",
     lambda: [weibull_of_mean(1.5, 1000.0), law("lognormal", mu=math.log(1000.0) - 0.5, sigma=1.0),
              weibull_of_mean(0.8, 1000.0)], 0.9, 1e-4),
    ("Weibull 1.5 x 3, 1e-4 h", lambda: [weibull_of_mean(1.5, 1000.0)] * 3, 0.9, 1e-4),
    ("Weibull 0.5, 0.5, 3, 500 h",
     lambda: [weibull_of_mean(0.5, 1000.0), weibull_of_mean(0.5, 1000.0), weibull_of_mean(3.0, 1000.0)], 0.9, 500.0),
    ("Weibull 1.5, lognormal 1, Weibull 0.8, 500 h",
     lambda: [weibull_of_mean(1.5, 1000.0), law("lognormal", mu=math.log(1000.0) - 0.5, sigma=1.0),
              weibull_of_mean(0.8, 1000.0)], 0.9, 500.0),
    ("exponential 1e-9..4e-9 (closed form), 1e4 h",
     lambda: [law("exponential", **{"lambda": k * 1e-9}) for k in (1, 2, 3, 4)], 0.9, 1e4),
    ("gamma 2.5, 0.7, 3 of one scale (closed form), 50 h",
     lambda: [law("gamma", k=k, theta=100.0) for k in (2.5, 0.7, 3.0)], 0.9, 50.0),
]


def group(laws, sw):
    return Standby([Block(f"U{i + 1}", m) for i, m in enumerate(laws)], sw, "SB")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--evaluate", action="store_true")
    ap.add_argument("--curve", action="store_true")
    ap.add_argument("--callers", action="store_true")
    ap.add_argument("--cap", type=float, default=300.0)
    args = ap.parse_args()
    warm, _ = best_of(lambda: group(CASES[1][1](), 0.9).reliability(1.0), 1, clock=time.process_time)
    print(f"first call of the process (imports included): {warm:.3f} s")
    if args.callers:
        callers(args.repeat, args.cap)
        return
    head = f"{'group':52s} {'reliability':>12s} {'importance':>11s}" + (f" {'evaluate':>9s}" if args.evaluate else "")
    print(head + "   (processor seconds, cold, best of the repeats)")
    for label, laws, sw, t in CASES:
        rel, r = best_of(lambda: group(laws(), sw).reliability(t), args.repeat, clock=time.process_time)
        imp, _ = best_of(lambda: p.importance(group(laws(), sw), t), args.repeat, clock=time.process_time)
        line = f"{label:52s} {rel:12.3f} {imp:11.3f}"
        if args.evaluate:
            ev, _ = best_of(lambda: p.evaluate(group(laws(), sw), t), 1, clock=time.process_time)
            line += f" {ev:9.3f}"
        print(line + f"   R = {r!r}")
    if args.curve:
        curve(args.repeat)


def curve(repeat):
    """One group asked at many ages: processor seconds of a 500-age curve and
    of a cold and a warm `evaluate` at 10,000 h."""
    laws = lambda: [law("weibull", beta=1.5, eta=3000.0) for _ in range(3)]  # noqa: E731
    ages = [20.0 * (k + 1) for k in range(500)]

    def sweep():
        g = group(laws(), 0.99)
        return [g.reliability(t) for t in ages]

    took, rs = best_of(sweep, repeat, clock=time.process_time)
    print(f"\n3 x Weibull 1.5 (3000 h), switch 0.99: 500 ages, 20 h to 10,000 h: {took:.3f} s "
          f"({took / len(ages) * 1e3:.2f} ms per age; R(10,000 h) = {rs[-1]!r})")
    cold, _ = best_of(lambda: p.evaluate(group(laws(), 0.99), 1e4), repeat, clock=time.process_time)
    g = group(laws(), 0.99)
    p.evaluate(g, 1e4)
    warm, r = best_of(lambda: p.evaluate(g, 1e4), repeat, clock=time.process_time)
    print(f"evaluate at 10,000 h: cold {cold:.3f} s, warm {warm * 1e3:.2f} ms (R = {r.r_mission!r})")


def capped(fn, seconds):
    """(processor seconds of fn(), its result), or (None, None) where it had
    not answered after `seconds` of processor time (Ctrl-C ends it)."""
    def stop(*_):
        raise KeyboardInterrupt
    previous = signal.signal(signal.SIGPROF, stop)
    signal.setitimer(signal.ITIMER_PROF, seconds)
    t0 = time.process_time()
    try:
        out = fn()
        return time.process_time() - t0, out
    except KeyboardInterrupt:
        return None, None
    finally:
        signal.setitimer(signal.ITIMER_PROF, 0)
        signal.signal(signal.SIGPROF, previous)


def shown(took, scale=1.0, unit="s"):
    return "-" if took is None else f"{took * scale:.3g} {unit}"


def callers(repeat, cap):
    """Groups that hold a caller's own law, beside the package's own."""
    # the tests' laws typed by hand (imported here: the first call's time
    # above holds the package's imports only)
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "core"))
    from standby_refs import HandLoglogistic, HandWeibull
    weib = lambda: law("weibull", beta=1.5, eta=3000.0)  # noqa: E731
    mixes = {"own": lambda: [weib(), weib(), weib()],
             "caller third": lambda: [weib(), weib(), HandWeibull(1.5, 3000.0)],
             "caller first": lambda: [HandWeibull(1.5, 3000.0), weib(), weib()],
             "three callers": lambda: [HandWeibull(1.5, 3000.0) for _ in range(3)]}
    ages = [20.0 * (k + 1) for k in range(500)]
    print(f"(processor seconds; '-': no answer within {cap:g} s)")
    print(f"{'group':16s} {'500 ages':>10s} {'importance x3':>14s} {'evaluate':>10s} {'again':>10s}")
    for name, laws in mixes.items():
        sweep_ages = ages if name != "three callers" else ages[::25]
        sweep, _ = capped(lambda: [g.reliability(t) for g in [group(laws(), 0.99)] for t in sweep_ages], cap)
        label = "500 ages" if len(sweep_ages) == len(ages) else f"{len(sweep_ages)} ages"

        def cards():
            for mission in (100.0, 1000.0, 5000.0):
                p.importance(p.Series([group(laws(), 0.99), Block("E", law("exponential", **{"lambda": 1e-5}))]),
                             mission)
        imp, _ = capped(cards, cap)
        g = group(laws(), 0.99)
        cold, _ = capped(lambda: p.evaluate(g, 3000.0), cap)
        # (twenty calls a timing: the processor clock may tick coarsely)
        warm, _ = (best_of(lambda: [p.evaluate(g, 3000.0) for _ in range(20)], repeat, clock=time.process_time)
                   if cold else (None, None))
        warm = None if warm is None else warm / 20
        print(f"{name:16s} {shown(sweep):>10s} {shown(imp):>14s} {shown(cold):>10s} {shown(warm, 1e3, 'ms'):>10s}"
              + ("" if label == "500 ages" else f"   (the curve: {label})"))
    for name in ("own", "three callers"):
        for t in (1e5, 1e33):
            took, r = capped(lambda: group(mixes[name](), 0.99).reliability(t), cap)
            print(f"{name} at {t:g} h: {shown(took)} (R = {r!r})")
    cornered(cap)
    positions(cap)
    many_corners(cap)
    for name, make in (("own", lambda: law("loglogistic", mu=7.0, s=0.9)),
                       ("callers'", lambda: HandLoglogistic(7.0, 0.9))):
        g = group([make() for _ in range(3)], 0.95)
        cold, res = capped(lambda: p.evaluate(g, 1000.0), cap)
        warm, _ = capped(lambda: p.evaluate(g, 1000.0), cap) if cold else (None, None)
        want = sum(0.95**k for k in range(3)) * math.exp(7.0) * math.pi * 0.9 / math.sin(math.pi * 0.9)
        err = "" if res is None else f", mtbf {res.mtbf:.6g} h ({res.mtbf / want - 1:+.1e} of the closed form)"
        print(f"3 x {name} loglogistic s 0.9, evaluate: cold {shown(cold)}, again {shown(warm)}{err}")


def cornered(cap):
    """Caller's laws whose densities jump, bend or end, beside a smooth
    caller's law: `evaluate` of a pair whose first unit is such a law (the
    second a package Weibull, beta 3, eta 2000 h; switch 0.95; at 3000 h,
    cold), and one reliability of a group of three with two such laws (a
    package Weibull first) at 1000, 3000 and 6000 h."""
    from standby_refs import HandWeibull, LaterMixture, SteppedLaw, TriangleLaw, UniformLaw
    second = lambda: law("weibull", beta=3.0, eta=2000.0)  # noqa: E731
    shapes = {"smooth (Weibull 3, 2000 h)": lambda: HandWeibull(3.0, 2000.0),
              "stepped hazard at 2500 h": lambda: SteppedLaw(2e-4, 1e-3, 2500.0),
              "mixture starting at 3000 h": lambda: LaterMixture(0.6, 1.5, 2000.0, 1e-3, 3000.0),
              "uniform 1000-3000 h": lambda: UniformLaw(1000.0, 3000.0),
              "triangle 500-2000-5000 h": lambda: TriangleLaw(500.0, 2000.0, 5000.0)}
    print(f"\ncaller's law (first of a pair; two in a trio)  {'evaluate':>9s} {'trio 1000 h':>12s} "
          f"{'3000 h':>8s} {'6000 h':>8s}")
    for name, make in shapes.items():
        ev, _ = capped(lambda: p.evaluate(group([make(), second()], 0.95), 3000.0), cap)
        trio = [capped(lambda: group([second(), make(), make()], 0.95).reliability(t), cap)[0]
                for t in (1000.0, 3000.0, 6000.0)]
        print(f"{name:46s} {shown(ev):>9s} " + " ".join(f"{shown(x):>8s}" for x in trio))


def positions(cap):
    """One reliability of a group of three caller's laws (switch 0.95, a new
    group each age) at 500, 2000, 4000 and 8000 h: three smooth Weibull laws
    (2.2, 1800 h; 1.5, 900 h; 3, 2000 h), the same with one of them replaced
    by a law with corners as the first, the middle or the last unit, and
    three laws with corners. The laws with corners: lives uniform over 0 to
    3100 h (the density ends there; below any corner at the first ages, its
    unreliability a ramp from 0), exponential lives (mean 900 h) starting at
    777 h, and a Weibull law (2.2, 1800 h) cut off at 2600 h."""
    from standby_refs import HandWeibull, LaterMixture, TruncatedWeibull, UniformLaw
    smooth = [lambda: HandWeibull(2.2, 1800.0), lambda: HandWeibull(1.5, 900.0), lambda: HandWeibull(3.0, 2000.0)]
    cornered = {"uniform 0-3100 h": lambda: UniformLaw(0.0, 3100.0),
                "exponential from 777 h": lambda: LaterMixture(0.0, 1.0, 1.0, 1.0 / 900.0, 777.0),
                "Weibull cut at 2600 h": lambda: TruncatedWeibull(2.2, 1800.0, 2600.0)}
    rows = [("three smooth Weibull laws", smooth)]
    for name, make in cornered.items():
        for k, where in enumerate(("first", "middle", "last")):
            rows.append((f"{name}, {where}", smooth[:k] + [make] + smooth[k + 1:]))
    rows.append(("the three with corners", list(cornered.values())[::-1]))
    ages = (500.0, 2000.0, 4000.0, 8000.0)
    print(f"\ngroup of three caller's laws, one reliability  " + " ".join(f"{t:>8g} h" for t in ages))
    for name, makers in rows:
        took = [capped(lambda: group([m() for m in makers], 0.95).reliability(t), cap)[0] for t in ages]
        print(f"{name:46s} " + " ".join(f"{shown(x):>10s}" for x in took))


def many_corners(cap):
    """Caller's laws whose hazards step at 30 ages each (rates between 1e-4
    and 2e-3 per hour, steps between 50 and 4000 h, drawn once): one
    reliability of a pair of two such laws and of a group of three with a
    smooth Weibull law (2.2, 1800 h) last and first (switch 0.95, a new
    group each age) at 500, 2000, 4000 and 8000 h."""
    import bisect

    import numpy as np

    class Steps:
        def __init__(self, seed):
            r = np.random.default_rng(seed)
            self.ages = np.sort(r.uniform(50.0, 4000.0, 30)).round(3).tolist()
            self.rates = r.uniform(1e-4, 2e-3, 31).tolist()
            self.cum = [0.0]
            for i, a in enumerate(self.ages):
                self.cum.append(self.cum[-1] + self.rates[i] * (a - (self.ages[i - 1] if i else 0.0)))

        def _h(self, t):
            i = bisect.bisect_right(self.ages, t)
            return self.cum[i] + self.rates[i] * (t - (self.ages[i - 1] if i else 0.0)), self.rates[i]

        def reliability(self, t):
            return math.exp(-self._h(max(t, 0.0))[0])

        def cdf(self, t):
            return -math.expm1(-self._h(max(t, 0.0))[0])

        def pdf(self, t):
            if t <= 0.0:
                return 0.0
            h, rate = self._h(t)
            return rate * math.exp(-h)

    from standby_refs import HandWeibull
    rows = [("pair of two", lambda: [Steps(1), Steps(2)]),
            ("two, then a smooth Weibull", lambda: [Steps(1), Steps(2), HandWeibull(2.2, 1800.0)]),
            ("a smooth Weibull, then two", lambda: [HandWeibull(2.2, 1800.0), Steps(1), Steps(2)])]
    ages = (500.0, 2000.0, 4000.0, 8000.0)
    print(f"\nhazards stepping at 30 ages, one reliability    " + " ".join(f"{t:>8g} h" for t in ages))
    for name, laws in rows:
        took = [capped(lambda: group(laws(), 0.95).reliability(t), cap)[0] for t in ages]
        print(f"{name:46s} " + " ".join(f"{shown(x):>10s}" for x in took))


if __name__ == "__main__":
    main()
