"""The answer of quorvel.core.prumel.minimal_cut_sets: the list of cut sets,
which also carries the card's cautions."""


class CutSets(list):
    """Minimal cut sets of a diagram.

    A list of cut sets (each a sorted list of block names) that iterates,
    indexes and compares as the plain list, and carries the card's cautions
    in ``warnings``.

    Parameters
    ----------
    cuts : iterable of list of str
        The cut sets, in the card's order.
    warnings : list of str or None
        Cautions (for a diagram too large to search, for instance); None
        gives an empty list.
    """

    def __init__(self, cuts=(), warnings=None):
        super().__init__(cuts)
        self.warnings = [] if warnings is None else warnings

    def __repr__(self):
        return f"CutSets({list(self)!r}, warnings={self.warnings!r})"
