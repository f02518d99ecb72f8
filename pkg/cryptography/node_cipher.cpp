#include "pkg/cryptography/node_cipher.h"

#include <algorithm>
#include <utility>

#include "pkg/cryptography/organization_cipher.h"

namespace cv::cryptography {
namespace {

// Mixed into every node and node-user message key; the controller and the users' applications
// use the same nine bytes.
constexpr std::string_view kKeyLabel = "corva-kdf";
static_assert(kKeyLabel.size() == 9);

constexpr std::string_view kPurposeAdminKey = "adminKey";
constexpr std::size_t kNodeHeaderSize = kKeySize + kNonceSize;

void Append(base::Bytes& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The message key of the node's identity keys and the other side's public key.
base::Result<KeyBytes> MessageKey(const KeyPair& identity_keys, const Key& other_public_key) {
  base::Result<Key> shared = identity_keys.ECDH(other_public_key);
  if (!shared.ok()) return base::Errorf("cannot derive shared secret: {}", shared.error());
  return Blake2s256({shared->Bytes(), identity_keys.PublicKey().Bytes(), other_public_key.Bytes(),
                     base::AsBytes(kKeyLabel)});
}

base::Bytes AssociatedData(std::string_view purpose, const Key& node_public_key,
                           const Key& other_public_key, std::string_view serial,
                           std::string_view email) {
  base::Bytes data;
  Append(data, base::AsBytes(purpose));
  Append(data, node_public_key.Bytes());
  Append(data, other_public_key.Bytes());
  Append(data, base::AsBytes(serial));
  Append(data, base::AsBytes(email));
  return data;
}

}  // namespace

NodeCipher::NodeCipher(std::string serial, KeyPair identity_keys)
    : serial_(std::move(serial)), identity_keys_(std::move(identity_keys)) {}

base::Result<base::Bytes> NodeCipher::Decrypt(std::span<const std::uint8_t> message,
                                              std::string_view purpose) const {
  if (message.size() < kNodeHeaderSize) return ErrMessageTooShort;
  KeyBytes ephemeral_bytes;
  std::copy_n(message.begin(), kKeySize, ephemeral_bytes.begin());
  const Key ephemeral_public_key(ephemeral_bytes);
  Nonce nonce;
  std::copy_n(message.begin() + kKeySize, kNonceSize, nonce.begin());

  base::Result<KeyBytes> key = MessageKey(identity_keys_, ephemeral_public_key);
  if (!key.ok()) return key.error();
  ScopedWipe wipe(*key);
  const base::Bytes associated_data =
      AssociatedData(purpose, identity_keys_.PublicKey(), ephemeral_public_key, serial_, "");
  return AeadOpen(*key, nonce, message.subspan(kNodeHeaderSize), associated_data);
}

base::Result<Key> NodeCipher::DecryptAdminKey(std::span<const std::uint8_t> message) const {
  base::Result<base::Bytes> plain = Decrypt(message, kPurposeAdminKey);
  if (!plain.ok()) return base::Errorf("cannot decrypt admin key: {}", plain.error());
  ScopedWipe wipe(*plain);
  // Anything shorter than a key would leave part of the administrator key zero.
  if (plain->size() < kKeySize) {
    return base::Errorf("cannot decrypt admin key: admin key too short: {} bytes", plain->size());
  }
  KeyBytes key;
  ScopedWipe wipe_key(key);
  std::copy_n(plain->begin(), kKeySize, key.begin());
  return Key(key);
}

NodeUserCipher::NodeUserCipher(std::string serial, KeyPair identity_keys, std::string email,
                               Key user_public_key)
    : serial_(std::move(serial)),
      identity_keys_(std::move(identity_keys)),
      email_(std::move(email)),
      user_public_key_(std::move(user_public_key)) {}

base::Result<base::Bytes> NodeUserCipher::Encrypt(std::span<const std::uint8_t> plain,
                                                  std::string_view purpose) const {
  base::Result<KeyBytes> key = MessageKey(identity_keys_, user_public_key_);
  if (!key.ok()) return key.error();
  ScopedWipe wipe(*key);
  const base::Bytes associated_data =
      AssociatedData(purpose, identity_keys_.PublicKey(), user_public_key_, serial_, email_);
  Nonce nonce;
  CV_RETURN_IF_ERROR(RandomBytes(nonce));
  base::Bytes message(nonce.begin(), nonce.end());
  Append(message, AeadSeal(*key, nonce, plain, associated_data));
  return message;
}

}  // namespace cv::cryptography
