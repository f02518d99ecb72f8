#!/usr/bin/python3
"""The test controller's "NodeRPC" relay, on sessions that record what is sent to them: the
destination gets the request with the caller's serial, the caller the destination's reply, and
bad calls, absent destinations, closed sessions and cancellations end as the relay says."""
import asyncio
import contextlib
import io
import json
import os
import sys
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import controller  # noqa: E402
from recording_socket import RecordingSocket  # noqa: E402


def call_params(**changes):
    params = {"v": "1.0", "dstNodeId": "B", "method": "NetworkInventoryQuery",
              "params": {"v": "4.0", "targetId": "t", "offset": 0, "limit": 200}}
    params.update(changes)
    return {key: value for key, value in params.items() if value is not Ellipsis}


def refusal(code, word, retryable, message):
    return {"jsonrpc": "2.0", "id": "c-1", "error": {
        "code": code, "message": message, "data": {"code": word, "retryable": retryable}}}


INVALID = refusal(-32602, "invalid_request", False, "invalid node RPC call")
OFFLINE = refusal(-32000, "destination_offline", True, "destination node is offline")
GONE = refusal(-32000, "destination_offline", True, "destination node disconnected")


class Lab:
    """A controller with sessions: 1 A (full), 2 B (full), 3 C (unregistered), 4 D (a
    registration check), each on its own recording socket."""

    def __init__(self, scenario=None):
        base = {"nodes": {"A": True, "B": True, "C": False, "D": True}}
        base.update(scenario or {})
        self.ctl = controller.Controller(base)
        self.sockets = {}
        for conn, serial, mode in [(1, "A", "full"), (2, "B", "full"), (3, "C", "full"),
                                   (4, "D", "registrationCheck")]:
            self.hello(conn, serial, mode)

    def hello(self, conn, serial, mode="full"):
        self.sockets[conn] = RecordingSocket()
        self.message(conn, {"jsonrpc": "2.0", "method": "ClientHello",
                            "params": {"nodeId": serial, "connectionMode": mode}})
        self.sockets[conn].sent.clear()

    def message(self, conn, record):
        with contextlib.redirect_stdout(io.StringIO()):
            asyncio.run(self.ctl.on_message(conn, self.sockets[conn], json.dumps(record)))

    def call(self, conn, params, call_id="c-1"):
        self.message(conn, {"jsonrpc": "2.0", "id": call_id, "method": "NodeRPC", "params": params})

    def close(self, conn):
        self.ctl.connections.pop(conn)
        with contextlib.redirect_stdout(io.StringIO()):
            asyncio.run(self.ctl.relay_closed(conn))

    def take(self, conn):
        sent, self.sockets[conn].sent = self.sockets[conn].sent, []
        return sent


