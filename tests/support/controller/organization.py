"""One organisation of the test controller: it provisions its nodes, welcomes the registered
ones and sends each the node catalog and the security manifest that name all of them.

The scenario's "organization" record:
    {"id": "org-demo", "name": "Demo Org", "domain": "demo.corva",
     "adminKey": "<64 hex digits>", "caCert": "ca.pem", "caKey": "ca.key",
     "nodes": [{"serial": "node-a", "name": "Node A", "address": "100.80.0.1"}, ...],
     "stunServerUrls": ["stun:stun.lab:3478"], "relay": {"regions": [...]},
     "persistentKeepalive": 25, "syntheticPeers": 0,
     "networks": [{"id": "corp", "name": "Corp", "addresses": ["10.20.0.0/24"],
                   "node": "node-b"}],
     "dns": {"generation": "1", "facts": [...]}, "searchDomains": ["demo.corva"]}
"caCert" and "caKey" (PEM files) sign the node certificates; the controller's --client-ca
should name the same CA. The manifest allows every node to reach every other one. The last seven
keys are optional: the STUN servers of every node's tunnel interface, the relay topology (every
peer is reached through all of its servers), the peers' keepalive in seconds (default 25), a
count of synthetic peers (default 0), the LAN networks that a node serves (every other node may
reach each: policy "<serial>-to-<id>"), the Request's "dns" section, sent as it is, and the
search domains of every node's tunnel interface.
`leave_out` takes ids of nodes and policies out of one node's manifest (a node scripted with a
policy that lacks them).
Each node's tunnel peers are the other nodes with the public keys and signatures they reported,
then the synthetic peers: nodes without a daemon, each with a key of its own that the
organisation signed, in the manifest with a policy to and from every node.
An optional "policies" list, [{"src": "node-a", "dst": "node-b", "connectivityClass":
"selectable"}, ...] (serials or the manifest's own {"type", "id", "services"} ends; "id" defaults
to "<src>-to-<dst>", other keys are kept), takes the place of the manifest's policies.
"""
import base64
import datetime
import hashlib
import io
import os
import sys
import tarfile

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.x509.oid import NameOID

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "pkg", "cryptography", "testdata"))
import controller_encrypt  # noqa: E402
import seal  # noqa: E402

VENDOR, MODEL = "corva", "m1"
RAW = serialization.Encoding.Raw


class Node:
    def __init__(self, record):
        self.serial = record["serial"]
        self.name = record.get("name", self.serial)
        self.address = record["address"]
        self.identity = None  # the X25519 key once provisioned
        self.product_id = ""
        self.tunnel_key = None  # (publicKey, publicKeySignature) of its latest Report


