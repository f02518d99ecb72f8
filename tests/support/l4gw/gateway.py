#!/usr/bin/python3
"""A test layer-4 gateway: the REST API under /api/v1 on 127.0.0.1.

Usage: gateway.py [--port N]

Prints {"port": N} once listening, then one JSON line per request received (method, raw path,
the "X-API-Key" and "Cookie" headers or null, the body parsed as JSON or as text), printed
before the reply is sent. Commands on standard input, each answered with the line "ok":
  uptime N                 the health answer's appUptime (starts at 100)
  status METHOD PATH CODE  answer METHOD PATH with the HTTP status CODE from now on
  plain                    replies carry text/plain from now on
  stall                    requests get no answer from now on
  (empty line)             nothing; the "ok" orders the output
The first reply sets the cookie "gwsession=s1"."""

import argparse
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
state = {"uptime": 100, "overrides": {}, "plain": False, "stall": False, "cookie_set": False,
         "entries": {}, "next": 1}
stalled = threading.Event()


def emit(record):
    with lock:
        sys.stdout.write(json.dumps(record) + "\n")
        sys.stdout.flush()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length).decode() if length else ""
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = raw
        emit({"method": self.command, "path": self.path, "apiKey": self.headers.get("X-API-Key"),
              "cookie": self.headers.get("Cookie"), "body": body})
        with lock:
            if state["stall"]:
                stall = True
            else:
                stall = False
                code, data = self.route(body)
                override = state["overrides"].get((self.command, self.path))
                plain = state["plain"]
                set_cookie = not state["cookie_set"]
                state["cookie_set"] = True
        if stall:
            stalled.wait()
            return
        if override is not None:
            code = override
        if code == 200:
            payload = json.dumps({"status": "success", "data": data, "message": None})
        else:
            payload = json.dumps({"status": "error", "data": None, "message": "refused"})
        out = payload.encode()
        self.send_response(code)
        self.send_header("Content-Type", "text/plain" if plain else "application/json")
        self.send_header("Content-Length", str(len(out)))
        if set_cookie:
            self.send_header("Set-Cookie", "gwsession=s1; Path=/; HttpOnly")
        self.end_headers()
        self.wfile.write(out)

    def route(self, body):
        base = "/api/v1"
        path = self.path
        if not path.startswith(base):
            return 404, None
        path = path[len(base):]
        entries = state["entries"]
        if self.command == "GET" and path == "/health":
            return 200, {"appUptime": state["uptime"]}
        if path == "/port-mappings":
            if self.command == "GET":
                return 200, list(entries.values())
            if self.command == "DELETE":
                entries.clear()
                return 200, None
            if self.command == "POST":
                entry_id = "pm-%d" % state["next"]
                state["next"] += 1
                entry = dict(body)
                entry.update({"id": entry_id, "publicService": body["serviceName"] + "-public",
                              "publicHostname": "gw.example.test", "publicIp": "203.0.113.7"})
                entries[entry_id] = entry
                return 200, entry
        if path.startswith("/port-mappings/"):
            entry_id = path[len("/port-mappings/"):]
            if entry_id not in entries:
                return 404, None
            if self.command == "GET":
                return 200, entries[entry_id]
            if self.command == "DELETE":
                del entries[entry_id]
                return 200, None
        return 404, None

    do_GET = do_POST = do_DELETE = do_PUT = handle_any


def commands():
    for line in sys.stdin:
        words = line.split()
        with lock:
            if words[:1] == ["uptime"]:
                state["uptime"] = int(words[1])
            elif words[:1] == ["status"]:
                state["overrides"][(words[1], words[2])] = int(words[3])
            elif words == ["plain"]:
                state["plain"] = True
            elif words == ["stall"]:
                state["stall"] = True
        emit("ok")
    stalled.set()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    emit({"port": server.server_address[1]})
    threading.Thread(target=server.serve_forever, daemon=True).start()
    commands()  # returns when standard input closes
    server.shutdown()


if __name__ == "__main__":
    main()
