"""Hazard models: a named Weibull law and a free bathtub expression for the
hazard rate, with the expression's certification tag (SYMBOLIC when a closed
form of the cumulative hazard was checked against the numeric one)."""
from quorvel.core.hazard import HazardObject

T_MAX = 20000.0  # hours: the domain on which each law is declared
MISSION = 1000.0
WEIBULL = {"beta": 2.2, "eta": 5000.0}
# Early failures dying out, a constant random rate and wear-out, in one expression.
BATHTUB = "2e-4*exp(-t/300) + 5e-5 + 3e-13*t**2"


def describe(block: HazardObject, mission: float) -> None:
    """Print the figures of a hazard block a reliability engineer reads first."""
    print(f"{block.label()}  [{block.mode}, tag {block.tag}]")
    print(f"  R({mission:.0f} h) = {block.reliability(mission):.5f}   hazard at 0: {block.lam0:.3e}/h, "
          f"at {block.T_max:.0f} h: {block.lamT:.3e}/h")
    print(f"  B10 {block.b10:.1f} h   median {block.median:.1f} h   MTTF over the domain {block.mttf:.1f} h")
    for caution in block.warnings:
        print("  note:", caution)


def main() -> None:
    named = HazardObject.named("weibull", WEIBULL, T_MAX, name="pump bearing", unit="h")
    describe(named, MISSION)

    # The closed form of H is certified in a child process, stopped after a few seconds.
    bathtub = HazardObject.expression(BATHTUB, T_MAX, name="seal", unit="h")
    print(f"lambda(t) = {BATHTUB}")
    describe(bathtub, MISSION)
    if bathtub.sym_H is not None:
        print("  H(t) =", bathtub.sym_H)


# The certification runs in a spawned child process, which re-imports this
# script: the work must sit behind the main guard.
if __name__ == "__main__":
    main()
