"""The answer of quorvel.core.prumel.system_band: the (lower, upper,
contributors) triple, which also carries the card's cautions."""


class SystemBand(tuple):
    """Two-sided band on the system reliability.

    A tuple (lower, upper, contributors) that unpacks and compares as the
    triple, and carries the card's cautions in ``warnings``.

    Parameters
    ----------
    lower, upper : float
        The band's bounds.
    contributors : list of str
        The fits that contributed a variance term.
    warnings : list of str or None
        Cautions (for a band of zero width, for instance); None gives an
        empty list.
    """

    def __new__(cls, lower, upper, contributors, warnings=None):
        self = super().__new__(cls, (lower, upper, contributors))
        self.warnings = [] if warnings is None else warnings
        return self

    @property
    def lower(self):
        """The lower bound."""
        return self[0]

    @property
    def upper(self):
        """The upper bound."""
        return self[1]

    @property
    def contributors(self):
        """The fits that contributed a variance term."""
        return self[2]

    def __getnewargs__(self):
        return (self[0], self[1], self[2], self.warnings)

    def __repr__(self):
        return (f"SystemBand(lower={self[0]!r}, upper={self[1]!r}, contributors={self[2]!r}, "
                f"warnings={self.warnings!r})")
