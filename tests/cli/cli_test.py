#!/usr/bin/python3
"""Runs `corva` as its own process against apitestd's fake profiles manager and compares the
standard output, standard error, exit status and the manager calls with golden/<case>.

usage: cli_test.py CORVA APITESTD [--update] [CASE...]
"""
import json
import os
import pty
import select
import subprocess
import sys
import tempfile
import unicodedata

HERE = os.path.dirname(os.path.abspath(__file__))
GOLDEN = os.path.join(HERE, "golden")

HOME = {"id": "p1", "name": "Home", "serial": "S-1", "status": "Up", "isActive": True,
        "isInUse": True, "controller": "ctl.example"}
OFFICE = {"id": "p2", "name": "p1", "serial": "S-2", "status": "Down"}
DOWN = {"id": "p1", "name": "Home", "serial": "S-1", "status": "Down", "isInUse": True}
NASTY = {"id": "p9", "name": "evil\x1b]0;owned\x07\x1b[2J\u009b31m\u00e9", "status": "Up",
         "isInUse": True}

# name: (fixture, arguments, standard input)
CASES = {
    "help": ({}, ["--help"], None),
    "bare": ({}, [], None),
    "dns_group": ({}, ["dns"], None),
    "dns_unknown": ({}, ["dns", "bogus"], None),
    "version_alias": ({}, ["ver", "--all", "x"], None),
    "delete_no_arg": ({"profiles": [HOME]}, ["delete"], None),
    "list_empty": ({}, ["list"], None),
    "list": ({"profiles": [HOME, OFFICE]}, ["list"], None),
    "list_watch_file": ({"profiles": [HOME]}, ["list", "--watch"], None),
    "rename_id_over_name": ({"profiles": [HOME, OFFICE]}, ["rename", "p1", "Cabin"], None),
    "delete_single_user": ({"profiles": [HOME, OFFICE]}, ["delete", "Home"], None),
    "delete_unknown": ({"profiles": [HOME]}, ["delete", "Nowhere"], None),
    "down_without_current": ({"profiles": [OFFICE]}, ["down"], None),
    "down": ({"profiles": [HOME]}, ["down"], None),
    "show_down": ({"profiles": [DOWN]}, ["show"], None),
    "show_up": ({"profiles": [HOME], "nodes": 0}, ["show", "p1"], None),
    "show_watch_file": ({"profiles": [HOME]}, ["show", "--watch"], None),
    "target_clear": ({"profiles": [HOME]}, ["target", "clear"], None),
    "target_list_empty": ({"profiles": [HOME]}, ["target", "list"], None),
    "target_select_unknown": ({"profiles": [HOME]}, ["target", "select", "x"], None),
    "target_select_no_arg": ({"profiles": [HOME]}, ["target", "select"], None),
    "network_attach_lan": ({"profiles": [HOME]}, ["network", "attach", "eth0", "--type", "LAN"],
                           None),
    "network_attach_wifi": ({"profiles": [HOME]}, ["net", "attach", "eth0", "--type", "wifi"],
                            None),
    "network_attach_two": ({"profiles": [HOME]}, ["network", "attach", "a,b"], None),
    "network_detach_unknown": ({"profiles": [HOME]}, ["network", "detach", "eth9"], None),
    "network_detach_escape": ({"profiles": [HOME]}, ["network", "detach", "\x1b]0;t\x07x"], None),
    "network_list_empty": ({"profiles": [HOME]}, ["network", "list", "--attached"], None),
    "log_level_set_default": ({}, ["log", "level", "set", "default"], None),
    "log_show_bad_override": ({}, ["log", "show", "=debug"], None),
    "publish_both_texts": ({}, ["diagnostics", "publish", "--text", "a", "--text-file", "f"],
                           None),
    "publish_too_long": ({}, ["diagnostics", "publish", "--text-file", "-"], "x" * 20001),
    "publish_no_terminal": ({}, ["diagnostics", "publish"], None),
    "up_only_registered": ({"profiles": [OFFICE]}, ["up"], None),
    "up_several_no_terminal": ({"profiles": [OFFICE, dict(OFFICE, id="p3", name="Lab")]}, ["up"],
                               None),
    "up_current_unregistered": ({"profiles": [dict(DOWN, registered=False), OFFICE]}, ["up"], None),
    "nasty_name": ({"profiles": [NASTY]}, ["list"], None),
}


