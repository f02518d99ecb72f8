#!/usr/bin/python3
"""Test relay server for lab tests: forwards node datagrams between WebSocket clients.

Every binary message carries a 32-byte node address and a datagram; towards the relay the address
is the destination, from the relay the source. See README.md for the options and the control
endpoint.
"""

import argparse
import asyncio
import base64
import hashlib
import http
import json
import os
import ssl
import sys

import websockets
import websockets.server

ADDRESS_HEADERS = ("X-Corvanet-Node-Relay-Address", "X-Orbisgate-Node-Relay-Address")
ADDRESS_SIZE = 32
PATHS = ("/relay/v1", "/relay/v2")


class Relay:
    def __init__(self, args):
        self.args = args
        self.conns = {}  # id -> Connection
        self.by_address = {}  # 32 bytes -> Connection, the latest one
        self.next_id = 1
        self.forwarded = 0
        self.dropped = 0
        self.upgrades = 0
        self.refused = 0
        self.faults = {}
        self.health = []  # the health requests answered or refused

    def stats(self):
        return {
            "forwarded": self.forwarded,
            "dropped": self.dropped,
            "upgrades": self.upgrades,
            "refused": self.refused,
            "connections": [c.describe() for c in self.conns.values()],
            "health": self.health,
        }


class Connection:
    def __init__(self, relay, ws, address, certificate):
        self.relay = relay
        self.ws = ws
        self.id = relay.next_id
        relay.next_id += 1
        self.address = address
        self.certificate = certificate
        self.received = 0
        self.sent = 0

    def describe(self):
        headers = self.ws.request_headers
        return {
            "id": self.id,
            "path": self.ws.path,
            "certificate": self.certificate,
            "user_agent": headers.get("User-Agent", ""),
            "headers": {h: headers.get(h, "") for h in ADDRESS_HEADERS},
            "extensions": headers.get("Sec-WebSocket-Extensions", ""),
            "protocols": headers.get("Sec-WebSocket-Protocol", ""),
            "address": base64.b64encode(self.address).decode(),
            "peer": "%s:%d" % self.ws.remote_address[:2],
            "received": self.received,
            "sent": self.sent,
        }


def common_name(peercert):
    for rdn in (peercert or {}).get("subject", ()):
        for key, value in rdn:
            if key == "commonName":
                return value
    return ""


def reply(status, text):
    return (status, [("Content-Type", "text/plain")], (text + "\n").encode())


def check_address(headers, certificate, strict, names=ADDRESS_HEADERS):
    """The node address from the request headers, or an error text."""
    values = [headers.get(h) for h in names]
    if values[0] is None or any(v != values[0] for v in values):
        return None, "address headers missing or different"
    try:
        address = base64.b64decode(values[0], validate=True)
    except ValueError:
        return None, "address header is not Base64"
    if len(address) != ADDRESS_SIZE:
        return None, "address is not 32 bytes"
    if strict and certificate and address != hashlib.blake2s(certificate.encode()).digest():
        return None, "address does not match the certificate"
    return address, None


def health_reply(relay, path):
    fault = relay.faults.get("health", {})
    mode = fault.get("mode", "")
    if "status" in fault:
        return reply(http.HTTPStatus(fault["status"]), "health fault")
    body = {"m": relay.args.marker, "c": len(relay.conns)}
    if mode == "wrong_marker":
        body["m"] = relay.args.marker[:-1] + ("x" if relay.args.marker[-1:] != "x" else "y")
    elif mode == "short_marker":
        body["m"] = relay.args.marker[:-1]
    elif mode == "long_marker":
        body["m"] = relay.args.marker + "x"
    elif mode == "no_count":
        del body["c"]
    elif mode == "negative_count":
        body["c"] = -1
    elif mode == "fractional_count":
        body["c"] = 1.5
    elif mode == "upper_case":
        body = {"M": body["m"], "C": body["c"]}
    elif mode == "big_body":
        body["pad"] = "x" * (64 * 1024)
    text = json.dumps(body)
    if mode == "bad_json":
        text = "{not json"
    elif mode == "empty_body":
        text = ""
    elif mode in ("nested_body", "deep_body"):
        # Written out: the json module recurses and gives up long before 20,000 levels.
        depth = 127 if mode == "nested_body" else 20000
        text = '{"pad": ' + "[" * depth + "]" * depth + ", " + text[1:]
    return (http.HTTPStatus.OK, [("Content-Type", "application/json")], text.encode())


