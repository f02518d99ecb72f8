#!/usr/bin/python3
"""The desktop app's tray as a notification-area host sees it over D-Bus.

usage: tray_test.py CORVANET_DESKTOP APITESTD [CASE...]

Each case runs the program as root under Xvfb with a session bus of its own, inside
"unshare --net" (no agent on localhost until the case starts apitestd there), with sni_host.py
standing in for the StatusNotifierWatcher (and the desktop portal). The case reads the indicator's
properties and its "com.canonical.dbusmenu" layout, clicks rows through the menu's Event method
and reads the calls apitestd's fake manager recorded. Waits poll what the menu shows.
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixture_agent import Agent, config_dir  # noqa: E402
from tray_host import SLOTS, Tray, start_host  # noqa: E402
from xsession import LIMIT, Session, run_cases, wait_for  # noqa: E402

PROGRAM = sys.argv[1]
APITESTD = sys.argv[2]


def start(session, *host_args):
    host = start_host(session, *host_args)
    session.env["CV_CONFIG_DIR"] = config_dir(session)
    app = session.launch("--hide")
    return host, Tray(session, host), app


def profile(ident, name, status="Down", active=False, registered=True):
    return {"id": ident, "name": name, "status": status, "isActive": active, "isInUse": active,
            "registered": registered}


def node(serial, name, selected, selectable):
    target = {"id": "t-" + serial, "name": "office", "isSelected": selected,
              "canSelect": selectable, "canQueryDevices": False, "connectivityClasses": [],
              "effectiveStatus": "up"}
    return {"serial": serial, "name": name, "fqdn": "", "address": "100.64.0.9", "isSelf": False,
            "isFavorite": False, "nodeStatus": "online", "linkStatus": "up",
            "effectiveLinkStatus": "up",
            "connectivity": {"summary": {"isSelected": selected, "canSelect": selectable,
                                         "selectedCount": int(selected), "targetCount": 1,
                                         "selectableTargetCount": int(selectable),
                                         "effectiveStatus": "up"},
                             "targetRefs": [target]}}


INITIAL_ROWS = [
    ("Status: Unknown", True, False, False),
    ("Next: Waiting for Corvanet to start...", True, False, False),
    ("Active: -", False, False, False),
    ("Throughput: -", True, False, False),
    ("Deactivate", False, True, False),
    "---",
    ("Corvas:", True, False, False),
    *[(f"Corva {i}", False, True, False) for i in range(1, SLOTS + 1)],
    "---",
    ("Select Nodes", False, True, False),
    "---",
    ("Manage...", True, True, False),
    "---",
    ("Quit", True, True, False),
]

INITIAL_TOOLTIPS = {
    "Status: Unknown": "Current application status",
    "Next: Waiting for Corvanet to start...": "Suggested next action",
    "Active: -": "Duration since the connection to the corva was activated",
    "Throughput: -": "Current total throughput to all peers",
    "Deactivate": "Deactivate the connection to the corva",
    "Corvas:": "Available corvas",
    **{f"Corva {i}": "" for i in range(1, SLOTS + 1)},
    "Select Nodes": "Choose which remote nodes to connect to",
    "Manage...": "Open the management UI",
    "Quit": "Exit Corvanet Desktop",
}

# Twelve profiles in no order; the slots show the first ten by name.
TWELVE = [profile(f"p{i:02}", f"corva-{c}", *(("Up", True) if c == "c" else ()))
          for i, c in enumerate("lkjihgfedcba")]


def case_rows():
    """The initial rows, the agent's absence, an agent with twelve profiles, the agent gone."""
    s = Session(PROGRAM)
    try:
        _, tray, _ = start(s)
        # The first connection attempt to the absent agent runs through all its probe passes,
        # so the menu as built is there to be read once it is complete.
        rows = wait_for("the complete menu", lambda: (lambda r: r if any(
            x.label == "Quit" for x in r) else None)(tray.rows()))
        assert [r.state() for r in rows[:len(INITIAL_ROWS)]] == INITIAL_ROWS, \
            [r.state() for r in rows]
        assert {r.label: r.tooltip for r in rows if r.label} == INITIAL_TOOLTIPS, \
            {r.label: r.tooltip for r in rows}
        heading = rows[INITIAL_ROWS.index(("Select Nodes", False, True, False))].children
        # The heading shows only above node items.
        assert [(c.state(), c.tooltip) for c in heading] == [
            (("Selectable Nodes:", False, False, False), "Nodes available for selection")]
        assert str(tray.prop("Title")) == "Corvanet"

        def down_rows():
            tray.wait_row("Error: Corvanet service is not running")
            tray.wait_row("Next: Restart your computer")
            # A pass that finds the agent gone may still show the cached profiles; the next one,
            # without a client, has none.
            wait_for("the slots hidden", lambda: not any(r.visible for r in tray.slots()))
            for label in ("Active: ", "Throughput: ", "Deactivate"):
                assert not tray.labelled(label).visible, label
            wait_for("the error tooltip",
                     lambda: str(tray.prop("Title")) == "Error: Corvanet service is not running")
            wait_for("the problem icon", lambda: "problem" in str(tray.prop("IconName")))

        down_rows()
        agent = Agent(s, APITESTD, {"profiles": TWELVE, "totalBps": 1024})
        tray.wait_row("Status: Up")
        tray.wait_row("Throughput: 1 Kbps")
        tray.wait_row("Deactivate")
        assert tray.labelled("Active: ").visible
        want = [(f"corva-{c}", True, True, c == "c") for c in "abcdefghij"]
        wait_for("ten profile slots", lambda: [r.state() for r in tray.slots()] == want)
        assert [r.tooltip for r in tray.slots()] == [
            "Click to deactivate" if c == "c" else "Click to activate" for c in "abcdefghij"]
        wait_for("the active icon", lambda: str(tray.prop("IconName")) == "tray-active-dark")
        assert str(tray.prop("Title")) == "Corvanet"
        agent.stop()
        down_rows()
    finally:
        s.close()


