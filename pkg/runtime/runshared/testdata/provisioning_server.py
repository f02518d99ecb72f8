"""Test controller for the auto-setup download.

Usage: provisioning_server.py CERT KEY FILES RECORD

Serves HTTPS on 127.0.0.1 (an ephemeral port, printed on the first line of standard output)
with the certificate CERT and its key KEY. A GET of
/api/v1/auto-setup/products/<case>/install.tar.gz answers as <case> says, building the archive
from the five identity files in the folder FILES. Every request path is appended to RECORD.

Cases: ok, nested (files under state/sub/), missing-public (no identity-public.key), notfound,
symlink, hardlink, dotdot, oversize, bomb, plaintar, toplevel, trickle, redirect-http,
redirect-ok, redirect-loop.
"""
import gzip
import http.server
import io
import os
import ssl
import sys
import tarfile
import time

NAMES = ["manifest.yaml", "identity-private.key", "identity-public.key", "node.key", "node.cert"]
CERT, KEY, FILES, RECORD = sys.argv[1:5]


def content(name):
    with open(os.path.join(FILES, name), "rb") as f:
        return f.read()


def add_file(tar, name, data):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    tar.addfile(info, io.BytesIO(data))


def add_link(tar, name, kind, target):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = target
    tar.addfile(info)


def archive(case):
    """The tar bytes of a case (not yet compressed)."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.GNU_FORMAT) as tar:
        prefix = "state/sub/" if case == "nested" else "state/"
        if case == "toplevel":
            add_file(tar, "manifest.yaml", content("manifest.yaml"))
        add_file(tar, "README", b"outside state/ and ignored")
        add_file(tar, "state/other.txt", b"another name, ignored")
        for name in NAMES:
            if case == "missing-public" and name == "identity-public.key":
                continue
            if case == "toplevel" and name == "manifest.yaml":
                continue
            if name == "node.key" and case in ("symlink", "hardlink", "dotdot"):
                continue
            data = content(name)
            if case == "oversize" and name == "node.cert":
                data = b"x" * (2 << 20)
            add_file(tar, prefix + name, data)
        if case == "symlink":
            add_link(tar, "state/node.key", tarfile.SYMTYPE, "/etc/shadow")
        if case == "hardlink":
            add_link(tar, "state/node.key", tarfile.LNKTYPE, "state/manifest.yaml")
        if case == "dotdot":
            add_file(tar, "state/../node.key", content("node.key"))
        if case == "bomb":
            add_file(tar, "state/padding.bin", b"\0" * (80 << 20))
    return out.getvalue()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, body, status=200):
        self.send_response(status)
        self.send_header("Content-Type", "application/gzip")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        with open(RECORD, "a") as f:
            f.write(self.path + "\n")
        parts = self.path.split("/")
        case = parts[5] if len(parts) > 6 else ""
        if case == "notfound":
            self.send_body(b"no such product", 404)
        elif case == "plaintar":
            self.send_body(archive("ok"))
        elif case == "trickle":
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            try:
                while True:
                    self.wfile.write(b"\x1f")
                    self.wfile.flush()
                    time.sleep(0.05)
            except OSError:
                pass
        elif case == "redirect-http":
            self.redirect("http://127.0.0.1:1/api/v1/auto-setup/products/ok/install.tar.gz")
        elif case == "redirect-ok":
            self.redirect("/api/v1/auto-setup/products/ok/install.tar.gz")
        elif case == "redirect-loop":
            self.redirect(self.path)
        else:
            self.send_body(gzip.compress(archive(case)))


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(CERT, KEY)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
