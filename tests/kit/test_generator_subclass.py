"""A caller's Generator is drawn from through its own bit generator.

A subclass may override the `bit_generator` property; numpy's own methods
ignore such an override (they use the generator's C-level bit generator), and
so must the engine: a property handing out a fresh bit generator would
otherwise leave the engine drawing from one already freed.
"""

import dataclasses
import threading

import numpy as np

from quorvel.estimate import durnop, selvane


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


def test_the_lock_held_is_the_generators_own():
    decoy = FreshBitGenerator(np.random.PCG64(1))
    own = np.random.Generator.bit_generator.__get__(decoy)
    own.lock.acquire()
    worker = threading.Thread(target=durnop.ppcc_critical, args=(5, 0.05, 50, decoy))
    worker.start()
    try:
        worker.join(0.5)
        assert worker.is_alive(), "drew without the caller's lock"
    finally:
        own.lock.release()
    worker.join(30)
    assert not worker.is_alive()


def test_work_package_draws_from_the_generators_own_bit_generator():
    fit = selvane.fit_lognormal_2p([12.0, 30.0, 45.0, 80.0, 150.0])
    decoy = FreshBitGenerator(np.random.PCG64(3))
    plain = np.random.Generator(np.random.PCG64(3))
    a = selvane.work_package(fit, 3, sims=200, seed=decoy)
    b = selvane.work_package(fit, 3, sims=200, seed=plain)
    assert dataclasses.replace(a, seed=None) == dataclasses.replace(b, seed=None)
    assert np.random.Generator.bit_generator.__get__(decoy).state == plain.bit_generator.state
