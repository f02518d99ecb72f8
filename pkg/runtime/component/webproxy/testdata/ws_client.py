#!/usr/bin/python3
"""Sends one WebSocket message through the web proxy and prints the answer.
Usage: ws_client.py PROXY_ADDR PROXY_PORT HOST COOKIE MESSAGE"""

import asyncio
import sys

import websockets


async def main(addr, port, host, cookie, message):
    async with websockets.connect("ws://%s/" % host, host=addr, port=int(port),
                                  extra_headers={"Cookie": cookie}) as socket:
        await socket.send(message)
        print(await asyncio.wait_for(socket.recv(), 30))


asyncio.run(main(*sys.argv[1:6]))
