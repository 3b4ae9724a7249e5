from fake_onnx_asr import AsrAdapter, TextResultsAsrAdapter, TimestampedResultsAsrAdapter

__all__ = ["AsrAdapter", "TextResultsAsrAdapter", "TimestampedResultsAsrAdapter"]
