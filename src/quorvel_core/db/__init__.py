"""Database access for the engine's readers (quorvel_core.db.engine)."""
