"""The most Python memory a call held at once."""

import tracemalloc


def traced_peak(call):
    """(what call() returned, the peak of the memory traced while it ran)."""
    tracemalloc.start()
    try:
        result = call()
        return result, tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
