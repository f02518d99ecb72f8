#include "pkg/stun/message.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace cv::stun {

const base::Error ErrAttributeNotFound = base::Error::New("attribute not found");
const base::Error ErrAttributeSizeInvalid = base::Error::New("attribute size is invalid");
const base::Error ErrIntegrityMismatch = base::Error::New("integrity check failed");
const base::Error ErrFingerprintMismatch = base::Error::New("fingerprint check failed");

namespace {

constexpr std::uint32_t kFingerprintXor = 0x5354554e;
constexpr std::size_t kIntegritySize = 20;
constexpr std::size_t kFingerprintSize = 4;

std::uint16_t Read16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t Read32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}
void Write16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void Write32(std::uint8_t* p, std::uint32_t v) {
  Write16(p, static_cast<std::uint16_t>(v >> 16));
  Write16(p + 2, static_cast<std::uint16_t>(v));
}
std::size_t Padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// The CRC-32 of FINGERPRINT over the bytes before it; the length field must already count it.
std::uint32_t FingerprintOf(std::span<const std::uint8_t> before) {
  const auto crc = crc32(crc32(0L, Z_NULL, 0), before.data(), static_cast<uInt>(before.size()));
  return static_cast<std::uint32_t>(crc) ^ kFingerprintXor;
}

// HMAC-SHA1 over the bytes before MESSAGE-INTEGRITY with a length field that ends after it.
bool IntegrityOf(std::span<const std::uint8_t> before, std::string_view password,
                 std::uint8_t out[kIntegritySize]) {
  std::vector<std::uint8_t> covered(before.begin(), before.end());
  Write16(covered.data() + 2,
          static_cast<std::uint16_t>(covered.size() - kHeaderSize + 4 + kIntegritySize));
  unsigned int size = 0;
  return HMAC(EVP_sha1(), password.data(), static_cast<int>(password.size()), covered.data(),
              covered.size(), out, &size) != nullptr &&
         size == kIntegritySize;
}

}  // namespace

std::string_view ClassName(stun::Class c) {
  switch (c) {
    case Class::kRequest:
      return "request";
    case Class::kIndication:
      return "indication";
    case Class::kSuccess:
      return "success response";
    case Class::kError:
      return "error response";
  }
  return "unknown";
}

Message Message::WithTransactionID(std::uint16_t type, const TransactionID& id) {
  Message m;
  m.raw_.resize(kHeaderSize);
  Write16(m.raw_.data(), static_cast<std::uint16_t>(type & 0x3FFF));
  Write32(m.raw_.data() + 4, kMagicCookie);
  std::copy(id.begin(), id.end(), m.raw_.begin() + 8);
  return m;
}

base::Result<Message> Message::New(std::uint16_t type) {
  TransactionID id;
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
    return base::Error::New("no random transaction ID");
  }
  return WithTransactionID(type, id);
}

base::Result<Message> Message::Decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) {
    return base::Errorf("STUN message of {} bytes is shorter than its header", bytes.size());
  }
  if ((bytes[0] & 0xC0) != 0) return base::Error::New("STUN message type has its top bits set");
  if (Read32(bytes.data() + 4) != kMagicCookie) return base::Error::New("no STUN magic cookie");
  const std::size_t length = Read16(bytes.data() + 2);
  if (length % 4 != 0) return base::Errorf("STUN message length {} is not a multiple of 4", length);
  if (length != bytes.size() - kHeaderSize) {
    return base::Errorf("STUN message length {} does not match its {} bytes", length,
                        bytes.size() - kHeaderSize);
  }
  Message m;
  m.raw_.assign(bytes.begin(), bytes.end());
  std::size_t at = kHeaderSize;
  while (at < m.raw_.size()) {
    if (m.sealed_) return base::Error::New("STUN attribute after FINGERPRINT");
    if (m.raw_.size() - at < 4) return base::Error::New("truncated STUN attribute header");
    const std::uint16_t type = Read16(m.raw_.data() + at);
    const std::uint16_t size = Read16(m.raw_.data() + at + 2);
    if (Padded(size) > m.raw_.size() - at - 4) {
      return base::Errorf("STUN attribute 0x{:04x} of {} bytes exceeds the message", type, size);
    }
    if ((type == kAttrMessageIntegrity && size != kIntegritySize) ||
        (type == kAttrFingerprint && size != kFingerprintSize)) {
      return base::Errorf("STUN attribute 0x{:04x} has {} bytes", type, size);
    }
    if (type == kAttrUsername && size > kMaxUsernameSize) {
      return base::Errorf("STUN USERNAME of {} bytes is longer than {}", size, kMaxUsernameSize);
    }
    m.attrs_.push_back({type, size, at + 4});
    if (type == kAttrFingerprint) m.sealed_ = true;
    at += 4 + Padded(size);
  }
  return m;
}

std::uint16_t Message::Type() const { return Read16(raw_.data()); }

