#include "pkg/platform/platstack/link_endpoint.h"

#include <vector>

#include "base/mutex.h"

namespace cv::platstack {

namespace {

thread_local OutputBatch* open_batch = nullptr;

}  // namespace

OutputBatch::OutputBatch()
    : active_(open_batch == nullptr), held_([]() -> Held& {
        thread_local Held held;
        return held;
      }()) {
  if (active_) open_batch = this;
}

OutputBatch::~OutputBatch() {
  if (!active_) return;
  Flush().IgnoreError();
  open_batch = nullptr;
}

OutputBatch* OutputBatch::Current() { return open_batch; }

void OutputBatch::Add(std::shared_ptr<plattun::PacketInjector> device, plattun::Direction direction,
                      std::span<const std::uint8_t> packet, const logging::Logger& log) {
  if (held_.runs.empty() || held_.runs.back().device != device ||
      held_.runs.back().direction != direction) {
    held_.runs.push_back({std::move(device), direction, log, held_.used, 0});
  }
  if (held_.packets.size() == held_.used) held_.packets.emplace_back();
  held_.packets[held_.used++].assign(packet.begin(), packet.end());
  ++held_.runs.back().count;
}

base::Error OutputBatch::Flush() {
  if (!active_ || held_.runs.empty()) return {};
  // What a device sends back on this thread while it takes the packets goes out at once.
  open_batch = nullptr;
  base::Error first;
  std::vector<std::span<const std::uint8_t>>& spans = held_.spans;
  for (Run& run : held_.runs) {
    spans.assign(held_.packets.begin() + static_cast<std::ptrdiff_t>(run.first),
                 held_.packets.begin() + static_cast<std::ptrdiff_t>(run.first + run.count));
    if (base::Error err = run.device->InjectTunnelPackets(run.direction, spans)) {
      run.log.Warnf("platstack.linkEndpoint: WritePackets: InjectTunnelPacket({}) failed: {}",
                    run.direction, err.Message());
      if (!first) first = err;
    }
  }
  held_.runs.clear();
  held_.used = 0;
  open_batch = this;
  return first;
}

void LinkEndpoint::SetInjector(plattun::LocalEndpointBase* injector) {
  base::MutexLock lock(mu_);
  injector_ = injector;
}

void LinkEndpoint::SetDirectionResolver(DirectionResolver resolver) {
  base::MutexLock lock(mu_);
  resolver_ = std::move(resolver);
}

std::uint32_t LinkEndpoint::MTU() const {
  base::ReaderLock lock(mu_);
  return mtu_;
}

void LinkEndpoint::Close() {
  base::MutexLock lock(mu_);
  closed_ = true;
}

err_t LinkEndpoint::InitNetif(netif* nif) {
  auto* self = static_cast<LinkEndpoint*>(nif->state);
  nif->name[0] = 'c';
  nif->name[1] = 'v';
  nif->output = &LinkEndpoint::OutputIPv4;
  nif->output_ip6 = &LinkEndpoint::OutputIPv6;
  nif->linkoutput = &LinkEndpoint::LinkOutput;
  nif->mtu = static_cast<u16_t>(self->MTU());
  nif->flags = 0;  // no link layer: no ARP, no IGMP or MLD reports
  return ERR_OK;
}

void LinkEndpoint::DeliverInbound(netif* nif, std::span<const std::uint8_t> packet) {
  {
    base::ReaderLock lock(mu_);
    if (closed_) return;
  }
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
  if (p == nullptr) return;
  pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size()));
  if (ip_input(p, nif) != ERR_OK) pbuf_free(p);
}

err_t LinkEndpoint::OutputIPv4(netif* nif, pbuf* p, const ip4_addr_t* /*next_hop*/) {
  return static_cast<LinkEndpoint*>(nif->state)->Send(p);
}

err_t LinkEndpoint::OutputIPv6(netif* nif, pbuf* p, const ip6_addr_t* /*next_hop*/) {
  return static_cast<LinkEndpoint*>(nif->state)->Send(p);
}

err_t LinkEndpoint::LinkOutput(netif* /*nif*/, pbuf* /*p*/) { return ERR_IF; }

err_t LinkEndpoint::Send(pbuf* p) {
  plattun::LocalEndpointBase* injector = nullptr;
  const DirectionResolver* resolver = nullptr;
  bool closed = false;
  {
    base::ReaderLock lock(mu_);
    injector = injector_;
    resolver = resolver_ ? &resolver_ : nullptr;  // set once before any netif: stays valid
    closed = closed_;
  }
  if (closed) {
    log_.Debugf(
        "platstack.linkEndpoint: WritePackets: linkEP.closed=true (Stack.Close() was called) — "
        "all writes will fail");
    return ERR_CLSD;
  }
  if (injector == nullptr) {
    log_.Errorf("platstack.linkEndpoint: WritePackets: injector is nil — endpoint not attached");
    return ERR_IF;
  }
  if (resolver == nullptr) {
    log_.Errorf("platstack.linkEndpoint: WritePackets: directionResolver is nil");
    return ERR_IF;
  }
  if (p->tot_len == 0) return ERR_OK;
  std::span<const std::uint8_t> bytes;
  thread_local std::vector<std::uint8_t> gathered;  // for chained pbufs; keeps its capacity
  if (p->len == p->tot_len) {
    bytes = {static_cast<const std::uint8_t*>(p->payload), p->len};
  } else {
    gathered.resize(p->tot_len);
    pbuf_copy_partial(p, gathered.data(), p->tot_len, 0);
    bytes = gathered;
  }
  const std::optional<plattun::Direction> direction = (*resolver)(bytes);
  if (!direction) {
    log_.Debugf(
        "platstack.linkEndpoint: WritePackets: no direction found for packet (len={}) — dropping",
        bytes.size());
    return ERR_RTE;
  }
  base::Error err;
  std::shared_ptr<plattun::PacketInjector> device = injector->AttachedInjector(err);
  if (device) {
    if (OutputBatch* batch = OutputBatch::Current()) {
      batch->Add(std::move(device), *direction, bytes, log_);
      return ERR_OK;
    }
    err = device->InjectTunnelPacket(*direction, bytes);
  }
  if (err) {
    log_.Warnf("platstack.linkEndpoint: WritePackets: InjectTunnelPacket({}) failed: {}",
               *direction, err.Message());
    return ERR_CLSD;
  }
  return ERR_OK;
}

}  // namespace cv::platstack
