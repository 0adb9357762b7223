"""quorvel: the computation engine of a reliability-engineering workbench."""
