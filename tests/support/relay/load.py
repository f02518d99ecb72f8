#!/usr/bin/python3
"""Two relay clients, A sending fixed-size datagrams to B through a relay for a while.

Prints one JSON line: {"sent", "received", "seconds", "rate"} (rate in datagrams per second
received by B). The baseline that the relay throughput benchmark compares the node with.
"""

import argparse
import asyncio
import base64
import hashlib
import json
import ssl
import sys
import time

import websockets


def address_of(serial):
    return hashlib.blake2s(serial.encode()).digest()


async def connect(args, serial):
    ctx = ssl.create_default_context(cafile=args.ca)
    ctx.load_cert_chain(f"{args.certs}/{serial}.pem", f"{args.certs}/{serial}.key")
    encoded = base64.b64encode(address_of(serial)).decode()
    headers = {
        "User-Agent": "relay-load/1",
        "X-Corvanet-Node-Relay-Address": encoded,
        "X-Orbisgate-Node-Relay-Address": encoded,
    }
    return await websockets.connect(
        f"wss://{args.host}:{args.port}/relay/v2",
        ssl=ctx,
        extra_headers=headers,
        compression=None,
        max_size=None,
        ping_interval=None,
    )


async def main(args):
    a = await connect(args, args.a)
    b = await connect(args, args.b)
    message = address_of(args.b) + bytes(args.size)
    received = 0
    sent = 0
    done = asyncio.Event()

    async def receive():
        nonlocal received
        try:
            while True:
                await asyncio.wait_for(b.recv(), timeout=1 if done.is_set() else None)
                received += 1
        except (asyncio.TimeoutError, websockets.ConnectionClosed):
            pass

    receiver = asyncio.create_task(receive())
    start = time.monotonic()
    while time.monotonic() - start < args.seconds:
        for _ in range(64):
            await a.send(message)
            sent += 1
    elapsed = time.monotonic() - start
    done.set()
    await asyncio.sleep(0)
    # Let the last datagrams arrive; the receiver ends after a second without any.
    await a.send(message)
    sent += 1
    await receiver
    print(json.dumps({"sent": sent, "received": received, "seconds": elapsed,
                      "rate": received / elapsed}), flush=True)
    await a.close()
    await b.close()


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--host", required=True, help="relay hostname (as in its certificate)")
    p.add_argument("--port", type=int, default=443)
    p.add_argument("--ca", required=True, help="the lab CA (PEM)")
    p.add_argument("--certs", required=True, help="folder with <serial>.pem and <serial>.key")
    p.add_argument("--a", default="loadA", help="sender serial")
    p.add_argument("--b", default="loadB", help="receiver serial")
    p.add_argument("--size", type=int, default=1420, help="datagram bytes")
    p.add_argument("--seconds", type=float, default=10)
    return p.parse_args(argv)


if __name__ == "__main__":
    asyncio.run(main(parse_args(sys.argv[1:])))
