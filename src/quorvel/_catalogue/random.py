"""English templates of the binding layer's seed checks (numpy random generators)."""
EN = {
    "random.seed_must_not_be_negative": "{} must not hold a negative integer: a seed is a whole number of at least 0.",
}
