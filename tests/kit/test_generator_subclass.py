"""A caller's Generator is drawn from through its own bit generator.

A subclass may override the `bit_generator` property; numpy's own methods
ignore such an override (they use the generator's C-level bit generator), and
so must the engine: a property handing out a fresh bit generator would
otherwise leave the engine drawing from one already freed.
"""

import numpy as np

from quorvel.estimate import durnop


class FreshBitGenerator(np.random.Generator):
    @property
    def bit_generator(self):
        return np.random.PCG64(99)


def test_draws_come_from_the_generators_own_bit_generator():
    decoy = FreshBitGenerator(np.random.PCG64(1))
    plain = np.random.Generator(np.random.PCG64(1))
    assert durnop.ppcc_critical(5, 0.05, 50, decoy) == durnop.ppcc_critical(5, 0.05, 50, plain)
    # The decoy's own stream moved on exactly as the plain generator's did.
    own = np.random.Generator.bit_generator.__get__(decoy)
    assert own.state == plain.bit_generator.state
    assert decoy.random() == plain.random()
