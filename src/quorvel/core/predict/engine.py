"""The part-prediction engine's records and names, shared by plug-ins and parts exchange.

This is the package's own small layer: the two method names, the value fields
of a part, the part record, the refusal raised by a standard plug-in, the
three-significant-digit number text of printed factor chains, and the
project records (assemblies of parts) that the parts export reads. It ships
no handbook tables; those are read by `quorvel.core.predict.tables`.

Routine Listings
----------------
PARTS_COUNT, PART_STRESS, METHODS, FIELDS
    The method names and the value fields of a part.
sig3
    A number with three significant digits, as factor chains print it.

Records
-------
Part
    One part: reference, method, category, type, style, quality, quantity,
    temperature, value fields and an optional fixed rate.
Assembly, Prediction
    A named group of parts; a project of assemblies.
PredictionError
    The refusal a standard plug-in raises for a part it cannot compute.

Examples
--------
>>> from quorvel.core.predict.engine import PART_STRESS, Part, sig3
>>> part = Part(ref="R1-R12", method=PART_STRESS, category="resistor", style="RN", quantity=12)
>>> print(part.ref, part.quantity, part.get("temperature"), sig3(0.0036875))
R1-R12 12 None 0.00369
"""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

__all__ = ["PARTS_COUNT", "PART_STRESS", "METHODS", "FIELDS", "Part", "PredictionError", "sig3",
           "Assembly", "Prediction"]

#: The parts-count method (one generic rate per part type and environment).
PARTS_COUNT = "parts_count"
#: The part-stress method (a section model per category).
PART_STRESS = "part_stress"
#: The accepted method names.
METHODS = (PARTS_COUNT, PART_STRESS)
#: The value fields of a part, in the order of the bill-of-materials columns.
FIELDS = ("stress", "power", "rated_power", "capacitance", "gates", "pins", "package", "years",
          "application", "contact", "series_resistance", "planes", "holes_wave", "holes_hand", "mating")


class PredictionError(ValueError):
    """A part the standard cannot compute.

    Parameters
    ----------
    code : str
        The refusal code, such as "E-RP-03".
    text : str
        The finished message; ``str()`` of the error is this text.
    """

    def __init__(self, code: str, text: str):
        super().__init__(code, text)
        self.code = code
        self.text = text

    def __str__(self) -> str:
        return str(self.text)


def sig3(x: float) -> str:
    """The number ``x`` as text with three significant digits (``format(x, ".3g")``)."""
    return format(x, ".3g")


@dataclass
class Part:
    """One part of a prediction.

    Attributes
    ----------
    ref : str
        Reference designator.
    description : str
        Free text.
    quantity : int, float or str
        Number of like parts; the engine multiplies one unit's rate by it.
    method : str
        `PARTS_COUNT` or `PART_STRESS`.
    category, type, style, quality : str
        The standard's choices for the part.
    temperature : float, str or None
        The part's own temperature in degrees Celsius; None leaves the
        assembly's ambient to stand in.
    values : dict
        Value fields (see `FIELDS`) to their typed values.
    fixed_lambda : float or None
        A failure rate typed by the user, which replaces the standard's.
    """

    ref: str = ""
    description: str = ""
    quantity: Any = 1
    method: str = PARTS_COUNT
    category: str = ""
    type: str = ""
    style: str = ""
    quality: str = ""
    temperature: Any = None
    values: dict = field(default_factory=dict)
    fixed_lambda: Any = None

    def get(self, name: str) -> Any:
        """The part's value of a value field or of "temperature"; None when it has none.

        Raises
        ------
        TypeError
            When name is not a str.
        """
        if not isinstance(name, str):
            raise TypeError(f"name must be a str (a field name), not {type(name).__name__}")
        if name == "temperature":
            return self.temperature
        return self.values.get(name)


@dataclass
class Assembly:
    """A named group of parts of a prediction project."""

    name: str = ""
    parts: list = field(default_factory=list)


@dataclass
class Prediction:
    """A prediction project: its assemblies in display order."""

    assemblies: list = field(default_factory=list)
