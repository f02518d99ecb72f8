#!/usr/bin/python3
"""Probes of the DNS service at 100.100.0.53:53 written with dnspython, run inside a lab namespace.

  lab_probe.py datagrams     answer ids and response codes to a burst of odd datagrams
  lab_probe.py zero-length   the answer to a query sent after a zero TCP length
  lab_probe.py tcp-limit     holds 256 served connections, reports what the 257th gets
  lab_probe.py truncated     a query for big.example. over UDP without EDNS
  lab_probe.py burst NAME..  one A query per name over UDP, sent at once, answers not awaited

Each prints one JSON object. Every wait is bounded only as a guard against a hung service.
"""

import json
import socket
import struct
import sys

import dns.flags
import dns.message
import dns.query
import dns.rcode

SERVICE = ("100.100.0.53", 53)
GUARD = 20.0
LATE_REPLY_WINDOW = 0.5


def query(name, qid):
    q = dns.message.make_query(name, "A")
    q.id = qid
    return q


def datagrams():
    # Several readers share the socket, so replies may leave in any order: they are read until
    # the three that must come have, then for a short while longer, so that an answer to the
    # response or the garbage would still be seen; they are reported sorted by id.
    answer = query("a.example.", 1)
    answer.flags |= dns.flags.QR
    opcode3 = bytearray(query("b.example.", 2).to_wire())
    opcode3[2] |= 3 << 3  # unassigned: dnspython neither writes nor reads it
    two = query("c.example.", 3)
    two.question.append(two.question[0])
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.settimeout(GUARD)
    for wire in (answer.to_wire(), bytes(opcode3), two.to_wire(), b"\xde\xad\xbe\xef",
                 query("d.example.", 4).to_wire()):
        sock.sendto(wire, SERVICE)
    replies = []
    expected = {2, 3, 4}
    try:
        while True:
            data, _ = sock.recvfrom(65535)
            qid, flags = struct.unpack("!HH", data[:4])
            replies.append([qid, flags & 0xF])
            if expected <= {r[0] for r in replies}:
                sock.settimeout(LATE_REPLY_WINDOW)
    except socket.timeout:
        pass
    return {"replies": sorted(replies)}


def read_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def tcp_exchange(sock, q):
    wire = q.to_wire()
    sock.sendall(struct.pack("!H", len(wire)) + wire)
    (length,) = struct.unpack("!H", read_exactly(sock, 2))
    return dns.message.from_wire(read_exactly(sock, length))


def connect():
    sock = socket.create_connection(SERVICE, timeout=GUARD)
    sock.settimeout(GUARD)
    return sock


def zero_length():
    sock = connect()
    wire = query("x.example.", 0x77).to_wire()
    sock.sendall(b"\x00\x00" + struct.pack("!H", len(wire)) + wire)
    (length,) = struct.unpack("!H", read_exactly(sock, 2))
    reply = dns.message.from_wire(read_exactly(sock, length))
    return {"id": reply.id, "rcode": reply.rcode()}


def tcp_limit():
    held = []
    for i in range(256):
        sock = connect()
        tcp_exchange(sock, query("held.example.", i))  # served: it holds a slot
        held.append(sock)
    extra = connect()
    port = extra.getsockname()[1]
    try:
        extra_got = "data" if extra.recv(1) else "closed"
    except ConnectionResetError:
        extra_got = "closed"
    extra.close()
    # The held ones are still served.
    still = tcp_exchange(held[0], query("again.example.", 999)).id == 999
    for sock in held:
        sock.close()
    return {"extra_port": port, "extra": extra_got, "held_served": still}


def truncated():
    reply = dns.query.udp(query("big.example.", 0x99), SERVICE[0], timeout=GUARD,
                          ignore_trailing=False)
    return {
        "id": reply.id,
        "tc": bool(reply.flags & dns.flags.TC),
        "answers": sum(len(rrset) for rrset in reply.answer),
        "size": len(reply.to_wire()),
    }


def burst(*names):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for i, name in enumerate(names):
        sock.sendto(query(name, 0x1000 + i).to_wire(), SERVICE)
    sock.close()
    return {"sent": len(names)}


PROBES = {"datagrams": datagrams, "zero-length": zero_length, "tcp-limit": tcp_limit,
          "truncated": truncated, "burst": burst}

if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] not in PROBES:
        sys.exit(__doc__)
    print(json.dumps(PROBES[sys.argv[1]](*sys.argv[2:])))
