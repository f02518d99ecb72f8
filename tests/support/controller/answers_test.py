#!/usr/bin/python3
"""How the test controller answers the node's calls: the scenario's `methods` table and the
`answer` command that changes it, on a connection that records what is sent."""
import asyncio
import contextlib
import io
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import controller  # noqa: E402
from recording_socket import RecordingSocket  # noqa: E402


def call(method, call_id="c-1"):
    return json.dumps({"jsonrpc": "2.0", "id": call_id, "method": method, "params": {}})


class AnswersTest(unittest.TestCase):
    def run_lines(self, scenario, commands, method):
        """The replies to one call of method after the commands, and the events emitted."""
        ctl = controller.Controller(scenario)
        ws = RecordingSocket()
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            for line in commands:
                asyncio.run(ctl.command(line))
            asyncio.run(ctl.on_message(0, ws, call(method)))
        events = [json.loads(line)["event"] for line in out.getvalue().splitlines()]
        return ws.sent, events

    def test_answers(self):
        result = {"id": "r-1", "sentAt": "2026-01-02T03:04:05Z"}
        error = {"code": -32000, "message": "later", "data": {"code": "rate_limited", "retryable": True}}
        cases = [
            ("scenario result", {"methods": {"M": {"result": 1}}}, [], "M",
             [{"jsonrpc": "2.0", "id": "c-1", "result": 1}]),
            ("unknown methods are silent", {"methods": {"M": {"result": 1}}}, [], "N", []),
            ("answer sets a result", {}, ["answer M " + json.dumps({"result": result})], "M",
             [{"jsonrpc": "2.0", "id": "c-1", "result": result}]),
            ("answer replaces the scenario's", {"methods": {"M": {"result": 1}}},
             ["answer M " + json.dumps({"error": error})], "M",
             [{"jsonrpc": "2.0", "id": "c-1", "error": error}]),
            ("answer silence", {"methods": {"M": {"result": 1}}}, ['answer M "silence"'], "M", []),
            ("the last answer counts", {},
             ['answer M {"result": 1}', 'answer M {"result": 2}'], "M",
             [{"jsonrpc": "2.0", "id": "c-1", "result": 2}]),
            ("other methods keep theirs", {"methods": {"N": {"result": 3}}}, ['answer M "silence"'],
             "N", [{"jsonrpc": "2.0", "id": "c-1", "result": 3}]),
        ]
        for name, scenario, commands, method, want in cases:
            with self.subTest(name):
                sent, events = self.run_lines(scenario, commands, method)
                self.assertEqual(sent, want)
                self.assertEqual(events, ["answer"] * len(commands) + ["sent"] * len(want))


if __name__ == "__main__":
    unittest.main()
