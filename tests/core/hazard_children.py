"""Stand-in bodies for the certification child, to drive the parent's side of the protocol.

They are found by the spawned child through their module name, as the real body is.
"""
import os
import time


def big_answer(text, T_max, q):
    q.put(("READY", ""))
    q.put(("SYMBOLIC", "t" * 200_000))  # far larger than a pipe's buffer


def lower_case_kind(text, T_max, q):
    q.put(("READY", ""))
    q.put(("symbolic", "t"))


def list_answer(text, T_max, q):
    q.put(("READY", ""))
    q.put(["SYMBOLIC", "t"])


def number_payload(text, T_max, q):
    q.put(("READY", ""))
    q.put(("SYMBOLIC", 5))


def wrong_first(text, T_max, q):
    q.put(("HELLO", ""))
    time.sleep(60)


def dies_at_start(text, T_max, q):
    os._exit(3)


def sleeper(text, T_max, q):
    """Reports ready, notes when (and its pid) in the file named by text, then never answers."""
    q.put(("READY", ""))
    with open(text, "w") as f:
        f.write(f"{time.monotonic()!r} {os.getpid()}")
    time.sleep(60)
