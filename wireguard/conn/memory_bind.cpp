#include "wireguard/conn/memory_bind.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "wireguard/conn/addr_endpoint.h"
#include "wireguard/conn/packet_pool.h"

namespace cv::wireguard::conn {

namespace {

// One bind's receiving state. Guarded by the link's mutex.
struct Side {
  explicit Side(base::Addr address) : addr(std::move(address)), queue(MemoryBind::kQueueCapacity) {}

  bool Full() const { return count == queue.size(); }
  void Push(PooledPacket* packet) {
    queue[(head + count) % queue.size()] = packet;
    ++count;
  }
  PooledPacket* Pop() {
    PooledPacket* packet = queue[head];
    head = (head + 1) % queue.size();
    --count;
    return packet;
  }

  base::Addr addr;
  std::uint16_t port = 0;
  bool open = false;
  // Raised by every Open: receive functions of an earlier Open stay closed.
  std::uint64_t generation = 0;
  // The source of what this side sends.
  EndpointPtr endpoint;
  std::shared_ptr<PacketPool> pool = PacketPool::New();
  std::vector<PooledPacket*> queue;  // ring of count packets from head
  std::size_t head = 0;
  std::size_t count = 0;
  base::CondVar not_empty;
  base::CondVar not_full;
};

// The receive function of one Open of the side me.
base::Result<std::size_t> Receive(base::Mutex& mu, Side& me, std::uint64_t generation,
                                  std::span<BorrowedPacket*> slots) {
  if (slots.empty()) return std::size_t{0};
  base::MutexLock lock(mu);
  const auto closed = [&] { return !me.open || me.generation != generation; };
  me.not_empty.Wait(lock, [&] { return me.count > 0 || closed(); });
  if (closed()) return ErrClosed;
  const std::size_t n =
      std::min({slots.size(), static_cast<std::size_t>(MemoryBind::kBatchSize), me.count});
  for (std::size_t i = 0; i < n; ++i) slots[i] = me.Pop();
  me.not_full.NotifyAll();
  return n;
}

}  // namespace

struct MemoryBind::Link {
  base::Mutex mu;
  Side sides[2] = {Side(base::MustParseAddr("192.0.2.1")), Side(base::MustParseAddr("192.0.2.2"))};
};

MemoryBindPair NewMemoryBindPair() {
  auto link = std::make_shared<MemoryBind::Link>();
  return {std::unique_ptr<MemoryBind>(new MemoryBind(link, 0)),
          std::unique_ptr<MemoryBind>(new MemoryBind(link, 1))};
}

MemoryBind::MemoryBind(std::shared_ptr<Link> link, int side)
    : link_(std::move(link)), side_(side) {}

MemoryBind::~MemoryBind() { Close().IgnoreError(); }

base::Error MemoryBind::Close() {
  std::vector<PooledPacket*> queued;
  {
    base::MutexLock lock(link_->mu);
    Side& me = link_->sides[side_];
    if (!me.open) return {};
    me.open = false;
    queued.reserve(me.count);
    while (me.count > 0) queued.push_back(me.Pop());
    me.not_empty.NotifyAll();
    me.not_full.NotifyAll();
    link_->sides[1 - side_].not_full.NotifyAll();  // senders from this bind give up
  }
  for (PooledPacket* packet : queued) packet->Release();
  return {};
}

base::Result<OpenResult> MemoryBind::Open(std::uint16_t port) {
  base::MutexLock lock(link_->mu);
  Side& me = link_->sides[side_];
  if (me.open) return base::Error::New("bind is already open");
  me.port = port != 0 ? port : static_cast<std::uint16_t>(kDefaultPort + side_);
  me.open = true;
  const std::uint64_t generation = ++me.generation;
  me.endpoint = std::make_shared<AddrPortEndpoint>(base::AddrPort(me.addr, me.port));

  OpenResult result;
  result.actual_port = me.port;
  result.receive_funcs.push_back(ReceiveBorrowedFunc{
      "receiveBorrowed",
      [link = link_, side = side_, generation](std::span<BorrowedPacket*> slots) {
        return Receive(link->mu, link->sides[side], generation, slots);
      }});
  return result;
}

base::Result<EndpointPtr> MemoryBind::ParseEndpoint(std::string_view text) {
  base::Result<base::AddrPort> addr_port = base::ParseAddrPort(text);
  if (!addr_port.ok()) return addr_port.error();
  return EndpointPtr(std::make_shared<AddrPortEndpoint>(*addr_port));
}

base::Error MemoryBind::Send(std::span<const std::span<const std::uint8_t>> bufs,
                             const EndpointPtr& endpoint) {
  const auto* dst = dynamic_cast<const AddrPortEndpoint*>(endpoint.get());
  if (dst == nullptr) return base::Error::New("endpoint is not an address endpoint");
  for (const auto& buf : bufs) {
    if (buf.size() > PooledPacket::kCapacity) {
      return base::Errorf("datagram of {} bytes exceeds {}", buf.size(), PooledPacket::kCapacity);
    }
  }

  base::MutexLock lock(link_->mu);
  Side& me = link_->sides[side_];
  Side& partner = link_->sides[1 - side_];
  if (!me.open) return ErrClosed;
  if (dst->Dst() != base::AddrPort(partner.addr, partner.port)) {
    return base::Errorf("no memory bind at {}", dst->DstToString());
  }
  const std::uint64_t generation = partner.generation;
  for (const auto& buf : bufs) {
    partner.not_full.Wait(lock, [&] {
      return !partner.Full() || !partner.open || partner.generation != generation || !me.open;
    });
    if (!me.open) return ErrClosed;
    if (!partner.open || partner.generation != generation) return {};  // nobody listens: lost
    PooledPacket* packet = partner.pool->Get();
    std::memcpy(packet->Buffer().data(), buf.data(), buf.size());
    packet->SetReceived(buf.size(), me.endpoint);
    partner.Push(packet);
    partner.not_empty.NotifyOne();
  }
  return {};
}

base::AddrPort MemoryBind::LocalAddr() const {
  base::MutexLock lock(link_->mu);
  const Side& me = link_->sides[side_];
  return base::AddrPort(me.addr, me.port);
}

std::size_t MemoryBind::PacketsOutstanding() const {
  base::MutexLock lock(link_->mu);
  return link_->sides[side_].pool->Outstanding();
}

}  // namespace cv::wireguard::conn
