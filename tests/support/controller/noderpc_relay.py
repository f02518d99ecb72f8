"""The test controller's relay of node-to-node calls.

A node calls the controller method "NodeRPC" with {"v": "1.0", "dstNodeId", "method", "params"};
the relay hands the destination node's newest full session a "NodeRPCRequest" with the caller's
serial as "srcNodeId" (the session's, never one the caller names) and passes its reply back under
the caller's call id. Refusals, as JSON-RPC error objects with "data" {"code", "retryable"}:
    -32602 "invalid_request"      "invalid node RPC call" (version, destination, method, params)
    -32000 "destination_offline"  "destination node is offline" (no full session of that node)
    -32000 "destination_offline"  "destination node disconnected" (its session closed first)
A "$/cancelRequest" of a relayed call reaches the destination as the cancellation of its request.
"""
import re
import uuid

RESERVED = ("NodeRPC", "NodeRPCRequest")
METHOD_NAME = re.compile(r"[A-Za-z][A-Za-z0-9._-]{0,127}")


def rpc_error(code, word, retryable, message):
    return {"code": code, "message": message, "data": {"code": word, "retryable": retryable}}


def reply(call_id, answer):
    """A reply record from the answer's "result" or "error"."""
    record = {"jsonrpc": "2.0", "id": call_id}
    if "error" in answer:
        record["error"] = answer["error"]
    else:
        record["result"] = answer.get("result")
    return record


def valid_call(params):
    if not isinstance(params, dict) or params.get("v") != "1.0":
        return False
    destination, method = params.get("dstNodeId"), params.get("method")
    if not isinstance(destination, str) or not destination.strip():
        return False
    if not isinstance(method, str) or not METHOD_NAME.fullmatch(method) or method in RESERVED:
        return False
    return params.get("params") is not None


class NodeRPCRelay:
    def __init__(self):
        self.pending = {}  # forwarded id -> (caller conn, caller's call id, destination conn)

    def forward(self, caller, serial, record, sessions):
        """For a "NodeRPC" call of connection caller (node serial): (destination conn, the
        "NodeRPCRequest" to send there), or (caller, the refusal). sessions maps the connections
        of registered nodes in full mode to their serials."""
        params = record.get("params")
        if not valid_call(params):
            return caller, reply(record["id"], {"error": rpc_error(
                -32602, "invalid_request", False, "invalid node RPC call")})
        targets = [conn for conn, node in sessions.items() if node == params["dstNodeId"]]
        if not serial or caller not in sessions or not targets:
            return caller, reply(record["id"], {"error": rpc_error(
                -32000, "destination_offline", True, "destination node is offline")})
        target = max(targets)
        forwarded = str(uuid.uuid4())
        self.pending[forwarded] = (caller, record["id"], target)
        return target, {"jsonrpc": "2.0", "id": forwarded, "method": "NodeRPCRequest", "params": {
            "v": "1.0", "srcNodeId": serial, "dstNodeId": params["dstNodeId"],
            "method": params["method"], "params": params["params"]}}

    def answered(self, conn, record):
        """For a reply that connection conn sent: (caller conn, the reply to pass on) when it
        answers a relayed request of conn, else None."""
        entry = self.pending.get(record.get("id"))
        if entry is None or entry[2] != conn:
            return None
        del self.pending[record["id"]]
        return entry[0], reply(entry[1], record)

    def cancelled(self, conn, call_id):
        """For a "$/cancelRequest" of connection conn: (destination conn, the cancellation of the
        relayed request) when call_id is a relayed call of conn, else None."""
        for forwarded, (caller, caller_id, target) in list(self.pending.items()):
            if caller == conn and caller_id == call_id:
                del self.pending[forwarded]
                return target, {"jsonrpc": "2.0", "method": "$/cancelRequest",
                                "params": {"id": forwarded}}
        return None

    def closed(self, conn):
        """Forgets the calls of a closed connection; the refusals owed to the callers whose
        destination it was, as (caller conn, reply) pairs."""
        owed = []
        for forwarded, (caller, caller_id, target) in list(self.pending.items()):
            if conn in (caller, target):
                del self.pending[forwarded]
            if target == conn and caller != conn:
                owed.append((caller, reply(caller_id, {"error": rpc_error(
                    -32000, "destination_offline", True, "destination node disconnected")})))
        return owed
