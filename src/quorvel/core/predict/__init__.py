"""Part failure-rate prediction and bill-of-materials exchange."""
