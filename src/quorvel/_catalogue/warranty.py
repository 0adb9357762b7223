"""English templates of the warranty (warranty analysis) module's message keys."""
EN = {
    "estimate.warranty.the_lognormal_triangle_fit": (
        "The lognormal fit of the warranty rows did not converge within 20000 iterations."),
}
