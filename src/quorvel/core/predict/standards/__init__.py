"""Prediction standard plug-ins."""
