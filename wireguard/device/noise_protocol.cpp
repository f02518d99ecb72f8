// The Noise IKpsk2 handshake of WireGuard: creating and consuming initiations and responses.
#include <mutex>
#include <string_view>

#include "base/base64.h"
#include "wireguard/device/aead.h"
#include "wireguard/device/device.h"

namespace cv::wireguard::device {
namespace {

constexpr std::string_view kNoiseConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kWGIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

struct InitialState {
  Hash chainKey;
  Hash hash;
};

const InitialState& Initial() {
  static const InitialState initial = [] {
    InitialState state;
    Blake2s256(state.chainKey, {base::AsBytes(kNoiseConstruction)});
    Blake2s256(state.hash, {state.chainKey, base::AsBytes(kWGIdentifier)});
    return state;
  }();
  return initial;
}

// Every handshake AEAD uses the all-zero nonce, each key once, with the running hash as
// associated data.
void Seal(std::span<std::uint8_t> dst, const Hash& key, std::span<const std::uint8_t> plaintext,
          const Hash& hash) {
  ChaCha20Poly1305(key).Seal(dst, 0, plaintext, hash);
}

bool Open(std::span<std::uint8_t> dst, const Hash& key, std::span<const std::uint8_t> sealed,
          const Hash& hash) {
  return ChaCha20Poly1305(key).Open(dst, 0, sealed, hash);
}

}  // namespace

base::Result<MessageInitiation> Device::CreateMessageInitiation(const std::shared_ptr<Peer>& peer) {
  CV_ASSIGN_OR_RETURN(const NoisePrivateKey ephemeral, NewPrivateKey());
  return CreateMessageInitiationWith(peer, ephemeral, tai64n::Now());
}

base::Result<MessageInitiation> Device::CreateMessageInitiationWith(
    const std::shared_ptr<Peer>& peer, const NoisePrivateKey& ephemeral,
    const tai64n::Timestamp& timestamp) {
  std::shared_lock identity_lock(staticIdentity.mutex);
  Handshake& handshake = peer->handshake;
  std::unique_lock handshake_lock(handshake.mutex);

  handshake.hash = Initial().hash;
  handshake.chainKey = Initial().chainKey;
  handshake.localEphemeral = ephemeral;
  MixHash(handshake.hash, handshake.hash, handshake.remoteStatic);

  MessageInitiation msg;
  msg.Type = kMessageInitiationType;
  msg.Ephemeral = handshake.localEphemeral.PublicKey();
  MixKey(handshake.chainKey, handshake.chainKey, msg.Ephemeral);
  MixHash(handshake.hash, handshake.hash, msg.Ephemeral);

  KeyBytes ss;
  Hash key;
  ZeroOnExit wipe({ss, key});
  CV_RETURN_IF_ERROR(handshake.localEphemeral.SharedSecret(handshake.remoteStatic, ss));
  KDF2(handshake.chainKey, key, handshake.chainKey, ss);
  Seal(msg.Static, key, staticIdentity.publicKey, handshake.hash);
  MixHash(handshake.hash, handshake.hash, msg.Static);

  if (ConstantTimeIsZero(handshake.precomputedStaticStatic)) return ErrInvalidPublicKey;
  KDF2(handshake.chainKey, key, handshake.chainKey, handshake.precomputedStaticStatic);
  Seal(msg.Timestamp, key, timestamp, handshake.hash);

  if (handshake.localIndex != 0) indexTable.Delete(handshake.localIndex);
  handshake.localIndex = 0;
  CV_ASSIGN_OR_RETURN(msg.Sender, indexTable.NewIndexForHandshake(peer, &handshake));
  handshake.localIndex = msg.Sender;

  MixHash(handshake.hash, handshake.hash, msg.Timestamp);
  handshake.state = HandshakeState::kInitiationCreated;
  return msg;
}

std::shared_ptr<Peer> Device::ConsumeMessageInitiation(const MessageInitiation& msg) {
  if (msg.Type != kMessageInitiationType) return nullptr;
  std::shared_lock identity_lock(staticIdentity.mutex);

  Hash hash;
  Hash chain_key;
  KeyBytes ss;
  Hash key;
  ZeroOnExit wipe({hash, chain_key, ss, key});
  MixHash(hash, Initial().hash, staticIdentity.publicKey);
  MixHash(hash, hash, msg.Ephemeral);
  MixKey(chain_key, Initial().chainKey, msg.Ephemeral);

  if (!staticIdentity.privateKey.SharedSecret(msg.Ephemeral, ss).ok()) return nullptr;
  KDF2(chain_key, key, chain_key, ss);
  NoisePublicKey peer_pk;
  if (!Open(peer_pk, key, msg.Static, hash)) return nullptr;
  MixHash(hash, hash, msg.Static);

  std::shared_ptr<Peer> peer = LookupPeer(peer_pk);
  if (!peer || !peer->isRunning) return nullptr;
  Handshake& handshake = peer->handshake;

  tai64n::Timestamp timestamp;
  bool replay;
  bool flood;
  {
    std::shared_lock handshake_lock(handshake.mutex);
    if (ConstantTimeIsZero(handshake.precomputedStaticStatic)) return nullptr;
    KDF2(chain_key, key, chain_key, handshake.precomputedStaticStatic);
    if (!Open(timestamp, key, msg.Timestamp, hash)) return nullptr;
    MixHash(hash, hash, msg.Timestamp);
    replay = !timestamp.After(handshake.lastTimestamp);
    flood = Clock::now() - handshake.lastInitiationConsumption <= kHandshakeInitiationRate;
  }
  if (replay) {
    log.Verbosef("{} - ConsumeMessageInitiation: handshake replay @ {}", peer->String(),
                 timestamp.String());
    return nullptr;
  }
  if (flood) {
    log.Verbosef("{} - ConsumeMessageInitiation: handshake flood", peer->String());
    return nullptr;
  }

  std::unique_lock handshake_lock(handshake.mutex);
  handshake.hash = hash;
  handshake.chainKey = chain_key;
  handshake.remoteIndex = msg.Sender;
  handshake.remoteEphemeral = msg.Ephemeral;
  if (timestamp.After(handshake.lastTimestamp)) handshake.lastTimestamp = timestamp;
  const Clock::time_point now = Clock::now();
  if (now > handshake.lastInitiationConsumption) handshake.lastInitiationConsumption = now;
  handshake.state = HandshakeState::kInitiationConsumed;
  return peer;
}

base::Result<MessageResponse> Device::CreateMessageResponse(const std::shared_ptr<Peer>& peer) {
  Handshake& handshake = peer->handshake;
  std::unique_lock handshake_lock(handshake.mutex);
  if (handshake.state != HandshakeState::kInitiationConsumed) {
    return base::Error::New("handshake initiation must be consumed first");
  }

  if (handshake.localIndex != 0) indexTable.Delete(handshake.localIndex);
  handshake.localIndex = 0;
  CV_ASSIGN_OR_RETURN(handshake.localIndex, indexTable.NewIndexForHandshake(peer, &handshake));

  MessageResponse msg;
  msg.Type = kMessageResponseType;
  msg.Sender = handshake.localIndex;
  msg.Receiver = handshake.remoteIndex;

  CV_ASSIGN_OR_RETURN(handshake.localEphemeral, NewPrivateKey());
  msg.Ephemeral = handshake.localEphemeral.PublicKey();
  MixHash(handshake.hash, handshake.hash, msg.Ephemeral);
  MixKey(handshake.chainKey, handshake.chainKey, msg.Ephemeral);

  KeyBytes ss;
  Hash tau;
  Hash key;
  ZeroOnExit wipe({ss, tau, key});
  CV_RETURN_IF_ERROR(handshake.localEphemeral.SharedSecret(handshake.remoteEphemeral, ss));
  MixKey(handshake.chainKey, handshake.chainKey, ss);
  CV_RETURN_IF_ERROR(handshake.localEphemeral.SharedSecret(handshake.remoteStatic, ss));
  MixKey(handshake.chainKey, handshake.chainKey, ss);

  KDF3(handshake.chainKey, tau, key, handshake.chainKey, handshake.presharedKey);
  MixHash(handshake.hash, handshake.hash, tau);
  Seal(msg.Empty, key, {}, handshake.hash);
  MixHash(handshake.hash, handshake.hash, msg.Empty);
  handshake.state = HandshakeState::kResponseCreated;
  return msg;
}

std::shared_ptr<Peer> Device::ConsumeMessageResponse(const MessageResponse& msg) {
  if (msg.Type != kMessageResponseType) return nullptr;
  const IndexTableEntry entry = indexTable.Lookup(msg.Receiver);
  if (entry.handshake == nullptr) return nullptr;
  Handshake& handshake = *entry.handshake;

  Hash hash;
  Hash chain_key;
  KeyBytes ss;
  Hash tau;
  Hash key;
  ZeroOnExit wipe({hash, chain_key, ss, tau, key});
  {
    std::shared_lock identity_lock(staticIdentity.mutex);
    std::shared_lock handshake_lock(handshake.mutex);
    if (handshake.state != HandshakeState::kInitiationCreated) return nullptr;

    MixHash(hash, handshake.hash, msg.Ephemeral);
    MixKey(chain_key, handshake.chainKey, msg.Ephemeral);
    if (!handshake.localEphemeral.SharedSecret(msg.Ephemeral, ss).ok()) return nullptr;
    MixKey(chain_key, chain_key, ss);
    if (!staticIdentity.privateKey.SharedSecret(msg.Ephemeral, ss).ok()) return nullptr;
    MixKey(chain_key, chain_key, ss);

    KDF3(chain_key, tau, key, chain_key, handshake.presharedKey);
    MixHash(hash, hash, tau);
    std::array<std::uint8_t, 0> empty;
    if (!Open(empty, key, msg.Empty, hash)) return nullptr;
    MixHash(hash, hash, msg.Empty);
  }

  std::unique_lock handshake_lock(handshake.mutex);
  // A new initiation may have replaced the one answered while no lock was held.
  if (handshake.state != HandshakeState::kInitiationCreated ||
      handshake.localIndex != msg.Receiver) {
    return nullptr;
  }
  handshake.hash = hash;
  handshake.chainKey = chain_key;
  handshake.remoteIndex = msg.Sender;
  handshake.state = HandshakeState::kResponseConsumed;
  return entry.peer;
}

}  // namespace cv::wireguard::device
