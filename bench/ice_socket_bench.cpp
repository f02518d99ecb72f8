// Overlay socket paths, per datagram of 1312 bytes over loopback at batch 1 and 128: plain
// sendmmsg/recvmmsg (the floor), the batched socket's WriteBatchTo/ReadBatch, and a host
// candidate's WriteBatchTo through the receiving demultiplexer's reader to a registered
// receiver. "allocs_per_batch" counts operator new on every thread per batch and must read 0
// once the pools are warm. The receiving sockets get 4 MiB of buffer, so that the kernel drops
// none of a batch.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/netip.h"
#include "bench/allocation_counter.h"
#include "logging/logger.h"
#include "pkg/ice/candidate_host.h"
#include "pkg/ice/mux.h"
#include "pkg/ice/net_conn.h"
#include "pkg/ice/udp_net_conn.h"
#include "pkg/stun/timing.h"

namespace {

using cv::ice::ReceivedPacket;

constexpr std::size_t kDatagram = 1312;
constexpr int kTunnelMtu = 1420;

// A non-blocking UDP socket bound to 127.0.0.1 on a free port.
int LoopbackSocket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int room = 4 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof(room)) < 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));
  }
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof(in)) < 0) std::abort();
  return fd;
}

cv::base::AddrPort LocalAddr(int fd) {
  sockaddr_in in{};
  socklen_t len = sizeof(in);
  getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len);
  return cv::base::MustParseAddrPort("127.0.0.1:" + std::to_string(ntohs(in.sin_port)));
}

sockaddr_in SockAddrOf(int fd) {
  sockaddr_in in{};
  socklen_t len = sizeof(in);
  getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len);
  return in;
}

void Report(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * state.range(0) *
                          static_cast<std::int64_t>(kDatagram));
}

AllocationCounter AllocsPerBatch(benchmark::State& state) {
  return AllocationCounter(state, "allocs_per_batch", cv::allocations::Counter::kAllThreads);
}

// The floor: one sendmmsg of the batch, then recvmmsg until all of it is read, on one thread.
void BM_PlainMmsg(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const int tx = LoopbackSocket();
  const int rx = LoopbackSocket();
  sockaddr_in to = SockAddrOf(rx);
  std::vector<std::uint8_t> out(kDatagram, 0x04);
  std::vector<std::vector<std::uint8_t>> in(n, std::vector<std::uint8_t>(2048));
  std::vector<iovec> out_iov(n, iovec{out.data(), out.size()});
  std::vector<iovec> in_iov(n);
  std::vector<mmsghdr> send(n), recv(n);
  std::vector<sockaddr_in> from(n);
  for (std::size_t i = 0; i < n; ++i) {
    send[i].msg_hdr.msg_name = &to;
    send[i].msg_hdr.msg_namelen = sizeof(to);
    send[i].msg_hdr.msg_iov = &out_iov[i];
    send[i].msg_hdr.msg_iovlen = 1;
    in_iov[i] = {in[i].data(), in[i].size()};
  }
  {
    const AllocationCounter allocs = AllocsPerBatch(state);
    for (auto _ : state) {
      if (sendmmsg(tx, send.data(), static_cast<unsigned>(n), 0) != static_cast<int>(n)) {
        state.SkipWithError("sendmmsg");
        break;
      }
      for (std::size_t got = 0; got < n;) {
        for (std::size_t i = 0; i < n - got; ++i) {
          recv[i].msg_hdr = {};
          recv[i].msg_hdr.msg_name = &from[i];
          recv[i].msg_hdr.msg_namelen = sizeof(from[i]);
          recv[i].msg_hdr.msg_iov = &in_iov[i];
          recv[i].msg_hdr.msg_iovlen = 1;
        }
        const int r = recvmmsg(rx, recv.data(), static_cast<unsigned>(n - got), 0, nullptr);
        if (r > 0) got += static_cast<std::size_t>(r);
      }
    }
  }
  Report(state);
  close(tx);
  close(rx);
}

