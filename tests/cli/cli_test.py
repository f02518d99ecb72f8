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

TARGETS = {"profiles": [HOME], "nodes": 2, "selections": {"p1": ["t-a"]},
           "targets": [{"id": "t-a", "label": "A", "node": "n000", "destination": "node:n000"},
                       {"id": "t-b", "label": "B", "node": "n001", "destination": "node:n001"}]}
UNREGISTERED = dict(HOME, registered=False)
REGISTER = 'patch {"profiles": [{"id": "p1", "registered": true}]}'
NO_STANDBY = {"GetStandbyProfile": "profile_not_found"}

# name: (fixture, arguments, standard input[, options]). Options: "feed", lines for apitestd's
# standard input, each sent once the manager has received the named call ([call, line]);
# "args", the calls with those arguments; "redact", patterns of output hidden; "polls", repeated
# calls shown once; "stop", the agent stopped once the output shows that text; "logs", log lines
# with a fixed time; "socket", the endpoint corva is given instead of the agent's.
CASES = {
    "help": ({}, ["--help"], None),
    "bare": ({}, [], None),
    "dns_group": ({}, ["dns"], None),
    "dns_unknown": ({}, ["dns", "bogus"], None),
    "version_alias": ({}, ["ver", "--all", "x"], None),
    "delete_no_arg": ({"profiles": [HOME]}, ["delete"], None),
    "rename_no_args": ({"profiles": [HOME]}, ["rename"], None),
    "unknown_command": ({}, ["status"], None),
    "refused_socket": ({}, ["list"], None, {"socket": "unix:///nonexistent-corva-cli/corvad.sock"}),
    "list_empty": ({}, ["list"], None),
    "list": ({"profiles": [HOME, OFFICE]}, ["list"], None),
    "list_watch_file": ({"profiles": [HOME]}, ["list", "--watch"], None),
    "rename_id_over_name": ({"profiles": [HOME, OFFICE]}, ["rename", "p1", "Cabin"], None),
    "delete_single_user": ({"profiles": [HOME, OFFICE]}, ["delete", "Home"], None),
    "delete_unknown": ({"profiles": [HOME]}, ["delete", "Nowhere"], None),
    "delete_blank": ({"profiles": [HOME, OFFICE]}, ["delete", " "], None),
    "rename_empty": ({"profiles": [HOME, OFFICE]}, ["rename", "", "Cabin"], None),
    "delete_name_with_separator": ({"profiles": [HOME, dict(OFFICE, id="p5", name="a;b")]},
                                   ["delete", "a;b"], None, {"args": ["profileId", "name"]}),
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
    "join_registered": ({"profiles": [HOME], "failures": NO_STANDBY}, ["join"], None),
    "join_waits_for_registration": ({"profiles": [UNREGISTERED], "failures": NO_STANDBY}, ["join"],
                                    None,
                                    {"feed": [["GetProfile", REGISTER]], "polls": True}),
    "events": ({"profiles": [HOME], "nodes": 1, "nodeFeed": True}, ["events"], None,
               {"feed": [["output:[nodes.updated]", "node p1 late<&>"],
                         ["output:[nodes.added]", "endnodes"]]}),
    "events_no_current": ({"profiles": [OFFICE]}, ["events"], None),
    "log_show_overrides": ({}, ["log", "show", "debug", " API = TRACE "], None,
                           {"feed": [[None, "log - DNS TRACE hidden"],
                                     [None, "log - API TRACE shown"],
                                     [None, "log - DNS DEBUG also shown"],
                                     [None, "log - API DEBUG last"]],
                            "stop": "| last", "logs": True}),
    "publish_longest": ({}, ["diagnostics", "publish", "--text-file", "-"], "x" * 20000,
                        {"args": ["text"], "redact": [r"(?<=^ID: ).*", r"(?<=^Sent at: ).*"]}),
    "target_select_selected": (TARGETS, ["target", "select", "A"], None),
    "target_deselect_unselected": (TARGETS, ["target", "deselect", "t-b"], None),
    "target_select": (TARGETS, ["target", "select", "B"], None, {"args": ["selectedTargetIds"]}),
    "target_set_repeated": (TARGETS, ["target", "set", "B", "A", "B"], None, {"args": ["selectedTargetIds"]}),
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
        mode = ["--multi-user"] if fixture.get("multiUser") else []
        self.proc = subprocess.Popen(
            [apitestd, "--endpoint", self.socket, "--fixture", path, "--calls", self.calls,
             "--config-dir", self.dir.name] + mode,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("listening"):
            raise RuntimeError("apitestd did not start: " + line)

    def call_lines(self):
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as f:
            return [json.loads(line) for line in f if line.strip()]

    def call_names(self):
        return [c["method"] for c in self.call_lines()]

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def stop(self):
        if not self.proc.stdin.closed:
            self.proc.stdin.close()
        self.proc.wait()
        self.dir.cleanup()


def environment(extra=None):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TERM": "xterm", "TZ": "UTC",
           "HOME": tempfile.gettempdir()}
    env.update(extra or {})
    return env


class Output:
    """A pipe read to its end on a thread, so a test can look at what arrived so far."""

    def __init__(self, pipe):
        import threading
        self.text = ""
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, args=(pipe,))
        self.thread.start()

    def _read(self, pipe):
        for chunk in iter(lambda: pipe.read(1), ""):
            with self.lock:
                self.text += chunk

    def now(self):
        with self.lock:
            return self.text

    def done(self):
        self.thread.join(timeout=60)
        return self.text


