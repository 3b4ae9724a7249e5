"""Stands in for the MLX speech package in the end-to-end scenes: it hears the
self-test's spoken sentence (spoken_sentence.py), and nothing else, in the
package's shape (fake_parakeet_mlx.py of the engine tests' stand-ins)."""

import fake_parakeet_mlx
import spoken_sentence
from fake_parakeet_mlx import AlignedResult, AlignedSentence, AlignedToken, BaseParakeet

__all__ = ["AlignedResult", "AlignedSentence", "AlignedToken", "BaseParakeet", "ParakeetTDT", "from_pretrained"]


class ParakeetTDT(BaseParakeet):
    def __init__(self, args):
        super().__init__(args, None)
        self._hear = spoken_sentence.Listener().hear


def from_pretrained(hf_id_or_path, *, dtype=None, cache_dir=None):
    # As the real one: the model's files come through huggingface_hub, from
    # the cache an install filled when downloads are turned off.
    from huggingface_hub import snapshot_download

    snapshot_download(hf_id_or_path)
    return ParakeetTDT(fake_parakeet_mlx.SR)
