#!/usr/bin/python3
"""A test controller for the node uplink: a WebSocket server over TLS on /hub/v2.

Commands arrive on stdin, one per line; events leave on stdout as JSON lines. See README.md.
"""
import argparse
import asyncio
import binascii
import hashlib
import http
import json
import ssl
import sys
import threading
import time
import uuid

import websockets
import websockets.server

from noderpc_relay import NodeRPCRelay
from organization import Organization

PATH = "/hub/v2"
INSTALL_PREFIX, INSTALL_SUFFIX = "/api/v1/auto-setup/products/", "/install.tar.gz"


def emit(event, **fields):
    record = {"t": time.monotonic(), "event": event}
    record.update(fields)
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


def refusal(status, body):
    """A plain HTTP answer in place of the upgrade."""
    return (http.HTTPStatus(status), [("Content-Length", str(len(body))), ("Connection", "close")], body)


class Controller:
    def __init__(self, scenario):
        self.nodes = dict(scenario.get("nodes", {}))  # serial -> registered flag
        self.welcome = scenario.get("welcome", {
            "v": "1.0", "organizationId": "org-1", "organizationName": "Test Org",
            "encAdminKey": "", "product": {"vendorId": "corva", "productId": "ob-test",
                                           "model": "m1", "capabilities": None, "role": "node"}})
        self.methods = scenario.get("methods", {})
        self.unregister = scenario.get("unregister", "wait")  # or "close", "check-only", "ignore"
        self.refusals = 0
        self.refuse_all = False
        self.connections = {}  # id -> (websocket, serial)
        self.next_id = 0
        self.wait_next = set()  # serials that get Wait on their next hello
        self.modes = {}  # id -> connection mode of its ClientHello
        record = scenario.get("organization")
        self.organization = Organization(record) if record else None
        self.requested = set()  # ids of connections that got the organisation's Request
        self.relay = NodeRPCRelay()

    def current(self):
        if not self.connections:
            return None, None
        last = max(self.connections)
        return last, self.connections[last][0]

    async def process_request(self, path, headers):
        if self.organization and path.startswith(INSTALL_PREFIX) and path.endswith(INSTALL_SUFFIX):
            product = path[len(INSTALL_PREFIX):-len(INSTALL_SUFFIX)]
            serial, archive = self.organization.provision(product)
            if serial is None:
                emit("refused", path=path, status=404)
                return refusal(404, b"no node left to provision\n")
            emit("provisioned", serial=serial, product=product)
            return (http.HTTPStatus.OK, [("Content-Type", "application/gzip"),
                                         ("Content-Length", str(len(archive))),
                                         ("Connection", "close")], archive)
        if path != PATH:
            emit("refused", path=path, status=404)
            return refusal(404, b"not found\n")
        if self.refuse_all or self.refusals > 0:
            if self.refusals > 0:
                self.refusals -= 1
            emit("refused", path=path, status=503)
            return refusal(503, b"unavailable\n")
        return None

    async def handler(self, ws, path):
        self.next_id += 1
        conn = self.next_id
        peer = "%s:%d" % ws.remote_address[:2]
        sslobj = ws.transport.get_extra_info("ssl_object")
        der = sslobj.getpeercert(binary_form=True) if sslobj else None
        fingerprint = ":".join("%02X" % b for b in hashlib.sha256(der).digest()) if der else ""
        if self.organization and not der:
            emit("refused", path=path, status=401)
            await ws.close(1008, "client certificate required")
            return
        self.connections[conn] = (ws, "")
        emit("accept", conn=conn, peer=peer, path=path,
             headers={k: v for k, v in ws.request_headers.raw_items()},
             fingerprint=fingerprint, subprotocol=ws.subprotocol,
             extensions=[str(e.name) for e in ws.extensions])
        try:
            await self.send(conn, ws, {"jsonrpc": "2.0", "method": "ServerHello", "params": {"v": "1.0"}})
            async for message in ws:
                if isinstance(message, bytes):
                    emit("binary", conn=conn, hex=binascii.hexlify(message).decode())
                    continue
                emit("message", conn=conn, text=message)
                await self.on_message(conn, ws, message)
        except websockets.ConnectionClosed:
            pass
        finally:
            self.connections.pop(conn, None)
            self.modes.pop(conn, None)
            self.requested.discard(conn)
            emit("closed", conn=conn, code=ws.close_code)
            await self.relay_closed(conn)

    def welcome_for(self, serial):
        """The organisation's Welcome for its provisioned nodes, the scenario's for others."""
        params = self.organization.welcome(serial) if self.organization else None
        return {"jsonrpc": "2.0", "method": "Welcome", "params": params or self.welcome}

    async def send(self, conn, ws, record):
        text = json.dumps(record, separators=(",", ":"))
        await ws.send(text)
        emit("sent", conn=conn, text=text if len(text) < 4096 else "<%d bytes>" % len(text))

    async def trickle(self, conn, ws, fragments, seconds, properties):
        """Sends a Request as one text message in `fragments` frames, a pause before each frame
        after the first and before the closing one. Reading stops meanwhile: the library would
        answer pings between fragments, and no pong may come before the message ends."""
        text = json.dumps({"jsonrpc": "2.0", "method": "Request",
                           "params": {"v": "1.0", "properties": properties}}, separators=(",", ":"))
        size = -(-len(text) // fragments)
        pause = seconds / fragments

        async def pieces():
            for start in range(0, len(text), size):
                if start:
                    await asyncio.sleep(pause)
                yield text[start:start + size]
            await asyncio.sleep(pause)

        ws.transport.pause_reading()
        try:
            await ws.send(pieces())
        finally:
            ws.transport.resume_reading()
        emit("sent", conn=conn, text=text if len(text) < 4096 else "<%d bytes>" % len(text))

    async def on_message(self, conn, ws, text):
        try:
            record = json.loads(text)
        except ValueError:
            return
        method = record.get("method")
        if method == "ClientHello":
            serial = record.get("params", {}).get("nodeId", "")
            self.connections[conn] = (ws, serial)
            self.modes[conn] = record.get("params", {}).get("connectionMode", "")
            if self.nodes.get(serial) and serial not in self.wait_next:
                await self.send(conn, ws, self.welcome_for(serial))
            else:
                self.wait_next.discard(serial)
                await self.send(conn, ws, {"jsonrpc": "2.0", "method": "Wait", "params": {"v": "1.0"}})
        elif method == "Unregister":
            serial = self.connections[conn][1]
            if self.unregister == "ignore" or (
                    self.unregister == "check-only" and self.modes.get(conn) != "registrationCheck"):
                return  # neither answered nor closed
            self.nodes[serial] = False
            if self.unregister == "close":
                self.wait_next.add(serial)
                await ws.close()
            else:
                await self.send(conn, ws, {"jsonrpc": "2.0", "method": "Wait", "params": {"v": "1.0"}})
        elif method == "Report" and self.organization:
            serial = self.connections[conn][1]
            if not self.nodes.get(serial) or not self.organization.node(serial):
                return
            changed = self.organization.reported(
                serial, record.get("params", {}).get("properties"))
            if conn not in self.requested:
                # The node takes Requests once its first full Report is out.
                self.requested.add(conn)
                await self.send(conn, ws, {"jsonrpc": "2.0", "method": "Request", "params": {
                    "v": "1.0", "properties": self.organization.properties(serial)}})
            if changed:
                await self.send_tunnel_peers(exclude=conn)
        elif method == "NodeRPC" and "id" in record and method not in self.methods:
            await self.relay_call(conn, record)
        elif method == "$/cancelRequest":
            relayed = self.relay.cancelled(conn, (record.get("params") or {}).get("id"))
            if relayed:
                await self.send_to(*relayed)
        elif method is None and "id" in record:
            relayed = self.relay.answered(conn, record)
            if relayed:
                await self.send_to(*relayed)
        elif method and "id" in record:
            answer = self.methods.get(method, "silence")
            if answer == "silence":
                return
            reply = {"jsonrpc": "2.0", "id": record["id"]}
            reply.update(answer)
            await self.send(conn, ws, reply)

    async def relay_call(self, conn, record):
        """A node's "NodeRPC" call goes to its destination's session, or is refused."""
        sessions = {cid: serial for cid, (_, serial) in self.connections.items()
                    if serial and self.nodes.get(serial) and self.modes.get(cid) == "full"}
        target, message = self.relay.forward(conn, self.connections[conn][1], record, sessions)
        await self.send_to(target, message)

    async def relay_closed(self, conn):
        """The callers of relayed requests to a closed connection get their refusal."""
        for caller, answer in self.relay.closed(conn):
            await self.send_to(caller, answer)

    async def send_to(self, conn, record):
        """Sends on connection conn while it is open."""
        if conn not in self.connections:
            return
        try:
            await self.send(conn, self.connections[conn][0], record)
        except websockets.ConnectionClosed:
            pass

    async def send_tunnel_peers(self, exclude):
        """The organisation's nodes that got their Request learn their tunnel peers anew."""
        for cid in sorted(self.requested):
            if cid != exclude and cid in self.connections:
                cws, serial = self.connections[cid]
                await self.send(cid, cws, {"jsonrpc": "2.0", "method": "Request", "params": {
                    "v": "1.0", "properties": {
                        "tunnelPeers": self.organization.tunnel_peers(serial)}}})

    async def command(self, line):
        words = line.strip().split(" ", 1)
        if not words[0]:
            return
        name, rest = words[0], (words[1] if len(words) > 1 else "")
        conn, ws = self.current()
        if name == "quit":
            emit("quit")
            asyncio.get_running_loop().stop()
        elif name in ("register", "unregister"):
            self.nodes[rest] = name == "register"
            for cid, (cws, serial) in list(self.connections.items()):
                if serial == rest:
                    if name == "register":
                        await self.send(cid, cws, self.welcome_for(serial))
                    else:
                        await self.send(cid, cws, {"jsonrpc": "2.0", "method": "Wait", "params": {"v": "1.0"}})
        elif name == "welcome":
            self.welcome = json.loads(rest)
        elif name == "answer":
            method, answer = rest.split(" ", 1)
            self.methods[method] = json.loads(answer)
            emit("answer", method=method)
        elif name == "manifest" and self.organization:
            serial, ids = rest.split(" ", 1)
            self.organization.leave_out(serial, json.loads(ids))
            for cid in sorted(self.requested):
                cws, cserial = self.connections.get(cid, (None, ""))
                if cserial == serial:
                    await self.send(cid, cws, {"jsonrpc": "2.0", "method": "Request", "params": {
                        "v": "1.0", "properties": {"security": self.organization.security(serial)}}})
        elif name == "refuse":
            self.refuse_all = rest == "all"
            self.refusals = 0 if rest in ("off", "all") else int(rest)
        elif ws is None:
            emit("error", text="no connection for " + name)
        elif name == "request":
            await self.send(conn, ws, {"jsonrpc": "2.0", "method": "Request",
                                       "params": {"v": "1.0", "properties": json.loads(rest)}})
        elif name == "call":
            parts = rest.split(" ")
            method, params = parts[0], json.loads(parts[1]) if len(parts) > 1 else {}
            call_id = parts[2] if len(parts) > 2 else str(uuid.uuid4())
            await self.send(conn, ws, {"jsonrpc": "2.0", "id": call_id, "method": method, "params": params})
        elif name == "trickle":
            fragments, seconds, properties = rest.split(" ", 2)
            await self.trickle(conn, ws, int(fragments), float(seconds), json.loads(properties))
        elif name == "cancel":
            await self.send(conn, ws, {"jsonrpc": "2.0", "method": "$/cancelRequest", "params": {"id": rest}})
        elif name == "send":
            await ws.send(rest)
            emit("sent", conn=conn, text=rest if len(rest) < 4096 else "<%d bytes>" % len(rest))
        elif name == "binary":
            await ws.send(binascii.unhexlify(rest))
        elif name == "close":
            ws.transport.close()
        elif name == "stall":
            ws.transport.pause_reading()
        elif name == "resume":
            ws.transport.resume_reading()
        else:
            emit("error", text="unknown command " + name)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--listen", required=True, help="HOST:PORT (port 0: any)")
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--client-ca", required=True)
    parser.add_argument("--scenario", help="JSON file: nodes, welcome, methods, unregister")
    args = parser.parse_args()
    scenario = {}
    if args.scenario:
        with open(args.scenario) as f:
            scenario = json.load(f)
    host, port = args.listen.rsplit(":", 1)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args.cert, args.key)
    tls.load_verify_locations(args.client_ca)
    # Unprovisioned nodes fetch their install archive without a client certificate.
    tls.verify_mode = ssl.CERT_OPTIONAL if "organization" in scenario else ssl.CERT_REQUIRED
    controller = Controller(scenario)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(websockets.server.serve(
        controller.handler, host.strip("[]"), int(port), ssl=tls, max_size=None,
        ping_interval=None, compression=None, process_request=controller.process_request))
    bound = server.sockets[0].getsockname()
    emit("listening", port=bound[1])

    def read_commands():
        for line in sys.stdin:
            asyncio.run_coroutine_threadsafe(controller.command(line), loop)
        loop.call_soon_threadsafe(loop.stop)

    threading.Thread(target=read_commands, daemon=True).start()
    loop.run_forever()


if __name__ == "__main__":
    main()
