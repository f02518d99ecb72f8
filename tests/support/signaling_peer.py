#!/usr/bin/python3
"""A peer of the ICE signaling protocol, written from its wire format alone.

Usage: signaling_peer.py LOCAL_ADDR HOST PORT SERIAL PEER_SERIAL MODE [ENDPOINT ...]

Dials HOST:PORT from LOCAL_ADDR as the initiator SERIAL, checks the service's HELLO (naming
PEER_SERIAL), sends its own HELLO and an OFFER of generation 1 whose tie-breaker is above 2^53,
then checks the ANSWER's bytes and that the snapshot lists the ENDPOINTs (ip:port) in order,
closed by END-OF-CANDIDATES. Prints "ok" and exits 0, or prints "FAIL: <reason>" and exits 1.

MODE "negotiate" closes the connection after the snapshot. MODE "stall:<file>" prints "stalled"
and then never reads again, holding the connection until <file> exists (at most 120 s).
"""
import json
import os
import re
import socket
import struct
import sys
import time

TIE_BREAKER = 2**63 + 2**53 + 1  # not a double: survives only as an exact integer
UFRAG = "pyufrag000000001"
PASSWORD = "0123456789abcdef0123456789abcdef"


def fail(reason):
    print("FAIL: " + reason, flush=True)
    sys.exit(1)


def send(sock, message):
    payload = json.dumps(message, separators=(",", ":")).encode()
    sock.sendall(struct.pack(">I", len(payload)) + payload)


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            fail("connection ended after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def recv_frame(sock):
    (length,) = struct.unpack(">I", recv_exact(sock, 4))
    if length > 16384:
        fail("frame of %d bytes" % length)
    return recv_exact(sock, length)


def recv_skipping_pings(sock):
    while True:
        payload = recv_frame(sock)
        if payload != b'{"type":"PING"}':
            return payload


def main():
    if len(sys.argv) < 7:
        print(__doc__)
        sys.exit(2)
    local, host, port, serial, peer_serial, mode = sys.argv[1:7]
    endpoints = sys.argv[7:]

    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(60)
    sock.bind((local, 0))
    sock.connect((host, int(port)))

    hello = recv_frame(sock)
    want = ('{"type":"HELLO","version":1,"serial":"%s"}' % peer_serial).encode()
    if hello != want:
        fail("hello %r" % hello)
    send(sock, {"type": "HELLO", "version": 1, "serial": serial})
    send(sock, {"type": "OFFER", "generation": 1,
                "creds": {"ufrag": UFRAG, "password": PASSWORD},
                "role": "controlling", "tie_breaker": TIE_BREAKER, "trickle": True})

    answer = recv_skipping_pings(sock)
    shape = (rb'^\{"type":"ANSWER","generation":1,"creds":\{"ufrag":"[0-9a-f]{16}",'
             rb'"password":"[0-9a-f]{32}"\},"role":"controlled","tie_breaker":([1-9][0-9]*)\}$')
    match = re.match(shape, answer)
    if not match or int(match.group(1)) >= 2**64:
        fail("answer %r" % answer)

    got = []
    while True:
        payload = recv_skipping_pings(sock)
        message = json.loads(payload)
        if message.get("type") == "END-OF-CANDIDATES":
            if payload != b'{"type":"END-OF-CANDIDATES","generation":1}':
                fail("end of candidates %r" % payload)
            break
        if message.get("type") != "CANDIDATE" or message.get("generation") != 1:
            fail("snapshot message %r" % payload)
        candidate = json.loads(message["candidate"])
        got.append("%s:%d" % (candidate["ip"], candidate["port"]))
    if got != endpoints:
        fail("snapshot %r, want %r" % (got, endpoints))

    if mode.startswith("stall:"):
        print("stalled", flush=True)
        done = mode[len("stall:"):]
        for _ in range(2400):
            if os.path.exists(done):
                break
            time.sleep(0.05)
    sock.close()
    print("ok", flush=True)


if __name__ == "__main__":
    main()
