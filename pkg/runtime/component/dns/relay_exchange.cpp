#include "pkg/runtime/component/dns/relay_exchange.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

#include "base/io_errors.h"
#include "pkg/dnsmsg/codec.h"
#include "pkg/platform/plattun/packet_context.h"
#include "pkg/runtime/component/dns/relay_trace_collector.h"

namespace cv::component::dns {
namespace {

constexpr auto kConnDeadline = std::chrono::seconds(2);
constexpr std::size_t kMaxDNSMessage = 65535;
constexpr std::size_t kMinDNSMessage = 12;

base::Error WriteAllDNS(const base::Context& ctx, platstack::Conn& conn,
                        std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    base::Result<std::size_t> n = conn.Write(ctx, data);
    if (!n.ok()) return n.error();
    if (*n == 0) return base::Wrap(base::ErrEOF, "unexpected EOF");
    data = data.subspan(std::min(*n, data.size()));
  }
  return {};
}

base::Error ReadFullDNS(const base::Context& ctx, platstack::Conn& conn,
                        std::span<std::uint8_t> out) {
  while (!out.empty()) {
    base::Result<std::size_t> n = conn.Read(ctx, out);
    if (!n.ok()) return n.error();
    if (*n == 0) return base::Wrap(base::ErrEOF, "unexpected EOF");
    out = out.subspan(std::min(*n, out.size()));
  }
  return {};
}

}  // namespace

base::Result<ConnExchange> ExchangeDNSOverConn(const base::Context& parent,
                                               const dnsmsg::Message& query, platstack::Conn& conn,
                                               bool tcp, DNSRequesterProxyObserver* observer) {
  base::Result<std::vector<std::uint8_t>> wire = dnsmsg::Pack(query);
  if (!wire.ok()) return wire.error();
  auto [ctx, cancel] = base::WithTimeout(parent, kConnDeadline);
  std::vector<std::uint8_t> out;
  if (tcp) {
    if (wire->size() > kMaxDNSMessage)
      return base::Error::New("DNS proxy TCP request is too large");
    out = {static_cast<std::uint8_t>(wire->size() >> 8), static_cast<std::uint8_t>(wire->size())};
  }
  out.insert(out.end(), wire->begin(), wire->end());
  if (base::Error e = WriteAllDNS(ctx, conn, out)) return e;
  if (observer) observer->RecordMessageSent();

  std::vector<std::uint8_t> in;
  if (tcp) {
    std::array<std::uint8_t, 2> length{};
    if (base::Error e = ReadFullDNS(ctx, conn, length)) return e;
    const std::size_t size = (std::size_t{length[0]} << 8) | length[1];
    if (size < kMinDNSMessage) return base::Errorf("DNS proxy TCP response is {} bytes", size);
    in.resize(size);
    if (base::Error e = ReadFullDNS(ctx, conn, in)) return e;
  } else {
    in.resize(kMaxDNSMessage);
    base::Result<std::size_t> n = conn.Read(ctx, in);
    if (!n.ok()) return n.error();
    in.resize(std::min(*n, in.size()));
  }
  cancel();
  base::Result<dnsmsg::Message> reply = dnsmsg::Unpack(in);
  if (!reply.ok()) return reply.error();
  if (!reply->header.response || reply->header.id != query.header.id) {
    return base::Error::New("invalid DNS proxy response transaction");
  }
  ConnExchange result;
  if (DNSTraceCollectorFrom(parent) != nullptr) {
    base::Result<std::optional<DNSRelayTraceMetadata>> trace = ExtractDNSRelayTraceResponse(*reply);
    if (!trace.ok()) return trace.error();
    result.trace = std::move(*trace);
  }
  StripDNSProxyOptions(*reply);
  result.reply = std::move(*reply);
  return result;
}

ExchangeResult ExchangeWithRemoteRelayDialerObserved(
    const base::Context& ctx, const dnsmsg::Message& query, const base::Addr& local,
    DNSProxyTunnelDialer* dialer, const Nameserver& ns, DNSRequesterProxyObserver* observer) {
  ExchangeResult out;
  out.label = NameserverLabel(ns);
  DNSDiagnosticTraceCollector* collector = DNSTraceCollectorFrom(ctx);
  std::optional<DNSRelayTraceMetadata> last_trace;
  auto finish = [&](base::Error err) {
    out.error = std::move(err);
    if (collector) {
      collector->RecordRelay(last_trace.value_or(DNSRelayTraceMetadata{}), last_trace.has_value(),
                             ns, out.error);
    }
    return out;
  };
  if (!ns.proxy || dialer == nullptr) {
    return finish(base::Error::New("remote DNS entry is not a relay"));
  }
  DNSProxySelector selector = ns.proxy->selector;
  selector.trace_requested = collector != nullptr;
  base::Result<dnsmsg::Message> proxied = WithDNSProxySelector(query, selector);
  if (!proxied.ok()) return finish(proxied.error());

  auto attempt = [&](bool tcp) -> base::Error {
    base::Result<std::unique_ptr<platstack::Conn>> conn =
        tcp ? dialer->DialTCP(ctx, local, ns.addr, plattun::kDirectionOutbound)
            : dialer->DialUDP(ctx, local, ns.addr, plattun::kDirectionOutbound);
    if (!conn.ok()) {
      if (observer) observer->RecordTransportFailure();
      out.reply.reset();
      return conn.error();
    }
    base::Result<ConnExchange> r = ExchangeDNSOverConn(ctx, *proxied, **conn, tcp, observer);
    (*conn)->Close().IgnoreError();  // the exchange's outcome is what counts
    if (!r.ok()) {
      if (observer) observer->RecordTransportFailure();
      out.reply.reset();
      return r.error();
    }
    if (observer) observer->RecordReplyReceived();
    last_trace = std::move(r->trace);
    out.reply = std::move(r->reply);
    return {};
  };
  if (base::Error e = attempt(false)) return finish(e);
  if (out.reply->header.truncated) {
    if (observer) observer->RecordTCPRetry();
    if (base::Error e = attempt(true)) return finish(e);
  }
  return finish({});
}

}  // namespace cv::component::dns