class RelayTest(unittest.TestCase):
    def forwarded(self, lab, conn=2, caller="A"):
        """The one request that reached conn, checked against the call of call_params()."""
        sent = lab.take(conn)
        self.assertEqual(len(sent), 1, sent)
        request = sent[0]
        uuid.UUID(request["id"])
        self.assertEqual(request["method"], "NodeRPCRequest")
        self.assertEqual(request["params"], {"v": "1.0", "srcNodeId": caller, "dstNodeId": "B",
                                             "method": "NetworkInventoryQuery",
                                             "params": call_params()["params"]})
        return request["id"]

    def test_replies_go_back_under_the_callers_id(self):
        page = {"targetId": "t", "devices": []}
        error = {"code": -32000, "message": "target has no authorized exit route",
                 "data": {"code": "target_inactive", "retryable": False}}
        for name, answer, want in [
                ("result", {"result": page}, {"jsonrpc": "2.0", "id": "c-1", "result": page}),
                ("error", {"error": error}, {"jsonrpc": "2.0", "id": "c-1", "error": error})]:
            with self.subTest(name):
                lab = Lab()
                lab.call(1, call_params())
                self.assertEqual(lab.take(1), [])
                forwarded = self.forwarded(lab)
                lab.message(2, dict({"jsonrpc": "2.0", "id": forwarded}, **answer))
                self.assertEqual(lab.take(1), [want])
                lab.message(2, dict({"jsonrpc": "2.0", "id": forwarded}, **answer))
                self.assertEqual(lab.take(1), [], "a second reply is not passed on")

    def test_refusals(self):
        cases = [
            ("version", 1, call_params(v="2.0"), INVALID),
            ("no destination", 1, call_params(dstNodeId=...), INVALID),
            ("blank destination", 1, call_params(dstNodeId=" "), INVALID),
            ("reserved method", 1, call_params(method="NodeRPCRequest"), INVALID),
            ("method with a digit first", 1, call_params(method="1Query"), INVALID),
            ("method of 129 bytes", 1, call_params(method="Q" * 129), INVALID),
            ("no params", 1, call_params(params=...), INVALID),
            ("null params", 1, call_params(params=None), INVALID),
            ("params not an object", 1, "x", INVALID),
            ("unregistered destination", 1, call_params(dstNodeId="C"), OFFLINE),
            ("destination without a session", 1, call_params(dstNodeId="E"), OFFLINE),
            ("destination in a registration check", 1, call_params(dstNodeId="D"), OFFLINE),
            ("unregistered caller", 3, call_params(), OFFLINE),
        ]
        for name, caller, params, want in cases:
            with self.subTest(name):
                lab = Lab()
                lab.call(caller, params)
                self.assertEqual(lab.take(caller), [want])
                self.assertEqual([lab.take(c) for c in (1, 2, 3, 4) if c != caller], [[]] * 3)
        with self.subTest("method of 128 bytes"):
            lab = Lab()
            lab.call(1, call_params(method="Q" * 128))
            self.assertEqual(lab.take(2)[0]["params"]["method"], "Q" * 128)

    def test_only_the_destination_answers_and_its_newest_session_gets_it(self):
        lab = Lab()
        lab.hello(5, "B")
        lab.call(1, call_params())
        self.assertEqual(lab.take(2), [])
        forwarded = self.forwarded(lab, conn=5)
        for other in (1, 2, 3):
            lab.message(other, {"jsonrpc": "2.0", "id": forwarded, "result": "forged"})
        self.assertEqual(lab.take(1), [])
        lab.message(5, {"jsonrpc": "2.0", "id": forwarded, "result": 7})
        self.assertEqual(lab.take(1), [{"jsonrpc": "2.0", "id": "c-1", "result": 7}])

    def test_closed_destination_refuses_and_closed_caller_is_forgotten(self):
        lab = Lab()
        lab.call(1, call_params(), "c-1")
        first = self.forwarded(lab)
        lab.call(1, call_params(), "c-2")
        self.forwarded(lab)
        lab.call(2, call_params(dstNodeId="A"), "c-3")
        second = lab.take(1)[0]["id"]
        lab.close(2)
        self.assertEqual(lab.take(1), [GONE, dict(GONE, id="c-2")])
        self.assertEqual(lab.ctl.relay.pending, {})
        lab.hello(2, "B")
        lab.message(2, {"jsonrpc": "2.0", "id": first, "result": 1})
        lab.message(1, {"jsonrpc": "2.0", "id": second, "result": 1})
        self.assertEqual(lab.take(1) + lab.take(2), [])

    def test_cancellation_reaches_the_destination(self):
        lab = Lab()
        lab.call(1, call_params())
        forwarded = self.forwarded(lab)
        lab.message(1, {"jsonrpc": "2.0", "method": "$/cancelRequest", "params": {"id": "other"}})
        self.assertEqual(lab.take(2), [])
        lab.message(1, {"jsonrpc": "2.0", "method": "$/cancelRequest", "params": {"id": "c-1"}})
        self.assertEqual(lab.take(2), [{"jsonrpc": "2.0", "method": "$/cancelRequest",
                                        "params": {"id": forwarded}}])
        lab.message(2, {"jsonrpc": "2.0", "id": forwarded, "result": 1})
        self.assertEqual(lab.take(1), [])

    def test_a_scenario_answer_takes_the_place_of_the_relay(self):
        lab = Lab({"methods": {"NodeRPC": {"result": 5}}})
        lab.call(1, call_params())
        self.assertEqual(lab.take(1), [{"jsonrpc": "2.0", "id": "c-1", "result": 5}])
        self.assertEqual(lab.take(2), [])


if __name__ == "__main__":
    unittest.main()
