"""The check the hostile-argument tests of several modules share: a call ends
in the expected error with a text of the engine's, and never casts a complex
number to its real part (numpy's ComplexWarning)."""
import re
import warnings

import numpy as np
import pytest


def assert_engine_words(call, exc, text):
    """call() raises exc with a text matching the pattern text (with exc None,
    call() works); no ComplexWarning is emitted on the way."""
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        if exc is None:
            call()
        else:
            with pytest.raises(exc) as e:
                call()
            assert re.search(text, str(e.value)), str(e.value)
    assert not [w for w in seen if issubclass(w.category, np.exceptions.ComplexWarning)]