class Organization:
    def __init__(self, record):
        self.id = record.get("id", "org-1")
        self.name = record.get("name", "Test Org")
        self.domain = record.get("domain", "")
        self.admin_key = bytes.fromhex(record["adminKey"])
        with open(record["caCert"], "rb") as f:
            self.ca_cert = x509.load_pem_x509_certificate(f.read())
        with open(record["caKey"], "rb") as f:
            self.ca_key = serialization.load_pem_private_key(f.read(), None)
        self.nodes = [Node(n) for n in record["nodes"]]
        self.stun_server_urls = record.get("stunServerUrls", [])
        self.relay = record.get("relay")
        self.keepalive = record.get("persistentKeepalive", 25)
        self.policies = record.get("policies")
        self.networks = record.get("networks", [])
        self.dns = record.get("dns")
        self.search_domains = record.get("searchDomains")
        self.left_out = {}  # serial -> ids of nodes and policies left out of its manifest
        self.synthetic = [self.synthetic_peer(i) for i in range(record.get("syntheticPeers", 0))]

    def synthetic_peer(self, index):
        """Synthetic peer `index`: serial "SYN-<index>", address 100.96.0.0 plus index + 1 and a
        fresh public key signed for it."""
        number = index + 1
        node = Node({"serial": "SYN-%04d" % index, "address": "100.96.%d.%d" % (
            number >> 8, number & 0xff)})
        key = public_bytes(X25519PrivateKey.generate())
        node.tunnel_key = (b64(key), b64(self.sign_public_key(node.serial, key)))
        return node

    def sign_public_key(self, serial, key):
        """The organisation's signature of a node's WireGuard public key: the BLAKE2s-256 digest
        sealed under the admin key, bound to the purpose, the key, the organisation and the
        serial."""
        aad = b"wireGuardPublicKey" + self.admin_key + self.id.encode() + serial.encode()
        nonce = os.urandom(12)
        digest = hashlib.blake2s(key, digest_size=32).digest()
        return nonce + ChaCha20Poly1305(self.admin_key).encrypt(nonce, digest, aad)

    def node(self, serial):
        return next((n for n in self.nodes if n.serial == serial and n.identity), None)

    def provision(self, product_id):
        """The install archive of the next node not yet provisioned, with its serial; (None,
        None) when every node has its files."""
        node = next((n for n in self.nodes if n.identity is None), None)
        if node is None:
            return None, None
        node.identity = X25519PrivateKey.generate()
        node.product_id = product_id
        files = {
            "manifest.yaml": "nodeId: %s\nvendorId: %s\nproductId: %s\nmodel: %s\n" % (
                node.serial, VENDOR, product_id, MODEL),
            "identity-private.key": b64(node.identity.private_bytes(
                RAW, serialization.PrivateFormat.Raw, serialization.NoEncryption())) + "\n",
            "identity-public.key": b64(public_bytes(node.identity)) + "\n",
        }
        files["node.key"], files["node.cert"] = self.certificate(node.serial)
        out = io.BytesIO()
        with tarfile.open(fileobj=out, mode="w:gz") as archive:
            for name, text in files.items():
                data = text.encode()
                info = tarfile.TarInfo("state/" + name)
                info.size, info.mode = len(data), 0o600
                archive.addfile(info, io.BytesIO(data))
        return node.serial, out.getvalue()

    def certificate(self, serial):
        """A node key and its certificate (PEM texts), signed by the organisation's CA."""
        key = ec.generate_private_key(ec.SECP256R1())
        now = datetime.datetime.utcnow()
        cert = (x509.CertificateBuilder()
                .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, serial)]))
                .issuer_name(self.ca_cert.subject).public_key(key.public_key())
                .serial_number(x509.random_serial_number())
                .not_valid_before(now - datetime.timedelta(hours=1))
                .not_valid_after(now + datetime.timedelta(days=2))
                .sign(self.ca_key, hashes.SHA256()))
        key_pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                    serialization.NoEncryption())
        return key_pem.decode(), cert.public_bytes(serialization.Encoding.PEM).decode()

    def welcome(self, serial):
        """The Welcome params for a provisioned node, its admin key sealed for it; else None."""
        node = self.node(serial)
        if node is None:
            return None
        sealed = controller_encrypt.encrypt(public_bytes(node.identity), serial, "adminKey",
                                            self.admin_key)
        return {"v": "1.0", "organizationId": self.id, "organizationName": self.name,
                "encAdminKey": b64(sealed),
                "product": {"vendorId": VENDOR, "productId": node.product_id, "model": MODEL,
                            "capabilities": None, "role": "node"}}

    def reported(self, serial, properties):
        """Takes a node's Report properties; true when its tunnel key is new or changed."""
        node = self.node(serial)
        section = (properties or {}).get("tunnelInterface") or {}
        key = (section.get("publicKey"), section.get("publicKeySignature"))
        if node is None or not key[0] or not key[1] or key == node.tunnel_key:
            return False
        node.tunnel_key = key
        return True

    def tunnel_peers(self, serial):
        """The node's tunnel peers: every other node that reported its key."""
        servers = [server for region in (self.relay or {}).get("regions") or []
                   for zone in region.get("zones") or [] for server in zone.get("servers") or []]
        peers = []
        for n in self.nodes + self.synthetic:
            if n.serial == serial or n.tunnel_key is None:
                continue
            peers.append({"serial": n.serial, "name": n.name, "isUp": True,
                          "publicKey": n.tunnel_key[0], "publicKeySignature": n.tunnel_key[1],
                          "allowedIps": [n.address + "/32"], "relayServers": servers,
                          "persistentKeepalive": self.keepalive})
        return peers

    def listed_policies(self):
        """The manifest policies of the record's "policies", in their order: "src" and "dst" are
        node serials or the manifest's own {"type", "id", ...} objects, "id" defaults to
        "<src>-to-<dst>", and every other key ("connectivityClass", ...) is kept."""
        def end(value):
            return {"type": "node", "id": value} if isinstance(value, str) else value
        policies = []
        for listed in self.policies:
            policy = dict(listed)
            policy["src"], policy["dst"] = end(listed["src"]), end(listed["dst"])
            policy.setdefault("id", "%s-to-%s" % (policy["src"]["id"], policy["dst"]["id"]))
            policies.append(policy)
        return policies

    def leave_out(self, serial, ids):
        """From now on the node's manifest lacks these nodes and policies (none: all again)."""
        self.left_out[serial] = set(ids)

    def manifest(self, serial):
        """The manifest for a node: all nodes and networks, a policy from each node to each
        other one and to each network it does not serve; less what is left out for it."""
        left_out = self.left_out.get(serial, set())
        manifest = {"id": "manifest-" + self.id, "nodes": [], "policies": []}
        for n in self.nodes:
            if n.serial in left_out:
                continue
            entry = {"id": n.serial, "name": n.name, "address": n.address}
            if n.serial == serial:
                entry["isSelf"] = True
            served = [net["id"] for net in self.networks if net["node"] == n.serial]
            if served:
                entry["networkIds"] = served
            manifest["nodes"].append(entry)
            targets = [("node", o.serial) for o in self.nodes
                       if o is not n and o.serial not in left_out]
            targets += [("net", net["id"]) for net in self.networks if net["node"] != n.serial]
            for kind, target in targets:
                policy = "%s-to-%s" % (n.serial, target)
                if policy not in left_out:
                    manifest["policies"].append({"id": policy, "src": {"type": "node", "id": n.serial},
                                                 "dst": {"type": kind, "id": target}})
        for peer in self.synthetic:
            manifest["nodes"].append({"id": peer.serial, "name": peer.name,
                                      "address": peer.address})
            for n in self.nodes:
                for src, dst in ((n, peer), (peer, n)):
                    manifest["policies"].append({"id": "%s-to-%s" % (src.serial, dst.serial),
                                                 "src": {"type": "node", "id": src.serial},
                                                 "dst": {"type": "node", "id": dst.serial}})
        if self.policies is not None:
            manifest["policies"] = self.listed_policies()
        if self.networks:
            manifest["networks"] = [{"id": net["id"], "name": net.get("name", net["id"]),
                                     "origin": "manual", "addresses": net["addresses"],
                                     "type": net.get("type", "lan")} for net in self.networks]
        return manifest

    def security(self, serial):
        """The Request's sealed security settings and manifest for a node."""
        manifest = self.manifest(serial)
        settings = {"requiresManifestSignature": True}
        text = seal.canonical_hash.canonical(seal.canonical_hash.build(manifest))
        manifest["seals"] = [seal.seal(self.admin_key, self.id, "securityManifest", 3, text, {})]
        settings_text = seal.canonical_hash.canonical(settings)
        return {"settings": {"config": settings, "seals": [seal.seal(
                    self.admin_key, self.id, "securitySettings", 1, settings_text, {})]},
                "manifest": manifest}

    def properties(self, serial):
        """The Request properties for a node: the catalog's interface and domain, the sealed
        security settings and the sealed manifest of all nodes and their policies, the STUN
        servers, the relay topology, the tunnel peers and the DNS facts."""
        node = self.node(serial)
        interface = {"address": node.address + "/10", "domain": self.domain}
        if self.stun_server_urls:
            interface["stunServerUrls"] = self.stun_server_urls
        if self.search_domains:
            interface["searchDomains"] = self.search_domains
        properties = {"tunnelInterface": interface, "tunnelPeers": self.tunnel_peers(serial)}
        if self.relay is not None:
            properties["relay"] = {"topology": self.relay}
        properties["security"] = self.security(serial)
        if self.dns is not None:
            properties["dns"] = self.dns
        return properties


def public_bytes(identity):
    return identity.public_key().public_bytes(RAW, serialization.PublicFormat.Raw)


def b64(data):
    return base64.b64encode(data).decode()
