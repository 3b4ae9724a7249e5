import time

import fake_mlx_audio


def merge_hotwords(base, hotwords):
    fake_mlx_audio.record("merge_hotwords", base=base, hotwords=hotwords)
    if not hotwords:
        return base
    joined = ", ".join(hotwords)
    return "{}\n{}".format(base, joined) if base else joined


def load_model(model_path, lazy=False, strict=False, **kwargs):
    from mlx_audio.stt.models.vibevoice_asr import Model

    current = fake_mlx_audio.script()
    time.sleep(current.get("load_delay", 0))
    fake_mlx_audio.record("load", name=model_path)
    if current.get("fail_load"):
        raise RuntimeError(current["fail_load"])
    model = Model({"name": model_path})
    # Set after loading, as the real model's post-load hook does.
    model.tokenizer = fake_mlx_audio.Tokenizer()
    return model


def load(model_path, lazy=False, strict=False, **kwargs):
    return load_model(model_path, lazy=lazy, strict=strict, **kwargs)
