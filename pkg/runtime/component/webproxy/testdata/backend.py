#!/usr/bin/python3
"""Web services behind the web proxy in its lab test, all on one address:
an HTTP recorder (--http-port) that answers every request with JSON of what it received
(bodies sized or chunked; chunked itself for paths under /chunked) and prints
"request <method> <path>" first, the same over TLS (--tls-port, --cert, --key), and a
WebSocket echo (--ws-port). Prints "ready" once all three listen."""

import argparse
import asyncio
import json
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, HTTPServer

import websockets


class Recorder(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() != "chunked":
            length = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(length) if length else b""
        body = b""
        while True:
            size = int(self.rfile.readline().split(b";")[0].strip(), 16)
            if size == 0:
                while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass  # trailer fields
                return body
            body += self.rfile.read(size)
            self.rfile.readline()

    def answer(self):
        body = self.read_body().decode()
        print("request %s %s" % (self.command, self.path), flush=True)
        seen = {"method": self.command, "path": self.path, "body": body,
                "headers": [[k, v] for k, v in self.headers.items()]}
        out = json.dumps(seen).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        if not self.path.startswith("/chunked"):
            self.send_header("Content-Length", str(len(out)))
            self.end_headers()
            self.wfile.write(out)
            return
        # The answer in three chunks.
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        third = len(out) // 3 + 1
        for piece in (out[:third], out[third:2 * third], out[2 * third:]):
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
        self.wfile.write(b"0\r\n\r\n")

    do_GET = do_POST = do_PUT = do_DELETE = answer


def serve(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()


async def echo(socket, *unused):
    async for message in socket:
        await socket.send(message)


async def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--addr", required=True)
    parser.add_argument("--http-port", type=int, required=True)
    parser.add_argument("--tls-port", type=int, required=True)
    parser.add_argument("--ws-port", type=int, required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()
    serve(HTTPServer((args.addr, args.http_port), Recorder))
    secure = HTTPServer((args.addr, args.tls_port), Recorder)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    secure.socket = context.wrap_socket(secure.socket, server_side=True)
    serve(secure)
    async with websockets.serve(echo, args.addr, args.ws_port):
        print("ready", flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)


if __name__ == "__main__":
    asyncio.run(main())
