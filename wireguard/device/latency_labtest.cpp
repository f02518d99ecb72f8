// The latency probe across a real link: two engines in two namespaces (tunnel_lab.h); 20 ms of
// delay added to one side's veth shows up in the measured round trip. The delay is `tc netem`
// where the kernel has it, otherwise an iptables NFQUEUE rule whose queue this test holds each
// packet in for 20 ms. Needs root; skipped otherwise.
#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "tests/lab/netns.h"
#include "wireguard/device/latency_probe.h"
#include "wireguard/device/tunnel_lab.h"

namespace cv::wireguard::device {
namespace {

using std::chrono::milliseconds;

constexpr auto kAddedDelay = milliseconds(20);
constexpr std::uint16_t kQueueNumber = 7;

// Holds every packet of one NFQUEUE queue for a fixed delay, then accepts it: the netem stand-in.
// The netlink socket is made inside the namespace; the thread serving it may run anywhere.
class QueueDelayer {
 public:
  static base::Result<std::unique_ptr<QueueDelayer>> Start(const lab::Netns& ns,
                                                           Clock::duration delay) {
    std::unique_ptr<QueueDelayer> d(new QueueDelayer(delay));
    CV_RETURN_IF_ERROR(
        ns.Run([&] { d->fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER); }));
    if (d->fd_ < 0) return base::Errorf("netfilter netlink socket: {}", std::strerror(errno));
    nfqnl_msg_config_cmd cmd{};
    cmd.command = NFQNL_CFG_CMD_BIND;
    CV_RETURN_IF_ERROR(d->Request(NFQNL_MSG_CONFIG, NFQA_CFG_CMD, &cmd, sizeof(cmd), true));
    nfqnl_msg_config_params params{};
    params.copy_range = 0;
    params.copy_mode = NFQNL_COPY_META;
    CV_RETURN_IF_ERROR(
        d->Request(NFQNL_MSG_CONFIG, NFQA_CFG_PARAMS, &params, sizeof(params), true));
    d->thread_ = std::jthread([raw = d.get()](std::stop_token stop) { raw->Serve(stop); });
    return d;
  }
  ~QueueDelayer() {
    thread_ = {};  // stops and joins
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  struct Held {
    Clock::time_point due;
    std::uint32_t id;  // network order, as received
  };

  explicit QueueDelayer(Clock::duration delay) : delay_(delay) {}

  // One nfnetlink queue message with a single attribute; with ack, waits for the kernel's answer.
  base::Error Request(std::uint16_t type, std::uint16_t attr_type, const void* attr,
                      std::size_t attr_size, bool ack) {
    std::vector<std::uint8_t> msg(NLMSG_SPACE(sizeof(nfgenmsg)) +
                                  NLA_ALIGN(NLA_HDRLEN + attr_size));
    auto* nlh = reinterpret_cast<nlmsghdr*>(msg.data());
    nlh->nlmsg_len = static_cast<std::uint32_t>(msg.size());
    nlh->nlmsg_type = static_cast<std::uint16_t>((NFNL_SUBSYS_QUEUE << 8) | type);
    nlh->nlmsg_flags = NLM_F_REQUEST | (ack ? NLM_F_ACK : 0);
    auto* gen = static_cast<nfgenmsg*>(NLMSG_DATA(nlh));
    gen->nfgen_family = AF_UNSPEC;
    gen->version = NFNETLINK_V0;
    gen->res_id = htons(kQueueNumber);
    auto* nla = reinterpret_cast<nlattr*>(msg.data() + NLMSG_SPACE(sizeof(nfgenmsg)));
    nla->nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + attr_size);
    nla->nla_type = attr_type;
    std::memcpy(reinterpret_cast<std::uint8_t*>(nla) + NLA_HDRLEN, attr, attr_size);
    if (::send(fd_, msg.data(), msg.size(), 0) < 0) {
      return base::Errorf("netlink send: {}", std::strerror(errno));
    }
    if (!ack) return {};
    std::uint8_t buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n < static_cast<ssize_t>(NLMSG_HDRLEN)) return base::Error::New("netlink: no answer");
    const auto* answer = reinterpret_cast<const nlmsghdr*>(buf);
    if (answer->nlmsg_type == NLMSG_ERROR) {
      const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(answer));
      if (err->error != 0) return base::Errorf("nfqueue config: {}", std::strerror(-err->error));
    }
    return {};
  }

  void Serve(const std::stop_token& stop) {
    std::deque<Held> held;  // a fixed delay keeps arrival order
    std::vector<std::uint8_t> buf(1 << 16);
    while (!stop.stop_requested()) {
      int timeout_ms = 10;
      if (!held.empty()) {
        const auto left = std::chrono::ceil<milliseconds>(held.front().due - Clock::now());
        timeout_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, timeout_ms));
      }
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, timeout_ms) > 0) {
        const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) Collect({buf.data(), static_cast<std::size_t>(n)}, held);
      }
      while (!held.empty() && held.front().due <= Clock::now()) {
        nfqnl_msg_verdict_hdr verdict{};
        verdict.verdict = htonl(NF_ACCEPT);
        verdict.id = held.front().id;
        static_cast<void>(
            Request(NFQNL_MSG_VERDICT, NFQA_VERDICT_HDR, &verdict, sizeof(verdict), false));
        held.pop_front();
      }
    }
  }

  void Collect(std::span<std::uint8_t> data, std::deque<Held>& held) const {
    int left = static_cast<int>(data.size());
    for (auto* nlh = reinterpret_cast<nlmsghdr*>(data.data()); NLMSG_OK(nlh, left);
         nlh = NLMSG_NEXT(nlh, left)) {
      if (nlh->nlmsg_type != ((NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET)) continue;
      auto* attr = reinterpret_cast<std::uint8_t*>(NLMSG_DATA(nlh)) + NLMSG_ALIGN(sizeof(nfgenmsg));
      auto* end = reinterpret_cast<std::uint8_t*>(nlh) + nlh->nlmsg_len;
      while (attr + NLA_HDRLEN <= end) {
        const auto* nla = reinterpret_cast<const nlattr*>(attr);
        if (nla->nla_len < NLA_HDRLEN) break;
        if ((nla->nla_type & NLA_TYPE_MASK) == NFQA_PACKET_HDR) {
          nfqnl_msg_packet_hdr hdr;
          std::memcpy(&hdr, attr + NLA_HDRLEN, sizeof(hdr));
          held.push_back({Clock::now() + delay_, hdr.packet_id});
        }
        attr += NLA_ALIGN(nla->nla_len);
      }
    }
  }

  const Clock::duration delay_;
  int fd_ = -1;
  std::jthread thread_;
};

class LatencyLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/net/tun is unavailable";
    if (std::string why = lab::LabUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    auto tunnel = lab_tunnel::LabTunnel::Create();
    ASSERT_TRUE(tunnel.ok()) << tunnel.error().Message();
    tunnel_ = std::move(tunnel).value();
  }
  void TearDown() override {
    delayer_.reset();
    tunnel_.reset();
  }

  // Adds kAddedDelay to everything a sends on its veth end.
  void DelayEgressOfA() {
    const lab::Netns& ns = *tunnel_->a().ns;
    if (ns.Exec({"tc", "qdisc", "add", "dev", "wan0", "root", "netem", "delay", "20ms"}).ok()) {
      return;
    }
    auto delayer = QueueDelayer::Start(ns, kAddedDelay);
    ASSERT_TRUE(delayer.ok()) << delayer.error().Message();
    delayer_ = std::move(delayer).value();
    auto rule = ns.Exec({"iptables", "-A", "OUTPUT", "-o", "wan0", "-j", "NFQUEUE", "--queue-num",
                         std::to_string(kQueueNumber)});
    ASSERT_TRUE(rule.ok()) << rule.error().Message();
  }

  // Twice the one-way latency of the fastest of five fresh probes from a to b: scheduling delays
  // on a busy machine only ever add to a sample.
  Clock::duration MeasureRoundTrip() {
    const NoisePublicKey b_key = tunnel_->b().key.PublicKey();
    const std::shared_ptr<Peer> peer = tunnel_->a().device->LookupPeer(b_key);
    Clock::duration best = Clock::duration::max();
    for (int i = 0; i < 5; ++i) {
      const std::int64_t before = peer->latency->LatencyAtUnixNanos();
      EXPECT_TRUE(tunnel_->a().device->TriggerLatencyProbeToPeer(b_key));
      const auto deadline = Clock::now() + std::chrono::seconds(3);
      while (peer->latency->LatencyAtUnixNanos() == before && Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(1));
      }
      const auto [latency, valid] = tunnel_->a().device->PeerLatency(b_key);
      EXPECT_TRUE(valid);
      EXPECT_NE(peer->latency->LatencyAtUnixNanos(), before) << "no acknowledgement";
      best = std::min(best, 2 * latency);
    }
    return best;
  }

  std::unique_ptr<lab_tunnel::LabTunnel> tunnel_;
  std::unique_ptr<QueueDelayer> delayer_;
};

TEST_F(LatencyLabTest, ProbeReportsTheAddedRoundTrip) {
  // The first packet through the tunnel completes the handshake.
  auto ping = tunnel_->a().ns->Exec({"ping", "-c", "1", "-W", "3", tunnel_->b().tunnel_address});
  ASSERT_TRUE(ping.ok()) << ping.error().Message();

  const Clock::duration baseline = MeasureRoundTrip();
  DelayEgressOfA();
  if (HasFatalFailure()) return;
  const Clock::duration delayed = MeasureRoundTrip();
  const Clock::duration extra = delayed - baseline;

  const auto ms = [](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
  };
  std::cout << "latency probe round trip: " << ms(baseline) << " ms, with " << ms(kAddedDelay)
            << " ms added: " << ms(delayed) << " ms (extra " << ms(extra) << " ms, via "
            << (delayer_ ? "nfqueue" : "netem") << ")\n";
  // The delay is a floor for every probe that crosses it; the extra over the baseline stays
  // within bounds that a busy machine's scheduling cannot break.
  EXPECT_GE(delayed, kAddedDelay);
  EXPECT_LE(extra, milliseconds(200));
}

}  // namespace
}  // namespace cv::wireguard::device
