import numpy as np

from mlx_audio._record import record


def array(x):
    return np.asarray(x)


def clear_cache():
    record("clear_cache")
