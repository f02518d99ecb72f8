// A pair of binds joined in memory, for running engines against each other in tests: what one
// sends to the other's address arrives at the other's receive function, in batches, as borrowed
// packets. The pair never drops a datagram while both are open: a full receive queue holds the
// sender back, which a real bind must never do, so a test that fills it must keep the partner
// receiving. Datagrams for a closed partner are lost, as on a real network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/netip.h"
#include "base/result.h"
#include "wireguard/conn/conn.h"

namespace cv::wireguard::conn {

class MemoryBind final : public Bind {
 public:
  static constexpr int kBatchSize = 128;
  // Datagrams queued for one receiving bind; beyond that Send waits.
  static constexpr std::size_t kQueueCapacity = 1024;
  // The port that Open(0) picks: 51820 for the first bind of the pair, 51821 for the second.
  static constexpr std::uint16_t kDefaultPort = 51820;

  ~MemoryBind() override;

  int BatchSize() const override { return kBatchSize; }
  // Releases every queued datagram; never fails.
  base::Error Close() override;
  // One receive function, "receiveBorrowed". Fails when the bind is already open.
  base::Result<OpenResult> Open(std::uint16_t port) override;
  base::Result<EndpointPtr> ParseEndpoint(std::string_view text) override;
  // Needs an AddrPortEndpoint naming the partner's address; fails with ErrClosed when this bind
  // is closed and refuses datagrams over PooledPacket::kCapacity bytes before sending any.
  base::Error Send(std::span<const std::span<const std::uint8_t>> bufs,
                   const EndpointPtr& endpoint) override;
  // Accepted and ignored.
  base::Error SetMark(std::uint32_t) override { return {}; }

  // Where this bind receives: 192.0.2.1 (first) or 192.0.2.2 (second) and the port of its last
  // Open (0 before the first).
  base::AddrPort LocalAddr() const;
  // Received packets not yet released: queued or lent to the receiver.
  std::size_t PacketsOutstanding() const;

 private:
  struct Link;
  friend struct MemoryBindPair NewMemoryBindPair();
  MemoryBind(std::shared_ptr<Link> link, int side);

  std::shared_ptr<Link> link_;
  int side_;
};

struct MemoryBindPair {
  std::unique_ptr<MemoryBind> first;
  std::unique_ptr<MemoryBind> second;
};

MemoryBindPair NewMemoryBindPair();

}  // namespace cv::wireguard::conn
