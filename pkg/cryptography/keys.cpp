#include "pkg/cryptography/keys.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "base/strings.h"

namespace cv::cryptography {
namespace {

// Base64 text to exactly one key's bytes; the decoded bytes are wiped on every path.
base::Result<KeyBytes> DecodeKeyBytes(std::string_view text) {
  base::Result<base::Bytes> decoded = base::Base64Decode(text);
  if (!decoded.ok()) return decoded.error();
  ScopedWipe wipe(*decoded);
  if (decoded->size() != kKeySize) {
    return base::Errorf("invalid key size: {} bytes, want {}", decoded->size(), kKeySize);
  }
  KeyBytes bytes;
  ScopedWipe wipe_copy(bytes);
  std::copy(decoded->begin(), decoded->end(), bytes.begin());
  return bytes;
}

const std::string& JsonText(const nlohmann::ordered_json& j) {
  if (!j.is_string()) {
    throw nlohmann::ordered_json::type_error::create(
        302, std::string("type must be string, but is ") + j.type_name(), &j);
  }
  return j.get_ref<const std::string&>();
}

template <class T>
void FromJsonText(const nlohmann::ordered_json& j, T& out) {
  if (j.is_null()) {
    out = T();
    return;
  }
  if (base::Error err = out.UnmarshalText(JsonText(j))) {
    throw nlohmann::ordered_json::other_error::create(501, err.Message(), &j);
  }
}

}  // namespace

const base::Error ErrInvalidKeyPair = base::Error::New("invalid key pair");

std::string Key::Base64() const { return base::Base64Encode(bytes_); }

std::string Key::Hex() const { return base::HexLower(bytes_); }

bool Key::Valid() const {
  std::uint8_t any = 0;
  for (std::uint8_t b : bytes_) any |= b;
  return any != 0;
}

bool Key::Equal(const Key& other) const { return ConstantTimeEqual(bytes_, other.bytes_); }

std::string Key::MarshalText() const { return Valid() ? Base64() : std::string(); }

base::Error Key::UnmarshalText(std::string_view text) {
  if (text.empty()) {
    *this = Key();
    return {};
  }
  base::Result<KeyBytes> bytes = DecodeKeyBytes(text);
  if (!bytes.ok()) return bytes.error();
  ScopedWipe wipe(*bytes);
  bytes_ = *bytes;
  return {};
}

base::Result<Key> NewKeyFromBase64(std::string_view text) {
  base::Result<KeyBytes> bytes = DecodeKeyBytes(text);
  if (!bytes.ok()) return bytes.error();
  ScopedWipe wipe(*bytes);
  return Key(*bytes);
}

bool KeyPair::Equal(const KeyPair& other) const {
  if (!valid_ || !other.valid_) return valid_ == other.valid_;
  return private_key_.Equal(other.private_key_);
}

base::Result<Key> KeyPair::ECDH(const Key& peer_public_key) const {
  if (!valid_) return ErrInvalidKeyPair;
  KeyBytes shared;
  ScopedWipe wipe(shared);
  CV_RETURN_IF_ERROR(X25519(shared, private_key_.Bytes(), peer_public_key.Bytes()));
  return Key(shared);
}

base::Result<std::string> KeyPair::MarshalText() const {
  if (!valid_) return ErrInvalidKeyPair;
  return private_key_.Base64();
}

base::Error KeyPair::UnmarshalText(std::string_view text) {
  base::Result<base::Bytes> decoded = base::Base64Decode(text);
  if (!decoded.ok()) return decoded.error();
  ScopedWipe wipe(*decoded);
  base::Result<KeyPair> pair = NewKeyPair(*decoded);
  if (!pair.ok()) return pair.error();
  *this = std::move(pair).value();
  return {};
}

base::Result<KeyPair> GenerateKeyPair() {
  KeyBytes private_key;
  ScopedWipe wipe(private_key);
  if (base::Error err = RandomBytes(private_key)) {
    return base::Wrap(err, "cannot generate X25519 key");
  }
  return NewKeyPair(private_key);
}

base::Result<KeyPair> NewKeyPair(std::span<const std::uint8_t> private_key) {
  if (private_key.size() != kKeySize) {
    return base::Errorf("invalid X25519 private key size: {} bytes, want {}", private_key.size(),
                        kKeySize);
  }
  KeyBytes private_bytes;
  ScopedWipe wipe(private_bytes);
  std::copy(private_key.begin(), private_key.end(), private_bytes.begin());
  KeyBytes public_bytes;
  X25519Base(public_bytes, private_bytes);
  KeyPair pair;
  pair.private_key_ = Key(private_bytes);
  pair.public_key_ = Key(public_bytes);
  pair.valid_ = true;
  return pair;
}

std::string Signature::Base64() const { return base::Base64Encode(bytes_); }

std::string Signature::Hex() const { return base::HexLower(bytes_); }

bool Signature::Equal(const Signature& other) const {
  return ConstantTimeEqual(bytes_, other.bytes_);
}

std::string Signature::MarshalText() const { return Base64(); }

base::Error Signature::UnmarshalText(std::string_view text) {
  base::Result<base::Bytes> decoded = base::Base64Decode(text);
  if (!decoded.ok()) return decoded.error();
  bytes_ = std::move(decoded).value();
  return {};
}

base::Result<Signature> NewSignatureFromBase64(std::string_view text) {
  Signature signature;
  CV_RETURN_IF_ERROR(signature.UnmarshalText(text));
  return signature;
}

void to_json(nlohmann::ordered_json& j, const Key& key) { j = key.MarshalText(); }
void from_json(const nlohmann::ordered_json& j, Key& key) { FromJsonText(j, key); }

void to_json(nlohmann::ordered_json& j, const KeyPair& pair) {
  base::Result<std::string> text = pair.MarshalText();
  if (!text.ok())
    throw nlohmann::ordered_json::other_error::create(501, text.error().Message(), &j);
  j = std::move(text).value();
}
void from_json(const nlohmann::ordered_json& j, KeyPair& pair) { FromJsonText(j, pair); }

void to_json(nlohmann::ordered_json& j, const Signature& signature) { j = signature.MarshalText(); }
void from_json(const nlohmann::ordered_json& j, Signature& signature) {
  FromJsonText(j, signature);
}

}  // namespace cv::cryptography
