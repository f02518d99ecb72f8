#!/usr/bin/python3
"""A local API stand-in with canned answers, for the API client's tests.

usage: canned_server.py SOCKET RULES RECORD

Serves HTTP/1.1 on the unix socket SOCKET and on 127.0.0.1 (port printed on stdout). For every
request it appends one JSON line {"method", "target", "headers", "body"} to RECORD, then answers
from RULES (a JSON object re-read on every request), looked up by the full target, then by the
path without the query, each without the "/api/v1" prefix. A rule holds:
  status (200), reason, headers {name: value}, body (text), stall (seconds before answering),
  sse (list of texts written one by one as a close-delimited body), hold (keep an sse stream open
  until the client leaves), seq (a list of rules used one after the other, the last one repeated).
A target without a rule takes the rule "*", else answers 404 "no rule".
"""
import json
import os
import socket
import socketserver
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler

SOCKET, RULES, RECORD = sys.argv[1], sys.argv[2], sys.argv[3]
lock = threading.Lock()
seq_used = {}


def find_rule(target):
    with open(RULES) as f:
        rules = json.load(f)
    path = target.split("?", 1)[0]
    for key in (target, path):
        if key in rules:
            rule = rules[key]
            if "seq" in rule:
                with lock:
                    n = seq_used.get(key, 0)
                    seq_used[key] = n + 1
                seq = rule["seq"]
                return seq[min(n, len(seq) - 1)]
            return rule
    return rules.get("*", {"status": 404, "body": "no rule"})


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def address_string(self):
        return "local"

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode() if length else None
        target = self.path[len("/api/v1"):] if self.path.startswith("/api/v1") else self.path
        with lock, open(RECORD, "a") as f:
            f.write(json.dumps({"method": self.command, "target": target,
                                "headers": {k.lower(): v for k, v in self.headers.items()},
                                "body": body}) + "\n")
        rule = find_rule(target)
        if rule.get("stall"):
            time.sleep(rule["stall"])
        status = rule.get("status", 200)
        if "reason" in rule:
            self.send_response_only(status, rule["reason"])
        else:
            self.send_response_only(status)
        for name, value in rule.get("headers", {}).items():
            self.send_header(name, value)
        if "sse" in rule:
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            try:
                for chunk in rule["sse"]:
                    self.wfile.write(chunk.encode())
                    self.wfile.flush()
                    time.sleep(0.02)
                while rule.get("hold"):
                    self.wfile.write(b": keep-alive\n\n")
                    self.wfile.flush()
                    time.sleep(0.2)
            except (BrokenPipeError, ConnectionResetError):
                pass
            return
        data = rule.get("body", "").encode()
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = handle_any


class UnixServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


class TCPServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


if os.path.exists(SOCKET):
    os.unlink(SOCKET)
unix = UnixServer(SOCKET, Handler)
tcp = TCPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=tcp.serve_forever, daemon=True).start()
print(tcp.server_address[1], flush=True)
unix.serve_forever()
