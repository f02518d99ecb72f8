#!/usr/bin/env python3
"""The API routes over curl on apitestd with the fake profiles manager of a fixture file."""
import base64
import gzip
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.parse
import uuid

APITESTD = sys.argv.pop(1) if len(sys.argv) > 1 else "apitestd"
UID_A, UID_B = 61011, 61012
APP = "app://corvanet"


class Daemon:
    def __init__(self, tmp, endpoint, fixture, *flags):
        fixture_path = os.path.join(tmp, "fixture.json")
        with open(fixture_path, "w") as f:
            json.dump(fixture, f)
        self.calls_path = os.path.join(tmp, "calls.jsonl")
        args = [APITESTD, "--endpoint", endpoint, "--fixture", fixture_path,
                "--calls", self.calls_path, *flags]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("listening"):
            err = self.proc.stderr.read()
            self.proc.wait()
            raise RuntimeError(err.strip())
        self.port = int(line.split()[1])

    def calls(self):
        if not os.path.exists(self.calls_path):
            return []
        with open(self.calls_path) as f:
            return [json.loads(line) for line in f]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)
        self.proc.stdout.close()
        self.proc.stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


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


def link_offsets(link):
    """The (offset, limit) pairs of the next and prev URLs of a Link header."""
    match = re.fullmatch(r'<([^>]*)>; rel="next", <([^>]*)>; rel="prev"', link)
    pairs = []
    for url in match.groups():
        query = urllib.parse.parse_qs(urllib.parse.urlparse(url).query)
        pairs.append((int(query["offset"][0]), int(query["limit"][0])))
    return pairs


ACTIVE = {"id": "p1", "name": "Office", "status": "Up", "isActive": True, "serial": "own1"}


class UnixRoutesTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.sock = os.path.join(self.tmp.name, "run", "corvad.sock")
        fixture = {"profiles": [ACTIVE], "nodes": 120, "nodesEtag": 'W/"nodes-7"',
                   "localInventory": {"devices": [{}] * 250}}
        self.daemon = Daemon(self.tmp.name, "unix://" + self.sock, fixture)

    def tearDown(self):
        self.daemon.close()
        self.tmp.cleanup()

    def get(self, path, *args):
        return curl("http://localhost/api/v1" + path, "--unix-socket", self.sock, *args)

    def test_node_pages(self):
        status, headers, body = self.get("/profiles/p1/nodes?offset=0&limit=50")
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["page"], {"offset": 0, "limit": 50, "total": 120,
                                                    "nextOffset": 50, "hasMore": True})
        self.assertEqual(link_offsets(headers["link"]), [(50, 50), (0, 50)])
        etag = headers["etag"]
        self.assertEqual(etag, 'W/"nodes-7"')

        status, headers, body = self.get("/profiles/p1/nodes?offset=100&limit=50")
        self.assertEqual(status, 200)
        self.assertNotIn("link", headers)
        self.assertEqual(len(json.loads(body)["data"]), 20)

        status, headers, body = self.get("/profiles/p1/nodes", "-H", "If-None-Match: " + etag)
        self.assertEqual((status, body), (304, ""))
        status, _, _ = self.get("/profiles/p1/nodes", "-H", "If-None-Match: " + etag[2:])
        self.assertEqual(status, 200)

        status, _, body = self.get("/profiles/p1/nodes?limit=ten")
        self.assertEqual(json.loads(body)["page"]["limit"], 50)
        self.assertEqual(len(json.loads(body)["data"]), 50)

    def test_profile_events(self):
        status, headers, body = self.get("/profiles/p1/events", "-N")
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["content-type"], "text/event-stream")
        self.assertEqual(headers["x-accel-buffering"], "no")
        # The fake's subscription gives the whole list once and closes, which ends the stream.
        connected, event = body.split("\n\n")[:2]
        self.assertEqual(connected, ": connected")
        name, data = event.split("\n")
        self.assertEqual(name, "event: nodes.updated")
        self.assertEqual(len(json.loads(data.removeprefix("data: "))), 120)
        status, _, body = self.get("/profiles/nope/events")
        self.assertEqual((status, json.loads(body)["code"]), (404, "profile_not_found"))

    def test_inventory_paging(self):
        base = "/profiles/p1/network-inventory/devices"
        limit_range = "limit must be an integer from 1 to 200"
        offset_range = "offset must be an integer from 0 to 9223372036854775807"
        for query, message in [
            ("limit=0", limit_range),
            ("limit=201", limit_range),
            ("offset=-1", offset_range),
            ("offset=05", offset_range),
            ("offset=%2B5", offset_range),
            ("offset=+5", offset_range),
            ("offset=1&offset=2", "offset must be one integer"),
            ("offset=", "offset must be one integer"),
        ]:
            with self.subTest(query=query):
                status, _, body = self.get(base + "?" + query)
                answer = json.loads(body)
                self.assertEqual((status, answer["code"], answer["message"]),
                                 (400, "invalid_request", message))
        status, _, body = self.get(base)
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["page"], {"offset": 0, "limit": 200, "total": 250,
                                                    "nextOffset": 200, "hasMore": True})
        self.assertEqual(self.daemon.calls()[-1]["args"],
                         {"profileId": "p1", "offset": 0, "limit": 200})

    def test_delete_refusal_and_calls(self):
        status, _, body = curl("http://localhost/api/v1/profiles/p1?forceLocal=yes",
                               "--unix-socket", self.sock, "-X", "DELETE")
        self.assertEqual((status, json.loads(body)["message"]),
                         (422, "forceLocal must be a boolean"))
        self.assertEqual(self.daemon.calls(), [])
        status, _, _ = self.get("/profiles/p1")
        self.assertEqual(status, 200)
        self.assertEqual(self.daemon.calls(),
                         [{"method": "GetProfile", "subject": "", "args": {"profileId": "p1"}}])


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


