"""A degradation fleet and the arguments of its fit in other units of age
and of reading, shared by the gamma and Wiener tests in any unit."""

# Which units a case changes, by c: the ages, the readings, or both.
MODES = {"ages": lambda c: (c, 1.0), "readings": lambda c: (1.0, c), "both": lambda c: (c, c)}

# Arguments that are ages, and arguments that are readings.
AGES = ("t0", "lead_time", "insp_period")
READINGS = ("x0",)


def scaled(data, kw, ct, cy):
    """(times, paths, d_threshold, keyword arguments) with the ages times ct
    and the readings times cy; a reading history's pairs carry both."""
    times, paths, d = data
    kw = dict(kw)
    for k in AGES:
        if k in kw:
            kw[k] *= ct
    for k in READINGS:
        if k in kw:
            kw[k] *= cy
    if kw.get("rul_history"):
        kw["rul_history"] = [(t * ct, x * cy) for t, x in kw["rul_history"]]
    return ([t * ct for t in times], [[None if x is None else x * cy for x in p] for p in paths], d * cy, kw)


def carried(mode, power_t, power_y=0.0):
    """The transform of an answer that carries ct**power_t cy**power_y."""
    def transform(v, c):
        ct, cy = MODES[mode](c)
        return None if v is None else v * ct ** power_t * cy ** power_y
    return transform


def field(record, *names):
    """The named fields of a companion record of the result (None without it)."""
    return lambda r: None if getattr(r, record) is None else tuple(getattr(getattr(r, record), n) for n in names)


def cost_answers(mode):
    """The age-replacement answers: ages, and cost rates per unit of time."""
    from unit_scaling import SE_RTOL, Answer
    age, rate = carried(mode, 1.0), carried(mode, -1.0)
    return [
        Answer("cost: optimum", field("cost", "t_star", "target_age"), age),
        Answer("cost: rates", field("cost", "g_star", "g_at_target"), rate),
        Answer("cost: conservative optimum", field("cost", "t_star_cons"), age, SE_RTOL),
        Answer("cost: conservative rate", field("cost", "g_star_cons"), rate, SE_RTOL),
        Answer("cost: curve ages", lambda r: r.cost and r.cost.curve[0], age),
        Answer("cost: curve", lambda r: r.cost and r.cost.curve[1], rate),
        Answer("cost: prices", field("cost", "cp", "cf")),
    ]
