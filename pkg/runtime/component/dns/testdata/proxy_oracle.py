#!/usr/bin/python3
"""dnspython and a codec written from the proxy option's tables, as an independent side for the
proxy codec's tests.

  proxy_oracle.py generate        prints JSON [{"name", "kind", "wire", "fields"}]: queries and
                                  replies that dnspython packs with GenericOption(65001)
  proxy_oracle.py decode HEX...   prints JSON, one entry per message: the decoded 65001 payloads
                                  ({"selector": [...]} or {"trace": {...}}) and the other options
"""
import json
import os
import sys

import dns.edns
import dns.message

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "..", "..",
                                "tests", "support", "dns"))
import proxy_codec  # noqa: E402


def proxy_option(payload):
    return dns.edns.GenericOption(proxy_codec.OPTION_CODE, payload)


def generate():
    cases = []
    selectors = [("node", "node-a", "net-17", True), ("net", "office", "lan", False),
                 ("node", "x" * 200, "n" * 700, False)]
    for i, (t, ident, net, trace) in enumerate(selectors):
        q = dns.message.make_query("db.corp.example.", "A", use_edns=0, payload=1232,
                                   options=[dns.edns.GenericOption(10, b"\x01" * 8),
                                            proxy_option(proxy_codec.encode_selector(
                                                t, ident, net, trace))])
        cases.append({"name": "selector-%d" % i, "kind": "selector", "wire": q.to_wire().hex(),
                      "fields": [t, ident, net, trace]})
    traces = [("", [], True, False),
              ("upstream-failure", [["10.1.0.2:53", "timeout"], ["[fd00::1]:53", "servfail"]],
               True, False),
              ("", [["10.1.0.%d:53" % i, "answered"] for i in range(16)], False, True)]
    for i, (failure, attempts, complete, truncated) in enumerate(traces):
        q = dns.message.make_query("db.corp.example.", "A")
        r = dns.message.make_response(q)
        r.use_edns(0, 0, 1232, options=[proxy_option(proxy_codec.encode_trace(
            failure, attempts, complete, truncated))])
        cases.append({"name": "trace-%d" % i, "kind": "trace", "wire": r.to_wire().hex(),
                      "fields": {"failure": failure, "attempts": attempts, "complete": complete,
                                 "truncated": truncated}})
    print(json.dumps(cases))


def decode(hexes):
    out = []
    for h in hexes:
        m = dns.message.from_wire(bytes.fromhex(h))
        entry = {"other": [], "payload": m.payload}
        for o in m.options:
            if o.otype != proxy_codec.OPTION_CODE:
                entry["other"].append(int(o.otype))
                continue
            data = o.to_wire()
            if data[1] == 1:
                entry["selector"] = list(proxy_codec.decode_selector(data))
            else:
                entry["trace"] = proxy_codec.decode_trace(data)
        out.append(entry)
    print(json.dumps(out))


if __name__ == "__main__":
    if sys.argv[1:2] == ["generate"]:
        generate()
    elif sys.argv[1:2] == ["decode"]:
        decode(sys.argv[2:])
    else:
        sys.exit(__doc__)