def make_protocol(relay):
    class RelayProtocol(websockets.server.WebSocketServerProtocol):
        async def process_request(self, path, headers):
            peercert = self.transport.get_extra_info("peercert")
            certificate = common_name(peercert)
            base = path[: -len("/health")] if path.endswith("/health") else path
            if base not in PATHS:
                return reply(http.HTTPStatus.NOT_FOUND, "no such path")
            if base == "/relay/v2" and not certificate:
                return reply(http.HTTPStatus.UNAUTHORIZED, "client certificate required")
            if path.endswith("/health"):
                # Health requests carry the Corvanet address header alone.
                address, error = check_address(
                    headers, certificate, relay.args.strict, ADDRESS_HEADERS[:1]
                )
                if not error and headers.get(ADDRESS_HEADERS[1]) is not None:
                    error = "unexpected " + ADDRESS_HEADERS[1]
                relay.health.append({
                    "path": path,
                    "certificate": certificate,
                    "user_agent": headers.get("User-Agent", ""),
                    "address": base64.b64encode(address).decode() if address else "",
                    "error": error or "",
                })
            else:
                address, error = check_address(headers, certificate, relay.args.strict)
            if error:
                return reply(http.HTTPStatus.BAD_REQUEST, error)
            if path.endswith("/health"):
                fault = relay.faults.get("health", {})
                if fault.get("mode") == "hang":
                    await asyncio.sleep(3600)
                if fault.get("mode") == "cut_body":
                    self.transport.write(
                        b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                        b"Content-Length: 100\r\n\r\n{\"m\":"
                    )
                    self.transport.abort()
                    await asyncio.sleep(3600)
                return health_reply(relay, path)
            upgrade = relay.faults.get("upgrade", {})
            if upgrade.get("delay"):
                await asyncio.sleep(float(upgrade["delay"]))
            if upgrade.get("status"):
                relay.refused += 1
                return reply(http.HTTPStatus(upgrade["status"]), "upgrade refused")
            self.relay_address = address
            self.relay_certificate = certificate
            return None

    return RelayProtocol


async def serve_connection(relay, ws, path):
    conn = Connection(relay, ws, ws.relay_address, ws.relay_certificate)
    relay.conns[conn.id] = conn
    relay.by_address[conn.address] = conn
    relay.upgrades += 1
    try:
        async for message in ws:
            conn.received += 1
            delay = relay.faults.get("slow_reader", 0)
            if delay:
                await asyncio.sleep(float(delay))
            if not isinstance(message, bytes) or len(message) < ADDRESS_SIZE:
                relay.dropped += 1
                continue
            target = relay.by_address.get(bytes(message[:ADDRESS_SIZE]))
            if target is None:
                relay.dropped += 1
                continue
            try:
                await target.ws.send(conn.address + message[ADDRESS_SIZE:])
                target.sent += 1
                relay.forwarded += 1
            except websockets.ConnectionClosed:
                relay.dropped += 1
    except websockets.ConnectionClosed:
        pass
    finally:
        del relay.conns[conn.id]
        if relay.by_address.get(conn.address) is conn:
            del relay.by_address[conn.address]


def targets(relay, request):
    """The connections a fault applies to: one address (Base64) or all."""
    address = request.get("address")
    conns = list(relay.conns.values())
    if address:
        wanted = base64.b64decode(address)
        conns = [c for c in conns if c.address == wanted]
    return conns


def stall(conn):
    transport = conn.ws.transport
    transport.pause_reading()
    # The WebSocket's stream reader resumes the transport whenever it has drained its buffer,
    # which would end the stall under load: keep the transport paused until resume.
    transport.resume_reading = lambda: None


def resume(conn):
    transport = conn.ws.transport
    transport.__dict__.pop("resume_reading", None)
    transport.resume_reading()


