"""The tests' one wait for something another process or thread does."""

import time


def wait_until(predicate, what="the condition", timeout=30, step=0.05):
    """Polls `predicate` every `step` seconds until it gives a true value,
    which it returns; fails naming `what` once `timeout` seconds have passed.
    Measured on the monotonic clock, so a clock change moves no deadline."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(step)
