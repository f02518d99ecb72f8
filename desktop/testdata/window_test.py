#!/usr/bin/python3
"""The desktop window under Xvfb in a network namespace of its own.

usage: window_test.py CORVANET_DESKTOP APITESTD [CASE...]

Each case runs the program (as root, or as the unprivileged "nobody" where a case says so) with
a fresh X server (Xvfb), session bus, home and runtime folder, inside "unshare --net" so no agent answers on localhost:5180, and checks
what a user would see: the window's size and map state (xwininfo), the page's text (an "import"
screenshot read by tesseract), the exit status. Waits poll for a condition up to a generous limit;
nothing asserts how long a step takes.
"""
import glob
import json
import os
import pwd
import subprocess
import sys
import time

from Xlib import X, protocol

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixture_agent import Agent, config_dir, read_lines  # noqa: E402
from tray_host import Tray, start_host  # noqa: E402
from window_session import WindowSession  # noqa: E402
from xsession import LIMIT, run_cases, spawn, wait_for  # noqa: E402

PROGRAM = sys.argv[1]
APITESTD = sys.argv[2]
ORIGIN = "corvanet://corvanet"
API = "/api/v1"


class Session(WindowSession):
    def __init__(self, height, user=None):
        super().__init__(PROGRAM, height, user)


def own_processes():
    """The pids of the run's process group: the program, its helpers and the test's services."""
    group = os.getpgrp()
    for pid in os.listdir("/proc"):
        try:
            if pid.isdigit() and os.getpgid(int(pid)) == group:
                yield pid
        except OSError:
            pass


def case_unknown_flag():
    s = Session(768)
    try:
        app = s.launch("-x")
        out, err = app.communicate(timeout=LIMIT)
        assert app.returncode == 2, app.returncode
        assert "flag provided but not defined: -x" in err, err
        assert "-hide" in err and "Start the window hidden" in err, err
    finally:
        s.close()


def case_heights():
    for screen, want in ((720, 612), (768, 652), (1080, 918), (1440, 1000)):
        s = Session(screen)
        try:
            s.launch()
            windows = wait_for(f"a window on a {screen} px screen", s.mapped)
            assert windows[0][1:3] == (800, want), (screen, windows)
        finally:
            s.close()


def case_agent_down_page():
    s = Session(1080)
    try:
        s.launch()
        wait_for("the window", s.mapped)
        text = wait_for("the unavailable page",
                        lambda: (lambda t: t if "Corvanet service is not running" in t else None)(s.screen_text()))
        # The details name where it looked.
        assert "no corvad agent answers at" in text and "localhost:5180" in text, text
    finally:
        s.close()


def case_hide_then_second_launch():
    s = Session(1080)
    try:
        first = s.launch("--hide")
        # The program starts and stays (the agent is down) and maps nothing.
        time.sleep(8)
        assert first.poll() is None
        assert not s.mapped(), s.windows()
        second = s.launch()
        second.wait(LIMIT)
        assert second.returncode == 0, second.returncode
        wait_for("the first window to map", s.mapped)
        assert first.poll() is None
        assert len(s.windows()) == 1, s.windows()
    finally:
        s.close()


def case_close_hides():
    s = Session(1080)
    try:
        app = s.launch()
        wait_for("the window", s.mapped)
        protocols = s.x.intern_atom("WM_PROTOCOLS")
        delete = s.x.intern_atom("WM_DELETE_WINDOW")

        def close_and_check():
            # The window manager's close request to each mapped window of the program.
            for wid, *_ in s.mapped():
                window = s.x.create_resource_object("window", wid)
                event = protocol.event.ClientMessage(window=window, client_type=protocols,
                                                     data=(32, [delete, X.CurrentTime, 0, 0, 0]))
                window.send_event(event, event_mask=X.NoEventMask)
            s.x.sync()
            return not s.mapped()

        wait_for("the window to hide", close_and_check)
        assert app.poll() is None, "the program ended"
        assert s.windows(), "the window is gone"
    finally:
        s.close()


def case_agent_up_signs_in():
    """A multi-user agent over https: the page signs itself in with a boot code, which reaches no
    command line, environment or log of the app, and the app listens on no socket."""
    s = Session(1080)
    users = os.path.join(s.dir, "users")
    home = os.path.join(users, "u")
    os.makedirs(home)
    config = os.path.join(s.dir, "cfg")
    requests = os.path.join(s.dir, "requests.jsonl")
    agent = spawn([APITESTD, "--endpoint", "https://localhost:5180", "--multi-user",
                   "--config-dir", config, "--users-root", users, "--ui", "--requests", requests],
                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                  text=True)
    try:
        assert agent.stdout.readline().startswith("listening"), "apitestd did not start"
        s.env.update(HOME=home, CV_CONFIG_DIR=config)
        app = s.launch()
        # The page redeems its boot code through the window's proxy.
        redemptions = wait_for("the page's redemption", lambda: [
            r for r in read_lines(requests)
            if (r["path"], r["origin"]) == (API + "/auth/bootstrap/token", ORIGIN)])
        code = json.loads(redemptions[0]["body"])["bootCode"]
        assert code, redemptions
        wait_for("the signed-in web UI", lambda: "Settings" in s.screen_text())
        sockets = subprocess.run(["ss", "-ltnpH"], capture_output=True, text=True).stdout
        assert f"pid={app.pid}," not in sockets, sockets
        for pid in own_processes():
            for name in ("cmdline", "environ"):
                try:
                    with open(f"/proc/{pid}/{name}", "rb") as f:
                        held = f.read()
                except OSError:
                    continue
                assert b"#boot=" not in held and code.encode() not in held, \
                    f"a boot code in /proc/{pid}/{name}"
        app.terminate()
        _, err = app.communicate(timeout=LIMIT)
        assert "#boot=" not in err and "bootCode" not in err and code not in err, err
    finally:
        agent.stdin.close()
        agent.wait(LIMIT)
        s.close()


