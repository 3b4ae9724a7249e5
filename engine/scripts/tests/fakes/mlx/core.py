import numpy as np

import fake_mlx_audio


class array:
    def __init__(self, val, dtype=None):
        self._values = np.asarray(val, dtype=dtype)

    def __array__(self, dtype=None, copy=None):
        return self._values if dtype is None else self._values.astype(dtype)


def clear_cache():
    fake_mlx_audio.record("clear_cache")
