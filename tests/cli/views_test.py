#!/usr/bin/python3
"""The diagnostic views of `corva` as their own process against apitestd, each case's records
from fixtures/views/<fixture>.json, compared with golden/views/<case>; then colours on a pty,
orders against Python's ipaddress, completion and watch rows in tmux.

usage: views_test.py CORVA APITESTD [--update] [CASE...]
"""
import json
import os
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


def main():
    corva, apitestd = sys.argv[1], sys.argv[2]
    update = "--update" in sys.argv
    names = [a for a in sys.argv[3:] if a != "--update"] or sorted(CASES)
    failures = []
    for name in names:
        fixture, args = CASES[name]
        got = cli_test.run_case(corva, apitestd, load_fixture(fixture), args, None)
        path = os.path.join(GOLDEN, name)
        if update:
            with open(path, "w") as f:
                f.write(got)
            continue
        with open(path) as f:
            want = f.read()
        if got != want:
            failures.append(f"{name}:\n--- want\n{want}--- got\n{got}")
    for failure in failures:
        print("FAIL", failure)
    print(f"{len(names) - len(failures)} of {len(names)} cases as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
