"""System models, simulation, cost, prediction and data exchange."""
