#!/usr/bin/python3
"""Sends one relay request, as a requesting node does, and prints what came back.

  relay_client.py --server ADDR NAME TYPE --source-type node --source-id ID --network NET [--trace]

The query carries the selector (EDNS0 option 65001, proxy_codec.py) over UDP to ADDR port 53.
Prints "rcode=RCODE", then one line per answer record, then "trace=JSON" when the reply carries
a relay trace; "timeout" when nothing came within 5 s.
"""
import argparse
import json
import os
import sys

import dns.edns
import dns.exception
import dns.message
import dns.query
import dns.rcode

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import proxy_codec  # noqa: E402


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--server", required=True)
    p.add_argument("--source-type", required=True)
    p.add_argument("--source-id", required=True)
    p.add_argument("--network", required=True)
    p.add_argument("--trace", action="store_true")
    p.add_argument("name")
    p.add_argument("type")
    args = p.parse_args()
    selector = proxy_codec.encode_selector(args.source_type, args.source_id, args.network,
                                           args.trace)
    option = dns.edns.GenericOption(proxy_codec.OPTION_CODE, selector)
    query = dns.message.make_query(args.name, args.type, use_edns=0, payload=1232,
                                   options=[option])
    try:
        reply = dns.query.udp(query, args.server, port=53, timeout=5)
    except dns.exception.Timeout:
        print("timeout")
        return
    print("rcode=" + dns.rcode.to_text(reply.rcode()))
    for rrset in reply.answer:
        for line in rrset.to_text().splitlines():
            print(line)
    for o in reply.options:
        if o.otype == proxy_codec.OPTION_CODE:
            print("trace=" + json.dumps(proxy_codec.decode_trace(o.data)))


if __name__ == "__main__":
    main()
