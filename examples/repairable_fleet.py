"""Repairable units with virtual age: six compressors repaired in place, each
repair taking back only part of the ageing. The fleet's repair history fitted
with the restoration factor, checked against the failures it really had, and
carried forward: expected failures, availability and an overhaul interval."""
from quorvel.estimate.tessar import fit_check, fit_tessar, forward_card

# Operating hours of each failure since the compressor was new; each was
# repaired and put back in service. All six are observed to 12000 h.
HISTORY = {
    "C-01": [1100, 2694, 5334, 8060, 8519, 8851, 9369, 9492, 10509, 10579, 11025],
    "C-02": [1645, 4463, 5540, 8081, 9158, 10618, 10909, 11086, 11088],
    "C-03": [2852, 5239, 6395, 7289, 8106, 8841, 8895, 10902],
    "C-04": [870, 4133, 7821, 8115, 9053, 9212, 10456],
    "C-05": [2868, 5411, 7147, 8173, 10002, 10413],
    "C-06": [5907, 6285, 8941, 9741, 10292, 10508],
}
OBSERVED_TO = 12000.0  # operating hours
HORIZON = 20000.0  # hours of a new compressor's service life to plan for
MTTR = 48.0  # hours per repair
COST_FAILURE, COST_OVERHAUL = 12000.0, 3000.0

units = {tag: ([float(t) for t in times], OBSERVED_TO) for tag, times in HISTORY.items()}
fit = fit_tessar(units, kijima="I", ci=0.9)
print(f"{fit.n_units} compressors, {fit.n_failures} failures; Weibull life of a new unit "
      f"shape {fit.beta:.2f} ({fit.ci_beta[0]:.2f} to {fit.ci_beta[1]:.2f}), "
      f"scale {fit.eta:.0f} h ({fit.ci_eta[0]:.0f} to {fit.ci_eta[1]:.0f})")
print(f"restoration factor q = {fit.q:.3f}, 90% interval {fit.q_interval[0]:.3f} to {fit.q_interval[1]:.3f}")
print(" ", fit.interpretation)
print(f"  as good as new (q = 0): likelihood-ratio p = {fit.p_renewal:.2g}; "
      f"as bad as old (q = 1): p = {fit.p_minimal:.2g}")
if fit.caution:
    print("  caution:", fit.caution)
print(f"mean virtual age now {fit.v_bar:.0f} h: next failure expected in {fit.mtbf:.0f} h")

check = fit_check(fit)
print(f"fit check to {OBSERVED_TO:.0f} h: {check.observed_total} failures seen, model expects "
      f"{check.total_fit:.1f} (+/- {check.se_fit:.1f}); renewal would expect {check.total_renewal:.1f}, "
      f"minimal repair {check.total_minimal:.1f}")
print(" ", check.seed_line)

# Overhaul interval on the operating clock; availability with the repair time on
# the calendar clock.
card = forward_card(fit.beta, fit.eta, fit.q, HORIZON, cf=COST_FAILURE, co=COST_OVERHAUL, n_units=fit.n_units)
print(f"a new compressor over {HORIZON:.0f} h: {card.expected_failures:.2f} failures expected "
      f"(fleet of {card.n_units}: {card.fleet_expected:.1f})")
print(" ", card.forward_string)
calendar = forward_card(fit.beta, fit.eta, fit.q, HORIZON, mttr=MTTR)
print(f"with {MTTR:.0f} h per repair: availability {calendar.availability:.4f}, "
      f"{calendar.expected_failures:.2f} failures in {HORIZON:.0f} calendar hours")
