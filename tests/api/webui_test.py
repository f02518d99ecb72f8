#!/usr/bin/env python3
"""The web UI on apitestd --ui under the base path "ui", over curl: one table of requests."""
import os
import re
import socket
import subprocess
import sys
import tempfile
import unittest

APITESTD = sys.argv.pop(1) if len(sys.argv) > 1 else "apitestd"
DIST = sys.argv.pop(1) if len(sys.argv) > 1 else "dist"
CSP = ("default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
       "font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; "
       "form-action 'self'; frame-ancestors 'none'")


def curl(url, *args):
    """Status, headers (lower-case names) and body bytes of one request."""
    out = subprocess.run(["curl", "-sS", "-D", "-", "--max-time", "20", *args, url],
                         capture_output=True, timeout=30, check=True)
    head, _, body = out.stdout.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(lines[0].split()[1]), headers, body


def head(port, path):
    """Everything a HEAD request on its own connection receives until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=20) as sock:
        sock.sendall(f"HEAD {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
                     .encode())
        received = b""
        while chunk := sock.recv(65536):
            received += chunk
    return received


def read(name):
    with open(os.path.join(DIST, name), "rb") as f:
        return f.read()


def asset(extension, main=False):
    """The name of the built asset with that extension (the main script when main)."""
    if main:
        return re.search(rb'src="\./(assets/[^"]+\.js)"', read("index.html")).group(1).decode()
    names = sorted(n for n in os.listdir(os.path.join(DIST, "assets")) if n.endswith(extension))
    return "assets/" + names[0]


class WebUITest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.config = tempfile.TemporaryDirectory()
        cls.proc = subprocess.Popen(
            [APITESTD, "--endpoint", "http://127.0.0.1:0", "--base-path", "ui", "--ui",
             "--config-dir", cls.config.name],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = cls.proc.stdout.readline()
        if not line.startswith("listening"):
            cls.proc.wait()
            raise RuntimeError("apitestd did not start")
        cls.port = int(line.split()[1])
        cls.base = f"http://127.0.0.1:{cls.port}"

    @classmethod
    def tearDownClass(cls):
        cls.proc.stdin.close()
        cls.proc.wait(timeout=30)
        cls.proc.stdout.close()
        cls.config.cleanup()

    def test_table(self):
        index = read("index.html")
        main = asset(".js", main=True)
        script = read(main)
        not_found = b"404 page not found\n"
        # path, curl arguments, status, body (None: not checked), headers that must match
        rows = [
            ("/ui/", [], 200, index, {"cache-control": "no-store", "content-security-policy": CSP,
                                      "x-content-type-options": "nosniff",
                                      "content-type": "text/html; charset=utf-8"}),
            ("/ui", [], 404, not_found, {"content-security-policy": None}),
            ("/ui/assets/missing.js", [], 404, not_found,
             {"content-type": "text/plain; charset=utf-8", "content-security-policy": CSP}),
            ("/ui/assets/", [], 200, index, {"cache-control": "no-store"}),
            ("/ui/assets", [], 301, b"", {"location": "assets/"}),
            ("/ui/index.html", [], 301, b"", {"location": "./"}),
            ("/ui/nodes/abc", [], 200, index, {"cache-control": "no-store"}),
            ("/ui/", ["-X", "POST"], 405, b"Method Not Allowed\n",
             {"content-security-policy": CSP}),
            ("/ui/" + main, [], 200, script, {"content-length": str(len(script)),
                                               "accept-ranges": "bytes",
                                               "content-type": "text/javascript; charset=utf-8",
                                               "last-modified": None, "etag": None}),
            ("/ui/" + main, ["-r", "0-9"], 206, script[:10],
             {"content-range": f"bytes 0-9/{len(script)}", "content-length": "10"}),
            ("/ui/api/v1/nothing", [], 200, index, {"cache-control": "no-store"}),
            ("/ui/api/v1/health", [], 200, None, {"content-security-policy": None}),
            ("/ui/" + asset(".css"), [], 200, read(asset(".css")),
             {"content-type": "text/css; charset=utf-8"}),
            ("/ui/" + asset(".woff2"), [], 200, read(asset(".woff2")),
             {"content-type": "font/woff2"}),
            ("/ui/" + asset(".svg"), [], 200, read(asset(".svg")),
             {"content-type": "image/svg+xml"}),
        ]
        for path, args, status, body, headers in rows:
            with self.subTest(path=path, args=args):
                got_status, got_headers, got_body = curl(self.base + path, *args)
                self.assertEqual(got_status, status)
                if body is not None:
                    self.assertEqual(got_body, body)
                for name, value in headers.items():
                    self.assertEqual(got_headers.get(name), value, name)

    def test_head_is_the_get_head_without_body(self):
        main = asset(".js", main=True)
        for path in ("/ui/", "/ui/" + main):
            with self.subTest(path=path):
                received = head(self.port, path)
                self.assertTrue(received.endswith(b"\r\n\r\n"), received[-40:])
                _, get_headers, get_body = curl(self.base + path)
                lines = received.decode().split("\r\n")
                self.assertEqual(lines[0], "HTTP/1.1 200 OK")
                self.assertIn(f"Content-Length: {len(get_body)}", lines)
                self.assertIn(f"Content-Type: {get_headers['content-type']}", lines)


if __name__ == "__main__":
    unittest.main()
