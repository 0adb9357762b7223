"""Statistical estimation."""
