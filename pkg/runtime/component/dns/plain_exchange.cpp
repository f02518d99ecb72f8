#include "pkg/runtime/component/dns/plain_exchange.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "pkg/dnsmsg/client.h"

namespace cv::component::dns {
namespace {

constexpr auto kPlainExchangeDeadline = std::chrono::milliseconds(750);

}  // namespace

ExchangeResult ExchangeWithNameserver(const base::Context& parent, const dnsmsg::Message& query,
                                      const Nameserver& ns) {
  auto [ctx, cancel] = base::WithTimeout(parent, kPlainExchangeDeadline);
  ExchangeResult out;
  out.label = NameserverLabel(ns);
  const std::vector<std::string> transports =
      ns.transports.empty() ? std::vector<std::string>{"udp", "tcp"} : ns.transports;
  const bool has_tcp = std::find(transports.begin(), transports.end(), "tcp") != transports.end();
  base::Error last;
  bool tried = false;
  for (const std::string& t : transports) {
    if (t != "udp" && t != "tcp") continue;
    tried = true;
    const dnsmsg::Transport transport =
        t == "udp" ? dnsmsg::Transport::kUDP : dnsmsg::Transport::kTCP;
    base::Result<dnsmsg::Message> reply = dnsmsg::Exchange(ctx, query, ns.addr, transport);
    if (!reply.ok()) {
      last = reply.error();
      continue;
    }
    if (transport == dnsmsg::Transport::kUDP && reply->header.truncated && has_tcp) continue;
    out.reply = std::move(*reply);
    cancel();
    return out;
  }
  cancel();
  out.error = tried ? last : base::Error::New("DNS resolver has no supported transport");
  return out;
}

}  // namespace cv::component::dns