std::uint16_t Message::Method() const {
  const std::uint16_t t = Type();
  return static_cast<std::uint16_t>((t & 0x000F) | ((t & 0x00E0) >> 1) | ((t & 0x3E00) >> 2));
}

stun::Class Message::Class() const {
  const std::uint16_t t = Type();
  return static_cast<stun::Class>(((t >> 4) & 0x1) | ((t >> 7) & 0x2));
}

TransactionID Message::ID() const {
  TransactionID id;
  std::copy(raw_.begin() + 8, raw_.begin() + kHeaderSize, id.begin());
  return id;
}

const Message::Attr* Message::FindAttr(std::uint16_t type) const {
  bool after_integrity = false;
  for (const Attr& a : attrs_) {
    if (a.type == type && (!after_integrity || type == kAttrFingerprint)) return &a;
    if (a.type == kAttrMessageIntegrity) after_integrity = true;
  }
  return nullptr;
}

std::optional<std::span<const std::uint8_t>> Message::Get(std::uint16_t type) const {
  const Attr* a = FindAttr(type);
  if (a == nullptr) return std::nullopt;
  return std::span<const std::uint8_t>(raw_.data() + a->offset, a->size);
}

void Message::SetLength() {
  Write16(raw_.data() + 2, static_cast<std::uint16_t>(raw_.size() - kHeaderSize));
}

base::Error Message::Add(std::uint16_t type, std::span<const std::uint8_t> value) {
  if (sealed_) return base::Error::New("STUN attribute after FINGERPRINT");
  if (raw_.size() + 4 + Padded(value.size()) - kHeaderSize > 0xFFFF) {
    return base::Errorf("STUN attribute 0x{:04x} of {} bytes does not fit", type, value.size());
  }
  const std::size_t at = raw_.size();
  raw_.resize(at + 4 + Padded(value.size()), 0);
  Write16(raw_.data() + at, type);
  Write16(raw_.data() + at + 2, static_cast<std::uint16_t>(value.size()));
  if (!value.empty()) std::memcpy(raw_.data() + at + 4, value.data(), value.size());
  attrs_.push_back({type, static_cast<std::uint16_t>(value.size()), at + 4});
  SetLength();
  return {};
}

base::Error Message::AddUsername(std::string_view username) {
  if (username.size() > kMaxUsernameSize) {
    return base::Errorf("STUN USERNAME of {} bytes is longer than {}", username.size(),
                        kMaxUsernameSize);
  }
  return Add(kAttrUsername,
             std::span(reinterpret_cast<const std::uint8_t*>(username.data()), username.size()));
}

base::Error Message::AddMessageIntegrity(std::string_view password) {
  std::uint8_t mac[kIntegritySize];
  if (!IntegrityOf(raw_, password, mac)) return base::Error::New("computing MESSAGE-INTEGRITY");
  return Add(kAttrMessageIntegrity, mac);
}

base::Error Message::AddFingerprint() {
  if (sealed_) return base::Error::New("STUN attribute after FINGERPRINT");
  const std::size_t at = raw_.size();
  std::uint8_t zero[kFingerprintSize] = {};
  CV_RETURN_IF_ERROR(Add(kAttrFingerprint, zero));
  Write32(raw_.data() + at + 4, FingerprintOf(std::span(raw_).first(at)));
  sealed_ = true;
  return {};
}

base::Error Message::CheckMessageIntegrity(std::string_view password) const {
  const Attr* a = FindAttr(kAttrMessageIntegrity);
  if (a == nullptr) return ErrAttributeNotFound;
  std::uint8_t mac[kIntegritySize];
  if (!IntegrityOf(std::span(raw_).first(a->offset - 4), password, mac) ||
      CRYPTO_memcmp(mac, raw_.data() + a->offset, kIntegritySize) != 0) {
    return ErrIntegrityMismatch;
  }
  return {};
}

base::Error Message::CheckFingerprint() const {
  const Attr* a = FindAttr(kAttrFingerprint);
  if (a == nullptr) return ErrAttributeNotFound;
  if (Read32(raw_.data() + a->offset) != FingerprintOf(std::span(raw_).first(a->offset - 4))) {
    return ErrFingerprintMismatch;
  }
  return {};
}

bool IsMessage(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderSize || (bytes[0] & 0xC0) != 0 ||
      Read32(bytes.data() + 4) != kMagicCookie ||
      Read16(bytes.data() + 2) != bytes.size() - kHeaderSize) {
    return false;
  }
  // A FINGERPRINT, when the last attribute is one, must verify.
  const std::size_t n = bytes.size();
  if (n >= kHeaderSize + 8 && Read16(bytes.data() + n - 8) == kAttrFingerprint &&
      Read16(bytes.data() + n - 6) == kFingerprintSize) {
    return Read32(bytes.data() + n - 4) == FingerprintOf(bytes.first(n - 8));
  }
  return true;
}

}  // namespace cv::stun
