"""The core distribution's services that the engine reads through: the
database layer (quorvel_core.db)."""
