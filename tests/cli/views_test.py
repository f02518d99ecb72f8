#!/usr/bin/python3
"""The diagnostic views of `corva` as their own process against apitestd, each case's records
from fixtures/views/<fixture>.json, compared with golden/views/<case>; then colours on a pty,
orders against Python's ipaddress, completion and watch rows in tmux.

usage: views_test.py CORVA APITESTD [--update] [CASE...]
"""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cli_test  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "fixtures", "views")
GOLDEN = os.path.join(HERE, "golden", "views")

# name: (fixture, arguments)
CASES = {
    "routes_all": ("routes", ["routes"]),
    "routes_include": ("routes", ["routes", "include"]),
    "routes_exclude_only_included": ("routes_included_only", ["routes", "exclude"]),
    "routes_last_error_empty": ("routes_last_error", ["routes"]),
    "routes_upper_all": ("routes", ["routes", "ALL"]),
    "routes_two_words": ("routes", ["routes", "include", "exclude"]),
    "security_policies": ("security", ["security", "policies"]),
    "security_routes": ("security", ["sec", "routes"]),
    "security_unknown_only": ("security_unknown_only", ["security", "routes"]),
    "reachability": ("reachability", ["reachability"]),
    "reachability_all": ("reachability", ["reachability", "--all"]),
    "reachability_hint": ("reachability_blocked", ["reachability"]),
    "conntrack_flows": ("conntrack", ["conntrack", "flows"]),
    "firewall_rules": ("conntrack", ["fw", "rules"]),
    "firewall_rules_error_column": ("firewall_errors", ["firewall", "rules"]),
    "nat_rules": ("conntrack", ["nat", "rules"]),
    "nat_rules_none": ("nat_empty", ["nat", "rules"]),
    "nat_rules_inbound_only": ("nat_inbound", ["nat", "rules"]),
    "dns_status_empty": ("dns_empty", ["dns", "status"]),
    "dns_status": ("dns", ["dns", "status"]),
    "dns_status_verbose": ("dns", ["dns", "status", "--verbose"]),
    "dns_trace_relay": ("dns_trace_relay", ["dns", "trace", "printer.lan", "--type", "AAAA",
                                            "--source", "net:LAN1"]),
    "dns_trace_local": ("dns_trace_local", ["dns", "trace", "gw-1.corva"]),
    "dns_trace_miss": ("dns_trace_miss", ["dns", "trace", "x", "--source-address", " 10.0.0.5 "]),
    "dns_trace_servfail": ("dns_trace_servfail", ["dns", "trace", "down.example", "--no-cache"]),
    "dns_trace_source_bare": ("dns", ["dns", "trace", "x", "--source", "lan1"]),
    "dns_trace_source_empty_name": ("dns", ["dns", "trace", "x", "--source", "net:"]),
    "dns_trace_source_ambiguous": ("dns", ["dns", "trace", "x", "--source", "net:lan2"]),
    "dns_trace_source_unknown": ("dns", ["dns", "trace", "x", "--source", "net:lan9"]),
    "dns_trace_source_and_address": ("dns", ["dns", "trace", "x", "--source", "net:lan1",
                                             "--source-address", "10.0.0.5"]),
    "dns_resolver_list": ("dns", ["dns", "resolver", "list"]),
    "dns_resolver_show_by_source": ("dns", ["dns", "resolver", "show", "7"]),
    "dns_resolver_show_display_name": ("dns", ["dns", "resolver", "show", "NET:LAN1"]),
    "dns_resolver_show_unknown": ("dns", ["dns", "resolver", "show", "net:nowhere"]),
    "dns_resolver_records_filter": ("dns", ["dns", "resolver", "records", "5", "--filter",
                                            "AAAA"]),
    "dns_resolver_cache": ("dns", ["dns", "resolver", "cache", "net:lan1"]),
    "dns_resolver_adaptive_cache": ("dns", ["dns", "resolver", "adaptive-cache", "5"]),
    "dns_resolver_adaptive_codes": ("dns_adaptive", ["dns", "resolver", "adaptive-cache", "1"]),
    "dns_resolver_adaptive_no_codes": ("dns_adaptive_no_codes",
                                       ["dns", "resolver", "adaptive-cache", "1"]),
    "dns_resolver_cache_clear": ("dns", ["dns", "resolver", "cache", "clear", "net:4f2a"]),
    "dns_resolver_adaptive_clear": ("dns", ["dns", "resolver", "adaptive-cache", "clear", "5"]),
    "dns_cache_clear": ("dns", ["dns", "cache", "clear"]),
    "device_list_page": ("device", ["device", "list", "--limit", "20"]),
    "device_list_last_page": ("device", ["device", "list", "--offset=40", "--limit", "20"]),
    "device_list_no_networks": ("device_no_networks", ["device", "list"]),
    "device_list_unlabelled": ("device_unlabelled", ["device", "list"]),
    "device_offset_negative": ("device", ["device", "list", "--offset", "-1", "--limit", "0"]),
    "device_offset_negative_equals": ("device", ["device", "query", "gw", "Lab", "--offset=-1"]),
    "device_limit_zero": ("device", ["device", "list", "--limit", "0"]),
    "device_limit_201": ("device", ["device", "list", "--limit", "201"]),
    "device_query": ("device", ["device", "query", "n000", " lab", "--limit", "200"]),
    "device_query_name_other_case": ("device", ["device", "query", "N000", "y"]),
    "device_query_name_differs_in_case": ("device", ["device", "query", "GW ", "lab"]),
    "device_query_serial_over_name": ("device", ["device", "query", "n000", "Y"]),
    "device_query_ambiguous_target": ("device", ["device", "query", "n000", "office"]),
    "device_query_unknown_target_blank_node": ("device", ["device", "query", "n003", "nope"]),
    "device_query_unknown_node": ("device", ["device", "query", "nowhere", "x"]),
    "device_query_one_arg": ("device", ["device", "query", "gw"]),
}


