#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <utility>

#include "base/mutex.h"
#include "base/time.h"
#include "pkg/runtime/component/networkinventory/component.h"

namespace cv::component::networkinventory {
// Kept out of an anonymous namespace: the member coroutine's frame holds these.
namespace probing {

struct ProbeResult {
  ScanEndpoint endpoint;
  platdiscovery::TCPProbeResult probe;
};

// What the probes of one window share: their results and how many still run.
struct ProbeSet {
  base::Mutex mu;
  std::vector<ProbeResult> results;
  int running = 0;
  std::shared_ptr<utils::Wakeup> wakeup;  // the scan's
};

using Probe = std::function<Task<platdiscovery::TCPProbeResult>()>;

Task<void> RunProbe(Probe probe, ScanEndpoint endpoint, utils::Slots* slots,
                    std::shared_ptr<ProbeSet> set) {
  platdiscovery::TCPProbeResult result = co_await probe();
  {
    base::MutexLock lock(set->mu);
    set->results.push_back({std::move(endpoint), std::move(result)});
  }
  slots->Release();
  {
    base::MutexLock lock(set->mu);
    --set->running;
  }
  set->wakeup->Notify();
}

TargetRecord* FindRecord(PersistedInventory& cache, const std::string& id) {
  if (!cache.targets) return nullptr;
  auto it = cache.targets->find(id);
  return it != cache.targets->end() && it->second ? &*it->second : nullptr;
}

std::string Millis(base::Duration d) {
  return base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(d));
}

void MergeProbe(TargetRecord& record, bool node, const ProbeResult& r, base::Time now, int* open,
                int* closed, int* unknown) {
  auto it = record.devices.find(DeviceID(record.target_id, r.endpoint.address.String()));
  if (it == record.devices.end() || !it->second) {
    ++*unknown;
    return;
  }
  DeviceRecord& device = *it->second;
  if (node || r.probe.host_positive) {
    device.online = true;
    device.last_seen_at = device.last_probed_at = now;
    device.superseded_at.reset();
  }
  const std::string key = ServiceKey("tcp", r.endpoint.port);
  auto service = device.services.find(key);
  const bool exists = service != device.services.end() && service->second;
  if (exists) service->second->last_probed_at = now;
  if (r.probe.status == "open") {
    if (!exists) {
      inv::Service created;
      created.protocol = "tcp";
      created.port = r.endpoint.port;
      created.first_seen_at = now;
      device.services[key] = std::move(created);
      service = device.services.find(key);
    }
    service->second->state = "open";
    service->second->last_seen_at = service->second->last_probed_at = now;
    ++*open;
  } else if (r.probe.status == "closed") {
    if (exists) {
      service->second->state = "offline";
      service->second->last_probed_at = now;
    }
    ++*closed;
  } else {
    ++*unknown;
  }
}

std::pair<std::size_t, std::size_t> CountRecord(const TargetRecord& record) {
  std::size_t devices = 0;
  std::size_t services = 0;
  for (const auto& [id, device] : record.devices) {
    if (!device) continue;
    ++devices;
    services += device->services.size();
  }
  return {devices, services};
}

}  // namespace probing

using namespace probing;

