"""Prediction standard plug-ins.

Modules
-------
quorvel.core.predict.standards.tulmar
    The standard plug-in: parts count and part-stress models.
"""