def load_fixture(name):
    with open(os.path.join(FIXTURES, name + ".json")) as f:
        fixture = json.load(f)
    fixture.setdefault("profiles", [cli_test.HOME])
    return fixture


def bad_bytes(data):
    """Bytes below 0x20 but line feed, DEL, C1 controls (as characters) and escapes."""
    text = data.decode("utf-8", errors="replace")
    return [c for c in text if (ord(c) < 0x20 and c != "\n") or 0x7F <= ord(c) <= 0x9F]


# (fixture, arguments, [(word, colour code)]) on a pseudo-terminal.
COLOURS = [
    ("security", ["security", "policies"], [("Active", 32), ("Inactive", 37)]),
    ("security", ["security", "routes"],
     [("Active", 32), ("Permanent", 32), ("Available", 34), ("Blocked", 33),
      ("Unavailable", 33), ("Inactive", 37), ("Unverified", 31)]),
    ("device", ["device", "list", "--limit", "5"],
     [("Online", 32), ("Offline", 37), ("ready/full (stale)", 33), ("ready/full", 32),
      ("running/partial", 34)]),
    ("device_unlabelled", ["device", "list"], [("pending/rotating", 34)]),
    ("conntrack", ["conntrack", "flows"],
     [("Established", 32), ("SYN Sent", 33), ("Closed", 37), ("FIN Wait", 33)]),
    ("firewall_errors", ["firewall", "rules"], [('invalid source "bogus"', 31)]),
    ("conntrack", ["nat", "rules"], [("Supported", 32), ("nft: busy", 31)]),
    ("nat_empty", ["nat", "rules"], [("Unsupported", 37)]),
    ("routes", ["routes"], [("Active", 32), ("Inactive (masked)", 37)]),
    ("dns", ["dns", "status", "--verbose"],
     [("Available", 32), ("Ready", 32), ("Refreshing", 36), ("No views", 33),
      ("Running", 32), ("Deferred", 33), ("(this node)", 36), ("any", 37), ("connecting", 33),
      ("bind: in use ]0;x", 31)]),
]


def check_colours(corva, apitestd):
    failures = []
    for fixture, args, words in COLOURS:
        agent = cli_test.Agent(apitestd, load_fixture(fixture))
        try:
            out = cli_test.run_on_pty(corva, ["--socket", agent.socket] + args, {})
        finally:
            agent.stop()
        for word, code in words:
            if b"\x1b[%dm%s\x1b[0m" % (code, word.encode()) not in out:
                failures.append(f"pty {' '.join(args)}: {word} not in colour {code}")
    return failures


def check_clean(name, got):
    """No escape byte and no control characters reach a file."""
    stdout = got.split("--- stdout\n", 1)[1].split("--- stderr\n", 1)[0]
    bad = bad_bytes(stdout.encode("utf-8", errors="surrogateescape"))
    return [f"{name}: control characters {bad!r} in the output"] if bad else []


