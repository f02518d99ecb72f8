#!/usr/bin/python3
"""Computes a security manifest request's canonical text and hash without the agent's code.

Reads the request (JSON) named on the command line and prints two lines: the hash (standard
base64 of the BLAKE2s-256 digest) and the canonical text. The canonical text is built with
json.dumps(sort_keys=True, separators=(",", ":")), which equals RFC 8785 for manifests whose
member names are ASCII and whose numbers are integers.
"""

import base64
import datetime
import hashlib
import ipaddress
import json
import re
import sys

ORIGIN_MANUAL = "manual"
TIME = re.compile(
    r"^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?(Z|([+-])(\d{2}):(\d{2}))$")


def origin(value):
    return value if value else ORIGIN_MANUAL


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def net_addrs(texts):
    """Masked, de-duplicated, IPv4 first, by address, then prefix length; None when invalid."""
    if not texts:
        return None
    seen, prefixes = set(), []
    for text in texts:
        text = text.strip()
        if not text:
            return None
        try:
            if "/" in text:
                prefix = ipaddress.ip_network(text, strict=False)
            else:
                address = ipaddress.ip_address(text)
                prefix = ipaddress.ip_network((address, address.max_prefixlen))
        except ValueError:
            return None
        if str(prefix) not in seen:
            seen.add(str(prefix))
            prefixes.append(prefix)
    prefixes.sort(key=lambda p: (p.version, int(p.network_address), p.prefixlen))
    return [str(p) for p in prefixes]


def network_addresses(network):
    entries = network.get("addresses") or []
    if not entries and network.get("address"):
        entries = [network["address"]]
    normalized = net_addrs(entries)
    if normalized is not None:
        return normalized
    kept = []
    for entry in entries:
        entry = entry.strip()
        if entry and entry not in kept:
            kept.append(entry)
    return kept