@unittest.skipUnless(os.geteuid() == 0, "needs root to call as other users")
class HTTPSRoutesTest(unittest.TestCase):
    """Multi-user over HTTPS with tokens from the sign-in routes."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        os.chmod(self.tmp.name, 0o755)
        users = os.path.join(self.tmp.name, "users")
        self.secrets = make_users_root(users)
        config = os.path.join(self.tmp.name, "config")
        fixture = {"multiUser": True, "profiles": [
            {"id": "pa1", "name": "Office", "subject": str(UID_A), "status": "Up",
             "isActive": True},
            {"id": "pa2", "name": "Home", "subject": str(UID_A)},
            {"id": "pb1", "name": "Office", "subject": str(UID_B)}],
            "diagnostics": {"dns": {"resolvers": {"resolvers": [
                {"id": 1, "source": "local", "cachedQueries": [{"queryKey": "a.|1|1"}],
                 "adaptiveCache": [{"queryName": "a."}]}]}}}}
        self.daemon = Daemon(self.tmp.name, "https://127.0.0.1:0", fixture, "--multi-user",
                             "--users-root", users, "--config-dir", config)
        self.url = f"https://127.0.0.1:{self.daemon.port}/api/v1"
        self.ca = os.path.join(self.tmp.name, "local-ca.crt")
        shutil.copy(os.path.join(config, "local-ca.crt"), self.ca)
        os.chmod(self.ca, 0o644)

    def tearDown(self):
        self.daemon.close()
        self.tmp.cleanup()

    def call(self, uid, method, path, body=None):
        args = ["--cacert", self.ca, "-X", method, "-H", "Origin: " + APP,
                "-H", "Content-Type: application/json"]
        if body is not None:
            body_path = os.path.join(self.tmp.name, "body")
            with open(body_path, "w") as f:
                f.write(body)
            os.chmod(body_path, 0o644)
            args += ["--data-binary", "@" + body_path]
        token = self.token(uid)
        if token:
            args += ["-H", "X-CVA-Token: " + token]
        return curl(self.url + path, *args, uid=uid)

    def token(self, uid, cache={}):
        key = (self.daemon.port, uid)
        if key not in cache:
            base = ["--cacert", self.ca, "-H", "Content-Type: application/json"]
            start = json.dumps({"origin": APP, "secret": self.secrets[uid], "path": "/ui"})
            status, _, out = curl(self.url + "/auth/bootstrap/start", "-d", start, *base, uid=uid)
            self.assertEqual(status, 200, out)
            code = json.loads(out)["data"]["bootCode"]
            status, _, out = curl(self.url + "/auth/bootstrap/token", "-H", "Origin: " + APP,
                                  "-d", json.dumps({"bootCode": code}), *base, uid=uid)
            self.assertEqual(status, 200, out)
            cache[key] = json.loads(out)["data"]["accessToken"]
        return cache[key]

    def test_views_by_owner(self):
        for path, status, code in [
            ("/profiles/pb1/dns", 404, "profile_not_found"),
            ("/profiles/pa2/dns", 409, "profile_not_up"),
            ("/profiles/pa1/dns", 200, None),
        ]:
            with self.subTest(path=path):
                got, _, body = self.call(UID_A, "GET", path)
                self.assertEqual(got, status, body)
                if code:
                    self.assertEqual(json.loads(body)["code"], code)
        status, _, body = self.call(UID_A, "GET", "/profiles/pa1/dns")
        resolver = json.loads(body)["data"]["resolvers"]["resolvers"][0]
        self.assertIn("cachedQueries", resolver)
        self.assertIn("adaptiveCache", resolver)
        self.assertEqual(self.daemon.calls()[-1]["subject"], str(UID_A))

    def test_report_and_support(self):
        status, headers, body = self.call(UID_A, "GET", "/diagnostics")
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["cache-control"], "no-store")
        report = json.loads(body)["data"]
        entries = report["profiles"]["data"]
        self.assertEqual([e["profile"]["id"] for e in entries], ["pa1", "pa2"])
        self.assertEqual(entries[1]["routes"], {"error": {"code": "profile_not_up",
                                                          "message": "profile not up"}})
        resolver = entries[0]["dns"]["data"]["resolvers"]["resolvers"][0]
        self.assertNotIn("cachedQueries", resolver)
        self.assertNotIn("adaptiveCache", resolver)

        request = json.dumps({"title": "Cannot reach <printer> & co", "customerEmail": " a@b.example ",
                              "text": "line\u2028sep"})
        status, headers, body = self.call(UID_A, "POST", "/diagnostics/support", request)
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["cache-control"], "no-store")
        submission = json.loads(body)["data"]
        sent = [c for c in self.daemon.calls() if c["method"] == "SendSupportDiagnostics"][-1]
        args = sent["args"]
        self.assertEqual(uuid.UUID(args["id"]).version, 4)
        self.assertEqual(str(uuid.UUID(args["id"])), args["id"])
        self.assertEqual(submission["id"], args["id"])
        self.assertEqual(args["customerEmail"], "a@b.example")
        gz_path = os.path.join(self.tmp.name, "report.json.gz")
        with open(gz_path, "wb") as f:
            f.write(base64.b64decode(args["report"]))
        self.assertEqual(subprocess.run(["gzip", "-t", gz_path]).returncode, 0)
        with gzip.open(gz_path, "rb") as f:
            text = f.read().decode()
        sent_report = json.loads(text)
        self.assertEqual(sent_report["generatedAt"], args["generatedAt"])
        self.assertEqual(sent_report["profiles"]["data"][0]["profile"]["id"], "pa1")
        self.assertTrue(text.startswith('{\n  "schemaVersion": "1.0",\n  "generatedAt": '))
        self.assertTrue(text.endswith("}\n"))

    def test_support_body_checks(self):
        for body, status, message in [
            (json.dumps({"title": "\u00e9" * 200}), 200, None),
            (json.dumps({"title": "\u00e9" * 201}), 422, "title must not exceed 200 characters"),
            (json.dumps({"title": "a\nb"}), 422, "title must not contain line breaks"),
            (json.dumps({"title": "ends\n"}), 200, None),
            (json.dumps({"customerEmail": "  a@b.example  "}), 200, None),
            (json.dumps({"customerEmail": "Ann <a@b.example>"}), 422,
             "customerEmail must be a valid plain email address"),
            (json.dumps({"customerEmail": "<a@b.example>"}), 422,
             "customerEmail must be a valid plain email address"),
            (json.dumps({"customerEmail": "a@b.example, c@d.example"}), 422,
             "customerEmail must be a valid plain email address"),
            (json.dumps({"text": "x" * 131073}), 422, "invalid JSON body"),
            ("", 422, "invalid JSON body"),
        ]:
            with self.subTest(body=body[:40]):
                got, _, out = self.call(UID_A, "POST", "/diagnostics/support", body)
                self.assertEqual(got, status, out)
                if message:
                    self.assertEqual(json.loads(out)["message"], message)


if __name__ == "__main__":
    unittest.main()
