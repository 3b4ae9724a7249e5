import numpy as np


def array(x):
    return np.asarray(x)
