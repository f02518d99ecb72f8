// STUN messages (RFC 5389): a header with a 96-bit transaction ID and a list of attributes, kept
// in their wire form so that MESSAGE-INTEGRITY and FINGERPRINT cover exactly the bytes sent.
// Decode refuses what the RFC refuses; IsMessage tells a STUN datagram from other traffic on a
// shared socket. Values are plain data: one thread at a time, copies are independent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace cv::stun {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::size_t kMaxUsernameSize = 513;

using TransactionID = std::array<std::uint8_t, 12>;

// Message types.
inline constexpr std::uint16_t kBindingRequest = 0x0001;
inline constexpr std::uint16_t kBindingSuccess = 0x0101;
inline constexpr std::uint16_t kBindingError = 0x0111;
inline constexpr std::uint16_t kMethodBinding = 0x001;

enum class Class : std::uint8_t { kRequest = 0, kIndication = 1, kSuccess = 2, kError = 3 };
// "request", "indication", "success response", "error response".
std::string_view ClassName(Class c);

// Attribute types.
inline constexpr std::uint16_t kAttrUsername = 0x0006;
inline constexpr std::uint16_t kAttrMessageIntegrity = 0x0008;
inline constexpr std::uint16_t kAttrErrorCode = 0x0009;
inline constexpr std::uint16_t kAttrXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kAttrPriority = 0x0024;
inline constexpr std::uint16_t kAttrUseCandidate = 0x0025;
inline constexpr std::uint16_t kAttrTransactionTransmitCounter = 0x8025;
inline constexpr std::uint16_t kAttrFingerprint = 0x8028;
inline constexpr std::uint16_t kAttrICEControlled = 0x8029;
inline constexpr std::uint16_t kAttrICEControlling = 0x802A;

// Fixed errors of the attribute readers, compared by identity.
extern const base::Error ErrAttributeNotFound;     // "attribute not found"
extern const base::Error ErrAttributeSizeInvalid;  // "attribute size is invalid"
extern const base::Error ErrIntegrityMismatch;     // "integrity check failed"
extern const base::Error ErrFingerprintMismatch;   // "fingerprint check failed"

class Message {
 public:
  // A message of the type with a fresh random transaction ID.
  static base::Result<Message> New(std::uint16_t type);
  // A message of the type with the given transaction ID (an answer to a request).
  static Message WithTransactionID(std::uint16_t type, const TransactionID& id);
  // Parses a whole datagram; the bytes are copied.
  static base::Result<Message> Decode(std::span<const std::uint8_t> bytes);

  std::uint16_t Type() const;
  // The 12-bit method and the 2-bit class folded into the type.
  std::uint16_t Method() const;
  stun::Class Class() const;
  TransactionID ID() const;

  // The value of the first attribute of the type; none for a missing one. Attributes after
  // MESSAGE-INTEGRITY are not covered by it and are not found (FINGERPRINT excepted).
  std::optional<std::span<const std::uint8_t>> Get(std::uint16_t type) const;
  bool Has(std::uint16_t type) const { return Get(type).has_value(); }

  // Appends an attribute. Nothing may follow FINGERPRINT.
  base::Error Add(std::uint16_t type, std::span<const std::uint8_t> value);
  // USERNAME; longer than 513 bytes fails.
  base::Error AddUsername(std::string_view username);
  // MESSAGE-INTEGRITY with the short-term credential (HMAC-SHA1 keyed with the password).
  base::Error AddMessageIntegrity(std::string_view password);
  base::Error AddFingerprint();

  // ErrAttributeNotFound without MESSAGE-INTEGRITY, ErrIntegrityMismatch when it differs.
  base::Error CheckMessageIntegrity(std::string_view password) const;
  // ErrAttributeNotFound without FINGERPRINT, ErrFingerprintMismatch when it differs.
  base::Error CheckFingerprint() const;

  // The message as sent.
  std::span<const std::uint8_t> Raw() const { return raw_; }

 private:
  struct Attr {
    std::uint16_t type;
    std::uint16_t size;
    std::size_t offset;  // of the value in raw_
  };
  Message() = default;
  void SetLength();
  const Attr* FindAttr(std::uint16_t type) const;

  std::vector<std::uint8_t> raw_;
  std::vector<Attr> attrs_;
  bool sealed_ = false;  // FINGERPRINT added
};

// Whether a datagram is a STUN message: at least a header, the two top bits of the type clear,
// the magic cookie, a length field equal to the rest of the datagram, and, when the datagram
// carries a FINGERPRINT as its last attribute, a fingerprint that verifies. Other traffic on
// the socket (WireGuard) can match the cookie by chance but not all of these.
bool IsMessage(std::span<const std::uint8_t> bytes);

}  // namespace cv::stun
