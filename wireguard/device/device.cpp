#include "wireguard/device/device.h"

#include <mutex>
#include <utility>
#include <vector>

namespace cv::wireguard::device {

Device::Device(Logger logger) : log(std::move(logger)) {
  rate.limiter.Init();
  indexTable.Init();
}

base::Result<std::shared_ptr<Peer>> Device::NewPeer(const NoisePublicKey& pk) {
  std::shared_lock identity_lock(staticIdentity.mutex);
  std::unique_lock peers_lock(peers.mutex);
  if (peers.keyMap.size() >= kMaxPeers) return base::Error::New("too many peers");
  if (peers.keyMap.contains(pk)) return base::Error::New("adding existing peer");

  auto peer = std::make_shared<Peer>();
  peer->device = this;
  peer->cookieGenerator.Init(pk);
  {
    std::unique_lock handshake_lock(peer->handshake.mutex);
    // An invalid secret leaves it zero; every handshake with the peer then fails.
    static_cast<void>(
        staticIdentity.privateKey.SharedSecret(pk, peer->handshake.precomputedStaticStatic));
    peer->handshake.remoteStatic = pk;
  }
  peers.keyMap.emplace(pk, peer);
  return peer;
}

std::shared_ptr<Peer> Device::LookupPeer(const NoisePublicKey& pk) const {
  std::shared_lock lock(peers.mutex);
  auto it = peers.keyMap.find(pk);
  return it == peers.keyMap.end() ? nullptr : it->second;
}

void Device::RemovePeerLocked(const std::shared_ptr<Peer>& peer) {
  peer->isRunning = false;
  peer->ZeroAndFlushAll();
  peers.keyMap.erase(peer->handshake.remoteStatic);
}

base::Error Device::SetPrivateKey(const NoisePrivateKey& sk) {
  std::unique_lock identity_lock(staticIdentity.mutex);
  if (sk.Equals(staticIdentity.privateKey)) return {};

  std::unique_lock peers_lock(peers.mutex);
  const NoisePublicKey public_key = sk.PublicKey();
  std::vector<std::shared_ptr<Peer>> own_key;
  for (const auto& [pk, peer] : peers.keyMap) {
    if (pk.Equals(public_key)) own_key.push_back(peer);
  }
  for (const auto& peer : own_key) RemovePeerLocked(peer);

  staticIdentity.privateKey = sk;
  staticIdentity.publicKey = public_key;
  cookieChecker.Init(public_key);

  for (const auto& [pk, peer] : peers.keyMap) {
    // Exclusive, since the secret is written; handshakes that read it wait meanwhile.
    std::unique_lock handshake_lock(peer->handshake.mutex);
    static_cast<void>(sk.SharedSecret(pk, peer->handshake.precomputedStaticStatic));
  }
  for (const auto& [pk, peer] : peers.keyMap) peer->ExpireCurrentKeypairs();
  return {};
}

void Device::DeleteKeypair(const std::shared_ptr<Keypair>& keypair) {
  if (keypair) indexTable.Delete(keypair->localIndex);
}

}  // namespace cv::wireguard::device
