"""quorvel: the computation engine of a reliability-engineering workbench.

Life-data fits with confidence bounds, survival analysis, regression,
degradation, warranty and test planning (`quorvel.estimate`); constant
rates, hazard models, block diagrams and availability simulation, fault
trees, failure modes, cost and design, part failure-rate prediction and data
exchange (`quorvel.core`). Each module is imported by its dotted name and
called with plain values (lists, numpy arrays, pandas Series); results are
dataclass records, and refusals of bad input are ValueErrors with a clear
message. Times are in hours unless a module says otherwise.

Modules by area
---------------
Life data
    quorvel.estimate.durnop, quorvel.estimate.hestrel, quorvel.estimate.lindhove,
    quorvel.estimate.selvane, quorvel.estimate.brastel, quorvel.estimate.mabrick,
    quorvel.estimate.fardune, quorvel.estimate.nolvace, quorvel.estimate.kestrune
Nonparametric survival
    quorvel.estimate.zandrik
Constant rate and survivor tables
    quorvel.core.sorvane, quorvel.estimate.yelmund, quorvel.estimate.exponential
Hazard models
    quorvel.core.hazard
Block diagrams and availability
    quorvel.core.prumel, quorvel.core.oxbrin
Repairable units and wear-out availability
    quorvel.estimate.tessar, quorvel.core.quillet, quorvel.core.markov
Fault trees and failure modes
    quorvel.core.ruskett, quorvel.core.brovine
Accelerated life testing
    quorvel.estimate.vonnik
Covariate regression
    quorvel.estimate.pellimor, quorvel.estimate.cox, quorvel.estimate.wendral
Dose-response
    quorvel.estimate.probit
Warranty
    quorvel.estimate.warranty
Test planning
    quorvel.estimate.kavrel
Degradation
    quorvel.estimate.felgor, quorvel.estimate.morvick
Cost and design
    quorvel.core.crendal, quorvel.core.torvish, quorvel.core.jovanti, quorvel.core.gavrosk
Part prediction
    quorvel.core.predict.standards.tulmar, quorvel.core.predict.engine,
    quorvel.core.predict.tables
Data exchange
    quorvel.core.predict.plonder, quorvel.core.importing, quorvel.estimate.quennel
    (on the database layer quorvel_core.db.engine)
Message catalogue
    quorvel.text
"""
