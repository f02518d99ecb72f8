#include "tests/lab/link_delay.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <span>
#include <vector>

#include "base/errno_text.h"

namespace cv::lab {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Queue numbers are per namespace; one counter keeps two delays of one namespace apart.
std::atomic<std::uint16_t> next_queue_number{7};

std::string NetemDelay(LinkDelay::Duration delay) {
  return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(delay).count()) +
         "us";
}

struct Held {
  Clock::time_point due;
  std::uint32_t id;  // network order, as received
};

// The packet ids of the queue's packet messages in data, appended to held.
void CollectPackets(std::span<std::uint8_t> data, Clock::time_point due, std::deque<Held>& held) {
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
        // A shorter delay never lets a packet overtake one held before it.
        held.push_back({held.empty() ? due : std::max(due, held.back().due), hdr.packet_id});
      }
      attr += NLA_ALIGN(nla->nla_len);
    }
  }
}

}  // namespace

base::Result<std::unique_ptr<LinkDelay>> LinkDelay::Start(const Netns& ns, std::string link,
                                                          Duration delay) {
  std::unique_ptr<LinkDelay> d(new LinkDelay(ns, std::move(link), delay));
  if (ns.Exec({"tc", "qdisc", "add", "dev", d->link_, "root", "netem", "delay", NetemDelay(delay)})
          .ok()) {
    return d;
  }
  CV_RETURN_IF_ERROR(d->StartQueue());
  return d;
}

LinkDelay::~LinkDelay() {
  queue_thread_ = {};  // stops and joins
  if (queue_fd_ >= 0) ::close(queue_fd_);
}

base::Error LinkDelay::Set(Duration delay) {
  delay_ = delay;
  if (queue_fd_ >= 0) return {};
  auto changed = ns_.Exec(
      {"tc", "qdisc", "change", "dev", link_, "root", "netem", "delay", NetemDelay(delay)});
  return changed.ok() ? base::Error() : changed.error();
}

base::Error LinkDelay::StartQueue() {
  queue_number_ = next_queue_number++;
  // The netlink socket is made inside the namespace; the thread serving it may run anywhere.
  CV_RETURN_IF_ERROR(ns_.Run(
      [&] { queue_fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER); }));
  if (queue_fd_ < 0) return base::Errorf("netfilter netlink socket: {}", base::ErrnoText(errno));
  nfqnl_msg_config_cmd cmd{};
  cmd.command = NFQNL_CFG_CMD_BIND;
  CV_RETURN_IF_ERROR(QueueRequest(NFQNL_MSG_CONFIG, NFQA_CFG_CMD, &cmd, sizeof(cmd), true));
  nfqnl_msg_config_params params{};
  params.copy_range = 0;
  params.copy_mode = NFQNL_COPY_META;
  CV_RETURN_IF_ERROR(
      QueueRequest(NFQNL_MSG_CONFIG, NFQA_CFG_PARAMS, &params, sizeof(params), true));
  queue_thread_ = std::jthread([this](std::stop_token stop) { ServeQueue(stop); });
  auto rule = ns_.Exec({"iptables", "-A", "OUTPUT", "-o", link_, "-j", "NFQUEUE", "--queue-num",
                        std::to_string(queue_number_)});
  return rule.ok() ? base::Error() : rule.error();
}

// One nfnetlink queue message with a single attribute; with ack, waits for the kernel's answer.
base::Error LinkDelay::QueueRequest(std::uint16_t type, std::uint16_t attr_type, const void* attr,
                                    std::size_t attr_size, bool ack) const {
  std::vector<std::uint8_t> msg(NLMSG_SPACE(sizeof(nfgenmsg)) + NLA_ALIGN(NLA_HDRLEN + attr_size));
  auto* nlh = reinterpret_cast<nlmsghdr*>(msg.data());
  nlh->nlmsg_len = static_cast<std::uint32_t>(msg.size());
  nlh->nlmsg_type = static_cast<std::uint16_t>((NFNL_SUBSYS_QUEUE << 8) | type);
  nlh->nlmsg_flags = NLM_F_REQUEST | (ack ? NLM_F_ACK : 0);
  auto* gen = static_cast<nfgenmsg*>(NLMSG_DATA(nlh));
  gen->nfgen_family = AF_UNSPEC;
  gen->version = NFNETLINK_V0;
  gen->res_id = htons(queue_number_);
  auto* nla = reinterpret_cast<nlattr*>(msg.data() + NLMSG_SPACE(sizeof(nfgenmsg)));
  nla->nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + attr_size);
  nla->nla_type = attr_type;
  std::memcpy(reinterpret_cast<std::uint8_t*>(nla) + NLA_HDRLEN, attr, attr_size);
  if (::send(queue_fd_, msg.data(), msg.size(), 0) < 0) {
    return base::Errorf("netlink send: {}", base::ErrnoText(errno));
  }
  if (!ack) return {};
  std::uint8_t buf[4096];
  const ssize_t n = ::recv(queue_fd_, buf, sizeof(buf), 0);
  if (n < static_cast<ssize_t>(NLMSG_HDRLEN)) return base::Error::New("netlink: no answer");
  const auto* answer = reinterpret_cast<const nlmsghdr*>(buf);
  if (answer->nlmsg_type == NLMSG_ERROR) {
    const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(answer));
    if (err->error != 0) return base::Errorf("nfqueue config: {}", base::ErrnoText(-err->error));
  }
  return {};
}

void LinkDelay::ServeQueue(const std::stop_token& stop) {
  std::deque<Held> held;
  std::vector<std::uint8_t> buf(1 << 16);
  while (!stop.stop_requested()) {
    int timeout_ms = 10;
    if (!held.empty()) {
      const auto left = std::chrono::ceil<milliseconds>(held.front().due - Clock::now());
      timeout_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, timeout_ms));
    }
    pollfd pfd{queue_fd_, POLLIN, 0};
    if (::poll(&pfd, 1, timeout_ms) > 0) {
      const ssize_t n = ::recv(queue_fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) {
        CollectPackets({buf.data(), static_cast<std::size_t>(n)}, Clock::now() + delay_.load(),
                       held);
      }
    }
    while (!held.empty() && held.front().due <= Clock::now()) {
      nfqnl_msg_verdict_hdr verdict{};
      verdict.verdict = htonl(NF_ACCEPT);
      verdict.id = held.front().id;
      // A verdict that cannot be sent leaves the packet to the queue's own timeout.
      QueueRequest(NFQNL_MSG_VERDICT, NFQA_VERDICT_HDR, &verdict, sizeof(verdict), false)
          .IgnoreError();
      held.pop_front();
    }
  }
}

}  // namespace cv::lab
