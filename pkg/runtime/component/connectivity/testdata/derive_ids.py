#!/usr/bin/python3
"""Derives the target and route ids of expectation files from the identity fields written there.

Usage: derive_ids.py FILE.want.json...  Each file is rewritten in place: every target id from its
destination, every route id (and the route's target id) from the route's identity fields, the
route ids of local networks and blocking lists renamed to match, and the lists re-sorted by id.
An id is the first 12 bytes of the BLAKE2s-256 digest of the identity record as RFC 8785 JSON,
in unpadded base64url.
"""
import base64
import hashlib
import ipaddress
import json
import sys


def derive(identity):
    # Identity records hold only ASCII texts, lists and objects: sorted keys and no blanks are
    # their canonical form.
    text = json.dumps(identity, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    digest = hashlib.blake2s(text.encode("utf-8"), digest_size=32).digest()
    return base64.urlsafe_b64encode(digest[:12]).rstrip(b"=").decode("ascii")


def subject(ref):
    return {"type": ref["Type"].strip().lower(), "id": ref["ID"].strip()}


def target_id(dst):
    return derive({"schema": "cv.connectivity.target.v2", "dst": subject(dst)})


def prefixes(texts):
    nets = {ipaddress.ip_network(t, strict=False) for t in texts}
    ordered = sorted(nets, key=lambda n: (n.version, int(n.network_address), n.prefixlen))
    return [str(n) for n in ordered]


def route_id(route):
    src = prefixes(route["SrcPrefixes"])
    dst = prefixes(route["DstPrefixes"])
    identity = {
        "schema": "cv.connectivity.route.v1",
        "srcNodeId": route["SrcNodeID"].strip(),
        "dstNodeId": route["DstNodeID"].strip(),
        "src": subject(route["Src"]),
        "dst": subject(route["Dst"]),
        "srcPrefixes": src,
        "dstPrefixes": dst,
        "packetSrcPrefixes": prefixes(route["PacketSrcPrefixes"]) or src,
        "packetDstPrefixes": prefixes(route["PacketDstPrefixes"]) or dst,
        "trafficSelector": route["TrafficSelector"],
    }
    mode = route["SourceNetworkMode"].strip().lower()
    if mode:
        identity["sourceNetworkMode"] = mode
    return derive(identity)


def rewrite(policy):
    renamed = {}
    for route in policy["Routes"]:
        new_id = route_id(route)
        renamed[route["ID"]] = new_id
        route["ID"] = new_id
        route["TargetID"] = target_id(route["Dst"])
    for route in policy["Routes"]:
        route["BlockedBy"] = sorted(renamed.get(i, i) for i in route["BlockedBy"])
    policy["Routes"].sort(key=lambda r: r["ID"])
    for target in policy["Targets"]:
        target["ID"] = target_id(target["Dst"])
    policy["Targets"].sort(key=lambda t: t["ID"])
    for network in policy["LocalNetworks"]:
        network["RouteIDs"] = sorted(renamed.get(i, i) for i in network["RouteIDs"])


for path in sys.argv[1:]:
    with open(path) as f:
        policy = json.load(f)
    rewrite(policy)
    with open(path, "w") as f:
        json.dump(policy, f, indent=2, ensure_ascii=False)
        f.write("\n")
