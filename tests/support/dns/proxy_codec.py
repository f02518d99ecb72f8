"""The node-to-node DNS proxy payloads (EDNS0 option 65001), written from their byte tables.

Selector:    01 01 flags T type I(2) id N(2) network        flags bit 0: trace requested
Relay trace: 01 02 flags F failure A {E endpoint O outcome}*A  flags bit 0: complete, 1: truncated
Lengths are big-endian; texts are raw bytes. Used by the codec's tests and by dns_server.py.
"""
import struct

OPTION_CODE = 65001


def encode_selector(source_type, source_id, network_id, trace=False):
    t, i, n = (s.encode() for s in (source_type, source_id, network_id))
    return (bytes([1, 1, 1 if trace else 0, len(t)]) + t + struct.pack(">H", len(i)) + i +
            struct.pack(">H", len(n)) + n)


def decode_selector(data):
    """(type, id, network, trace); raises ValueError on anything the tables do not allow."""
    if len(data) < 3 or len(data) > 1024 or data[0] != 1 or data[1] != 1 or data[2] & ~1:
        raise ValueError("bad selector header")
    pos = 3
    texts = []
    for width in (1, 2, 2):
        if len(data) - pos < width:
            raise ValueError("short selector")
        size = int.from_bytes(data[pos:pos + width], "big")
        pos += width
        if size == 0 or len(data) - pos < size:
            raise ValueError("bad selector text")
        texts.append(data[pos:pos + size].decode())
        pos += size
    if pos != len(data):
        raise ValueError("trailing selector bytes")
    return texts[0], texts[1], texts[2], bool(data[2] & 1)


def encode_trace(failure="", attempts=(), complete=True, truncated=False):
    f = failure.encode()
    out = bytes([1, 2, (1 if complete else 0) | (2 if truncated else 0), len(f)]) + f
    out += bytes([len(attempts)])
    for endpoint, outcome in attempts:
        e, o = endpoint.encode(), outcome.encode()
        out += bytes([len(e)]) + e + bytes([len(o)]) + o
    return out


def decode_trace(data):
    """{"failure", "attempts", "complete", "truncated"}; raises ValueError when malformed."""
    if len(data) < 5 or len(data) > 1024 or data[0] != 1 or data[1] != 2 or data[2] > 3:
        raise ValueError("bad trace header")
    flen = data[3]
    if 4 + flen >= len(data):
        raise ValueError("bad failure")
    failure = data[4:4 + flen].decode()
    pos = 4 + flen
    count = data[pos]
    pos += 1
    if count > 16:
        raise ValueError("too many attempts")
    attempts = []
    for _ in range(count):
        pair = []
        for _ in range(2):
            if pos >= len(data) or data[pos] == 0 or len(data) - pos - 1 < data[pos]:
                raise ValueError("bad attempt")
            pair.append(data[pos + 1:pos + 1 + data[pos]].decode())
            pos += 1 + data[pos]
        attempts.append(pair)
    if pos != len(data):
        raise ValueError("trailing trace bytes")
    return {"failure": failure, "attempts": attempts, "complete": bool(data[2] & 1),
            "truncated": bool(data[2] & 2)}
