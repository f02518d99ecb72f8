# Encrypts for a node as the controller does: an ephemeral X25519 key, the message key
# BLAKE2s-256(secret || node public || ephemeral public || label), associated data
# purpose || node public || ephemeral public || serial; message = ephemeral public || nonce ||
# ciphertext and tag. Arguments: groups of node public key, serial, purpose and plain text (keys
# and text in hex); prints one message a line, in hex. The test controller imports encrypt.
import hashlib, os, sys
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat


def encrypt(node_public, serial, purpose, plain):
    """The message for the node with this raw public key (all byte strings but the texts)."""
    ephemeral = X25519PrivateKey.generate()
    ephemeral_public = ephemeral.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    secret = ephemeral.exchange(X25519PublicKey.from_public_bytes(node_public))
    key = hashlib.blake2s(secret + node_public + ephemeral_public + b"corva-kdf").digest()
    aad = purpose.encode() + node_public + ephemeral_public + serial.encode()
    nonce = os.urandom(12)
    return ephemeral_public + nonce + ChaCha20Poly1305(key).encrypt(nonce, plain, aad)


if __name__ == "__main__":
    args = sys.argv[1:]
    for i in range(0, len(args), 4):
        node_public, serial, purpose, plain = args[i:i + 4]
        print(encrypt(bytes.fromhex(node_public), serial, purpose, bytes.fromhex(plain)).hex())
