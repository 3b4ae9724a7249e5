"""The downloader's errors that the engine meets."""


class EntryNotFoundError(Exception):
    pass


class LocalEntryNotFoundError(EntryNotFoundError, FileNotFoundError, ValueError):
    """The file or model is not in the cache, and may not be fetched."""