// The batched socket on its own: WriteBatchTo, then ReadBatch until the batch is back.
void BM_BatchedSocket(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const int rx_fd = LoopbackSocket();
  const cv::base::AddrPort to = LocalAddr(rx_fd);
  auto tx = cv::ice::NewUDPNetConn(LoopbackSocket(), cv::logging::NoLogger());
  auto rx = cv::ice::NewUDPNetConn(rx_fd, cv::logging::NoLogger());
  if (!tx.ok() || !rx.ok()) std::abort();
  const std::vector<std::uint8_t> datagram(kDatagram, 0x04);
  const std::vector<std::span<const std::uint8_t>> batch(n, datagram);
  std::vector<std::unique_ptr<ReceivedPacket>> storage;
  std::vector<ReceivedPacket*> packets;
  for (std::size_t i = 0; i < n; ++i) {
    storage.push_back(std::make_unique<ReceivedPacket>(cv::ice::PacketBufferSize(kTunnelMtu)));
    packets.push_back(storage.back().get());
  }
  {
    const AllocationCounter allocs = AllocsPerBatch(state);
    for (auto _ : state) {
      auto [sent, err] = (*tx)->WriteBatchTo(batch, to);
      if (err || sent != n) {
        state.SkipWithError("WriteBatchTo");
        break;
      }
      for (std::size_t got = 0; got < n;) {
        auto read = (*rx)->ReadBatch(std::span(packets).subspan(got));
        if (read.ok()) got += *read;
      }
    }
  }
  Report(state);
  (*tx)->Close().IgnoreError();  // loopback sockets; nothing to report
  (*rx)->Close().IgnoreError();
}

// A host candidate's WriteBatchTo to a demultiplexer whose reader (on an executor thread)
// delivers to the receiver registered for the candidate; the next batch goes once the receiver
// has had the whole batch.
void BM_HostCandidateToDemultiplexer(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  auto host =
      cv::ice::CandidateLocalHost::New({.interface_name = "",
                                        .address = cv::base::MustParseAddrPort("127.0.0.1:0"),
                                        .stun_server_urls = {},
                                        .tunnel_mtu = kTunnelMtu,
                                        .timing = std::nullopt,
                                        .logger = cv::logging::NoLogger(),
                                        .observer = {},
                                        .runtime = {}});
  const int rx_fd = LoopbackSocket();
  const cv::base::AddrPort to = LocalAddr(rx_fd);
  auto conn = cv::ice::NewUDPNetConn(rx_fd, cv::logging::NoLogger());
  if (!host.ok() || !conn.ok()) std::abort();
  auto mux =
      cv::ice::MuxDefault::New(*conn, kTunnelMtu, cv::stun::DefaultTiming, cv::logging::NoLogger());
  if (!mux.ok()) std::abort();
  std::atomic<std::size_t> delivered{0};
  if ((*mux)->RegisterPacketReceiverByRemoteAddr(
          (*host)->Endpoint(), {[&delivered](std::span<cv::transport::RoutedPacket> packets) {
                                  delivered.fetch_add(packets.size(), std::memory_order_release);
                                  return cv::base::Error();
                                },
                                0})) {
    std::abort();
  }
  const std::vector<std::uint8_t> datagram(kDatagram, 0x04);
  const std::vector<std::span<const std::uint8_t>> batch(n, datagram);
  std::size_t expected = 0;
  auto one_batch = [&] {
    auto [sent, err] = (*host)->WriteBatchTo(batch, to);
    if (err || sent != n) return false;
    expected += n;
    while (delivered.load(std::memory_order_acquire) < expected) std::this_thread::yield();
    return true;
  };
  for (int i = 0; i < 8; ++i) one_batch();  // warms the pools
  {
    const AllocationCounter allocs = AllocsPerBatch(state);
    for (auto _ : state) {
      if (!one_batch()) {
        state.SkipWithError("WriteBatchTo");
        break;
      }
    }
  }
  Report(state);
  (*mux)->Close().IgnoreError();  // loopback sockets; nothing to report
  (*host)->Close().IgnoreError();
}

BENCHMARK(BM_PlainMmsg)->Arg(1)->Arg(128)->UseRealTime();
BENCHMARK(BM_BatchedSocket)->Arg(1)->Arg(128)->UseRealTime();
BENCHMARK(BM_HostCandidateToDemultiplexer)->Arg(1)->Arg(128)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
