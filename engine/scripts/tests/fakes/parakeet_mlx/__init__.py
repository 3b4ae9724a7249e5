"""Stand-in for the MLX speech package: hears the test audio code."""

import os

import fake_audio_code
import fake_parakeet_mlx
from fake_parakeet_mlx import AlignedResult, AlignedSentence, AlignedToken, BaseParakeet

__all__ = ["AlignedResult", "AlignedSentence", "AlignedToken", "BaseParakeet", "ParakeetTDT", "from_pretrained"]


class ParakeetTDT(BaseParakeet):
    def __init__(self, args):
        super().__init__(args, None)

    def _hear(self, samples):
        return fake_audio_code.decode_tokens(samples)


def from_pretrained(hf_id_or_path, *, dtype=None, cache_dir=None):
    home = os.environ.get("HF_HOME")
    if home and os.environ.get("HF_HUB_OFFLINE") != "1":
        os.makedirs(home, exist_ok=True)
        with open(os.path.join(home, "downloads.txt"), "a") as f:
            f.write(hf_id_or_path + "\n")
    if os.environ.get("FAKE_MODEL_FAIL"):
        raise RuntimeError("fake model refused to load")
    return ParakeetTDT(fake_parakeet_mlx.SR)
