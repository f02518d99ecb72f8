// The ciphers between the controller, one node and its users, built on the node's X25519
// identity keys. A message key is BLAKE2s-256 of the X25519 secret, the node's public key, the
// other side's public key and a label the controller and the users' applications share; the
// associated data binds the purpose word, both public keys and the node's serial (and, towards a
// user, the user's e-mail address). Immutable after construction; safe to share between threads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/result.h"
#include "pkg/cryptography/keys.h"

namespace cv::cryptography {

// Decrypts what the controller encrypted for exactly this node: the sender's ephemeral public
// key (32 bytes), the nonce (12), then ciphertext and tag.
class NodeCipher {
 public:
  NodeCipher(std::string serial, KeyPair identity_keys);

  // The organization administrator key that the controller sends when it registers the node
  // (the message as it comes Base64-decoded from the controller).
  base::Result<Key> DecryptAdminKey(std::span<const std::uint8_t> message) const;

 private:
  base::Result<base::Bytes> Decrypt(std::span<const std::uint8_t> message,
                                    std::string_view purpose) const;

  std::string serial_;
  KeyPair identity_keys_;
};

// Encrypts data from this node for one user, who opens it with the private key of
// user_public_key.
class NodeUserCipher {
 public:
  NodeUserCipher(std::string serial, KeyPair identity_keys, std::string email, Key user_public_key);

  // nonce (12 bytes) || ciphertext || tag.
  base::Result<base::Bytes> Encrypt(std::span<const std::uint8_t> plain,
                                    std::string_view purpose) const;

 private:
  std::string serial_;
  KeyPair identity_keys_;
  std::string email_;
  Key user_public_key_;
};

}  // namespace cv::cryptography
