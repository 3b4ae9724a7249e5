from .vibevoice_asr import Model

__all__ = ["Model"]
