"""The answer of quorvel.core.prumel.importance: the rows of the card, which
also carry its cautions."""


class ImportanceRows(list):
    """Importance measures of the blocks of a diagram.

    A list of rows (name, source, birnbaum, raw, rrw) that iterates,
    indexes, unpacks and compares as the plain list, and carries the card's
    cautions in ``warnings``: one line per block whose measures were sampled
    (a standby group with no exact route answered from its seeded Monte
    Carlo lives in a state they compare) rather than computed exactly, and
    a second one where the block's RRW reads inf only because the sample saw
    no failure with the block perfect.

    Parameters
    ----------
    rows : iterable of tuple
        The rows, in the card's order.
    warnings : list of str or None
        Cautions; None gives an empty list.
    """

    def __init__(self, rows=(), warnings=None):
        super().__init__(rows)
        self.warnings = [] if warnings is None else warnings

    def __repr__(self):
        return f"ImportanceRows({list(self)!r}, warnings={self.warnings!r})"
