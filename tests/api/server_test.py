#!/usr/bin/env python3
"""The local API server over curl and raw sockets: endpoints, base paths and the mends."""
import json
import os
import socket
import subprocess
import sys
import tempfile
import unittest

APITESTD = sys.argv.pop(1) if len(sys.argv) > 1 else "apitestd"


class Daemon:
    def __init__(self, endpoint, *flags, config_dir=None):
        args = [APITESTD, "--endpoint", endpoint, *flags]
        if config_dir:
            args += ["--config-dir", config_dir]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("listening"):
            err = self.proc.stderr.read()
            self.proc.wait()
            raise RuntimeError(err.strip())
        self.port = int(line.split()[1])

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)
        self.proc.stdout.close()
        self.proc.stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def start_error(endpoint, *flags):
    proc = subprocess.run([APITESTD, "--endpoint", endpoint, *flags], input="",
                          capture_output=True, text=True, timeout=30)
    return proc.returncode, proc.stderr


def curl(url, *args, uid=None):
    """Status, headers (lower-case names) and body; run as uid when given."""
    command = ["curl", "-sS", "-D", "-", "--max-time", "20", *args, url]
    if uid is not None:
        command = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", *command]
    out = subprocess.run(command, capture_output=True, timeout=30)
    if out.returncode != 0:
        return None, {}, out.stderr.decode()
    head, _, body = out.stdout.decode().partition("\r\n\r\n")
    lines = head.split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(lines[0].split()[1]), headers, body


UID_A, UID_B = 61001, 61002
APP = "app://corvanet"


def make_users_root(root):
    """A users root with one home per test uid, each holding that user's bootstrap secret."""
    secrets = {}
    for uid in (UID_A, UID_B):
        home = os.path.join(root, f"u{uid}")
        folder = os.path.join(home, "AppData", "Local", "Corvanet")
        os.makedirs(folder)
        secrets[uid] = f"secret-of-{uid}"
        with open(os.path.join(folder, "bootstrap.secret"), "w") as f:
            f.write(secrets[uid])
        for dirpath, _, files in os.walk(home):
            os.chown(dirpath, uid, uid)
            for name in files:
                os.chown(os.path.join(dirpath, name), uid, uid)
    return secrets


class EndpointTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.tmp.cleanup()

    def check_routes(self, base_url, *curl_args):
        status, headers, body = curl(base_url + "/api/v1/health", *curl_args)
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["content-type"], "application/json")
        envelope = json.loads(body)
        self.assertEqual(envelope["status"], "success")
        self.assertTrue(envelope["data"]["ok"])
        self.assertEqual(envelope["data"]["version"], "0.0.0-test")
        status, headers, body = curl(base_url + "/api/v1/nope", *curl_args)
        self.assertEqual((status, body), (404, "404 page not found\n"))
        status, _, body = curl(base_url + "/api/v1/health", "-X", "PUT", *curl_args)
        self.assertEqual((status, body), (405, "405 method not allowed\n"))

    def test_unix_http_https(self):
        sock = os.path.join(self.tmp.name, "run", "corvad.sock")
        with Daemon("unix://" + sock):
            self.check_routes("http://localhost", "--unix-socket", sock)
        with Daemon("http://127.0.0.1:0") as d:
            self.check_routes(f"http://127.0.0.1:{d.port}")
        config = os.path.join(self.tmp.name, "config")
        with Daemon("https://127.0.0.1:0", config_dir=config) as d:
            ca = os.path.join(config, "local-ca.crt")
            self.check_routes(f"https://127.0.0.1:{d.port}", "--cacert", ca)
            old = subprocess.run(
                ["openssl", "s_client", "-connect", f"127.0.0.1:{d.port}", "-tls1_1",
                 "-cipher", "DEFAULT@SECLEVEL=0"],
                input="", capture_output=True, text=True, timeout=30)
            self.assertNotEqual(old.returncode, 0, old.stdout)

    def test_base_paths(self):
        for base, prefix in [("x", "/x/api/v1"), ("/x", "/x/api/v1"), ("x/", "/x/api/v1"),
                             ("/x/", "/x/api/v1"), ("/", "/api/v1")]:
            with self.subTest(base=base), Daemon("http://127.0.0.1:0", "--base-path", base) as d:
                status, _, _ = curl(f"http://127.0.0.1:{d.port}{prefix}/health")
                self.assertEqual(status, 200)
                if prefix != "/api/v1":
                    status, _, _ = curl(f"http://127.0.0.1:{d.port}/api/v1/health")
                    self.assertEqual(status, 404)

    def test_start_refusals(self):
        sock = os.path.join(self.tmp.name, "not-a-socket")
        with open(sock, "w") as f:
            f.write("keep me")
        for endpoint, flags, text in [
            ("http://0.0.0.0:0", [], "must be on loopback"),
            ("http://10.1.2.3:0", [], "must be on loopback"),
            ("ftp://127.0.0.1:1", [], "unsupported socket URL"),
            ("unix://" + sock, [], "not a socket"),
        ]:
            with self.subTest(endpoint=endpoint):
                code, err = start_error(endpoint, *flags)
                self.assertEqual(code, 1)
                self.assertIn(text, err)
        with open(sock) as f:
            self.assertEqual(f.read(), "keep me")
        # A stale socket is replaced.
        stale = os.path.join(self.tmp.name, "stale.sock")
        s = socket.socket(socket.AF_UNIX)
        s.bind(stale)
        s.close()
        with Daemon("unix://" + stale):
            status, _, _ = curl("http://localhost/api/v1/health", "--unix-socket", stale)
            self.assertEqual(status, 200)

    def test_host_and_origin_checks(self):
        with Daemon("http://127.0.0.1:0") as d:
            url = f"http://127.0.0.1:{d.port}/api/v1/health"
            for header, status, code in [
                ("Host: evil.example", 403, "invalid_host"),
                ("Host: localhost.evil.example:1", 403, "invalid_host"),
                ("Host: localhost", 200, None),
                (f"Host: 127.0.0.1:{d.port}", 200, None),
                ("Origin: http://evil.example", 403, "invalid_origin"),
                (f"Origin: http://127.0.0.1:{d.port}", 200, None),
                ("Origin: app://corvanet", 200, None),
                ("Origin: http://localhost:5173", 403, "invalid_origin"),
            ]:
                with self.subTest(header=header):
                    got, _, body = curl(url, "-H", header)
                    self.assertEqual(got, status, body)
                    if code:
                        self.assertEqual(json.loads(body)["code"], code)

    def test_multi_user_origin_and_sign_in(self):
        sock = os.path.join(self.tmp.name, "corvad.sock")
        with Daemon("unix://" + sock, "--multi-user"):
            base = ["--unix-socket", sock]
            url = "http://localhost/api/v1"
            status, headers, _ = curl(url + "/health", "-H", "Origin: http://evil.example", *base)
            self.assertEqual(status, 200)
            self.assertEqual(headers.get("vary"), "Origin")
            self.assertNotIn("access-control-allow-origin", headers)
            status, _, body = curl(url + "/health", "-X", "OPTIONS", "-H",
                                   "Origin: app://corvanet", *base)
            self.assertEqual((status, body), (405, "405 method not allowed\n"))
            start = json.dumps({"origin": "app://corvanet", "secret": "nobody's"})
            # The start limit is shown on a manual clock in the unit tests.
            status, _, body = curl(url + "/auth/bootstrap/start", "-d", start, "-H",
                                   "Content-Type: application/json", *base)
            self.assertEqual((status, json.loads(body)["code"]), (401, "invalid_grant"))
            status, headers, _ = curl(url + "/auth/logout", "-X", "POST", *base)
            self.assertEqual(status, 204)
            self.assertIn("Max-Age=0", headers["set-cookie"])

    @unittest.skipUnless(os.geteuid() == 0, "needs root to call as other users")
    def test_multi_user_peers(self):
        """Sign-in by two uids over loopback TCP and the unix socket: a secret or a boot code
        works only for the uid that owns it."""
        users = os.path.join(self.tmp.name, "users")
        secrets = make_users_root(users)
        sock = os.path.join(self.tmp.name, "run", "corvad.sock")
        for endpoint in ["http://127.0.0.1:0", "unix://" + sock]:
            with self.subTest(endpoint=endpoint), \
                    Daemon(endpoint, "--multi-user", "--users-root", users) as d:
                if endpoint.startswith("unix"):
                    # The socket's folder is the daemon's own; the test users may enter it.
                    for folder in (self.tmp.name, os.path.dirname(sock)):
                        os.chmod(folder, 0o755)
                    os.chmod(sock, 0o777)
                    url, base = "http://localhost/api/v1", ["--unix-socket", sock]
                else:
                    url, base = f"http://127.0.0.1:{d.port}/api/v1", []
                json_body = ["-H", "Content-Type: application/json", *base]

                def start(uid, secret):
                    body = json.dumps({"origin": APP, "secret": secret, "path": "/ui"})
                    status, _, out = curl(url + "/auth/bootstrap/start", "-d", body, *json_body,
                                          uid=uid)
                    return status, json.loads(out)

                def redeem(uid, code):
                    status, _, out = curl(url + "/auth/bootstrap/token", "-H", "Origin: " + APP,
                                          "-d", json.dumps({"bootCode": code}), *json_body,
                                          uid=uid)
                    return status, json.loads(out)

                for uid, secret, message in [
                    (UID_B, secrets[UID_A], "invalid bootstrap secret"),
                    (0, secrets[UID_A], "invalid bootstrap secret"),
                    (UID_A, "nobody's", "invalid bootstrap secret"),
                ]:
                    status, out = start(uid, secret)
                    self.assertEqual((status, out["code"], out["message"]),
                                     (401, "invalid_grant", message), (uid, secret))
                status, out = start(UID_A, secrets[UID_A])
                self.assertEqual(status, 200, out)
                code = out["data"]["bootCode"]
                self.assertEqual(out["data"]["url"], f"{APP}/ui#boot={code}")
                status, out = redeem(UID_B, code)
                self.assertEqual((status, out["message"]), (401, "invalid or expired code"))
                for uid in (UID_A, UID_B):
                    status, out = start(uid, secrets[uid])
                    self.assertEqual(status, 200, out)
                    status, out = redeem(uid, out["data"]["bootCode"])
                    self.assertEqual(status, 200, out)
                    self.assertEqual(out["data"]["expiresIn"], 600)

    def test_limits(self):
        with Daemon("http://127.0.0.1:0", "--header-timeout-ms", "300") as d:
            s = socket.create_connection(("127.0.0.1", d.port))
            s.settimeout(20)
            s.sendall(b"GET /api/v1/health HTTP/1.1\r\nHost: loc")
            self.assertEqual(s.recv(100), b"")  # closed without an answer
            s.close()
            big = b"x" * (1 << 20 | 1)
            s = socket.create_connection(("127.0.0.1", d.port))
            s.settimeout(20)
            s.sendall(b"POST /api/v1/health HTTP/1.1\r\nHost: localhost\r\n"
                      b"Content-Length: %d\r\n\r\n" % len(big))
            self.assertIn(b" 413 ", s.recv(4096).split(b"\r\n")[0] + b" ")
            s.close()
        with Daemon("http://127.0.0.1:0") as d:
            held = [socket.create_connection(("127.0.0.1", d.port)) for _ in range(256)]
            extra = socket.create_connection(("127.0.0.1", d.port))
            extra.settimeout(20)
            answer = b""
            while chunk := extra.recv(4096):
                answer += chunk
            self.assertTrue(answer.startswith(b"HTTP/1.1 503 "), answer)
            self.assertIn(b'"too many connections"', answer)
            for s in held + [extra]:
                s.close()


if __name__ == "__main__":
    unittest.main()