def table_column(text, index):
    cells = []
    for line in text.splitlines():
        if line.startswith("│"):
            cells.append(line.split("│")[index + 1].strip())
    return cells[1:]  # without the header


def route_key(text):
    import ipaddress
    try:
        net = ipaddress.ip_network(text, strict=False)
        return (0, net.version, int(net.network_address), net.prefixlen, text.encode())
    except ValueError:
        return (1, 0, 0, 0, text.encode())


def reachability_key(text):
    import ipaddress
    try:
        addr = ipaddress.ip_interface(text) if "/" in text else ipaddress.ip_address(text)
        ip = addr.ip if "/" in text else addr
        bits = addr.network.prefixlen if "/" in text else ip.max_prefixlen
        return (0, ip.version, int(ip), bits, text.encode())
    except ValueError:
        return (1, 0, 0, 0, text.encode())


def random_destinations(rng, n):
    texts = []
    for _ in range(n):
        kind = rng.randrange(4)
        if kind == 0:
            texts.append("%d.%d.%d.%d/%d" % (rng.randrange(8, 12), rng.randrange(3), 0,
                                             rng.randrange(2), rng.randrange(33)))
        elif kind == 1:
            texts.append("fd00:%x::%x/%d" % (rng.randrange(3), rng.randrange(2),
                                             rng.randrange(129)))
        elif kind == 2:
            texts.append("%d.%d.0.%d" % (rng.randrange(8, 12), rng.randrange(3), rng.randrange(3)))
        else:
            texts.append(rng.choice(["5", "12", "lab-host", "Z", "zz", "10", "a"]))
    return texts


def check_orders(corva, apitestd):
    """2,000 random rows in the order Python's ipaddress gives them."""
    import random
    rng = random.Random(35)
    failures = []
    routes = [t for t in random_destinations(rng, 2000) if "/" in t or not t[0].isdigit() or
              "." not in t]
    fixture = {"profiles": [cli_test.HOME], "diagnostics": {"routes": {
        "included": [{"destination": t, "interfaceName": "i"} for t in routes], "excluded": []}}}
    got = cli_test.run_case(corva, apitestd, fixture, ["routes", "include"], None)
    if table_column(got, 0) != sorted(routes, key=route_key):
        failures.append("routes: rows not in the order of the ipaddress oracle")
    prefixes = random_destinations(rng, 2000)
    fixture = {"profiles": [cli_test.HOME], "diagnostics": {"securityRoutes": {"routes": [
        {"id": "r", "direction": "outbound", "destination": "node:n", "status": "active",
         "destinationPrefixes": prefixes}]}}}
    got = cli_test.run_case(corva, apitestd, fixture, ["reachability"], None)
    want = []
    for t in sorted(prefixes, key=reachability_key):
        if not want or want[-1] != t:
            want.append(t)
    if table_column(got, 1) != want:
        failures.append("reachability: rows not in the order of the ipaddress oracle")
    return failures


def check_query_types(corva, apitestd):
    """Every type number as dnspython writes it, where both have a mnemonic."""
    import dns.rdatatype
    shown = {}
    for start in range(0, 65536, 8192):
        entries = [{"queryKey": "t%d.|%d|1" % (n, n), "expiresAt": "0001-01-01T00:00:00Z"}
                   for n in range(start, start + 8192)]
        fixture = {"profiles": [cli_test.HOME], "diagnostics": {"dns": {"resolvers": {
            "resolvers": [{"id": 1, "source": "any", "upstreamCount": 0, "upstreams": [],
                           "cachedQueries": entries}]}}}}
        got = cli_test.run_case(corva, apitestd, fixture, ["dns", "resolver", "cache", "1"], None)
        shown.update(zip(table_column(got, 0), table_column(got, 2)))
    failures = []
    for n in range(65536):
        ours = shown.get("t%d." % n)
        theirs = dns.rdatatype.to_text(n)
        if ours is None:
            failures.append(f"type {n}: no row")
        elif theirs.startswith("TYPE") and ours != str(n) and ours.isdigit():
            failures.append(f"type {n}: {ours}")
        elif not theirs.startswith("TYPE") and not ours.isdigit() and ours != theirs:
            failures.append(f"type {n}: {ours}, dnspython {theirs}")
        elif ours.isdigit() and ours != str(n):
            failures.append(f"type {n}: shown as {ours}")
    for n, name in [(1, "A"), (2, "NS"), (5, "CNAME"), (12, "PTR"), (28, "AAAA"), (33, "SRV"),
                    (65, "HTTPS")]:
        if shown.get("t%d." % n) != name:
            failures.append(f"type {n}: not {name}")
    return failures[:20]


