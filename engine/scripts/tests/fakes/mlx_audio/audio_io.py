"""The last-resort reader: it reads only files that begin with "FAKE-SOUND "
and a number of seconds, giving that much of a steady tone."""

import numpy as np

import fake_mlx_audio


def read(file, always_2d=False, dtype="float64", sample_rate=None, nchannels=None, duration=None):
    fake_mlx_audio.record("read", dtype=dtype, sample_rate=sample_rate, nchannels=nchannels)
    with open(file, "rb") as f:
        head = f.read(64)
    if not head.startswith(b"FAKE-SOUND "):
        raise ValueError("not a sound file this reader knows")
    seconds = float(head.split()[1])
    return np.full(int(seconds * sample_rate), 0.5, dtype=np.float32), sample_rate