def utc_millis(text):
    m = TIME.match(text)
    if not m:
        raise ValueError("bad time " + text)
    year, month, day, hour, minute, second = (int(m.group(i)) for i in range(1, 7))
    micros = int(((m.group(7) or "") + "000000")[:6])
    offset = datetime.timedelta(0)
    if m.group(8) != "Z":
        sign = 1 if m.group(9) == "+" else -1
        offset = sign * datetime.timedelta(hours=int(m.group(10)), minutes=int(m.group(11)))
    local = datetime.datetime(year, month, day, hour, minute, second, micros,
                              tzinfo=datetime.timezone(offset))
    utc = local.astimezone(datetime.timezone.utc)
    return utc.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (utc.microsecond // 1000)


def services_obj(services):
    ordered = sorted(services or [], key=lambda s: (s["protocol"], s["port"], s.get("id") or ""))
    out = []
    for s in ordered:
        o = {"protocol": s["protocol"], "port": s["port"]}
        if s.get("id") is not None:
            o["id"] = s["id"]
        out.append(o)
    return out


def index(records, key):
    table = {}
    for record in records or []:
        table[record[key]] = record
    return table


def build(request):
    users = request.get("users") or []
    tables = {
        "user": index(users, "email"),
        "group": index(request.get("groups"), "id"),
        "node": index(request.get("nodes"), "id"),
        "tag": index(request.get("tags"), "id"),
        "net": index(request.get("networks"), "id"),
        "zone": index(request.get("zones"), "id"),
    }
    obj = {}

    def user_obj(u):
        o = {"email": u["email"], "origin": origin(u.get("origin"))}
        for key in ("passwordHash", "mobile", "role"):
            if u.get(key) is not None:
                o[key] = u[key]
        if u.get("inGroupIds"):
            o["inGroupIds"] = sorted(u["inGroupIds"])
        return o

    def collection_obj(c, ids_key):
        o = {"name": c["name"], "id": c["id"], "origin": origin(c.get("origin")),
             "include": c.get("include") or [], "exclude": c.get("exclude") or []}
        if c.get(ids_key):
            o[ids_key] = sorted(c[ids_key])
        return o

    def node_obj(n):
        o = {"name": n["name"], "address": n["address"], "id": n["id"],
             "origin": origin(n.get("origin")),
             "isIngress": bool(n.get("isIngress")), "isEgress": bool(n.get("isEgress")),
             "isRouter": bool(n.get("isRouter"))}
        if n.get("ownerEmail") is not None:
            o["owner"] = n["ownerEmail"]
        for key in ("withTagIds", "networkIds"):
            if n.get(key):
                o[key] = sorted(n[key])
        for key in ("platform", "os", "arch", "version"):
            if n.get(key) is not None:
                o[key] = n[key]
        return o

    def network_obj(n):
        addresses = network_addresses(n)
        o = {"name": n["name"], "id": n["id"], "addresses": addresses or None,
             "origin": origin(n.get("origin"))}
        if n.get("type") is not None:
            o["type"] = n["type"]
        for key in ("inZoneIds", "reachableViaIds"):
            if n.get(key):
                o[key] = sorted(n[key])
        for key in ("reachableViaInclude", "reachableViaExclude"):
            if n.get(key):
                o[key] = n[key]
        if n.get("services"):
            o["services"] = services_obj(n["services"])
        return o

    def entity_of(subject):
        record = tables[subject["type"]][subject["id"]]
        if subject["type"] == "user":
            return record["email"], record["email"]
        return record["id"], record["name"]

    def subject_obj(subject, with_id):
        entity_id, entity_name = entity_of(subject)
        o = {"type": subject["type"], "name": entity_name}
        if with_id:
            o["id"] = entity_id
        if subject.get("services"):
            o["services"] = services_obj(subject["services"])
        return o

    def policy_flags(p, o):
        if p.get("isBidirectional"):
            o["isBidirectional"] = True
        if p.get("isEnabled") is False:
            o["isEnabled"] = False
        for key in ("validFromDate", "validUntilDate"):
            if p.get(key) is not None:
                o[key] = utc_millis(p[key])
        return o

    def connectivity_class(p):
        c = p.get("connectivityClass")
        return c if c in ("permanent", "selectable") else "permanent"

    def source_network_mode(p):
        mode = p.get("sourceNetworkMode")
        return "reachable" if mode is None else mode

    def policy_obj(p):
        o = {"src": subject_obj(p["src"], True), "dst": subject_obj(p["dst"], True),
             "id": p["id"], "connectivityClass": connectivity_class(p),
             "origin": origin(p.get("origin"))}
        if p["src"]["type"] in ("net", "zone"):
            o["sourceNetworkMode"] = source_network_mode(p)
        return policy_flags(p, o)

    def policy_sort_key(p):
        legacy = policy_flags(p, {"src": subject_obj(p["src"], False),
                                  "dst": subject_obj(p["dst"], False)})
        return (canonical(legacy), source_network_mode(p), connectivity_class(p), p["id"])

    kinds = [
        ("users", users, lambda u: u["email"], user_obj),
        ("groups", request.get("groups"), lambda r: r["name"],
         lambda g: collection_obj(g, "inGroupIds")),
        ("nodes", request.get("nodes"), lambda r: r["name"], node_obj),
        ("tags", request.get("tags"), lambda r: r["name"],
         lambda t: collection_obj(t, "withTagIds")),
        ("networks", request.get("networks"), lambda r: r["name"], network_obj),
        ("zones", request.get("zones"), lambda r: r["name"],
         lambda z: collection_obj(z, "inZoneIds")),
    ]
    for key, records, sort_key, make in kinds:
        if records:
            obj[key] = [make(r) for r in sorted(records, key=sort_key)]
    policies = request.get("policies") or []
    if policies:
        obj["policies"] = [policy_obj(p) for p in sorted(policies, key=policy_sort_key)]
    return obj


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        request = json.load(f)
    text = canonical(build(request))
    digest = hashlib.blake2s(text.encode("utf-8"), digest_size=32).digest()
    print(base64.b64encode(digest).decode("ascii"))
    print(text)


if __name__ == "__main__":
    main()
