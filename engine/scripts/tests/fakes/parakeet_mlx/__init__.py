"""Stand-in for the MLX speech package: hears the test audio code."""

import os

import fake_audio_code
import fake_parakeet_mlx
from fake_parakeet_mlx import AlignedResult, AlignedSentence, AlignedToken, BaseParakeet

__all__ = ["AlignedResult", "AlignedSentence", "AlignedToken", "BaseParakeet", "ParakeetTDT", "from_pretrained"]


class ParakeetTDT(BaseParakeet):
    def __init__(self, args):
        super().__init__(args, None)
        self._hear = fake_audio_code.decode_tokens


def from_pretrained(hf_id_or_path, *, dtype=None, cache_dir=None):
    # The real one fetches the model's files through huggingface_hub, from
    # the cache when downloads are turned off.
    from huggingface_hub import snapshot_download

    snapshot_download(hf_id_or_path)
    if os.environ.get("FAKE_MODEL_FAIL"):
        raise RuntimeError("fake model refused to load")
    return ParakeetTDT(fake_parakeet_mlx.SR)
