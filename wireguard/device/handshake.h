// The per-peer Noise IKpsk2 handshake state (a field of Peer). The mutex guards every field but
// the fixed remote static key; the device's handshake workers and the send path take it in the
// engine's lock order: the device's static identity, the peer table, this mutex, the peer's
// keypairs, the index table.
#pragma once

#include <cstdint>
#include <string>

#include "base/mutex.h"
#include "base/thread_annotations.h"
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
  void Clear() REQUIRES(mutex);

  mutable base::SharedMutex mutex;
  HandshakeState state GUARDED_BY(mutex) = HandshakeState::kZeroed;
  Hash hash GUARDED_BY(mutex){};
  Hash chain_key GUARDED_BY(mutex){};
  NoisePresharedKey preshared_key GUARDED_BY(mutex){};
  NoisePrivateKey local_ephemeral GUARDED_BY(mutex){};
  std::uint32_t local_index GUARDED_BY(mutex) = 0;  // 0: no index held
  std::uint32_t remote_index GUARDED_BY(mutex) = 0;
  NoisePublicKey remote_static{};  // fixed when the peer is made, then read without the lock
  NoisePublicKey remote_ephemeral GUARDED_BY(mutex){};
  Hash precomputed_static_static GUARDED_BY(mutex){};  // all zero when invalid
  tai64n::Timestamp last_timestamp GUARDED_BY(mutex){};
  Clock::time_point last_initiation_consumption GUARDED_BY(mutex){};
  Clock::time_point last_sent_handshake GUARDED_BY(mutex){};
};

}  // namespace cv::wireguard::device
