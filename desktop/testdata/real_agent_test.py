#!/usr/bin/python3
"""The desktop app against a real corvad (and the test controller) under Xvfb.

usage: real_agent_test.py CORVANET_DESKTOP CORVAD [CASE...]

Each case runs in a network and mount namespace of its own ("unshare --net --mount"): the agent
answers on localhost and its folders, /etc and /home are the case's. The app finds the agent
where a user's app would, with no endpoint given; the cases read the window's text by OCR and
the tray's menu over D-Bus (sni_host.py stands in for the notification host).
"""
import glob
import os
import pwd
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from real_agent import RealAgent  # noqa: E402
from tray_host import Tray, start_host  # noqa: E402
from window_session import WindowSession  # noqa: E402
from xsession import run_cases, wait_for  # noqa: E402

PROGRAM = sys.argv[1]
CORVAD = sys.argv[2]
NOT_RUNNING = "Corvanet service is not running"
# The web UI's home screen with the single-user agent's one profile in its side bar.
HOME_SCREEN = ("Home", "Settings", "System")


def showing(s, *words):
    """The screen's text once it holds every word, else None."""
    text = s.screen_text()
    return text if all(w in text for w in words) else None


def tray_status(row):
    return row.label.startswith(("Status: ", "Error: "))


def check_marks(tray):
    """Only the profile slots and node items are check items, the empty nodes heading is
    hidden and the menu's root has the program's name."""
    root = tray.root()
    assert root.label == "Corvanet", root.label
    rows = tray.rows()
    slots = {r.id for r in tray.slots()}
    for row in rows:
        if row.separator:
            continue
        want = "checkmark" if row.id in slots else ""
        assert row.toggle == want, (row.label, row.toggle)
    nodes = next(r for r in rows if r.label.startswith("Select"))
    assert [(c.label, c.visible, c.toggle) for c in nodes.children] == [
        ("Selectable Nodes:", False, "")], [c.state() for c in nodes.children]


def case_single_user_default_socket():
    """corvad in single-user mode on its default unix socket with its web UI: the window shows
    the agent's home screen without any sign-in, and the tray its system profile."""
    s = WindowSession(PROGRAM, 1080)
    agent = RealAgent(s, CORVAD, "--ui")
    try:
        agent.flags += ["--socket", agent.default_socket()]
        agent.start()
        s.env["PROGRAMDATA"] = agent.programdata
        host = start_host(s)
        app = s.launch()
        tray = Tray(s, host)
        wait_for("the agent's home screen", lambda: showing(s, *HOME_SCREEN))
        wait_for("the tray's status of the agent", lambda: (lambda r: r and r.label not in (
            "Status: Unknown", "Error: " + NOT_RUNNING))(tray.labelled(tray_status)))
        check_marks(tray)

        agent.stop()
        tray.wait_row("Error: " + NOT_RUNNING)
        # A new start of the app while the agent is away says so, and retries until it is back.
        app.terminate()
        app.wait()
        s.launch()
        wait_for("the not-running page", lambda: showing(s, NOT_RUNNING, "retries"))
        agent.start()
        wait_for("the home screen again", lambda: showing(s, *HOME_SCREEN))
    finally:
        s.close()
        agent.close()


def case_multi_user_https():
    """corvad in multi-user mode over https: the app, run as a user with a home under /home
    (the case's own), signs in with that user's secret and shows the home screen."""
    nobody = pwd.getpwnam("nobody")
    s = WindowSession(PROGRAM, 1080, user=(nobody.pw_uid, nobody.pw_gid))
    agent = RealAgent(s, CORVAD, "--multi-user", "--ui")
    try:
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "cv-desktop-home", "/home"],
                       check=True)
        home = "/home/u"
        os.makedirs(home)
        os.chown(home, nobody.pw_uid, nobody.pw_gid)
        # The agent finds a user's folders by the user's home in the passwd database: nobody's
        # is /home/u here, for the app and for the daemon (over its own /etc).
        with open("/etc/passwd") as f:
            lines = [l if not l.startswith("nobody:") else
                     ":".join(l.split(":")[:5] + [home] + l.split(":")[6:]) for l in f]
        for path in (os.path.join(agent.dir, "passwd"),
                     os.path.join(agent.dir, "etc", "upper", "passwd")):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.writelines(lines)
            os.chmod(path, 0o644)
        subprocess.run(["mount", "--bind", os.path.join(agent.dir, "passwd"), "/etc/passwd"],
                       check=True)
        agent.start()
        # The agent's CA certificate is public: the user reads it.
        config = agent.config_dir()
        os.chmod(os.path.join(agent.dir), 0o755)
        os.chmod(config, 0o755)
        os.chmod(os.path.join(config, "local-ca.crt"), 0o644)
        s.env.update(HOME=home, CV_CONFIG_DIR=config)
        host = start_host(s)
        s.launch()
        tray = Tray(s, host)
        wait_for("the agent's home screen", lambda: showing(s, "Home", "Settings"))
        assert glob.glob(os.path.join(home, "**", "bootstrap.secret"), recursive=True), \
            "no secret of this user"
        text = s.screen_text()
        assert "sign you in" not in text and "No instance found" not in text, text
        seen = []

        def signed_in():
            row = tray.labelled(tray_status)
            seen.append(row.label if row else None)
            return row and row.label != "Status: Unknown" and not row.label.startswith("Error: ")

        try:
            wait_for("the tray signed in", signed_in, limit=120)
        except AssertionError:
            raise AssertionError(f"the tray shows {seen[-1]!r}") from None
        check_marks(tray)
    finally:
        s.close()
        agent.close()
        subprocess.run(["umount", "/etc/passwd"], check=False)
        subprocess.run(["umount", "/home"], check=False)


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}

run_cases(CASES, sys.argv[3:])