async def apply_fault(relay, request):
    kind = request.get("kind", "")
    if kind == "clear":
        relay.faults = {}
        for conn in relay.conns.values():
            resume(conn)
    elif kind == "reset":
        for conn in targets(relay, request):
            conn.ws.transport.abort()
    elif kind == "stall":
        # Neither messages nor pings are read, so no pong goes out and senders block.
        for conn in targets(relay, request):
            stall(conn)
    elif kind == "slow_reader":
        relay.faults["slow_reader"] = float(request.get("delay", 0.05))
    elif kind == "upgrade":
        relay.faults["upgrade"] = {k: request[k] for k in ("status", "delay") if k in request}
    elif kind == "health":
        relay.faults["health"] = {k: request[k] for k in ("status", "mode") if k in request}
    elif kind in ("oversize", "short", "text"):
        source = base64.b64decode(request["source"]) if request.get("source") else bytes(32)
        size = int(request.get("size", 3000 if kind == "oversize" else 10))
        if kind == "text":
            message = request.get("text", "text message")
        elif kind == "short":
            message = bytes(range(size % 256))[:size]
        else:
            message = source + bytes((i % 251 for i in range(size - ADDRESS_SIZE)))
        for conn in targets(relay, request):
            await conn.ws.send(message)
            conn.sent += 1
    else:
        raise ValueError(f"unknown fault {kind!r}")
    return {"ok": True}


async def control(relay, reader, writer):
    """A minimal HTTP/1.1 endpoint: GET /stats, POST /fault with a JSON body."""
    try:
        request_line = (await reader.readline()).decode().split()
        length = 0
        while True:
            line = (await reader.readline()).decode().strip()
            if not line:
                break
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value)
        body = await reader.readexactly(length) if length else b""
        method, target = request_line[0], request_line[1]
        status, result = 404, {"error": "no such endpoint"}
        if method == "GET" and target == "/stats":
            status, result = 200, relay.stats()
        elif method == "POST" and target == "/fault":
            try:
                status, result = 200, await apply_fault(relay, json.loads(body or b"{}"))
            except (ValueError, KeyError) as err:
                status, result = 400, {"error": str(err)}
        payload = json.dumps(result).encode()
        writer.write(
            b"HTTP/1.1 %d X\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
            b"Connection: close\r\n\r\n" % (status, len(payload))
            + payload
        )
        await writer.drain()
    except (ConnectionError, IndexError, asyncio.IncompleteReadError):
        pass
    finally:
        writer.close()


def tls_context(args):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    ctx.load_verify_locations(args.client_ca)
    ctx.verify_mode = ssl.CERT_OPTIONAL  # required on /relay/v2 only, checked per request
    return ctx


async def main(args):
    relay = Relay(args)
    server = await websockets.serve(
        lambda ws, path: serve_connection(relay, ws, path),
        args.listen,
        args.port,
        ssl=tls_context(args),
        create_protocol=make_protocol(relay),
        compression=None,
        max_size=None,
        ping_interval=None,
    )
    ctl = await asyncio.start_server(lambda r, w: control(relay, r, w), "127.0.0.1", args.control)
    port = server.sockets[0].getsockname()[1]
    ctl_port = ctl.sockets[0].getsockname()[1]
    print(f"relay listening on {args.listen}:{port}, control on 127.0.0.1:{ctl_port}", flush=True)
    if args.ready_file:
        with open(args.ready_file + ".tmp", "w") as f:
            json.dump({"port": port, "control": ctl_port}, f)
        os.rename(args.ready_file + ".tmp", args.ready_file)
    await asyncio.Future()


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--listen", default="0.0.0.0", help="address to listen on")
    p.add_argument("--port", type=int, default=443, help="TLS port (0: any)")
    p.add_argument("--control", type=int, default=0, help="control port on 127.0.0.1 (0: any)")
    p.add_argument("--cert", required=True, help="server certificate chain (PEM)")
    p.add_argument("--key", required=True, help="server key (PEM)")
    p.add_argument("--client-ca", required=True, help="CA that signs node certificates (PEM)")
    p.add_argument("--marker", default="corvanet-relay-health-marker-32c", help="health marker")
    p.add_argument("--strict", action="store_true",
                   help="the address must be BLAKE2s of the client certificate's common name")
    p.add_argument("--ready-file", default="", help="written with the ports once listening")
    return p.parse_args(argv)


if __name__ == "__main__":
    try:
        asyncio.run(main(parse_args(sys.argv[1:])))
    except KeyboardInterrupt:
        pass
