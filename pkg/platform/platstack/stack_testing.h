// For the package's tests and benchmarks: a packet injector that records what the stack sends,
// and checksummed packets (lwIP checks the checksums of what it receives). Header-only.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/platform/platpacket/packet_builder_testing.h"
#include "pkg/platform/plattun/participants.h"

namespace cv::platstack::testing {

using Bytes = platpacket::testing::Bytes;

struct SentPacket {
  std::string direction;
  Bytes bytes;
};

// Records every injected packet; Next waits for one.
class RecordingInjector final : public plattun::PacketInjector {
 public:
  base::Error InjectTunnelPacket(plattun::Direction direction,
                                 std::span<const std::uint8_t> packet) override {
    {
      std::lock_guard lock(mu_);
      sent_.push_back({std::string(direction), Bytes(packet.begin(), packet.end())});
    }
    cv_.notify_all();
    return {};
  }
  // Records each packet; counts the calls.
  base::Error InjectTunnelPackets(plattun::Direction direction,
                                  std::span<const std::span<const std::uint8_t>> packets) override {
    batch_calls_.fetch_add(1);
    return PacketInjector::InjectTunnelPackets(direction, packets);
  }
  int BatchCalls() const { return batch_calls_.load(); }

  std::optional<SentPacket> Next(std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !sent_.empty(); })) return std::nullopt;
    SentPacket packet = std::move(sent_.front());
    sent_.pop_front();
    return packet;
  }

  std::size_t Pending() {
    std::lock_guard lock(mu_);
    return sent_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<SentPacket> sent_;
  std::atomic<int> batch_calls_{0};
};

inline std::uint32_t SumWords(std::span<const std::uint8_t> bytes, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) sum += (bytes[i] << 8) | bytes[i + 1];
  if (bytes.size() % 2 != 0) sum += bytes.back() << 8;
  return sum;
}

inline std::uint16_t Fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// Fills in the IPv4 header checksum and the TCP or UDP checksum of an IPv4 or IPv6 packet.
inline Bytes WithChecksums(Bytes packet) {
  using platpacket::testing::PutBE16;
  const bool v4 = (packet[0] >> 4) == 4;
  const std::size_t header = v4 ? (packet[0] & 0x0F) * 4u : 40u;
  const std::uint8_t protocol = v4 ? packet[9] : packet[6];
  if (v4) {
    PutBE16(packet, 10, 0);
    PutBE16(packet, 10, Fold(SumWords(std::span(packet).subspan(0, header))));
  }
  const std::size_t checksum_at = protocol == 6 ? 16 : protocol == 17 ? 6 : 0;
  if (checksum_at == 0) return packet;
  std::span<std::uint8_t> transport = std::span(packet).subspan(header);
  PutBE16(packet, header + checksum_at, 0);
  std::uint32_t sum =
      v4 ? SumWords(std::span(packet).subspan(12, 8)) : SumWords(std::span(packet).subspan(8, 32));
  sum += protocol + static_cast<std::uint32_t>(transport.size());
  std::uint16_t checksum = Fold(SumWords(transport, sum));
  if (protocol == 17 && checksum == 0) checksum = 0xFFFF;
  PutBE16(packet, header + checksum_at, checksum);
  return packet;
}

inline void PutBE32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

inline std::uint32_t BE32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return (std::uint32_t{bytes[offset]} << 24) | (std::uint32_t{bytes[offset + 1]} << 16) |
         (std::uint32_t{bytes[offset + 2]} << 8) | bytes[offset + 3];
}

// A TCP segment with sequence and acknowledgement numbers.
inline Bytes TCPSegment(std::uint16_t src_port, std::uint16_t dst_port, std::uint8_t flags,
                        std::uint32_t seq, std::uint32_t ack, const Bytes& payload = {}) {
  Bytes segment = platpacket::testing::TCP(src_port, dst_port, flags, payload);
  PutBE32(segment, 4, seq);
  PutBE32(segment, 8, ack);
  return segment;
}

// An IPv4 packet with checksums.
inline Bytes IPv4Packet(std::string_view src, std::string_view dst, std::uint8_t protocol,
                        const Bytes& transport) {
  return WithChecksums(platpacket::testing::IPv4(src, dst, protocol, transport));
}

// Joins two local IPv4 addresses of a stack as if each were the peer `via` of the other: what the
// stack sends outbound from a to via arrives inbound from via to b, and the other way round.
// (lwIP would loop a packet between its own addresses inside itself, past the stack's direction
// rules.) Packets are fed on a thread of its own: the stack sends under lwIP's core lock, which
// taking a packet needs too. Other packets are dropped.
class CrossoverInjector final : public plattun::PacketInjector {
 public:
  CrossoverInjector(std::weak_ptr<plattun::LocalPacketEndpoint> stack, std::string_view a,
                    std::string_view b, std::string_view via)
      : stack_(std::move(stack)),
        a_(base::MustParseAddr(a).As4()),
        b_(base::MustParseAddr(b).As4()),
        via_(base::MustParseAddr(via).As4()),
        feeder_([this](std::stop_token stop) { Feed(stop); }) {}

  base::Error InjectTunnelPacket(plattun::Direction direction,
                                 std::span<const std::uint8_t> packet) override {
    if (direction != plattun::kDirectionOutbound || packet.size() < 20 || packet[0] >> 4 != 4) {
      return {};
    }
    Bytes crossed(packet.begin(), packet.end());
    std::span<std::uint8_t> src = std::span(crossed).subspan(12, 4);
    std::span<std::uint8_t> dst = std::span(crossed).subspan(16, 4);
    if (!std::equal(dst.begin(), dst.end(), via_.begin())) return {};
    const Addr4& to = std::equal(src.begin(), src.end(), a_.begin()) ? b_ : a_;
    std::copy(via_.begin(), via_.end(), src.begin());
    std::copy(to.begin(), to.end(), dst.begin());
    {
      std::lock_guard lock(mu_);
      queue_.push_back(WithChecksums(std::move(crossed)));
    }
    cv_.notify_all();
    return {};
  }

 private:
  using Addr4 = std::array<std::uint8_t, 4>;

  void Feed(std::stop_token stop) {
    for (;;) {
      Bytes packet;
      {
        std::unique_lock lock(mu_);
        if (!cv_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
        packet = std::move(queue_.front());
        queue_.pop_front();
      }
      if (auto stack = stack_.lock()) {
        stack->ProcessLocalTunnelPacket(plattun::kDirectionInbound, packet, base::Time{});
      }
    }
  }

  const std::weak_ptr<plattun::LocalPacketEndpoint> stack_;
  const Addr4 a_, b_, via_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Bytes> queue_;
  std::jthread feeder_;  // last: stops before the rest goes
};

}  // namespace cv::platstack::testing
