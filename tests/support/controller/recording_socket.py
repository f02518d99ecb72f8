"""A stand-in for a node's WebSocket in the controller's unit tests: it keeps what is sent."""
import json


class RecordingSocket:
    def __init__(self):
        self.sent = []

    async def send(self, text):
        self.sent.append(json.loads(text))
