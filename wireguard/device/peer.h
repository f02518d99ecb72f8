// One remote WireGuard peer as the handshake sees it: its handshake state, its transport
// keypairs and its cookie generator. Peers are made by Device::NewPeer and shared through
// std::shared_ptr (the peer table and the index table hold them); the owning device outlives them.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/error.h"
#include "wireguard/device/cookie.h"
#include "wireguard/device/handshake.h"
#include "wireguard/device/keypair.h"

namespace cv::wireguard::device {

class Device;

struct Peer {
  // "peer(" + the first four and the last four base64 characters of the public key + ")".
  std::string String() const;

  // Derives the transport keypair from a finished handshake and rotates the keypairs: as
  // initiator the new keypair becomes current at once; as responder it waits in next.
  base::Error BeginSymmetricSession();
  // True when keypair was next and has just become current.
  bool ReceivedWithKeypair(const std::shared_ptr<Keypair>& keypair);
  // Drops the handshake in progress and stops sending under current and next (used when the
  // device's private key changes); received messages are still accepted under them.
  void ExpireCurrentKeypairs();
  // Drops every keypair and clears the handshake.
  void ZeroAndFlushAll();

  std::atomic<bool> isRunning{false};
  Keypairs keypairs;
  Handshake handshake;
  Device* device = nullptr;
  CookieGenerator cookieGenerator;
};

}  // namespace cv::wireguard::device