def check_completion(corva, apitestd):
    failures = []
    folder = os.path.dirname(corva)
    env = cli_test.environment({"PATH": folder + ":" + os.environ.get("PATH", "/usr/bin:/bin")})
    fixture = load_fixture("device")
    fixture["diagnostics"] = load_fixture("dns")["diagnostics"]
    agent = cli_test.Agent(apitestd, fixture)

    def complete(*words):
        return subprocess.run([corva, "__complete", "--socket", agent.socket] + list(words),
                              capture_output=True, text=True, env=env, timeout=30).stdout

    try:
        rows = [
            (("device", "query", ""), "n000\tgw\nn001\tGW\nn002\tn000\nn003\n:4\n"),
            (("device", "query", "n000", "l"), "Lab\tt-lab\n:4\n"),
            (("device", "query", "n000", "o"), "Office LAN\tt-office\n:4\n"),
            (("device", "query", "a", "b", ""), ":4\n"),
            (("dns", "resolver", "show", "n"), "net:4f2a\t5\nnet:lan1\t5\n:4\n"),
            (("dns", "resolver", "records", "7"), "7\t3\n:4\n"),
            (("dns", "trace", "x", "--source", "net:l"),
             "net:lan1\tsource Network\nnet:lan2\tsource Network; routes not currently "
             "operational\nnet:LAN2\tsource Network\n:4\n"),
        ]
        for words, want in rows:
            got = complete(*words)
            if got != want:
                failures.append(f"completion {words}: {got!r}, want {want!r}")
        targets = complete("device", "query", "n000", "")
        for value in ["t-office\t", "t-lab\t", "Lab\tt-lab", "Office LAN\tt-office"]:
            if value not in targets:
                failures.append(f"completion of n000 targets lacks {value!r}: {targets!r}")
        for absent in ["t-cam", "Office\t"]:
            if any(line.startswith(absent) for line in targets.splitlines()):
                failures.append(f"completion of n000 targets offers {absent!r}: {targets!r}")
        bash = ('source <(corva completion bash); COMP_WORDS=(corva --socket %s device query n0); '
                'COMP_CWORD=5; _corva_complete; printf "%%s\\n" "${COMPREPLY[@]}"' % agent.socket)
        got = subprocess.run(["bash", "-c", bash], capture_output=True, text=True, env=env,
                             timeout=30).stdout
        if got != "n000\nn001\nn002\nn003\n":
            failures.append(f"bash completion of device query n0: {got!r}")
        if os.path.exists("/usr/bin/fish"):
            fish = ("corva completion fish | source; complete -C 'corva --socket %s dns trace x "
                    "--source net:lan1'" % agent.socket)
            got = subprocess.run(["fish", "-c", fish], capture_output=True, text=True, env=env,
                                 timeout=30).stdout
            if got != "net:lan1\tsource Network\n":
                failures.append(f"fish completion of --source net:lan1: {got!r}")
    finally:
        agent.stop()
    for words in [("device", "query", ""), ("dns", "resolver", "show", ""),
                  ("dns", "trace", "x", "--source", "")]:
        stopped = subprocess.run([corva, "__complete", "--socket", "unix:///nonexistent/x.sock"] +
                                 list(words), capture_output=True, text=True, env=env, timeout=30)
        if stopped.stdout != ":1\n":
            failures.append(f"completion {words} with the agent stopped: {stopped.stdout!r}")
    return failures


