#!/usr/bin/python3
"""An agent stand-in for the desktop app's tests: canned answers over HTTP or HTTPS.

usage: agent_stub.py RULES RECORD [CERT KEY]

Serves HTTP/1.1 on 127.0.0.1 (TLS with CERT and KEY when given) and prints "listening PORT".
Every request appends one JSON line {"method", "path", "headers", "body"} to RECORD. The answer
is the rule of RULES (a JSON object re-read on every request) under the request path without its
query, else under "*", else 404: {"status", "headers", "body", "sse": [texts written one by one
with a flush each, then the stream is held open until the client leaves]}, or a list of such
answers given in turn to the requests of that path, the last one repeating.
"""
import json
import socketserver
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler

RULES, RECORD = sys.argv[1], sys.argv[2]
lock = threading.Lock()
turns = {}  # path -> requests answered from a list rule


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode() if length else None
        path = self.path.split("?", 1)[0]
        with lock, open(RECORD, "a") as f:
            f.write(json.dumps({"method": self.command, "path": self.path,
                                "headers": dict(self.headers.items()), "body": body}) + "\n")
        with open(RULES) as f:
            rules = json.load(f)
        rule = rules.get(path, rules.get("*", {"status": 404, "body": "no rule"}))
        if isinstance(rule, list):
            with lock:
                turn = turns.get(path, 0)
                turns[path] = turn + 1
            rule = rule[min(turn, len(rule) - 1)]
        if "sse" in rule:
            self.send_response(rule.get("status", 200))
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                for chunk in rule["sse"]:
                    self.wfile.write(chunk.encode())
                    self.wfile.flush()
                while self.rfile.read(1):
                    pass
            except OSError:
                pass
            self.close_connection = True
            return
        data = rule.get("body", "").encode()
        self.send_response(rule.get("status", 200))
        for name, value in rule.get("headers", {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", 0), Handler)
if len(sys.argv) > 4:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(f"listening {server.server_address[1]}", flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
# Ends when standard input closes.
sys.stdin.read()
