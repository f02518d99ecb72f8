#!/usr/bin/python3
"""dnspython as an independent reader and writer of DNS messages for the codec's tests.

  dns_oracle.py generate      prints {"good": [...], "bad": [...]} as JSON: messages written by
                              dnspython (hex "wire" and the to_text() of every record's rdata
                              by section) and malformed ones (hex "wire") with their names
  dns_oracle.py compare       reads [{"name", "want", "got"}, ...] (hex wires) from standard
                              input; prints one line per pair that dnspython does not read as
                              the same message (names compared with their case)
  dns_oracle.py seeds DIR     writes every generated message into DIR, one file each
"""
import json
import sys

import dns.edns
import dns.flags
import dns.message
import dns.name
import dns.rcode
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.rrset

SECTIONS = ("answer", "authority", "additional")


def rrset(name, ttl, rdtype, *texts, rdclass="IN"):
    return dns.rrset.from_text(name, ttl, rdclass, rdtype, *texts)


def generic(name, ttl, rdtype, data):
    rd = dns.rdata.from_wire(dns.rdataclass.IN, rdtype, data, 0, len(data))
    return dns.rrset.from_rdata(name, ttl, rd)


def good_messages():
    out = []

    q = dns.message.make_query("WwW.ExAmple.COM.", "A", use_edns=0, want_dnssec=True,
                               payload=1232,
                               options=[dns.edns.GenericOption(65001, b"\x01sel\x00"),
                                        dns.edns.GenericOption(10, bytes(range(8)))])
    q.id = 0x1234
    q.flags |= dns.flags.CD
    out.append(("query with options 65001 and 10, mixed case, DO and CD", q))

    r = dns.message.make_response(q)
    r.flags |= dns.flags.AA | dns.flags.RA
    r.answer.append(rrset("WwW.ExAmple.COM.", 300, "CNAME", "Edge.ExAmple.COM."))
    r.answer.append(rrset("Edge.ExAmple.COM.", 60, "A", "192.0.2.1", "192.0.2.2"))
    r.answer.append(rrset("Edge.ExAmple.COM.", 60, "AAAA", "2001:db8::1", "::ffff:1.2.3.4"))
    r.authority.append(rrset("ExAmple.COM.", 3600, "NS", "ns1.ExAmple.COM.", "NS2.other.NET."))
    r.authority.append(rrset("ExAmple.COM.", 3600, "SOA",
                             "ns1.ExAmple.COM. hostmaster.example.com. 2024010101 7200 900 "
                             "1209600 86400"))
    r.additional.append(rrset("ns1.ExAmple.COM.", 3600, "A", "198.51.100.53"))
    out.append(("response with all sections and compression", r))

    r2 = dns.message.make_response(q)
    r2.answer.append(rrset("Mail.example.", 10, "MX", "10 mx1.Mail.example.", "20 ."))
    r2.answer.append(rrset("txt.example.", 10, "TXT", '"a\\"b" "\\255x" "" "semi;colon"'))
    r2.answer.append(rrset("_sip._tcp.example.", 10, "SRV", "1 2 5060 sip.example."))
    r2.answer.append(rrset("1.2.0.192.in-addr.arpa.", 10, "PTR", "Host.example."))
    r2.answer.append(rrset("svc.example.", 10, "SVCB",
                           "1 svc1.example. alpn=h2,h3 port=8443 ipv4hint=192.0.2.7 "
                           "key65000=ab\\001"))
    r2.answer.append(rrset("example.", 10, "HTTPS",
                           "1 . mandatory=alpn,port alpn=h3 no-default-alpn port=443 "
                           "ech=AAAA ipv6hint=2001:db8::7,::1"))
    r2.answer.append(rrset("alias.example.", 10, "HTTPS", "0 target.example."))
    r2.answer.append(generic("priv.example.", 10, 65280, bytes(range(40))))
    r2.answer.append(generic("empty.example.", 10, 65281, b""))
    r2.additional.append(rrset("odd\\.label\\032x.example.", 10, "TXT", '"x"'))
    r2.use_edns(0, 0, 4096, options=[dns.edns.GenericOption(65001, b"trace"),
                                     dns.edns.GenericOption(65002, b"")])
    r2.set_rcode(dns.rcode.BADVERS)
    out.append(("response with typed and unknown rdata and an extended rcode", r2))

    long_name = ".".join(["a" * 63, "B" * 63, "c" * 63, "d" * 61]) + "."
    q2 = dns.message.make_query(long_name, "TXT")
    q2.id = 7
    out.append(("query for a 255-byte name without EDNS", q2))

    u = dns.message.Message(id=0xfffe)
    u.set_opcode(dns.opcode.UPDATE)
    out.append(("update without questions", u))
    return out


