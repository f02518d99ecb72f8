# Encrypts for a node as the controller does: an ephemeral X25519 key, the message key
# BLAKE2s-256(secret || node public || ephemeral public || label), associated data
# purpose || node public || ephemeral public || serial; message = ephemeral public || nonce ||
# ciphertext and tag. Arguments: groups of node public key, serial, purpose and plain text (keys
# and text in hex); prints one message a line, in hex.
import hashlib, os, sys
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
args = sys.argv[1:]
for i in range(0, len(args), 4):
    node_public, serial, purpose, plain = args[i:i + 4]
    node_public = bytes.fromhex(node_public)
    ephemeral = X25519PrivateKey.generate()
    ephemeral_public = ephemeral.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    secret = ephemeral.exchange(X25519PublicKey.from_public_bytes(node_public))
    key = hashlib.blake2s(secret + node_public + ephemeral_public + b"corva-kdf").digest()
    aad = purpose.encode() + node_public + ephemeral_public + serial.encode()
    nonce = os.urandom(12)
    sealed = ChaCha20Poly1305(key).encrypt(nonce, bytes.fromhex(plain), aad)
    print((ephemeral_public + nonce + sealed).hex())