LOG_PROBE = "log - API TRACE probe"


def feed_agent(agent, proc, out, feed):
    """Sends each line once the manager has received its call one more time than before the
    previous line; "output:TEXT" waits for corva to show TEXT, and None for the log stream:
    probe records until one is shown. The waits end early when corva has ended; the limits only bound a broken run."""
    import time
    seen = 0
    for call, line in feed:
        end = time.monotonic() + 30
        while time.monotonic() < end and proc.poll() is None:
            if call is None:
                if "probe" in out.now():
                    break
                agent.send(LOG_PROBE)
            elif call.startswith("output:"):
                if call[len("output:"):] in out.now():
                    break
            else:
                count = agent.call_names().count(call)
                if count > seen:
                    seen = count
                    break
            time.sleep(0.05)
        agent.send(line)


def wait_until(condition, limit=30.0):
    """Polls until condition() holds; the limit only bounds a broken run."""
    import time
    end = time.monotonic() + limit
    while time.monotonic() < end and not condition():
        time.sleep(0.05)


def normalize_log_lines(text):
    """Log lines with the time column fixed and the probes shown once."""
    import re
    lines, probed = [], False
    for line in text.splitlines(keepends=True):
        if line.rstrip().endswith("| probe"):
            if probed:
                continue
            probed = True
        lines.append(re.sub(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}", "TIME", line))
    return "".join(lines)


def collapse_spinner(text):
    """A join spinner's frames (cursor left, a frame) shown as one."""
    import re
    return re.sub(r"(\x1b\[1D[-/\\|])+", "\x1b[1D*", text)


def summary(value):
    """A call argument as JSON; a long text of one repeated character by its length."""
    if isinstance(value, str) and len(value) > 80 and len(set(value)) == 1:
        return f"<{len(value)} x {value[0]!r}>"
    return json.dumps(value)


def run_case(corva, apitestd, fixture, args, stdin, options=None):
    options = options or {}
    agent = Agent(apitestd, fixture)
    try:
        proc = subprocess.Popen([corva, "--socket", options.get("socket", agent.socket)] + args,
                                stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=environment())
        if stdin is not None:
            proc.stdin.write(stdin)
            proc.stdin.close()
        out, err = Output(proc.stdout), Output(proc.stderr)
        feed_agent(agent, proc, out, options.get("feed", []))
        if options.get("stop"):
            # The agent going away ends the stream, once corva has shown the text given.
            wait_until(lambda: options["stop"] in out.now() or proc.poll() is not None)
            agent.proc.stdin.close()
            agent.proc.wait()
        proc.wait(timeout=60)
        out, err = out.done(), err.done()
        calls = agent.call_lines()
    finally:
        agent.stop()
    if options.get("logs"):
        out = normalize_log_lines(out)
    if options.get("polls"):
        # The polls while waiting: one line however many there were.
        names = [c["method"] for c in calls]
        calls = [c for i, c in enumerate(calls) if i == 0 or names[i] != names[i - 1]]
    for pattern in options.get("redact", []):
        import re
        out = re.sub(pattern, "REDACTED", out, flags=re.M)
    keys = options.get("args", [])
    shown = [" ".join([c["method"]] + [f"{k}={summary(c['args'][k])}" for k in keys
                                       if k in c["args"]]) for c in calls]
    return (f"status: {proc.returncode}\n--- stdout\n{out}--- stderr\n{err}"
            f"--- calls\n" + "".join(c + "\n" for c in shown))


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


def check_join_pty(corva, apitestd):
    """`corva join` on a terminal turns the waiting line's last dot into a spinner and goes back
    to the line's start once joined (off a terminal, the golden case, it writes no such bytes)."""
    import threading
    agent = Agent(apitestd, {"profiles": [UNREGISTERED], "failures": NO_STANDBY})
    try:
        # Registered once the wait has polled: the spinner has turned by then.
        def register():
            wait_until(lambda: "GetProfile" in agent.call_names())
            agent.send(REGISTER)

        thread = threading.Thread(target=register)
        thread.start()
        shown = run_on_pty(corva, ["--socket", agent.socket, "join"], {}).decode("utf-8")
        thread.join(timeout=60)
    finally:
        agent.stop()
    want = "Waiting for the node to join the corva...\x1b[1D*\x1b[45DJoined corva Home.\r\n"
    if not collapse_spinner(shown).endswith(want):
        return [f"pty: join shows {shown!r}"]
    return []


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
        # Each colour ends before its line does: a line break inside one would carry the
        # colour onto the next line.
        shown = run_on_pty(corva, ["--socket", agent.socket, "show", "p2"], {})
        if b" Status:        \x1b[37mInactive\x1b[0m\r\n" not in shown:
            failures.append(f"pty: show's status line is {shown!r}")
        import re
        for line in shown.split(b"\r\n"):
            if len(re.findall(rb"\x1b\[3\dm", line)) != line.count(b"\x1b[0m"):
                failures.append(f"pty: a colour crosses the end of the line {line!r}")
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


def bash_complete(corva_env, socket, words):
    """The bash script's values for the words, the last one being typed."""
    line = " ".join(["corva", "--socket", socket] + [f"'{w}'" for w in words])
    bash = (f'source <(corva completion bash); COMP_WORDS=({line}); '
            f'COMP_CWORD={len(words) + 2}; _corva_complete; printf "%s\\n" "${{COMPREPLY[@]}}"')
    return subprocess.run(["bash", "-c", bash], capture_output=True, text=True, env=corva_env,
                          timeout=30).stdout


THREE_TARGETS = dict(TARGETS, nodes=3, targets=TARGETS["targets"] + [
    {"id": "t-c", "label": "C", "node": "n002", "destination": "node:n002"}])
ATTACHED = {"profiles": [HOME], "attached": [
    {"id": "lan0", "ifName": "lan0", "name": "Office LAN", "source": "user"},
    {"id": "wl0", "ifName": "wl0", "source": "user"}]}

# (fixture, words after "corva --socket S", bash values, fish lines or None)
COMPLETIONS = [
    ({"profiles": [HOME, OFFICE]}, ["delete", "H"], "Home\n", None),
    ({"profiles": [HOME, OFFICE]}, ["delete", "p"], None, "p1\tHome\np2\tp1\n"),
    # Unselected targets only, the earlier argument left out: t-a is selected, B was typed.
    (THREE_TARGETS, ["target", "select", "B", ""], "t-c\nnode:C\n",
     "node:C\tt-c\nt-c\tnode:C (node-002)\n"),
    (THREE_TARGETS, ["target", "deselect", ""], "t-a\nnode:A\n", None),
    (ATTACHED, ["network", "detach", ""], "lan0\nwl0\n", "lan0\tOffice LAN\nwl0\twl0\n"),
    (ATTACHED, ["network", "detach", "lan0", ""], "\n", None),
]


def check_completion(corva, apitestd):
    """The bash and fish scripts complete through `__complete`; zsh loads its script; with the
    agent stopped or stalled a request offers nothing, ending within its bound."""
    import socket
    import threading
    import time
    failures = []
    folder = os.path.dirname(corva)
    env = environment({"PATH": folder + ":" + os.environ.get("PATH", "/usr/bin:/bin")})
    for fixture, words, want_bash, want_fish in COMPLETIONS:
        agent = Agent(apitestd, fixture)
        try:
            if want_bash is not None:
                got = bash_complete(env, agent.socket, words)
                if got != want_bash:
                    failures.append(f"bash completion of {words}: {got!r}")
            if want_fish is not None and os.path.exists("/usr/bin/fish"):
                line = " ".join(["corva", "--socket", agent.socket] + words)
                fish = f"corva completion fish | source; complete -C '{line}'"
                got = subprocess.run(["fish", "-c", fish], capture_output=True, text=True,
                                     env=env, timeout=30).stdout
                if got != want_fish:
                    failures.append(f"fish completion of {words}: {got!r}")
        finally:
            agent.stop()
    if os.path.exists("/usr/bin/zsh"):
        zsh = ("autoload -Uz compinit && compinit -u -D && source <(corva completion zsh) && "
               "print -r -- $_comps[corva]")
        got = subprocess.run(["zsh", "-f", "-c", zsh], capture_output=True, text=True, env=env,
                             timeout=30)
        if got.stdout != "_corva\n":
            failures.append(f"zsh did not load its script: {got.stdout!r} {got.stderr!r}")
    stopped = subprocess.run([corva, "__complete", "--socket", "unix:///nonexistent/x.sock",
                              "delete", ""], capture_output=True, text=True, env=env, timeout=30)
    if stopped.stdout != ":1\n":
        failures.append(f"completion with the agent stopped: {stopped.stdout!r}")
    # An agent that accepts and never answers: one discovery pass of at most a second. A full
    # discovery would wait at least four seconds between its passes.
    tmp = tempfile.TemporaryDirectory(prefix="corva-stall-")
    path = os.path.join(tmp.name, "stalled.sock")
    server = socket.socket(socket.AF_UNIX)
    server.bind(path)
    server.listen(16)
    held = []

    def accept():
        while True:
            try:
                held.append(server.accept()[0])
            except OSError:
                return

    thread = threading.Thread(target=accept)
    thread.start()
    begin = time.monotonic()
    got = bash_complete(env, "unix://" + path, ["delete", ""])
    elapsed = time.monotonic() - begin
    server.shutdown(socket.SHUT_RDWR)
    server.close()
    thread.join(timeout=10)
    for conn in held:
        conn.close()
    tmp.cleanup()
    if got != "\n":
        failures.append(f"completion with the agent stalled: {got!r}")
    if elapsed >= 4.0:
        failures.append(f"completion with the agent stalled took {elapsed:.1f} s")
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
    """`show --watch` on a real terminal: the golden screen on the alternate screen; a
    "profile.updated" reloads at once while the timer's reloads stay a second apart; C-c brings
    the main screen and the cursor back and ends with the cancellation error and status 1, a
    second C-c absorbed."""
    import time
    failures = []
    if not os.path.exists("/usr/bin/tmux"):
        return ["tmux is not installed (scripts/setup.sh)"]
    # An open node stream, so that only the timer and the fed event bring reloads.
    agent = Agent(apitestd, {"profiles": [HOME], "nodes": 2, "nodeFeed": True})
    status_file = os.path.join(agent.dir.name, "status")
    # The shell survives the interrupts (a handler, which its child does not inherit).
    command = (f"trap true INT; {corva} --socket {agent.socket} show --watch; "
               f"echo \"status=$?\" > {status_file}; sleep 30")

    def reloads():
        return agent.call_names().count("GetUsedProfile")

    def next_reload(after):
        """The time the reload after the count given was first seen (polled every 10 ms)."""
        end = time.monotonic() + 30
        while time.monotonic() < end:
            if reloads() > after:
                return time.monotonic()
            time.sleep(0.01)
        failures.append("tmux: no further reload")
        return None

    try:
        tmux("new-session", "-d", "-x", "120", "-y", "40", "-s", "w", "env", "TERM=xterm",
             "bash", "-c", command)
        tmux("set-option", "-t", "w", "remain-on-exit", "on")
        wait_for(lambda: "Peer Node" in tmux("capture-pane", "-p", "-t", "w"),
                 "the watch view never showed the peer table", failures)
        with open(os.path.join(GOLDEN, "tmux_show_watch")) as f:
            want = f.read()
        # A capture can catch a redraw half-way: the screen must settle on the golden one.
        screen = ""

        def drawn():
            nonlocal screen
            screen = tmux("capture-pane", "-p", "-t", "w").rstrip("\n") + "\n"
            return screen == want

        if not wait_for(drawn, "the watch screen never settled", failures, limit=10.0):
            failures.append(f"tmux: the watch screen:\n--- want\n{want}--- got\n{screen}")
        if tmux("display", "-p", "-t", "w", "#{alternate_on}").strip() != "1":
            failures.append("tmux: the watch view is not on the alternate screen")
        if tmux("display", "-p", "-t", "w", "#{cursor_flag}").strip() != "0":
            failures.append("tmux: the cursor is shown during the watch")
        # The timer: a reload can come no sooner than a second after the one before.
        seen = [next_reload(reloads())]
        for _ in range(3):
            seen.append(next_reload(reloads()))
        if None not in seen:
            gaps = [b - a for a, b in zip(seen, seen[1:])]
            if min(gaps) < 0.9:
                failures.append(f"tmux: timer reloads {gaps!r} s apart")
        # The event: sent just after a reload, it brings the next one long before the timer.
        count = reloads()
        if next_reload(count) is not None:
            sent = time.monotonic()
            agent.send('patch {"profiles": [{"id": "p1", "name": "Renamed"}]}')
            reloaded = next_reload(count + 1)
            if reloaded is not None and reloaded - sent >= 0.8:
                failures.append(f"tmux: the event's reload came {reloaded - sent:.2f} s after")
        wait_for(lambda: "Renamed" in tmux("capture-pane", "-p", "-t", "w"),
                 "the renamed profile was never shown", failures)
        tmux("send-keys", "-t", "w", "C-c", "C-c")
        # The shell's redirection makes the file before echo writes the line.
        def status_line():
            if not os.path.exists(status_file):
                return ""
            with open(status_file) as f:
                return f.read()

        wait_for(lambda: status_line().endswith("\n"), "the watch did not end on C-c", failures)
        if status_line().strip() != "status=1":
            failures.append(f"tmux: the interrupted watch ended with {status_line()!r}")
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


TEST_UID = 61011


def check_multi_user(corva, apitestd):
    """corva as a test uid against a multi-user apitestd over HTTPS: each run signs in, its
    requests carry the token (the manager sees the uid) and it signs out, also after a failed
    action; a multi-user agent's delete says "Deleted"."""
    if os.geteuid() != 0:
        return []
    import socket
    failures = []
    root = tempfile.TemporaryDirectory(prefix="corva-mu-")
    os.chmod(root.name, 0o755)
    home = os.path.join(root.name, "users", f"u{TEST_UID}")
    os.makedirs(home)
    os.chown(home, TEST_UID, TEST_UID)
    fixture = os.path.join(root.name, "fixture.json")
    with open(fixture, "w") as f:
        json.dump({"multiUser": True, "profiles": [dict(HOME, subject=str(TEST_UID))]}, f)
    calls = os.path.join(root.name, "calls.jsonl")
    # The allowed origins name the configured port: a free one, not 0.
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    log = tempfile.TemporaryFile(mode="w+")
    daemon = subprocess.Popen(
        [apitestd, "--endpoint", f"https://localhost:{port}", "--multi-user", "--users-root",
         os.path.join(root.name, "users"), "--config-dir", os.path.join(root.name, "config"),
         "--fixture", fixture, "--calls", calls, "--log-level=trace"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log, text=True)
    try:
        if not daemon.stdout.readline().startswith("listening"):
            return ["multi-user: apitestd did not start"]
        # The local authority where the test user can read it.
        trust = os.path.join(root.name, "trust")
        os.makedirs(trust)
        with open(os.path.join(root.name, "config", "local-ca.crt")) as src, \
                open(os.path.join(trust, "local-ca.crt"), "w") as dst:
            dst.write(src.read())
        os.chmod(os.path.join(trust, "local-ca.crt"), 0o644)
        for args, status, shown in [(["list"], 0, "Home"),
                                    (["rename", "nope", "X"], 1, 'Error: corva "nope" not found'),
                                    (["delete", "Home"], 0, "Deleted corva Home.\n")]:
            log.seek(0, os.SEEK_END)
            start = log.tell()
            proc = subprocess.run(
                ["setpriv", f"--reuid={TEST_UID}", f"--regid={TEST_UID}", "--clear-groups",
                 corva, "--socket", f"https://localhost:{port}", "--config-dir", trust] + args,
                capture_output=True, text=True, env=environment({"HOME": home}), timeout=60)
            if proc.returncode != status or shown not in proc.stdout:
                failures.append(f"multi-user {args}: status {proc.returncode}: {proc.stdout}")
            # The agent logs each request after answering it: wait for the sign-out line.
            def requests():
                log.seek(start)
                return [line.split('"')[1] for line in log.read().splitlines()
                        if ' - - "' in line]
            wait_until(lambda: any("/auth/logout" in r for r in requests()))
            got = requests()
            if got[:2] != ["POST /api/v1/auth/bootstrap/start HTTP/1.1",
                           "POST /api/v1/auth/bootstrap/token HTTP/1.1"] or \
                    got[-1:] != ["POST /api/v1/auth/logout HTTP/1.1"]:
                failures.append(f"multi-user {args}: requests {got!r}")
        with open(calls) as f:
            subjects = {json.loads(line)["subject"] for line in f if line.strip()}
        if subjects != {str(TEST_UID)}:
            failures.append(f"multi-user: the manager saw the subjects {subjects!r}")
    finally:
        daemon.stdin.close()
        daemon.wait()
        log.close()
        root.cleanup()
    return failures


def check_dead_socket(corva):
    """An agent socket that accepts and closes at once gets five probe passes, 1 s apart."""
    import socket
    import threading
    import time
    failures = []
    folder = tempfile.TemporaryDirectory(prefix="corva-dead-")
    path = os.path.join(folder.name, "dead.sock")
    server = socket.socket(socket.AF_UNIX)
    server.bind(path)
    server.listen(16)
    accepted = []

    def accept():
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            accepted.append(time.monotonic())
            conn.close()

    thread = threading.Thread(target=accept)
    thread.start()
    begin = time.monotonic()
    proc = subprocess.run([corva, "--socket", "unix://" + path, "list"], capture_output=True,
                          text=True, env=environment(), timeout=60)
    elapsed = time.monotonic() - begin
    server.shutdown(socket.SHUT_RDWR)
    server.close()
    thread.join(timeout=10)
    folder.cleanup()
    want = f"Error: cannot connect; is 'corvad' running and reachable at unix://{path}?\n"
    if (proc.returncode, proc.stdout) != (1, want):
        failures.append(f"dead socket: {proc.returncode} {proc.stdout!r}")
    if len(accepted) != 5:
        failures.append(f"dead socket: {len(accepted)} probes, not 5")
    # Four waits of a second lie between the passes; a loaded machine only makes it longer.
    if elapsed < 4.0:
        failures.append(f"dead socket: five passes took only {elapsed:.1f} s")
    return failures


def check_arguments_first(corva):
    """A wrong argument is refused before any connection: with no agent, the same error."""
    proc = subprocess.run([corva, "--socket", "unix:///nonexistent/corva.sock", "routes", "ALL"],
                          capture_output=True, text=True, env=environment(), timeout=60)
    want = ('Error: invalid route filter "ALL": expected include, exclude, or all\n'
            "Usage: corva routes [include|exclude|all]\n")
    if (proc.returncode, proc.stdout) != (1, want):
        return [f"routes ALL without an agent: {proc.returncode} {proc.stdout!r}"]
    return []


def compare_golden(path, name, got, update):
    """With update, writes got to the golden file; else the failure when got differs from it."""
    if update:
        with open(path, "w") as f:
            f.write(got)
        return []
    with open(path) as f:
        want = f.read()
    return [] if got == want else [f"{name}:\n--- want\n{want}--- got\n{got}"]


def main():
    corva, apitestd = sys.argv[1], sys.argv[2]
    update = "--update" in sys.argv
    names = [a for a in sys.argv[3:] if a != "--update"] or sorted(CASES)
    failures = []
    for name in names:
        got = run_case(corva, apitestd, *CASES[name])
        failures += compare_golden(os.path.join(GOLDEN, name), name, got, update)
    if not update and len(sys.argv) <= 3:
        failures += check_pty(corva, apitestd)
        failures += check_join_pty(corva, apitestd)
        failures += check_completion(corva, apitestd)
        failures += check_tmux(corva, apitestd)
        failures += check_multi_user(corva, apitestd)
        failures += check_dead_socket(corva)
        failures += check_arguments_first(corva)
    for failure in failures:
        print("FAIL", failure)
    print(f"{len(names) - len(failures)} of {len(names)} cases as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
