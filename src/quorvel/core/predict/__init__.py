"""Part failure-rate prediction and bill-of-materials exchange.

Modules
-------
quorvel.core.predict.engine
    The part and project records the standards and the exchange share.
quorvel.core.predict.tables
    Reading and verifying a standard's data tables.
quorvel.core.predict.standards.tulmar
    The standard plug-in: parts count and part-stress models.
quorvel.core.predict.plonder
    Bill-of-materials CSV import and parts export.
"""