def check_tmux(corva, apitestd):
    """`conntrack flows --watch` counts down, one flows call per redraw, and C-c restores the
    main screen; `device query --watch` ends with the error of its failing call."""
    import datetime
    failures = []
    if not os.path.exists("/usr/bin/tmux"):
        return ["tmux is not installed (scripts/setup.sh)"]
    expires = (datetime.datetime.now(datetime.timezone.utc) +
               datetime.timedelta(seconds=120)).strftime("%Y-%m-%dT%H:%M:%SZ")
    fixture = load_fixture("conntrack")
    fixture["diagnostics"]["conntrackFlows"]["flows"] = [
        {"kind": "udp", "source": "10.0.0.1", "destination": "10.0.0.2", "sourcePort": 5000,
         "destPort": 53, "expiresAt": expires, "traffic": {}}]
    agent = cli_test.Agent(apitestd, fixture)
    status_file = os.path.join(agent.dir.name, "status")
    command = (f"trap true INT; {corva} --socket {agent.socket} conntrack flows --watch; "
               f"echo \"status=$?\" > {status_file}; sleep 30")

    def expiry_seconds():
        import re
        match = re.search(r"│ (?:(\d+)m)?(\d+)s +│\s*$", tmux("capture-pane", "-p", "-t", "w"),
                          re.M)
        return None if not match else int(match.group(1) or 0) * 60 + int(match.group(2))

    tmux = cli_test.tmux
    try:
        tmux("new-session", "-d", "-x", "160", "-y", "40", "-s", "w", "env", "TERM=xterm",
             "bash", "-c", command)
        tmux("set-option", "-t", "w", "remain-on-exit", "on")
        cli_test.wait_for(lambda: expiry_seconds() is not None, "no flows table", failures)
        first = expiry_seconds()
        cli_test.wait_for(lambda: (expiry_seconds() or 10**6) < (first or 0),
                          "Expires does not count down", failures)
        tmux("send-keys", "-t", "w", "C-c")
        cli_test.wait_for(lambda: os.path.exists(status_file), "the watch did not end on C-c",
                          failures)
        calls = agent.call_names()
        if calls[:1] != ["GetUsedProfile"] or set(calls[1:]) != {"GetProfileConntrackFlows"} or \
                len(calls) < 3:
            failures.append(f"tmux: calls of the flows watch {calls!r}")
        if tmux("display", "-p", "-t", "w", "#{alternate_on}").strip() != "0":
            failures.append("tmux: the alternate screen is still on after the flows watch")
    finally:
        tmux("kill-server")
        agent.stop()

    fixture = load_fixture("device")
    fixture["failures"] = {"GetProfileTargetInventoryDevices": "profile_not_up"}
    fixture["failuresAfter"] = {"GetProfileTargetInventoryDevices": 2}
    agent = cli_test.Agent(apitestd, fixture)
    log = os.path.join(agent.dir.name, "typescript")
    go = os.path.join(agent.dir.name, "go")
    status_file = os.path.join(agent.dir.name, "status")
    # The pane's bytes are recorded from the start: corva waits for the recorder.
    command = (f"while [ ! -e {go} ]; do sleep 0.05; done; "
               f"{corva} --socket {agent.socket} device query n000 lab --watch; "
               f"echo \"status=$?\" > {status_file}; sleep 30")
    try:
        tmux("new-session", "-d", "-x", "160", "-y", "40", "-s", "w", "env", "TERM=xterm",
             "bash", "-c", command)
        tmux("pipe-pane", "-t", "w", "-o", f"cat >> {log}")
        open(go, "w").close()
        cli_test.wait_for(lambda: os.path.exists(status_file), "the failing watch did not end",
                          failures)
        if os.path.exists(status_file):
            with open(status_file) as f:
                if f.read().strip() != "status=1":
                    failures.append("tmux: the failing device watch did not end with status 1")
            with open(log, "rb") as f:
                data = f.read()
            leave = data.rfind(b"\x1b[?25h\x1b[?1049l")
            error = data.find(b"Error: ", max(leave, 0))
            if leave < 0 or error < 0:
                failures.append(f"tmux: no error after the leave sequence: {data[-300:]!r}")
        if agent.call_names().count("GetProfileTargetInventoryDevices") != 3:
            failures.append(f"tmux: device watch calls {agent.call_names()!r}")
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
        fixture, args = CASES[name]
        got = cli_test.run_case(corva, apitestd, load_fixture(fixture), args, None)
        failures += cli_test.compare_golden(os.path.join(GOLDEN, name), name, got, update)
        if not update:
            failures += check_clean(name, got)
    if not update and len(sys.argv) <= 3:
        for check in (check_colours, check_orders, check_query_types, check_completion,
                      check_tmux):
            failures += check(corva, apitestd)
    for failure in failures:
        print("FAIL", failure)
    print(f"{len(names) - len(failures)} of {len(names)} cases as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