Task<bool> Component::ScanServices(base::Context ctx, std::string signature,
                                   ScanCandidate candidate) {
  const base::Time start = Now();
  const bool node = candidate.destination.type == "node";
  std::vector<ScanEndpoint> endpoints;
  std::string position;
  {
    base::MutexLock lock(mu_);
    TargetRecord* record = FindRecord(cache_, candidate.target_id);
    if (record == nullptr || record->candidate_signature != signature) {
      lock.Unlock();
      log().Tracef("Skipping stale service discovery request (target={})", candidate.target_id);
      co_return false;
    }
    const std::string public_before = PublicDigest(record);
    endpoints = ServiceEndpoints(*record, candidate);
    ReconcileEndpointCoverageForEndpoints(*record, endpoints, candidate);
    if (endpoints.empty() || candidate.ports.empty()) {
      const base::Time now = Now();
      if (node) {
        EnsureNodeDevice(record, now, candidate);
        record->scan.last_host_scan_at = now;
      }
      record->service_coverage_complete = true;
      record->scan.last_service_scan_at = now;
      if (node) record->scan.state = "ready";
      ApplyCoverageRule(*record, candidate, now);
      if (PublicDigest(record) != public_before) ++cache_.generation;
      MarkDirtyLocked();
      const auto [devices, services] = CountRecord(*record);
      const std::string state = record->scan.state;
      const std::string coverage = record->scan.coverage;
      lock.Unlock();
      log().Debugf(
          "Service discovery completed without endpoints (target={}, devices={}, services={}, "
          "state={}, coverage={}, duration={})",
          candidate.target_id, devices, services, state, coverage, Millis(Now().Sub(start)));
      co_return true;
    }
    position = record->endpoint_position;
  }
  const std::vector<ScanEndpoint> window =
      RotateEndpointsAfter(endpoints, position, kEndpointWindowLimit);
  log().Tracef(
      "Starting service discovery window (target={}, endpoints={}, total={}, ports={}, "
      "position={})",
      candidate.target_id, window.size(), endpoints.size(), candidate.ports.size(),
      base::Quote(position));

  auto set = std::make_shared<ProbeSet>();
  set->wakeup = utils::Wakeup::New(co_await boost::asio::this_coro::executor);
  std::shared_ptr<Component> self = shared_from_this();
  for (const ScanEndpoint& endpoint : window) {
    if (ctx.Done()) break;
    // Probes into a network are paced component-wide as touches are.
    if (!node) {
      base::Error paced = co_await tcp_limiter_.Wait(ctx);
      if (paced) break;
    }
    const bool slot = co_await tcp_slots_.Acquire(ctx);
    if (!slot) break;
    if (ctx.Done()) {
      tcp_slots_.Release();
      break;
    }
    Probe probe = [self, ctx, endpoint, node]() -> Task<platdiscovery::TCPProbeResult> {
      return node ? self->probe_local_tcp_(ctx, endpoint.address, endpoint.port)
                  : self->scanner_->ProbeTCP(ctx, endpoint.attachment, endpoint.address,
                                             endpoint.port);
    };
    {
      base::MutexLock lock(set->mu);
      ++set->running;
    }
    boost::asio::co_spawn(boost::asio::make_strand(io_),
                          RunProbe(std::move(probe), endpoint, &tcp_slots_, set),
                          boost::asio::detached);
  }
  for (;;) {
    {
      base::MutexLock lock(set->mu);
      if (set->running == 0) break;
    }
    co_await set->wakeup->Wait();
  }
  if (ctx.Done()) {
    log().Tracef("Service discovery cancelled (target={}, error={})", candidate.target_id,
                 ctx.Err().Message());
    co_return false;
  }

  const base::Time now = Now();
  base::MutexLock lock(mu_);
  TargetRecord* record = FindRecord(cache_, candidate.target_id);
  if (record == nullptr || record->candidate_signature != signature ||
      record->endpoint_signature != EndpointSetSignature(endpoints)) {
    lock.Unlock();
    log().Tracef("Discarding stale service discovery results (target={})", candidate.target_id);
    co_return false;
  }
  const std::string public_before = PublicDigest(record);
  candidate.destination_name = record->destination.name;
  EnsureTarget(cache_, candidate);
  int open = 0;
  int closed = 0;
  int unknown = 0;
  for (const ProbeResult& r : set->results) {
    log().Sillyf(
        "TCP discovery result (target={}, interface={}, endpoint={}:{}, status={}, "
        "hostPositive={})",
        candidate.target_id, r.endpoint.attachment.interface_name, r.endpoint.address.String(),
        r.endpoint.port, r.probe.status, r.probe.host_positive);
    MergeProbe(*record, node, r, now, &open, &closed, &unknown);
  }
  record->endpoint_position = EndpointText(window.back());
  record->scan.last_service_scan_at = now;
  if (node) {
    record->scan.last_host_scan_at = now;
    record->host_coverage_complete = true;
    record->scan.state = "ready";
  }
  record->endpoint_cycle_scanned =
      std::min<std::uint64_t>(record->endpoint_cycle_scanned + window.size(), endpoints.size());
  record->service_coverage_complete = record->endpoint_cycle_scanned >= endpoints.size();
  ApplyCoverageRule(*record, candidate, now);
  PruneAged(*record, now);
  if (PublicDigest(record) != public_before) ++cache_.generation;
  MarkDirtyLocked();
  const auto [devices, services] = CountRecord(*record);
  const std::string state = record->scan.state;
  const std::string coverage = record->scan.coverage;
  const std::uint64_t progress = record->endpoint_cycle_scanned;
  lock.Unlock();
  log().Debugf(
      "Service discovery completed (target={}, attempted={}, open={}, closed={}, unknown={}, "
      "devices={}, services={}, progress={}/{}, state={}, coverage={}, duration={})",
      candidate.target_id, window.size(), open, closed, unknown, devices, services, progress,
      endpoints.size(), state, coverage, Millis(Now().Sub(start)));
  co_return true;
}

}  // namespace cv::component::networkinventory
