"""apitestd for the desktop app's tests: the real local API over a fixture's fake manager on
https://localhost:5180, recording the manager's calls and the requests that reach a route."""
import json
import os
import subprocess

from xsession import read_line, stop


def config_dir(session):
    """The agent's configuration folder, where the app finds the agent's local CA."""
    return os.path.join(session.dir, "cfg")


def read_lines(path):
    try:
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


class Agent:
    """apitestd on https://localhost:5180 over a fixture, recording the fake manager's calls."""

    def __init__(self, session, apitestd, fixture, *args, subject=""):
        self.calls = os.path.join(session.dir, "calls.jsonl")
        self.requests = os.path.join(session.dir, "requests.jsonl")
        path = os.path.join(session.dir, "fixture.json")
        # The app's start-up lifecycle leaves the fixture's active profile as it is.
        keep = {subject: {"launchPreset": {"mode": "resumeLastActive", "profileId": ""}}}
        with open(path, "w") as f:
            json.dump({"settings": keep, **fixture}, f)
        self.process = session.start([apitestd, "--endpoint", "https://localhost:5180",
                                      "--config-dir", config_dir(session), "--fixture", path,
                                      "--calls", self.calls, "--requests", self.requests, *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        line = read_line(self.process.stdout, "apitestd")
        assert line.startswith("listening"), f"apitestd did not start: {line!r}"

    def send(self, line):
        """A command line of apitestd's standard input."""
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def requests_to(self, path):
        """The recorded requests of that path, in order."""
        return [r for r in read_lines(self.requests) if r["path"] == path]

    def recorded(self, method):
        """The args of every recorded call of method, in order."""
        return [c["args"] for c in read_lines(self.calls) if c["method"] == method]

    def routed(self, method, path):
        """The bodies of the requests of that method and path, in order."""
        return [r["body"] for r in self.requests_to(path) if r["method"] == method]

    def stop(self):
        self.process.stdin.close()
        stop(self.process)
