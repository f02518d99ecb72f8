#include <fmt/format.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "base/mutex.h"
#include "base/netip.h"
#include "wireguard/conn/packet_pool.h"
#include "wireguard/conn/udp_bind.h"
#include "wireguard/conn/udp_receive_linux.h"
#include "wireguard/conn/udp_send_linux.h"
#include "wireguard/conn/udp_socket_linux.h"

namespace cv::wireguard::conn {
namespace {

class UDPBind final : public Bind {
 public:
  explicit UDPBind(UDPBindOptions options)
      : offloads_(options.offloads), send_messages_(std::move(options.send_messages)) {}
  ~UDPBind() override { Close().IgnoreError(); }

  int BatchSize() const override { return kUDPBindBatchSize; }

  base::Error Close() override {
    std::shared_ptr<Sockets> sockets;
    {
      base::MutexLock lock(mu_);
      sockets = std::move(sockets_);
    }
    if (sockets) sockets->Close();  // outside mu_: it waits for sends in flight
    return {};
  }

  base::Result<OpenResult> Open(std::uint16_t port) override {
    base::MutexLock lock(mu_);
    if (sockets_) return base::Error::New("bind is already open");
    CV_ASSIGN_OR_RETURN(OpenedSockets opened, OpenSockets(port, offloads_));
    if (mark_ != 0) {
      if (base::Error err = ApplyMark(*opened.sockets, mark_)) {
        opened.sockets->Close();
        return err;
      }
    }
    OpenResult result;
    result.actual_port = opened.port;
    const std::pair<int, const char*> receivers[] = {{opened.sockets->v4().fd, "receiveIPv4"},
                                                     {opened.sockets->v6().fd, "receiveIPv6"}};
    for (const auto& [fd, name] : receivers) {
      if (fd < 0) continue;
      auto receiver = std::make_shared<Receiver>(opened.sockets, fd, pool_);
      result.receive_funcs.push_back(ReceiveBorrowedFunc{
          name, [receiver](std::span<BorrowedPacket*> slots) { return receiver->Receive(slots); },
          [receiver](std::span<BorrowedPacket*> slots) { return receiver->TryReceive(slots); },
          receiver->WaitFiles()});
    }
    sockets_ = std::move(opened.sockets);
    return result;
  }

  base::Result<EndpointPtr> ParseEndpoint(std::string_view text) override {
    CV_ASSIGN_OR_RETURN(base::AddrPort dst, base::ParseAddrPort(text));
    return NewUDPEndpoint(dst);
  }

  base::Error Send(std::span<const std::span<const std::uint8_t>> bufs,
                   const EndpointPtr& endpoint) override {
    const auto* dst = dynamic_cast<const UDPEndpoint*>(endpoint.get());
    if (dst == nullptr) return base::Error::New("endpoint is not a UDP endpoint");
    std::shared_ptr<Sockets> sockets;
    {
      base::MutexLock lock(mu_);
      sockets = sockets_;
    }
    if (!sockets || !sockets->Enter()) return ErrClosed;
    CallScope scope(*sockets);
    UDPSocket& socket = dst->IsV6() ? sockets->v6() : sockets->v4();
    if (socket.fd < 0) {
      return base::Errorf("no {} socket to send to {}", dst->IsV6() ? "IPv6" : "IPv4",
                          dst->DstToString());
    }
    return SendDatagrams(socket, bufs, *dst, send_messages_);
  }

  base::Error SetMark(std::uint32_t mark) override {
    base::MutexLock lock(mu_);
    if (sockets_) CV_RETURN_IF_ERROR(ApplyMark(*sockets_, mark));
    mark_ = mark;
    return {};
  }

 private:
  const bool offloads_;
  const SendMessagesFunc send_messages_;
  base::Mutex mu_;
  std::shared_ptr<Sockets> sockets_ GUARDED_BY(mu_);  // while open
  std::uint32_t mark_ GUARDED_BY(mu_) = 0;
  // Shared by every Open: packets lent before a Close are released into it afterwards.
  const std::shared_ptr<PacketPool> pool_ = PacketPool::New();
};

}  // namespace

std::unique_ptr<Bind> NewUDPBind(UDPBindOptions options) {
  if (!options.send_messages) options.send_messages = ::sendmmsg;
  return std::make_unique<UDPBind>(std::move(options));
}

}  // namespace cv::wireguard::conn
