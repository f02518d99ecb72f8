// The per-peer Noise IKpsk2 handshake state (a field of Peer). The mutex guards every field; the
// device's handshake workers and the send path take it in the engine's lock order: the device's
// static identity, the peer table, this mutex, the peer's keypairs, the index table.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>

#include "wireguard/device/constants.h"
#include "wireguard/device/noise_crypto.h"
#include "wireguard/device/noise_types.h"
#include "wireguard/tai64n/tai64n.h"

namespace cv::wireguard::device {

enum class HandshakeState : int {
  kZeroed = 0,
  kInitiationCreated = 1,
  kInitiationConsumed = 2,
  kResponseCreated = 3,
  kResponseConsumed = 4,
};

// "handshakeZeroed" ... "handshakeResponseConsumed"; "Handshake(UNKNOWN:%d)" otherwise.
std::string String(HandshakeState state);

struct Handshake {
  Handshake() = default;
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;
  ~Handshake();

  // Zeroes the ephemerals, chaining key and hash and forgets the local index (callers delete it
  // from the index table first). Keeps the replay and flood state and the static keys.
  void Clear();

  HandshakeState state = HandshakeState::kZeroed;
  mutable std::shared_mutex mutex;
  Hash hash{};
  Hash chain_key{};
  NoisePresharedKey preshared_key{};
  NoisePrivateKey local_ephemeral{};
  std::uint32_t local_index = 0;  // 0: no index held
  std::uint32_t remote_index = 0;
  NoisePublicKey remote_static{};
  NoisePublicKey remote_ephemeral{};
  Hash precomputed_static_static{};  // all zero when invalid
  tai64n::Timestamp last_timestamp{};
  Clock::time_point last_initiation_consumption{};
  Clock::time_point last_sent_handshake{};
};

}  // namespace cv::wireguard::device