class Agent:
    """apitestd on a unix socket of a fresh folder, serving until it is stopped."""

    def __init__(self, apitestd, fixture):
        self.dir = tempfile.TemporaryDirectory(prefix="corva-cli-")
        path = os.path.join(self.dir.name, "fixture.json")
        with open(path, "w") as f:
            json.dump(fixture, f)
        self.calls = os.path.join(self.dir.name, "calls.jsonl")
        self.socket = "unix://" + os.path.join(self.dir.name, "corvad.sock")
        self.proc = subprocess.Popen(
            [apitestd, "--endpoint", self.socket, "--fixture", path, "--calls", self.calls,
             "--config-dir", self.dir.name],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("listening"):
            raise RuntimeError("apitestd did not start: " + line)

    def call_names(self):
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as f:
            return [json.loads(line)["method"] for line in f if line.strip()]

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait()
        self.dir.cleanup()


def environment(extra=None):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TERM": "xterm", "TZ": "UTC",
           "HOME": tempfile.gettempdir()}
    env.update(extra or {})
    return env


def run_case(corva, apitestd, fixture, args, stdin):
    agent = Agent(apitestd, fixture)
    try:
        proc = subprocess.run([corva, "--socket", agent.socket] + args, input=stdin,
                              capture_output=True, text=True, env=environment(), timeout=60)
        calls = agent.call_names()
    finally:
        agent.stop()
    return (f"status: {proc.returncode}\n--- stdout\n{proc.stdout}--- stderr\n{proc.stderr}"
            f"--- calls\n" + "".join(c + "\n" for c in calls))


def run_on_pty(corva, args, env, columns=200):
    """corva with its output on a pseudo-terminal of the given width; the bytes it wrote."""
    master, slave = pty.openpty()
    import fcntl
    import struct
    import termios
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, columns, 0, 0))
    proc = subprocess.Popen([corva] + args, stdout=slave, stderr=slave, stdin=subprocess.DEVNULL,
                            env=environment(env))
    os.close(slave)
    out = b""
    while True:
        ready, _, _ = select.select([master], [], [], 30)
        if not ready:
            break
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
    proc.wait(timeout=30)
    os.close(master)
    return out


def check_pty(corva, apitestd):
    failures = []
    agent = Agent(apitestd, {"profiles": [HOME, OFFICE, NASTY,
                                          {"id": "p4", "name": "東京オフィス😀", "status": "Timeout"}]})
    try:
        colored = run_on_pty(corva, ["--socket", agent.socket, "list"], {})
        for word, code in [("Active", b"\x1b[32m"), ("Inactive", b"\x1b[37m"),
                           ("Timeout", b"\x1b[33m")]:
            if code + word.encode() + b"\x1b[0m" not in colored:
                failures.append(f"pty: {word} not in its colour")
        plain = run_on_pty(corva, ["--socket", agent.socket, "list"], {"NO_COLOR": "1"})
        if b"\x1b" in plain:
            failures.append("pty: NO_COLOR=1 still writes escape bytes")
        to_file = subprocess.run([corva, "--socket", agent.socket, "list"], capture_output=True,
                                 env=environment()).stdout
        for out, where in [(plain, "NO_COLOR pty"), (to_file, "file")]:
            text = out.decode("utf-8")
            bad = [c for c in text if (ord(c) < 0x20 and c not in "\n\r\t") or
                   0x7F <= ord(c) <= 0x9F]
            if bad:
                failures.append(f"{where}: control characters {bad!r} in the output")
            if "\ufffd" not in text and where == "file":
                pass
            widths = set()
            for line in text.splitlines():
                if line.startswith(("│", "┌", "├", "└")):
                    widths.add(sum(2 if unicodedata.east_asian_width(c) in "WF" else 1
                                   for c in line))
            if len(widths) != 1:
                failures.append(f"{where}: table lines of different widths {sorted(widths)}")
    finally:
        agent.stop()
    return failures