def case_autostart_switch():
    """The Settings screen's launch-on-login switch writes the autostart entry (a valid desktop
    file starting the program hidden) and removes it again."""
    s = Session(1080)
    users = os.path.join(s.dir, "users")
    home = os.path.join(users, "u")
    os.makedirs(home)
    config = os.path.join(s.dir, "cfg")
    agent = spawn([APITESTD, "--endpoint", "https://localhost:5180", "--multi-user",
                   "--config-dir", config, "--users-root", users, "--ui"],
                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                  text=True)
    entry = os.path.join(s.env["XDG_CONFIG_HOME"], "autostart", "com.corvanet.desktop.desktop")
    try:
        assert agent.stdout.readline().startswith("listening"), "apitestd did not start"
        s.env.update(HOME=home, CV_CONFIG_DIR=config)
        s.launch()
        s.click(*wait_for("Settings in the side bar", lambda: s.word_at("Settings")))
        row = wait_for("the launch-on-login row", lambda: s.word_at("Launch"))

        def switch(state):
            found = s.switch_right_of(*row)
            return found[1] if found and found[0] == state else None

        s.click(*wait_for("the switch off", lambda: switch("off")))
        wait_for("the autostart entry", lambda: os.path.exists(entry))
        check = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
        assert check.returncode == 0 and not check.stdout.strip(), check.stdout
        with open(entry) as f:
            lines = f.read().splitlines()
        assert f"Exec={PROGRAM} --hide" in lines, lines
        # The page re-reads the setting and shows the switch on; a click turns it off.
        s.click(*wait_for("the switch on", lambda: switch("on")))
        wait_for("the entry removed", lambda: not os.path.exists(entry))
    finally:
        agent.stdin.close()
        agent.wait(LIMIT)
        s.close()


def case_multi_user_session():
    """A multi-user agent over https with a fixture, the app run as "nobody" with its home under
    the users root: the page signs in with this user's secret for the window origin, reads with
    its token, shows the user's profiles and follows a rename made in the agent; Quit in the tray runs the shutdown lifecycle, signs out and ends with 0."""
    nobody = pwd.getpwnam("nobody")
    s = Session(1080, user=(nobody.pw_uid, nobody.pw_gid))
    try:
        users = os.path.join(s.dir, "users")
        home = os.path.join(users, "u")
        os.makedirs(home)
        s.own(home)
        subject = str(nobody.pw_uid)

        def mine(ident, name):
            return {"id": ident, "name": name, "subject": subject, "registered": True,
                    "status": "Down"}

        agent = Agent(s, APITESTD, {"multiUser": True, "profiles": [
            mine("p1", "Harbour"), mine("p2", "Lighthouse"),
            {**mine("p3", "Elsewhere"), "subject": "4242"}]},
            "--multi-user", "--users-root", users, "--ui", subject=subject)
        # The agent's CA certificate is public: the user reads it.
        os.chmod(config_dir(s), 0o755)
        os.chmod(os.path.join(config_dir(s), "local-ca.crt"), 0o644)
        host = start_host(s)
        s.env.update(HOME=home, CV_CONFIG_DIR=config_dir(s))
        app = s.launch()
        with open(f"/proc/{app.pid}/status") as f:
            assert f"Uid:\t{subject}\t" in f.read(), "the app does not run as the test user"
        tray = Tray(s, host)

        # The tray's client signs in for the agent's own origin; the window for its origin.
        def window_start():
            starts = [json.loads(b) for b in agent.routed("POST", API + "/auth/bootstrap/start")]
            return [b for b in starts if b["origin"] == ORIGIN]

        body = wait_for("the window's bootstrap start", window_start)[0]
        with open(glob.glob(os.path.join(home, "**", "bootstrap.secret"), recursive=True)[0]) as f:
            assert body["secret"] == f.read().strip(), "not this user's secret"
        wait_for("the window's redemption", lambda: any(
            r["origin"] == ORIGIN for r in agent.requests_to(API + "/auth/bootstrap/token")))
        wait_for("a read of the page with the token", lambda: any(
            r["token"] and r["method"] == "GET" and r["origin"] == ORIGIN
            for r in read_lines(agent.requests)))
        text = wait_for("the profiles on screen", lambda: (
            lambda t: t if "Harbour" in t and "Lighthouse" in t else None)(s.screen_text()))
        assert "Elsewhere" not in text, text
        agent.send('patch {"profiles": [{"id": "p1", "name": "Beacon"}]}')
        wait_for("the renamed profile on screen", lambda: "Beacon" in s.screen_text())
        assert len(agent.requests_to(API + "/user/lifecycle/startup")) == 1

        tray.click(tray.wait_row("Quit"))
        assert app.wait(LIMIT) == 0, app.returncode
        assert len(agent.requests_to(API + "/user/lifecycle/shutdown")) == 1
        assert agent.requests_to(API + "/auth/logout"), "no sign-out"
    finally:
        s.close()


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}

run_cases(CASES, sys.argv[3:])