def hexs(wire):
    return wire.hex()


def header(qd=1, an=0, ns=0, ar=0, flags=0x0100, id_=0xabcd):
    return (id_.to_bytes(2, "big") + flags.to_bytes(2, "big") + qd.to_bytes(2, "big") +
            an.to_bytes(2, "big") + ns.to_bytes(2, "big") + ar.to_bytes(2, "big"))


QTAIL = b"\x00\x01\x00\x01"
NAME = b"\x03www\x07example\x00"
OPT = b"\x00\x00\x29\x04\xd0\x00\x00\x00\x00\x00\x00"


def bad_messages():
    a_rec = b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\xc0\x00\x02\x01"
    return [
        ("pointer loop", header() + b"\xc0\x0c" + QTAIL),
        ("forward pointer", header() + b"\xc0\x12" + QTAIL + NAME),
        ("label of 64 bytes", header() + b"\x40" + b"a" * 64 + b"\x00" + QTAIL),
        ("label type 0x80", header() + b"\x80\x01a\x00" + QTAIL),
        ("256-byte name", header() + (b"\x3f" + b"a" * 63) * 4 + b"\x00" + QTAIL),
        ("rdata overrun", header(an=1) + NAME + QTAIL +
         b"\xc0\x0c\x00\x05\x00\x01\x00\x00\x00\x3c\x00\x03\x03abc\x00"),
        ("rdata past the end", header(an=1) + NAME + QTAIL +
         b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x08\xc0\x00\x02\x01"),
        ("counts past the end", header(qd=1, an=4000) + NAME + QTAIL + a_rec),
        ("two OPT records", header(ar=2) + NAME + QTAIL + OPT + OPT),
        ("OPT in the answer", header(an=1) + NAME + QTAIL + OPT),
        ("trailing bytes", header() + NAME + QTAIL + b"\x00"),
        ("short header", b"\xab\xcd\x01"),
    ]


def rdata_texts(msg):
    texts = {}
    for section in SECTIONS:
        texts[section] = [rd.to_text() for rrs in getattr(msg, section) for rd in rrs]
    return texts


def generate():
    good = []
    for n, m in good_messages():
        # dnspython shuffles rdata and compresses ignoring case: take the texts of what it wrote.
        wire = m.to_wire()
        good.append({"name": n, "wire": hexs(wire), "texts": rdata_texts(dns.message.from_wire(wire))})
    bad = [{"name": n, "wire": hexs(w)} for n, w in bad_messages()]
    print(json.dumps({"good": good, "bad": bad}))


def exact_names(msg):
    return [rrs.name.to_text() for section in ("question",) + SECTIONS
            for rrs in getattr(msg, section)]


def difference(want, got):
    if want != got:
        return "not equal"
    if exact_names(want) != exact_names(got):
        return "names %s != %s" % (exact_names(want), exact_names(got))
    edns = lambda m: (m.edns, m.ednsflags, m.payload, m.rcode(),
                      [(o.otype, o.to_wire()) for o in m.options])
    if edns(want) != edns(got):
        return "EDNS %s != %s" % (edns(want), edns(got))
    return ""


def compare():
    for pair in json.load(sys.stdin):
        want = dns.message.from_wire(bytes.fromhex(pair["want"]))
        try:
            got = dns.message.from_wire(bytes.fromhex(pair["got"]))
        except Exception as e:  # noqa: BLE001 - the failure is the result
            print("%s: dnspython refuses the repacked message: %s" % (pair["name"], e))
            continue
        diff = difference(want, got)
        if diff:
            print("%s: %s" % (pair["name"], diff))


def seeds(folder):
    import os
    for i, (_, m) in enumerate(good_messages()):
        with open(os.path.join(folder, "good_%d" % i), "wb") as f:
            f.write(m.to_wire())
    for i, (_, w) in enumerate(bad_messages()):
        with open(os.path.join(folder, "bad_%d" % i), "wb") as f:
            f.write(w)


if __name__ == "__main__":
    if sys.argv[1] == "seeds":
        seeds(sys.argv[2])
    else:
        {"generate": generate, "compare": compare}[sys.argv[1]]()
