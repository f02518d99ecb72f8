// The key values that travel in messages, state and key files: Key (32 bytes: an X25519 public
// or private key, a shared secret, the organization administrator key), KeyPair (an X25519
// private key and its public key) and Signature (the bytes of an organization signature). Their
// one text form, also their JSON form, is standard Base64 with padding. Plain values: copy them
// freely; secret bytes are zeroed when a value goes away. Nothing here logs or prints a key.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/error.h"
#include "base/result.h"
#include "pkg/cryptography/primitives.h"

namespace cv::cryptography {

// Writing an empty KeyPair: "invalid key pair".
extern const base::Error ErrInvalidKeyPair;

// Exactly 32 bytes; the all-zero key stands for "no key".
class Key {
 public:
  Key() = default;
  explicit Key(const KeyBytes& bytes) : bytes_(bytes) {}
  Key(const Key&) = default;
  Key& operator=(const Key&) = default;
  ~Key() { Wipe(bytes_); }

  const KeyBytes& Bytes() const { return bytes_; }
  std::string Base64() const;
  std::string Hex() const;             // 64 lower-case digits
  bool Valid() const;                  // not all zero
  bool Equal(const Key& other) const;  // constant time
  friend bool operator==(const Key& a, const Key& b) { return a.Equal(b); }

  // Empty text for the all-zero key.
  std::string MarshalText() const;
  // Empty text reads as the all-zero key; anything else must decode to exactly 32 bytes.
  base::Error UnmarshalText(std::string_view text);

 private:
  KeyBytes bytes_{};
};

// The key in text: standard Base64 that decodes to exactly 32 bytes.
base::Result<Key> NewKeyFromBase64(std::string_view text);

// An X25519 private key and its public key, or nothing (an empty pair).
class KeyPair {
 public:
  KeyPair() = default;

  Key PrivateKey() const { return private_key_; }  // the all-zero key for an empty pair
  Key PublicKey() const { return public_key_; }    // the all-zero key for an empty pair
  bool Valid() const { return valid_; }
  // Both empty, or both holding the same private key (compared in constant time).
  bool Equal(const KeyPair& other) const;
  friend bool operator==(const KeyPair& a, const KeyPair& b) { return a.Equal(b); }

  // The X25519 shared secret with a peer's public key. Fails for an empty pair and for a peer
  // key of low order (such as the all-zero key), whose secret would be all zero.
  base::Result<Key> ECDH(const Key& peer_public_key) const;

  // The private key's text; ErrInvalidKeyPair for an empty pair.
  base::Result<std::string> MarshalText() const;
  // The private key from its text, which must decode to exactly 32 bytes.
  base::Error UnmarshalText(std::string_view text);

 private:
  friend base::Result<KeyPair> NewKeyPair(std::span<const std::uint8_t> private_key);

  Key private_key_;
  Key public_key_;
  bool valid_ = false;
};

// A new pair from the system's secure random source.
base::Result<KeyPair> GenerateKeyPair();
// The pair of exactly these 32 private-key bytes.
base::Result<KeyPair> NewKeyPair(std::span<const std::uint8_t> private_key);

// Bytes of any length; none stands for "no signature".
class Signature {
 public:
  Signature() = default;
  explicit Signature(base::Bytes bytes) : bytes_(std::move(bytes)) {}

  const base::Bytes& Bytes() const { return bytes_; }
  std::string Base64() const;
  std::string Hex() const;
  bool Valid() const { return !bytes_.empty(); }
  bool Equal(const Signature& other) const;
  friend bool operator==(const Signature& a, const Signature& b) { return a.Equal(b); }

  std::string MarshalText() const;  // empty text for no bytes
  base::Error UnmarshalText(std::string_view text);

 private:
  base::Bytes bytes_;
};

base::Result<Signature> NewSignatureFromBase64(std::string_view text);

// JSON strings in the text form. from_json throws nlohmann's exception on a non-string or
// malformed text (base::Decode and base::GetField turn it into an Error).
void to_json(nlohmann::ordered_json& j, const Key& key);
void from_json(const nlohmann::ordered_json& j, Key& key);
// An empty pair throws: it has no text form.
void to_json(nlohmann::ordered_json& j, const KeyPair& pair);
void from_json(const nlohmann::ordered_json& j, KeyPair& pair);
void to_json(nlohmann::ordered_json& j, const Signature& signature);
void from_json(const nlohmann::ordered_json& j, Signature& signature);

}  // namespace cv::cryptography
