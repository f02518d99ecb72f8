#!/usr/bin/env python3
"""The local API server over curl and raw sockets: endpoints, base paths and the mends."""
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

APITESTD = sys.argv.pop(1) if len(sys.argv) > 1 else "apitestd"


class Daemon:
    def __init__(self, endpoint, *flags, config_dir=None):
        args = [APITESTD, "--endpoint", endpoint, *flags]
        if config_dir:
            args += ["--config-dir", config_dir]
        # A file, not a pipe: a chatty daemon never blocks on its log.
        self.log = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.log, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("listening"):
            self.proc.wait()
            raise RuntimeError(self.log_text().strip())
        self.port = int(line.split()[1])

    def send(self, line):
        """One command on the daemon's standard input."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def log_text(self):
        self.log.seek(0)
        return self.log.read()

    def wait_for_log(self, pattern, timeout=20):
        """The first match of pattern in the daemon's log, waiting for it up to timeout."""
        deadline = time.monotonic() + timeout
        while True:
            match = re.search(pattern, self.log_text(), re.M)
            if match or time.monotonic() > deadline:
                return match
            time.sleep(0.05)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)
        self.proc.stdout.close()
        self.log.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Stream:
    """A raw HTTP/1.1 client of one event or log stream: the head, then server-sent units."""

    def __init__(self, connect, path, headers=()):
        self.sock = connect()
        self.sock.settimeout(20)
        request = f"GET {path} HTTP/1.1\r\nHost: localhost\r\n"
        request += "".join(f"{h}\r\n" for h in headers) + "\r\n"
        self.sock.sendall(request.encode())
        self.raw = b""
        self.body = b""
        head = self._until(b"\r\n\r\n")
        lines = head.decode().split("\r\n")
        self.status = int(lines[0].split()[1])
        self.headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers[name.strip().lower()] = value.strip()

    def _read(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError
        self.raw += chunk

    def _until(self, end):
        while end not in self.raw:
            self._read()
        out, _, self.raw = self.raw.partition(end)
        return out

    def unit(self):
        """The next unit without its blank line: "event: x\ndata: {...}" or ": comment"."""
        while b"\n\n" not in self.body:
            size = int(self._until(b"\r\n"), 16)
            while len(self.raw) < size + 2:
                self._read()
            self.body += self.raw[:size]
            self.raw = self.raw[size + 2:]
        unit, _, self.body = self.body.partition(b"\n\n")
        return unit.decode()

    def events(self):
        """(name, payload) of the following events, comments left out."""
        while True:
            unit = self.unit()
            if unit.startswith("event: "):
                name, data = unit.split("\n")
                yield name[len("event: "):], json.loads(data[len("data: "):])

    def close(self):
        self.sock.close()


def tcp(port):
    return lambda: socket.create_connection(("127.0.0.1", port))


def unix(path):
    def connect():
        s = socket.socket(socket.AF_UNIX)
        s.connect(path)
        return s
    return connect


def messages_until_end(stream, loggers=("DNS", "WG", "END")):
    """Messages of the "log" events of loggers up to the one of logger END."""
    out = []
    for name, payload in stream.events():
        if name == "log" and payload["logger"] in loggers:
            out.append(payload["message"])
            if payload["logger"] == "END":
                return out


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


def sign_in(url, base, uid, secret, origin=APP):
    """An access token of uid, bound to origin."""
    json_body = ["-H", "Content-Type: application/json", *base]
    body = json.dumps({"origin": origin, "secret": secret})
    status, _, out = curl(url + "/auth/bootstrap/start", "-d", body, *json_body, uid=uid)
    assert status == 200, out
    code = json.loads(out)["data"]["bootCode"]
    status, _, out = curl(url + "/auth/bootstrap/token", "-H", "Origin: " + origin, "-d",
                          json.dumps({"bootCode": code}), *json_body, uid=uid)
    assert status == 200, out
    return json.loads(out)["data"]["accessToken"]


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
        # The body limit on a daemon of its own: a loaded machine may take longer than the short
        # header limit above to answer.
        with Daemon("http://127.0.0.1:0") as d:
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

    def test_idle_and_handshake_limits(self):
        config = os.path.join(self.tmp.name, "config")
        with Daemon("http://127.0.0.1:0", "--idle-timeout-ms", "200") as d:
            s = socket.create_connection(("127.0.0.1", d.port))
            s.settimeout(20)
            s.sendall(b"GET /api/v1/health HTTP/1.1\r\nHost: localhost\r\n\r\n")
            answer = b""
            while b'"success"' not in answer:
                answer += s.recv(4096)
            self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer)
            self.assertEqual(s.recv(100), b"")  # the idle keep-alive connection is closed
            s.close()
        with Daemon("https://127.0.0.1:0", "--handshake-timeout-ms", "200",
                    config_dir=config) as d:
            s = socket.create_connection(("127.0.0.1", d.port))
            s.settimeout(20)
            self.assertEqual(s.recv(100), b"")  # no handshake: closed without a word
            s.close()

    def test_access_log(self):
        with Daemon("http://127.0.0.1:0", "--log-level", "trace") as d:
            base = f"http://127.0.0.1:{d.port}/api/v1"
            curl(base + "/health")
            curl(base + "/auth/refresh", "-H", "Content-Type: application/json", "-d",
                 '{"refreshToken":"r-secret"}', "-A", "probe/1", "-e", "http://ref.example/")
            curl(base + "/logs?level=x")
            logs = Stream(tcp(d.port), "/api/v1/logs?level=END%3Dinfo")
            self.assertEqual(logs.unit(), ": connected")
            d.send("log - END info end")
            messages_until_end(logs)
            logs.close()
            line = d.wait_for_log(r'"GET /api/v1/logs\?level=END%3Dinfo HTTP/1.1" 200 (\d+) ')
            self.assertIsNotNone(line)
            self.assertGreater(int(line.group(1)), len(": connected\n\n"), "the bytes sent")
            text = d.log_text()
        access = [l.split("| ", 4)[-1] for l in text.splitlines() if "| TRACE |" in l]
        self.assertNotIn("/health", "\n".join(access))
        duration = r"\d+(\.\d+)?(ns|µs|ms|s|m\d.*s)"
        self.assertRegex(access[0], r'^127\.0\.0\.1:\d+ - - "POST /api/v1/auth/refresh HTTP/1\.1" '
                                    r'401 \d+ "http://ref\.example/" "probe/1" ' + duration + "$")
        self.assertRegex(access[1], r'^127\.0\.0\.1:\d+ - - "GET /api/v1/logs\?level=x HTTP/1\.1" '
                                    r'400 \d+ "" "curl/[^"]+" ' + duration + "$")
        self.assertTrue(access[2].startswith('  Res: {"status":"error","code":"invalid_argument"'))
        self.assertRegex(access[3], r'^127\.0\.0\.1:\d+ - - "GET /api/v1/logs\?level=END%3Dinfo '
                                    r'HTTP/1\.1" 200 \d+ "" "" ' + duration + "$")
        self.assertEqual(len(access), 4, access)
        self.assertNotIn("r-secret", text)
        self.assertNotIn("  Req:", text)


class StreamTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.tmp.cleanup()

    def test_events(self):
        with Daemon("http://127.0.0.1:0", "--keep-alive-ms", "50") as d:
            logs = Stream(tcp(d.port), "/api/v1/logs?level=Events%3Ddebug")
            events = Stream(tcp(d.port), "/api/v1/events")
            self.assertEqual(events.status, 200)
            for name, value in [("content-type", "text/event-stream"),
                                ("cache-control", "no-cache, no-transform"),
                                ("connection", "keep-alive"), ("x-accel-buffering", "no")]:
                self.assertEqual(events.headers.get(name), value)
            first = [events.unit() for _ in range(3)]
            self.assertEqual([u.split("\n")[0] for u in first],
                             ["event: profile.created", "event: agent.info.updated",
                              ": connected"])
            self.assertEqual(json.loads(first[0].split("data: ")[1])["id"], "system")
            d.send("rename Renamed<&>")
            name, payload = next(events.events())
            self.assertEqual((name, payload["name"]), ("profile.updated", "Renamed<&>"))
            while (unit := events.unit()) != ": keep-alive":
                pass
            # The bus subscription ends with its reader.
            self.assertIn("Subscriber registered", messages_until(logs, "Subscriber registered"))
            events.close()
            self.assertIn("Subscriber unregistered",
                          messages_until(logs, "Subscriber unregistered"))
            logs.close()

    def test_logs(self):
        with Daemon("http://127.0.0.1:0") as d:
            url = f"http://127.0.0.1:{d.port}/api/v1/logs"
            for query, message in [
                ("level=DNS%3Ddefault", 'invalid level override "DNS=default": default is not '
                                        "supported for stream-only levels"),
                ("level=", 'invalid log level ""'),
                ("level=debug&level=loud", 'invalid log level "loud"'),
            ]:
                status, _, body = curl(url + "?" + query)
                self.assertEqual(status, 400, query)
                self.assertEqual(json.loads(body)["code"], "invalid_argument")
                self.assertEqual(json.loads(body)["message"], message)
            logs = Stream(tcp(d.port), "/api/v1/logs?level=debug&level=DNS%3Dtrace")
            self.assertEqual((logs.status, logs.headers["cache-control"]), (200, "no-cache"))
            self.assertEqual(logs.unit(), ": connected")
            for line in ["log - DNS trace dns-trace", "log - WG trace wg-trace",
                         "log - WG debug wg-debug", "log - DNS silly dns-silly",
                         "log - END info end"]:
                d.send(line)
            self.assertEqual(messages_until_end(logs), ["dns-trace", "wg-debug", "end"])
            logs.close()
            # Without levels the agent's own (info) apply.
            logs = Stream(tcp(d.port), "/api/v1/logs")
            self.assertEqual(logs.unit(), ": connected")
            for line in ["log - DNS debug hidden", "log - DNS info shown", "log - END info end"]:
                d.send(line)
            self.assertEqual(messages_until_end(logs), ["shown", "end"])
            logs.close()

    @unittest.skipUnless(os.geteuid() == 0, "needs root to call as other users")
    def test_multi_user(self):
        users = os.path.join(self.tmp.name, "users")
        secrets = make_users_root(users)
        root_home = os.path.join(users, "root", "AppData", "Local", "Corvanet")
        os.makedirs(root_home)
        with open(os.path.join(root_home, "bootstrap.secret"), "w") as f:
            f.write("secret-of-root")
        with Daemon("http://127.0.0.1:0", "--multi-user", "--users-root", users) as d:
            url = f"http://127.0.0.1:{d.port}/api/v1"
            token_a = sign_in(url, [], UID_A, secrets[UID_A])
            token_root = sign_in(url, [], None, "secret-of-root")
            for headers, status, code, message in [
                ([], 401, "unauthorized", "missing CVA token"),
                (["Origin: " + APP, "X-CVA-Token: nope"], 401, "unauthorized",
                 "invalid or expired token"),
                (["Origin: http://corvanet", "X-CVA-Token: " + token_a], 401, "unauthorized",
                 "invalid origin"),
                (["Origin: http://evil.example", "X-CVA-Token: " + token_a], 403,
                 "invalid_origin", "origin not allowed"),
            ]:
                args = [a for h in headers for a in ("-H", h)]
                got, _, body = curl(url + "/events", *args)
                self.assertEqual(got, status, (headers, body))
                self.assertEqual(json.loads(body)["code"], code)
                self.assertEqual(json.loads(body)["message"], message)
            events = Stream(tcp(d.port), "/api/v1/events",
                            ["Origin: " + APP, "Cookie: cva_token=" + token_a])
            self.assertEqual(events.status, 200)
            events.close()
            # A user reads the records of its own runtimes; the administrator reads all.
            streams = {who: Stream(tcp(d.port), "/api/v1/logs",
                                   ["Origin: " + APP, "X-CVA-Token: " + token])
                       for who, token in [("a", token_a), ("root", token_root)]}
            for stream in streams.values():
                self.assertEqual(stream.unit(), ": connected")
            for line in [f"log {UID_A} DNS info mine", f"log {UID_B} DNS info theirs",
                         "log - DNS info agent", f"log {UID_A} END info end"]:
                d.send(line)
            self.assertEqual(messages_until_end(streams["a"]), ["mine", "end"])
            self.assertEqual(messages_until_end(streams["root"]),
                             ["mine", "theirs", "agent", "end"])
            for stream in streams.values():
                stream.close()

    def test_stalled_write_ends_the_stream(self):
        sock = os.path.join(self.tmp.name, "corvad.sock")
        with Daemon("unix://" + sock, "--write-timeout-ms", "300", "--log-level",
                    "trace") as d:
            logs = Stream(unix(sock), "/api/v1/logs?level=FLOOD%3Ddebug")
            self.assertEqual(logs.unit(), ": connected")
            # Never read again: the socket's buffers fill and the write stalls.
            d.send("flood 50000")
            line = d.wait_for_log(r'"GET /api/v1/logs\?level=FLOOD%3Ddebug HTTP/1.1" 200 (\d+)')
            self.assertIsNotNone(line, "the stream did not end")
            logs.close()


def messages_until(stream, text):
    """Messages of the "log" events up to the first one that holds text."""
    out = []
    for name, payload in stream.events():
        if name == "log":
            out.append(payload["message"])
            if text in payload["message"]:
                return "\n".join(out)


if __name__ == "__main__":
    unittest.main()
