#!/usr/bin/python3
"""A scriptable DNS server for lab tests (dnspython), over UDP and TCP on one address.

  dns_server.py --listen ADDR:PORT --script FILE

FILE is JSON: {"names": {NAME: BEHAVIOUR, ...}, "default": BEHAVIOUR}. NAME is matched in lower
case with a final dot; a name without an entry gets "default" (NXDOMAIN when absent).
BEHAVIOUR, every key optional:
  "records":  ["NAME TTL IN TYPE DATA", ...]   answers, any type, forged or not; the question's
                                               type is not checked, so scripts decide; NAME "@"
                                               stands for the name asked
  "rcode":    "NOERROR" | "NXDOMAIN" | "SERVFAIL" | "REFUSED" | ...
  "tc":       true       over UDP: answer header and question only, with the TC flag
  "silent":   true       never answer
  "first":    "wrong-id" | "wrong-question"    over UDP: send that datagram before the answer
  "pad":      N          add N bytes of TXT data to the answer section (large answers)
  "forge":    "ADDR"     answer the question with ADDR whatever the truth: an A record for A
                         (and any other type), an IPv4-mapped AAAA for AAAA, an ipv4hint for
                         HTTPS and SVCB; TTL 60
Prints "dns server listening on ADDR:PORT" when ready, then one line per query:
  "query udp|tcp NAME TYPE id=ID".
"""
import argparse
import json
import socket
import socketserver
import struct
import sys
import threading

import dns.flags
import dns.message
import dns.name
import dns.rcode
import dns.rdatatype
import dns.rrset

LOG = threading.Lock()


def log(line):
    with LOG:
        print(line, flush=True)


class Script:
    def __init__(self, path):
        with open(path) as f:
            data = json.load(f)
        self.names = {k.lower().rstrip(".") + ".": v for k, v in data.get("names", {}).items()}
        self.default = data.get("default", {"rcode": "NXDOMAIN"})

    def behaviour(self, name):
        return self.names.get(name.to_text().lower(), self.default)


def answer(query, b, transport):
    r = dns.message.make_response(query)
    r.set_rcode(dns.rcode.from_text(b.get("rcode", "NOERROR")))
    if b.get("tc") and transport == "udp":
        r.flags |= dns.flags.TC
        return [r.to_wire()]
    for text in b.get("records", []):
        name, ttl, rdclass, rdtype, data = text.split(None, 4)
        if name == "@":
            name = query.question[0].name
        r.answer.append(dns.rrset.from_text(name, int(ttl), rdclass, rdtype, data))
    forged = b.get("forge")
    if forged:
        q = query.question[0]
        rdtype, data = {dns.rdatatype.AAAA: ("AAAA", "::ffff:" + forged),
                        dns.rdatatype.HTTPS: ("HTTPS", "1 . ipv4hint=" + forged),
                        dns.rdatatype.SVCB: ("SVCB", "1 . ipv4hint=" + forged)}.get(
                            q.rdtype, ("A", forged))
        r.answer.append(dns.rrset.from_text(q.name, 60, "IN", rdtype, data))
    pad = int(b.get("pad", 0))
    if pad:
        chunks = ['"%s"' % ("x" * min(255, pad - i)) for i in range(0, pad, 255)]
        r.answer.append(dns.rrset.from_text(query.question[0].name, 60, "IN", "TXT",
                                            " ".join(chunks)))
    out = []
    first = b.get("first")
    if transport == "udp" and first == "wrong-id":
        wrong = dns.message.from_wire(r.to_wire())
        wrong.id = (query.id + 1) & 0xFFFF
        out.append(wrong.to_wire())
    elif transport == "udp" and first == "wrong-question":
        other = dns.message.make_query("wrong.question.invalid.", "A")
        other.id = query.id
        wrong = dns.message.make_response(other)
        out.append(wrong.to_wire())
    out.append(r.to_wire(max_size=65535))
    return out


def handle(script, wire, transport):
    try:
        query = dns.message.from_wire(wire)
    except Exception as e:  # a test may send garbage; it gets no answer
        log("unreadable %s: %s" % (transport, e))
        return []
    q = query.question[0]
    log("query %s %s %s id=%d" % (transport, q.name.to_text(), dns.rdatatype.to_text(q.rdtype),
                                  query.id))
    b = script.behaviour(q.name)
    if b.get("silent"):
        return []
    return answer(query, b, transport)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--listen", required=True)
    p.add_argument("--script", required=True)
    args = p.parse_args()
    host, port = args.listen.rsplit(":", 1)
    host = host.strip("[]")
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    script = Script(args.script)

    class UDP(socketserver.BaseRequestHandler):
        def handle(self):
            data, sock = self.request
            for out in handle(script, data, "udp"):
                sock.sendto(out, self.client_address)

    class TCP(socketserver.StreamRequestHandler):
        def handle(self):
            while True:
                head = self.rfile.read(2)
                if len(head) < 2:
                    return
                data = self.rfile.read(struct.unpack(">H", head)[0])
                for out in handle(script, data, "tcp")[-1:]:
                    self.wfile.write(struct.pack(">H", len(out)) + out)

    class UDPServer(socketserver.ThreadingUDPServer):
        address_family = family
        allow_reuse_address = True

    class TCPServer(socketserver.ThreadingTCPServer):
        address_family = family
        allow_reuse_address = True
        daemon_threads = True

    udp = UDPServer((host, int(port)), UDP)
    tcp = TCPServer((host, int(port)), TCP)
    for server in (udp, tcp):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    log("dns server listening on %s" % args.listen)
    try:
        sys.stdin.read()  # ends when the test closes our input
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
