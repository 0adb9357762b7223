"""System models, simulation, cost, prediction and data exchange.

The modules here work on systems rather than on one fleet's data: constant
rates and their tests, hazard models, block diagrams and their
simulation, wear-out availability, fault trees and failure modes, spares,
maintenance scope, life-cycle cost and redundancy, part failure-rate
prediction, and table import. Import a module by its dotted name;
``help()`` on it gives its overview and an example.

Modules by area
---------------
Constant rate
    quorvel.core.sorvane                   estimates with chi-square limits, trend tests,
                                           goodness of fit
Hazard models
    quorvel.core.hazard                    life laws given by their hazard rate
Block diagrams and availability
    quorvel.core.prumel                    exact evaluation, cut sets, importance
    quorvel.core.oxbrin                    seeded availability simulation with repairs
Wear-out availability
    quorvel.core.quillet                   a wearing repairable machine answered four ways
    quorvel.core.markov                    the Markov solver it builds on
Fault trees and failure modes
    quorvel.core.ruskett                   fault trees: top probability, cut sets, importance
    quorvel.core.brovine                   failure modes: risk priority, criticality, loss
Cost and design
    quorvel.core.crendal                   spare-parts stocking
    quorvel.core.torvish                   maintenance scope by severity class
    quorvel.core.jovanti                   life-cycle cost
    quorvel.core.gavrosk                   redundancy allocation
Part prediction
    quorvel.core.predict.standards.tulmar  the standard plug-in: parts count and part stress
    quorvel.core.predict.engine            the part and project records
    quorvel.core.predict.tables            the standard's data tables, verified
Data exchange
    quorvel.core.predict.plonder           bill-of-materials CSV import and parts export
    quorvel.core.importing                 CSV, spreadsheet and JSON tables with column roles
"""
