// The Noise IKpsk2 handshake of WireGuard: creating and consuming initiations and responses.
#include <string_view>

#include "base/base64.h"
#include "base/mutex.h"
#include "wireguard/device/aead.h"
#include "wireguard/device/device.h"

namespace cv::wireguard::device {
namespace {

constexpr std::string_view kNoiseConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kWGIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

struct InitialState {
  Hash chain_key;
  Hash hash;
};

const InitialState& Initial() {
  static const InitialState initial = [] {
    InitialState state;
    Blake2s256(state.chain_key, {base::AsBytes(kNoiseConstruction)});
    Blake2s256(state.hash, {state.chain_key, base::AsBytes(kWGIdentifier)});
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
  base::ReaderLock identity_lock(static_identity_.mutex());
  Handshake& handshake = peer->handshake;
  base::MutexLock handshake_lock(handshake.mutex);

  handshake.hash = Initial().hash;
  handshake.chain_key = Initial().chain_key;
  handshake.local_ephemeral = ephemeral;
  MixHash(handshake.hash, handshake.hash, handshake.remote_static);

  MessageInitiation msg;
  msg.Type = kMessageInitiationType;
  msg.Ephemeral = handshake.local_ephemeral.PublicKey();
  MixKey(handshake.chain_key, handshake.chain_key, msg.Ephemeral);
  MixHash(handshake.hash, handshake.hash, msg.Ephemeral);

  KeyBytes ss;
  Hash key;
  ZeroOnExit wipe({ss, key});
  CV_RETURN_IF_ERROR(handshake.local_ephemeral.SharedSecret(handshake.remote_static, ss));
  KDF2(handshake.chain_key, key, handshake.chain_key, ss);
  Seal(msg.Static, key, static_identity_.public_key(), handshake.hash);
  MixHash(handshake.hash, handshake.hash, msg.Static);

  if (ConstantTimeIsZero(handshake.precomputed_static_static)) return ErrInvalidPublicKey;
  KDF2(handshake.chain_key, key, handshake.chain_key, handshake.precomputed_static_static);
  Seal(msg.Timestamp, key, timestamp, handshake.hash);

  if (handshake.local_index != 0) index_table_.Delete(handshake.local_index);
  handshake.local_index = 0;
  CV_ASSIGN_OR_RETURN(msg.Sender, index_table_.NewIndexForHandshake(peer, &handshake));
  handshake.local_index = msg.Sender;

  MixHash(handshake.hash, handshake.hash, msg.Timestamp);
  handshake.state = HandshakeState::kInitiationCreated;
  return msg;
}

std::shared_ptr<Peer> Device::ConsumeMessageInitiation(const MessageInitiation& msg) {
  if (msg.Type != kMessageInitiationType) return nullptr;
  base::ReaderLock identity_lock(static_identity_.mutex());

  Hash hash;
  Hash chain_key;
  KeyBytes ss;
  Hash key;
  ZeroOnExit wipe({hash, chain_key, ss, key});
  MixHash(hash, Initial().hash, static_identity_.public_key());
  MixHash(hash, hash, msg.Ephemeral);
  MixKey(chain_key, Initial().chain_key, msg.Ephemeral);

  if (!static_identity_.private_key().SharedSecret(msg.Ephemeral, ss).ok()) return nullptr;
  KDF2(chain_key, key, chain_key, ss);
  NoisePublicKey peer_pk;
  if (!Open(peer_pk, key, msg.Static, hash)) return nullptr;
  MixHash(hash, hash, msg.Static);

  std::shared_ptr<Peer> peer = LookupPeer(peer_pk);
  if (!peer || !peer->is_running) return nullptr;
  Handshake& handshake = peer->handshake;

  tai64n::Timestamp timestamp;
  bool replay;
  bool flood;
  {
    base::ReaderLock handshake_lock(handshake.mutex);
    if (ConstantTimeIsZero(handshake.precomputed_static_static)) return nullptr;
    KDF2(chain_key, key, chain_key, handshake.precomputed_static_static);
    if (!Open(timestamp, key, msg.Timestamp, hash)) return nullptr;
    MixHash(hash, hash, msg.Timestamp);
    replay = !timestamp.After(handshake.last_timestamp);
    flood = Clock::now() - handshake.last_initiation_consumption <= kHandshakeInitiationRate;
  }
  if (replay) {
    log_.Verbosef("{} - ConsumeMessageInitiation: handshake replay @ {}", peer->String(),
                  timestamp.String());
    return nullptr;
  }
  if (flood) {
    log_.Verbosef("{} - ConsumeMessageInitiation: handshake flood", peer->String());
    return nullptr;
  }

  base::MutexLock handshake_lock(handshake.mutex);
  handshake.hash = hash;
  handshake.chain_key = chain_key;
  handshake.remote_index = msg.Sender;
  handshake.remote_ephemeral = msg.Ephemeral;
  if (timestamp.After(handshake.last_timestamp)) handshake.last_timestamp = timestamp;
  const Clock::time_point now = Clock::now();
  if (now > handshake.last_initiation_consumption) handshake.last_initiation_consumption = now;
  handshake.state = HandshakeState::kInitiationConsumed;
  return peer;
}

base::Result<MessageResponse> Device::CreateMessageResponse(const std::shared_ptr<Peer>& peer) {
  CV_ASSIGN_OR_RETURN(const NoisePrivateKey ephemeral, NewPrivateKey());
  return CreateMessageResponseWith(peer, ephemeral);
}

base::Result<MessageResponse> Device::CreateMessageResponseWith(const std::shared_ptr<Peer>& peer,
                                                                const NoisePrivateKey& ephemeral) {
  Handshake& handshake = peer->handshake;
  base::MutexLock handshake_lock(handshake.mutex);
  if (handshake.state != HandshakeState::kInitiationConsumed) {
    return base::Error::New("handshake initiation must be consumed first");
  }

  if (handshake.local_index != 0) index_table_.Delete(handshake.local_index);
  handshake.local_index = 0;
  CV_ASSIGN_OR_RETURN(handshake.local_index, index_table_.NewIndexForHandshake(peer, &handshake));

  MessageResponse msg;
  msg.Type = kMessageResponseType;
  msg.Sender = handshake.local_index;
  msg.Receiver = handshake.remote_index;

  handshake.local_ephemeral = ephemeral;
  msg.Ephemeral = handshake.local_ephemeral.PublicKey();
  MixHash(handshake.hash, handshake.hash, msg.Ephemeral);
  MixKey(handshake.chain_key, handshake.chain_key, msg.Ephemeral);

  KeyBytes ss;
  Hash tau;
  Hash key;
  ZeroOnExit wipe({ss, tau, key});
  CV_RETURN_IF_ERROR(handshake.local_ephemeral.SharedSecret(handshake.remote_ephemeral, ss));
  MixKey(handshake.chain_key, handshake.chain_key, ss);
  CV_RETURN_IF_ERROR(handshake.local_ephemeral.SharedSecret(handshake.remote_static, ss));
  MixKey(handshake.chain_key, handshake.chain_key, ss);

  KDF3(handshake.chain_key, tau, key, handshake.chain_key, handshake.preshared_key);
  MixHash(handshake.hash, handshake.hash, tau);
  Seal(msg.Empty, key, {}, handshake.hash);
  MixHash(handshake.hash, handshake.hash, msg.Empty);
  handshake.state = HandshakeState::kResponseCreated;
  return msg;
}

std::shared_ptr<Peer> Device::ConsumeMessageResponse(const MessageResponse& msg) {
  if (msg.Type != kMessageResponseType) return nullptr;
  const IndexTableEntry entry = index_table_.Lookup(msg.Receiver);
  if (entry.handshake == nullptr) return nullptr;
  Handshake& handshake = *entry.handshake;

  Hash hash;
  Hash chain_key;
  KeyBytes ss;
  Hash tau;
  Hash key;
  ZeroOnExit wipe({hash, chain_key, ss, tau, key});
  {
    base::ReaderLock identity_lock(static_identity_.mutex());
    base::ReaderLock handshake_lock(handshake.mutex);
    if (handshake.state != HandshakeState::kInitiationCreated) return nullptr;

    MixHash(hash, handshake.hash, msg.Ephemeral);
    MixKey(chain_key, handshake.chain_key, msg.Ephemeral);
    if (!handshake.local_ephemeral.SharedSecret(msg.Ephemeral, ss).ok()) return nullptr;
    MixKey(chain_key, chain_key, ss);
    if (!static_identity_.private_key().SharedSecret(msg.Ephemeral, ss).ok()) return nullptr;
    MixKey(chain_key, chain_key, ss);

    KDF3(chain_key, tau, key, chain_key, handshake.preshared_key);
    MixHash(hash, hash, tau);
    std::array<std::uint8_t, 0> empty;
    if (!Open(empty, key, msg.Empty, hash)) return nullptr;
    MixHash(hash, hash, msg.Empty);
  }

  base::MutexLock handshake_lock(handshake.mutex);
  // A new initiation may have replaced the one answered while no lock was held.
  if (handshake.state != HandshakeState::kInitiationCreated ||
      handshake.local_index != msg.Receiver) {
    return nullptr;
  }
  handshake.hash = hash;
  handshake.chain_key = chain_key;
  handshake.remote_index = msg.Sender;
  handshake.state = HandshakeState::kResponseConsumed;
  return entry.peer;
}

}  // namespace cv::wireguard::device
