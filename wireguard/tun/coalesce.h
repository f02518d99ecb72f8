// Coalescing for a TUN file with offloads: the in-order TCP segments of one flow in a batch of
// packets to write become one segmentation-offload packet (the first segment's headers with the
// total length, the payloads one after the other, a virtio_net_hdr asking the host to segment
// and checksum); every other packet goes out alone behind an empty virtio_net_hdr. Packets of
// one flow keep their order; packets of different flows may pass each other. Segments join only
// with valid checksums, the same headers apart from lengths, ids and sequence numbers, ACK set
// and no flag but PSH on the last one. Where the host takes UDP segmentation, the datagrams of a
// UDP flow join the same way: equal sizes (the last may be shorter), checksums present and valid,
// the same headers apart from lengths and ids. No allocation: a Coalescer holds fixed arrays and
// is used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "wireguard/tun/virtio_hdr.h"

namespace cv::wireguard::tun {

class Coalescer {
 public:
  // Packets one Plan takes at most, and segments one coalesced packet holds at most.
  static constexpr std::size_t kMaxBatch = 128;
  static constexpr std::size_t kMaxSegments = 64;
  // Parts of one packet to write: the header block, then one payload per segment.
  static constexpr std::size_t kMaxParts = kMaxSegments + 1;

  using Packet = std::span<const std::uint8_t>;

  // udp: the host takes UDP segmentation-offload packets.
  explicit Coalescer(bool udp = false) : udp_(udp) {}

  // Groups packets (at most kMaxBatch; they must stay valid until the last Parts call) into
  // the packets to write, in the order they go out.
  void Plan(std::span<const Packet> packets);
  // How many packets to write.
  std::size_t Units() const { return units_; }
  // How many of the planned packets unit k carries.
  std::size_t Members(std::size_t k) const { return units_info_[k].members; }
  // Unit k as consecutive parts that make up one write to the TUN file, virtio_net_hdr
  // included. Valid until the next Parts or Plan call.
  std::span<const Packet> Parts(std::size_t k);

 private:
  struct Unit {
    std::uint8_t head = 0;  // index of the first packet
    std::uint8_t tail = 0;  // index of the last packet
    std::uint8_t members = 0;
    bool open = false;  // may still take segments
    bool head_checked = false;
    std::uint32_t next_seq = 0;
    std::uint16_t gso_size = 0;
    std::uint32_t total = 0;  // IP length of the coalesced packet
  };

  void Add(std::uint8_t index);
  bool Joins(const Unit& unit, std::uint8_t index) const;
  void Close(std::size_t open_slot);

  const bool udp_;
  std::span<const Packet> packets_;
  std::array<Unit, kMaxBatch> units_info_{};
  std::size_t units_ = 0;
  std::array<std::uint8_t, kMaxBatch> next_{};  // next member of the same unit
  std::array<std::uint8_t, kMaxBatch> open_{};  // units that may still grow
  std::size_t open_count_ = 0;
  std::array<Packet, kMaxParts> parts_{};
  std::array<std::uint8_t, kVirtioNetHdrSize + 60 + 60> header_{};
};

}  // namespace cv::wireguard::tun
