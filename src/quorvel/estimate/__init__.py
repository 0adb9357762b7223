"""Statistical estimation: life-data fits, survival analysis, regression,
degradation, warranty and test planning.

Each module fits a life law or a model to a fleet's data (failures,
suspensions, inspection rows, repair histories, test results) and returns
records with the estimates, their confidence bounds and the answers a
reliability engineer reads from them. Import a module by its dotted name;
``help()`` on it gives its overview and an example.

Modules by area
---------------
Life model core
    quorvel.estimate.durnop        the life model every fit returns; renewal function,
                                   age replacement, plot positions, grouped rows
Weibull, lognormal and gamma fits
    quorvel.estimate.hestrel       Weibull: failures with suspensions, grouped rows,
                                   comparison methods
    quorvel.estimate.lindhove      three-parameter Weibull (failure-free life)
    quorvel.estimate.selvane       lognormal: fits, plots, lot comparison, repair packages
    quorvel.estimate.brastel       gamma: fits, plots, cold-standby design
Location-scale families
    quorvel.estimate.mabrick       shared likelihood and bare fitters
    quorvel.estimate.fardune       smallest extreme value
    quorvel.estimate.nolvace       logistic
    quorvel.estimate.kestrune      loglogistic
Nonparametric survival
    quorvel.estimate.zandrik       Kaplan-Meier, Turnbull, ranking of life families
Survivor tables and constant rate
    quorvel.estimate.yelmund       quadratic survivor regression
    quorvel.estimate.exponential   exponential-form analysis, total-time-on-test test,
                                   grouped constant rate
Repairable units
    quorvel.estimate.tessar        virtual age: restoration factor, fit check, overhaul card
Accelerated life testing
    quorvel.estimate.vonnik        life-stress fits, use-level answers, test planning
Covariate regression
    quorvel.estimate.pellimor      Weibull or lognormal life regression with prediction
    quorvel.estimate.cox           Cox proportional hazards
    quorvel.estimate.wendral       Cox on (start, stop] episodes
Dose-response
    quorvel.estimate.probit        probit, logit and complementary log-log fits
Warranty
    quorvel.estimate.warranty      shipments-and-returns triangle, forecast, reserve
Test planning
    quorvel.estimate.kavrel        demonstration plans, sequential tests, sample sizes
Degradation
    quorvel.estimate.felgor        gamma process (wear that only grows)
    quorvel.estimate.morvick       Wiener process (drift that may fall)
Data exchange
    quorvel.estimate.quennel       corrective work orders from the maintenance database
"""
