#!/usr/bin/python3
"""Seals security settings and manifests as the controller does, for the node's tests.

    seal.py manifest KEY_HEX ORG_ID REQUEST.json [--unsigned] [--hash HASH] [--version N]
    seal.py settings KEY_HEX ORG_ID true|false [--unsigned] [--hash HASH]

"manifest" prints the request (JSON) with its "seals" replaced by one seal over its canonical
text (pkg/security/testdata/canonical_hash.py); "settings" prints the settings record
{"config": {"requiresManifestSignature": ...}, "seals": [...]}. The signature is the
organisation's: ChaCha20-Poly1305 under the admin key over the BLAKE2s-256 digest of the
canonical text, a random nonce in front, bound to the purpose word, the key, the organisation
and an empty serial. --unsigned leaves the signature out, --hash puts another hash in the seal.
"""

import base64
import hashlib
import json
import os
import sys

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "pkg", "security", "testdata"))
import canonical_hash  # noqa: E402


def sign(key, org, purpose, text):
    aad = purpose.encode() + key + org.encode()
    digest = hashlib.blake2s(text.encode("utf-8"), digest_size=32).digest()
    nonce = os.urandom(12)
    return base64.b64encode(nonce + ChaCha20Poly1305(key).encrypt(nonce, digest, aad)).decode()


def seal(key, org, purpose, version, text, options):
    digest = hashlib.blake2s(text.encode("utf-8"), digest_size=32).digest()
    record = {"version": version, "hash": options.get("hash") or base64.b64encode(digest).decode()}
    if not options.get("unsigned"):
        record["signature"] = sign(key, org, purpose, text)
    return record


def parse_options(args):
    options = {}
    i = 0
    while i < len(args):
        if args[i] == "--unsigned":
            options["unsigned"] = True
        elif args[i] in ("--hash", "--version"):
            options[args[i][2:]] = args[i + 1]
            i += 1
        else:
            sys.exit("unknown option " + args[i])
        i += 1
    return options


def main():
    kind, key_hex, org, what = sys.argv[1:5]
    options = parse_options(sys.argv[5:])
    key = bytes.fromhex(key_hex)
    if kind == "manifest":
        with open(what, encoding="utf-8") as f:
            request = json.load(f)
        request.pop("seals", None)
        text = canonical_hash.canonical(canonical_hash.build(request))
        version = int(options.get("version", 3))
        request["seals"] = [seal(key, org, "securityManifest", version, text, options)]
        print(json.dumps(request))
    elif kind == "settings":
        config = {"requiresManifestSignature": what == "true"}
        text = canonical_hash.canonical(config)
        print(json.dumps({"config": config,
                          "seals": [seal(key, org, "securitySettings", 1, text, options)]}))
    else:
        sys.exit("unknown kind " + kind)


if __name__ == "__main__":
    main()
