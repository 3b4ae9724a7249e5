from fake_onnx_asr import TimestampedResult

__all__ = ["TimestampedResult"]
