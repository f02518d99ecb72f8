// The WireGuard device's identity and handshake core: the static key pair, the peer table, the
// index table, the cookie checker and the handshake rate limiter, with the operations that create
// and consume handshake messages. All operations are safe from any thread. Locks nest in this
// order: staticIdentity, peers, a peer's handshake, its keypairs, the index table.
#pragma once

#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "base/error.h"
#include "base/result.h"
#include "wireguard/device/cookie.h"
#include "wireguard/device/indextable.h"
#include "wireguard/device/logger.h"
#include "wireguard/device/noise_messages.h"
#include "wireguard/device/noise_types.h"
#include "wireguard/device/peer.h"
#include "wireguard/ratelimiter/ratelimiter.h"
#include "wireguard/tai64n/tai64n.h"

namespace cv::wireguard::device {

inline constexpr std::size_t kMaxPeers = 1 << 16;

class Device {
 public:
  explicit Device(Logger logger);
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // A new, stopped peer for pk. Fails with "too many peers" or "adding existing peer".
  base::Result<std::shared_ptr<Peer>> NewPeer(const NoisePublicKey& pk);
  std::shared_ptr<Peer> LookupPeer(const NoisePublicKey& pk) const;
  // Sets the device's key: a peer whose public key equals the new public key is removed; every
  // other peer gets its static-static secret recomputed and its current keypairs expired. The
  // same key again changes nothing. Always succeeds.
  base::Error SetPrivateKey(const NoisePrivateKey& sk);

  // Every field but MAC1 and MAC2, which the sender adds with the peer's cookie generator.
  base::Result<MessageInitiation> CreateMessageInitiation(const std::shared_ptr<Peer>& peer);
  // The running peer whose valid, fresh initiation msg is, recorded in its handshake; or none.
  std::shared_ptr<Peer> ConsumeMessageInitiation(const MessageInitiation& msg);
  // The answer to the consumed initiation; MACs are added by the sender.
  base::Result<MessageResponse> CreateMessageResponse(const std::shared_ptr<Peer>& peer);
  // The peer whose initiation msg validly answers; or none.
  std::shared_ptr<Peer> ConsumeMessageResponse(const MessageResponse& msg);
  // Drops keypair's index so no received message finds it; nothing for none.
  void DeleteKeypair(const std::shared_ptr<Keypair>& keypair);

  // The state below is shared by the engine's files under the locks named with each record.
  struct {
    mutable std::shared_mutex mutex;
    NoisePrivateKey privateKey{};
    NoisePublicKey publicKey{};
  } staticIdentity;
  struct {
    mutable std::shared_mutex mutex;
    std::unordered_map<NoisePublicKey, std::shared_ptr<Peer>, NoisePublicKeyHash> keyMap;
  } peers;
  struct {
    ratelimiter::Ratelimiter limiter;
  } rate;
  IndexTable indexTable;
  CookieChecker cookieChecker;
  Logger log;

 private:
  friend class DeviceTestPeer;

  // CreateMessageInitiation with a given ephemeral key and timestamp.
  base::Result<MessageInitiation> CreateMessageInitiationWith(const std::shared_ptr<Peer>& peer,
                                                              const NoisePrivateKey& ephemeral,
                                                              const tai64n::Timestamp& timestamp);
  // Requires peers.mutex held for writing.
  void RemovePeerLocked(const std::shared_ptr<Peer>& peer);
};

}  // namespace cv::wireguard::device