def case_blink_and_theme():
    """While "Activating" the icon alternates with the unknown one; the portal swaps the set."""
    s = Session(PROGRAM)
    try:
        Agent(s, APITESTD, {"profiles": [profile("p1", "home", "Activating", active=True)]})
        host, tray, _ = start(s, "--portal", "1")
        tray.wait_row("Status: Activating...")
        dark = {"tray-active-dark", "tray-unknown-dark"}
        wait_for("a dark blinking icon", lambda: str(tray.prop("IconName")) in dark)
        tray.icon_changes(2, dark)
        host.stdin.write("scheme 0\n")
        host.stdin.flush()
        light = {"tray-active-light", "tray-unknown-light"}
        wait_for("a light icon", lambda: str(tray.prop("IconName")) in light)
        tray.icon_changes(2, light)
    finally:
        s.close()


def case_clicks():
    """A node, a profile slot, Deactivate and Quit reach the agent as their requests."""
    s = Session(PROGRAM)
    try:
        agent = Agent(s, APITESTD, {"profiles": [profile("p1", "home", "Up", active=True),
                                       profile("p2", "work")],
                          "nodeList": [node("n1", "alpha", True, True),
                                       node("n2", "beta", False, True)],
                          "totalBps": 0})
        _, tray, app = start(s)
        nodes = wait_for("the nodes submenu", lambda: (lambda r: r if r and r.visible and len(
            r.children) == 3 else None)(tray.labelled("Selected Node: ")))
        assert [c.state() for c in nodes.children] == [
            ("Selectable Nodes:", True, False, False), ("alpha", True, True, True),
            ("beta", True, True, False)], [c.state() for c in nodes.children]
        assert nodes.label == "Selected Node: alpha", nodes.label
        # Each item hands its clicks over on a task of its own, so the second click waits until
        # the first one's call is made.
        selections = []
        for row, serial in ((nodes.children[2], "n2"), (nodes.children[1], "n1")):
            tray.click(row)
            wait_for(f"the selection of {serial}", lambda: len(
                agent.recorded("ReplaceProfileNodeConnectivityTargets")) > len(selections))
            selections = agent.recorded("ReplaceProfileNodeConnectivityTargets")
        assert selections == [
            {"profileId": "p1", "serial": "n2", "selectedTargetIds": ["t-n2"]},
            {"profileId": "p1", "serial": "n1", "selectedTargetIds": []}], selections
        assert [json.loads(b) for b in agent.routed(
            "PUT", "/api/v1/profiles/p1/nodes/n2/connectivity-targets")] == [
                {"selectedTargetIds": ["t-n2"]}]

        work = tray.wait_row("work")
        assert not work.checked
        tray.click(work)
        wait_for("the activation", lambda: agent.recorded("ActivateProfile"))
        assert agent.recorded("ActivateProfile") == [{"profileId": "p2"}]
        assert len(agent.routed("POST", "/api/v1/profiles/p2/up")) == 1
        wait_for("work checked", lambda: tray.wait_row("work").checked)

        tray.click(tray.wait_row("Deactivate"))
        wait_for("the deactivation", lambda: agent.recorded("DeactivateProfile"))
        assert agent.recorded("DeactivateProfile") == [
            {"profileId": "p2", "PreserveResumeCandidate": False}]
        assert len(agent.routed("POST", "/api/v1/profiles/p2/down")) == 1
        tray.wait_row("Status: Inactive")
        wait_for("work unchecked", lambda: not tray.wait_row("work").checked)

        tray.click(tray.wait_row("Quit"))
        assert app.wait(LIMIT) == 0, app.returncode
        assert len(agent.routed("POST", "/api/v1/user/lifecycle/shutdown")) == 1
    finally:
        s.close()


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}

run_cases(CASES, sys.argv[3:])
