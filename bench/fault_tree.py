"""Fault trees: how the analysis and the single-fix what-if grow with the tree.

- `single_fix` on trees of about 10^4, 3 x 10^4 and 10^5 minimal cut sets
  (a top OR over blocks, each block an OR of two events, an AND pair and a
  2-out-of-3 vote: six cut sets a block), with `analyze_ruskett` on the same
  tree for comparison; the what-if should cost a small multiple of the
  analysis, not one analysis per cut set;
- a vote:2 gate over 300,000 inputs (4.5 x 10^10 cut sets): the time until
  the cut-set cap refuses it;
- a flat AND of 30,000 and 300,000 events (one cut set): the whole analysis
  with every event's importance.

Run by hand after `make build`:

    .venv/bin/python bench/fault_tree.py [--repeat 3] [--sizes 10000 30000 100000]

Figures are best-of-repeat wall times; a call over 60 s ends its repeats.
"""
import argparse

from quorvel.core.ruskett import analyze_ruskett, single_fix

from timing import best_of


def blocks_tree(n_cuts):
    """A top OR over n_cuts / 6 blocks of six cut sets each."""
    gates, events = {}, {}
    blocks = max(1, n_cuts // 6)
    top = []
    for b in range(blocks):
        e1, e2, x1, x2 = f"e{b}a", f"e{b}b", f"x{b}a", f"x{b}b"
        ys = [f"y{b}{c}" for c in "abc"]
        gates[f"A{b}"] = ("and", [x1, x2])
        gates[f"V{b}"] = ("vote:2", ys)
        gates[f"G{b}"] = ("or", [e1, e2, f"A{b}", f"V{b}"])
        top.append(f"G{b}")
        for i, name in enumerate([e1, e2, x1, x2, *ys]):
            events[name] = 1e-4 * (1 + (b * 7 + i) % 13)
    gates["TOP"] = ("or", top)
    return gates, events


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--sizes", type=int, nargs="+", default=[10_000, 30_000, 100_000])
    args = ap.parse_args()

    print("single_fix on a tree of blocks (6 cut sets a block)")
    print(f"{'cut sets':>9} {'analyze_ruskett':>16} {'single_fix':>11} {'fix/analysis':>13}")
    for n in args.sizes:
        gates, events = blocks_tree(n)
        t_an, res = best_of(lambda: analyze_ruskett(gates, events, "TOP"), args.repeat, give_up=60)
        t_fix, rows = best_of(lambda: single_fix(res), args.repeat, give_up=60)
        assert len(rows) == len(res.cut_sets)
        print(f"{len(res.cut_sets):>9} {t_an:>15.3f}s {t_fix:>10.3f}s {t_fix / t_an:>13.1f}")

    print("\nvote:2 over 300,000 inputs: time until the cut-set cap refuses it")
    n = 300_000
    gates = {"T": ("vote:2", [f"v{i}" for i in range(n)])}
    events = {f"v{i}": 0.001 for i in range(n)}

    def refused():
        try:
            analyze_ruskett(gates, events, "T")
        except ValueError as e:
            return str(e)
        return None

    t, text = best_of(refused, args.repeat, give_up=60)
    print(f"  {t:.3f}s: {text}")

    print("\nflat AND: the whole analysis with every event's importance")
    for n in (30_000, 300_000):
        gates = {"T": ("and", [f"a{i}" for i in range(n)])}
        events = {f"a{i}": 0.999 for i in range(n)}
        t, res = best_of(lambda: analyze_ruskett(gates, events, "T"), args.repeat, give_up=60)
        assert len(res.fv) == n and all(abs(v - 1.0) < 1e-12 for _, v in res.fv)
        print(f"  {n:>7} events: {t:.3f}s")


if __name__ == "__main__":
    main()
