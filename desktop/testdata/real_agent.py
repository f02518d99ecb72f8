"""A real corvad for the desktop app's tests, with the test controller beside it.

Both run in the case's network namespace: the controller on 127.0.0.1 with a CA of its own that
provisions one node, corvad with its folders in the session's folder, PROGRAMDATA there too (so
its default unix socket is the session's), its tunnel and engine socket named for this run, and
an /etc of its own in a mount namespace of the daemon's own (tests/support/private_etc.sh: the
host DNS entry keeps a backup beside resolv.conf).
"""
import json
import os
import secrets
import shutil
import subprocess
import tempfile

from xsession import read_line, stop, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
CONTROLLER = os.path.join(ROOT, "tests", "support", "controller", "controller.py")
PRIVATE_ETC = os.path.join(ROOT, "tests", "support", "private_etc.sh")


def _openssl(folder, *args):
    subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)


class RealAgent:
    """corvad under the session with the given flags; start() runs it, stop() ends it."""

    def __init__(self, session, corvad, *flags):
        self.session = session
        self.corvad = corvad
        self.flags = list(flags)
        # Root's own folder: the daemon trusts no folder below one of the session's user.
        self.dir = tempfile.mkdtemp(prefix="corvanet-desktop-agent-")
        os.chmod(self.dir, 0o711)
        self.programdata = os.path.join(self.dir, "programdata")
        for sub in ("", "controller", "programdata", "config", "state", "log", "etc", "wg"):
            os.makedirs(os.path.join(self.dir, sub), mode=0o700, exist_ok=True)
        self.process = None
        self._controller()

    def _controller(self):
        folder = os.path.join(self.dir, "controller")
        _openssl(folder, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                 "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-subj", "/CN=desktop-ca",
                 "-days", "2")
        _openssl(folder, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=controller")
        with open(os.path.join(folder, "server.ext"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\n")
        _openssl(folder, "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                 "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
        self.ca = os.path.join(folder, "ca.pem")
        scenario = os.path.join(folder, "scenario.json")
        with open(scenario, "w") as f:
            json.dump({"organization": {
                "id": "org-desktop", "name": "Desktop Org", "domain": "desktop.corva",
                "adminKey": secrets.token_hex(32), "caCert": self.ca,
                "caKey": os.path.join(folder, "ca.key"),
                "nodes": [{"serial": "DESK-0001", "name": "harbour", "address": "100.80.0.1"}]}}, f)
        self.controller = self.session.start(
            ["/usr/bin/python3", "-W", "ignore", CONTROLLER, "--listen", "127.0.0.1:0", "--cert",
             os.path.join(folder, "server.pem"), "--key", os.path.join(folder, "server.key"),
             "--client-ca", self.ca, "--scenario", scenario],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        event = json.loads(read_line(self.controller.stdout, "the controller"))
        assert event["event"] == "listening", event
        self.controller_port = event["port"]

    def start(self):
        """Starts corvad and waits until its API answers (a single-user daemon's first start:
        until the controller provisioned its node)."""
        first = self.process is None
        tunnel = f"cvdk{os.getpid() % 100000}"
        self.process = self.session.start(
            ["unshare", "--mount", "sh", PRIVATE_ETC, os.path.join(self.dir, "etc"), "env",
             "PROGRAMDATA=" + self.programdata, "SSL_CERT_FILE=" + self.ca, self.corvad,
             "--controller", f"127.0.0.1:{self.controller_port}",
             "--config-dir", os.path.join(self.dir, "config"),
             "--state-dir", os.path.join(self.dir, "state"),
             "--log-dir", os.path.join(self.dir, "log"), "--interface", tunnel,
             "--wg-socket", "unix://" + os.path.join(self.dir, "wg") + "/", *self.flags],
            stdout=open(os.path.join(self.dir, "corvad.out"), "a"), stderr=subprocess.STDOUT)
        if first and "--multi-user" not in self.flags:
            wait_for("the node's provisioning", lambda: self._event("provisioned"))
        wait_for("corvad's API", self.serves)

    def _event(self, name):
        line = read_line(self.controller.stdout, f"the controller's {name} event")
        return json.loads(line).get("event") == name

    def default_socket(self):
        """The daemon's default unix endpoint under this PROGRAMDATA."""
        return "unix://" + os.path.join(self.programdata, "Corvanet", "run", "corvad.sock")

    def serves(self):
        """Whether the health route answers at the daemon's endpoint (unix or https)."""
        if self.process.poll() is not None:
            raise AssertionError("corvad ended: " + self.output())
        endpoint = self.endpoint()
        if endpoint.startswith("unix://"):
            args = ["--unix-socket", endpoint[len("unix://"):], "http://localhost/api/v1/health"]
        else:
            args = ["-k", endpoint + "/api/v1/health"]
        code = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", *args],
                              capture_output=True, text=True).stdout
        return code == "200"

    def endpoint(self):
        if "--socket" in self.flags:
            return self.flags[self.flags.index("--socket") + 1]
        if "--ui" in self.flags or "--multi-user" in self.flags:
            return "https://localhost:5180"
        return self.default_socket()

    def output(self):
        with open(os.path.join(self.dir, "corvad.out")) as f:
            return f.read()[-4000:]

    def config_dir(self):
        return os.path.join(self.dir, "config")

    def stop(self):
        stop(self.process, 60)

    def close(self):
        if self.process is not None:
            self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)
