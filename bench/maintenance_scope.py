"""Maintenance scope by severity class: `optimize_torvish` on 10^4, 3 x 10^4
and 10^5 failure modes (time per mode should stay flat: the work is one pass
over the rows with a hash look-up of each id, one chi-square quantile per
mode and one per level).

Run by hand after `make build`:

    .venv/bin/python bench/maintenance_scope.py [--repeat 5] [--sizes 10000 30000 100000]

Figures are best-of-repeat wall times.
"""
import argparse

from quorvel.core.torvish import optimize_torvish

from timing import best_of


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--sizes", type=int, nargs="+", default=[10_000, 30_000, 100_000])
    args = ap.parse_args()
    optimize_torvish([("warm-up", 2.0, 1, 1.0)])  # the chi-square routine is looked up at first use
    print(f"{'modes':>7} {'optimize_torvish':>17} {'per mode':>10}")
    for n in args.sizes:
        modes = [(f"mode {i}", 1.0 + (i * 7919) % 23, 1 + i % 9, 5.0 + i % 11) for i in range(n)]
        t, res = best_of(lambda: optimize_torvish(modes), args.repeat, give_up=60)
        assert len(res.modes) == n
        print(f"{n:>7} {t:>16.3f}s {t / n * 1e6:>8.2f}us")


if __name__ == "__main__":
    main()
