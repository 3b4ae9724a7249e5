from mlx_audio._record import record


def merge_hotwords(hotwords, context):
    record("merge_hotwords", hotwords=hotwords, context=context)
    return ", ".join(hotwords) if hotwords else None
