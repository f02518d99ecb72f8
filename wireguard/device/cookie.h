// The standard's protection of the handshake against floods. MAC1 proves that the sender knows
// the receiver's public key; under load MAC2 proves that it can receive at its source address,
// and a message without it is answered by a cookie reply. The device owns one CookieChecker
// (keyed by its own public key); each peer owns one CookieGenerator (keyed by the peer's).
// Both are safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "wireguard/device/constants.h"
#include "wireguard/device/noise_crypto.h"
#include "wireguard/device/noise_messages.h"
#include "wireguard/device/noise_types.h"

namespace cv::wireguard::device {

// Handshake messages (of any length of at least 32 bytes) end in MAC1 then MAC2, 16 bytes each.
class CookieChecker {
 public:
  CookieChecker() = default;
  CookieChecker(const CookieChecker&) = delete;
  CookieChecker& operator=(const CookieChecker&) = delete;
  ~CookieChecker();

  // Keys the checker with the device's public key; the cookie secret counts as expired.
  void Init(const NoisePublicKey& pk);
  bool CheckMAC1(std::span<const std::uint8_t> msg) const;
  // src: the sender's source bytes as the bind's endpoint gives them.
  bool CheckMAC2(std::span<const std::uint8_t> msg, std::span<const std::uint8_t> src) const;
  // The cookie reply for msg, to be sent to src; fails only when the random source does.
  base::Result<MessageCookieReply> CreateReply(std::span<const std::uint8_t> msg,
                                               std::uint32_t recv,
                                               std::span<const std::uint8_t> src);

 private:
  friend class CookieTestPeer;

  mutable base::SharedMutex mutex;
  struct {
    Hash key{};
  } mac1 GUARDED_BY(mutex);
  struct {
    Hash secret{};
    std::optional<Clock::time_point> secret_set;  // none until the first draw
    Hash encryption_key{};
  } mac2 GUARDED_BY(mutex);
};

class CookieGenerator {
 public:
  CookieGenerator() = default;
  CookieGenerator(const CookieGenerator&) = delete;
  CookieGenerator& operator=(const CookieGenerator&) = delete;
  ~CookieGenerator();

  // Keys the generator with the peer's public key and forgets any cookie.
  void Init(const NoisePublicKey& pk);
  // Writes MAC1, and MAC2 while a cookie younger than 120 s is held, into msg in place.
  void AddMacs(std::span<std::uint8_t> msg);
  // Takes the cookie of a reply to the last message sent; false when it does not decrypt.
  bool ConsumeReply(const MessageCookieReply& msg);

 private:
  friend class CookieTestPeer;

  base::SharedMutex mutex;
  struct {
    Hash key{};
  } mac1 GUARDED_BY(mutex);
  struct {
    Mac128 cookie{};
    std::optional<Clock::time_point> cookie_set;  // none while no cookie was received
    bool has_last_mac1 = false;
    Mac128 last_mac1{};
    Hash encryption_key{};
  } mac2 GUARDED_BY(mutex);
};

}  // namespace cv::wireguard::device
