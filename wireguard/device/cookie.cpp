#include "wireguard/device/cookie.h"

#include <sodium.h>

#include <stdexcept>
#include <string_view>

#include "base/base64.h"
#include "base/mutex.h"
#include "wireguard/device/aead.h"

namespace cv::wireguard::device {
namespace {

constexpr std::string_view kWGLabelMAC1 = "mac1----";
constexpr std::string_view kWGLabelCookie = "cookie--";
constexpr std::size_t kMacsSize = 2 * kBlake2sSize128;

// The offsets of MAC1 and MAC2 at the end of a handshake message.
struct MacOffsets {
  std::size_t mac1;
  std::size_t mac2;
};

std::optional<MacOffsets> Offsets(std::size_t size) {
  if (size < kMacsSize) return std::nullopt;
  return MacOffsets{size - kMacsSize, size - kBlake2sSize128};
}

void LabeledKey(Hash& out, std::string_view label, const NoisePublicKey& pk) {
  Blake2s256(out, {base::AsBytes(label), pk});
}

bool Fresh(const std::optional<Clock::time_point>& set, Clock::time_point now) {
  return set.has_value() && now - *set <= kCookieRefreshTime;
}

// MAC over the message up to the MAC's own offset, compared in constant time with what it holds.
bool CheckMac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> msg,
              std::size_t offset) {
  Mac128 mac;
  Mac(mac, key, msg.first(offset));
  return sodium_memcmp(mac.data(), msg.data() + offset, mac.size()) == 0;
}

}  // namespace

CookieChecker::~CookieChecker() { Zero(mac2.secret); }

void CookieChecker::Init(const NoisePublicKey& pk) {
  base::MutexLock lock(mutex);
  LabeledKey(mac1.key, kWGLabelMAC1, pk);
  LabeledKey(mac2.encryption_key, kWGLabelCookie, pk);
  mac2.secret_set.reset();
}

bool CookieChecker::CheckMAC1(std::span<const std::uint8_t> msg) const {
  const auto offsets = Offsets(msg.size());
  if (!offsets) return false;
  base::ReaderLock lock(mutex);
  return CheckMac(mac1.key, msg, offsets->mac1);
}

bool CookieChecker::CheckMAC2(std::span<const std::uint8_t> msg,
                              std::span<const std::uint8_t> src) const {
  const auto offsets = Offsets(msg.size());
  if (!offsets) return false;
  base::ReaderLock lock(mutex);
  if (!Fresh(mac2.secret_set, Clock::now())) return false;
  Mac128 cookie;
  ZeroOnExit wipe({cookie});
  Mac(cookie, mac2.secret, src);
  return CheckMac(cookie, msg, offsets->mac2);
}

base::Result<MessageCookieReply> CookieChecker::CreateReply(std::span<const std::uint8_t> msg,
                                                            std::uint32_t recv,
                                                            std::span<const std::uint8_t> src) {
  const auto offsets = Offsets(msg.size());
  if (!offsets) return base::Error::New("message too short for a cookie reply");
  bool fresh = false;
  {
    base::ReaderLock lock(mutex);
    fresh = Fresh(mac2.secret_set, Clock::now());
  }
  if (!fresh) {
    // Two workers may both refresh; the later draw wins, as any one would do.
    base::MutexLock write_lock(mutex);
    CV_RETURN_IF_ERROR(RandomBytes(mac2.secret));
    mac2.secret_set = Clock::now();
  }
  base::ReaderLock lock(mutex);
  Mac128 cookie;
  ZeroOnExit wipe({cookie});
  Mac(cookie, mac2.secret, src);

  MessageCookieReply reply;
  reply.Type = kMessageCookieReplyType;
  reply.Receiver = recv;
  CV_RETURN_IF_ERROR(RandomBytes(reply.Nonce));
  XChaCha20Poly1305Seal(reply.Cookie, mac2.encryption_key, reply.Nonce, cookie,
                        msg.subspan(offsets->mac1, kBlake2sSize128));
  return reply;
}

CookieGenerator::~CookieGenerator() { Zero(mac2.cookie); }

void CookieGenerator::Init(const NoisePublicKey& pk) {
  base::MutexLock lock(mutex);
  LabeledKey(mac1.key, kWGLabelMAC1, pk);
  LabeledKey(mac2.encryption_key, kWGLabelCookie, pk);
  mac2.cookie_set.reset();
}

void CookieGenerator::AddMacs(std::span<std::uint8_t> msg) {
  const auto offsets = Offsets(msg.size());
  if (!offsets) throw std::invalid_argument("AddMacs: message shorter than its MACs");
  base::MutexLock lock(mutex);
  Mac128 mac;
  Mac(mac, mac1.key, msg.first(offsets->mac1));
  std::copy(mac.begin(), mac.end(), msg.begin() + static_cast<std::ptrdiff_t>(offsets->mac1));
  mac2.last_mac1 = mac;
  mac2.has_last_mac1 = true;

  if (!Fresh(mac2.cookie_set, Clock::now())) return;
  Mac(mac, mac2.cookie, msg.first(offsets->mac2));
  std::copy(mac.begin(), mac.end(), msg.begin() + static_cast<std::ptrdiff_t>(offsets->mac2));
}

bool CookieGenerator::ConsumeReply(const MessageCookieReply& msg) {
  base::MutexLock lock(mutex);
  if (!mac2.has_last_mac1) return false;
  Mac128 cookie;
  ZeroOnExit wipe({cookie});
  if (!XChaCha20Poly1305Open(cookie, mac2.encryption_key, msg.Nonce, msg.Cookie, mac2.last_mac1)) {
    return false;
  }
  mac2.cookie = cookie;
  mac2.cookie_set = Clock::now();
  return true;
}

}  // namespace cv::wireguard::device
