"""A WebSocket connection as the live server's handler sees it, for the
tests and the words bench alike."""

import json


class FakeWS:
    """A connection that delivers the given messages and records answers."""

    def __init__(self, messages):
        self.messages = messages
        self.sent = []

    def __aiter__(self):
        return self._each()

    async def _each(self):
        for message in self.messages:
            yield message

    async def send(self, text):
        self.sent.append(json.loads(text))
