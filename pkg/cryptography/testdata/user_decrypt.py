# Opens what a node encrypted for one of its users, as the user's application does: the message
# key BLAKE2s-256(secret || node public || user public || label), associated data purpose ||
# node public || user public || serial || e-mail; message = nonce || ciphertext and tag.
# Arguments: user private key, node public key, serial, e-mail, purpose, message (keys and
# message in hex); prints the plain text.
import hashlib, sys
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
user_private, node_public, serial, email, purpose, message = sys.argv[1:7]
user = X25519PrivateKey.from_private_bytes(bytes.fromhex(user_private))
user_public = user.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
node_public = bytes.fromhex(node_public)
message = bytes.fromhex(message)
secret = user.exchange(X25519PublicKey.from_public_bytes(node_public))
key = hashlib.blake2s(secret + node_public + user_public + b"corva-kdf").digest()
aad = purpose.encode() + node_public + user_public + serial.encode() + email.encode()
print(ChaCha20Poly1305(key).decrypt(message[:12], message[12:], aad).decode())
