// For this package's tests: two devices that know each other as peers, a logger that keeps its
// lines, and access to the handshake with chosen ephemeral keys and timestamp.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "wireguard/device/device.h"

namespace cv::wireguard::device {

class DeviceTestPeer {
 public:
  static base::Result<MessageInitiation> CreateInitiation(Device& device,
                                                          const std::shared_ptr<Peer>& peer,
                                                          const NoisePrivateKey& ephemeral,
                                                          const tai64n::Timestamp& timestamp) {
    return device.CreateMessageInitiationWith(peer, ephemeral, timestamp);
  }
  static base::Result<MessageResponse> CreateResponse(Device& device,
                                                      const std::shared_ptr<Peer>& peer,
                                                      const NoisePrivateKey& ephemeral) {
    return device.CreateMessageResponseWith(peer, ephemeral);
  }
  static NoisePublicKey PublicKey(Device& device) {
    base::ReaderLock lock(device.static_identity_.mutex());
    return device.static_identity_.public_key();
  }
  static std::size_t PeerCount(Device& device) {
    base::ReaderLock lock(device.peers_.mutex());
    return device.peers_.size();
  }
  // Forgets every peer without removing it, as if the table had lost them.
  static void ClearPeerTable(Device& device) {
    base::MutexLock lock(device.peers_.mutex());
    device.peers_.Clear();
  }
  // The bind of a bare device, set before its first use.
  static void SetBind(Device& device, std::shared_ptr<conn::Bind> bind) {
    device.net_.SetBind(std::move(bind));
  }
  // Counts the device as under load until the Unix time in nanoseconds.
  static void HoldUnderLoadUntil(Device& device, std::int64_t until) {
    device.rate_.under_load_until_ = until;
  }
  static ratelimiter::Ratelimiter& Limiter(Device& device) { return device.rate_.limiter(); }
};

namespace testing_util {

class LogLines {
 public:
  Logger MakeLogger() {
    return Logger{LogFunction([this](std::string_view line) {
                    std::lock_guard lock(mu_);
                    lines_.emplace_back(line);
                  }),
                  LogFunction()};
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

inline NoisePrivateKey MustNewPrivateKey() { return NewPrivateKey().value(); }

// One side of a pair: its device and its record of the other side.
struct Party {
  LogLines log;
  std::unique_ptr<Device> device;
  NoisePrivateKey key;
  std::shared_ptr<Peer> peer;
};

// Devices a and b with each other's peer, both running.
struct Pair {
  Party a;
  Party b;

  Pair() {
    for (Party* party : {&a, &b}) {
      party->device = std::make_unique<Device>(party->log.MakeLogger());
      party->key = MustNewPrivateKey();
      EXPECT_TRUE(party->device->SetPrivateKey(party->key).ok());
    }
    a.peer = a.device->NewPeer(b.key.PublicKey()).value();
    b.peer = b.device->NewPeer(a.key.PublicKey()).value();
    a.peer->is_running = true;
    b.peer->is_running = true;
  }
};

// from's initiation as to receives it: marshalled with MACs and decoded again.
inline MessageInitiation SendInitiation(Party& from) {
  auto msg = from.device->CreateMessageInitiation(from.peer);
  EXPECT_TRUE(msg.ok()) << msg.error().Message();
  auto bytes = msg->Marshal();
  from.peer->cookie_generator.AddMacs(bytes);
  MessageInitiation received;
  EXPECT_TRUE(received.Unmarshal(bytes));
  return received;
}

inline MessageResponse SendResponse(Party& from) {
  auto msg = from.device->CreateMessageResponse(from.peer);
  EXPECT_TRUE(msg.ok()) << msg.error().Message();
  auto bytes = msg->Marshal();
  from.peer->cookie_generator.AddMacs(bytes);
  EXPECT_TRUE(from.peer->BeginSymmetricSession().ok());
  MessageResponse received;
  EXPECT_TRUE(received.Unmarshal(bytes));
  return received;
}

// A full handshake started by initiator; both sides derive their keypairs.
inline void Handshake(Party& initiator, Party& responder) {
  ASSERT_EQ(responder.device->ConsumeMessageInitiation(SendInitiation(initiator)), responder.peer);
  ASSERT_EQ(initiator.device->ConsumeMessageResponse(SendResponse(responder)), initiator.peer);
  ASSERT_TRUE(initiator.peer->BeginSymmetricSession().ok());
}

// Lets the next initiation from the same peer pass the flood check (20 ms).
inline void SkipFloodWindow(Peer& peer) {
  base::MutexLock lock(peer.handshake.mutex);
  peer.handshake.last_initiation_consumption -= std::chrono::seconds(1);
}

// Lets the next initiation pass the replay check too, which one made within the same TAI64N slot
// (16.8 ms) as the last would fail.
inline void ForgetLastInitiation(Peer& peer) {
  SkipFloodWindow(peer);
  base::MutexLock lock(peer.handshake.mutex);
  peer.handshake.last_timestamp = {};
}

}  // namespace testing_util
}  // namespace cv::wireguard::device
