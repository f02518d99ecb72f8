#!/usr/bin/python3
"""An mDNS responder for lab tests: answers reverse (PTR) queries for its own address.

usage: mdns_responder.py ADDRESS NAME [NAME...]

Joins 224.0.0.251 on the interface of ADDRESS and listens on port 5353. A PTR question for the
reverse name of ADDRESS is answered with the NAMEs: to the asker's port with the query's id and
question when the query came from another port than 5353 (a one-shot query), else to the group.
Prints "mdns responder ready", then "answered <name> to <address>:<port>" for each answer.
"""
import socket
import struct
import sys

from dnslib import CLASS, DNSHeader, DNSRecord, PTR, QTYPE, RR

GROUP = "224.0.0.251"
PORT = 5353


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    address, names = sys.argv[1], sys.argv[2:]
    reverse = ".".join(reversed(address.split("."))) + ".in-addr.arpa."
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("", PORT))
    membership = struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton(address))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(address))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    print("mdns responder ready", flush=True)
    while True:
        data, (peer, peer_port) = sock.recvfrom(9000)
        try:
            query = DNSRecord.parse(data)
        except Exception:  # not DNS: nothing to answer
            continue
        if query.header.qr:
            continue
        asked = [q for q in query.questions
                 if q.qtype == QTYPE.PTR and str(q.qname).lower() == reverse]
        if not asked:
            continue
        one_shot = peer_port != PORT
        reply = DNSRecord(DNSHeader(id=query.header.id if one_shot else 0, qr=1, aa=1, ra=0),
                          q=asked[0] if one_shot else None)
        # Cache flush on multicast answers; one-shot answers carry plain IN and a short TTL.
        rclass = CLASS.IN if one_shot else CLASS.IN | 0x8000
        for name in names:
            reply.add_answer(RR(reverse, QTYPE.PTR, rclass=rclass, ttl=10, rdata=PTR(name)))
        sock.sendto(reply.pack(), (peer, peer_port) if one_shot else (GROUP, PORT))
        print(f"answered {reverse} to {peer}:{peer_port}", flush=True)


if __name__ == "__main__":
    main()