def check_completion(corva, apitestd):
    """The bash and fish scripts complete profile names through `__complete`."""
    failures = []
    agent = Agent(apitestd, {"profiles": [HOME, OFFICE]})
    folder = os.path.dirname(corva)
    env = environment({"PATH": folder + ":" + os.environ.get("PATH", "/usr/bin:/bin")})
    try:
        bash = ('source <(corva completion bash); COMP_WORDS=(corva --socket %s delete H); '
                'COMP_CWORD=4; _corva_complete; printf "%%s\\n" "${COMPREPLY[@]}"' % agent.socket)
        got = subprocess.run(["bash", "-c", bash], capture_output=True, text=True, env=env,
                             timeout=30).stdout
        if got != "Home\n":
            failures.append(f"bash completion of delete H: {got!r}")
        if os.path.exists("/usr/bin/fish"):
            fish = ("corva completion fish | source; complete -C 'corva --socket %s delete p'"
                    % agent.socket)
            got = subprocess.run(["fish", "-c", fish], capture_output=True, text=True, env=env,
                                 timeout=30).stdout
            if got != "p1\tHome\np2\tp1\n":
                failures.append(f"fish completion of delete p: {got!r}")
    finally:
        agent.stop()
    stopped = subprocess.run([corva, "__complete", "--socket", "unix:///nonexistent/x.sock",
                              "delete", ""], capture_output=True, text=True, env=env, timeout=30)
    if stopped.stdout != ":1\n":
        failures.append(f"completion with the agent stopped: {stopped.stdout!r}")
    return failures


def tmux(*args):
    return subprocess.run(["tmux", "-L", TMUX_SOCKET] + list(args), capture_output=True,
                          text=True, timeout=30).stdout


TMUX_SOCKET = f"corva-cli-{os.getpid()}"


def wait_for(condition, what, failures, limit=30.0):
    """Polls until condition() holds; the limit only bounds a broken run."""
    import time
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.05)
    failures.append("tmux: " + what)
    return False


def check_tmux(corva, apitestd):
    """`show --watch` on a real terminal: the alternate screen while it runs; C-c brings the
    main screen and the cursor back and ends with the cancellation error and status 1."""
    failures = []
    if not os.path.exists("/usr/bin/tmux"):
        return ["tmux is not installed (scripts/setup.sh)"]
    agent = Agent(apitestd, {"profiles": [HOME], "nodes": 2})
    status_file = os.path.join(agent.dir.name, "status")
    # The shell survives the interrupts (a handler, which its child does not inherit).
    command = (f"trap true INT; {corva} --socket {agent.socket} show --watch; "
               f"echo \"status=$?\" > {status_file}; sleep 30")
    try:
        tmux("new-session", "-d", "-x", "120", "-y", "40", "-s", "w", "env", "TERM=xterm",
             "bash", "-c", command)
        tmux("set-option", "-t", "w", "remain-on-exit", "on")
        wait_for(lambda: "Peer Node" in tmux("capture-pane", "-p", "-t", "w"),
                 "the watch view never showed the peer table", failures)
        if tmux("display", "-p", "-t", "w", "#{alternate_on}").strip() != "1":
            failures.append("tmux: the watch view is not on the alternate screen")
        if tmux("display", "-p", "-t", "w", "#{cursor_flag}").strip() != "0":
            failures.append("tmux: the cursor is shown during the watch")
        tmux("send-keys", "-t", "w", "C-c")
        wait_for(lambda: os.path.exists(status_file), "the watch did not end on C-c", failures)
        if os.path.exists(status_file):
            with open(status_file) as f:
                if f.read().strip() != "status=1":
                    failures.append("tmux: the interrupted watch did not end with status 1")
        screen = tmux("capture-pane", "-p", "-t", "w")
        if "Error: context canceled" not in screen:
            failures.append(f"tmux: no cancellation error on the main screen: {screen!r}")
        if tmux("display", "-p", "-t", "w", "#{alternate_on}").strip() != "0":
            failures.append("tmux: the alternate screen is still on")
        if tmux("display", "-p", "-t", "w", "#{cursor_flag}").strip() != "1":
            failures.append("tmux: the cursor is still hidden")
    finally:
        tmux("kill-server")
        agent.stop()
    return failures


def main():
    corva, apitestd = sys.argv[1], sys.argv[2]
    update = "--update" in sys.argv
    names = [a for a in sys.argv[3:] if a != "--update"] or sorted(CASES)
    failures = []
    for name in names:
        fixture, args, stdin = CASES[name]
        got = run_case(corva, apitestd, fixture, args, stdin)
        path = os.path.join(GOLDEN, name)
        if update:
            with open(path, "w") as f:
                f.write(got)
            continue
        with open(path) as f:
            want = f.read()
        if got != want:
            failures.append(f"{name}:\n--- want\n{want}--- got\n{got}")
    if not update and len(sys.argv) <= 3:
        failures += check_pty(corva, apitestd)
        failures += check_completion(corva, apitestd)
        failures += check_tmux(corva, apitestd)
    for failure in failures:
        print("FAIL", failure)
    print(f"{len(names) - len(failures)} of {len(names)} cases as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
