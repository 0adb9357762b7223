"""English templates of the message keys, one file per engine module."""
